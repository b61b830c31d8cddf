// Fragmented files: a file kept as a row of fragments of one power-of-two
// size F, each stored or deflated and placed on its own, listed by a
// fragment table that the file's directory entry (flag 1) describes.
//
//   entry:  offset/csize -> table block, usize = 32 x n, method, crc32(table)
//   table:  n x KELPO_FragSpan_ds
//           _resv[8] | flags u16 | method u16 | crc32 | usize | csize | offset
//   frag i: file bytes [i*F, (i+1)*F), at offset, csize bytes; stored
//           fragments are F bytes on disk, the last one zero-filled.
//
// In memory the record's frag[0..n_frag) mirrors the table, F = 1 <<
// frag_bits, and buffer (when loaded) holds fragment i at i*F, bsize >=
// n_frag*F, zeros beyond lsize. A changed fragment is written to a new
// place, then the table naming it, then the entry names the table: the old
// fragments and table stay registered until the image's entry names the
// new ones. A failed commit drops what it wrote and gives the fragments
// back what the table on disk says of them, marked, so the next commit
// writes them and the table again (dirty 2: a fragment was written on its
// own, the table must follow). Tables are checked whole before a single
// span is registered, so a damaged table changes nothing in the space map;
// the buffer a table asks for is bounded by what its blocks can decode to.
// The open visits every fragmented entry (kelpo_OpenFragmented) and gives
// each fragment a span of its own; a later load finds them there.
// Records are keyed, linked, read, placed and written by the same helpers
// as plain files (kelpo_cache.cc).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "deflate.h"
#include "inflate.h"
#include "kelpo_internal.h"

// The encoder used for fragments and tables; tests replace it to make it
// fail.
int (*kelpo_frag_encode)(const byte *ibuf, byte *obuf, int isz,
                         int osz) = QXZ2_EncodeStream;

namespace {

constexpr u32 kLimit = 0x7FFFFFFFu;       // every block ends below 2 GiB
constexpr u32 kMaxFragBits = 30;          // F above 2^30 is a damaged table
constexpr u64 kMaxContents = 0x80000000u;  // n_frag x F
constexpr u64 kInflateRatio = 1032;        // most a deflate stream expands
constexpr u64 kMaxTable = 0x3FFFFFFF;      // encoder limits are ints

// --- record helpers ---------------------------------------------------------

u32 frag_Size(const KELPO_CacheFile *cur) { return 1u << cur->frag_bits; }

// Bytes of fragment num that belong to the file.
u32 frag_Logical(const KELPO_CacheFile *cur, int num) {
  u64 start = (u64)num << cur->frag_bits;
  if (start >= cur->lsize) return 0;
  return (u32)std::min<u64>(frag_Size(cur), cur->lsize - start);
}

// A record whose fragment fields can be trusted for reading and writing.
bool frag_Sane(const KELPO_CacheFile *cur) {
  if (!cur->frag || cur->n_frag < 1 || cur->n_frag > cur->m_frag) return false;
  if (cur->frag_bits < 0 || cur->frag_bits > (int)kMaxFragBits) return false;
  u64 total = (u64)cur->n_frag << cur->frag_bits;
  return total <= kMaxContents && cur->lsize <= total &&
         (u64)cur->n_frag * 32 <= kMaxTable;
}

// --- fragment bytes -------------------------------------------------------

// The F bytes of fragment num as they go to disk: straight from the buffer
// when they are all file bytes inside it, else copied with zeros past the
// end of the file (and of the buffer).
const byte *frag_Bytes(const KELPO_CacheFile *cur, int num,
                       std::vector<byte> &tmp) {
  u32 F = frag_Size(cur);
  u64 start = (u64)num * F;
  if (start + F <= cur->lsize && start + F <= cur->bsize)
    return cur->buffer + start;
  tmp.assign(F, 0);
  u64 have = std::min<u64>(cur->lsize, cur->bsize);
  if (have > start)
    std::memcpy(tmp.data(), cur->buffer + start,
                (size_t)std::min<u64>(F, have - start));
  return tmp.data();
}

// --- loading the table ------------------------------------------------------
//
// A table is read, decoded and checked whole before a single span is
// registered. What its records say of themselves (fragment size, lengths,
// what the stored bytes can decode to, blocks in the header or past 2 GiB,
// fragments overlapping each other) stays as it is whatever the library
// writes elsewhere, so a table failing there damages its file alone: no
// fragment of it is registered, and every open and load refuses it alike.
// Where its fragments lie against the rest of the image is checked against
// the space map: at open, each must take a span of its own, and one that
// cannot (past the end of the file, overlapping or sharing a start with
// another block) damages the image, since the image's own growth or the
// other file's rewriting would later meet it; after the open, each must be
// registered exactly where and as long as the table says.

// One record of a decoded table.
struct FragRec {
  u16 flags, method;
  u32 crc, usize, csize, offs;
};

// A decoded, checked table.
struct FragTable {
  int bits = 0;
  std::vector<FragRec> recs;
};

// Reads and decodes the table block of entry e into raw. 0, or -1 after one
// line.
int frag_ReadTable(KELPO_Context *ctx, const char *name,
                   const KELPO_DirEntry_ds *e, std::vector<byte> &raw) {
  u16 method = KELPO_GetU16(e->method);
  u64 offs = KELPO_GetU64(e->offset);
  u32 size = KELPO_GetU32(e->csize);
  u32 len = KELPO_GetU32(e->usize);
  if (method != 0 && method != 8 && method != 9) {
    std::printf("KELPO_GetCacheFragmented: Bad table method %d (%s)\n", method,
                kelpo_Shown(name).c_str());
    return -1;
  }
  if (len < 32) {
    std::printf("KELPO_GetCacheFragmented: Empty frag table (%s)\n", kelpo_Shown(name).c_str());
    return -1;
  }
  // A stored table is its block; a deflated one cannot decode to more than
  // the stream's expansion limit. The block is read where its 64-bit
  // offset says, never at a start cut down to 32 bits.
  if (len > kMaxTable || size == 0 || (method == 0 && len > size) ||
      (method != 0 && len > (u64)size * kInflateRatio + 1024) || offs < 64 ||
      offs > kLimit || offs + size > kLimit || offs + size > ctx->eof) {
    std::printf("KELPO_GetCacheFragmented: Bad frag table block (%s)\n", kelpo_Shown(name).c_str());
    return -1;
  }
  raw.assign(len, 0);
  if (method == 0) {
    if (kelpo_CacheReadAt(ctx, offs, raw.data(), len) < 0) goto short_read;
    return 0;
  }
  {
    std::vector<byte> enc(size);
    if (kelpo_CacheReadAt(ctx, offs, enc.data(), size) < 0) goto short_read;
    QXUNZ_DecodeStream(enc.data(), raw.data(), (int)size, (int)len);
  }
  {
    u32 crc = KELPO_CRC32(raw.data(), (int)len, 0xFFFFFFFFu);
    u32 want = KELPO_GetU32(e->crc32);
    if (crc != want) {
      std::printf("KELPO_GetCacheFragmented: Decode CRC Problem (%08X!=%08X)\n",
                  crc, want);
      return -1;
    }
  }
  return 0;
short_read:
  std::printf("KELPO_GetCacheFragmented: Short read of frag table (%s)\n",
              kelpo_Shown(name).c_str());
  return -1;
}

// The base-2 logarithm of the first record's usize, or -1 after one line.
int frag_Bits(u32 v, const char *name) {
  int bits = 0;
  while (v > 1) {
    if (v & 1) {
      std::printf("KELPO_GetCacheFragmented: Non-Log2 frag size\n");
      return -1;
    }
    v >>= 1;
    bits++;
  }
  if (bits > (int)kMaxFragBits) {
    std::printf("KELPO_GetCacheFragmented: Frag size too large (%s)\n", kelpo_Shown(name).c_str());
    return -1;
  }
  return bits;
}

// Most bytes a fragment's stored block can give: a deflate stream expands
// at most ~1032 times, stored bytes (and those of an unknown method, read as
// zeros) not at all; the same 1024 bytes of slack as for plain files lets a
// short fragment stand with nothing stored (it reads as zeros). Bounding
// each fragment by it bounds the buffer (n_frag x F, every fragment but the
// last being F long) by what the image holds.
u64 frag_MostDecoded(u16 method, u32 csize) {
  u64 ratio = method == 8 || method == 9 ? kInflateRatio : 1;
  return (u64)csize * ratio + 1024;
}

// Parses and checks what the records say of themselves: lengths agree with
// F and with what the stored blocks can hold, blocks stay out of the header
// and below 2 GiB and do not overlap each other, the file is shorter than
// 2 GiB. 0, or -1 after one line.
int frag_ParseTable(const char *name, const std::vector<byte> &raw,
                    FragTable &t) {
  size_t n = raw.size() / 32;
  auto *ds = reinterpret_cast<const KELPO_FragSpan_ds *>(raw.data());
  t.bits = frag_Bits(KELPO_GetU32(ds[0].usize), name);
  if (t.bits < 0) return -1;
  u64 F = 1ull << t.bits;
  if (n * F > kMaxContents) {
    std::printf("KELPO_GetCacheFragmented: Frag table too large (%s)\n", kelpo_Shown(name).c_str());
    return -1;
  }
  t.recs.resize(n);
  u64 total = 0;
  for (size_t i = 0; i < n; i++) {
    FragRec &r = t.recs[i];
    r.flags = KELPO_GetU16(ds[i].flags);
    r.method = KELPO_GetU16(ds[i].method);
    r.crc = KELPO_GetU32(ds[i].crc32);
    r.usize = KELPO_GetU32(ds[i].usize);
    r.csize = KELPO_GetU32(ds[i].csize);
    u64 offs = KELPO_GetU64(ds[i].offset);
    bool len_ok = i + 1 < n ? r.usize == F : r.usize <= F;
    bool size_ok = r.usize <= frag_MostDecoded(r.method, r.csize) &&
                   (r.method != 0 || r.csize <= F);
    bool blk_ok = r.csize == 0 ||
                  (offs >= 64 && offs <= kLimit && offs + r.csize <= kLimit);
    if (!len_ok || !size_ok || !blk_ok) {
      std::printf("KELPO_GetCacheFragmented: Bad frag %d (%s)\n", (int)i,
                  kelpo_Shown(name).c_str());
      return -1;
    }
    r.offs = r.csize ? (u32)offs : 0;  // nothing stored: nowhere
    total += r.usize;
  }
  if (total > kLimit) {
    std::printf("KELPO_GetCacheFragmented: Frag file too large (%s)\n", kelpo_Shown(name).c_str());
    return -1;
  }
  std::vector<std::pair<u32, u32>> blocks;
  for (const FragRec &r : t.recs)
    if (r.csize) blocks.emplace_back(r.offs, r.csize);
  std::sort(blocks.begin(), blocks.end());
  for (size_t i = 1; i < blocks.size(); i++)
    if ((u64)blocks[i - 1].first + blocks[i - 1].second > blocks[i].first) {
      std::printf("KELPO_GetCacheFragmented: Overlapping frags (%s)\n", kelpo_Shown(name).c_str());
      return -1;
    }
  return 0;
}

// The table of entry e, read and checked on its own. 0, or -1 after one
// line.
int frag_Parse(KELPO_Context *ctx, const char *name, const KELPO_DirEntry_ds *e,
               FragTable &t) {
  std::vector<byte> raw;
  if (frag_ReadTable(ctx, name, e, raw) < 0) return -1;
  return frag_ParseTable(name, raw, t);
}

// The table's fragments against the space map. Registering (at open):
// each must be able to take a span of its own, else the image is damaged
// (priv->damage names why; nothing printed). Otherwise each must be
// registered as the table says, else -1 after one line.
int frag_CheckPlaces(KELPO_Context *ctx, const char *name, const FragTable &t,
                     bool registering) {
  for (size_t i = 0; i < t.recs.size(); i++) {
    const FragRec &r = t.recs[i];
    if (!r.csize) continue;
    if (registering) {
      kelpo_BlockCheck c = kelpo_CheckBlock(ctx, r.offs, r.csize);
      if (c != kelpo_BlockOk) {
        if (KELPO_Private *p = kelpo_Priv(ctx)) p->damage = kelpo_BlockReason(c);
        return -1;
      }
      continue;
    }
    u32 sz = 0;
    if (!KELPO_LookupSpan(ctx, r.offs, &sz) || sz != r.csize) {
      std::printf(
          "KELPO_GetCacheFragmented: Frag %d is not where the image holds "
          "it (%s)\n",
          (int)i, name);
      return -1;
    }
  }
  return 0;
}

// A record for the checked table of entry e, linked into the cache table,
// or null after one line.
KELPO_CacheFile *frag_Record(KELPO_Context *ctx, const char *name,
                             const KELPO_DirEntry_ds *e, const FragTable &t) {
  int n = (int)t.recs.size();
  int m = n + n / 2;
  auto *frag =
      static_cast<KELPO_FragSpan *>(std::calloc(m, sizeof(KELPO_FragSpan)));
  char *path = strdup(name);
  KELPO_CacheFile *cur = (frag && path) ? kelpo_NewRecord(ctx) : nullptr;
  if (!cur) {
    std::free(frag);
    std::free(path);
    std::printf("KELPO_GetCacheFragmented: No cache record for %s\n", kelpo_Shown(name).c_str());
    return nullptr;
  }
  cur->path = path;
  kelpo_CacheLink(ctx, cur);
  cur->offs = KELPO_GetU32(e->csize) ? (u32)KELPO_GetU64(e->offset) : 0;
  cur->size = KELPO_GetU32(e->csize);
  cur->method = (byte)KELPO_GetU16(e->method);
  cur->frag = frag;
  cur->n_frag = n;
  cur->m_frag = m;
  cur->frag_bits = t.bits;
  u32 total = 0;
  for (int i = 0; i < n; i++) {
    const FragRec &r = t.recs[i];
    frag[i] = {r.flags, r.method, r.crc, r.csize, r.offs};
    total += r.usize;
  }
  kelpo_CacheSized(ctx, cur, total);
  return cur;
}

KELPO_CacheFile *frag_Load(KELPO_Context *ctx, const char *name) {
  KELPO_CacheFile *cur = KELPO_LookupCache(ctx, name);
  if (cur) {
    KELPO_MoveFrontMRU(ctx, cur);
    return cur;
  }
  int idx = KELPO_LocateFile(ctx, name);
  if (idx < 0 || idx >= ctx->ents) {
    std::printf("No File: %s\n", kelpo_Shown(name).c_str());
    return nullptr;
  }
  const KELPO_DirEntry_ds *e = &ctx->root[idx];
  FragTable t;
  if (frag_Parse(ctx, name, e, t) < 0) return nullptr;
  if (kelpo_Refused(ctx, idx)) {
    std::printf("KELPO_GetCacheFragmented: Damaged file: %s\n", kelpo_Shown(name).c_str());
    return nullptr;
  }
  if (frag_CheckPlaces(ctx, name, t, false) < 0) return nullptr;
  cur = frag_Record(ctx, name, e, t);
  if (cur) KELPO_ClearCacheMost(ctx);
  return cur;
}

// The open's visit: by entry, not by path, so a fragmented entry that no
// path names (a second one of the same name) still has its fragments
// checked and registered. The record is made for the entry its path names.
int frag_Open(KELPO_Context *ctx, int idx, const char *full) {
  std::string key = kelpo_CacheKey(full);
  const char *name = key.c_str();
  const KELPO_DirEntry_ds *e = &ctx->root[idx];
  FragTable t;
  if (frag_Parse(ctx, name, e, t) < 0 ||
      frag_CheckPlaces(ctx, name, t, true) < 0)
    return -1;
  for (const FragRec &r : t.recs)
    if (r.csize && kelpo_RegisterSpan(ctx, r.offs, r.csize, name) !=
                       kelpo_BlockOk) {
      if (KELPO_Private *p = kelpo_Priv(ctx)) p->damage = "blocks overlap";
      return -1;
    }
  if (KELPO_LocateFile(ctx, name) != idx || KELPO_LookupCache(ctx, name))
    return 0;
  // Without a record the file is loaded again when used; its fragments
  // are registered either way.
  if (frag_Record(ctx, name, e, t)) KELPO_ClearCacheMost(ctx);
  return 0;
}

// --- loading the contents ---------------------------------------------------

int frag_Fill(KELPO_Context *ctx, KELPO_CacheFile *cur, byte *buf) {
  u32 F = frag_Size(cur);
  for (int i = 0; i < cur->n_frag; i++) {
    const KELPO_FragSpan &f = cur->frag[i];
    byte *dst = buf + (size_t)i * F;
    u32 logical = frag_Logical(cur, i);
    if (f.method == 0) {
      if (f.size > F) {
        std::printf("KELPO_BufferFragmented: Frag %d longer than %u (%s)\n", i,
                    F, kelpo_Shown(cur->path).c_str());
        return -1;
      }
      if (kelpo_CacheReadAt(ctx, f.offs, dst, f.size) < 0) goto short_read;
    } else if (f.method == 8 || f.method == 9) {
      std::vector<byte> enc(f.size);
      if (kelpo_CacheReadAt(ctx, f.offs, enc.data(), f.size) < 0)
        goto short_read;
      QXUNZ_DecodeStream(enc.data(), dst, (int)f.size, (int)F);
      u32 crc = KELPO_CRC32(dst, (int)logical, 0xFFFFFFFFu);
      if (crc != f.crc) {
        std::printf(
            "KELPO_BufferFragmented: Decode CRC Problem in frag %d "
            "(%08X!=%08X)\n",
            i, crc, f.crc);
        return -1;
      }
    } else {
      u32 crc = KELPO_CRC32(dst, (int)logical, 0xFFFFFFFFu);
      if (crc != f.crc) {
        std::printf("%08X!=%08X\n", crc, f.crc);
        return -1;
      }
    }
    std::memset(dst + logical, 0, F - logical);  // zeros past the end
    continue;
  short_read:
    std::printf("KELPO_BufferFragmented: Short read of frag %d (%s)\n", i,
                kelpo_Shown(cur->path).c_str());
    return -1;
  }
  return 0;
}

// --- committing -------------------------------------------------------------

// Writes fragment num to a new place when it is marked and changed. *was
// (when given) receives the fragment as the table on disk still has it,
// for the caller to release or restore; it is left alone when nothing was
// written.
int frag_CommitOne(KELPO_Context *ctx, KELPO_CacheFile *cur, int num,
                   KELPO_FragSpan *was) {
  KELPO_FragSpan &f = cur->frag[num];
  if (!(f.flags & 1)) return 0;
  std::vector<byte> whole;
  const byte *data = frag_Bytes(cur, num, whole);
  u32 F = frag_Size(cur);
  u32 logical = frag_Logical(cur, num);
  u32 crc = KELPO_CRC32(data, (int)logical, 0xFFFFFFFFu);
  if (crc == f.crc) {
    f.flags &= ~1;
    return 0;
  }
  if (ctx->broken) {
    std::printf("Commit Cache (Frag): image damaged, %s not written\n",
                kelpo_Shown(cur->path).c_str());
    return -1;
  }

  // Deflated only when that saves a tenth of the full fragment size.
  u32 osz = (u32)std::min<u64>(2ull * F, 0x7FFFFFFF);
  std::vector<byte> enc(osz);
  int n = kelpo_frag_encode(data, enc.data(), (int)logical, (int)osz);
  u16 method = 0;
  if (n > 0 && (u32)n <= osz && 10ull * (u32)n <= 9ull * F) {
    method = 8;
    data = enc.data();
  } else {
    n = (int)F;
  }

  kelpo_CacheBlock blk = {"Commit Cache (Frag)", cur->path, (u32)f.offs, f.size};
  long long offs = kelpo_CachePlace(ctx, blk, (u32)n);
  if (offs < 0) return -1;
  std::printf("Frag: %d %08X..%08X (%d) %d\n", num, (unsigned)offs,
              (unsigned)(offs + n), n, method);
  if (kelpo_CachePut(ctx, blk, (u32)offs, data, (u32)n) < 0) return -1;
  if (was) *was = f;
  f.offs = (u64)offs;
  f.size = (u32)n;
  f.method = method;
  f.crc = crc;
  f.flags &= ~1;
  return 0;
}

// Writes the table and points the entry at it. 0, 1 when the entry is gone
// (table written all the same), or -1 when nothing changed on disk.
int frag_CommitTable(KELPO_Context *ctx, KELPO_CacheFile *cur, u32 *old_offs,
                     u32 *old_size) {
  size_t len = (size_t)cur->n_frag * 32;
  std::vector<byte> raw(len, 0);
  auto *ds = reinterpret_cast<KELPO_FragSpan_ds *>(raw.data());
  for (int i = 0; i < cur->n_frag; i++) {
    const KELPO_FragSpan &f = cur->frag[i];
    KELPO_SetU16(ds[i].flags, f.flags & ~1);
    KELPO_SetU16(ds[i].method, f.method);
    KELPO_SetU32(ds[i].crc32, f.crc);
    KELPO_SetU32(ds[i].usize, frag_Logical(cur, i));
    KELPO_SetU32(ds[i].csize, f.size);
    KELPO_SetU64(ds[i].offset, f.offs);
  }
  // A failed encoding is written stored, never as a broken method-8 table.
  std::vector<byte> enc(2 * len);
  int n = kelpo_frag_encode(raw.data(), enc.data(), (int)len, (int)(2 * len));
  byte method = 8;
  const byte *data = enc.data();
  if (n <= 0 || (size_t)n > 2 * len) {
    method = 0;
    data = raw.data();
    n = (int)len;
  }
  kelpo_CacheBlock blk = {"Commit Cache (Frag)", cur->path, cur->offs, cur->size};
  long long offs = kelpo_CachePlace(ctx, blk, (u32)n);
  if (offs < 0 || kelpo_CachePut(ctx, blk, (u32)offs, data, (u32)n) < 0)
    return -1;
  *old_offs = cur->size ? cur->offs : 0;
  *old_size = cur->size;
  cur->offs = (u32)offs;
  cur->size = (u32)n;
  cur->method = method;
  cur->dirty = 0;

  int idx = KELPO_LocateFile(ctx, cur->path);
  if (idx < 0 || idx >= ctx->ents) {
    std::printf("Commit Cache (Frag): can't locate %s\n", kelpo_Shown(cur->path).c_str());
    return 1;
  }
  KELPO_DirEntry_ds *e = &ctx->root[idx];
  KELPO_SetU16(e->flags, KELPO_GetU16(e->flags) | KELPO_FL_FRAG);
  KELPO_SetU64(e->offset, cur->offs);
  KELPO_SetU32(e->csize, cur->size);
  KELPO_SetU32(e->usize, (u32)len);
  KELPO_SetU16(e->method, method);
  KELPO_SetU32(e->crc32, KELPO_CRC32(raw.data(), (int)len, 0xFFFFFFFFu));
  return 0;
}

// After a failed commit: the fragments written in it are dropped again
// (nothing names their new places) and take back what the table on disk
// says of them, marked, so the next commit writes them and the table.
void frag_Undo(KELPO_Context *ctx, KELPO_CacheFile *cur,
               const std::vector<std::pair<int, KELPO_FragSpan>> &done) {
  for (const auto &[num, old] : done) {
    KELPO_FragSpan &f = cur->frag[num];
    kelpo_Release(ctx, (u32)f.offs, f.size);
    f = old;
    f.flags |= 1;
  }
  cur->dirty = 1;
}

int frag_Commit(KELPO_Context *ctx, KELPO_CacheFile *cur) {
  if (ctx->broken) {
    std::printf("Commit Cache (Frag): image damaged, %s not written\n",
                kelpo_Shown(cur->path).c_str());
    return -1;
  }
  if (!cur->buffer) {  // no contents were ever loaded: nothing to write
    cur->dirty = 0;
    return 0;
  }
  if (!frag_Sane(cur)) {
    std::printf("Commit Cache (Frag): inconsistent record %s\n", kelpo_Shown(cur->path).c_str());
    return -1;
  }
  std::vector<std::pair<int, KELPO_FragSpan>> done;
  bool table = cur->dirty > 1;  // a failed table write still to be redone
  for (int i = 0; i < cur->n_frag; i++) {
    KELPO_FragSpan was{};
    was.flags = 0xFFFF;  // untouched unless a write happened
    int r = frag_CommitOne(ctx, cur, i, &was);
    if (was.flags != 0xFFFF) done.emplace_back(i, was);
    if (r < 0) {
      frag_Undo(ctx, cur, done);
      return -1;
    }
  }
  if (done.empty() && !table) {
    cur->dirty = 0;
    return 0;
  }
  u32 old_offs = 0, old_size = 0;
  int r = frag_CommitTable(ctx, cur, &old_offs, &old_size);
  if (r < 0) {
    frag_Undo(ctx, cur, done);
    return -1;
  }
  // The entry in memory names the new table, which names the new
  // fragments: the old places stay until the image names them no more.
  for (const auto &[num, old] : done) kelpo_Release(ctx, (u32)old.offs, old.size);
  kelpo_Release(ctx, old_offs, old_size);
  return r ? -1 : 0;
}

}  // namespace

// --- public operations ------------------------------------------------------

KELPO_CacheFile *KELPO_GetCacheFragmented(KELPO_Context *ctx,
                                          const char *name) {
  if (!ctx || !name || !ctx->fd || !ctx->root) return nullptr;
  try {
    // The plain loader's key, so every spelling of the file finds the one
    // record its handles write through.
    std::string key = kelpo_CacheKey(name);
    return frag_Load(ctx, key.c_str());
  } catch (const std::bad_alloc &) {
    std::printf("KELPO_GetCacheFragmented: Out of memory (%s)\n", kelpo_Shown(name).c_str());
    return nullptr;
  }
}

int kelpo_OpenFragmented(KELPO_Context *ctx, int idx, const char *full) {
  if (!ctx || !full || !ctx->fd || !ctx->root || idx < 0 || idx >= ctx->ents)
    return -1;
  try {
    return frag_Open(ctx, idx, full);
  } catch (const std::bad_alloc &) {
    std::printf("KELPO_GetCacheFragmented: Out of memory (%s)\n", kelpo_Shown(full).c_str());
    // Its fragments are not registered: the open must not go on, or their
    // space would be handed out and the file written over.
    if (KELPO_Private *p = kelpo_Priv(ctx)) p->no_memory = true;
    return -1;
  }
}

int kelpo_FragPlaces(KELPO_Context *ctx, int idx, const char *name,
                     std::vector<kelpo_FragPlace> *out) {
  if (!ctx || !name || !out || !ctx->fd || !ctx->root || idx < 0 ||
      idx >= ctx->ents)
    return -1;
  try {
    FragTable t;
    if (frag_Parse(ctx, name, &ctx->root[idx], t) < 0 ||
        frag_CheckPlaces(ctx, name, t, false) < 0)
      return -1;
    out->clear();
    for (const FragRec &r : t.recs)
      out->push_back({r.method, r.crc, r.usize, r.csize, r.offs});
    return 0;
  } catch (const std::bad_alloc &) {
    std::printf("KELPO_GetCacheFragmented: Out of memory (%s)\n", kelpo_Shown(name).c_str());
    return -1;
  }
}

int KELPO_BufferFragmented(KELPO_Context *ctx, KELPO_CacheFile *cur) {
  if (!ctx || !cur || !ctx->fd) return -1;
  if (cur->buffer) return 0;  // already filled (and maybe changed)
  if (!frag_Sane(cur)) return -1;
  u64 bsize = (u64)cur->n_frag << cur->frag_bits;
  auto *buf = static_cast<byte *>(std::calloc(bsize, 1));
  if (!buf) {
    std::printf("KELPO_BufferFragmented: Out of memory (%s)\n", kelpo_Shown(cur->path).c_str());
    return -1;
  }
  int r;
  try {
    r = frag_Fill(ctx, cur, buf);
  } catch (const std::bad_alloc &) {
    std::printf("KELPO_BufferFragmented: Out of memory (%s)\n", kelpo_Shown(cur->path).c_str());
    r = -1;
  }
  if (r < 0) {
    std::free(buf);
    cur->buffer = nullptr;
    cur->bsize = 0;
    return -1;
  }
  cur->buffer = buf;
  cur->bsize = (u32)bsize;
  return 0;
}

int KELPO_CommitCacheFragment(KELPO_Context *ctx, KELPO_CacheFile *cur,
                              int num) {
  if (!ctx || !cur || !ctx->fd || !cur->buffer || !frag_Sane(cur) ||
      num < 0 || num >= cur->n_frag)
    return -1;
  try {
    // Without the table that names it, the fragment's old place stays
    // registered: the image on disk may still name it.
    KELPO_FragSpan was{};
    was.flags = 0xFFFF;
    int r = frag_CommitOne(ctx, cur, num, &was);
    if (r == 0 && was.flags != 0xFFFF) cur->dirty = 2;  // the table must follow
    return r;
  } catch (const std::bad_alloc &) {
    std::printf("Commit Cache (Frag): Out of memory (%s)\n", kelpo_Shown(cur->path).c_str());
    return -1;
  }
}

int KELPO_CommitCacheFragmented(KELPO_Context *ctx, KELPO_CacheFile *cur) {
  if (!ctx || !cur || !ctx->fd || !cur->frag) return -1;
  try {
    return frag_Commit(ctx, cur);
  } catch (const std::bad_alloc &) {
    std::printf("Commit Cache (Frag): Out of memory (%s)\n", kelpo_Shown(cur->path).c_str());
    cur->dirty = 1;
    return -1;
  }
}
