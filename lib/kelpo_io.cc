// File handles: a KELPO_FILE is a position on a cache record. Reads and
// writes work on the record's buffer in memory; the image is read when the
// file is opened and written when a handle is closed (or the record is
// evicted, or the image committed).
//
// Invariants: a handle counts in its record's nopen from open to close, so
// the record outlives it (an orphan record, dropped while open, is freed by
// its last close and never written). Every position touched lies inside
// [0, bsize) of a non-null buffer; a file never grows past 2^31 - 1 bytes.
// After a write the capacity exceeds the file's length, and for a fragmented
// record it spans n_frag whole fragments.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "kelpo_internal.h"

namespace {

constexpr u64 kLimit = 0x7FFFFFFFu;     // the format's largest file
constexpr u64 kMaxBuffer = 0x80000000u;  // capacity needed for kLimit bytes
constexpr size_t kMaxPath = 255;         // longest path a walk can form
// Most fragments a file may have: the commit encodes its table (32 bytes a
// fragment) only up to 2^30 - 1 bytes.
constexpr u64 kMaxFrags = 0x3FFFFFFFu / 32;

// Opens the file from scratch: unsaved contents are dropped, the entry is
// made or emptied and loaded empty.
KELPO_CacheFile *io_Recreate(KELPO_Context *ctx, const char *key,
                             const char *shown) {
  int idx = KELPO_LocateFile(ctx, key);
  // Emptying a directory's entry would cut its whole subtree loose.
  bool dir = idx >= 0 && idx < ctx->ents &&
             (KELPO_GetU16(ctx->root[idx].flags) & KELPO_FL_DIR);
  // Noted first: an open that fails after emptying the entry (no record to
  // load it into) gives the file back what it held.
  KELPO_Kept kept;
  KELPO_KeepFile(ctx, key, &kept);
  KELPO_DropCache(ctx, key);
  int made = dir ? -1 : KELPO_CreateFile(ctx, key);
  if (made < 0) {
    std::printf("Can't create entry for %s\n", kelpo_Shown(shown).c_str());
    return nullptr;
  }
  // The entry just made or emptied is the one the path names now.
  KELPO_CacheFile *c = kelpo_GetCacheAt(ctx, key, made);
  if (!c || !c->buffer) {
    std::printf("Can't get cache for %s\n", kelpo_Shown(shown).c_str());
    if (kept.idx >= 0)
      KELPO_RevertFile(ctx, key, &kept);
    else if (idx < 0)
      KELPO_DeleteFile(ctx, key);  // a file new to the image stays absent
    return nullptr;
  }
  return c;
}

KELPO_CacheFile *io_Open(KELPO_Context *ctx, const char *name, char mode) {
  std::string key = kelpo_CacheKey(name);
  if (key.size() > kMaxPath) {
    std::printf("Name too long: %s...\n",
                kelpo_Shown(std::string_view(name).substr(0, 32)).c_str());
    return nullptr;
  }
  KELPO_CacheFile *c;
  switch (mode) {
    case 'r':
      c = KELPO_GetCache(ctx, key.c_str());
      // A record that failed its check has no contents; the loader said so.
      return c && c->buffer ? c : nullptr;
    case 'w':
      return io_Recreate(ctx, key.c_str(), name);
    case 'a':
      c = KELPO_GetCache(ctx, key.c_str());
      if (c) return c->buffer ? c : nullptr;
      // Only a missing file is made: a damaged one is never reset.
      if (KELPO_LocateFile(ctx, key.c_str()) >= 0) return nullptr;
      return io_Recreate(ctx, key.c_str(), name);
    default:
      return nullptr;
  }
}

// Grows the buffer (and fragment array) of c so that end bytes fit, by the
// rule of half the logical size at a time. 0; -2 when a fragmented file
// would need more fragments than its table can list; -1 with nothing
// changed but possibly a larger zeroed capacity.
int io_Grow(KELPO_CacheFile *c, u64 end) {
  u64 need = 0, F = 0;
  if (c->frag) {
    if (c->frag_bits < 0 || c->frag_bits > 30) return -1;
    F = 1ull << c->frag_bits;
    need = (std::max<u64>(c->lsize, end) + F - 1) / F;
    if (need > kMaxFrags) return -2;
    if (need * F > kMaxBuffer) return -1;
  }
  u64 nb = c->bsize;
  if (end >= c->bsize) {
    // Half of an lsize of 0 or 1 is nothing: grow from the capacity then.
    nb = c->lsize >= 2 ? c->lsize : c->bsize;
    if (nb < 2) nb = 4096;
    while (nb <= end) nb += nb / 2;
    if (nb > kMaxBuffer) nb = kMaxBuffer;
  }
  if (need * F > nb) nb = need * F;
  if (nb > c->bsize) {
    auto *b = static_cast<byte *>(std::realloc(c->buffer, nb));
    if (!b) return -1;
    std::memset(b + c->lsize, 0, nb - c->lsize);
    c->buffer = b;
    c->bsize = (u32)nb;
  }
  if (c->frag && need > (u64)c->m_frag) {
    u64 m = c->m_frag + c->m_frag / 2;
    if (m < need) m = need;
    auto *f = static_cast<KELPO_FragSpan *>(
        std::realloc(c->frag, m * sizeof(KELPO_FragSpan)));
    if (!f) return -1;
    c->frag = f;
    c->m_frag = (int)m;
  }
  return 0;
}

// New fragments past the old end (the file was old_lsize bytes long) are
// marked for writing, and so is every fragment the bytes [pos, end) touch.
void io_MarkFrags(KELPO_CacheFile *c, u32 old_lsize, u64 pos, u64 end) {
  u64 F = 1ull << c->frag_bits;
  int need = (int)((c->lsize + F - 1) / F);
  // A short (or empty) last fragment followed by new ones becomes a whole
  // one even where no byte of it was written: its length and checksum
  // change.
  if (need > c->n_frag && c->n_frag > 0 && old_lsize < (u64)c->n_frag * F)
    c->frag[c->n_frag - 1].flags |= 1;
  for (int i = c->n_frag; i < need; i++) {
    c->frag[i] = KELPO_FragSpan{};
    c->frag[i].flags = 1;
  }
  if (need > c->n_frag) c->n_frag = need;
  if (end > pos)
    for (u64 i = pos / F; i <= (end - 1) / F; i++) c->frag[i].flags |= 1;
}

void io_FreeOrphan(KELPO_Context *ctx, KELPO_CacheFile *c) {
  std::free(c->buffer);
  std::free(c->frag);
  std::free(c->path);
  KELPO_FreeCache(ctx, c);
}

}  // namespace

KELPO_FILE *KELPO_OpenFile(KELPO_Context *ctx, const char *name,
                           const char *mode) {
  if (!ctx || !name || !mode || !ctx->root) return nullptr;
  while (*name == '/') name++;
  if (!*name) return nullptr;
  try {
    // The handle first: an open for writing has emptied or made the entry
    // by the time the record is there, and must not then fail.
    auto fd = std::make_unique<KELPO_FILE>(KELPO_FILE{ctx, nullptr, 0});
    KELPO_CacheFile *c = io_Open(ctx, name, mode[0]);
    if (!c) return nullptr;
    fd->cache = c;
    fd->offs = mode[0] == 'a' ? (int)c->lsize : 0;
    c->nopen++;
    return fd.release();
  } catch (const std::bad_alloc &) {
    std::printf("KELPO_OpenFile: Out of memory (%s)\n", kelpo_Shown(name).c_str());
    return nullptr;
  }
}

int KELPO_Close(KELPO_FILE *fd) {
  if (!fd) return -1;
  KELPO_Context *ctx = fd->ctx;
  KELPO_CacheFile *c = fd->cache;
  int rc = 0;
  if (c) {
    if (!c->orphan && KELPO_CommitCache(ctx, c) < 0) rc = -1;
    if (c->nopen > 0) c->nopen--;
    if (c->orphan && c->nopen == 0) io_FreeOrphan(ctx, c);
  }
  // Contents that could not be written leave the table alone: committing
  // it would name their file emptied (or made) without them, and the caller
  // could no longer give the file back what it held (KELPO_RevertFile).
  if (rc == 0 && KELPO_CommitRoot(ctx) < 0) rc = -1;
  delete fd;
  return rc;
}

int KELPO_Read(KELPO_FILE *fd, void *buf, int sz) {
  if (!fd || !fd->cache || !buf || sz <= 0) return 0;
  KELPO_CacheFile *c = fd->cache;
  KELPO_MoveFrontMRU(fd->ctx, c);
  if (!c->buffer || fd->offs < 0) return 0;
  u32 pos = (u32)fd->offs;
  u32 end = c->lsize < c->bsize ? c->lsize : c->bsize;
  if (pos >= end) return 0;
  u32 n = end - pos < (u32)sz ? end - pos : (u32)sz;
  std::memcpy(buf, c->buffer + pos, n);
  fd->offs += (int)n;
  return (int)n;
}

int KELPO_Write(KELPO_FILE *fd, const void *buf, int sz) {
  if (!fd || !fd->cache || sz < 0 || (sz > 0 && !buf)) return -1;
  KELPO_CacheFile *c = fd->cache;
  if (!c->buffer) return -1;  // contents failed their check
  KELPO_MoveFrontMRU(fd->ctx, c);
  u64 pos = fd->offs < 0 ? kLimit + 1 : (u64)fd->offs;
  u64 end = pos + (u64)sz;
  if (end > kLimit) {
    std::printf("KELPO_Write: %s would pass 2 GiB\n", kelpo_Shown(c->path).c_str());
    return -1;
  }
  if (int g = io_Grow(c, end); g < 0) {
    if (g == -2)
      std::printf("KELPO_Write: %s would need more than %d fragments\n",
                  kelpo_Shown(c->path).c_str(), (int)kMaxFrags);
    else
      std::printf("KELPO_Write: Out of memory (%s)\n", kelpo_Shown(c->path).c_str());
    return -1;
  }
  kelpo_ForgetPrepared(fd->ctx, c);
  u32 old_lsize = c->lsize;
  if (pos > c->lsize) std::memset(c->buffer + c->lsize, 0, pos - c->lsize);
  if (end > c->lsize) kelpo_CacheSized(fd->ctx, c, (u32)end);
  if (c->frag) io_MarkFrags(c, old_lsize, pos, end);
  if (sz > 0) std::memcpy(c->buffer + pos, buf, (size_t)sz);
  c->dirty = 1;
  c->failed = 0;  // new contents: worth another try
  fd->offs = (int)end;
  return sz;
}

u32 KELPO_Seek(KELPO_FILE *fd, u32 offs, int rel) {
  if (!fd) return 0;
  u32 p = (u32)fd->offs;
  switch (rel) {
    case 0: p = offs; break;
    case 1: p += offs; break;
    case 2: p = (fd->cache ? fd->cache->lsize : 0) + offs; break;
    default: break;
  }
  fd->offs = (int)p;  // beyond 2 GiB reads as negative: refused on use
  return p;
}

u32 KELPO_Tell(KELPO_FILE *fd) { return fd ? (u32)fd->offs : 0; }

int KELPO_WritePrepared(KELPO_FILE *fd, KELPO_Prepared *p) {
  if (!fd || !fd->cache || !p || (p->lsize && !p->contents) ||
      p->lsize > kLimit)
    return -1;
  KELPO_Context *ctx = fd->ctx;
  KELPO_CacheFile *c = fd->cache;
  // Only contents that become the whole file keep their prepared form.
  bool whole = c->buffer && !c->frag && c->lsize == 0 && fd->offs == 0;
  if (whole && p->contents && p->cap > p->lsize) {
    // What KELPO_Write would leave, without the copy.
    KELPO_MoveFrontMRU(ctx, c);
    kelpo_ForgetPrepared(ctx, c);
    std::free(c->buffer);
    c->buffer = p->contents.release();
    c->bsize = p->cap;
    kelpo_CacheSized(ctx, c, p->lsize);
    c->dirty = 1;
    c->failed = 0;
    fd->offs = (int)p->lsize;
  } else if (KELPO_Write(fd, p->contents.get(), (int)p->lsize) < 0) {
    return -1;
  }
  if (whole) {
    try {
      KELPO_Prepared &f = kelpo_Priv(ctx)->prepared[c];
      f.lsize = p->lsize;
      f.enc = std::move(p->enc);
      f.n = p->n;
      f.method = p->method;
      f.overflow = p->overflow;
      f.crc = p->crc;
    } catch (const std::bad_alloc &) {  // the commit works it out itself
    }
  }
  return (int)p->lsize;
}
