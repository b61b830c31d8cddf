// kelpo_commit: the order in which the image file is changed, so that a
// write that fails (a full disk, an I/O error) or is cut short leaves the
// image as the last commit left it, or as the new commit makes it, and
// never as a mix that the next open refuses.
//
// Invariants kept with kelpo_image and kelpo_cache:
//  1. A block is written only into space that nothing on disk names: a
//     rewritten file, fragment or fragment table goes to a new place, and
//     its old place stays registered ("held") until the root commit that
//     writes the entry naming the new one has ended with the header.
//  2. Space that only the table in memory used (placed since the last root
//     commit, "fresh") is released at once.
//  3. A failed write leaves what it wrote unnamed (a new block is dropped
//     from the span map again) or, for the root table, the copy of the
//     image's table (KELPO_Private::disk) says exactly which bytes landed.
//  4. The first failure is kept with its host error for KELPO_WriteError.
//  5. The host may put the writes made since the last barrier
//     (kelpo_ImageSync) on disk in any order, some of them only, or torn,
//     should the machine stop. With KELPO_SYNC=commit a commit passes a
//     barrier before the write that makes what it wrote reachable, and
//     again at its end, before held space is released (and so may be
//     written over) and before it reports success: what a commit reports
//     done is on disk. By default the caller syncs (KELPO_SyncImage) when a
//     command ends, and the close does; the barriers that keep the whole
//     image readable (a table moved or grown) are passed either way.
// Every write of the image passes kelpo_ImageWrite, and every sync
// kelpo_Sync: the seams under which tests inject failures and record the
// writes and barriers of a session.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelpo_internal.h"

size_t (*kelpo_image_write_hook)(size_t n) = nullptr;
void (*kelpo_image_wrote_hook)(int fd, u64 offs, const void *data,
                               size_t n) = nullptr;
int (*kelpo_sync_hook)(int fd) = nullptr;

void kelpo_NoteWriteError(KELPO_Context *ctx, const char *what) {
  int err = errno ? errno : EIO;
  KELPO_Private *p = kelpo_Priv(ctx);
  if (!p || p->werr) return;
  p->werr = err;
  try {
    p->werr_what = what ? what : "";
  } catch (...) {
  }
}

namespace {

// The host descriptor of an unbuffered stream on a plain file, else -1.
// Such a stream holds no bytes of its own (every read and write passes
// straight through, after a seek), so positioned calls on its descriptor
// see and leave the same file as the stream's calls, and save the seek
// that each of those needs. Other streams (a test's cookie stream, a
// buffered one) keep the stream's calls.
int image_Direct(FILE *fd) {
  int h = fileno(fd);
  return h >= 0 && __fbufsize(fd) == 1 ? h : -1;
}

// Writes allow bytes at offs as fwrite on the unbuffered stream does: one
// host write after another until all are taken, and on a failed one the
// error with nothing counted as written. False on failure, errno set.
bool image_PWrite(int h, u64 offs, const void *data, size_t allow,
                  size_t *got) {
  const byte *p = static_cast<const byte *>(data);
  size_t done = 0;
  while (done < allow) {
    ssize_t r = pwrite(h, p + done, allow - done, (off_t)(offs + done));
    if (r < 0) {
      *got = 0;
      return false;
    }
    done += (size_t)r;
  }
  *got = done;
  return true;
}

}  // namespace

int kelpo_ImageWrite(KELPO_Context *ctx, u64 offs, const void *data, size_t n,
                     const char *what, size_t *wrote) {
  if (wrote) *wrote = 0;
  if (n == 0) return 0;
  FILE *fd = ctx->fd;
  size_t allow = kelpo_image_write_hook ? kelpo_image_write_hook(n) : n;
  if (allow > n) allow = n;
  size_t got = 0;
  KELPO_Private *p = ctx->priv;
  if (p) p->unsynced = true;  // also a failed write may have put bytes there
  errno = 0;
  bool ok = offs <= 0x7FFFFFFFu;
  int h = ok ? image_Direct(fd) : -1;
  bool error_seen = false;
  if (h >= 0) {
    if (allow) {
      ok = image_PWrite(h, offs, data, allow, &got);
      error_seen = !ok;
    }
  } else {
    ok = ok && std::fseek(fd, (long)offs, SEEK_SET) == 0;
    if (ok && allow) got = std::fwrite(data, 1, allow, fd);
    // Some streams (glibc's cookie streams) count a failed write as taken
    // and only raise the error flag.
    ok = ok && got == allow && !std::ferror(fd) && std::fflush(fd) == 0;
    error_seen = std::ferror(fd);
  }
  if (ok && allow < n) {
    errno = ENOSPC;  // the seam's injected failure
    ok = false;
  }
  if (wrote) *wrote = error_seen ? 0 : got;
  if (kelpo_image_wrote_hook && !error_seen && got)
    kelpo_image_wrote_hook(fileno(fd), offs, data, got);
  if (!ok) {
    if (p) p->known_end = -1;  // a part may have landed: asked again
    kelpo_NoteWriteError(ctx, what);
    std::clearerr(fd);
    return -1;
  }
  if (p && p->end_of == fd && p->known_end >= 0 &&
      (long long)(offs + n) > p->known_end)
    p->known_end = (long long)(offs + n);
  return 0;
}

int kelpo_Sync(int fd, bool data_only) {
  if (int seam = kelpo_sync_hook ? kelpo_sync_hook(fd) : 0; seam != 0)
    return seam < 0 ? -1 : 0;
  return data_only ? fdatasync(fd) : fsync(fd);
}

int kelpo_SyncDirOf(const char *path) {
  // Nothing allocated: a compaction calls this after its rename, where
  // running out of memory must not end it.
  char dir[4096];
  const char *cut = std::strrchr(path, '/');
  size_t n = cut ? (size_t)(cut - path) : 1;
  if (n >= sizeof dir) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (!cut)
    std::memcpy(dir, ".", 2);
  else if (n == 0)
    std::memcpy(dir, "/", 2);
  else {
    std::memcpy(dir, path, n);
    dir[n] = 0;
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = kelpo_Sync(fd, false);
  int err = errno;
  close(fd);
  errno = err;
  return rc;
}

int kelpo_ImageSync(KELPO_Context *ctx, const char *what) {
  KELPO_Private *p = ctx->priv;
  if (!ctx->fd || (p && !p->unsynced)) return 0;
  errno = 0;
  int h = fileno(ctx->fd);
  // A stream without a descriptor (a test's cookie stream) has nothing
  // below it to sync. The length the writes gave the file is data too.
  bool ok = std::fflush(ctx->fd) == 0 && (h < 0 || kelpo_Sync(h, true) == 0);
  if (!ok) {
    // Whether the writes reached the disk is unknown: they stay unsynced.
    kelpo_NoteWriteError(ctx, what);
    return -1;
  }
  if (p) p->unsynced = false;
  return 0;
}

bool kelpo_SyncEachCommit() {
  const char *s = std::getenv("KELPO_SYNC");
  return s && std::strcmp(s, "commit") == 0;
}

int KELPO_SyncImage(KELPO_Context *ctx) {
  if (!ctx) return -1;
  return kelpo_ImageSync(ctx, "the image");
}

int kelpo_ImagePad(KELPO_Context *ctx, u64 offs, const char *what) {
  static const byte zeros[65536] = {};
  FILE *fd = ctx->fd;
  errno = 0;
  long end = -1;
  int h = image_Direct(fd);
  KELPO_Private *p = ctx->priv;
  if (h >= 0 && p && p->end_of == fd && p->known_end >= 0) {
    // Only this context writes the locked image, and every write of it
    // passes kelpo_ImageWrite, which keeps the length up to date.
    end = (long)p->known_end;
  } else if (h >= 0) {
    struct stat st;
    if (fstat(h, &st) == 0) end = (long)st.st_size;
    if (p && end >= 0) {
      p->known_end = end;
      p->end_of = fd;
    }
  } else if (std::fseek(fd, 0, SEEK_END) == 0) {
    end = std::ftell(fd);
  }
  if (end < 0) {
    kelpo_NoteWriteError(ctx, what);
    return -1;
  }
  for (u64 at = (u64)end; at < offs;) {
    size_t n = (size_t)std::min<u64>(sizeof zeros, offs - at);
    if (kelpo_ImageWrite(ctx, at, zeros, n, what) < 0) return -1;
    at += n;
  }
  return 0;
}

void kelpo_Placed(KELPO_Context *ctx, u32 offs) {
  KELPO_Private *p = kelpo_Priv(ctx);
  if (!p || offs == 0) return;
  try {
    p->fresh.insert(offs);
  } catch (...) {
    // Not known as fresh: it is held when released, which only costs room.
  }
}

void kelpo_Release(KELPO_Context *ctx, u32 offs, u32 size) {
  if (offs == 0 || size == 0) return;
  u32 have = 0;
  if (!KELPO_LookupSpan(ctx, offs, &have) || have != size) return;
  KELPO_Private *p = kelpo_Priv(ctx);
  if (p && p->fresh.erase(offs)) {
    KELPO_DeleteSpan(ctx, offs);
    return;
  }
  if (!p) return;  // kept registered: space is lost, never shared
  try {
    p->held.emplace_back(offs, size);
  } catch (...) {
  }
}

void kelpo_Committed(KELPO_Context *ctx) {
  KELPO_Private *p = kelpo_Priv(ctx);
  if (!p) return;
  for (auto [offs, size] : p->held) {
    u32 have = 0;
    if (KELPO_LookupSpan(ctx, offs, &have) && have == size)
      KELPO_DeleteSpan(ctx, offs);
  }
  p->held.clear();
  p->fresh.clear();
}

const char *KELPO_WriteError(KELPO_Context *ctx) {
  if (!ctx || !ctx->priv || !ctx->priv->werr) return nullptr;
  return std::strerror(ctx->priv->werr);
}

void KELPO_ClearWriteError(KELPO_Context *ctx) {
  if (!ctx || !ctx->priv) return;
  ctx->priv->werr = 0;
  ctx->priv->werr_what.clear();
}
