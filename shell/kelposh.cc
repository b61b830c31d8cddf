// kelposh: the program's entry and its command loop. main parses the
// command line, creates and opens the image, adds the host files named after
// it, and then reads one line at a time with Readline until "quit" or the end
// of input, both of which close the image (every pending change written
// back). Process-wide state: klsh_ctx (set once, never null inside the loop),
// klsh_rpwd (changed only by "lcd"), klsh_vpwd (changed only by "cd").
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelpo.h"
#include "kelposh.h"

KELPO_Context *klsh_ctx;
char klsh_rpwd[256];
char klsh_vpwd[256] = "/";
volatile int klsh_interrupted;

namespace {

constexpr size_t kMaxFiles = 4095;

[[noreturn]] void usage(int argc, char **argv) {
  (void)argc;
  std::printf("Usage: %s <image>\n", argv[0] ? argv[0] : "kelposh");
  std::printf("-c\tCreate New Image\n");
  std::fflush(stdout);
  std::exit(-1);
}

// After a failed open: why, in a few words, for the one-line report.
std::string OpenFailureReason(const char *name) {
  FILE *f = std::fopen(name, "rb");
  if (!f) return std::strerror(errno);
  char magic[4];
  size_t got = std::fread(magic, 1, 4, f);
  std::fclose(f);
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
  errno = 0;
  int rc = chdir(a[1]);
  if (rc != 0 && errno == ENOENT) {
    std::printf("%s: No such directory\n", a[1]);
    return;
  }
  if (rc != 0 && errno == ENOTDIR) {
    std::printf("%s: Not a directory\n", a[1]);
    return;
  }
  if (!getcwd(klsh_rpwd, sizeof klsh_rpwd)) {
    // The new directory's name does not fit: stay where we were rather
    // than show (and join host paths to) a directory we are not in.
    std::printf("%s: Path too long\n", a[1]);
    if (chdir(old) != 0) std::printf("%s: Cannot return\n", old);
    std::memcpy(klsh_rpwd, old, sizeof old);
  }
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
};

void Dispatch(char **a) {
  for (const Command &c : kCommands) {
    if (std::strcmp(a[0], c.name) == 0) {
      c.run(a);
      return;
    }
  }
  std::printf("Bad Command '%s' ('?' or 'help' for help)\n", a[0]);
}

// "%s:%s> " of the two directories; a prompt that does not fit 255 bytes
// keeps its end (the part that changes) behind "...".
void FormatPrompt(char *buf, size_t size) {
  int n = std::snprintf(buf, size, "%s:%s> ", klsh_rpwd, klsh_vpwd);
  if (n >= 0 && static_cast<size_t>(n) < size) return;
  std::string full = std::string(klsh_rpwd) + ":" + klsh_vpwd + "> ";
  std::string tail = full.substr(full.size() - (size - 4));
  std::snprintf(buf, size, "...%s", tail.c_str());
}

void CommandLoop() {
  char prompt[256];
  for (;;) {
    std::fflush(stdout);
    FormatPrompt(prompt, sizeof prompt);
    char *line = readline(prompt);
    if (!line) break;  // end of input: the same as "quit"
    char **a = ksplit(line);
    if (!a) {
      // Refused: keep it in the history so it can be recalled and mended.
      add_history(line);
      std::free(line);
      continue;
    }
    if (!a[0]) {
      std::free(line);
      continue;
    }
    if (std::strcmp(a[0], "quit") == 0) {
      std::free(line);
      break;
    }
    add_history(line);
    std::free(line);
    klsh_interrupted = 0;
    Dispatch(a);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc <= 1) usage(argc, argv);
  if (KELPO_Init() < 0) return -1;

  const char *image = nullptr;
  bool create = false;
  std::vector<const char *> files;
  bool too_many = false;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (arg[0] == '-') {
      for (const char *p = arg + 1; *p; p++) {
        if (*p != 'c') usage(argc, argv);
        create = true;
      }
    } else if (!image) {
      image = arg;
    } else if (files.size() < kMaxFiles) {
      files.push_back(arg);
    } else {
      too_many = true;
    }
  }
  if (!image) usage(argc, argv);
  if (too_many) {
    std::printf("kelposh: too many files on the command line (at most %zu)\n",
                kMaxFiles);
    return 1;
  }

  if (create && KELPO_CreateImage(image) < 0) {
    std::printf("kelposh: cannot create image '%s'\n", image);
    return 1;
  }
  klsh_ctx = KELPO_OpenImage(image);
  if (!klsh_ctx) {
    std::printf("kelposh: cannot open image '%s': %s\n", image,
                OpenFailureReason(image).c_str());
    return 1;
  }
  for (const char *name : files) KELPO_AddFile(klsh_ctx, name);
  ReadHostDir();
  std::snprintf(klsh_vpwd, sizeof klsh_vpwd, "/");

  CommandLoop();

  int rc = KELPO_CloseImage(klsh_ctx);
  klsh_ctx = nullptr;
  std::fflush(stdout);
  return rc < 0 ? 1 : 0;
}
