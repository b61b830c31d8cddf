// Navigation and listing commands: whole transcripts through the real
// binary on images built by a small fixture, plus "ls" in-process for sizes
// no test image should have to hold.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e.h"
#include "kelpo.h"
#include "kelpo_internal.h"
#include "kelposh.h"


namespace {


using e2e::RunOptions;
using e2e::TempDir;

// Drives the shell's navigation and listing commands and compares what they print. Most tests
// build an image with MakeImage, feed a script to the real binary through Nav::Shell, and match
// the transcript, in which the prompts from P and the typed commands appear along with the output.
// Expected rows are formatted by Fmt with the same column layout the shell prints. Real resolves
// symbolic links in the temporary directory's path, because the prompt shows the resolved form; if
// that fails it returns the path unchanged.
std::string Real(const std::string &p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Text past 511 characters is cut off by snprintf, so this is meant for single rows and not for
// whole transcripts.
std::string Fmt(const char *fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

bool Has(const std::string &out, const std::string &text) {
  return out.find(text) != std::string::npos;
}

// An entry of a fixture image: a directory (trailing "/") or a file whose
// block is a run of zero bytes of csize placed past everything else.
struct Entry {
  // Must not be empty, since MakeImage looks at its last character to tell a directory from a
  // file.
  std::string path;
  // Used for files alone; MakeImage ignores all three for a directory.
  u32 usize = 0, csize = 0, crc = 0;
};

// Builds the image through the library; returns false when it failed.
// Blocks go at 1 MiB and up, 64 KiB apart, and the file is extended to
// cover them, so the image reopens with every block registered.
bool MakeImage(const std::string &file, const std::vector<Entry> &entries) {
  if (KELPO_Init() < 0 || KELPO_CreateImage(file.c_str()) < 0) return false;
  KELPO_Context *ctx = KELPO_OpenImage(file.c_str());
  if (!ctx) return false;
  // Each file with a nonzero csize takes one 64 KiB slot starting here, so a csize above 65536
  // would run into the next file's block.
  u64 next = 1 << 20;
  for (const Entry &e : entries) {
    if (e.path.back() == '/') {
      // The trailing slash is just this fixture's marker for a directory and is removed before the
      // library sees the path.
      if (KELPO_MkDir(ctx, e.path.substr(0, e.path.size() - 1).c_str()) < 0)
        return false;
      continue;
    }
    int i = KELPO_CreateFile(ctx, e.path.c_str());
    if (i < 0) return false;
    // The fields are set directly in the table and no contents are written, so a test can give any
    // sizes and checksum it wants to see listed.
    KELPO_SetU32(ctx->root[i].usize, e.usize);
    KELPO_SetU32(ctx->root[i].csize, e.csize);
    KELPO_SetU32(ctx->root[i].crc32, e.crc);
    if (e.csize) {
      KELPO_SetU64(ctx->root[i].offset, next);
      next += 65536;
    }
  }
  if (KELPO_CloseImage(ctx) < 0) return false;
  // Runs after the close, once the library has finished writing. The added space reads as zeros,
  // which become the files' contents. Without any blocks the image is exactly 1 MiB, a size the
  // lls test relies on.
  return truncate(file.c_str(), static_cast<off_t>(next)) == 0;
}

// crc32 of a directory in an image: the index of its first entry.
u32 FirstChild(const std::string &file, const char *dir) {
  // Gives 0xFFFFFFFF both when the image does not open and when the directory is not found.
  KELPO_Context *ctx = KELPO_OpenImage(file.c_str());
  if (!ctx) return 0xFFFFFFFF;
  KELPO_STAT st{};
  u32 v = KELPO_StatFile(ctx, dir, &st) < 0 ? 0xFFFFFFFF : st.crc32;
  KELPO_CloseImage(ctx);
  return v;
}

// Gives each test its own directory and the name of its image. MakeImage must have created that
// image before Shell runs.
class Nav : public testing::Test {
 protected:
  void SetUp() override {
    home_ = Real(dir_.path());
    img_ = dir_.File("a.img");
  }
  // Runs the script on a.img and gives the whole transcript.
  std::string Shell(const std::string &script, int want_status = 0) {
    RunOptions o;
    o.dir = dir_.path();
    o.input = script;
    // The image is named relative to the directory the shell starts in, which is also the host
    // directory shown in the prompt.
    auto r = e2e::Run({"a.img"}, o);
    EXPECT_EQ(r.status, want_status) << r.out;
    return r.out;
  }
  // The prompt is the host directory, a colon and the directory inside the image.
  std::string P(const std::string &vpwd) { return home_ + ":" + vpwd + "> "; }

  TempDir dir_;
  std::string home_, img_;
};

// Matched byte for byte, spelling included. It has one more space before the percent sign than the
// lls header, so the two cannot share a literal.
const char kLsHeader[] =
    "<name>                             <ucize>   <csize>    % <CRC32>\n";
const char kLlsHeader[] =
    "<name>                             <ucize>   <csize>   % <CRC32>\n";

TEST_F(Nav, CdTranscript) {
  ASSERT_TRUE(MakeImage(img_, {{"docs/"}, {"docs/sub/"}, {"docs/file.txt"}}));
  // Covers the forms of a path: no argument keeps the directory, trailing slashes are dropped, and
  // "//" means the root. ".." is looked up as an ordinary name and not found. A doubled slash in
  // the middle is kept, as the last prompt shows.
  std::string out = Shell(
      "cd\ncd docs\ncd sub\ncd /\ncd docs/\ncd ..\ncd file.txt\ncd /nope\n"
      "cd sub//\ncd //\ncd docs//sub\nquit\n");
  EXPECT_EQ(out, P("/") + "cd\n" + P("/") + "cd docs\n" + P("/docs") +
                     "cd sub\n" + P("/docs/sub") + "cd /\n" + P("/") +
                     "cd docs/\n" + P("/docs") + "cd ..\n" +
                     "/docs/..: No such directory\n" + P("/docs") +
                     "cd file.txt\n" + "/docs/file.txt: Not a directory\n" +
                     P("/docs") + "cd /nope\n/nope: No such directory\n" +
                     P("/docs") + "cd sub//\n" + P("/docs/sub") + "cd //\n" +
                     P("/") + "cd docs//sub\n" + P("/docs//sub") + "quit\n");
}

TEST_F(Nav, LsRowsAndHeader) {
  ASSERT_TRUE(MakeImage(img_, {{"docs/"},
                               {"docs/a.txt", 10, 10, 0x1234ABCD},
                               {"docs/b.bin", 1000, 250, 0xDEADBEEF},
                               {"docs/grown", 100, 120, 7},
                               {"docs/empty", 0, 0, 0},
                               {"docs/sub/"},
                               {"docs/sub/deep.txt", 5, 5, 0xFF},
                               {"void/"}}));
  // A directory's row shows the index of its first entry in the checksum column. The index is read
  // from the image rather than assumed from the order of creation.
  u32 docs = FirstChild(img_, "docs");
  u32 sub = FirstChild(img_, "docs/sub");
  // The script has no quit, so the shell stops at the end of its input and the transcript ends
  // with a bare prompt.
  std::string out = Shell("ls\nls void\nls /docs/sub\nls nope\ncd docs\nls\nls sub\n");
  std::string docs_row = Fmt("%-32s %9d %9d %3d%% %08X\n", "docs/", 0, 0, 0, docs);
  std::string void_row = Fmt("%-32s %9d %9d %3d%% %08X\n", "void/", 0, 0, 0, 0);
  std::string deep_row = Fmt("%-32s %9d %9d %3d%% %08X\n", "deep.txt", 5, 5, 0, 0xFF);
  // The percentage is the share saved: 250 of 1000 bytes gives 75, and 120 of 100 gives -20
  // because the file grew. An empty file shows 0, so its size of zero must not be divided by.
  std::string docs_list =
      std::string(kLsHeader) +
      Fmt("%-32s %9d %9d %3d%% %08X\n", "a.txt", 10, 10, 0, 0x1234ABCD) +
      Fmt("%-32s %9d %9d %3d%% %08X\n", "b.bin", 1000, 250, 75, 0xDEADBEEF) +
      Fmt("%-32s %9d %9d %3d%% %08X\n", "grown", 100, 120, -20, 7) +
      Fmt("%-32s %9d %9d %3d%% %08X\n", "empty", 0, 0, 0, 0) +
      Fmt("%-32s %9d %9d %3d%% %08X\n", "sub/", 0, 0, 0, sub);
  EXPECT_EQ(out, P("/") + "ls\n" + kLsHeader + docs_row + void_row +
                     P("/") + "ls void\n" + kLsHeader +  // header only
                     P("/") + "ls /docs/sub\n" + kLsHeader + deep_row +
                     P("/") + "ls nope\nFail Open Dir: //nope\n" + P("/") +
                     "cd docs\n" + P("/docs") + "ls\n" + docs_list +
                     P("/docs") + "ls sub\n" + kLsHeader + deep_row +
                     P("/docs"));
  // Columns line up under the header.
  EXPECT_EQ(docs_row.find('%'), std::string(kLsHeader).find('%'));
}

// The share saved in 64 bits: 50,000,000 of 100,000,000 bytes is 50%, where
// 32-bit arithmetic would wrap csize * 100 and show 93%.
TEST(LsInProcess, LargeSizesShowTheRightShare) {
  TempDir d;
  std::string img = d.File("big.img");
  ASSERT_EQ(KELPO_Init(), 0);
  ASSERT_EQ(KELPO_CreateImage(img.c_str()), 0);
  KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
  ASSERT_NE(ctx, nullptr);
  struct {
    const char *name;
    u32 usize, csize;
    int pct;
  } cases[] = {{"half", 100000000, 50000000, 50},
               {"most", 2000000000, 100000000, 95},
               {"worse", 50000000, 60000000, -20}};
  for (const auto &c : cases) {
    int i = KELPO_CreateFile(ctx, c.name);
    // Index 0 is not a valid result for a new file, hence the check for more than 0.
    ASSERT_GT(i, 0);
    KELPO_SetU32(ctx->root[i].usize, c.usize);
    KELPO_SetU32(ctx->root[i].csize, c.csize);
  }
  // KLSH_LS works on the shell's global context, so the old value is kept and put back before any
  // row is checked.
  KELPO_Context *saved = klsh_ctx;
  klsh_ctx = ctx;
  std::snprintf(klsh_vpwd, sizeof klsh_vpwd, "/");
  char ls[] = "ls";
  // The list ends with a null pointer, as a command's arguments do. With nothing after the name,
  // ls lists the current directory set above.
  char *argv[] = {ls, nullptr};
  testing::internal::CaptureStdout();
  KLSH_LS(argv);
  // Output still held in the stdio buffer would be missing from the captured text.
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  klsh_ctx = saved;
  for (const auto &c : cases)
    EXPECT_TRUE(Has(out, Fmt("%-32s %9u %9u %3d%% %08X\n", c.name, c.usize,
                             c.csize, c.pct, 0)))
        << c.name << "\n" << out;
  // Not written back: the sizes describe no real blocks.
  fclose(ctx->fd);
  kelpo_FreeContext(ctx);
}

TEST_F(Nav, LlsListsHostEntries) {
  ASSERT_TRUE(MakeImage(img_, {}));
  ASSERT_TRUE(e2e::WriteFile(dir_.File("five.txt"), "12345"));
  ASSERT_TRUE(e2e::MakeDirs(dir_.File("sub")));
  ASSERT_TRUE(e2e::WriteFile(dir_.File("sub/inner"), std::string(70000, 'i')));
  std::string out = Shell("lls\nlls sub\nlls " + home_ + "/sub\nlls nope\n");
  // Rows are looked for one by one, because the host does not promise any order for the entries of
  // a directory.
  EXPECT_TRUE(Has(out, P("/") + "lls\n" + kLlsHeader)) << out;
  EXPECT_TRUE(Has(out, Fmt("%-32s %9d\n", "five.txt", 5))) << out;
  // This is the size MakeImage gives an image that has no blocks.
  EXPECT_TRUE(Has(out, Fmt("%-32s %9d\n", "a.img", 1 << 20))) << out;
  // Only the name column is checked, as the size a host reports for a directory varies. The
  // leading newline ties the name to the start of a row.
  for (const char *d : {"./", "../", "sub/"})
    EXPECT_TRUE(Has(out, "\n" + Fmt("%-32s ", d))) << d << "\n" << out;
  // relative and absolute forms list the same directory
  size_t n = 0;
  // Moving one character on after each match lets the search find the next one. Two matches are
  // expected, one from the relative path and one from the absolute path.
  for (size_t at = 0; (at = out.find(Fmt("%-32s %9d\n", "inner", 70000), at)) !=
                      std::string::npos;
       at++)
    n++;
  EXPECT_EQ(n, 2u) << out;
  EXPECT_TRUE(Has(out, P("/") + "lls nope\nFail Open Dir: " + home_ + "/nope\n"))
      << out;
}

TEST_F(Nav, MkDirTranscriptAndReopen) {
  ASSERT_TRUE(MakeImage(img_, {}));
  // An argument with a leading slash is still joined to the current directory, so "mkdir /x" typed
  // in /docs makes docs/x. The usage line repeats the name that was typed, mkdir or md.
  std::string out = Shell(
      "mkdir docs\nmkdir docs\ncd docs\nmkdir /x\nmd y\nmkdir\nmd\nmkdir x/z\n"
      "quit\n");
  EXPECT_EQ(out, P("/") + "mkdir docs\nTry Create //docs/\n" + P("/") +
                     "mkdir docs\nFailed to create directory 'docs'\n" +
                     P("/") + "cd docs\n" + P("/docs") +
                     "mkdir /x\nTry Create /docs//x/\n" + P("/docs") +
                     "md y\nTry Create /docs/y/\n" + P("/docs") +
                     "mkdir\nUsage: mkdir <path>\n" + P("/docs") +
                     "md\nUsage: md <path>\n" + P("/docs") +
                     "mkdir x/z\nTry Create /docs/x/z/\n" + P("/docs") +
                     "quit\n");
  // Everything made survives closing and reopening.
  std::string again = Shell("ls\nls docs\nls docs/x\nls x\n");
  EXPECT_TRUE(Has(again, "\ndocs/ ")) << again;
  EXPECT_TRUE(Has(again, "\nx/ ")) << again;
  EXPECT_TRUE(Has(again, "\ny/ ")) << again;
  EXPECT_TRUE(Has(again, "\nz/ ")) << again;
  EXPECT_TRUE(Has(again, "Fail Open Dir: //x\n")) << "mkdir /x made /x\n" << again;
}

TEST_F(Nav, LMkDirMakesHostDirectories) {
  ASSERT_TRUE(MakeImage(img_, {}));
  // The mask can be read only by setting it, so it is set to 0 and put straight back. The shell
  // inherits it: with 022, a directory made with 0777 ends up as 0755.
  mode_t mask = umask(0);
  umask(mask);
  // Unlike its counterpart in the image, lmkdir does not make missing parents. After lcd the host
  // half of the prompt changes and new directories are made there, while the image half stays at
  // the root.
  std::string out = Shell("lmkdir newd\nlmd newd/inner\nlmkdir newd\nlmkdir\nlmd\n"
                          "lmkdir missing/parent\nlcd newd\nlmkdir here\n");
  EXPECT_EQ(out, P("/") + "lmkdir newd\n" + P("/") + "lmd newd/inner\n" + P("/") +
                     "lmkdir newd\nFailed to create directory 'newd'\n" +
                     P("/") + "lmkdir\nUsage: lmkdir <path>\n" + P("/") +
                     "lmd\nUsage: lmd <path>\n" + P("/") +
                     "lmkdir missing/parent\n"
                     "Failed to create directory 'missing/parent'\n" +
                     P("/") + "lcd newd\n" + home_ + "/newd:/> lmkdir here\n" +
                     home_ + "/newd:/> ");
  struct stat st;
  ASSERT_EQ(stat(dir_.File("newd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
  EXPECT_TRUE(e2e::IsDir(dir_.File("newd/inner")));
  EXPECT_TRUE(e2e::IsDir(dir_.File("newd/here")));
}

TEST_F(Nav, HelpAndQuestionMarkPrintTheSameLines) {
  ASSERT_TRUE(MakeImage(img_, {}));
  // The text is compared in full, so a change to the shell's help has to be made here as well.
  const std::string help =
      "quit\t\t\tQuit\n"
      "cd <path>\t\tChange current directory\n"
      "lcd <path>\t\tChange current directory (host fs)\n"
      "ls [path]\t\tList directory\n"
      "lls [path]\t\tList directory (host fs)\n"
      "mkdir <path>\t\tCreate directory\n"
      "lmkdir <path>\t\tCreate directory (host fs)\n"
      "import <pattern*>\tImport files matching patterns\n"
      "export <pattern*>\tExport files matching patterns\n"
      "rm <pattern*>\t\tDelete files matching patterns\n"
      "\n"
      "Pattern Rules:\n"
      "Any non-special characters must match exactly\n"
      "? Will match a single character\n"
      "* Will match zero or more characters but will not cross '/'\n"
      "** Will match zero or more characters and will cross '/'\n"
      "\\ Will allow treating a special character as a non-special one\n"
      "Examples:\n"
      "\t*.txt will match all text files in the current directory\n"
      "\t*/*.txt will match all text files in a direct sub directory\n"
      "\t**.txt will match all text files in the current and sub-directories\n"
      "\tfoo\\*bar.txt will match the file 'foo*bar.txt'\n"
      "\t...\n"
      "\n"
      "\n"
      "check [pattern*]\tVerify files (all without a pattern) and the image\n"
      "cat <path>\t\tWrite a file's contents to the terminal\n"
      "stat <path>\t\tShow an entry's fields\n"
      "info\t\t\tShow the image's figures\n"
      "mv <from> <to>\t\tRename or move a file or directory\n"
      "rmdir <path>\t\tRemove an empty directory\n"
      "compact\t\t\tRewrite the image without gaps\n";
  // The argument of "help me" is ignored, and both names of the command print the same text.
  EXPECT_EQ(Shell("help\n?\nhelp me\n"),
            P("/") + "help\n" + help + P("/") + "?\n" + help + P("/") +
                "help me\n" + help + P("/"));
}

TEST_F(Nav, PathsBeyondTheBuffersAreRefused) {
  ASSERT_TRUE(MakeImage(img_, {{"docs/"}}));
  // /docs/ and 250 bytes passes what cd keeps; one more, what ls takes.
  std::string n250(250, 'n'), n251(251, 'n'), n254(254, 'm');
  // The messages repeat the argument as typed, not the joined path. The ls after the refused mkdir
  // shows docs/ alone, so no directory with a shortened name was made.
  std::string out = Shell("cd docs\ncd " + n250 + "\nls " + n251 + "\ncd /\nmkdir " +
                          n254 + "\nls\nlmkdir " + n254 + "\n");
  EXPECT_EQ(out, P("/") + "cd docs\n" + P("/docs") + "cd " + n250 + "\n" + n250 +
                     ": Path too long\n" + P("/docs") + "ls " + n251 + "\n" +
                     n251 + ": Path too long\n" + P("/docs") + "cd /\n" + P("/") +
                     "mkdir " + n254 + "\n" + n254 + ": Path too long\n" +
                     P("/") + "ls\n" + kLsHeader +
                     Fmt("%-32s %9d %9d %3d%% %08X\n", "docs/", 0, 0, 0, 0) +
                     P("/") + "lmkdir " + n254 + "\n" + n254 +
                     ": Path too long\n" + P("/"));
}

// Files whose stored paths are 254 and 255 bytes, the longest the library
// takes, are reached from the root by every command that names or walks
// them: at the root the shell joins with one "/", never "//".
TEST_F(Nav, TheLongestStoredPathsAreReachedFromTheRoot) {
  std::string dir;
  // Seven names of 31 letters and six slashes make 223 characters. With a slash and a name of 30
  // or 31, the file's path is 254 or 255.
  for (char c = 'a'; c <= 'g'; c++) dir += (dir.empty() ? "" : "/") + std::string(31, c);
  const byte zeros[3] = {};
  // The file's block is three zero bytes in the extended image, so this checksum is the right one
  // and check must not report damage.
  u32 crc = KELPO_CRC32(zeros, 3, 0xFFFFFFFFu);
  for (size_t name_len : {30u, 31u}) {
    std::string f(name_len, 'f'), g(name_len, 'g'), file = dir + "/" + f;
    ASSERT_TRUE(MakeImage(img_, {{dir + "/"}, {file, 3, 3, crc}}));
    // The new name is as long as the old one, so mv has to handle two paths of full length. "**"
    // crosses slashes, which is how check and rm reach a file this deep from the root.
    std::string out = Shell("ls " + dir + "\nstat " + file + "\ncheck\ncheck **\nmv " +
                            file + " " + dir + "/" + g + "\nrm **\ncheck\n");
    SCOPED_TRACE(out);
    EXPECT_TRUE(Has(out, kLsHeader + Fmt("%-32s %9d %9d %3d%% %08X\n", f.c_str(), 3, 3, 0, crc)));
    EXPECT_TRUE(Has(out, "Size: 3\n"));
    EXPECT_TRUE(Has(out, "check\nChecked 1 files, 0 damaged\n"));
    EXPECT_TRUE(Has(out, "check **\nChecked 1 files, 0 damaged\n"));
    EXPECT_TRUE(Has(out, "rm **\n" + dir + "/" + g + "\n"));
    EXPECT_TRUE(Has(out, "check\nChecked 0 files, 0 damaged\n"));
    // Leaves out the first letter so that both "Too long" and "too long" are caught.
    EXPECT_FALSE(Has(out, "oo long"));
  }
}

// An entry the library holds but whose path, joined to the shell's
// directory (here kept with a doubled "/", as cd takes it), passes what the
// shell forms: listed as "?" rather than stat'ed cut short.
TEST_F(Nav, LsMarksAnEntryWhosePathDoesNotFit) {
  std::string deep;
  for (char c = 'a'; c <= 'g'; c++) deep += (deep.empty() ? "" : "/") + std::string(31, c);
  deep += "/seventh";  // 231 bytes
  std::vector<Entry> entries;
  // Adds each parent directory in turn, from the prefix before the first slash to the one before
  // the last.
  for (size_t at = deep.find('/'); at != std::string::npos; at = deep.find('/', at + 1))
    entries.push_back({deep.substr(0, at) + "/"});
  entries.push_back({deep + "/"});
  // 231 characters, a slash and a name of 23 make 255, the longest path that can be stored.
  entries.push_back({deep + "/" + std::string(23, 'f'), 3, 3, 0xAB});
  ASSERT_TRUE(MakeImage(img_, entries));
  std::string typed = "/" + deep;
  // The search starts at 1 to skip the leading slash, so the first slash between two names is the
  // one doubled. The typed path is then 233 characters, and joined with a slash and the 23-letter
  // name it comes to 257.
  typed.insert(typed.find('/', 1), "/");
  // The name is still shown after the "?", but without sizes or checksum, since the entry's fields
  // could not be fetched through the shell's path.
  std::string out = Shell("cd " + typed + "\nls\n");
  // (the prompt itself is too long here and shows shortened)
  EXPECT_TRUE(Has(out, typed + "> ls\n" + kLsHeader + "? " +
                           Fmt("%-32s\n", std::string(23, 'f').c_str()) +
                           "..."))
      << out;
}

}  // namespace
