// The shell at a terminal: Readline's prompt, line editing and history, as
// a person types them, through a pseudo-terminal.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "e2e.h"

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

}  // namespace
