// One-shot use of the shell: commands given with -e and -t, their exit
// statuses, --help and --version, through the real binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

using e2e::RunOptions;
using e2e::TempDir;

// A run in d with input on standard input (none by default).
RunOptions In(const TempDir &d, const char *input = "") {
  return {.dir = d.path(), .input = input};
}

bool Has(const std::string &out, const std::string &text) {
  return out.find(text) != std::string::npos;
}

// n bytes that do not compress, so their copy needs that much room.
std::string Noise(size_t n) {
  std::string s(n, 0);
  unsigned x = 1;
  for (char &c : s) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  return s;
}

// Listing of the image's root, read back by a separate run.
std::string RootListing(const TempDir &d) {
  return e2e::Run({"a.img", "-e", "ls"}, In(d)).out;
}

TEST(OneShot, CommandsRunInOrderWithNoPromptOrEcho) {
  TempDir d;
  ASSERT_TRUE(e2e::WriteFile(d.File("f.txt"), "hello\n"));
  // -e anywhere on the line, the named files copied in first; standard
  // input is not read at all.
  auto r = e2e::Run({"-e", "mkdir docs", "-c", "a.img", "f.txt", "-e",
                     "cd docs", "-e", "import f.txt", "-e", "ls"},
                    In(d, "mkdir never\n"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(Has(r.out, ":/")) << "no prompt\n" << r.out;
  EXPECT_FALSE(Has(r.out, "cd docs")) << "no echo\n" << r.out;
  EXPECT_EQ(r.out.find("Add: f.txt\n"), 0u) << "the named file first\n"
                                            << r.out;
  EXPECT_LT(r.out.find("Try Create //docs/"), r.out.find("\nf.txt\n"))
      << r.out;
  // "ls" ran in docs, after the import.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("<name>.*\nf.txt +6 ")))
      << r.out;
  std::string root = RootListing(d);
  EXPECT_TRUE(Has(root, "\ndocs/ ")) << root;
  EXPECT_TRUE(Has(root, "\nf.txt ")) << root;
  EXPECT_FALSE(Has(root, "never")) << root;
}

TEST(OneShot, ExitStatuses) {
  const std::string overlong(300, 'x');
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;
    const char *out;  // a line the run prints
  } cases[] = {
      {"plain run", {"a.img", "-e", "ls", "-e", "", "-e", "  "}, 0, "<name>"},
      {"unknown command", {"a.img", "-e", "bogus", "-e", "mkdir after"}, 3,
       "Bad Command 'bogus'"},
      {"overlong token", {"a.img", "-e", "cd " + overlong}, 3, "Line refused"},
      {"quit ends the run", {"a.img", "-e", "quit", "-e", "bogus"}, 0, ""},
      {"image missing", {"none.img", "-e", "ls"}, 1, "cannot open image"},
      {"not an image", {"f.txt", "-e", "ls"}, 1, "not an image"},
  };
  for (const Case &c : cases) {
    TempDir d;
    ASSERT_TRUE(e2e::WriteFile(d.File("f.txt"), "hello\n"));
    ASSERT_EQ(e2e::Run({"-c", "a.img", "-e", "quit"}, In(d)).status, 0);
    auto r = e2e::Run(c.args, In(d));
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, c.out)) << c.what << "\n" << r.out;
    EXPECT_FALSE(Has(r.out, ":/")) << c.what << "\n" << r.out;
  }
  // A refused line does not stop the run: the next command still ran.
  TempDir d;
  e2e::Run({"-c", "a.img", "-e", "bogus", "-e", "mkdir after"}, In(d));
  EXPECT_TRUE(Has(RootListing(d), "\nafter/ "));
}

// Outside quotes a byte above 0x7F separates words, so an unquoted
// non-ASCII name reaches a command as other words: "rm \xC3\xBC*" would be
// "rm *" and delete every file. The commands that change, move or remove
// files refuse such a line and change nothing; quoted, the name is whole.
TEST(CommandLines, AnUnquotedNonAsciiNameIsRefusedWhereItWouldChangeFiles) {
  const std::string u = "\xC3\xBC";  // u with two dots, in UTF-8
  for (const std::string &line : std::vector<std::string>{"rm " + u + "*", "import " + u + "*", "export " + u + "*",
       "mv " + u + "ber.txt x", "rmdir d" + u}) {
    TempDir d;
    for (const std::string &name : std::vector<std::string>{"a.txt", u + "ber.txt"})
      ASSERT_TRUE(e2e::WriteFile(d.File(name), "stored " + name));
    ASSERT_EQ(e2e::Run({"-c", "a.img", "-e", "import *.txt", "-e", "mkdir d"},
                       In(d))
                  .status,
              0);
    ASSERT_TRUE(e2e::WriteFile(d.File("a.txt"), "changed on the host"));
    auto r = e2e::Run({"a.img", "-e", line}, In(d));
    EXPECT_EQ(r.status, 3) << line << "\n" << r.out;
    EXPECT_EQ(r.out,
              "Line refused: a byte above 0x7F outside quotes would split a "
              "name\n")
        << line;
    EXPECT_EQ(e2e::ReadFile(d.File("a.txt")), "changed on the host") << line;
    r = e2e::Run({"a.img", "-e", "cat a.txt", "-e", "ls d", "-e",
                  "cat \"" + u + "ber.txt\""},
                 In(d));
    EXPECT_EQ(r.status, 0) << line << "\n" << r.out;
    // The image's a.txt, d (an empty listing) and the non-ASCII file.
    EXPECT_EQ(r.out.rfind("stored a.txt<name> ", 0), 0u) << line << r.out;
    EXPECT_TRUE(Has(r.out, "\nstored " + u + "ber.txt")) << line << r.out;
  }
  TempDir d;
  for (const std::string &name : std::vector<std::string>{"a.txt", u + "ber.txt"})
    ASSERT_TRUE(e2e::WriteFile(d.File(name), name));
  auto r = e2e::Run(
      {"-c", "a.img", "-e", "import *.txt", "-e", "rm \"" + u + "*\"", "-e", "ls"},
      In(d));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "\na.txt ")) << r.out;
  EXPECT_FALSE(Has(r.out, "\n" + u + "ber.txt ")) << r.out;
}

// The same for the commands that make directories or move where the later
// commands act: "lcd \xC3\xBCber" would be "lcd ber", and what followed
// would act on that directory's files.
TEST(CommandLines, AnUnquotedNonAsciiNameIsRefusedWhereItWouldMakeOrMoveTo) {
  const std::string u = "\xC3\xBC";
  for (const char *cmd : {"mkdir", "md", "lmkdir", "lmd", "cd", "lcd"}) {
    TempDir d;
    const std::string line = std::string(cmd) + " " + u + "ber";
    auto r = e2e::Run({"-c", "a.img", "-e", line, "-e", "mkdir x", "-e",
                       "lmkdir y", "-e", "ls"},
                      In(d));
    EXPECT_EQ(r.status, 3) << line << "\n" << r.out;
    EXPECT_EQ(r.out.rfind("Line refused: a byte above 0x7F outside quotes "
                          "would split a name\n",
                          0),
              0u)
        << line << "\n" << r.out;
    // Nothing named "ber", and the later commands acted where they were.
    EXPECT_FALSE(Has(r.out, "ber/")) << line << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, "\nx/ ")) << line << "\n" << r.out;
    EXPECT_FALSE(e2e::IsDir(d.File("ber"))) << line;
    EXPECT_TRUE(e2e::IsDir(d.File("y"))) << line;
  }
}

TEST(OneShot, FailedWriteGivesOneAndARefusedLineOutranksIt) {
  TempDir d;
  ASSERT_EQ(e2e::Run({"-c", "a.img", "-e", "quit"}, In(d)).status, 0);
  // 70 directories outgrow the table, which then has to be written past
  // the file size limit.
  std::vector<std::string> args = {"a.img"};
  for (int i = 0; i < 70; i++) {
    args.push_back("-e");
    args.push_back("mkdir d" + std::to_string(i));
  }
  RunOptions o = In(d);
  o.fsize_limit = 4096;
  auto r = e2e::Run(args, o);
  EXPECT_EQ(r.status, 1) << r.out;
  args.push_back("-e");
  args.push_back("bogus");
  r = e2e::Run(args, o);
  EXPECT_EQ(r.status, 3) << r.out;
  // A failed import ends that command alone, not the run as a Ctrl-C
  // would: the next command runs and the status is still 1.
  ASSERT_TRUE(e2e::WriteFile(d.File("big.bin"), Noise(20000)));
  r = e2e::Run({"a.img", "-e", "import big.bin", "-e", "mkdir after"}, o);
  EXPECT_TRUE(Has(r.out, "Fail Write: big.bin: ")) << r.out;
  EXPECT_TRUE(Has(r.out, "Try Create //after/")) << r.out;
  EXPECT_EQ(r.status, 1) << r.out;
}

// An image holding f.txt (stored as it is, being short) and, when damaged,
// one byte of its contents changed behind the library's back.
void MakeImage(const TempDir &d, bool damaged) {
  ASSERT_TRUE(e2e::WriteFile(d.File("f.txt"), "checked contents\n"));
  ASSERT_EQ(e2e::Run({"-c", "a.img", "f.txt", "-e", "quit"}, In(d)).status, 0);
  if (!damaged) return;
  std::string img = e2e::ReadFile(d.File("a.img"));
  size_t at = img.find("checked contents");
  ASSERT_NE(at, std::string::npos);
  img[at] = 'C';
  ASSERT_TRUE(e2e::WriteFile(d.File("a.img"), img));
}

// Output that cannot be written fails the run, with a line on standard
// error; the image is closed as usual.
TEST(OneShot, UnwritableOutputGivesOne) {
  TempDir d;
  ASSERT_TRUE(e2e::WriteFile(d.File("f.txt"), std::string(100000, 'x')));
  ASSERT_EQ(e2e::Run({"-c", "a.img", "f.txt"}, In(d)).status, 0);
  ASSERT_TRUE(e2e::WriteFile(d.File("g.bin"), Noise(20000)));
  // The last also fails an image write (past the file size limit), which
  // ends its command as a Ctrl-C would, but is none: the output's failure
  // still counts.
  for (const char *how : {"-e 'cat f.txt'", "</dev/null",
                          "-e 'import g.bin'"}) {
    std::string limit = Has(how, "import") ? "trap '' XFSZ; ulimit -f 8; " : "";
    std::string cmd = "cd '" + d.path() + "' && " + limit + "'" +
                      e2e::ShellBin() + "' a.img " + how +
                      " >/dev/full 2>err.txt";
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st)) << how << " " << st;
    EXPECT_EQ(WEXITSTATUS(st), 1) << how;
    std::string err = e2e::ReadFile(d.File("err.txt"));
    EXPECT_EQ(err.rfind("kelposh: cannot write standard output", 0), 0u)
        << how << ": " << err;
  }
  EXPECT_TRUE(Has(RootListing(d), "\nf.txt ")) << "the image is intact";
}

// A closed standard descriptor is not handed to the image when it is
// opened: nothing printed lands in the image, and a closed output fails
// the run as an unwritable one does.
TEST(OneShot, AClosedStandardDescriptorLeavesTheImageAlone) {
  TempDir d;
  ASSERT_TRUE(e2e::WriteFile(d.File("f.txt"), std::string(3000, 'x')));
  ASSERT_EQ(e2e::Run({"-c", "a.img", "f.txt"}, In(d)).status, 0);
  const std::string image = e2e::ReadFile(d.File("a.img"));
  struct {
    const char *how;
    int status;
  } cases[] = {
      {"-e ls -e 'cat f.txt' >&- 2>err.txt", 1},
      {"-e ls -e 'cat f.txt' 2>&- >out.txt", 0},
      {"<&- >out.txt 2>&1", 0},  // no input: the end of the script
  };
  for (const auto &c : cases) {
    std::string cmd = "cd '" + d.path() + "' && '" + e2e::ShellBin() +
                      "' a.img " + c.how;
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st)) << c.how << " " << st;
    EXPECT_EQ(WEXITSTATUS(st), c.status) << c.how;
    EXPECT_TRUE(e2e::ReadFile(d.File("a.img")) == image)
        << c.how << ": the image changed";
  }
  EXPECT_EQ(e2e::ReadFile(d.File("err.txt"))
                .rfind("kelposh: cannot write standard output", 0),
            0u);
}

// A pipe whose reader has gone is output that cannot be written: the run
// goes on to its end and gives 1 with the line on standard error, instead
// of ending by SIGPIPE in the middle of its commands.
TEST(OneShot, AClosedPipeGivesOne) {
  TempDir d;
  ASSERT_TRUE(e2e::WriteFile(d.File("f.txt"), Noise(200000)));
  ASSERT_EQ(e2e::Run({"-c", "a.img", "f.txt"}, In(d)).status, 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);  // no reader, before anything is written
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    int err =
        open(d.File("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(p[1], 1);
    dup2(err, 2);
    if (chdir(d.path().c_str()) != 0) _exit(126);
    execl(e2e::ShellBin(), "kelposh", "a.img", "-e", "cat f.txt", "-e",
          "mkdir after", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(p[1]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(e2e::ReadFile(d.File("err.txt"))
                .rfind("kelposh: cannot write standard output", 0),
            0u);
  EXPECT_TRUE(Has(RootListing(d), "\nafter/ ")) << "the later command ran";
}

TEST(OneShot, TestOptionChecksTheWholeImage) {
  for (bool damaged : {false, true}) {
    TempDir d;
    MakeImage(d, damaged);
    auto r = e2e::Run({"a.img", "-t"}, In(d));
    EXPECT_EQ(r.status, damaged ? 2 : 0) << r.out;
    EXPECT_TRUE(Has(r.out, damaged ? "f.txt: damaged"
                                   : "Checked 1 files, 0 damaged"))
        << r.out;
    // -t is -e check: the same status, and a refused line still outranks it.
    EXPECT_EQ(e2e::Run({"a.img", "-e", "check"}, In(d)).status, r.status);
    EXPECT_EQ(e2e::Run({"-t", "a.img", "-e", "bogus"}, In(d)).status, 3);
  }
}

TEST(OneShot, DamageCountsOnlyForOneShotRuns) {
  TempDir d;
  MakeImage(d, true);
  // At the prompt (here a script on standard input) the status stays as
  // it always was.
  EXPECT_EQ(e2e::Run({"a.img"}, In(d, "check\nquit\n")).status, 0);
}

TEST(Options, HelpAndVersionExitZeroOnStandardOutput) {
  TempDir d;
  auto help = e2e::RunArgv0("kelposh", {"--help", "-c", "a.img"}, In(d));
  EXPECT_EQ(help.status, 0) << help.out;
  EXPECT_EQ(help.out.find("Usage: kelposh <image>\n-c\tCreate New Image\n"), 0u)
      << help.out;
  for (const char *opt : {"-e ", "-t\t", "--help", "--version"})
    EXPECT_TRUE(Has(help.out, opt)) << opt << "\n" << help.out;
  EXPECT_FALSE(e2e::FileExists(d.File("a.img"))) << "nothing opened";

  auto version = e2e::Run({"--version"}, In(d));
  EXPECT_EQ(version.status, 0) << version.out;
  EXPECT_TRUE(std::regex_match(version.out,
                               std::regex("kelposh [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
  // Anything else beginning with "--", or -e with nothing to run, is a bad
  // option as before.
  for (std::vector<std::string> bad :
       {std::vector<std::string>{"--helpme", "a.img"}, {"a.img", "-e"}}) {
    auto r = e2e::RunArgv0("kelposh", bad, In(d));
    EXPECT_EQ(r.status, 255) << bad[0];
    EXPECT_EQ(r.out, "Usage: kelposh <image>\n-c\tCreate New Image\n");
  }
}

}  // namespace
