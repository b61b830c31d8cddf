// The shell at a terminal: Readline's prompt, line editing and history, as
// a person types them, through a pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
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

// Ctrl-C during a long import stops it after the file in progress: the
// image stays consistent and holds exactly the files reported so far.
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
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() == 9 && line[0] == 'n' && line.compare(5, 4, ".bin") == 0)
        reported.push_back(line);
    }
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
