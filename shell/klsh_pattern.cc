// The pattern commands "import", "export" and "rm": each walks the whole tree
// below its current directory (the host's klsh_rpwd for import, the image's
// klsh_vpwd for export and rm), depth first, and acts on every file whose path
// relative to that directory matches the pattern (KELPO_Match2). A relative
// path lives in a 1024-byte buffer, a host path ("%s/%s" of the working
// directory and the relative path) in 256 bytes, an image path is
// klsh_ImageJoin's; anything longer is passed over with one line, never cut
// short. Once klsh_interrupted is set, walks stop and a copy in progress ends
// between pieces (an interrupted import is taken out of the image, an
// interrupted export off the host). It is set by a signal, or by the command's
// first failed write (of the image, or of a host file for export), which is
// reported once with the count of files done before it. Export makes each
// missing host directory that it puts something in; a host file it cannot
// create is reported and the walk goes on. Names are printed through
// kelpo_Shown. Invariants: no image name leads export outside the host working
// directory; import never follows a symbolic link into a directory; a host file
// that cannot be read to its end leaves no copy in the image. With worker
// threads (klsh_Threads above 1), import's host walk runs on a thread of its
// own and the files are read and prepared ahead in a pipe (klsh_pipe.h), and
// export looks ahead along its walk to decode and write files in workers;
// either way every call on the image is made here, on the command's thread, in
// the walk's order, so the image and the printed lines are those of a run
// without workers. Without workers import reads and prepares each file as a
// worker would, on this thread, where the walk meets it; only what that cannot
// take whole is copied piece by piece.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelpo.h"
#include "kelposh.h"
#include "klsh_pipe.h"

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
  std::string image;
};

bool Fits(int n, size_t size) {
  return n >= 0 && static_cast<size_t>(n) < size;
}

// One line of a walk: printed now, or kept in *to for later.
void Say(std::string *to, const std::string &line) {
  if (to) {
    *to = line + "\n";
  } else {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
  }
}

// Forms the relative, host (when with_host) and image path of entry `name`
// in the relative directory `dir`. False, after one line, when any of them
// does not fit; the line goes to *why instead of stdout when why is given.
bool FormPaths(const char *dir, const char *name, EntryPaths *p,
               bool with_host = true, std::string *why = nullptr) {
  int n = dir[0] ? std::snprintf(p->rel, sizeof p->rel, "%s/%s", dir, name)
                 : std::snprintf(p->rel, sizeof p->rel, "%s", name);
  if (!Fits(n, sizeof p->rel)) {
    Say(why, "Path Too Long: " + kelpo_Shown(dir) + "/" + kelpo_Shown(name));
    return false;
  }
  p->host[0] = 0;
  p->image = klsh_ImageJoin(klsh_vpwd, p->rel);
  if ((with_host &&
       !Fits(std::snprintf(p->host, sizeof p->host, "%s/%s", klsh_rpwd, p->rel),
             sizeof p->host)) ||
      p->image.empty()) {
    Say(why, "Path Too Long: " + kelpo_Shown(p->rel));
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
  std::string path = klsh_ImageJoin(klsh_vpwd, dir);
  if (path.empty()) {
    std::printf("Path Too Long: %s\n", kelpo_Shown(dir).c_str());
    return nullptr;
  }
  errno = 0;
  ImageDir d(KELPO_OpenDir(klsh_ctx, path.c_str()));
  // A walk must not pass a directory over in silence for want of memory.
  if (!d && errno == ENOMEM) throw std::bad_alloc();
  return d;
}

// Takes a partial copy out of the image again so it cannot pass for whole:
// the file keeps what the image held for it, or is absent when it is new.
// The handle's close then commits that.
void DropPartialCopy(const char *msg, const char *rel, const char *image,
                     const KELPO_Kept *kept) {
  std::printf(msg, kelpo_Shown(rel).c_str());
  KELPO_RevertFile(klsh_ctx, image, kept);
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

// Copies the host file into the image piece by piece, as read. The
// failure's message, or null.
const char *CopyIn(FILE *host, KELPO_FILE *fd) {
  static byte buf[kCopyBlock];
  while (!std::feof(host)) {
    if (klsh_interrupted) return kInterrupted;
    int n = static_cast<int>(std::fread(buf, 1, sizeof buf, host));
    // A read that waited (a kernel file) ends with EINTR at a signal.
    if (std::ferror(host))
      return klsh_interrupted ? kInterrupted : "Fail Read: %s\n";
    if (KELPO_Write(fd, buf, n) != n) return "Fail Write: %s\n";
  }
  return nullptr;
}

// Imports one host file; its contents were read and prepared ahead when
// pre is given, else they are read here: whole when the walk met the file
// just now (as a worker would, one read for the file), and otherwise, or
// when that meets anything unusual, piece by piece. Both go by the file's
// path, as a worker does: reached through the walk's open directory
// instead, a file whose directory was renamed or removed mid-walk would be
// imported at one thread and passed over at more.
void ImportFile(const char *rel, const char *host_path, const char *image,
                const struct stat &st, KELPO_Prepared *pre,
                bool read_whole = false) {
  std::printf("%s\n", kelpo_Shown(rel).c_str());
  KELPO_Prepared whole;
  if (!pre && read_whole &&
      klsh_ReadPrepared(AT_FDCWD, host_path, &whole, nullptr, false))
    pre = &whole;
  HostFile host;
  if (!pre) {
    struct stat now;
    host.reset(klsh_Stream(klsh_OpenRegular(AT_FDCWD, host_path, O_RDONLY, &now),
                           "rb"));
    if (!host) return;
    // The pieces stay 1024 bytes; the host file is read ahead in larger
    // ones, as most of a big import is otherwise spent in read calls.
    static char ahead[kReadAhead];
    std::setvbuf(host.get(), ahead, _IOFBF, sizeof ahead);
  }
  KELPO_Kept kept;
  KELPO_KeepFile(klsh_ctx, image, &kept);
  KELPO_FILE *fd = KELPO_OpenFile(klsh_ctx, image, "wb");
  if (!fd) return;
  const char *failure;
  if (!pre)
    failure = CopyIn(host.get(), fd);
  else if (klsh_interrupted)
    failure = kInterrupted;
  else
    failure = KELPO_WritePrepared(fd, pre) == static_cast<int>(pre->lsize)
                  ? nullptr
                  : "Fail Write: %s\n";
  host.reset();
  // Taken out before the handle closes, so the close writes nothing (the
  // partial copy never reaches the image) and the command ends at once
  // however much was read.
  if (failure) {
    DropPartialCopy(failure, rel, image, &kept);
    KELPO_Close(fd);
    return;
  }
  // The time stamp goes with the contents, in the one commit of the close,
  // so that commit lands at one write: the file is there whole, or not.
  time_t mt = st.st_mtime;
  KELPO_SetFileTime(klsh_ctx, image, KELPO_FromCTime(&mt));
  KELPO_ClearWriteError(klsh_ctx);
  int closed = KELPO_Close(fd);
  if (closed < 0) {
    // Whatever reached the image is taken out again: the file keeps what
    // the image held for it, or is absent when it is new.
    std::string why = KELPO_WriteError(klsh_ctx) ? KELPO_WriteError(klsh_ctx)
                                                 : "Input/output error";
    KELPO_RevertFile(klsh_ctx, image, &kept);
    KELPO_CommitRoot(klsh_ctx);
    StopOnFailure(rel, why.c_str(), "stored");
    return;
  }
  done_files++;
}

// Where the findings of a host walk go: with no pipe, lines are printed
// and matching files imported at once; with one, both are queued in walk
// order for the pipe's committing thread (the walk then runs on a thread
// of its own and prints nothing).
struct ImportWalk {
  KLSH_Pipe *pipe = nullptr;

  bool Stopped() const { return pipe ? pipe->Stopped() : klsh_interrupted; }
  void Line(const std::string &line) const {
    if (!pipe) return Say(nullptr, line);
    auto it = std::make_unique<KLSH_PipeItem>();
    it->line = line + "\n";
    pipe->Push(std::move(it));
  }
  void Lines(std::string &kept) const {  // what FormPaths kept, if anything
    if (kept.empty()) return;
    auto it = std::make_unique<KLSH_PipeItem>();
    it->line = std::move(kept);
    kept.clear();
    pipe->Push(std::move(it));
  }
  void File(const EntryPaths &p, const struct stat &st) const {
    if (!pipe)
      return ImportFile(p.rel, p.host, p.image.c_str(), st, nullptr, true);
    auto it = std::make_unique<KLSH_PipeItem>();
    it->file = true;
    it->rel = p.rel;
    it->host = p.host;
    it->image = p.image;
    it->st = st;
    pipe->Push(std::move(it));
  }
};

// The host walk of import: depth first, entries in the host's order.
void ImportWalk_R(const ImportWalk &w, const char *path, const char *pat) {
  char dirpath[256];
  if (!Fits(std::snprintf(dirpath, sizeof dirpath, "%s/%s", klsh_rpwd, path),
            sizeof dirpath)) {
    w.Line("Path Too Long: " + kelpo_Shown(path));
    return;
  }
  HostDir dir(opendir(dirpath));
  if (!dir) {
    // A directory that cannot be read is passed over; one that memory ran
    // out for ends the command, which then says so.
    if (errno == ENOMEM) throw std::bad_alloc();
    return;
  }
  int dfd = dirfd(dir.get());
  auto p = std::make_unique<EntryPaths>();
  std::string kept;
  while (!w.Stopped()) {
    errno = 0;
    struct dirent *de = readdir(dir.get());
    if (!de) {
      // An error is no end: what the directory holds past it was not
      // imported, which must not pass for a whole walk.
      if (errno != 0) w.Line("Fail Read: " + kelpo_Shown(path[0] ? path : "."));
      break;
    }
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    if (!FormPaths(path, de->d_name, p.get(), true, w.pipe ? &kept : nullptr)) {
      if (w.pipe) w.Lines(kept);
      continue;
    }
    // The entry itself first (a directory says so in its listing): a link
    // to a directory is not entered, so a link back up the tree cannot make
    // the walk endless; a link to a file is followed. Entries' status is
    // read from the open directory, not by their whole path.
    struct stat st;
    bool is_dir = de->d_type == DT_DIR;
    if (!is_dir) {
      if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        if (fstatat(dfd, de->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode))
          continue;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      ImportWalk_R(w, p->rel, pat);
      continue;
    }
    // FIFOs, sockets and devices have no end to copy up to (or block).
    if (!S_ISREG(st.st_mode)) continue;
    if (KELPO_Match2(pat, p->rel) == 1) w.File(*p, st);
  }
}

std::unique_ptr<KLSH_PipeItem> AheadFor(const EntryPaths &p);

void ExportFile(const EntryPaths &p) {
  std::unique_ptr<KLSH_PipeItem> pre = AheadFor(p);
  std::printf("%s\n", kelpo_Shown(p.rel).c_str());
  if (pre && pre->decoded)
    KELPO_OfferContents(klsh_ctx, p.image.c_str(), &pre->kst, &pre->prep);
  KELPO_FILE *fd = KELPO_OpenFile(klsh_ctx, p.image.c_str(), "rb");
  if (!fd) return;
  if (pre && pre->wrote) {
    // A worker wrote the host file already: only a signal before the copy
    // would have begun can still take it back.
    bool cut = klsh_interrupted && pre->kst.usize > 0;
    KELPO_Close(fd);
    if (cut) {
      std::printf(kInterrupted, kelpo_Shown(p.rel).c_str());
      std::remove(p.host);
      return;
    }
    done_files++;
    return;
  }
  // Only a regular file is made or replaced, and the open never waits: a
  // FIFO in its place would block until a reader came, and a signal just
  // before the open would then be missed.
  HostFile host(klsh_Stream(
      klsh_OpenExportTarget(p.host, klsh_ImageFd()),
      "wb"));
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
  // A cut-short host file must not pass for a whole copy, whether a signal
  // or a failed write (a full disk) cut it.
  if (cut || err) std::remove(p.host);
  if (cut) {
    std::printf(kInterrupted, kelpo_Shown(p.rel).c_str());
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

// --- export ahead -------------------------------------------------------
// With workers, export looks ahead along its own walk: a scan of the image
// tree in the walk's order, which reads the root table and nothing else
// (no message, no load, no change to the cache), queues every file the
// walk may export for the workers to decode and, where its host directory
// can be had and no other copy of it is in flight, to write. The scan makes
// a missing host directory for a file it queues, as the walk would before
// that file (every component a directory, made or already there; any
// other entry in the way leaves the file and the message to the walk). The walk
// then takes each file's result in turn, passing over files the scan met
// that the walk did not export; the image's own load and the host write
// happen on this thread for whatever a worker did not do.
struct ExportScan {
  char **pats = nullptr;
  int next_pat = 1;
  const char *pat = nullptr;
  struct Level {
    int pos, visited;
    std::string rel;
  };
  std::vector<Level> stack;
  std::unordered_map<std::string, int> hosts;  // host paths in the pipe
  std::unordered_map<std::string, bool> dirs;  // host directory usable
  bool done = false;
};

KLSH_Pipe *export_pipe;
ExportScan *export_scan;
// Larger files are written by the walk itself, in pieces, so that a signal
// can still cut their copy short as it would without workers.
constexpr u32 kWriteAhead = 4u << 20;

// The first entry of the chain of image directory rel, or -1.
int ScanDirStart(const std::string &rel) {
  std::string path = klsh_ImageJoin(klsh_vpwd, rel);
  if (path.empty()) return -1;
  KELPO_DIR *d = KELPO_OpenDir(klsh_ctx, path.c_str());
  if (!d) return -1;
  int pos = d->pos;
  KELPO_CloseDir(d);
  return pos;
}

// The next name of a chain as KELPO_ReadDir gives it, without its message
// for a looping chain (the walk itself prints that).
const char *ScanName(ExportScan::Level &l, char (&name)[33]) {
  while (l.pos >= 0 && l.pos < klsh_ctx->ents &&
         ++l.visited <= klsh_ctx->ents) {
    const KELPO_DirEntry_ds &e = klsh_ctx->root[l.pos];
    std::memcpy(name, e.name, 32);
    name[32] = 0;
    if (!name[0] && l.pos != 0) break;
    u32 next = KELPO_GetU32(e.chain);
    l.pos = next ? static_cast<int>(next) : -1;
    if (name[0] && name[0] != '$') return name;
  }
  l.pos = -1;
  return nullptr;
}

// The next file the walk may export, as an item; null at the end.
std::unique_ptr<KLSH_PipeItem> ScanNext(ExportScan &s) {
  auto p = std::make_unique<EntryPaths>();
  char name[33];
  for (;;) {
    if (s.stack.empty()) {
      if (!s.pats[s.next_pat]) return nullptr;
      s.pat = s.pats[s.next_pat++];
      s.stack.push_back({ScanDirStart(""), 0, ""});
    }
    ExportScan::Level &l = s.stack.back();
    if (!ScanName(l, name)) {
      s.stack.pop_back();
      continue;
    }
    std::string why;
    if (UnsafeHostName(name) || !FormPaths(l.rel.c_str(), name, p.get(), true, &why))
      continue;
    int idx = KELPO_LocateFile(klsh_ctx, p->image.c_str());
    if (idx < 0 || idx >= klsh_ctx->ents) continue;
    const KELPO_DirEntry_ds &e = klsh_ctx->root[idx];
    u16 flags = KELPO_GetU16(e.flags);
    if (flags & KELPO_FL_DIR) {
      std::string rel = p->rel;
      s.stack.push_back({ScanDirStart(rel), 0, rel});
      continue;
    }
    if (KELPO_Match2(s.pat, p->rel) != 1) continue;
    auto it = std::make_unique<KLSH_PipeItem>();
    it->file = true;
    it->rel = p->rel;
    it->host = p->host;
    it->image = p->image;
    const char *slash = std::strrchr(p->rel, '/');
    it->host_dir = slash ? std::string(p->rel, slash - p->rel) : "";
    // What a load of a plain file reads; a cached file is loaded from the
    // cache, so nothing is done ahead for it.
    it->decode = !KELPO_IsCached(klsh_ctx, p->image.c_str());
    it->kst.flags = flags;
    it->kst.method = KELPO_GetU16(e.method);
    it->kst.crc32 = KELPO_GetU32(e.crc32);
    it->kst.usize = KELPO_GetU32(e.usize);
    it->kst.csize = KELPO_GetU32(e.csize);
    u64 offs = KELPO_GetU64(e.offset);
    it->kst.offset = offs > 0x7FFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(offs);
    it->image_fd = fileno(klsh_ctx->fd);
    return it;
  }
}

// The host directory of relative path rel is there, made now if missing,
// with a directory at every step; false when anything else is in the way.
bool ScanDir(ExportScan &s, const std::string &rel) {
  if (rel.empty()) return true;
  auto known = s.dirs.find(rel);
  if (known != s.dirs.end()) return known->second;
  size_t slash = rel.rfind('/');
  bool ok = ScanDir(s, slash == std::string::npos ? "" : rel.substr(0, slash));
  if (ok) {
    char host[256];
    ok = Fits(std::snprintf(host, sizeof host, "%s/%s", klsh_rpwd, rel.c_str()),
              sizeof host);
    struct stat st;
    if (ok && lstat(host, &st) == 0)
      ok = S_ISDIR(st.st_mode);
    else if (ok)
      ok = mkdir(host, 0777) == 0;
  }
  s.dirs[rel] = ok;
  return ok;
}

// Queues scanned files while the pipe has room: a run at a time, once the
// pipe has room for a good part of one, so the workers are woken in runs.
void ScanAhead(ExportScan &s, KLSH_Pipe &pipe) {
  size_t room = s.done ? 0 : pipe.Room();
  if (room == 0 || (room < 16 && pipe.Size() > 0)) return;
  std::vector<std::unique_ptr<KLSH_PipeItem>> run;
  while (run.size() < room) {
    std::unique_ptr<KLSH_PipeItem> it = ScanNext(s);
    if (!it) {
      s.done = true;
      break;
    }
    int &n = s.hosts[it->host];
    it->may_write = it->decode && it->kst.usize < kWriteAhead && n == 0 &&
                    ScanDir(s, it->host_dir);
    n++;
    run.push_back(std::move(it));
  }
  pipe.PushRun(run);
  if (s.done) pipe.Close();
}

// The result of the look-ahead for the file the walk exports now, or null.
std::unique_ptr<KLSH_PipeItem> AheadFor(const EntryPaths &p) {
  if (!export_pipe) return nullptr;
  for (;;) {
    ScanAhead(*export_scan, *export_pipe);
    if (export_pipe->Size() == 0) return nullptr;
    std::unique_ptr<KLSH_PipeItem> it = export_pipe->Next();
    if (!it) return nullptr;  // a signal: the walk ends
    auto h = export_scan->hosts.find(it->host);
    if (h != export_scan->hosts.end() && --h->second == 0)
      export_scan->hosts.erase(h);
    if (it->image == p.image) return it;
  }
}

}  // namespace

void KLSH_Import(char **a) {
  if (!a || !a[0] || !klsh_ctx) return;
  done_files = 0;
  int threads = klsh_Threads();
  if (threads > 1 && a[1]) {
    // The walk and the reading run ahead; this thread commits in order.
    KLSH_Pipe pipe(
        klsh_Workers(threads, 2),
        [a](KLSH_Pipe &pp) {
          ImportWalk w{&pp};
          for (int i = 1; a[i] && !pp.Stopped(); i++) ImportWalk_R(w, "", a[i]);
        },
        klsh_ImageFd());
    if (pipe.Started()) {
      while (std::unique_ptr<KLSH_PipeItem> it = pipe.Next()) {
        if (klsh_interrupted) break;
        if (!it->file) {
          std::fputs(it->line.c_str(), stdout);
          continue;
        }
        // Not prepared: read here as at one thread, whole if it can be.
        ImportFile(it->rel.c_str(), it->host.c_str(), it->image.c_str(),
                   it->st, it->prepared ? &it->prep : nullptr, !it->prepared);
      }
      // The walk ran out of memory: the files it did not reach are not
      // passed over in silence.
      if (!klsh_interrupted && pipe.Lost()) throw std::bad_alloc();
      return;
    }
  }
  for (int i = 1; a[i] && !klsh_interrupted; i++) KLSH_Import_R("", a[i]);
}

void KLSH_Export(char **a) {
  if (!a || !a[0] || !klsh_ctx) return;
  done_files = 0;
  export_dirs.clear();
  std::unique_ptr<KLSH_Pipe> pipe;
  ExportScan scan;
  int threads = klsh_Threads();
  if (threads > 1 && a[1] && klsh_ctx->fd) {
    pipe = std::make_unique<KLSH_Pipe>(klsh_Workers(threads, 1), nullptr);
    if (pipe->Started()) {
      scan.pats = a;
      export_pipe = pipe.get();
      export_scan = &scan;
    }
  }
  // The look-ahead goes with this command, however it ends.
  struct Forget {
    ~Forget() {
      export_pipe = nullptr;
      export_scan = nullptr;
    }
  } forget;
  for (int i = 1; a[i] && !klsh_interrupted; i++) KLSH_Export_R("", a[i]);
}

void KLSH_Delete(char **a) {
  if (!a || !a[0] || !klsh_ctx) return;
  done_files = 0;
  for (int i = 1; a[i] && !klsh_interrupted; i++) KLSH_Delete_R("", a[i]);
}

void KLSH_Import_R(const char *path, const char *pat) {
  if (!klsh_ctx || !path || !pat) return;
  ImportWalk_R(ImportWalk{}, path, pat);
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
    if (KELPO_StatFile(klsh_ctx, p->image.c_str(), &st) < 0) continue;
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
    if (KELPO_StatFile(klsh_ctx, p->image.c_str(), &st) < 0) continue;
    if (st.flags & KELPO_FL_DIR) {
      KLSH_Delete_R(p->rel, pat);
      continue;
    }
    if (KELPO_Match2(pat, p->rel) == 1) {
      std::printf("%s\n", kelpo_Shown(p->rel).c_str());
      // Each removal is committed, so the command's end leaves it on disk
      // and a failed write is seen for the file it concerns.
      KELPO_ClearWriteError(klsh_ctx);
      if (KELPO_DeleteFile(klsh_ctx, p->image.c_str()) >= 0 &&
          KELPO_CommitRoot(klsh_ctx) < 0) {
        StopOnFailure(p->rel, KELPO_WriteError(klsh_ctx), "removed");
        return;
      }
      done_files++;
    }
  }
}
