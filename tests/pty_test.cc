// The shell at a terminal: Readline's prompt, line editing and history, as
// a person types them, through a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"
#include "image_fixture.h"
#include "kelpo.h"

namespace {

using e2e::Pty;
using e2e::TempDir;

std::string Real(const std::string &p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : p;
}

class PtyShell : public testing::Test {
 protected:
  void SetUp() override {
    auto r = e2e::Run({"-c", "a.img"}, {.dir = dir_.path(), .input = "quit\n"});
    ASSERT_EQ(r.status, 0) << r.out;
    prompt_ = Real(dir_.path()) + ":/> ";
  }
  TempDir dir_;
  std::string prompt_;
};

TEST_F(PtyShell, FirstPromptAndEditedQuit) {
  Pty p({"a.img"}, dir_.path());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  // "quix", backspace, "t": only an edited line reads as quit.
  p.Send("quix\x7ft\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(PtyShell, UpArrowRecallsThePreviousNonBlankLine) {
  Pty p({"a.img"}, dir_.path());
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("mkdir docs\r");
  ASSERT_TRUE(p.WaitFor("Try Create //docs/")) << p.Output();
  ASSERT_TRUE(p.WaitFor(prompt_));
  // Blanks and a tab (typed literally with Ctrl-V, since Tab completes):
  // a blank line, not kept in the history.
  p.Send("   \x16\t \r");
  ASSERT_TRUE(p.WaitFor(prompt_));
  p.Send("\r");
  ASSERT_TRUE(p.WaitFor(prompt_));
  // Up arrow brings back "mkdir docs", which now fails: docs exists.
  p.Send("\x1b[A\r");
  EXPECT_TRUE(p.WaitFor("Failed to create directory 'docs'")) << p.Output();
  ASSERT_TRUE(p.WaitFor(prompt_));
  // Editing within a recalled line: up, then cursor left over "docs" and
  // insert "x": "mkdir xdocs".
  p.Send("\x1b[A\x1b[D\x1b[D\x1b[D\x1b[Dx\r");
  EXPECT_TRUE(p.WaitFor("Try Create //xdocs/")) << p.Output();
  p.Send("quit\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(PtyShell, CtrlDAtAnEmptyLineQuitsAndKeepsChanges) {
  {
    Pty p({"a.img"}, dir_.path());
    ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
    p.Send("mkdir kept\r");
    ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
    p.Send("\x04");
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
  auto r = e2e::Run({"a.img"}, {.dir = dir_.path(), .input = "ls\n"});
  EXPECT_NE(r.out.find("\nkept/ "), std::string::npos) << r.out;
}

// --- completion ---------------------------------------------------------

TEST_F(PtyShell, TabCompletesCommandWords) {
  Pty p({"a.img"}, dir_.path());
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("he\t\r");
  EXPECT_TRUE(p.WaitFor("Pattern Rules:")) << p.Output();
  ASSERT_TRUE(p.WaitFor(prompt_));
  p.Send("qu\t\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(PtyShell, TabCompletesImagePathsInSubDirectories) {
  ASSERT_EQ(KELPO_Init(), 0);
  {
    KELPO_Context *ctx = KELPO_OpenImage(dir_.File("a.img").c_str());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(KELPO_MkDir(ctx, "Docs"), 0);
    ASSERT_EQ(KELPO_MkDir(ctx, "Docs/subdir"), 0);
    ASSERT_GT(KELPO_CreateFile(ctx, "Docs/sunny.txt"), 0);
    ASSERT_EQ(KELPO_CloseImage(ctx), 0);
  }
  Pty p({"a.img"}, dir_.path());
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  // Names compare ignoring case; "cd" offers directories only, so "su"
  // is unique and both steps end in "/" with no blank.
  p.Send("cd do\tsu\t\r");
  std::string sub = Real(dir_.path()) + ":/Docs/subdir> ";
  ASSERT_TRUE(p.WaitFor(sub)) << p.Output();
  // Relative to the image directory, and files for "rm".
  p.Send("cd /Docs\r");
  ASSERT_TRUE(p.WaitFor(Real(dir_.path()) + ":/Docs> ")) << p.Output();
  p.Send("rm sun\t\r");
  EXPECT_TRUE(p.WaitFor("sunny.txt\r\n")) << p.Output();
  p.Send("quit\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// A directory whose stored path is 253 bytes, the longest a "cd" can
// take, is offered like any other: completion joins with one "/".
TEST_F(PtyShell, TabCompletesTheDeepestDirectories) {
  std::string head;
  for (char c = 'a'; c <= 'g'; c++) head += std::string(31, c) + "/";
  std::string last(29, 'h');
  ASSERT_EQ(KELPO_Init(), 0);
  {
    KELPO_Context *ctx = KELPO_OpenImage(dir_.File("a.img").c_str());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(KELPO_MkDir(ctx, (head + last).c_str()), 0);
    ASSERT_EQ(KELPO_CloseImage(ctx), 0);
  }
  Pty p({"a.img"}, dir_.path());
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("cd " + head + "h\t\r");
  EXPECT_TRUE(p.WaitFor(last + "> ")) << p.Output();
  p.Send("quit\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(PtyShell, TabCompletesHostPaths) {
  ASSERT_TRUE(e2e::MakeDirs(dir_.File("hostdir/inner")));
  Pty p({"a.img"}, dir_.path());
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("lcd hos\tin\t\r");
  EXPECT_TRUE(p.WaitFor(Real(dir_.path()) + "/hostdir/inner:/> "))
      << p.Output();
  p.Send("quit\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// Names with blanks, quotes, a tab, a star and a final backslash, completed
// with a real Tab: each completed line then acts on the right file (not on
// "end " for "end\", whose backslash would escape the blank Readline puts
// after a name), typed unquoted, unquoted with an escaped blank already
// there, or after an opening quote.
TEST_F(PtyShell, TabQuotesNamesSoTheLineActsOnThem) {
  ASSERT_EQ(KELPO_Init(), 0);
  {
    KELPO_Context *ctx = KELPO_OpenImage(dir_.File("a.img").c_str());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(KELPO_MkDir(ctx, "My Docs"), 0);
    for (const char *f : {"My Docs/a b.txt", "My Docs/say \"hi\".txt",
                          "My Docs/tab\there", "My Docs/x*y", "My Docs/xzy",
                          "My Docs/quoted one", "My Docs/end\\",
                          "My Docs/end "})
      ASSERT_GT(KELPO_CreateFile(ctx, f), 0) << f;
    ASSERT_EQ(KELPO_CloseImage(ctx), 0);
  }
  std::string docs = Real(dir_.path()) + ":/My Docs> ";
  struct {
    const char *keys;  // typed at the prompt in "My Docs", then Enter
    const char *done;  // what the command then prints
  } steps[] = {
      {"rm a\t", "a b.txt\r\n"},
      {"rm sa\t", "say \"hi\".txt\r\n"},
      {"rm ta\t", "tab\\there\r\n"},
      // the star typed is no wildcard once completed: xzy stays
      {"check x*\t", "Checked 1 files, 0 damaged\r\n"},
      {"rm x*\t", "x*y\r\n"},
      {"rm \"qu\t", "quoted one\r\n"},
      {"stat end\\\t", "Name: end\\\r\n"},
      {"rm end\\\\\t", "end\\\r\n"},
  };
  for (const char *start : {"cd My\t", "cd /\rcd My\\ D\t", "cd /\rcd \"my\t"}) {
    Pty p({"a.img"}, dir_.path());
    ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
    p.Send(std::string(start) + "\r");
    ASSERT_TRUE(p.WaitFor(docs)) << start << "\n" << p.Output();
    if (start[3] != 'M') continue;  // the other forms: only the way in
    for (const auto &s : steps) {
      p.Send(std::string(s.keys) + "\r");
      EXPECT_TRUE(p.WaitFor(s.done)) << s.keys << "\n" << p.Output();
      ASSERT_TRUE(p.WaitFor(docs)) << p.Output();
    }
    p.Send("ls\r");
    ASSERT_TRUE(p.WaitFor(docs)) << p.Output();
    p.Send("quit\r");
    EXPECT_EQ(p.Wait(), 0) << p.Output();
    const std::string &out = p.Output();
    std::string listing = out.substr(out.rfind("ls\r\n"));
    EXPECT_NE(listing.find("\r\nxzy "), std::string::npos) << listing;
    EXPECT_NE(listing.find("\r\nend "), std::string::npos) << listing;
    for (const char *gone : {".txt", "tab", "x*y", "quoted", "end\\"})
      EXPECT_EQ(listing.find(gone), std::string::npos) << gone << listing;
  }
}

// Two Tabs list the candidates by name, shown as every name is (a name
// cannot act on the terminal), not in the quoted form that would be typed.
TEST_F(PtyShell, TabListsCandidatesAsNamesAreShown) {
  ASSERT_EQ(KELPO_Init(), 0);
  {
    KELPO_Context *ctx = KELPO_OpenImage(dir_.File("a.img").c_str());
    ASSERT_NE(ctx, nullptr);
    for (const char *f : {"a b.txt", "a\x1b[31mred", "a\"q"})
      ASSERT_GT(KELPO_CreateFile(ctx, f), 0) << f;
    ASSERT_EQ(KELPO_CloseImage(ctx), 0);
  }
  Pty p({"a.img"}, dir_.path());
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("rm a\t\t");
  ASSERT_TRUE(p.WaitFor(prompt_ + "rm a")) << p.Output();
  const std::string &out = p.Output();
  std::string list = out.substr(out.find("rm a"));
  for (const char *shown : {"a b.txt", "a\\x1b[31mred", "a\"q"})
    EXPECT_NE(list.find(shown), std::string::npos) << shown << "\n" << list;
  EXPECT_EQ(list.find("\x1b[31m"), std::string::npos) << list;
  EXPECT_EQ(list.find("a\\ b"), std::string::npos) << list;
  p.Send("\x03");
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("quit\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// In a UTF-8 locale Readline echoes inserted bytes above 0x7F as they are,
// so Tab offers no name holding a C1 control (0x9B is a one-byte CSI, also
// as U+009B) or a byte outside UTF-8; other non-ASCII names still complete.
TEST_F(PtyShell, TabOffersNoNameWhoseEchoWouldActOnTheTerminal) {
  ASSERT_EQ(KELPO_Init(), 0);
  {
    KELPO_Context *ctx = KELPO_OpenImage(dir_.File("a.img").c_str());
    ASSERT_NE(ctx, nullptr);
    for (const char *f : {"q\x9b" "2J", "r\xc2\x9b" "2J", "\xc3\xa9t\xc3\xa9"})
      ASSERT_GT(KELPO_CreateFile(ctx, f), 0) << f;
    ASSERT_EQ(KELPO_CloseImage(ctx), 0);
  }
  const char *was = std::getenv("LC_ALL");
  std::string old = was ? was : "";
  setenv("LC_ALL", "C.UTF-8", 1);  // the child's Readline takes it
  Pty p({"a.img"}, dir_.path());
  if (was) setenv("LC_ALL", old.c_str(), 1); else unsetenv("LC_ALL");
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("stat q\t\r");
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("stat r\t\r");
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("rm \"\xc3\xa9\t\r");  // quoted: unquoted, such bytes split words
  EXPECT_TRUE(p.WaitFor("\r\n\xc3\xa9t\xc3\xa9\r\n")) << p.Output();
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("quit\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_EQ(p.Output().find('\x9b'), std::string::npos) << p.Output();
}

// A name typed unquoted with bytes above 0x7F (which split words there):
// Tab completes the whole name and puts its quoted form in place of what
// was typed, so the line acts on that name instead of being refused or
// acting on others. In the C locale and in a UTF-8 one.
TEST_F(PtyShell, TabCompletesANonAsciiNameTypedUnquoted) {
  const std::string e = "\xc3\xa9";  // U+00E9
  struct {
    std::string keys;  // typed at the prompt, then Enter
    std::string done;  // what the command then prints
  } steps[] = {
      {"stat " + e + "ta\t", "Name: " + e + "tage\r\n"},
      {"rm a.txt " + e + "t" + e + "\t", "a.txt\r\n" + e + "t" + e + "\r\n"},
      {"rm " + e + "di\tin\t", e + "dir/in.txt\r\n"},
      {"lcd h" + e + "\t", Real(dir_.File("h" + e)) + ":/> "},
  };
  ASSERT_TRUE(e2e::MakeDirs(dir_.File("h" + e)));
  const char *was = std::getenv("LC_ALL");
  std::string old = was ? was : "";
  for (const char *locale : {"C", "C.UTF-8"}) {
    ASSERT_EQ(KELPO_Init(), 0);
    ASSERT_EQ(KELPO_CreateImage(dir_.File("a.img").c_str()), 0);
    {
      KELPO_Context *ctx = KELPO_OpenImage(dir_.File("a.img").c_str());
      ASSERT_NE(ctx, nullptr);
      ASSERT_EQ(KELPO_MkDir(ctx, (e + "dir").c_str()), 0);
      for (std::string f : {e + "t" + e, e + "tage", e + "dir/in.txt",
                            std::string("a.txt")})
        ASSERT_GT(KELPO_CreateFile(ctx, f.c_str()), 0) << f;
      ASSERT_EQ(KELPO_CloseImage(ctx), 0);
    }
    setenv("LC_ALL", locale, 1);  // the child's Readline takes it
    Pty p({"a.img"}, dir_.path());
    if (was) setenv("LC_ALL", old.c_str(), 1); else unsetenv("LC_ALL");
    ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
    for (const auto &s : steps) {
      p.Send(s.keys + "\r");
      EXPECT_TRUE(p.WaitFor(s.done)) << locale << " " << s.keys << "\n"
                                     << p.Output();
      if (s.keys[0] != 'l') {
        ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
      }
    }
    p.Send("quit\r");
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
}

TEST_F(PtyShell, TabQuotesHostNames) {
  ASSERT_TRUE(e2e::MakeDirs(dir_.File("host dir")));
  ASSERT_TRUE(e2e::WriteFile(dir_.File("host dir/file one.txt"), "one\n"));
  Pty p({"a.img"}, dir_.path());
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("import ho\tfi\t\r");
  EXPECT_TRUE(p.WaitFor("host dir/file one.txt\r\n")) << p.Output();
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("lcd \"ho\t\r");
  EXPECT_TRUE(p.WaitFor(Real(dir_.File("host dir")) + ":/> ")) << p.Output();
  p.Send("quit\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  auto r = e2e::Run({"a.img", "-e", "ls \"host dir\""}, {.dir = dir_.path(), .input = ""});
  EXPECT_NE(r.out.find("\nfile one.txt "), std::string::npos) << r.out;
}

// Lines pasted at an xterm come as one bracketed paste, which Readline
// keeps as one line with the line ends inside it (shown as ^J) until Enter.
// Split as one command, the line ends separating words, "mkdir p1" and
// "mkdir p2" would run as "mkdir p1 mkdir p2" and p2 never be made (a
// pasted "rm a.txt" and "ls" would also remove a file "ls"). Each pasted
// line runs as the command it is, as it does when typed or read from a
// script.
TEST_F(PtyShell, PastedLinesRunEachAsItsOwnCommand) {
  Pty p({"a.img"}, dir_.path(), "xterm");
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("\x1b[200~mkdir p1\rmkdir p2\r\x1b[201~");
  ASSERT_TRUE(p.WaitFor("mkdir p2")) << p.Output();
  p.Send("\r");
  EXPECT_TRUE(p.WaitFor("Try Create //p1/")) << p.Output();
  EXPECT_TRUE(p.WaitFor("Try Create //p2/")) << p.Output();
  p.Send("quit\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// --- interrupts and signals ----------------------------------------------

TEST_F(PtyShell, CtrlCAtThePromptAbandonsTheLine) {
  {
    Pty p({"a.img"}, dir_.path());
    ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
    p.Send("mkdir before\r");
    ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
    p.Send("mkdir abandoned");
    ASSERT_TRUE(p.WaitFor("abandoned"));
    p.Send("\x03");
    ASSERT_TRUE(p.WaitFor(prompt_)) << "a fresh prompt\n" << p.Output();
    p.Send("mkdir after\r");
    EXPECT_TRUE(p.WaitFor("Try Create //after/")) << p.Output();
    ASSERT_TRUE(p.WaitFor(prompt_));
    p.Send("quit\r");
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
  auto r = e2e::Run({"a.img"}, {.dir = dir_.path(), .input = "ls\n"});
  EXPECT_NE(r.out.find("\nbefore/ "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nafter/ "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("abandoned"), std::string::npos) << r.out;
}

// A terminal resized at the prompt or during a command: the next line is
// laid out for the new width. On a dumb terminal Readline scrolls a line
// wider than the screen sideways ("<" and its end), so a line of 60 columns
// scrolls at 40 and not at 80.
TEST_F(PtyShell, ALineIsLaidOutForTheTerminalsNewWidth) {
  const std::string line = "ls " + std::string(60 - prompt_.size() - 3, 'c');
  ASSERT_GT(prompt_.size() + 3, 20u);
  for (bool in_command : {false, true}) {
    for (int cols : {40, 80}) {
      Pty p({"a.img"}, dir_.path(), "dumb", 24, 120 - cols);
      ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
      if (in_command) p.Send("help\r");
      ASSERT_TRUE(p.Resize(24, cols));
      // at the prompt, it is drawn again
      ASSERT_TRUE(p.WaitFor(prompt_)) << in_command << " " << cols << "\n"
                                      << p.Output();
      p.Send(line);
      std::string seen = cols == 40 ? "<c" : line;
      EXPECT_TRUE(p.WaitFor(seen)) << in_command << " " << cols << "\n"
                                   << p.Output();
      p.Send("\x03");
      ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
      p.Send("quit\r");
      EXPECT_EQ(p.Wait(), 0) << p.Output();
    }
  }
}

// Whether process pid is stopped by now (it waits up to 5 s).
bool Stopped(int pid) {
  for (int i = 0; i < 500; i++) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    if (f >> id >> name >> state && state == "T") return true;
    usleep(10000);
  }
  return false;
}

// Ctrl-Z at the prompt under a job-control parent: while the shell is
// stopped the terminal has its modes from before Readline (echo, a line at
// a time), as the shell that takes it back expects; once continued, the
// shell has its keys one at a time again, unechoed, and shows the prompt
// with the line typed so far.
TEST_F(PtyShell, CtrlZAtThePromptGivesTheTerminalBackUntilContinued) {
  for (const char *term : {"dumb", "xterm"}) {
    Pty p({"a.img"}, dir_.path(), term, 24, 80, /*job_control=*/true);
    ASSERT_TRUE(p.WaitFor(prompt_)) << term << "\n" << p.Output();
    p.Send("mkdir kept");
    ASSERT_TRUE(p.WaitFor("kept"));
    p.Send("\x1a");
    ASSERT_TRUE(Stopped(p.pid())) << term << "\n" << p.Output();
    termios t;
    ASSERT_TRUE(p.Modes(&t));
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON), tcflag_t{ECHO | ICANON}) << term;
    p.Signal(SIGCONT);
    EXPECT_TRUE(p.WaitFor(prompt_ + "mkdir kept")) << term << "\n" << p.Output();
    ASSERT_TRUE(p.Modes(&t));
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON), tcflag_t{0}) << term;
    p.Send("\r");
    EXPECT_TRUE(p.WaitFor("Try Create //kept/")) << term << "\n" << p.Output();
    ASSERT_TRUE(p.WaitFor(prompt_));
    p.Send("rmdir kept\r");
    ASSERT_TRUE(p.WaitFor(prompt_));
    p.Send("quit\r");
    EXPECT_EQ(p.Wait(), 0) << term << "\n" << p.Output();
  }
}

// Started in the background ("&"), the shell stops before it takes the
// terminal's modes, and once in the foreground keys are echoed: it does not
// keep, as the terminal's own, the no-echo modes of the shell that had it
// (which it would also give back after every command).
TEST_F(PtyShell, StartedInTheBackgroundItWaitsForTheTerminal) {
  Pty p({"a.img"}, dir_.path(), "dumb", 24, 80, /*job_control=*/true,
        /*background=*/true);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(Stopped(p.pid())) << p.Output();
  ASSERT_TRUE(p.Foreground());
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("mkdir yy");
  EXPECT_TRUE(p.WaitFor("mkdir yy")) << "echoed\n" << p.Output();
  p.Send("\r");
  ASSERT_TRUE(p.WaitFor("Try Create //yy/")) << p.Output();
  ASSERT_TRUE(p.WaitFor(prompt_));
  termios t;
  ASSERT_TRUE(p.Modes(&t));
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON), tcflag_t{0});
  p.Send("quit\r");
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// Ctrl-C during a long import ends it: the file whose copy it cut short is
// taken out again ("Interrupted: %s"), so the image stays consistent and
// holds exactly the files reported so far, each of them whole.
TEST_F(PtyShell, CtrlCStopsALongImportAfterTheFileInProgress) {
  const int kFiles = 1500;
  ASSERT_TRUE(e2e::MakeDirs(dir_.File("many")));
  for (int i = 0; i < kFiles; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "many/n%04d.bin", i);
    ASSERT_TRUE(e2e::WriteFile(dir_.File(name), std::string(3000, 'a' + i % 26)));
  }
  std::vector<std::string> reported;
  {
    Pty p({"a.img"}, dir_.path());
    ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
    p.Send("lcd many\r");
    std::string many_prompt = Real(dir_.File("many")) + ":/> ";
    ASSERT_TRUE(p.WaitFor(many_prompt)) << p.Output();
    p.Send("import *\r");
    ASSERT_TRUE(p.WaitFor("import *\r\n")) << p.Output();
    // Some files in: the one in progress when the signal comes is dropped.
    for (int k = 0; k < 20; k++)
      ASSERT_TRUE(p.WaitFor(".bin\r\n", 30000)) << p.Output();
    p.Send("\x03");
    ASSERT_TRUE(p.WaitFor(many_prompt, 60000)) << p.Pending();
    // The names printed between the command and the prompt.
    const std::string &out = p.Output();
    size_t from = out.find("import *\r\n") + 10;
    size_t to = out.find(many_prompt, from);
    std::string part = out.substr(from, to - from);
    // The terminal echoes Ctrl-C as "^C" wherever the output happens to be.
    for (size_t at; (at = part.find("^C")) != std::string::npos;) part.erase(at, 2);
    std::istringstream lines(part);
    std::set<std::string> dropped;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() == 9 && line[0] == 'n' && line.compare(5, 4, ".bin") == 0)
        reported.push_back(line);
      if (line.rfind("Interrupted: ", 0) == 0) dropped.insert(line.substr(13));
    }
    std::erase_if(reported,
                  [&](const std::string &n) { return dropped.count(n) > 0; });
    p.Send("quit\r");
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
  EXPECT_GE(reported.size(), 1u);
  EXPECT_LT(reported.size(), static_cast<size_t>(kFiles)) << "not stopped";
  auto r = e2e::Run({"a.img"}, {.dir = dir_.path(), .input = "ls\n"});
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  size_t rows = 0;
  for (size_t at = 0; (at = r.out.find(".bin ", at)) != std::string::npos; at++)
    rows++;
  // The terminal discards output still queued when Ctrl-C arrives, so a few
  // printed names may never reach the screen: every name seen must be in the
  // image, and the image holds no more than were imported before the stop.
  EXPECT_GE(rows, reported.size());
  EXPECT_LT(rows, static_cast<size_t>(kFiles)) << "not stopped";
  size_t whole = 0;
  for (size_t at = 0; (at = r.out.find(" 3000 ", at)) != std::string::npos; at++)
    whole++;
  EXPECT_EQ(whole, rows) << "every imported file is complete";
  for (const std::string &name : reported) {
    char row[128];
    std::snprintf(row, sizeof row, "\n%-32s %9d ", name.c_str(), 3000);
    EXPECT_NE(r.out.find(row), std::string::npos) << name;
  }
}

// A SIGTERM is acted on promptly even in the middle of a command: well
// within this, which leaves room for a loaded machine and the sanitizers
// (a shell that ignored the signal would run into the harness's timeout).
constexpr int kPromptlyMs = 5000;

// Directory "d" with far more entries than the terminal buffers hold: the
// shell is still writing rows of "ls d" (blocked until they are read) when
// the signal comes. A file "f" after it. (A chain that loops, which once
// made such a listing endless, is now refused by the open or ended by the
// directory stream itself.)
constexpr int kLongDir = 4000;

size_t Count(const std::string &out, const std::string &text) {
  size_t n = 0;
  for (size_t at = 0; (at = out.find(text, at)) != std::string::npos; at++) n++;
  return n;
}

void WriteLongDirImage(const std::string &path) {
  kfix::Image img;
  img.ents = kLongDir + 8;
  img.entries[0].chain = 1;
  img.entries[1] = {.name = "d", .chain = 2, .flags = KELPO_FL_DIR, .crc32 = 3};
  img.entries[2] = {.name = "f"};
  for (int i = 0; i < kLongDir; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "x-entry-number-%05d", i);
    img.entries[3 + i] = {.name = name,
                          .chain = i + 1 < kLongDir ? (u32)(4 + i) : 0u};
  }
  ASSERT_TRUE(kfix::WriteImage(path, img));
}

TEST_F(PtyShell, SigtermEndsALongListingAndWritesTheImageBack) {
  WriteLongDirImage(dir_.File("long.img"));
  Pty p({"long.img"}, dir_.path());
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("mkdir kept\r");
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("ls d\r");
  ASSERT_TRUE(p.WaitFor("\r\nx-entry-number-")) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(kPromptlyMs), 128 + SIGTERM) << p.Pending().substr(0, 500);
  EXPECT_LT(Count(p.Output(), "x-entry-"), static_cast<size_t>(kLongDir))
      << "not cut short";

  auto r = e2e::Run({"long.img"}, {.dir = dir_.path(), .input = "ls\n"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nkept/ "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nf "), std::string::npos) << r.out;
}

TEST_F(PtyShell, CtrlCEndsALongListingAndTheShellGoesOn) {
  WriteLongDirImage(dir_.File("long.img"));
  Pty p({"long.img"}, dir_.path());
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("ls d\r");
  ASSERT_TRUE(p.WaitFor("\r\nx-entry-number-")) << p.Output();
  p.Send("\x03");
  ASSERT_TRUE(p.WaitFor(prompt_, kPromptlyMs)) << p.Pending().substr(0, 500);
  EXPECT_LT(Count(p.Output(), "x-entry-"), static_cast<size_t>(kLongDir))
      << "not cut short";
  p.Send("quit\r");
  EXPECT_EQ(p.Wait(), 0) << p.Pending().substr(0, 500);
}

// "lls" of a host directory whose listing is far longer than the terminal
// buffers: the shell is still writing rows (blocked until they are read)
// when SIGTERM comes, and the listing ends there.
TEST_F(PtyShell, SigtermCutsALongHostListingShort) {
  const int kFiles = 4000;
  ASSERT_TRUE(e2e::MakeDirs(dir_.File("many")));
  for (int i = 0; i < kFiles; i++) {
    char name[64];
    std::snprintf(name, sizeof name, "many/host-file-number-%05d", i);
    ASSERT_TRUE(e2e::WriteFile(dir_.File(name), ""));
  }
  Pty p({"a.img"}, dir_.path());
  ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
  p.Send("lls many\r");
  ASSERT_TRUE(p.WaitFor("host-file-number-")) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(kPromptlyMs), 128 + SIGTERM);
  size_t rows = 0;
  const std::string &out = p.Output();
  for (size_t at = 0; (at = out.find("host-file-", at)) != std::string::npos;
       at++)
    rows++;
  EXPECT_LT(rows, static_cast<size_t>(kFiles)) << "not cut short";
}

// SIGTERM during "import **" of a tree of 3000 files, then a second SIGTERM
// and a Ctrl-C while the image is written back: the shell ends promptly, as
// SIGTERM asks, and the image opens and holds only whole files.
TEST_F(PtyShell, SigtermDuringALongImportLeavesOnlyWholeFiles) {
  const int kFiles = 3000;
  auto contents = [](int i) {
    return std::string(2500 + i % 7, static_cast<char>('a' + i % 26)) +
           std::to_string(i);
  };
  for (int i = 0; i < kFiles; i++) {
    char name[64];
    std::snprintf(name, sizeof name, "tree/d%02d/f%04d.bin", i % 10, i);
    std::string path = dir_.File(name);
    ASSERT_TRUE(e2e::MakeDirs(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(e2e::WriteFile(path, contents(i)));
  }
  {
    Pty p({"a.img"}, dir_.path());
    ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
    p.Send("lcd tree\r");
    ASSERT_TRUE(p.WaitFor(Real(dir_.File("tree")) + ":/> ")) << p.Output();
    p.Send("import **\r");
    for (int k = 0; k < 20; k++)
      ASSERT_TRUE(p.WaitFor(".bin\r\n", 30000)) << p.Output();
    p.Signal(SIGTERM);
    p.Signal(SIGTERM);
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(kPromptlyMs), 128 + SIGTERM) << p.Pending();
  }
  ASSERT_EQ(KELPO_Init(), 0);
  KELPO_Context *ctx = KELPO_OpenImage(dir_.File("a.img").c_str());
  ASSERT_NE(ctx, nullptr);
  int found = 0;
  for (int i = 0; i < kFiles; i++) {
    char name[64];
    std::snprintf(name, sizeof name, "d%02d/f%04d.bin", i % 10, i);
    if (KELPO_LocateFile(ctx, name) < 0) continue;
    found++;
    KELPO_FILE *fd = KELPO_OpenFile(ctx, name, "rb");
    ASSERT_NE(fd, nullptr) << name;
    std::string got(4096, '\0');
    got.resize(KELPO_Read(fd, got.data(), static_cast<int>(got.size())));
    KELPO_Close(fd);
    EXPECT_EQ(got, contents(i)) << name;
  }
  KELPO_CloseImage(ctx);
  EXPECT_GE(found, 1);
  EXPECT_LT(found, kFiles) << "not stopped";
}

// A copy that SIGTERM cuts short, at start-up, in "import" and in
// "export": the shell ends promptly, without writing the part it read
// (64 MiB that would take seconds to compress), and keeps no partial copy.
TEST_F(PtyShell, SigtermCutsABigCopyShortAndTakesItBack) {
  ASSERT_TRUE(e2e::WriteFile(dir_.File("big.bin"), ""));
  ASSERT_EQ(truncate(dir_.File("big.bin").c_str(), 64 << 20), 0);  // sparse
  {
    Pty p({"a.img", "big.bin"}, dir_.path());
    ASSERT_TRUE(p.WaitFor("Add: big.bin\r\n")) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(kPromptlyMs), 128 + SIGTERM) << p.Pending();
    EXPECT_NE(p.Output().find("Interrupted: big.bin\r\n"), std::string::npos)
        << p.Output();
  }
  {
    Pty p({"a.img"}, dir_.path());
    ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
    p.Send("import big.bin\r");
    ASSERT_TRUE(p.WaitFor("import big.bin\r\nbig.bin\r\n")) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(kPromptlyMs), 128 + SIGTERM) << p.Pending();
    EXPECT_NE(p.Output().find("Interrupted: big.bin\r\n"), std::string::npos)
        << p.Output();
  }
  // A stored file of 32 MiB in the image, exported into out/.
  std::vector<byte> zeros(32 << 20, 0);
  kfix::Image img;
  img.entries[0].chain = 1;
  img.entries[1] = {.name = "big.bin",
                    .crc32 = KELPO_CRC32(zeros.data(), 32 << 20, 0xFFFFFFFF),
                    .usize = 32u << 20,
                    .csize = 32u << 20,
                    .offset = 4096};
  img.blocks[4096] = std::move(zeros);
  ASSERT_TRUE(kfix::WriteImage(dir_.File("stored.img"), img));
  ASSERT_TRUE(e2e::MakeDirs(dir_.File("out")));
  {
    Pty p({"../stored.img"}, dir_.File("out"));
    ASSERT_TRUE(p.WaitFor(Real(dir_.File("out")) + ":/> ")) << p.Output();
    p.Send("export big.bin\r");
    ASSERT_TRUE(p.WaitFor("export big.bin\r\nbig.bin\r\n")) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(kPromptlyMs), 128 + SIGTERM) << p.Pending();
    EXPECT_NE(p.Output().find("Interrupted: big.bin\r\n"), std::string::npos)
        << p.Output();
  }
  EXPECT_FALSE(e2e::FileExists(dir_.File("out/big.bin")));
  ASSERT_EQ(KELPO_Init(), 0);
  KELPO_Context *ctx = KELPO_OpenImage(dir_.File("a.img").c_str());
  ASSERT_NE(ctx, nullptr);
  EXPECT_LT(KELPO_LocateFile(ctx, "big.bin"), 0);
  KELPO_CloseImage(ctx);
}

// The shell on a terminal with worker threads whatever the machine has
// (the child inherits the variable), or with as many threads as asked.
std::unique_ptr<Pty> PtyWithWorkers(const std::vector<std::string> &args,
                                    const std::string &dir,
                                    const char *threads = "4") {
  const char *was = std::getenv("KELPO_THREADS");
  std::string old = was ? was : "";
  setenv("KELPO_THREADS", threads, 1);
  auto p = std::make_unique<Pty>(args, dir);
  if (was)
    setenv("KELPO_THREADS", old.c_str(), 1);
  else
    unsetenv("KELPO_THREADS");
  return p;
}

// Whether the main thread of process pid is inside system call nr by
// now (it waits up to 5 s), so that a signal lands in the wait itself (one
// that comes before it is FifoNamedAtStart's case).
bool BlockedIn(int pid, long nr) {
  for (int i = 0; i < 500; i++) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    long at = -1;
    if (f >> at && at == nr) return true;
    usleep(10000);
  }
  return false;
}

// A FIFO named on the command line waits for a writer, with workers too
// (none is ever stuck opening it), so SIGTERM ends the wait. One standing
// where export writes a file is no file to write: none waits on it, and
// SIGTERM still ends the shell at once.
TEST_F(PtyShell, SigtermEndsTheWaitForAFifo) {
  ASSERT_TRUE(e2e::WriteFile(dir_.File("a.txt"), "kept\n"));
  ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  {
    auto p = PtyWithWorkers({"a.img", "a.txt", "fifo"}, dir_.path());
    ASSERT_TRUE(p->WaitFor("Add: fifo\r\n")) << p->Output();
    ASSERT_TRUE(BlockedIn(p->pid(), SYS_ppoll)) << p->Output();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(kPromptlyMs), 128 + SIGTERM) << p->Pending();
  }
  auto r = e2e::Run({"a.img", "-e", "cat a.txt"}, {.dir = dir_.path(), .input = ""});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "kept\n");

  // Exported onto a FIFO that stands where a.txt goes.
  ASSERT_TRUE(e2e::MakeDirs(dir_.File("out")));
  ASSERT_EQ(mkfifo(dir_.File("out/a.txt").c_str(), 0600), 0);
  auto p = PtyWithWorkers({"../a.img"}, dir_.File("out"));
  ASSERT_TRUE(p->WaitFor(Real(dir_.File("out")) + ":/> ")) << p->Output();
  p->Send("export *\r");
  ASSERT_TRUE(p->WaitFor("export *\r\na.txt\r\n")) << p->Output();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kPromptlyMs), 128 + SIGTERM) << p->Pending();
}

// Ctrl-C while a FIFO named on the command line waits for its writer: at
// the prompt the shell goes on; with -e there is no prompt to go back to, so
// the run ends there by the signal, as in any of its commands, and the
// commands after the adds do not run.
TEST_F(PtyShell, CtrlCEndsTheWaitForAFifoAndAOneShotRunWithIt) {
  ASSERT_TRUE(e2e::WriteFile(dir_.File("a.txt"), "kept\n"));
  ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
  for (bool one_shot : {false, true}) {
    std::vector<std::string> args = {"-c", "a.img", "a.txt", "fifo"};
    if (one_shot) args.insert(args.end(), {"-e", "mkdir ran"});
    auto p = PtyWithWorkers(args, dir_.path());
    ASSERT_TRUE(p->WaitFor("Add: fifo\r\n")) << p->Output();
    ASSERT_TRUE(BlockedIn(p->pid(), SYS_ppoll)) << p->Output();
    p->Send("\x03");
    ASSERT_TRUE(p->WaitFor("Interrupted: fifo\r\n")) << p->Output();
    if (one_shot) {
      EXPECT_EQ(p->Wait(kPromptlyMs), 128 + SIGINT) << p->Pending();
    } else {
      ASSERT_TRUE(p->WaitFor(prompt_)) << p->Output();
      p->Send("quit\r");
      EXPECT_EQ(p->Wait(kPromptlyMs), 0) << p->Pending();
    }
    auto r = e2e::Run({"a.img", "-e", "cat a.txt", "-e", "ls"},
                      {.dir = dir_.path(), .input = ""});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("kept\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("fifo"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ran/"), std::string::npos) << one_shot << r.out;
  }
}

// A kernel file whose reads wait for data (status length 0, as a regular
// file's): named on the command line or imported, SIGTERM ends the wait at
// any thread count. A worker that read it ahead would wait in it with the
// signals blocked, and the shell could not end. Read only while nothing is
// traced, so that the test takes no one's trace.
TEST_F(PtyShell, SigtermEndsTheWaitInAKernelFileThatWaitsForData) {
  const std::string tracing = "/sys/kernel/tracing/";
  std::string tracer = e2e::ReadFile(tracing + "current_tracer");
  int probe = open((tracing + "trace_pipe").c_str(), O_RDONLY | O_NONBLOCK);
  if (probe >= 0) close(probe);
  if (probe < 0 || tracer != "nop\n" ||
      !e2e::ReadFile(tracing + "set_event").empty())
    GTEST_SKIP() << "no idle trace pipe to read";
  ASSERT_TRUE(e2e::WriteFile(dir_.File("a.txt"), "kept\n"));
  const std::vector<std::vector<std::string>> runs = {
      {"-c", "a.img", "a.txt", tracing + "trace_pipe", "-e", "mkdir ran"},
      {"-c", "a.img", "-e", "import a.txt", "-e", "lcd " + tracing, "-e",
       "import trace_pipe", "-e", "mkdir ran"}};
  for (const auto &args : runs) {
    for (const char *threads : {"1", "4"}) {
      auto p = PtyWithWorkers(args, dir_.path(), threads);
      ASSERT_TRUE(p->WaitFor("trace_pipe\r\n")) << threads << p->Output();
      ASSERT_TRUE(BlockedIn(p->pid(), SYS_read)) << threads << p->Output();
      p->Signal(SIGTERM);
      EXPECT_EQ(p->Wait(kPromptlyMs), 128 + SIGTERM) << threads << p->Pending();
      EXPECT_NE(p->Output().find("Interrupted: "), std::string::npos)
          << threads << p->Output();
      auto r = e2e::Run({"a.img", "-e", "cat a.txt", "-e", "ls"},
                        {.dir = dir_.path(), .input = ""});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.rfind("kept\n", 0), 0u) << threads << r.out;
      EXPECT_EQ(r.out.find("trace_pipe"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("ran/"), std::string::npos) << r.out;
    }
  }
}

// A SIGTERM that comes after the adds' last look for one and before the
// FIFO's open waits for a writer: the wait must see it, or the session
// waits for a writer that never comes.
TEST(FifoNamedAtStart, ASigtermJustBeforeTheWaitEndsTheRun) {
  for (const char *threads : {"1", "4"}) {
    e2e::TempDir dir;
    ASSERT_TRUE(e2e::WriteFile(dir.File("a.txt"), "kept\n"));
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    auto r = e2e::Run({"-c", "a.img", "a.txt", "fifo"},
                      {.dir = dir.path(),
                       .input = "",
                       .timeout_ms = 10000,
                       .bin = KELPOSH_FAULT_BIN,
                       .env = {{"KELPO_TERM_OPENING", "fifo"},
                               {"KELPO_THREADS", threads}}});
    EXPECT_EQ(r.status, 128 + SIGTERM) << threads << r.out;
    EXPECT_NE(r.out.find("Interrupted: fifo\n"), std::string::npos) << r.out;
    r = e2e::Run({"a.img", "-e", "cat a.txt", "-e", "ls"},
                 {.dir = dir.path(), .input = ""});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("fifo"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("kept\n", 0), 0u) << r.out;
  }
}

// A script that feeds a FIFO it named waits for the shell's "Add:" line
// before it writes: on a pipe that line must be out before the shell
// waits, not held in its buffer until the wait is over.
TEST(FifoNamedAtStart, TheAddLineIsOutBeforeTheWait) {
  e2e::TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    execl(e2e::ShellBin(), "kelposh", "-c", "a.img", "fifo", "-e", "quit",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string got;
  for (int i = 0; i < 1000 && got.find("Add: fifo\n") == std::string::npos;
       i++) {
    struct pollfd p = {out[0], POLLIN, 0};
    char buf[256];
    ssize_t n = poll(&p, 1, 10) > 0 ? read(out[0], buf, sizeof buf) : 0;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("Add: fifo\n"), std::string::npos) << got;
  int w = open(dir.File("fifo").c_str(), O_WRONLY);  // the shell reads now
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, "data", 4), 4);
  close(w);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  auto r = e2e::Run({"a.img", "-e", "cat fifo"}, {.dir = dir.path(), .input = ""});
  EXPECT_EQ(r.out, "data");
}

// A FIFO where an exported file goes, with a reader waiting on it: the
// export refuses it without opening it, so the reader goes on waiting
// rather than being let through to read nothing.
TEST(FifoAtExport, AReaderWaitingOnItIsLeftWaiting) {
  e2e::TempDir dir;
  ASSERT_TRUE(e2e::WriteFile(dir.File("a.txt"), "kept\n"));
  ASSERT_EQ(e2e::Run({"-c", "a.img", "a.txt", "-e", "quit"},
                     {.dir = dir.path(), .input = ""})
                .status,
            0);
  ASSERT_TRUE(e2e::MakeDirs(dir.File("out")));
  const std::string fifo = dir.File("out/a.txt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const char *threads : {"1", "4"}) {
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {  // exits with the number of bytes it read
      int fd = open(fifo.c_str(), O_RDONLY);
      char buf[64];
      ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf);
      _exit(n < 0 ? 255 : static_cast<int>(n));
    }
    ASSERT_TRUE(BlockedIn(reader, SYS_openat));
    auto r = e2e::Run({"../a.img", "-e", "export *"},
                      {.dir = dir.File("out"),
                       .input = "",
                       .env = {{"KELPO_THREADS", threads}}});
    EXPECT_NE(r.out.find("Fail Write: a.txt\n"), std::string::npos) << r.out;
    // Let through now, if it still waits; one let through by the export
    // has read nothing and gone.
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) {
      EXPECT_EQ(write(w, "x", 1), 1);
      close(w);
    }
    int st = 0;
    ASSERT_EQ(waitpid(reader, &st, 0), reader);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << threads << " " << st;
  }
}

// Closing the terminal or SIGTERM: every change is written back first.
TEST_F(PtyShell, TermAndHangUpWriteChangesBack) {
  ASSERT_EQ(KELPO_Init(), 0);
  for (int sig : {SIGTERM, SIGHUP}) {
    {
      KELPO_Context *ctx = KELPO_OpenImage(dir_.File("a.img").c_str());
      ASSERT_NE(ctx, nullptr);
      ASSERT_GT(KELPO_CreateFile(ctx, "old.txt"), 0);
      ASSERT_EQ(KELPO_CloseImage(ctx), 0);
    }
    std::string made = "made" + std::to_string(sig);
    Pty p({"a.img"}, dir_.path());
    ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
    p.Send("mkdir " + made + "\r");
    ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
    p.Send("rm old.txt\r");
    ASSERT_TRUE(p.WaitFor("old.txt\r\n")) << p.Output();
    ASSERT_TRUE(p.WaitFor(prompt_)) << p.Output();
    p.Send("mkdir half-typed");  // a line being typed is not run
    ASSERT_TRUE(p.WaitFor("half-typed"));
    if (sig == SIGHUP)
      p.Hangup();  // the terminal goes away
    else
      p.Signal(sig);
    EXPECT_EQ(p.Wait(), 128 + sig) << p.Output();

    auto r = e2e::Run({"a.img"}, {.dir = dir_.path(), .input = "ls\n"});
    EXPECT_NE(r.out.find("\n" + made + "/ "), std::string::npos) << sig << r.out;
    EXPECT_EQ(r.out.find("old.txt"), std::string::npos) << sig << r.out;
    EXPECT_EQ(r.out.find("half-typed"), std::string::npos) << sig << r.out;
  }
}

}  // namespace
