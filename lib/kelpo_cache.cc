// File cache: the whole contents of each file in use, one KELPO_CacheFile
// record per file, taken from a pool of 1024 records (ctx->cachebuf, made on
// first use) and kept in 4096 hash buckets by path (ctx->hash) and in one
// most-recently-used list (ctx->mru). Here also live loading a plain or
// inline file from its directory entry and committing a record back into
// the image's data area, and the record linking, positioned reads and block
// placement that fragmented files (kelpo_cache_frag.cc) share.
//
// Invariants: a record in use is in exactly one bucket (that of its path) and
// in the MRU list, unless it is an orphan: dropped while handles were open,
// out of both, never committed, freed when its last handle closes. A free
// record is zero but for its free-list link. A record with open handles
// (nopen > 0) is never freed by eviction, nor is one whose commit failed.
// A record's path is the stored form of the file's path (kelpo_CacheKey:
// one "/" between components, long components shortened as the directory
// keeps them), so one file has one record whatever spelling opened it.
// buffer is null only after a failed check, and then the record is never
// written; otherwise bsize > lsize. A placed record (offs and size non-zero)
// owns the span at offs in the space map; offs is 0 while the file holds no
// bytes in the image.
//
// On disk a plain file is one block at its entry's offset, csize bytes long:
// usize bytes stored (method 0) or a raw deflate stream (8; 9 read alike),
// checked by crc32 of the contents (started from 0xFFFFFFFF, not inverted).
// An inline file (flag 4) keeps up to 20 bytes in its entry, from crc32 on.
// An entry's kind is kelpo_EntryKind's, as in every unit. Contents are read
// inside the entry's own block only, and never decoded to more than the
// block can hold; an entry the open refused (KELPO_Private::refused) is not
// loaded while it stands.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "deflate.h"
#include "inflate.h"
#include "kelpo_internal.h"

// The encoder used for whole files; tests replace it to drive the
// nine-tenths rule and the overflow path with exact lengths.
int (*kelpo_cache_encode)(const byte *ibuf, byte *obuf, int isz,
                          int osz) = QXZ2_EncodeStream;

namespace {

constexpr int kPool = 1024;
constexpr u32 kLimit = 0x7FFFFFFFu;   // every file and block ends below 2 GiB
constexpr u64 kInflateRatio = 1032;   // most a deflate stream can expand
constexpr int kKeepAlways = 7;        // head positions never evicted
constexpr int kKeepMost = 511;        // records left after an eviction run
constexpr long long kKeepBytes = 0xFFFFFF;

// The list's figures, when they are kept.
KELPO_Private *cache_Counts(KELPO_Context *ctx) {
  KELPO_Private *p = ctx->priv;
  return p && p->counts_kept ? p : nullptr;
}

bool cache_Linked(const KELPO_Context *ctx, const KELPO_CacheFile *cur) {
  return cur->prev || ctx->mru == cur;
}

void cache_UnlinkMRU(KELPO_Context *ctx, KELPO_CacheFile *cur) {
  if (KELPO_Private *p = cache_Counts(ctx); p && cache_Linked(ctx, cur)) {
    p->mru_count--;
    p->mru_bytes -= cur->lsize;
    if (p->mru_tail == cur) p->mru_tail = cur->prev;
  }
  if (cur->prev) {
    cur->prev->next = cur->next;
  } else if (ctx->mru == cur) {
    ctx->mru = cur->next;
  }
  if (cur->next) cur->next->prev = cur->prev;
  cur->next = cur->prev = nullptr;
}

// Out of the table (the caller has unlinked it from its bucket): freed, or
// kept as an orphan while handles still refer to it.
void cache_Retire(KELPO_Context *ctx, KELPO_CacheFile *cur) {
  cache_UnlinkMRU(ctx, cur);
  cur->hnext = nullptr;
  if (cur->nopen > 0) {
    cur->orphan = 1;
    return;
  }
  std::free(cur->buffer);
  std::free(cur->frag);
  std::free(cur->path);
  KELPO_FreeCache(ctx, cur);
}

// Unlinks and frees a record whose load failed before it was handed out.
void cache_Abandon(KELPO_Context *ctx, KELPO_CacheFile *cur) {
  KELPO_CacheFile **pp = &ctx->hash[KELPO_HashName(cur->path)];
  while (*pp && *pp != cur) pp = &(*pp)->hnext;
  if (*pp) *pp = cur->hnext;
  cache_Retire(ctx, cur);
}

// --- loading ----------------------------------------------------------------

// Checks a plain or inline entry before anything is cached. 0, or -1 after
// one line.
int cache_CheckEntry(KELPO_Context *ctx, const char *name,
                     const KELPO_DirEntry_ds *e) {
  u16 method = KELPO_GetU16(e->method);
  if (kelpo_EntryKind(*e) == kelpo_KindInline) {
    if (method > 20) {
      std::printf("KELPO_GetCache: Bad inline length %d (%s)\n", method, kelpo_Shown(name).c_str());
      return -1;
    }
    return 0;
  }
  if (method != 0 && method != 8 && method != 9) {
    std::printf("KELPO_GetCache: Unknown method %d (%s)\n", method, kelpo_Shown(name).c_str());
    return -1;
  }
  // The block is the entry's csize bytes at its 64-bit offset: contents
  // are read inside it or not at all.
  u64 offs = KELPO_GetU64(e->offset);
  u32 usize = KELPO_GetU32(e->usize), csize = KELPO_GetU32(e->csize);
  if (usize > kLimit ||
      (csize && (offs < 64 || offs > kLimit || offs + csize > ctx->eof))) {
    std::printf("KELPO_GetCache: Block beyond end of image (%s)\n", kelpo_Shown(name).c_str());
    return -1;
  }
  // Stored contents are their block; a deflate stream cannot decode to more
  // than ~1032 times its length.
  if ((method == 0 && usize > csize) ||
      (method != 0 && usize > (u64)csize * kInflateRatio + 1024)) {
    std::printf("KELPO_GetCache: Bad sizes %u/%u (%s)\n", usize, csize, kelpo_Shown(name).c_str());
    return -1;
  }
  return 0;
}

// Reads the contents of a plain block into buf (usize bytes, zeros where a
// deflated block of length 0 decodes to nothing): stored bytes as they
// are, a deflate stream decoded. read(at, dst, n) gives 0, or -1 when the
// image gave fewer bytes. 0, -1 on a short read, -2 without memory.
template <class Read>
int cache_ReadBlock(Read read, u64 at, u32 csize, u32 usize, u16 method,
                    byte *buf) {
  if (method == 0) return read(at, buf, usize);
  if (!csize) return 0;
  std::unique_ptr<byte[]> enc(new (std::nothrow) byte[csize]);
  if (!enc) return -2;
  if (read(at, enc.get(), csize) < 0) return -1;
  QXUNZ_DecodeStream(enc.get(), buf, (int)csize, (int)usize);
  return 0;
}

u64 cache_Capacity(u32 lsize) { return ((u64)lsize + 6144) & ~(u64)4095; }

// Fills a linked record from a checked plain entry. 0, or -1 after one line
// (the record is then to be abandoned). A checksum mismatch is 0 with the
// buffer gone.
int cache_Fill(KELPO_Context *ctx, KELPO_CacheFile *cur,
               const KELPO_DirEntry_ds *e) {
  u16 method = KELPO_GetU16(e->method);
  cur->offs = (u32)KELPO_GetU64(e->offset);
  cur->size = KELPO_GetU32(e->csize);
  kelpo_CacheSized(ctx, cur, KELPO_GetU32(e->usize));
  cur->method = (byte)method;
  if (!cur->size) cur->offs = 0;  // no block: nothing registered for it
  u64 bsize = cache_Capacity(cur->lsize);
  cur->buffer = static_cast<byte *>(std::calloc(bsize, 1));
  if (!cur->buffer) {
    std::printf("KELPO_GetCache: Out of memory (%s)\n", kelpo_Shown(cur->path).c_str());
    return -1;
  }
  cur->bsize = (u32)bsize;
  auto read = [ctx](u64 at, byte *dst, u32 n) {
    return kelpo_CacheReadAt(ctx, at, dst, n);
  };
  int r = cache_ReadBlock(read, KELPO_GetU64(e->offset), cur->size, cur->lsize,
                          method, cur->buffer);
  if (r == -2) {
    std::printf("KELPO_GetCache: Out of memory (%s)\n", kelpo_Shown(cur->path).c_str());
    return -1;
  }
  if (r < 0) {
    std::printf("KELPO_GetCache: Short read (%s)\n", kelpo_Shown(cur->path).c_str());
    return -1;
  }
  if (method == 0) return 0;  // stored bytes are not checked
  u32 crc = KELPO_CRC32(cur->buffer, (int)cur->lsize, 0xFFFFFFFFu);
  u32 want = KELPO_GetU32(e->crc32);
  if (crc != want) {
    std::printf("KELPO_GetCache: Decode CRC Problem (%08X!=%08X)\n", crc,
                want);
    std::free(cur->buffer);
    cur->buffer = nullptr;
    cur->bsize = 0;
  }
  return 0;
}

// Fills a linked record from the contents offered for it, when the offer
// is for this file and its entry still reads as it did then. False when
// there is none such; the offer is gone either way.
bool cache_TakeOffered(KELPO_Context *ctx, KELPO_CacheFile *cur,
                       const KELPO_DirEntry_ds *e) {
  KELPO_Private *pv = ctx->priv;
  if (!pv || !pv->offered.contents) return false;
  const KELPO_STAT &st = pv->offered_st;
  bool same = pv->offered_key == cur->path &&
              KELPO_GetU64(e->offset) == st.offset &&
              KELPO_GetU32(e->csize) == st.csize &&
              KELPO_GetU32(e->usize) == st.usize &&
              KELPO_GetU16(e->method) == st.method &&
              KELPO_GetU32(e->crc32) == st.crc32 &&
              pv->offered.lsize == st.usize &&
              pv->offered.cap == cache_Capacity(st.usize);
  if (same) {
    cur->offs = st.csize ? st.offset : 0;
    cur->size = st.csize;
    kelpo_CacheSized(ctx, cur, st.usize);
    cur->method = (byte)st.method;
    cur->buffer = pv->offered.contents.release();
    cur->bsize = pv->offered.cap;
  }
  pv->offered.contents.reset();
  return same;
}

// A load that fails before the contents are decoded (bad entry, short
// read, no memory) leaves nothing cached, so the next open tries again; a
// checksum mismatch leaves the record without buffer, and later loads of
// the name give that record again (with one line) without reading.
// known: the entry's index when the caller has just had it from the table
// (what KELPO_LocateFile would give now), else -1.
KELPO_CacheFile *cache_Load(KELPO_Context *ctx, const char *name,
                            int known = -1) {
  KELPO_CacheFile *cur = KELPO_LookupCache(ctx, name);
  if (cur) {
    if (cur->frag && !cur->buffer) KELPO_BufferFragmented(ctx, cur);
    else if (!cur->buffer)
      std::printf("KELPO_GetCache: Damaged contents: %s\n", kelpo_Shown(name).c_str());
    KELPO_MoveFrontMRU(ctx, cur);
    return cur;
  }
  int idx = known >= 0 ? known : KELPO_LocateFile(ctx, name);
  if (idx < 0 || idx >= ctx->ents) {
    std::printf("No File: %s\n", kelpo_Shown(name).c_str());
    return nullptr;
  }
  const KELPO_DirEntry_ds *e = &ctx->root[idx];
  kelpo_Kind kind = kelpo_EntryKind(*e);
  if (kind == kelpo_KindDir) {
    std::printf("Cache: Is Directory: %s\n", kelpo_Shown(name).c_str());
    return nullptr;
  }
  if (kind == kelpo_KindFrag) {
    cur = KELPO_GetCacheFragmented(ctx, name);
    if (cur) KELPO_BufferFragmented(ctx, cur);
    return cur;
  }
  if (cache_CheckEntry(ctx, name, e) < 0) return nullptr;
  if (kelpo_Refused(ctx, idx)) {
    std::printf("KELPO_GetCache: Damaged file: %s\n", kelpo_Shown(name).c_str());
    return nullptr;
  }
  char *path = strdup(name);
  cur = path ? kelpo_NewRecord(ctx) : nullptr;
  if (!cur) {
    std::free(path);
    std::printf("KELPO_GetCache: No cache record for %s\n", kelpo_Shown(name).c_str());
    return nullptr;
  }
  cur->path = path;
  kelpo_CacheLink(ctx, cur);

  if (kind == kelpo_KindInline) {
    cur->buffer = static_cast<byte *>(std::calloc(4096, 1));
    if (!cur->buffer) {
      std::printf("KELPO_GetCache: Out of memory (%s)\n", kelpo_Shown(name).c_str());
      cache_Abandon(ctx, cur);
      return nullptr;
    }
    cur->bsize = 4096;
    kelpo_CacheSized(ctx, cur, KELPO_GetU16(e->method));
    std::memcpy(cur->buffer, e->crc32, 20);  // crc32 .. offset: 20 bytes
    return cur;
  }
  if (!cache_TakeOffered(ctx, cur, e) && cache_Fill(ctx, cur, e) < 0) {
    cache_Abandon(ctx, cur);
    return nullptr;
  }
  KELPO_ClearCacheMost(ctx);
  return cur;
}

// --- committing -------------------------------------------------------------

// The stored form of p's contents: deflated only when that saves a tenth
// (10 n <= 9 lsize, the exact form of n < lsize * 0.9), stored below 64
// bytes, when the encoder overran, or when there is no room to try. Touches
// nothing but p, so it may run on any thread.
void cache_Choose(const byte *buf, u32 lsize, KELPO_Prepared *p,
                  KELPO_Encoder encode = nullptr, void *arg = nullptr) {
  p->method = 0;
  p->n = lsize;
  p->overflow = false;
  p->enc.reset();
  if (lsize < 64) return;
  u64 osz = 2ull * lsize;
  if (osz > 0x7FFFFFFF) osz = 0x7FFFFFFF;
  std::unique_ptr<byte[]> enc(new (std::nothrow) byte[osz]);
  if (!enc) return;  // no room to try: stored
  int r = encode && kelpo_cache_encode == QXZ2_EncodeStream
              ? encode(arg, buf, enc.get(), (int)lsize, (int)osz)
              : kelpo_cache_encode(buf, enc.get(), (int)lsize, (int)osz);
  if ((u32)r >= osz) {
    p->overflow = true;
    return;
  }
  if (r >= 0 && 10ull * (u32)r <= 9ull * lsize) {
    p->method = 8;
    p->n = (u32)r;
    p->enc = std::move(enc);
  }
}

// The prepared form of cur's contents, taken out of the context's list, or
// false when there is none that still matches them.
bool cache_TakePrepared(KELPO_Context *ctx, KELPO_CacheFile *cur,
                        KELPO_Prepared *out) {
  if (!ctx->priv || ctx->priv->prepared.empty()) return false;
  auto &list = ctx->priv->prepared;
  auto it = list.find(cur);
  if (it == list.end()) return false;
  bool fresh = it->second.lsize == cur->lsize;
  if (fresh) *out = std::move(it->second);
  list.erase(it);
  return fresh;
}

// The stored form of cur's contents: the one prepared for them, or worked
// out here (the result holds no contents: they stay in the record).
void cache_Form(KELPO_Context *ctx, KELPO_CacheFile *cur, KELPO_Prepared *f) {
  if (cache_TakePrepared(ctx, cur, f)) return;
  f->lsize = cur->lsize;
  cache_Choose(cur->buffer, cur->lsize, f);
  f->crc = KELPO_CRC32(cur->buffer, (int)cur->lsize, 0xFFFFFFFFu);
}

int cache_Commit(KELPO_Context *ctx, KELPO_CacheFile *cur) {
  if (!cur->dirty || cur->orphan) return 0;
  if (ctx->broken) {
    std::printf("Commit Cache: image damaged, %s not written\n", kelpo_Shown(cur->path).c_str());
    return -1;
  }
  if (cur->frag) return KELPO_CommitCacheFragmented(ctx, cur);
  if (!cur->buffer) {  // nothing that could be written
    cur->dirty = 0;
    return 0;
  }
  KELPO_Prepared form;
  cache_Form(ctx, cur, &form);
  if (form.overflow) std::printf("Compress Overflow\n");
  u32 n = form.n;
  const byte *data = form.method == 8 ? form.enc.get() : cur->buffer;
  kelpo_CacheBlock blk = {"Commit Cache", cur->path, cur->offs, cur->size};
  long long offs = kelpo_CachePlace(ctx, blk, n);
  if (offs < 0 || kelpo_CachePut(ctx, blk, (u32)offs, data, n) < 0) {
    // Tried again later with the same contents: the form still holds.
    try {
      kelpo_Priv(ctx)->prepared[cur] = std::move(form);
    } catch (const std::bad_alloc &) {  // worked out again then
    }
    return -1;
  }
  u32 old_offs = cur->size ? cur->offs : 0, old_size = cur->size;
  cur->offs = (u32)offs;
  cur->size = n;
  cur->method = form.method;
  cur->dirty = 0;

  int idx = KELPO_LocateFile(ctx, cur->path);
  if (idx < 0 || idx >= ctx->ents) {
    std::printf("Commit Cache: can't locate %s\n", kelpo_Shown(cur->path).c_str());
    return -1;
  }
  KELPO_DirEntry_ds *e = &ctx->root[idx];
  KELPO_SetU16(e->flags, KELPO_GetU16(e->flags) & 0xFFFB);
  KELPO_SetU64(e->offset, cur->offs);
  KELPO_SetU32(e->csize, cur->size);
  KELPO_SetU32(e->usize, cur->lsize);
  KELPO_SetU16(e->method, cur->method);
  KELPO_SetU32(e->crc32, form.crc);
  // The entry in memory names the new block; the old one stays until the
  // image's copy of the entry does too.
  kelpo_Release(ctx, old_offs, old_size);
  return 0;
}

}  // namespace

// --- shared with the fragmented files ---------------------------------------

KELPO_CacheFile *kelpo_NewRecord(KELPO_Context *ctx) {
  if (KELPO_CacheFile *cur = KELPO_AllocCache(ctx)) return cur;
  KELPO_ClearCacheMost(ctx);
  return KELPO_AllocCache(ctx);
}

void kelpo_CacheLink(KELPO_Context *ctx, KELPO_CacheFile *cur) {
  if (KELPO_Private *p = cache_Counts(ctx)) {
    p->mru_count++;
    p->mru_bytes += cur->lsize;
    if (!ctx->mru) p->mru_tail = cur;
  }
  cur->prev = nullptr;
  cur->next = ctx->mru;
  if (ctx->mru) ctx->mru->prev = cur;
  ctx->mru = cur;
  int h = KELPO_HashName(cur->path);
  cur->hnext = ctx->hash[h];
  ctx->hash[h] = cur;
}

void kelpo_CacheSized(KELPO_Context *ctx, KELPO_CacheFile *cur, u32 lsize) {
  if (KELPO_Private *p = cache_Counts(ctx); p && cache_Linked(ctx, cur))
    p->mru_bytes += (long long)lsize - (long long)cur->lsize;
  cur->lsize = lsize;
}

bool kelpo_CacheCountsHold(KELPO_Context *ctx) {
  KELPO_Private *p = ctx ? cache_Counts(ctx) : nullptr;
  if (!p) return true;
  long long n = 0, bytes = 0;
  KELPO_CacheFile *last = nullptr;
  for (KELPO_CacheFile *c = ctx->mru; c && n <= 1024; c = c->next) {
    n++;
    bytes += c->lsize;
    last = c;
  }
  return n == p->mru_count && bytes == p->mru_bytes && last == p->mru_tail;
}

int kelpo_CacheReadAt(KELPO_Context *ctx, u64 offs, byte *buf, u32 n) {
  if (n == 0) return 0;
  if (offs > kLimit || std::fseek(ctx->fd, (long)offs, SEEK_SET) != 0 ||
      std::fread(buf, 1, n, ctx->fd) != n) {
    std::clearerr(ctx->fd);
    return -1;
  }
  return 0;
}

long long kelpo_CachePlace(KELPO_Context *ctx, const kelpo_CacheBlock &blk,
                           u32 n) {
  if (n == 0) return ctx->broken ? -1 : 0;  // an empty file holds no block
  // Never over the block it replaces: that one stays registered (and
  // named by the image) until the new one is written and named.
  u64 offs = KELPO_FindMinSpan(ctx, n);
  if (ctx->broken) return -1;  // the space map printed its check
  if (offs < 64 || offs + n > kLimit) {
    std::printf("%s: no room below 2 GiB for %s\n", blk.who, kelpo_Shown(blk.label).c_str());
    errno = EFBIG;  // the reason the caller reports, not an I/O error
    kelpo_NoteWriteError(ctx, blk.label);
    return -1;
  }
  KELPO_InsertSpan(ctx, offs, n, blk.label);
  if (ctx->broken) return -1;
  kelpo_Placed(ctx, (u32)offs);
  return (long long)offs;
}

int kelpo_CachePut(KELPO_Context *ctx, const kelpo_CacheBlock &blk, u32 offs,
                   const byte *data, u32 n) {
  if (n == 0) return 0;
  if (kelpo_ImagePad(ctx, offs, blk.label) < 0 ||
      kelpo_ImageWrite(ctx, offs, data, n, blk.label) < 0) {
    // Nothing names the new place: it is free again at once.
    kelpo_Release(ctx, offs, n);
    return -1;
  }
  if ((u64)offs + n > ctx->eof) ctx->eof = offs + n;
  return 0;
}

// --- keys -------------------------------------------------------------------

std::string kelpo_CacheKey(const char *name) {
  std::string key;
  char comp[32];
  const char *s = name;
  while (*s == '/') s++;
  while (*s) {
    const char *e = KELPO_ParseName(s, comp);
    if (!e || !comp[0]) {  // names nothing: fold the "/" runs only
      key.clear();
      for (s = name; *s; s++)
        if (*s != '/' || (!key.empty() && key.back() != '/')) key += *s;
      if (!key.empty() && key.back() == '/') key.pop_back();
      return key;
    }
    if (!key.empty()) key += '/';
    key += comp;
    for (s = e; *s == '/';) s++;
  }
  return key;
}

// --- the table --------------------------------------------------------------

KELPO_CacheFile *KELPO_AllocCache(KELPO_Context *ctx) {
  if (!ctx) return nullptr;
  if (!ctx->cachebuf) {
    auto *pool = static_cast<KELPO_CacheFile *>(
        std::calloc(kPool, sizeof(KELPO_CacheFile)));
    if (!pool) return nullptr;
    ctx->cachebuf = pool;
    // Nothing was ever linked: the list's figures start exact here.
    if (KELPO_Private *p = kelpo_Priv(ctx); p && !ctx->mru) {
      p->counts_kept = true;
      p->mru_tail = nullptr;
      p->mru_count = p->mru_bytes = 0;
    }
    // Pushed in index order, so the highest index is handed out first.
    for (int i = 0; i < kPool; i++) {
      pool[i].next = ctx->cachefree;
      ctx->cachefree = &pool[i];
    }
  }
  KELPO_CacheFile *cur = ctx->cachefree;
  if (!cur) return nullptr;
  ctx->cachefree = cur->next;
  std::memset(cur, 0, sizeof *cur);
  return cur;
}

void KELPO_FreeCache(KELPO_Context *ctx, KELPO_CacheFile *cur) {
  if (!ctx || !cur) return;
  kelpo_ForgetPrepared(ctx, cur);
  std::memset(cur, 0, sizeof *cur);
  cur->next = ctx->cachefree;
  ctx->cachefree = cur;
}

void KELPO_MoveFrontMRU(KELPO_Context *ctx, KELPO_CacheFile *cur) {
  if (!ctx || !cur || !cur->prev || cur->orphan) return;
  if (KELPO_Private *p = cache_Counts(ctx); p && p->mru_tail == cur)
    p->mru_tail = cur->prev;
  cur->prev->next = cur->next;
  if (cur->next) cur->next->prev = cur->prev;
  cur->prev = nullptr;
  cur->next = ctx->mru;
  if (ctx->mru) ctx->mru->prev = cur;
  ctx->mru = cur;
}

KELPO_CacheFile *KELPO_LookupCache(KELPO_Context *ctx, const char *name) {
  if (!ctx || !name) return nullptr;
  for (KELPO_CacheFile *c = ctx->hash[KELPO_HashName(name)]; c; c = c->hnext)
    if (kelpo_stricmp(c->path, name) == 0) return c;
  return nullptr;
}

void KELPO_ReleaseCache(KELPO_Context *ctx, KELPO_CacheFile *cache) {
  if (!ctx || !cache || !cache->path) return;
  KELPO_CacheFile **pp = &ctx->hash[KELPO_HashName(cache->path)];
  while (*pp && *pp != cache) pp = &(*pp)->hnext;
  if (!*pp) {
    std::printf("KELPO_ReleaseCache: Cache not present in hash list\n");
    return;
  }
  *pp = cache->hnext;
  cache_Retire(ctx, cache);
}

void KELPO_DropCache(KELPO_Context *ctx, const char *name) {
  if (!ctx || !name) return;
  try {
    std::string key = kelpo_CacheKey(name);
    KELPO_CacheFile **pp = &ctx->hash[KELPO_HashName(key.c_str())];
    while (*pp) {
      KELPO_CacheFile *c = *pp;
      if (kelpo_stricmp(c->path, key.c_str()) != 0) {
        pp = &c->hnext;
        continue;
      }
      *pp = c->hnext;
      cache_Retire(ctx, c);
    }
  } catch (const std::bad_alloc &) {
    std::printf("KELPO_DropCache: Out of memory (%s)\n", kelpo_Shown(name).c_str());
  }
}

void kelpo_DropCacheBelow(KELPO_Context *ctx, const char *name) {
  if (!ctx || !name) return;
  try {
    std::string key = kelpo_CacheKey(name);
    size_t n = key.size();
    auto below = [&](const char *path) {
      return path && std::strlen(path) > n && path[n] == '/' &&
             kelpo_stricmp(std::string(path, n).c_str(), key.c_str()) == 0;
    };
    for (KELPO_CacheFile *&head : ctx->hash) {
      for (KELPO_CacheFile **pp = &head; *pp;) {
        KELPO_CacheFile *c = *pp;
        if (!below(c->path)) {
          pp = &c->hnext;
          continue;
        }
        *pp = c->hnext;
        cache_Retire(ctx, c);
      }
    }
  } catch (const std::bad_alloc &) {
    std::printf("KELPO_DropCache: Out of memory (%s)\n", kelpo_Shown(name).c_str());
  }
}

int KELPO_CommitCacheAll(KELPO_Context *ctx) {
  if (!ctx) return -1;
  int rc = 0;
  for (KELPO_CacheFile *c = ctx->mru; c; c = c->next)
    if (KELPO_CommitCache(ctx, c) < 0) rc = -1;
  return rc;
}

// A record with open handles, or one that could not be written, stays: the
// first would leave a handle on freed memory, the second lose its contents.
int KELPO_ClearCacheAll(KELPO_Context *ctx) {
  if (!ctx) return -1;
  int rc = 0;
  for (KELPO_CacheFile *c = ctx->mru, *next; c; c = next) {
    next = c->next;
    if (KELPO_CommitCache(ctx, c) < 0) {
      rc = -1;
      continue;
    }
    if (c->nopen == 0) KELPO_ReleaseCache(ctx, c);
  }
  return rc;
}

// Positions count from the head; evicted records stay counted, so past the
// first record evicted for size every later one goes too. A record with
// handles or one whose commit failed is passed over.
//
// The records that go are therefore the list's tail from some position on
// (beyond 511, or beyond 7 where the running total passes the bound), and
// with the list's figures kept that position is found from the tail, by
// taking each record's size off the whole list's total: as many steps as
// records go, instead of a walk of all of them.
void KELPO_ClearCacheMost(KELPO_Context *ctx) {
  if (!ctx) return;
  auto goes = [](long long pos, long long total) {
    return pos > kKeepAlways && (pos > kKeepMost || total > kKeepBytes);
  };
  long long pos = 0, total = 0;
  KELPO_CacheFile *from = ctx->mru;
  KELPO_Private *p = cache_Counts(ctx);
  if (p && !p->reference && p->mru_tail && !p->mru_tail->next) {
    // pos and total: the last record that stays, and the running total there.
    KELPO_CacheFile *c = p->mru_tail;
    pos = p->mru_count;
    total = p->mru_bytes;
    while (c && goes(pos, total)) {
      total -= c->lsize;
      pos--;
      c = c->prev;
    }
    if (pos > 0 && !c) {  // the figures disagree with the list: walk it all
      pos = total = 0;
    } else {
      from = c ? c->next : ctx->mru;
    }
  }
  for (KELPO_CacheFile *c = from, *next; c; c = next) {
    next = c->next;
    pos++;
    total += c->lsize;
    if (!goes(pos, total)) continue;
    if (c->nopen > 0 || KELPO_CommitCache(ctx, c) < 0) continue;
    KELPO_ReleaseCache(ctx, c);
  }
}

// --- loading and committing -------------------------------------------------

namespace {

// One load of `name` by `load`: an offer lasts for that load, whatever it
// loads, and running out of memory is said and gives null.
template <typename Load>
KELPO_CacheFile *cache_LoadOnce(KELPO_Context *ctx, const char *name,
                                Load load) {
  if (!ctx || !name || !ctx->root || !ctx->fd) return nullptr;
  struct EndOffer {
    KELPO_Context *ctx;
    ~EndOffer() {
      if (ctx->priv) ctx->priv->offered.contents.reset();
    }
  } end_offer{ctx};
  try {
    return load();
  } catch (const std::bad_alloc &) {
    std::printf("KELPO_GetCache: Out of memory (%s)\n", kelpo_Shown(name).c_str());
    return nullptr;
  }
}

}  // namespace

KELPO_CacheFile *KELPO_GetCache(KELPO_Context *ctx, const char *name) {
  return cache_LoadOnce(ctx, name, [&] {
    std::string key = kelpo_CacheKey(name);
    return cache_Load(ctx, key.c_str());
  });
}

KELPO_CacheFile *kelpo_GetCacheAt(KELPO_Context *ctx, const char *key,
                                  int idx) {
  return cache_LoadOnce(ctx, key, [&] { return cache_Load(ctx, key, idx); });
}

int KELPO_CommitCache(KELPO_Context *ctx, KELPO_CacheFile *cur) {
  if (!ctx || !cur) return -1;
  if (!cur->dirty || cur->orphan) return 0;
  if (!ctx->fd) return -1;
  if (cur->failed && !(ctx->priv && ctx->priv->closing)) return -1;
  int r = cache_Commit(ctx, cur);
  cur->failed = r < 0 && cur->dirty;
  return r;
}

void kelpo_ForgetPrepared(KELPO_Context *ctx, const KELPO_CacheFile *cur) {
  if (ctx && ctx->priv && !ctx->priv->prepared.empty())
    ctx->priv->prepared.erase(cur);
}

void KELPO_PrepareContents(KELPO_Prepared *p) {
  KELPO_PrepareContentsWith(p, nullptr, nullptr);
}

void KELPO_PrepareContentsWith(KELPO_Prepared *p, KELPO_Encoder encode,
                               void *arg) {
  if (!p) return;
  if (!p->contents) p->lsize = 0;
  try {
    cache_Choose(p->contents.get(), p->lsize, p, encode, arg);
  } catch (...) {  // no room to try: stored
    p->method = 0;
    p->n = p->lsize;
    p->enc.reset();
  }
  p->crc = KELPO_CRC32(p->contents.get(), (int)p->lsize, 0xFFFFFFFFu);
}

int KELPO_DecodeContents(int fd, const KELPO_STAT *st, KELPO_Prepared *p) {
  if (fd < 0 || !st || !p) return -1;
  // The plain files a load would read: others are left to the load.
  if (st->flags & (KELPO_FL_DIR | KELPO_FL_FRAG | KELPO_FL_INLINE)) return -1;
  if (st->method != 0 && st->method != 8 && st->method != 9) return -1;
  if (st->usize > kLimit || st->offset > kLimit ||
      (st->method == 0 && st->usize > st->csize) ||
      (u64)st->usize > (u64)st->csize * kInflateRatio + 1024)
    return -1;
  u64 cap = cache_Capacity(st->usize);
  std::unique_ptr<byte[], KELPO_Prepared::Free> buf(
      static_cast<byte *>(std::calloc(cap, 1)));
  if (!buf) return -1;
  auto read = [fd](u64 at, byte *dst, u32 n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = pread(fd, dst + done, n - done, (off_t)(at + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -1;
      done += (size_t)r;
    }
    return 0;
  };
  // A worker decodes ahead quietly: a bad stream is left to the load,
  // which decodes it again in its turn and says what it says there.
  int was_quiet = QXUNZ_SetQuiet(1);
  int got = cache_ReadBlock(read, st->offset, st->csize, st->usize,
                            st->method, buf.get());
  QXUNZ_SetQuiet(was_quiet);
  if (got < 0) return -1;
  u32 crc = KELPO_CRC32(buf.get(), (int)st->usize, 0xFFFFFFFFu);
  if (st->method != 0 && crc != st->crc32) return -1;
  p->contents = std::move(buf);
  p->lsize = st->usize;
  p->cap = (u32)cap;
  p->crc = crc;
  return 0;
}

void KELPO_OfferContents(KELPO_Context *ctx, const char *name,
                         const KELPO_STAT *st, KELPO_Prepared *p) {
  if (!ctx || !name || !st || !p || !p->contents) return;
  KELPO_Private *pv = kelpo_Priv(ctx);
  if (!pv) return;
  try {
    pv->offered_key = kelpo_CacheKey(name);
    pv->offered_st = *st;
    pv->offered = std::move(*p);
  } catch (const std::bad_alloc &) {
    pv->offered.contents.reset();
  }
}

int KELPO_IsCached(KELPO_Context *ctx, const char *name) {
  if (!ctx || !name) return 0;
  try {
    return KELPO_LookupCache(ctx, kelpo_CacheKey(name).c_str()) ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return 1;  // not known: taken as cached, so nothing is done ahead
  }
}
