// The pattern commands "import", "export" and "rm": each walks the whole
// tree below its current directory (the host's klsh_rpwd for import, the
// image's klsh_vpwd for export and rm), depth first, and acts on every file
// whose path relative to that directory matches the pattern (KELPO_Match2).
// A relative path lives in a 1024-byte buffer, a host or image path
// ("%s/%s" of the working directory and the relative path) in 256 bytes;
// anything longer is passed over with one line, never cut short. Once
// klsh_interrupted is set, walks stop and a copy in progress ends between
// pieces (an interrupted import is taken out of the image, an interrupted
// export off the host). It is set by a signal, or by the command's first
// failed write (of the image, or of a host file for export), which is
// reported once with the count of files done before it. Export makes each
// missing host directory that it puts something in; a host file it cannot
// create is reported and the walk goes on. Names are printed
// through kelpo_Shown. Invariants: no
// image name leads export outside the host working directory; import never
// follows a symbolic link into a directory; a host file that cannot be read
// to its end leaves no copy in the image.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelpo.h"
#include "kelposh.h"

namespace {

struct HostDirCloser {
  void operator()(DIR *d) const {
    if (d) closedir(d);
  }
};
struct HostFileCloser {
  void operator()(FILE *f) const {
    if (f) std::fclose(f);
  }
};
struct ImageDirCloser {
  void operator()(KELPO_DIR *d) const {
    if (d) KELPO_CloseDir(d);
  }
};
using HostDir = std::unique_ptr<DIR, HostDirCloser>;
using HostFile = std::unique_ptr<FILE, HostFileCloser>;
using ImageDir = std::unique_ptr<KELPO_DIR, ImageDirCloser>;

constexpr int kCopyBlock = 1024;
// The failure of a copy that a signal ended.
constexpr const char *kInterrupted = "Interrupted: %s\n";
constexpr int kReadAhead = 1 << 16;

// The three names of one entry met during a walk.
struct EntryPaths {
  char rel[1024];
  char host[256];
  char image[256];
};

bool Fits(int n, size_t size) {
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Forms the relative, host (when with_host) and image path of entry `name`
// in the relative directory `dir`. False, after one line, when any of them
// does not fit.
bool FormPaths(const char *dir, const char *name, EntryPaths *p,
               bool with_host = true) {
  int n = dir[0] ? std::snprintf(p->rel, sizeof p->rel, "%s/%s", dir, name)
                 : std::snprintf(p->rel, sizeof p->rel, "%s", name);
  if (!Fits(n, sizeof p->rel)) {
    std::printf("Path Too Long: %s/%s\n", kelpo_Shown(dir).c_str(),
                kelpo_Shown(name).c_str());
    return false;
  }
  p->host[0] = 0;
  if ((with_host &&
       !Fits(std::snprintf(p->host, sizeof p->host, "%s/%s", klsh_rpwd, p->rel),
             sizeof p->host)) ||
      !Fits(
          std::snprintf(p->image, sizeof p->image, "%s/%s", klsh_vpwd, p->rel),
          sizeof p->image)) {
    std::printf("Path Too Long: %s\n", kelpo_Shown(p->rel).c_str());
    return false;
  }
  return true;
}

// An image name that must not become a host path component.
bool UnsafeHostName(std::string_view name) {
  return name.empty() || name == "." || name == ".." ||
         name.find('/') != std::string_view::npos;
}

// Opens the image directory of relative path `dir` below klsh_vpwd.
ImageDir OpenImageDir(const char *dir) {
  char path[256];
  if (!Fits(std::snprintf(path, sizeof path, "%s/%s", klsh_vpwd, dir),
            sizeof path)) {
    std::printf("Path Too Long: %s\n", kelpo_Shown(dir).c_str());
    return nullptr;
  }
  return ImageDir(KELPO_OpenDir(klsh_ctx, path));
}

// Takes a partial copy out of the image again so it cannot pass for whole.
void DropPartialCopy(const char *msg, const EntryPaths &p) {
  std::printf(msg, kelpo_Shown(p.rel).c_str());
  KELPO_DeleteFile(klsh_ctx, p.image);
  KELPO_CommitRoot(klsh_ctx);
}

// Files the running command has stored (imported, exported or removed).
int done_files;

// The first failed write ends the command: one line naming the file and
// the host's reason, one saying how much was done before it. Nothing more
// is tried until the next command.
void StopOnFailure(const char *path, const char *why, const char *done) {
  std::printf("Fail Write: %s: %s\n", kelpo_Shown(path).c_str(),
              why ? why : "Input/output error");
  std::printf("%d file%s %s before the failure\n", done_files,
              done_files == 1 ? "" : "s", done);
  klsh_interrupted = 1;
  klsh_write_failed++;
}

void ImportFile(const EntryPaths &p, const struct stat &st) {
  std::printf("%s\n", kelpo_Shown(p.rel).c_str());
  HostFile host(std::fopen(p.host, "rb"));
  if (!host) return;
  // The pieces stay 1024 bytes; the host file is read ahead in larger
  // ones, as most of a big import is otherwise spent in read calls.
  static char ahead[kReadAhead];
  std::setvbuf(host.get(), ahead, _IOFBF, sizeof ahead);
  KELPO_FILE *fd = KELPO_OpenFile(klsh_ctx, p.image, "wb");
  if (!fd) return;
  static byte buf[kCopyBlock];
  const char *failure = nullptr;
  while (!std::feof(host.get())) {
    if (klsh_interrupted) {
      failure = kInterrupted;
      break;
    }
    int n = static_cast<int>(std::fread(buf, 1, sizeof buf, host.get()));
    if (std::ferror(host.get())) {
      failure = "Fail Read: %s\n";
      break;
    }
    if (KELPO_Write(fd, buf, n) != n) {
      failure = "Fail Write: %s\n";
      break;
    }
  }
  host.reset();
  // Taken out before the handle closes, so the close writes nothing and
  // the command ends at once however much was read.
  if (failure == kInterrupted) DropPartialCopy(failure, p);
  // The time stamp goes with the contents, in the one commit of the close,
  // so that commit lands at one write: the file is there whole, or not.
  if (!failure) {
    time_t mt = st.st_mtime;
    KELPO_SetFileTime(klsh_ctx, p.image, KELPO_FromCTime(&mt));
  }
  KELPO_ClearWriteError(klsh_ctx);
  int closed = KELPO_Close(fd);
  if (failure) {
    if (failure != kInterrupted) DropPartialCopy(failure, p);
    return;
  }
  if (closed < 0) {
    // Whatever reached the image is taken out again: the file is absent,
    // or keeps what it held, until a commit succeeds.
    std::string why = KELPO_WriteError(klsh_ctx) ? KELPO_WriteError(klsh_ctx)
                                                 : "Input/output error";
    KELPO_DeleteFile(klsh_ctx, p.image);
    KELPO_CommitRoot(klsh_ctx);
    StopOnFailure(p.rel, why.c_str(), "stored");
    return;
  }
  done_files++;
}

void ExportFile(const EntryPaths &p) {
  std::printf("%s\n", kelpo_Shown(p.rel).c_str());
  KELPO_FILE *fd = KELPO_OpenFile(klsh_ctx, p.image, "rb");
  if (!fd) return;
  HostFile host(std::fopen(p.host, "wb"));
  if (!host) {
    KELPO_Close(fd);
    std::printf("Fail Write: %s\n", kelpo_Shown(p.rel).c_str());
    klsh_write_failed++;
    return;
  }
  static char behind[kReadAhead];  // written out in larger pieces too
  std::setvbuf(host.get(), behind, _IOFBF, sizeof behind);
  static byte buf[kCopyBlock];
  int err = 0;
  bool cut = false;
  int n;
  while ((n = KELPO_Read(fd, buf, sizeof buf)) > 0) {
    if (klsh_interrupted) {
      cut = true;
      break;
    }
    if (std::fwrite(buf, 1, n, host.get()) != static_cast<size_t>(n)) {
      err = errno ? errno : EIO;
      break;
    }
  }
  FILE *raw = host.release();
  if (!err && std::ferror(raw)) err = errno ? errno : EIO;
  errno = 0;
  if (std::fclose(raw) != 0 && !err) err = errno ? errno : EIO;
  KELPO_Close(fd);
  if (cut) {
    // A cut-short host file must not pass for a whole copy.
    std::printf(kInterrupted, kelpo_Shown(p.rel).c_str());
    std::remove(p.host);
    return;
  }
  if (err) {
    StopOnFailure(p.rel, std::strerror(err), "exported");
    return;
  }
  done_files++;
}

// The host directories of the image directories the export walk is in,
// outermost first. A missing one is made (mode 0777 before the umask) only
// when something is put in it: a file below it is exported, or its own
// path matches the pattern (so "export **" recreates empty directories
// too); an export makes no directory it leaves empty. A host entry of that
// name that is not a directory (a symbolic link included, which could lead
// outside the working directory) is reported once, when first needed, and
// the subtree passed over. A directory that cannot be made is left to the
// files below it, each of which then reports its own failure.
struct ExportDir {
  std::string host, rel;
  bool ready;    // exists as a directory, or made
  bool blocked;  // something else stands in its place
  bool told;     // that was reported
};
std::vector<ExportDir> export_dirs;

void EnterExportDir(const EntryPaths &p) {
  struct stat st;
  bool there = lstat(p.host, &st) == 0;
  export_dirs.push_back(
      {p.host, p.rel, there && S_ISDIR(st.st_mode), there && !S_ISDIR(st.st_mode), false});
}

// Makes the pending directories of the walk; false when one is blocked.
bool HostDirsReady() {
  for (ExportDir &d : export_dirs) {
    if (d.ready) continue;
    if (d.blocked) {
      if (!d.told)
        std::printf("%s: Not a directory\n", kelpo_Shown(d.rel).c_str());
      d.told = true;
      return false;
    }
    if (mkdir(d.host.c_str(), 0777) == 0) d.ready = true;
  }
  return true;
}

}  // namespace

void KLSH_Import(char **a) {
  if (!a || !a[0] || !klsh_ctx) return;
  done_files = 0;
  for (int i = 1; a[i] && !klsh_interrupted; i++) KLSH_Import_R("", a[i]);
}

void KLSH_Export(char **a) {
  if (!a || !a[0] || !klsh_ctx) return;
  done_files = 0;
  export_dirs.clear();
  for (int i = 1; a[i] && !klsh_interrupted; i++) KLSH_Export_R("", a[i]);
}

void KLSH_Delete(char **a) {
  if (!a || !a[0] || !klsh_ctx) return;
  done_files = 0;
  for (int i = 1; a[i] && !klsh_interrupted; i++) KLSH_Delete_R("", a[i]);
}

void KLSH_Import_R(const char *path, const char *pat) {
  if (!klsh_ctx || !path || !pat) return;
  char dirpath[256];
  if (!Fits(std::snprintf(dirpath, sizeof dirpath, "%s/%s", klsh_rpwd, path),
            sizeof dirpath)) {
    std::printf("Path Too Long: %s\n", kelpo_Shown(path).c_str());
    return;
  }
  HostDir dir(opendir(dirpath));
  if (!dir) return;
  auto p = std::make_unique<EntryPaths>();
  while (!klsh_interrupted) {
    struct dirent *de = readdir(dir.get());
    if (!de) break;
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    if (!FormPaths(path, de->d_name, p.get())) continue;
    // lstat first: a link to a directory is not entered, so a link back up
    // the tree cannot make the walk endless; a link to a file is followed.
    struct stat st;
    if (lstat(p->host, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      if (stat(p->host, &st) != 0 || S_ISDIR(st.st_mode)) continue;
    }
    if (S_ISDIR(st.st_mode)) {
      KLSH_Import_R(p->rel, pat);
      continue;
    }
    // FIFOs, sockets and devices have no end to copy up to (or block).
    if (!S_ISREG(st.st_mode)) continue;
    if (KELPO_Match2(pat, p->rel) == 1) ImportFile(*p, st);
  }
}

void KLSH_Export_R(const char *path, const char *pat) {
  if (!klsh_ctx || !path || !pat) return;
  ImageDir dir = OpenImageDir(path);
  if (!dir) return;
  auto p = std::make_unique<EntryPaths>();
  while (!klsh_interrupted) {
    const char *name = KELPO_ReadDir(dir.get());
    if (!name) break;
    if (UnsafeHostName(name)) {
      std::printf("Bad Name: '%s'\n", kelpo_Shown(name).c_str());
      continue;
    }
    if (!FormPaths(path, name, p.get())) continue;
    KELPO_STAT st;
    if (KELPO_StatFile(klsh_ctx, p->image, &st) < 0) continue;
    if (st.flags & KELPO_FL_DIR) {
      EnterExportDir(*p);
      if (KELPO_Match2(pat, p->rel) == 1) HostDirsReady();
      KLSH_Export_R(p->rel, pat);
      export_dirs.pop_back();
      continue;
    }
    if (KELPO_Match2(pat, p->rel) == 1 && HostDirsReady()) ExportFile(*p);
  }
}

void KLSH_Delete_R(const char *path, const char *pat) {
  if (!klsh_ctx || !path || !pat) return;
  ImageDir dir = OpenImageDir(path);
  if (!dir) return;
  auto p = std::make_unique<EntryPaths>();
  while (!klsh_interrupted) {
    const char *name = KELPO_ReadDir(dir.get());
    if (!name) break;
    if (!FormPaths(path, name, p.get(), false)) continue;
    KELPO_STAT st;
    if (KELPO_StatFile(klsh_ctx, p->image, &st) < 0) continue;
    if (st.flags & KELPO_FL_DIR) {
      KLSH_Delete_R(p->rel, pat);
      continue;
    }
    if (KELPO_Match2(pat, p->rel) == 1) {
      std::printf("%s\n", kelpo_Shown(p->rel).c_str());
      // Each removal is committed, so the command's end leaves it on disk
      // and a failed write is seen for the file it concerns.
      KELPO_ClearWriteError(klsh_ctx);
      if (KELPO_DeleteFile(klsh_ctx, p->image) >= 0 &&
          KELPO_CommitRoot(klsh_ctx) < 0) {
        StopOnFailure(p->rel, KELPO_WriteError(klsh_ctx), "removed");
        return;
      }
      done_files++;
    }
  }
}
