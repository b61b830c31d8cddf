// Navigation and listing: "cd", "ls", "mkdir" inside the image (relative to
// klsh_vpwd), "lls", "lmkdir" on the host (relative to klsh_rpwd), and
// "help". Paths are formed in 256-byte buffers with "%s/%s" (ls's image
// paths by klsh_ImageJoin) and are not normalised; a path that does not
// fit is refused with a message, never cut into another name. klsh_vpwd
// stays absolute, without a trailing "/" except for the root itself. Every name and path is printed through kelpo_Shown,
// and the listings end early once klsh_interrupted is set.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kelpo.h"
#include "kelposh.h"

namespace {

constexpr int kPathSize = 256;

// snprintf into a path buffer; false when the text did not fit.
template <typename... Args>
bool FormPath(char (&buf)[kPathSize], const char *fmt, Args... args) {
  int n = std::snprintf(buf, kPathSize, fmt, args...);
  return n >= 0 && n < kPathSize;
}

void TooLong(const char *arg) {
  std::printf("%s: Path too long\n", kelpo_Shown(arg).c_str());
}

bool HaveImage() {
  if (klsh_ctx) return true;
  std::printf("No image open\n");
  return false;
}

// The directory a listing names: the base without an argument, the argument
// itself when absolute, else base "/" argument.
bool ListPath(char (&buf)[kPathSize], const char *base, const char *arg) {
  if (!arg) return FormPath(buf, "%s", base);
  if (arg[0] == '/') return FormPath(buf, "%s", arg);
  return FormPath(buf, "%s/%s", base, arg);
}

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
struct KelpoDirCloser {
  void operator()(KELPO_DIR *d) const { KELPO_CloseDir(d); }
};

}  // namespace

void KLSH_CD(char **a) {
  if (!a[1]) return;
  if (!HaveImage()) return;
  char path[kPathSize];
  bool fits;
  if (a[1][0] == '/')
    fits = FormPath(path, "%s", a[1]);
  else if (std::strcmp(klsh_vpwd, "/") == 0)
    fits = FormPath(path, "/%s", a[1]);
  else
    fits = FormPath(path, "%s/%s", klsh_vpwd, a[1]);
  if (!fits) {
    TooLong(a[1]);
    return;
  }
  size_t len = std::strlen(path);
  while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
  if (std::strcmp(path, "/") == 0) {
    std::snprintf(klsh_vpwd, sizeof klsh_vpwd, "/");
    return;
  }
  KELPO_STAT st;
  std::memset(&st, 0, sizeof st);
  if (KELPO_StatFile(klsh_ctx, path, &st) < 0) {
    std::printf("%s: No such directory\n", kelpo_Shown(path).c_str());
    return;
  }
  if (!(st.flags & KELPO_FL_DIR)) {
    std::printf("%s: Not a directory\n", kelpo_Shown(path).c_str());
    return;
  }
  std::snprintf(klsh_vpwd, sizeof klsh_vpwd, "%s", path);
}

void KLSH_LS(char **a) {
  if (!HaveImage()) return;
  std::string dir = a[1] ? klsh_ArgImagePath(a[1]) : std::string(klsh_vpwd);
  if (dir.empty()) return;
  std::unique_ptr<KELPO_DIR, KelpoDirCloser> d(
      KELPO_OpenDir(klsh_ctx, dir.c_str()));
  if (!d) {
    // Said as "%s/%s" joins it, "//" at the root included.
    std::string said = a[1] && a[1][0] != '/'
                           ? std::string(klsh_vpwd) + "/" + a[1]
                           : dir;
    std::printf("Fail Open Dir: %s\n", kelpo_Shown(said).c_str());
    return;
  }
  std::printf("<name>                             <ucize>   <csize>    %% <CRC32>\n");
  // A signal ends the listing between rows, even one the stream never ends.
  while (!klsh_interrupted) {
    const char *name = KELPO_ReadDir(d.get());
    if (!name) break;
    std::string path = klsh_ImageJoin(dir, name);
    KELPO_STAT st;
    std::memset(&st, 0, sizeof st);
    if (path.empty() || KELPO_StatFile(klsh_ctx, path.c_str(), &st) < 0) {
      std::printf("? %-32s\n", kelpo_Shown(name).c_str());
      continue;
    }
    // Padded on the escaped text, so the columns still line up.
    std::string shown = kelpo_Shown(name);
    if (st.flags & KELPO_FL_DIR) shown += "/";
    // The share saved, in 64 bits so that large csize does not wrap.
    long long pct = 0;
    if (st.usize)
      pct = 100 - static_cast<long long>(static_cast<u64>(st.csize) * 100 /
                                         st.usize);
    std::printf("%-32s %9u %9u %3lld%% %08X\n", shown.c_str(), st.usize,
                st.csize, pct, st.crc32);
  }
}

void KLSH_LLS(char **a) {
  char dir[kPathSize];
  if (!ListPath(dir, klsh_rpwd, a[1])) {
    TooLong(a[1]);
    return;
  }
  std::unique_ptr<DIR, DirCloser> d(opendir(dir));
  if (!d) {
    std::printf("Fail Open Dir: %s\n", kelpo_Shown(dir).c_str());
    return;
  }
  std::printf("<name>                             <ucize>   <csize>   %% <CRC32>\n");
  while (!klsh_interrupted) {
    struct dirent *de = readdir(d.get());
    if (!de) break;
    char path[kPathSize];
    struct stat st;
    if (!FormPath(path, "%s/%s", dir, de->d_name) || stat(path, &st) != 0) {
      std::printf("? %-32s\n", kelpo_Shown(de->d_name).c_str());
      continue;
    }
    std::string shown = kelpo_Shown(de->d_name);
    if (S_ISDIR(st.st_mode)) shown += "/";
    std::printf("%-32s %9lld\n", shown.c_str(),
                static_cast<long long>(st.st_size));
  }
}

void KLSH_MkDir(char **a) {
  if (!a[1]) {
    std::printf("Usage: %s <path>\n", a[0]);
    return;
  }
  if (!HaveImage()) return;
  char path[kPathSize];
  if (!FormPath(path, "%s/%s", klsh_vpwd, a[1])) {
    TooLong(a[1]);
    return;
  }
  if (KELPO_MkDir(klsh_ctx, path) < 0) {
    std::printf("Failed to create directory '%s'\n",
                kelpo_Shown(a[1]).c_str());
    return;
  }
  // Committed at once: the command's end leaves it on disk, and a later
  // command's commit changes only what that command did.
  KELPO_ClearWriteError(klsh_ctx);
  if (KELPO_CommitRoot(klsh_ctx) < 0) {
    const char *why = KELPO_WriteError(klsh_ctx);
    std::printf("Fail Write: %s: %s\n", kelpo_Shown(a[1]).c_str(),
                why ? why : "Input/output error");
    klsh_write_failed++;
  }
}

void KLSH_LMkDir(char **a) {
  if (!a[1]) {
    std::printf("Usage: %s <path>\n", a[0]);
    return;
  }
  char path[kPathSize];
  if (!FormPath(path, "%s/%s", klsh_rpwd, a[1])) {
    TooLong(a[1]);
    return;
  }
  if (mkdir(path, 0777) != 0)
    std::printf("Failed to create directory '%s'\n",
                kelpo_Shown(a[1]).c_str());
}

void KLSH_Help(char **a) {
  (void)a;
  static const char *const kLines[] = {
      "quit\t\t\tQuit",
      "cd <path>\t\tChange current directory",
      "lcd <path>\t\tChange current directory (host fs)",
      "ls [path]\t\tList directory",
      "lls [path]\t\tList directory (host fs)",
      "mkdir <path>\t\tCreate directory",
      "lmkdir <path>\t\tCreate directory (host fs)",
      "import <pattern*>\tImport files matching patterns",
      "export <pattern*>\tExport files matching patterns",
      "rm <pattern*>\t\tDelete files matching patterns",
      "",
      "Pattern Rules:",
      "Any non-special characters must match exactly",
      "? Will match a single character",
      "* Will match zero or more characters but will not cross '/'",
      "** Will match zero or more characters and will cross '/'",
      "\\ Will allow treating a special character as a non-special one",
      "Examples:",
      "\t*.txt will match all text files in the current directory",
      "\t*/*.txt will match all text files in a direct sub directory",
      "\t**.txt will match all text files in the current and sub-directories",
      "\tfoo\\*bar.txt will match the file 'foo*bar.txt'",
      "\t...",
      "",
      "",
      "check [pattern*]\tVerify files (all without a pattern) and the image",
      "cat <path>\t\tWrite a file's contents to the terminal",
      "stat <path>\t\tShow an entry's fields",
      "info\t\t\tShow the image's figures",
      "mv <from> <to>\t\tRename or move a file or directory",
      "rmdir <path>\t\tRemove an empty directory",
      "compact\t\t\tRewrite the image without gaps",
  };
  for (const char *line : kLines) std::printf("%s\n", line);
}
