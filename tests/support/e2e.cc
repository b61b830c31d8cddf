// End-to-end harness: child processes of the real shell, fed from a script
// or driven through a pseudo-terminal. Every wait is bounded by a deadline;
// a child that outlives it is killed and reaped, so a hung shell fails a
// test instead of hanging the suite.
#include "e2e.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef KELPOSH_BIN
#define KELPOSH_BIN "kelposh"
#endif

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". Less than one
// millisecond left counts as 0, which callers treat as expired.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Uses the convention of shells for a child ended by a signal: SIGKILL gives 137.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Resets what the test process may have changed, so the shell starts as it
// would from a login shell.
void ResetChildSignals() {
  // Both the signal mask and ignored signals survive execv, so the SIGPIPE setting made by
  // IgnoreSigpipe would otherwise reach the shell.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGQUIT,
                  SIGTSTP, SIGTTIN, SIGTTOU})
    signal(sig, SIG_DFL);
}

// columns > 0: the screen width Readline assumes when it has no terminal
// to ask (a wide one keeps long echoed lines from being scrolled).
void SetChildEnv(const std::string &dir, const std::string &term,
                 int columns) {
  setenv("TERM", term.c_str(), 1);
  // Keeps the Readline settings of whoever runs the tests from changing key bindings.
  setenv("INPUTRC", "/dev/null", 1);
  setenv("HOME", dir.c_str(), 1);
  unsetenv("LINES");
  if (columns > 0)
    setenv("COLUMNS", std::to_string(columns).c_str(), 1);
  else
    unsetenv("COLUMNS");
}

// argv0 is the name the program sees and bin is the file that runs, so the two may differ. Returns
// to no one: a failed execv ends the child with 127.
[[noreturn]] void ExecShell(const std::string &argv0,
                            const std::vector<std::string> &args,
                            const char *bin = nullptr) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(argv0.c_str()));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  if (!bin) bin = ShellBin();
  execv(bin, argv.data());
  std::fprintf(stderr, "e2e: cannot run %s: %s\n", bin, std::strerror(errno));
  // _exit skips the exit handlers and the unflushed stdio buffers copied from the test process,
  // which exit would run and print a second time.
  _exit(127);
}

// A nonzero result stops the nftw walk at the first entry that cannot be removed.
int RemoveOne(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}

// The test process ignores SIGPIPE so that a shell that quits before reading
// its whole script does not kill the test.
void IgnoreSigpipe() {
  // The static's initializer runs once, however many shells are started.
  static bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

const char *ShellBin() { return KELPOSH_BIN; }

// --- files --------------------------------------------------------------

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") +
                     "/kelposh-e2e-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy. On failure path_
  // stays empty and the destructor does nothing.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The tests may leave directories without write or search rights.
  nftw(path_.c_str(),
       [](const char *p, const struct stat *sb, int type, struct FTW *) {
         // Adds owner rights on top of the existing bits, since removing an entry needs write and
         // search rights on its directory. FTW_PHYS keeps both walks from following symbolic links
         // out of the tree.
         if (type == FTW_D || type == FTW_DNR)
           chmod(p, (sb->st_mode & 07777) | 0700);
         return 0;
       },
       16, FTW_PHYS);
  // FTW_DEPTH visits contents before their directory, because remove only takes empty directories.
  nftw(path_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::File(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string ReadFile(const std::string &path) {
  std::string data;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  return data;
}

bool WriteFile(const std::string &path, std::string_view data) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // Buffered data may only reach the file in fclose, so its result counts too. It stands first in
  // the expression so that the file is closed even after a short write.
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

bool FileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirs(const std::string &path) {
  // Starts at 1 so that a leading slash is not taken for a part: "/a/b" makes "/a", then "/a/b".
  // EEXIST also covers a plain file of that name, which the final IsDir turns into a failure.
  for (size_t i = 1; i <= path.size(); i++) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
  }
  return IsDir(path);
}

// --- scripted runs --------------------------------------------------------

RunResult Run(const std::vector<std::string> &args, const RunOptions &opt) {
  return RunArgv0(ShellBin(), args, opt);
}

RunResult RunArgv0(const std::string &argv0,
                   const std::vector<std::string> &args,
                   const RunOptions &opt) {
  // Must come before the first write to the pipe, where a shell that has already quit would raise
  // SIGPIPE.
  IgnoreSigpipe();
  RunResult r;
  int in[2], out[2];
  if (pipe(in) != 0) return r;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return r;
  }
  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return r;
  }
  if (pid == 0) {
    ResetChildSignals();
    dup2(in[0], 0);
    dup2(out[1], 1);
    // Standard error shares the output pipe, so r.out holds both streams in the order they were
    // written.
    dup2(out[1], 2);
    // The child must not keep in[1]: while it held the write end of its own input, it would never
    // see the end of the script.
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    if (chdir(opt.dir.c_str()) != 0) _exit(126);
    if (opt.fsize_limit >= 0) {
      // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
      // shell. This has to follow ResetChildSignals, which restores the default.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(opt.fsize_limit);
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    SetChildEnv(opt.dir, opt.term, opt.columns);
    // Applied last, so a test can override TERM, HOME and the other settings made above.
    for (const auto &[k, v] : opt.env) setenv(k.c_str(), v.c_str(), 1);
    ExecShell(argv0, args, opt.bin.empty() ? nullptr : opt.bin.c_str());
  }
  // The parent drops the child's ends. If it kept out[1] open, reading the output would never
  // reach end of file.
  close(in[0]);
  close(out[1]);
  // Input and output are served by one loop, so neither may block. A blocking write of a long
  // script could wait on a shell that is itself waiting for its output to be read.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  fcntl(out[0], F_SETFL, O_NONBLOCK);

  auto deadline = Clock::now() + std::chrono::milliseconds(opt.timeout_ms);
  size_t sent = 0;
  int wfd = in[1], rfd = out[0];
  // With nothing to send, closing at once gives the shell end of file on its first read.
  if (opt.input.empty()) {
    close(wfd);
    wfd = -1;
  }
  // Ends when every holder of the output pipe has closed it, including any process the shell left
  // behind, or at the deadline.
  while (rfd >= 0) {
    int left = MsLeft(deadline);
    if (left == 0) {
      r.timed_out = true;
      break;
    }
    pollfd fds[2];
    int n = 0;
    fds[n++] = {rfd, POLLIN, 0};
    if (wfd >= 0) fds[n++] = {wfd, POLLOUT, 0};
    // After EINTR the loop goes on with revents still 0 from the setup above, so neither branch
    // below runs.
    if (poll(fds, n, left) < 0 && errno != EINTR) break;
    // POLLHUP can arrive without POLLIN once the writers are gone. The read then returns 0 and
    // closes rfd.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t got = read(rfd, buf, sizeof buf);
      if (got > 0) {
        r.out.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(rfd);
        rfd = -1;
      }
    }
    if (wfd >= 0 && n > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(wfd, opt.input.data() + sent, opt.input.size() - sent);
      if (put > 0) sent += static_cast<size_t>(put);
      // Closing after the last byte is what ends the script for the shell. A write error such as
      // EPIPE only stops the feeding, and output is still collected.
      if (sent == opt.input.size() ||
          (put < 0 && errno != EAGAIN && errno != EINTR)) {
        close(wfd);
        wfd = -1;
      }
    }
  }
  if (wfd >= 0) close(wfd);
  if (rfd >= 0) close(rfd);

  int st = 0;
  if (r.timed_out) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    r.status = -1;
    return r;
  }
  // Output is closed; the child is ending. Give it until the deadline.
  for (;;) {
    // waitpid has no timeout of its own, so the child is polled every 2 ms until the deadline.
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      r.status = DecodeStatus(st);
      return r;
    }
    if (w < 0 && errno != EINTR) return r;
    if (MsLeft(deadline) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      r.timed_out = true;
      r.status = -1;
      return r;
    }
    usleep(2000);
  }
}

// --- pseudo-terminal ------------------------------------------------------

Pty::Pty(const std::vector<std::string> &args, const std::string &dir,
         const std::string &term, int rows, int cols, bool job_control,
         bool background, const char *bin) {
  if (!bin) bin = ShellBin();
  IgnoreSigpipe();
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  int master = -1;
  // job_control: the shell's pid comes back on ids; it waits on go until
  // its group has the terminal, or its first change of modes would stop it.
  int ids[2] = {-1, -1}, go[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of the shell, which gets its program through execv.
  if (job_control && (pipe2(ids, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0))
    return;
  // The child of forkpty leads a new session with the new terminal as its controlling terminal and
  // standard streams.
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return;
  if (pid == 0) {
    ResetChildSignals();
    if (chdir(dir.c_str()) != 0) _exit(126);
    SetChildEnv(dir, term, 0);
    if (!job_control) ExecShell(bin, args, bin);
    // With job control the session leader stays behind as the shell's parent, and the shell runs
    // in a process group of its own, as it would under another shell.
    pid_t shell = fork();
    if (shell == 0) {
      // Both the shell and the leader set the group, so it exists whichever of them runs first.
      // tcsetpgrp below needs it.
      setpgid(0, 0);
      char c;
      if (read(go[0], &c, 1) != 1) _exit(126);
      ExecShell(bin, args, bin);
    }
    if (shell < 0) _exit(126);
    setpgid(shell, shell);
    signal(SIGHUP, SIG_IGN);  // a closed terminal ends the shell, not this
    termios sane;
    if (tcgetattr(0, &sane) != 0) _exit(126);
    termios raw = sane;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    // In the background case the leader keeps the terminal, with echo and line mode off, and the
    // shell starts without it. Otherwise the shell's group gets the terminal right away.
    if (background ? tcsetattr(0, TCSANOW, &raw) : tcsetpgrp(0, shell))
      _exit(126);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // Blocked before the pid is sent, since the test can call Foreground as soon as it has that
    // pid. An early SIGUSR1 then stays pending for sigwait instead of killing the leader.
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    if (write(go[1], "g", 1) != 1 ||
        write(ids[1], &shell, sizeof shell) != sizeof shell)
      _exit(126);
    if (background) {
      int sig = 0;
      sigwait(&usr1, &sig);
      // The modes are restored while the leader's group still owns the terminal. After the
      // handover, tcsetattr from here would raise SIGTTOU and stop the leader.
      if (tcsetattr(0, TCSANOW, &sane) != 0 || tcsetpgrp(0, shell) != 0)
        _exit(126);
      // Wakes the shell if it stopped itself while it lacked the terminal.
      kill(shell, SIGCONT);
    }
    int st = 0;
    while (waitpid(shell, &st, 0) < 0 && errno == EINTR) {
    }
    // The leader dies by the same signal as the shell, so the test process decodes the status the
    // shell itself would have given. The default action is restored first because SIGHUP is
    // ignored here.
    if (WIFSIGNALED(st)) {
      signal(WTERMSIG(st), SIG_DFL);
      raise(WTERMSIG(st));
    }
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 126);
  }
  if (job_control) {
    close(ids[1]);
    close(go[0]);
    close(go[1]);
    pid_t shell = -1;
    ssize_t got = read(ids[0], &shell, sizeof shell);
    close(ids[0]);
    leader_ = pid;
    if (got != sizeof shell) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(master);
      leader_ = -1;
      return;
    }
    // From here pid_ is the shell, which receives signals, while leader_ is the direct child, the
    // only one of the two that waitpid accepts here.
    pid = shell;
  }
  pid_ = pid;
  master_ = master;
  fcntl(master_, F_SETFL, O_NONBLOCK);
}

Pty::~Pty() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    int st;
    // The leader is killed as well and is the one reaped, since the shell is its child and not
    // ours.
    if (leader_ > 0) kill(leader_, SIGKILL);
    waitpid(leader_ > 0 ? leader_ : pid_, &st, 0);
  }
  if (master_ >= 0) close(master_);
}

// Waits up to wait_ms for the first output, then reads until nothing is left or max is reached.
// The limit is checked between reads, so up to 4095 bytes more than max may be taken.
void Pty::Pump(int wait_ms, size_t max) {
  if (master_ < 0) return;
  pollfd p = {master_, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return;
  for (size_t taken = 0; taken < max;) {
    char buf[4096];
    ssize_t got = read(master_, buf, sizeof buf);
    if (got > 0) {
      out_.append(buf, static_cast<size_t>(got));
      taken += static_cast<size_t>(got);
      continue;
    }
    // EIO: the child closed its side of the terminal.
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      close(master_);
      master_ = -1;
    }
    return;
  }
}

// On false, part of the keys may already have been sent.
bool Pty::Send(std::string_view keys) {
  if (master_ < 0) return false;
  size_t sent = 0;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (sent < keys.size()) {
    ssize_t put = write(master_, keys.data() + sent, keys.size() - sent);
    if (put > 0) {
      sent += static_cast<size_t>(put);
    } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else {
      if (MsLeft(deadline) == 0) return false;
      Pump(5);  // the terminal is full: let the child's output drain
    }
  }
  return true;
}

// Searches from cursor_ and moves it past the match, so each wait needs newer text. In "ab> ab> "
// a first wait for "> " leaves the cursor at 4 and a second one at 8. The search comes before the
// check for a closed terminal, so the last output of an ended shell still matches.
bool Pty::WaitFor(std::string_view text, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t at = out_.find(text, cursor_);
    if (at != std::string::npos) {
      cursor_ = at + text.size();
      return true;
    }
    if (master_ < 0) return false;
    int left = MsLeft(deadline);
    if (left == 0) return false;
    // A piece at a time: a child writing as fast as it is read must not
    // have all its output taken before the text is seen (a test then
    // interrupts a command while it is still blocked on the terminal).
    Pump(left < 50 ? left : 50, 4096);
  }
}

const std::string &Pty::Output() {
  Pump(0);
  return out_;
}

// Gives the output after the last match without moving the cursor, so a later WaitFor can still
// find it.
std::string Pty::Pending() {
  Pump(0);
  return out_.substr(cursor_);
}

bool Pty::Signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent.
  if (pid_ <= 0 || exited_) return false;
  return kill(pid_, sig) == 0;
}

void Pty::Hangup() {
  // Takes the output that is already waiting, which would be lost with the master side.
  Pump(0);
  if (master_ >= 0) close(master_);
  master_ = -1;
}

// Releases the sigwait of a leader started with background set. True means only that the signal
// was sent, not that the shell already has the terminal.
bool Pty::Foreground() { return leader_ > 0 && kill(leader_, SIGUSR1) == 0; }

bool Pty::Resize(int rows, int cols) {
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  // The kernel sends SIGWINCH to the foreground process group when the size changes.
  return master_ >= 0 && ioctl(master_, TIOCSWINSZ, &ws) == 0;
}

bool Pty::Modes(struct termios *t) const {
  return master_ >= 0 && tcgetattr(master_, t) == 0;
}

int Pty::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  // A child can be reaped only once, so later calls return the stored status.
  if (exited_) return status_;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const pid_t child = leader_ > 0 ? leader_ : pid_;
  for (;;) {
    int st = 0;
    pid_t w = waitpid(child, &st, WNOHANG);
    if (w == child) {
      exited_ = true;
      status_ = DecodeStatus(st);
      // Picks up what the child wrote just before it ended.
      Pump(0);
      return status_;
    }
    if (MsLeft(deadline) == 0) {
      kill(pid_, SIGKILL);
      if (leader_ > 0) kill(leader_, SIGKILL);
      waitpid(child, &st, 0);
      exited_ = true;
      status_ = -1;
      return -1;
    }
    // Output is drained while waiting, because a child blocked on a full terminal would never
    // exit.
    if (master_ >= 0)
      Pump(10);
    else
      usleep(5000);
  }
}

}  // namespace e2e
