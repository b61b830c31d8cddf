// kelposh: the program's entry and its command loop. main parses the
// command line, creates and opens the image, adds the host files named after
// it, and then reads one line at a time with Readline until "quit" or the end
// of input, both of which close the image (every pending change written
// back), or runs the commands given with -e and -t, with no Readline, and
// closes it after them; SIGTERM and a hung-up terminal end the loop the
// same way, also in the middle of a command (or of the adds at start-up),
// which they end first; Ctrl-C abandons the line or ends the running
// command (and a run of -e commands). Everything
// printed that holds a name goes through kelpo_Shown. Process-wide state:
// klsh_ctx (set once, never null inside the loop), klsh_rpwd (changed only
// by "lcd", always the process's working directory), klsh_vpwd (changed only
// by "cd"). The shell keeps nothing on disk but the image itself.
#include <readline/history.h>
#include <readline/readline.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kelpo.h"
#include "kelposh.h"
#include "klsh_pipe.h"

namespace {

constexpr size_t kMaxFiles = 4095;
#ifndef KELPOSH_VERSION
#define KELPOSH_VERSION "unknown"
#endif
constexpr const char *kInUse = "in use by another process";

void PrintUsage(char **argv) {
  std::printf("Usage: %s <image>\n", argv[0] ? argv[0] : "kelposh");
  std::printf("-c\tCreate New Image\n");
}

[[noreturn]] void usage(int argc, char **argv) {
  (void)argc;
  PrintUsage(argv);
  std::fflush(stdout);
  std::exit(-1);
}

// --help: the same usage, then the rest of the options and what -e and -t
// end with.
[[noreturn]] void Help(char **argv) {
  PrintUsage(argv);
  std::printf(
      "-e CMD\tRun CMD (repeatable, in order) without a prompt, then quit\n"
      "-t\tTest every file of the image (the same as -e check)\n"
      "--help\tShow this text\n"
      "--version\tShow the version\n"
      "In full: %s [-c] [-t] [-e CMD]... <image> [file...]\n"
      "Exit status of -e and -t, the highest that applies: 0 done, 1 the\n"
      "image not opened or a write failed, 2 check found damage, 3 a\n"
      "command line refused\n",
      argv[0] ? argv[0] : "kelposh");
  std::fflush(stdout);
  std::exit(0);
}

// After a failed open: why, in a few words, for the one-line report.
const char *OpenFailureReason(const char *name) {
  // The library refuses a FIFO, a socket or a device that is no disk
  // unread, as reading it could wait for ever.
  struct stat st;
  if (stat(name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) &&
      !S_ISDIR(st.st_mode))
    return "not an image";
  // Opened as the library opens it, so an image the shell may read but not
  // write (a read-only disk or file) is not called damaged.
  FILE *f = std::fopen(name, "r+b");
  if (!f) return std::strerror(errno);
  char magic[4];
  size_t got = std::fread(magic, 1, 4, f);
  int err = std::ferror(f) ? errno : 0;  // a directory reads as EISDIR
  std::fclose(f);
  if (err) return std::strerror(err);
  if (got < 4 || std::memcmp(magic, "KELP", 4) != 0) return "not an image";
  return "damaged image";
}

void ReadHostDir() {
  // A working directory that does not fit the buffer (or is gone) is still
  // reachable as ".", which keeps host paths formed from it correct.
  if (!getcwd(klsh_rpwd, sizeof klsh_rpwd)) std::snprintf(klsh_rpwd, sizeof klsh_rpwd, ".");
}

void KLSH_LCD(char **a) {
  if (!a[1]) return;
  char old[256];
  std::memcpy(old, klsh_rpwd, sizeof old);
  int back = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  errno = 0;
  int rc = chdir(a[1]);
  int err = errno;
  if (rc != 0 && (err == ENOENT || err == ENOTDIR)) {
    if (back >= 0) close(back);
    std::printf(err == ENOENT ? "%s: No such directory\n"
                              : "%s: Not a directory\n",
                kelpo_Shown(a[1]).c_str());
    return;
  }
  if (!getcwd(klsh_rpwd, sizeof klsh_rpwd)) {
    // The new directory's name does not fit: stay where we were rather
    // than show (and join host paths to) a directory we are not in. The
    // way back is the directory held open, since its name may be "."
    // (one that did not fit either), which now means the new one.
    std::printf("%s: Path too long\n", kelpo_Shown(a[1]).c_str());
    if (back < 0 || fchdir(back) != 0)
      std::printf("%s: Cannot return\n", kelpo_Shown(old).c_str());
    std::memcpy(klsh_rpwd, old, sizeof old);
  }
  if (back >= 0) close(back);
}

struct Command {
  const char *name;
  void (*run)(char **a);
};

const Command kCommands[] = {
    {"cd", KLSH_CD},         {"lcd", KLSH_LCD},        {"mkdir", KLSH_MkDir},
    {"md", KLSH_MkDir},      {"lmkdir", KLSH_LMkDir},  {"lmd", KLSH_LMkDir},
    {"ls", KLSH_LS},         {"lls", KLSH_LLS},        {"import", KLSH_Import},
    {"export", KLSH_Export}, {"rm", KLSH_Delete},      {"help", KLSH_Help},
    {"?", KLSH_Help},
    {"check", KLSH_Check},   {"cat", KLSH_Cat},        {"stat", KLSH_Stat},
    {"info", KLSH_Info},     {"mv", KLSH_Move},        {"rmdir", KLSH_RmDir},
    {"compact", KLSH_Compact},
};

// False for a command word that names no command.
bool Dispatch(char **a) {
  for (const Command &c : kCommands) {
    if (std::strcmp(a[0], c.name) == 0) {
      c.run(a);
      return true;
    }
  }
  std::printf("Bad Command '%s' ('?' or 'help' for help)\n",
              kelpo_Shown(a[0]).c_str());
  return false;
}

// A line split for running. A byte above 0x7F outside quotes separates
// words, so an unquoted non-ASCII name reaches a command as other words
// ("rm ü*" would be "rm *"); the commands that change, move or remove
// what is stored, that make directories, or that move where the later
// commands act ("lcd über" would be "lcd ber", and an export there would
// overwrite that directory's files) refuse such a line rather than act on
// words no one typed. Null (after one line) when refused.
char **SplitLine(const char *line) {
  char **a = ksplit(line);
  if (!a || !a[0] || !klsh_LooseHighBytes(line)) return a;
  for (const char *word : {"rm", "import", "export", "mv", "rmdir", "mkdir",
                           "md", "lmkdir", "lmd", "cd", "lcd"}) {
    if (std::strcmp(a[0], word) == 0) {
      std::printf("Line refused: a byte above 0x7F outside quotes would split "
                  "a name\n");
      return nullptr;
    }
  }
  return a;
}

// "%s:%s> " of the two directories, shown safely (an image directory is
// made of image names); a prompt that does not fit 255 bytes keeps its end
// (the part that changes) behind "...".
void FormatPrompt(char *buf, size_t size) {
  std::string host = kelpo_Shown(klsh_rpwd), image = kelpo_Shown(klsh_vpwd);
  int n = std::snprintf(buf, size, "%s:%s> ", host.c_str(), image.c_str());
  if (n >= 0 && static_cast<size_t>(n) < size) return;
  std::string full = host + ":" + image + "> ";
  std::string tail = full.substr(full.size() - (size - 4));
  // Shown text is ASCII and whole UTF-8 characters: the cut moves past
  // the rest of one, whose bytes alone a terminal could take as C1.
  size_t skip = 0;
  while (skip < tail.size() &&
         (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80)
    skip++;
  std::snprintf(buf, size, "...%s", tail.c_str() + skip);
}

// --- completion -------------------------------------------------------------
// Tab completes the command word at the start of a line, image paths
// (relative to klsh_vpwd, or absolute) after the image commands, and host
// paths (relative to the working directory, which "lcd" keeps equal to
// klsh_rpwd) after the host commands. Image directories complete with "/"
// and no blank, so the next Tab goes on inside them. What is inserted is
// quoted (klsh_split.cc) so that ksplit reads back the very name, and
// after the pattern commands escaped so that the pattern matches only it;
// a name that cannot be typed is not offered.

enum class PathKind { kNone, kImageAll, kImageDirs, kHost };

PathKind KindOf(std::string_view cmd) {
  if (cmd == "cd" || cmd == "mkdir" || cmd == "md") return PathKind::kImageDirs;
  if (cmd == "ls" || cmd == "export" || cmd == "rm") return PathKind::kImageAll;
  if (cmd == "check" || cmd == "cat" || cmd == "stat") return PathKind::kImageAll;
  if (cmd == "mv") return PathKind::kImageAll;
  if (cmd == "rmdir") return PathKind::kImageDirs;
  if (cmd == "lcd" || cmd == "lls" || cmd == "lmkdir" || cmd == "lmd" ||
      cmd == "import")
    return PathKind::kHost;
  return PathKind::kNone;
}

char *CommandWords(const char *text, int state) {
  static size_t next;
  static const char *const kExtra[] = {"quit"};
  if (state == 0) next = 0;
  size_t len = std::strlen(text);
  size_t total = std::size(kCommands) + std::size(kExtra);
  while (next < total) {
    size_t i = next++;
    const char *w = i < std::size(kCommands) ? kCommands[i].name
                                             : kExtra[i - std::size(kCommands)];
    if (std::strncmp(w, text, len) == 0) return strdup(w);
  }
  return nullptr;
}

// Arguments that are patterns: a completed name gets the pattern escapes,
// so that it matches itself only.
bool TakesPatterns(std::string_view cmd) {
  return cmd == "import" || cmd == "export" || cmd == "rm" || cmd == "check";
}

bool PrefixNoCase(const char *name, std::string_view prefix) {
  for (size_t i = 0; i < prefix.size(); i++) {
    if (!name[i] || !KELPO_CharEq(static_cast<unsigned char>(name[i]),
                                  static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// A name that completes the word: the word's directory part as typed, the
// name, and "/" after a directory.
struct Candidate {
  std::string path;
  bool dir;
};

// Closed however a completion ends (memory can run out in its walk).
struct HostDirCloser {
  void operator()(DIR *d) const {
    if (d) closedir(d);
  }
};
struct ImageDirCloser {
  void operator()(KELPO_DIR *d) const {
    if (d) KELPO_CloseDir(d);
  }
};

// typed: the word as ksplit reads it (pattern escapes removed).
std::vector<Candidate> ImageCandidates(std::string_view typed,
                                       PathKind kind) {
  std::vector<Candidate> out;
  if (!klsh_ctx) return out;
  size_t slash = typed.rfind('/');
  std::string head(slash == std::string_view::npos ? "" : typed.substr(0, slash + 1));
  std::string_view base =
      slash == std::string_view::npos ? typed : typed.substr(slash + 1);
  std::string dir = head.size() && head[0] == '/'
                        ? head
                        : klsh_ImageJoin(klsh_vpwd, head);
  if (dir.empty() || dir.size() > kKlshImagePathMax) return out;
  std::unique_ptr<KELPO_DIR, ImageDirCloser> d(
      KELPO_OpenDir(klsh_ctx, dir.c_str()));
  if (!d) return out;
  // Signals are blocked while a key is handled, so no flag can end this
  // walk: a directory never holds more names than the table has entries.
  int left = klsh_ctx->ents;
  while (const char *name = left-- > 0 ? KELPO_ReadDir(d.get()) : nullptr) {
    if (!PrefixNoCase(name, base)) continue;
    std::string full = klsh_ImageJoin(dir, name);
    KELPO_STAT st;
    std::memset(&st, 0, sizeof st);
    bool is_dir = !full.empty() &&
                  KELPO_StatFile(klsh_ctx, full.c_str(), &st) >= 0 &&
                  (st.flags & KELPO_FL_DIR);
    if (kind == PathKind::kImageDirs && !is_dir) continue;
    out.push_back({head + name + (is_dir ? "/" : ""), is_dir});
  }
  return out;
}

// Host names compare with case; hidden ones are offered once the word's
// last component begins with a dot.
std::vector<Candidate> HostCandidates(std::string_view typed) {
  std::vector<Candidate> out;
  size_t slash = typed.rfind('/');
  std::string head(slash == std::string_view::npos ? "" : typed.substr(0, slash + 1));
  std::string_view base =
      slash == std::string_view::npos ? typed : typed.substr(slash + 1);
  std::unique_ptr<DIR, HostDirCloser> d(
      opendir(head.empty() ? "." : head.c_str()));
  if (!d) return out;
  while (const dirent *e = readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name == "." || name == ".." || name.substr(0, base.size()) != base ||
        (name[0] == '.' && base.empty()))
      continue;
    std::string full = head + std::string(name);
    struct stat st;
    bool is_dir = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({full + (is_dir ? "/" : ""), is_dir});
  }
  return out;
}

// What replaces the text Readline took for the word (from its start, which
// may lie inside the word, after a quoted blank, or before it), so that the
// whole word reads back as the candidate: what was typed before that start
// stays, and the rest follows in the word's own style. A word begun with a
// quote stays quoted, closed after a name that is not a directory (so that
// Tab can go on inside a directory); an unquoted word with nothing kept
// takes whichever form the name allows. False when the candidate cannot
// be typed so.
bool Insertion(const klsh_Word &word, size_t start, const Candidate &c,
               bool pattern, std::string *out) {
  std::string_view line(rl_line_buffer, rl_end);
  if (start <= word.start) {
    std::string full;
    std::string_view skipped = line.substr(start, word.start - start);
    if (word.quoted) {
      std::string w = pattern ? klsh_PatternEscape(c.path, false) : c.path;
      if (w.find('"') != std::string::npos) return false;
      full = "\"" + w + (c.dir ? "" : "\"");
    } else {
      if (!klsh_QuoteWord(c.path, pattern, &full)) return false;
      if (c.dir && full[0] == '"') full.pop_back();
    }
    *out = std::string(skipped) + full;
    return true;
  }
  // The part that stays holds this many bytes of the candidate.
  std::vector<klsh_Word> kept =
      klsh_Words(line.substr(word.start, start - word.start));
  std::string text = kept.empty() ? "" : kept[0].text;
  size_t k = (pattern ? klsh_PatternUnescape(text) : text).size();
  if (k > c.path.size()) return false;
  std::string rest = c.path.substr(k);
  if (pattern) rest = klsh_PatternEscape(rest, false);
  if (word.quoted) {
    if (rest.find('"') != std::string::npos) return false;
    *out = rest + (c.dir ? "" : "\"");
    return true;
  }
  if (!klsh_Unquotable("x" + rest)) return false;  // "x": not leading
  *out = klsh_Unquoted(rest);
  return true;
}

// The insertions of one completion, made in full on the first call, and
// how each candidate is listed when there are several: its last component
// as names are always shown, not in the quoted form typed.
std::vector<std::string> insertions;
std::map<std::string, std::string> listed;

std::string ListedName(const Candidate &c) {
  std::string_view p(c.path);
  if (c.dir) p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return kelpo_Shown(p) + (c.dir ? "/" : "");
}

void ListMatches(char **matches, int num, int max_length) {
  (void)max_length;
  std::vector<std::string> names;
  for (int i = 1; i <= num; i++) {
    auto it = listed.find(matches[i]);
    names.push_back(it != listed.end() ? it->second : kelpo_Shown(matches[i]));
  }
  std::vector<char *> list = {const_cast<char *>("")};
  size_t longest = 0;
  for (std::string &n : names) {
    list.push_back(n.data());
    longest = std::max(longest, n.size());
  }
  list.push_back(nullptr);
  rl_display_match_list(list.data(), num, static_cast<int>(longest));
  rl_forced_update_display();
}

// Readline echoes what completion inserts as it is, bytes above 0x7F
// included (it shows a C0 control as "^X" only): a name holding a C1
// control or a byte outside UTF-8, either of which a terminal may take for
// the start of a sequence, is not offered.
bool EchoesSafely(std::string_view path) {
  std::string t(path);
  for (char &c : t)
    if (static_cast<unsigned char>(c) < 0x80) c = 'a';
  return kelpo_Shown(t) == t;
}

char *Insertions(const char *text, int state) {
  (void)text;
  static size_t next;
  if (state == 0) next = 0;
  if (next < insertions.size()) return strdup(insertions[next++].c_str());
  return nullptr;
}

char **CompleteWord(const char *text, int start, int end) {
  listed.clear();
  // The word under the cursor as ksplit will read it: the last word when
  // the cursor is at its end and it is still open, else a new empty one.
  std::vector<klsh_Word> words =
      klsh_Words(std::string_view(rl_line_buffer, end));
  klsh_Word word;
  word.start = word.end = end;
  if (!words.empty() && words.back().end == static_cast<size_t>(end) &&
      !words.back().closed) {
    word = words.back();
    words.pop_back();
  }
  // An unquoted name typed with bytes above 0x7F is split there by ksplit,
  // but the person typing it means the whole name: it is completed whole,
  // and its quoted form replaces it, so that the line reads back that name
  // (kept, the typed bytes would split it again, or be refused).
  std::string_view taken(rl_line_buffer + start, end - start);
  std::vector<klsh_Word> before =
      klsh_Words(std::string_view(rl_line_buffer, start));
  if (!before.empty() && before.back().end < static_cast<size_t>(start) &&
      klsh_LooseHighBytes(taken)) {
    words = std::move(before);
    word = klsh_Word{};
    word.start = start;
    word.end = end;
    word.text = taken;
  }
  if (words.empty()) return rl_completion_matches(text, CommandWords);
  PathKind kind = KindOf(words[0].text);
  if (kind == PathKind::kNone) return nullptr;
  bool pattern = TakesPatterns(words[0].text);
  std::string typed = pattern ? klsh_PatternUnescape(word.text) : word.text;
  std::vector<Candidate> found = kind == PathKind::kHost
                                     ? HostCandidates(typed)
                                     : ImageCandidates(typed, kind);
  insertions.clear();
  bool dir = false;
  for (const Candidate &c : found) {
    std::string ins;
    if (!EchoesSafely(c.path) || !Insertion(word, start, c, pattern, &ins))
      continue;
    listed[ins] = ListedName(c);
    insertions.push_back(std::move(ins));
    dir = c.dir;
  }
  char **m = rl_completion_matches(text, Insertions);
  // A directory is gone on into with the next Tab: no blank after it.
  if (m && !m[1] && dir) rl_completion_suppress_append = 1;
  return m;
}

// Readline calls the two below from C, through which nothing may be
// thrown: without memory, nothing is completed, or listed.
char **Complete(const char *text, int start, int end) {
  rl_attempted_completion_over = 1;  // never fall back to host file names
  try {
    return CompleteWord(text, start, end);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void ListSafely(char **matches, int num, int max_length) {
  try {
    ListMatches(matches, num, max_length);
  } catch (const std::bad_alloc &) {
    rl_forced_update_display();
  }
}

void InstallCompletion() {
  rl_readline_name = "kelposh";
  rl_attempted_completion_function = Complete;
  rl_completion_display_matches_hook = ListSafely;
  static char breaks[] = " \t\n";
  rl_completer_word_break_characters = breaks;
}

// --- signals --------------------------------------------------------------
// The handlers only record what arrived; the loop acts on it. SIGINT, SIGTERM
// and SIGHUP stay blocked except while the loop waits for input (pselect)
// and while a command (or the adds at start-up) runs, so one arriving just
// before the wait is not lost: pselect returns at once with EINTR. They are
// blocked again while the image is written back and closed, so a second
// signal cannot cut that short; it is acted on once the image is closed.

volatile sig_atomic_t got_sigint;
volatile sig_atomic_t got_end;  // SIGTERM or SIGHUP: close and leave
volatile sig_atomic_t got_tstp;  // Ctrl-Z at the prompt (below)
volatile sig_atomic_t got_winch;  // the terminal resized at the prompt
bool catch_tstp;

void OnSignal(int sig) {
  if (sig == SIGINT)
    got_sigint = 1;
  else
    got_end = sig;
  klsh_interrupted = 1;  // every walk and copy loop ends the command
}

void BlockSignals() {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, nullptr);
}

// Signals reach a command without SA_RESTART, so a Ctrl-C that cuts a
// listing short may fail a write to the terminal with EINTR, which marks
// standard output failed: that is the interruption, not a failed output.
// Only a signal: a failed image write ends a command too, and forgives
// nothing.
void ForgiveInterruptedOutput(bool signalled) {
  if (signalled) std::clearerr(stdout);
}

void InstallSignals(sigset_t *waitmask) {
  sigprocmask(SIG_BLOCK, nullptr, waitmask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(waitmask, sig);
  BlockSignals();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the wait must see EINTR, and so must a host read that
  // blocks during a command (a pipe named at start-up), or the signal would
  // wait for its data.
  sa.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  rl_catch_signals = 0;  // ours, not Readline's
  rl_catch_sigwinch = 0;  // its handler waits for a read the loop does not make
  struct sigaction tstp;
  catch_tstp = sigaction(SIGTSTP, nullptr, &tstp) == 0 &&
               tstp.sa_handler != SIG_IGN;
}

// Signals caught while the prompt waits for a key, and only then: each is
// blocked but in pselect, which lets it through, so none comes unseen, and
// goes back to its default action for the command. A terminal write that
// one interrupts goes on (SA_RESTART); pselect still returns.
void CatchAtPrompt(int sig, void (*handler)(int), bool on) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  if (on) sigprocmask(SIG_BLOCK, &set, nullptr);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on ? handler : SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
  if (!on) sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// A terminal resized at the prompt: Readline takes the new width at once
// and draws the line again. During a command SIGWINCH is ignored, as by
// default (none can cut a command's system call short), and the size is
// read again before the next prompt.
void OnResize(int) { got_winch = 1; }

// Ctrl-Z at the prompt. Readline has the terminal in its own modes there
// (no echo, no line buffering), which the shell's own signal handling does
// not undo: so SIGTSTP is caught at the prompt. The terminal goes back to
// the modes it had, the shell stops, and once continued Readline's modes,
// the prompt and the line come back. During a command the terminal is as
// it was, and SIGTSTP stops the shell as it stands. A SIGTSTP ignored at
// start stays ignored.
void OnStop(int) { got_tstp = 1; }

void CatchStopAtPrompt(bool on) {
  if (catch_tstp) CatchAtPrompt(SIGTSTP, OnStop, on);
}

// A shell at a terminal it does not have (started with "&", or continued
// in the background) stops until it is brought to the foreground, as a
// read there would stop it: Readline keeps the modes it finds as the
// terminal's own, and in the background it finds those of the shell that
// has the terminal, with echo off. A stop the kernel discards (no parent
// that could continue it) or an ignored SIGTTIN leaves it as it is.
volatile sig_atomic_t got_cont;

void OnCont(int) { got_cont = 1; }

void WaitForTheTerminal(int fd) {
  struct sigaction sa, old_cont, old_ttin;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTTIN, nullptr, &old_ttin) != 0 ||
      old_ttin.sa_handler == SIG_IGN)
    return;
  sa.sa_handler = OnCont;
  sigaction(SIGCONT, &sa, &old_cont);
  for (pid_t fg; (fg = tcgetpgrp(fd)) > 0 && fg != getpgrp();) {
    got_cont = 0;
    raise(SIGTTIN);
    if (!got_cont) break;
  }
  sigaction(SIGCONT, &old_cont, nullptr);
}

void StopAtPrompt() {
  got_tstp = 0;
  // Giving the modes back must not itself stop a shell put in the
  // background meanwhile.
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &old);
  rl_echo_signal_char(SIGTSTP);
  rl_cleanup_after_signal();
  sigprocmask(SIG_SETMASK, &old, nullptr);
  CatchStopAtPrompt(false);
  raise(SIGTSTP);  // stops here, until SIGCONT
  CatchStopAtPrompt(true);
  WaitForTheTerminal(fileno(rl_instream ? rl_instream : stdin));
  rl_reset_after_signal();
  rl_reset_screen_size();  // it may have been resized meanwhile
  rl_on_new_line();
  rl_redisplay();
}

// SIGTERM or SIGHUP waiting behind the mask, or 0.
int PendingEnd() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return 0;
  for (int sig : {SIGTERM, SIGHUP})
    if (sigismember(&pending, sig)) return sig;
  return 0;
}

// What a command reports done is on disk before the next prompt: the
// image is synced when a command that wrote to it ends. A failed sync is a
// failed write, said once for the command.
const char *image_name = "";
void SyncAfterCommand() {
  if (!klsh_ctx || KELPO_SyncImage(klsh_ctx) == 0) return;
  const char *why = KELPO_WriteError(klsh_ctx);
  std::printf("Fail Write: %s: %s\n", kelpo_Shown(image_name).c_str(),
              why ? why : "Input/output error");
  std::fflush(stdout);
  klsh_write_failed++;
}

// The host files named on the command line, added as one command would
// be: a signal ends the adds (the file in progress is taken back). With
// workers, the files are read and prepared ahead and added here in order.
// True when a Ctrl-C came during them.
void AddEach(const std::vector<const char *> &files);

bool AddFiles(const std::vector<const char *> &files,
              const sigset_t &waitmask) {
  klsh_interrupted = 0;
  sigprocmask(SIG_SETMASK, &waitmask, nullptr);
  try {
    AddEach(files);
  } catch (const std::bad_alloc &) {  // the files after it are not tried
    std::printf("Out of memory\n");
  }
  std::fflush(stdout);
  BlockSignals();
  SyncAfterCommand();
  bool sigint = got_sigint;
  bool signalled = got_sigint || got_end;
  got_sigint = 0;
  ForgiveInterruptedOutput(signalled);
  return sigint;
}

// The adds of AddFiles, in order.
void AddEach(const std::vector<const char *> &files) {
  int threads = files.size() > 1 ? klsh_Threads() : 1;
  std::unique_ptr<KLSH_Pipe> pipe;
  if (threads > 1) {
    const int workers = klsh_Workers(threads, 2);
    pipe = std::make_unique<KLSH_Pipe>(
        workers,
        [&files](KLSH_Pipe &pp) {
          for (const char *name : files) {
            auto it = std::make_unique<KLSH_PipeItem>();
            it->file = true;
            it->host = name;
            it->stat_after = true;
            if (stat(name, &it->st) != 0) it->st = {};
            if (!pp.Push(std::move(it))) return;
          }
        },
        klsh_ImageFd());
    if (!pipe->Started()) pipe.reset();
  }
  // The first file the image cannot take ends the list.
  int stored = 0;
  for (const char *name : files) {
    if (klsh_interrupted) break;
    std::unique_ptr<KLSH_PipeItem> it = pipe ? pipe->Next() : nullptr;
    int failed = klsh_write_failed;
    // Only what landed counts: a file that could not be opened or read
    // was not stored.
    bool added =
        KLSH_AddFile(klsh_ctx, name, it && it->prepared ? it.get() : nullptr);
    if (klsh_write_failed != failed) {
      std::printf("%d file%s stored before the failure\n", stored,
                  stored == 1 ? "" : "s");
      break;
    }
    if (added) stored++;
  }
}

// One command with the signals let through, so they can end it. False for
// an unknown command word; *sigint says whether a Ctrl-C came during it
// (a failed write ends a command too, but is no Ctrl-C).
bool RunCommand(char **a, const sigset_t &waitmask, bool *sigint = nullptr) {
  klsh_interrupted = 0;
  got_sigint = 0;
  sigprocmask(SIG_SETMASK, &waitmask, nullptr);
  bool known = true;
  try {
    known = Dispatch(a);
  } catch (const std::bad_alloc &) {
    // The command ends here. What it stored is committed already, and no
    // handle is held where a command can run out of memory.
    std::printf("Out of memory\n");
  }
  std::fflush(stdout);
  BlockSignals();
  SyncAfterCommand();
  if (sigint) *sigint = got_sigint;
  bool signalled = got_sigint || got_end;
  got_sigint = 0;  // a Ctrl-C during the command has done its work
  ForgiveInterruptedOutput(signalled);
  return known;
}

// Ctrl-C at the prompt: drop what was typed and start a fresh line.
void AbandonLine() {
  rl_free_line_state();
  rl_callback_sigcleanup();
  rl_replace_line("", 0);
  rl_point = rl_end = 0;
  rl_crlf();
  rl_on_new_line();
  rl_redisplay();
}

// --- reading lines ------------------------------------------------------------
// Readline's callback interface, so that the wait for a key can be ended by
// a signal without Readline's own handlers.

char *line_read;
bool line_ready;

void OnLine(char *line) {
  line_read = line;
  line_ready = true;
  rl_callback_handler_remove();
}

// The next line, or null at the end of input or when SIGTERM / SIGHUP came.
char *ReadLine(const char *prompt, const sigset_t *waitmask) {
  line_read = nullptr;
  line_ready = false;
  WaitForTheTerminal(fileno(rl_instream ? rl_instream : stdin));
  CatchStopAtPrompt(true);
  CatchAtPrompt(SIGWINCH, OnResize, true);
  got_winch = 0;
  if (rl_instream) rl_reset_screen_size();  // resized during the command
  rl_callback_handler_install(prompt, OnLine);
  int fd = fileno(rl_instream ? rl_instream : stdin);
  while (!line_ready && !got_end) {
    fd_set in;
    FD_ZERO(&in);
    FD_SET(fd, &in);
    int n = pselect(fd + 1, &in, nullptr, nullptr, nullptr, waitmask);
    if (n < 0 && errno == EINTR) {
      if (got_sigint) {
        got_sigint = 0;
        AbandonLine();
      }
      if (got_tstp) StopAtPrompt();
      if (got_winch) {
        got_winch = 0;
        rl_resize_terminal();
      }
      continue;
    }
    if (n < 0) break;  // the input is unusable: as its end
    rl_callback_read_char();
  }
  if (!line_ready) {
    rl_callback_handler_remove();
    std::fputc('\n', rl_outstream ? rl_outstream : stdout);
  }
  CatchAtPrompt(SIGWINCH, OnResize, false);
  CatchStopAtPrompt(false);
  return line_read;
}

// Runs the line typed: lines pasted together run one after another, as if
// typed; a Ctrl-C or a signal to leave ends the rest. The history keeps
// what was accepted, once (refused lines too, so they can be recalled and
// mended), but neither a blank line nor "quit". True at "quit".
bool RunLine(const char *line, const sigset_t &waitmask) {
  std::string whole(line);
  bool kept = false;
  for (std::string_view piece : klsh_PastedLines(whole)) {
    std::string text(piece);
    char **a = SplitLine(text.c_str());
    if (a && !a[0]) continue;
    if (a && std::strcmp(a[0], "quit") == 0) return true;
    if (!kept) add_history(whole.c_str());
    kept = true;
    if (!a) continue;
    bool sigint = false;
    RunCommand(a, waitmask, &sigint);
    if (sigint || got_end) break;
  }
  return false;
}

void CommandLoop(const sigset_t &waitmask) {
  InstallCompletion();
  char prompt[256];
  bool quit = false;
  while (!got_end && !quit) {
    std::fflush(stdout);
    FormatPrompt(prompt, sizeof prompt);
    std::unique_ptr<char, decltype(&std::free)> line(
        ReadLine(prompt, &waitmask), &std::free);
    if (!line) break;  // end of input (or a signal to leave): as "quit"
    try {
      quit = RunLine(line.get(), waitmask);
    } catch (const std::bad_alloc &) {
      // The line is dropped, unless it is "quit": splitting it needs no
      // memory, and quitting is what is left to do without any.
      char **a = SplitLine(line.get());
      quit = a && a[0] && std::strcmp(a[0], "quit") == 0;
      if (!quit) std::printf("Out of memory\n");
    }
  }
  std::fflush(stdout);
}

// The commands given with -e (and -t), in order, with no prompt, no echo
// and no Readline. A signal ends the run where it is, Ctrl-C included (no
// prompt to go back to): the image is closed and the signal re-raised, as
// for SIGTERM. True when some line was refused (bad command, or a line
// ksplit cannot split).
bool RunScript(const std::vector<const char *> &script,
               const sigset_t &waitmask) {
  bool refused = false;
  for (const char *line : script) {
    if (got_end) break;
    char **a = SplitLine(line);
    if (!a) {
      refused = true;
      continue;
    }
    if (!a[0]) continue;
    if (std::strcmp(a[0], "quit") == 0) break;
    bool sigint = false;
    if (!RunCommand(a, waitmask, &sigint)) refused = true;
    if (sigint && !got_end) got_end = SIGINT;
  }
  std::fflush(stdout);
  return refused;
}

// A standard descriptor left closed would be taken by the next file opened,
// the image: every line printed would then be written into it (or, for
// standard input, its bytes read as commands). Each closed one is held by
// /dev/null, opened read-only, so that it still fails to take output and
// gives no input.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  HoldStandardDescriptors();
  // Output to a pipe whose reader has gone fails as any unwritable output
  // does (the run goes on and ends 1, saying so), instead of ending the
  // process in the middle of a command.
  signal(SIGPIPE, SIG_IGN);
  if (argc <= 1) usage(argc, argv);
  if (KELPO_Init() < 0) return -1;

  const char *image = nullptr;
  bool create = false;
  std::vector<const char *> files;
  std::vector<const char *> script;  // -e and -t, in the order given
  bool too_many = false;
  try {  // the lists below are the only things made before the image opens
    for (int i = 1; i < argc; i++) {
      const char *arg = argv[i];
      if (std::strcmp(arg, "--help") == 0) Help(argv);
      if (std::strcmp(arg, "--version") == 0) {
        std::printf("kelposh %s\n", KELPOSH_VERSION);
        return 0;
      }
      if (arg[0] == '-') {
        // Letters may be grouped; each "e" takes the next argument.
        for (const char *p = arg + 1; *p; p++) {
          if (*p == 'c') {
            create = true;
          } else if (*p == 't') {
            script.push_back("check");
          } else if (*p == 'e' && i + 1 < argc) {
            script.push_back(argv[++i]);
          } else {
            usage(argc, argv);
          }
        }
      } else if (!image) {
        image = arg;
      } else if (files.size() < kMaxFiles) {
        files.push_back(arg);
      } else {
        too_many = true;
      }
    }
  } catch (const std::bad_alloc &) {
    std::printf("Out of memory\n");
    return 1;
  }
  if (!image) usage(argc, argv);
  if (too_many) {
    std::printf("kelposh: too many files on the command line (at most %zu)\n",
                kMaxFiles);
    return 1;
  }

  if (create) {
    errno = 0;
    if (KELPO_CreateImage(image) < 0) {
      if (errno == EWOULDBLOCK)
        std::printf("kelposh: cannot open image '%s': %s\n",
                    kelpo_Shown(image).c_str(), kInUse);
      else
        std::printf("kelposh: cannot create image '%s'\n",
                    kelpo_Shown(image).c_str());
      return 1;
    }
  }
  errno = 0;
  klsh_ctx = KELPO_OpenImage(image);
  image_name = image;
  if (!klsh_ctx) {
    // Memory that ran out is no damage of the image.
    const char *why = errno == EWOULDBLOCK ? kInUse
                      : errno == ENOMEM    ? "out of memory"
                                           : OpenFailureReason(image);
    std::printf("kelposh: cannot open image '%s': %s\n",
                kelpo_Shown(image).c_str(), why);
    return 1;
  }
  sigset_t waitmask;
  InstallSignals(&waitmask);
  // With -e the adds are part of the run, which a Ctrl-C ends as it
  // ends any of its commands: there is no prompt to go back to.
  if (AddFiles(files, waitmask) && !script.empty() && !got_end)
    got_end = SIGINT;
  ReadHostDir();
  std::snprintf(klsh_vpwd, sizeof klsh_vpwd, "/");

  bool refused = false;
  if (!got_end && !script.empty())
    refused = RunScript(script, waitmask);
  else if (!got_end)
    CommandLoop(waitmask);

  // The signals are blocked here: the write-back runs to its end.
  int rc = KELPO_CloseImage(klsh_ctx);
  klsh_ctx = nullptr;
  // Output that could not be written (a full disk) fails the run: a script
  // reading a file out with "cat" must not take a short copy for the whole.
  errno = 0;
  bool out_failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (out_failed) {
    if (errno)
      std::fprintf(stderr, "kelposh: cannot write standard output: %s\n",
                   std::strerror(errno));
    else
      std::fprintf(stderr, "kelposh: cannot write standard output\n");
  }
  // A hung-up terminal reads as the end of input, and its SIGHUP may still
  // be waiting behind the mask: it is the reason all the same, as is a
  // SIGTERM that came while the image was being closed.
  if (!got_end) got_end = PendingEnd();
  if (got_end) {
    // Everything is written back; now end as the signal asked, so that
    // whoever sent it sees it.
    signal(got_end, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, got_end);
    raise(got_end);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  }
  // The highest that applies: a refused line, then damage, then a failed
  // write. Damage and refusals count only for -e and -t; the interactive
  // shell ends 0 or 1 as it always has.
  if (refused) return 3;
  if (!script.empty() && klsh_damage_found > 0) return 2;
  return rc < 0 || klsh_write_failed || out_failed ? 1 : 0;
}
