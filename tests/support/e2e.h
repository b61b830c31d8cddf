// End-to-end harness: runs the real kelposh binary (KELPOSH_BIN) on real
// files in a temporary directory, either with standard input fed from a
// script (Run) or through a pseudo-terminal so that Readline behaves as it
// does for a person at the keyboard (Pty). Nothing here hangs: every wait has
// a timeout, after which the child is killed with SIGKILL and reaped.
//
// Both runners give the child a fixed environment so runs are reproducible:
// TERM=dumb (Pty: TERM as asked, "dumb" by default), INPUTRC=/dev/null (no
// user key bindings), HOME set to the run's directory, so no user history,
// and (Run only) a very wide COLUMNS so that echoed lines are never scrolled.
//
// Exit status convention used throughout (ExitStatus):
//   0..255     the child exited with that code (exit(-1) shows as 255)
//   128 + sig  the child was ended by signal sig
//   -1         the harness timed out and killed the child
//
// Inside a TEST body write e2e::Run: a bare Run names testing::Test::Run.
//
// Example:
//   e2e::TempDir dir;
//   auto r = e2e::Run({"-c", "a.img"}, {.dir = dir.path(), .input = "ls\n"});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_NE(r.out.find("<name>"), std::string::npos);
//
//   e2e::Pty p({"a.img"}, dir.path());
//   ASSERT_TRUE(p.WaitFor("/> "));
//   p.Send("quit\r");
//   EXPECT_EQ(p.Wait(), 0);
#ifndef KELPO_TESTS_E2E_H
#define KELPO_TESTS_E2E_H

#include <termios.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

// Path of the built shell.
const char *ShellBin();

// A fresh directory under $TMPDIR (or /tmp), removed with all its contents
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

// Whole-file helpers for fixtures and checks. ReadFile gives "" for a
// missing file; WriteFile replaces the file and returns false on failure.
std::string ReadFile(const std::string &path);
bool WriteFile(const std::string &path, std::string_view data);
bool FileExists(const std::string &path);
bool IsDir(const std::string &path);
// mkdir -p; true when the directory exists afterwards.
bool MakeDirs(const std::string &path);

struct RunOptions {
  std::string dir = ".";      // working directory of the child
  std::string input;          // fed to standard input, then end of input
  int timeout_ms = 30000;     // the child is killed after this
  long fsize_limit = -1;      // RLIMIT_FSIZE in bytes (>= 0), SIGXFSZ ignored
  std::string term = "dumb";  // TERM of the child
  // COLUMNS of the child: with no terminal Readline takes the width from
  // it, and scrolls an echoed line longer than that ("<" + its end); the
  // default keeps every line whole. 0 leaves COLUMNS unset (80 columns).
  int columns = 100000;
  // Another build of the shell to run (empty: KELPOSH_BIN), and variables
  // set in the child's environment on top of the fixed ones.
  std::string bin = {};
  std::vector<std::pair<std::string, std::string>> env = {};
};

struct RunResult {
  std::string out;  // standard output and standard error, interleaved
  int status = -1;  // see ExitStatus above
  bool timed_out = false;
};

// Runs KELPOSH_BIN with args (argv[0] is the binary's path).
RunResult Run(const std::vector<std::string> &args, const RunOptions &opt);
// Same, with argv[0] given explicitly (for the usage text's program name).
RunResult RunArgv0(const std::string &argv0,
                   const std::vector<std::string> &args,
                   const RunOptions &opt);

// The shell on a pseudo-terminal (forkpty, 80x24 unless asked otherwise).
// Keys are bytes: "\r" Enter, "\x7f" backspace, "\x1b[A" up arrow, "\t" tab,
// "\x03" Ctrl-C (the terminal turns it into SIGINT), "\x04" Ctrl-D.
class Pty {
 public:
  // job_control: the shell runs in a process group of its own, in the
  // foreground of the terminal, below a session leader that only waits for
  // it, as under a job-control shell; only then does a stop signal (Ctrl-Z)
  // stop it, the kernel discarding one for a group with no such parent.
  // pid() is then the shell's, and Wait() waits for the leader, which ends
  // as the shell ended. background (with job_control): the shell starts in
  // the background, as with "&", while the leader has the terminal with
  // echo and line buffering off, as a line-editing shell has it at its
  // prompt; Foreground() gives the modes back, hands the shell the
  // terminal and continues it, as "fg" does.
  // bin: another build of the shell to run (null: KELPOSH_BIN).
  Pty(const std::vector<std::string> &args, const std::string &dir,
      const std::string &term = "dumb", int rows = 24, int cols = 80,
      bool job_control = false, bool background = false,
      const char *bin = nullptr);
  bool Foreground();
  ~Pty();  // kills a child still running
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }

  // Writes the bytes to the terminal; false when the write failed.
  bool Send(std::string_view keys);
  // Reads until the output after the cursor contains text, then moves the
  // cursor past it. Each call thus waits for a new occurrence: two prompts
  // need two calls. False on timeout or when the child closed the terminal.
  bool WaitFor(std::string_view text, int timeout_ms = 10000);
  // Everything the child printed so far (reads what is pending first).
  const std::string &Output();
  // Output after the cursor (what WaitFor has not yet passed).
  std::string Pending();
  // Sends a signal to the child.
  bool Signal(int sig);
  // Gives the terminal a new size, as resizing its window does: the kernel
  // sends the child SIGWINCH.
  bool Resize(int rows, int cols);
  // The terminal's modes as the child's side has them; false when closed.
  bool Modes(struct termios *t) const;
  // Closes the terminal, as closing its window does: the kernel sends the
  // child SIGHUP and its further terminal output is lost.
  void Hangup();
  // Waits for the child to end, reading its output meanwhile. Returns the
  // exit status as above, -1 after killing it on timeout.
  int Wait(int timeout_ms = 10000);

 private:
  // Reads what is available (at most max bytes), waiting at most wait_ms.
  void Pump(int wait_ms, size_t max = static_cast<size_t>(-1));

  int pid_ = -1;
  int leader_ = -1;  // job_control: the session leader, waited for
  int master_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string out_;
  size_t cursor_ = 0;
};

}  // namespace e2e

#endif
