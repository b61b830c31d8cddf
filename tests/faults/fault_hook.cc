// Linked into kelposh_fault, a test build of the shell: installs a failure
// under every write of the image, or under the host's reads and writes,
// steered by the environment, so tests can run a real session with its k-th
// write (or host call) failing.
//   KELPO_FAULT_AT=k      the k-th image write (from 1) fails
//   KELPO_FAULT_MODE=fail nothing of it lands | short: its first half lands
//   KELPO_FAULT_FROM=1    every write after it fails too (a full disk)
//   KELPO_FAULT_COUNT=p   at exit, the number of image writes goes to file p
//   KELPO_RENAME_AT=k     just before the k-th image write, host path
//                         KELPO_RENAME_FROM is renamed KELPO_RENAME_TO: the
//                         host changing under a walk at a known point
//   KELPO_TERM_OPENING=n  SIGTERM is raised just before host file n, named
//                         for an add, is opened: a signal that comes after
//                         the command's last look at it
//   KELPO_SYNC_FAIL_AT=k  the k-th sync (from 1, of any file) fails (EIO)
//   KELPO_SYNC_COUNT=p    at exit, the number of syncs goes to file p
//   KELPO_RECORD=p        every image write that lands and every sync is
//                         appended to file p, in order, as records
//                         'W' ino offs n <n bytes> and 'S' ino (the
//                         numbers u64, host order; ino the file's inode)
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelpo_internal.h"
#include "kelposh.h"

namespace {

long at = 0;
bool short_write = false;
bool from_on = false;
long count = 0;
const char *count_file = nullptr;
long rename_at = 0;
long sync_fail_at = 0;
long syncs = 0;
const char *sync_count_file = nullptr;
FILE *record = nullptr;

u64 Inode(int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 ? (u64)st.st_ino : 0;
}

void Record(char kind, int fd, u64 offs, const void *data, size_t n) {
  if (!record) return;
  u64 head[3] = {Inode(fd), offs, (u64)n};
  std::fputc(kind, record);
  std::fwrite(head, sizeof head[0], kind == 'W' ? 3 : 1, record);
  if (kind == 'W') std::fwrite(data, 1, n, record);
  std::fflush(record);
}

void Wrote(int fd, u64 offs, const void *data, size_t n) {
  Record('W', fd, offs, data, n);
}

// The tests look at the order of writes and barriers, not at a disk: the
// host's sync is left out, which keeps the runs fast.
int Sync(int fd) {
  if (++syncs == sync_fail_at) {
    errno = EIO;
    return -1;
  }
  Record('S', fd, 0, nullptr, 0);
  return 1;
}

size_t Hook(size_t n) {
  ++count;
  if (count == rename_at)
    std::rename(std::getenv("KELPO_RENAME_FROM"), std::getenv("KELPO_RENAME_TO"));
  if (at <= 0 || count < at) return n;
  if (count == at) return short_write ? n / 2 : 0;
  return from_on ? 0 : n;
}

void TermOpening(const char *name) {
  const char *at = std::getenv("KELPO_TERM_OPENING");
  if (at && std::strcmp(at, name) == 0) std::raise(SIGTERM);
}

void SaveCount() {
  auto save = [](const char *path, long n) {
    if (!path) return;
    if (FILE *f = std::fopen(path, "w")) {
      std::fprintf(f, "%ld\n", n);
      std::fclose(f);
    }
  };
  save(count_file, count);
  save(sync_count_file, syncs);
}

const bool installed = [] {
  if (const char *s = std::getenv("KELPO_FAULT_AT")) at = std::atol(s);
  if (const char *s = std::getenv("KELPO_FAULT_MODE"))
    short_write = std::strcmp(s, "short") == 0;
  if (const char *s = std::getenv("KELPO_FAULT_FROM")) from_on = s[0] == '1';
  count_file = std::getenv("KELPO_FAULT_COUNT");
  if (const char *s = std::getenv("KELPO_RENAME_AT");
      s && std::getenv("KELPO_RENAME_FROM") && std::getenv("KELPO_RENAME_TO"))
    rename_at = std::atol(s);
  if (const char *s = std::getenv("KELPO_SYNC_FAIL_AT")) sync_fail_at = std::atol(s);
  sync_count_file = std::getenv("KELPO_SYNC_COUNT");
  if (const char *s = std::getenv("KELPO_RECORD")) record = std::fopen(s, "wb");
  kelpo_image_write_hook = Hook;
  kelpo_image_wrote_hook = Wrote;
  kelpo_sync_hook = Sync;
  klsh_host_open_hook = TermOpening;
  std::atexit(SaveCount);
  return true;
}();

}  // namespace

// --- the host side ----------------------------------------------------------
// Host files and directories below KELPO_HOST_DIR (the image and the terminal
// lie outside it) go through these stand-ins for the C library's calls, which
// the shell's own code reaches first; streams on such files are made of the
// same calls (fopencookie), as the library's stdio does not call them.
//   KELPO_HOST_DIR=d      the host tree the faults and counts apply to
//   KELPO_HOST_OP=o       read, write, close, mkdir, opendir or readdir
//   KELPO_HOST_NAME=rel   count only the calls on d/rel (else every one)
//   KELPO_HOST_AT=k       the k-th such call fails
//   KELPO_HOST_ERR=e      EIO (default), ENOSPC, EINTR, or short: a read or
//                         write of 2 bytes or more moves only its first half
//   KELPO_HOST_FROM=1     every such call after it fails too
//   KELPO_HOST_COUNT=p    at exit, the number of such calls goes to file p
//   KELPO_HOST_HITS=p     at exit, "REL J" for every call made to fail, J
//                         its place among the calls of that op on REL
namespace host {

enum Op { kRead, kWrite, kClose, kMkdir, kOpendir, kReaddir, kNone };
const char *const kOpNames[] = {"read", "write", "close",
                                "mkdir", "opendir", "readdir"};

std::string top;  // with a trailing "/"; empty: nothing is steered
Op op = kNone;
std::string name;
long at = 0;
int err = EIO;
bool halve = false;
bool from_on = false;
const char *count_file = nullptr, *hits_file = nullptr;

std::mutex mu;
long calls = 0;
std::map<std::string, long> per_name;
std::vector<std::string> hits;

// The host tree's path relative to top ("" for top itself), or false.
bool Below(std::string path, std::string *rel) {
  if (path.empty()) return false;
  if (path[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return false;
    path = std::string(cwd) + "/" + path;
  }
  path = std::filesystem::path(path).lexically_normal().string();  // "a/../b"
  if (path + "/" == top) {
    rel->clear();
    return true;
  }
  if (path.compare(0, top.size(), top) != 0) return false;
  *rel = path.substr(top.size());
  return true;
}

bool FdBelow(int fd, std::string *rel) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  // Pipes and sockets ("pipe:[N]") are never below it.
  if (n <= 0 || path[0] != '/') return false;
  return Below(std::string(path, static_cast<size_t>(n)), rel);
}

// Whether this call fails: 0 when it goes ahead (with *n perhaps halved),
// else the errno it fails with.
int Decide(Op o, const std::string &rel, size_t *n = nullptr) {
  if (o != op || (!name.empty() && rel != name)) return 0;
  std::lock_guard<std::mutex> lk(mu);
  long k = ++calls;
  long j = ++per_name[rel];
  if (at <= 0 || k < at || (k > at && !from_on)) return 0;
  hits.push_back(rel + " " + std::to_string(j));
  if (!halve) return err;
  if (n && *n >= 2) *n /= 2;
  return 0;
}

template <typename F>
F Real(const char *sym) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, sym));
}

ssize_t RealRead(int fd, void *buf, size_t n) {
  static auto real = Real<ssize_t (*)(int, void *, size_t)>("read");
  return real(fd, buf, n);
}
ssize_t RealWrite(int fd, const void *buf, size_t n) {
  static auto real = Real<ssize_t (*)(int, const void *, size_t)>("write");
  return real(fd, buf, n);
}
int RealClose(int fd) {
  static auto real = Real<int (*)(int)>("close");
  return real(fd);
}

// A stream on a host file, made of the calls above. A write is repeated
// until all of it is written, as the library's own streams do.
ssize_t CookieRead(void *c, char *buf, size_t n) {
  return read(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, n);
}
ssize_t CookieWrite(void *c, const char *buf, size_t n) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(c));
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return done ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}
int CookieSeek(void *c, off64_t *off, int whence) {
  off64_t at = lseek64(static_cast<int>(reinterpret_cast<intptr_t>(c)), *off,
                       whence);
  if (at < 0) return -1;
  *off = at;
  return 0;
}
int CookieClose(void *c) {
  return close(static_cast<int>(reinterpret_cast<intptr_t>(c)));
}

void Save() {
  std::lock_guard<std::mutex> lk(mu);
  if (count_file) {
    if (FILE *f = std::fopen(count_file, "w")) {
      std::fprintf(f, "%ld\n", calls);
      std::fclose(f);
    }
  }
  if (hits_file) {
    if (FILE *f = std::fopen(hits_file, "w")) {
      for (const std::string &h : hits) std::fprintf(f, "%s\n", h.c_str());
      std::fclose(f);
    }
  }
}

const bool installed = [] {
  const char *d = std::getenv("KELPO_HOST_DIR");
  const char *o = std::getenv("KELPO_HOST_OP");
  if (!d || !d[0] || !o) return false;
  top = std::string(d) + "/";
  for (int i = 0; i < kNone; i++)
    if (std::strcmp(o, kOpNames[i]) == 0) op = static_cast<Op>(i);
  if (const char *s = std::getenv("KELPO_HOST_NAME")) name = s;
  if (const char *s = std::getenv("KELPO_HOST_AT")) at = std::atol(s);
  if (const char *s = std::getenv("KELPO_HOST_ERR")) {
    if (std::strcmp(s, "ENOSPC") == 0) err = ENOSPC;
    if (std::strcmp(s, "EINTR") == 0) err = EINTR;
    halve = std::strcmp(s, "short") == 0;
  }
  if (const char *s = std::getenv("KELPO_HOST_FROM")) from_on = s[0] == '1';
  count_file = std::getenv("KELPO_HOST_COUNT");
  hits_file = std::getenv("KELPO_HOST_HITS");
  std::atexit(Save);
  return true;
}();

}  // namespace host

extern "C" {

ssize_t read(int fd, void *buf, size_t n) {
  std::string rel;
  if (host::op == host::kRead && host::FdBelow(fd, &rel)) {
    if (int e = host::Decide(host::kRead, rel, &n)) {
      errno = e;
      return -1;
    }
  }
  return host::RealRead(fd, buf, n);
}

ssize_t write(int fd, const void *buf, size_t n) {
  std::string rel;
  if (host::op == host::kWrite && host::FdBelow(fd, &rel)) {
    if (int e = host::Decide(host::kWrite, rel, &n)) {
      errno = e;
      return -1;
    }
  }
  return host::RealWrite(fd, buf, n);
}

// Closed all the same, as the host closes a descriptor whose close reports
// an error.
int close(int fd) {
  std::string rel;
  int e = 0;
  if (host::op == host::kClose && host::FdBelow(fd, &rel))
    e = host::Decide(host::kClose, rel);
  int rc = host::RealClose(fd);
  if (e) {
    errno = e;
    return -1;
  }
  return rc;
}

int mkdir(const char *path, mode_t mode) {
  static auto real = host::Real<int (*)(const char *, mode_t)>("mkdir");
  std::string rel;
  if (host::op == host::kMkdir && host::Below(path, &rel)) {
    if (int e = host::Decide(host::kMkdir, rel)) {
      errno = e;
      return -1;
    }
  }
  return real(path, mode);
}

DIR *opendir(const char *path) {
  static auto real = host::Real<DIR *(*)(const char *)>("opendir");
  std::string rel;
  if (host::op == host::kOpendir && host::Below(path, &rel)) {
    if (int e = host::Decide(host::kOpendir, rel)) {
      errno = e;
      return nullptr;
    }
  }
  return real(path);
}

struct dirent *readdir(DIR *d) {
  static auto real = host::Real<struct dirent *(*)(DIR *)>("readdir");
  std::string rel;
  if (host::op == host::kReaddir && host::FdBelow(dirfd(d), &rel)) {
    if (int e = host::Decide(host::kReaddir, rel)) {
      errno = e;
      return nullptr;
    }
  }
  return real(d);
}

FILE *fdopen(int fd, const char *mode) {
  static auto real = host::Real<FILE *(*)(int, const char *)>("fdopen");
  std::string rel;
  if (host::op == host::kNone || !host::FdBelow(fd, &rel)) return real(fd, mode);
  cookie_io_functions_t io = {host::CookieRead, host::CookieWrite,
                              host::CookieSeek, host::CookieClose};
  return fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), mode,
                     io);
}

}  // extern "C"
