// The shell's command line and command loop, through the real binary in
// temporary directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e.h"

namespace {


using e2e::RunOptions;
using e2e::TempDir;

// getcwd's view of the directory, which the prompt shows.
std::string Real(const std::string &p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

RunOptions In(const TempDir &d, std::string input = "") {
  RunOptions o;
  o.dir = d.path();
  o.input = std::move(input);
  return o;
}

bool Has(const std::string &out, const std::string &text) {
  return out.find(text) != std::string::npos;
}

std::string BlankImage() {
  std::string img(4096, '\0');
  img.replace(0, 4, "KELP");
  img[4] = 63;
  img[8] = 64;
  return img;
}

// --- command line ------------------------------------------------------

TEST(CommandLine, CreateFlagAnywhereMakesTheBlankImage) {
  const std::vector<std::vector<std::string>> forms = {
      {"-c", "a.img"}, {"a.img", "-c"}, {"-cc", "a.img"}, {"-", "-c", "a.img"}};
  for (const auto &args : forms) {
    TempDir d;
    // A file of that name is replaced.
    ASSERT_TRUE(e2e::WriteFile(d.File("a.img"), std::string(10000, 'z')));
    auto r = e2e::Run(args, In(d));
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.out;
    EXPECT_EQ(e2e::ReadFile(d.File("a.img")), BlankImage()) << args[0];
  }
}

TEST(CommandLine, UsageTextAndStatus255) {
  const std::string usage = "Usage: kelposh <image>\n-c\tCreate New Image\n";
  const std::vector<std::vector<std::string>> forms = {
      {}, {"-x"}, {"-x", "a.img"}, {"-cx", "a.img"}, {"a.img", "-cq"},
      {"-c"},  // options without an image name
  };
  for (const auto &args : forms) {
    TempDir d;
    auto r = e2e::RunArgv0("kelposh", args, In(d, "quit\n"));
    std::string shown = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(r.status, 255) << shown;
    EXPECT_EQ(r.out, usage) << shown;
    EXPECT_FALSE(e2e::FileExists(d.File("a.img"))) << shown;
  }
}

TEST(CommandLine, ImageThatCannotBeOpenedExitsOneWithALine) {
  struct Case {
    const char *what;
    std::string contents;  // "" = no file; "dir" = a directory, "fifo" a FIFO
  };
  std::string bad_ents = BlankImage();
  bad_ents[4] = 0;  // no entries at all
  std::string beyond = BlankImage();
  beyond[9] = 0x10;  // root table at 4096+64, past the end
  const Case cases[] = {
      {"missing", ""},
      {"directory", "dir"},  // reads as EISDIR
      {"fifo", "fifo"},      // a read would wait for a writer
      {"not an image", "hello, this is text\n"},
      {"empty file", std::string()},
      {"no entries", bad_ents},
      {"table beyond the end", beyond},
      {"truncated", BlankImage().substr(0, 1000)},
  };
  for (const auto &c : cases) {
    TempDir d;
    if (c.contents == "dir") {
      ASSERT_TRUE(e2e::MakeDirs(d.File("x.img")));
    } else if (c.contents == "fifo") {
      ASSERT_EQ(mkfifo(d.File("x.img").c_str(), 0600), 0);
    } else if (!c.contents.empty() || std::string(c.what) == "empty file") {
      ASSERT_TRUE(e2e::WriteFile(d.File("x.img"), c.contents));
    }
    auto r = e2e::Run({"x.img"}, In(d, "ls\nquit\n"));
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, "kelposh: cannot open image 'x.img': "))
        << c.what << "\n" << r.out;
    EXPECT_FALSE(Has(r.out, "> ")) << c.what << ": reached the prompt\n"
                                   << r.out;
    if (c.contents != "dir" && c.contents != "fifo" && !c.contents.empty()) {
      EXPECT_EQ(e2e::ReadFile(d.File("x.img")), c.contents) << c.what;
    }
  }
}

TEST(CommandLine, TooManyHostNamesRefusedBeforeTouchingTheImage) {
  TempDir d;
  std::vector<std::string> args = {"-c", "a.img"};
  for (int i = 0; i < 4096; i++) args.push_back("f" + std::to_string(i));
  auto r = e2e::Run(args, In(d, "quit\n"));
  EXPECT_EQ(r.status, 1) << r.out.substr(0, 200);
  EXPECT_NE(r.out.find('\n'), std::string::npos);
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  EXPECT_FALSE(e2e::FileExists(d.File("a.img")));
}

TEST(CommandLine, HostFilesAreAddedInOrderBeforeThePrompt) {
  TempDir d;
  ASSERT_TRUE(e2e::WriteFile(d.File("one.txt"), "first file\n"));
  ASSERT_TRUE(e2e::WriteFile(d.File("two.txt"), std::string(5000, 't')));
  auto r = e2e::Run({"-c", "a.img", "one.txt", "missing.txt", "two.txt"},
                    In(d, "ls\n"));
  EXPECT_EQ(r.status, 0) << r.out;
  size_t one = r.out.find("Add: one.txt\n");
  size_t missing = r.out.find("Fail Open: missing.txt\n");
  size_t two = r.out.find("Add: two.txt\n");
  size_t prompt = r.out.find("> ");
  EXPECT_LT(one, missing) << r.out;
  EXPECT_LT(missing, two) << r.out;
  EXPECT_LT(two, prompt) << r.out;
  EXPECT_NE(prompt, std::string::npos) << r.out;
  EXPECT_TRUE(Has(r.out, "\none.txt ")) << r.out;
  EXPECT_TRUE(Has(r.out, "\ntwo.txt ")) << r.out;
}

// --- command loop ------------------------------------------------------

TEST(Loop, FirstPromptShowsBothDirectories) {
  TempDir d;
  auto r = e2e::Run({"-c", "a.img"}, In(d, "quit\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(Real(d.path()) + ":/> ", 0), 0u) << r.out;
}

TEST(Loop, CommandWordsCompareExactly) {
  TempDir d;
  auto r = e2e::Run({"-c", "a.img"}, In(d, "QUIT\nQuit\nHelp\n\"\"\nquit now please\nls\n"));
  EXPECT_EQ(r.status, 0);
  for (const char *w : {"QUIT", "Quit", "Help", ""})
    EXPECT_TRUE(Has(r.out, std::string("Bad Command '") + w +
                               "' ('?' or 'help' for help)\n"))
        << w << "\n" << r.out;
  // "quit now please" quit: the "ls" after it never ran.
  EXPECT_FALSE(Has(r.out, "<name>")) << r.out;
}

TEST(Loop, BlankLinesAndRefusedLinesKeepTheLoopGoing) {
  TempDir d;
  std::string input = "\n   \t  \nls " + std::string(300, 'n') + "\nlcd\nls\nquit\n";
  auto r = e2e::Run({"-c", "a.img"}, In(d, input));
  EXPECT_EQ(r.status, 0);
  std::string prompt = Real(d.path()) + ":/> ";
  // header once: the refused "ls" did not list, the last one did
  size_t first = r.out.find("<name>");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("<name>", first + 1), std::string::npos);
  EXPECT_TRUE(Has(r.out, "255")) << "refusal names the limit\n" << r.out;
  // "lcd" alone prints nothing: its prompt is followed straight by the next.
  EXPECT_TRUE(Has(r.out, prompt + "lcd\n" + prompt + "ls\n")) << r.out;
}

TEST(Loop, EndOfInputQuitsAndKeepsChanges) {
  TempDir d;
  auto r = e2e::Run({"-c", "a.img"}, In(d, "mkdir docs\nmkdir docs/sub\n"));
  EXPECT_EQ(r.status, 0) << r.out;
  auto again = e2e::Run({"a.img"}, In(d, "ls\nls docs\n"));
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(Has(again.out, "docs/ ")) << again.out;
  EXPECT_TRUE(Has(again.out, "sub/ ")) << again.out;
}

TEST(Lcd, FailuresLeaveThePromptAndSuccessChangesIt) {
  TempDir d;
  ASSERT_TRUE(e2e::WriteFile(d.File("plain.txt"), "x"));
  ASSERT_TRUE(e2e::MakeDirs(d.File("sub/deeper")));
  std::string home = Real(d.path());
  auto r = e2e::Run({"-c", "a.img"},
               In(d, "lcd nope\nlcd plain.txt\nlcd plain.txt/x\nlcd sub\n"
                     "lcd deeper\nlcd /\nquit\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.out, home + ":/> lcd nope\nnope: No such directory\n" +
                             home + ":/> lcd plain.txt\n"
                             "plain.txt: Not a directory\n" +
                             home + ":/> lcd plain.txt/x\n"
                             "plain.txt/x: Not a directory\n" +
                             home + ":/> lcd sub\n" + home + "/sub:/> lcd deeper\n" +
                             home + "/sub/deeper:/> lcd /\n/:/> quit"))
      << r.out;
}

TEST(Lcd, DirectoryWhosePathDoesNotFitIsRefused) {
  TempDir d;
  std::string home = Real(d.path());
  // A chain of directories whose full path passes 255 bytes.
  std::string rel;
  while (home.size() + 1 + rel.size() < 256)
    rel += (rel.empty() ? "" : "/") + std::string(40, 'd');
  ASSERT_TRUE(e2e::MakeDirs(d.File(rel)));
  auto r = e2e::Run({"-c", "a.img"}, In(d, "lcd " + rel + "\nlls\nquit\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.out, rel + ": Path too long\n" + home + ":/> lls\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "a.img ")) << "lls still lists the old directory";
}

// Started in a directory whose path does not fit (shown as "."), a refused
// lcd goes back to that very directory, not to "." of the one it entered.
TEST(Lcd, RefusedFromADirectoryTooLongToNameStaysThere) {
  TempDir d;
  std::string rel;
  while (Real(d.path()).size() + 1 + rel.size() < 256)
    rel += (rel.empty() ? "" : "/") + std::string(40, 'd');
  ASSERT_TRUE(e2e::MakeDirs(d.File(rel + "/sub")));
  ASSERT_TRUE(e2e::WriteFile(d.File(rel + "/top.txt"), "top"));
  ASSERT_TRUE(e2e::WriteFile(d.File(rel + "/sub/inner.txt"), "inner"));
  RunOptions o;
  o.dir = d.File(rel);
  o.input = "lcd sub\nlls\nquit\n";
  auto r = e2e::Run({"-c", d.File("a.img")}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.out, "sub: Path too long\n.:/> lls\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "top.txt ")) << r.out;
  EXPECT_FALSE(Has(r.out, "inner.txt")) << r.out;
}

TEST(Loop, LongPromptIsShortenedForDisplay) {
  TempDir d;
  std::string home = Real(d.path());
  std::string rel;  // host path of about 250 bytes: fits, the prompt not
  while (home.size() + 1 + rel.size() + 11 < 250)
    rel += (rel.empty() ? "" : "/") + std::string(10, 'p');
  ASSERT_TRUE(e2e::MakeDirs(d.File(rel)));
  auto r = e2e::Run({"-c", "a.img"},
               In(d, "mkdir " + std::string(20, 'v') + "\ncd " +
                         std::string(20, 'v') + "\nlcd " + rel + "\nquit\n"));
  EXPECT_EQ(r.status, 0) << r.out;
  std::string tail = ":/" + std::string(20, 'v') + "> quit";
  size_t at = r.out.find(tail);
  ASSERT_NE(at, std::string::npos) << r.out;
  size_t start = r.out.rfind('\n', at) + 1;
  std::string prompt = r.out.substr(start, at + tail.size() - 4 - start);
  EXPECT_EQ(prompt.size(), 255u) << prompt;
  EXPECT_EQ(prompt.substr(0, 3), "...") << prompt;
}

// The shortened prompt begins on a whole character: the cut falls inside
// a 4-byte one (in the host directory's name), and a lone continuation
// byte after "..." would reach the terminal as it is.
TEST(Loop, LongPromptIsCutBetweenCharacters) {
  TempDir d;
  std::string e;
  for (int i = 0; i < 7; i++) e += "\xf0\x9f\x98\x80";  // 28 bytes
  ASSERT_TRUE(e2e::MakeDirs(d.File(e + "yy")));
  std::string q = "\"" + e + "\"";  // bytes above 0x7F end an unquoted word
  std::string script = "lcd \"" + e + "yy\"\n";
  for (int i = 0; i < 8; i++) script += "mkdir " + q + "\ncd " + q + "\n";
  auto r = e2e::Run({"-c", "a.img"}, In(d, script + "quit\n"));
  EXPECT_EQ(r.status, 0) << r.out;
  size_t at = r.out.rfind("...");
  ASSERT_NE(at, std::string::npos) << r.out;
  unsigned char next = static_cast<unsigned char>(r.out[at + 3]);
  EXPECT_FALSE(next >= 0x80 && next < 0xC0) << r.out.substr(at, 20);
}

// A script of commands, as `kelposh IMAGE < commands.txt` runs it: the
// prompt and each line as Readline echoes them, then each command's output.
TEST(Script, ADozenCommandsGiveTheExpectedTranscriptAndImage) {
  TempDir d;
  ASSERT_TRUE(e2e::WriteFile(d.File("a.txt"), "hello\n"));
  ASSERT_EQ(e2e::Run({"-c", "a.img"}, In(d)).status, 0);
  const char *script =
      "mkdir docs\ncd docs\nimport *.txt\nls\nmd sub\ncd sub\ncd /\n"
      "ls docs\nlmkdir out\nlcd out\ncd docs\nexport *.txt\nrm a.txt\nls\n"
      "quit\n";
  auto r = e2e::Run({"a.img"}, In(d, script));
  EXPECT_EQ(r.status, 0);
  std::string h = Real(d.path()), o = h + "/out";
  // CRC in the image's convention: the complement of the published CRC-32
  // of "hello\n" (363A3020).
  const std::string header =
      "<name>                             <ucize>   <csize>    % <CRC32>\n";
  const std::string a_row =
      "a.txt                                    6         6   0% C9C5CFDF\n";
  const std::string sub_row =
      "sub/                                     0         0   0% 00000000\n";
  EXPECT_EQ(r.out, h + ":/> mkdir docs\nTry Create //docs/\n" +
                       h + ":/> cd docs\n" +
                       h + ":/docs> import *.txt\na.txt\n" +
                       h + ":/docs> ls\n" + header + a_row +
                       h + ":/docs> md sub\nTry Create /docs/sub/\n" +
                       h + ":/docs> cd sub\n" +
                       h + ":/docs/sub> cd /\n" +
                       h + ":/> ls docs\n" + header + a_row + sub_row +
                       h + ":/> lmkdir out\n" +
                       h + ":/> lcd out\n" +
                       o + ":/> cd docs\n" +
                       o + ":/docs> export *.txt\na.txt\n" +
                       o + ":/docs> rm a.txt\na.txt\n" +
                       o + ":/docs> ls\n" + header + sub_row +
                       o + ":/docs> quit\n");
  EXPECT_EQ(e2e::ReadFile(d.File("out/a.txt")), "hello\n");
  auto again = e2e::Run({"a.img"}, In(d, "ls docs\n"));
  EXPECT_EQ(again.out, h + ":/> ls docs\n" + header + sub_row + h + ":/> ");
}

TEST(Quit, WriteErrorOnCloseGivesNonZeroStatus) {
  TempDir d;
  ASSERT_EQ(e2e::Run({"-c", "a.img"}, In(d, "quit\n")).status, 0);
  // 70 directories outgrow the 63-entry table, which must then be written
  // past the 4096 bytes the file size limit allows.
  std::string input;
  for (int i = 0; i < 70; i++) input += "mkdir d" + std::to_string(i) + "\n";
  input += "quit\n";
  RunOptions o = In(d, input);
  o.fsize_limit = 4096;
  auto r = e2e::Run({"a.img"}, o);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.status, -1) << "hung";
  EXPECT_TRUE(Has(r.out, "a.img")) << "the failure names the image\n" << r.out;
}

}  // namespace
