// kelpo_check: reading an image's stored files back and verifying them,
// quietly, for "check", and the figures "info" shows. Nothing here changes
// the context, the cache or the image.
//
// A file is verified in its stored form, read straight from the blocks its
// entry names (the cache may hold a copy, which proves nothing about the
// disk):
//
//   plain       block at offset, csize bytes: usize bytes stored (the first
//               usize of csize, as the loader reads them) or one deflate
//               stream that decodes to usize bytes; crc32 of those bytes
//               (when it does not match, what went wrong in the stream is
//               the reason: an error, more bytes, or an end before csize)
//   inline      up to 20 bytes inside the entry; no checksum to compare
//   fragmented  the table block as a plain file's (32 bytes a record), then
//               every fragment: stored in at most F bytes, deflated, or
//               (any other method) read as zero bytes as the loader does;
//               its logical bytes against its crc32
//
// The decoder reports some damaged streams on stdout (its table problems);
// those lines are kept off the terminal while a file is checked, so that a
// damaged file makes exactly the one line its caller prints.
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "inflate.h"
#include "kelpo_internal.h"

namespace {

constexpr u64 kLimit = 0x7FFFFFFFu;      // every block ends below 2 GiB
constexpr u64 kInflateRatio = 1032;      // most a deflate stream expands
constexpr int kMaxFragBits = 30;

// The decoder's diagnostics of a damaged stream turned off in this thread
// for the life of the object: a check reports damage its own way, once.
class QuietDecoder {
 public:
  QuietDecoder() : was_(QXUNZ_SetQuiet(1)) {}
  ~QuietDecoder() { QXUNZ_SetQuiet(was_); }
  QuietDecoder(const QuietDecoder &) = delete;
  QuietDecoder &operator=(const QuietDecoder &) = delete;

 private:
  int was_;
};

// The reason of a damaged file, formatted into *why; gives 1 (damaged).
[[gnu::format(printf, 2, 3)]] int Damaged(std::string *why, const char *fmt,
                                          ...) {
  char buf[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (why) *why = buf;
  return 1;
}

// The length of the image file as the host has it now.
u64 FileLength(KELPO_Context *ctx) {
  struct stat st;
  if (fstat(fileno(ctx->fd), &st) != 0) return ctx->eof;
  return (u64)st.st_size;
}

// One stored block: where it lies, how it is coded, what it must give.
struct Block {
  u64 offs;
  u32 csize;
  u16 method;
  u32 usize;   // bytes it decodes to (a stored fragment's csize may be less)
  u32 room;    // bytes the decoded form may take (F for a fragment)
  u32 crc;
  bool zeros = false;  // a fragment: another method reads as zero bytes
};

// Reads and decodes blk into out (room bytes, zero past what it gives) and
// verifies its length and checksum over usize bytes. what names the block
// in the reason ("" for the file's own contents). 0 or 1 (damaged).
int ReadBlock(KELPO_Context *ctx, const Block &blk, const char *what,
              std::vector<byte> &out, std::string *why) {
  const char *sep = what[0] ? ": " : "";
  bool known = blk.method == 0 || blk.method == 8 || blk.method == 9;
  if (!known && !blk.zeros)
    return Damaged(why, "%s%sunknown method %u", what, sep, blk.method);
  if (blk.usize > blk.room)
    return Damaged(why, "%s%slength %u over %u", what, sep, blk.usize,
                   blk.room);
  if (blk.csize &&
      (blk.offs < 64 || blk.offs + blk.csize > std::min(FileLength(ctx), kLimit)))
    return Damaged(why, "%s%sblock at %llu, %u bytes, lies outside the image",
                   what, sep, (unsigned long long)blk.offs, blk.csize);
  // A stored fragment takes at most F bytes; a stored file or table may
  // take more than its length (the loader reads its first usize bytes).
  if (blk.method == 0 ? blk.zeros && blk.csize > blk.room
                      : blk.usize > (u64)blk.csize * (known ? kInflateRatio : 1) + 1024)
    return Damaged(why, "%s%s%u bytes cannot hold %u", what, sep, blk.csize,
                   blk.usize);
  out.assign(blk.room, 0);
  if (blk.method == 0) {
    if (kelpo_CacheReadAt(ctx, blk.offs, out.data(),
                          std::min(blk.csize, blk.room)) < 0)
      return Damaged(why, "%s%sshort read", what, sep);
  } else if (known && blk.csize) {
    std::vector<byte> enc(blk.csize);
    if (kelpo_CacheReadAt(ctx, blk.offs, enc.data(), blk.csize) < 0)
      return Damaged(why, "%s%sshort read", what, sep);
    int r = QXUNZ_DecodeStream(enc.data(), out.data(), (int)blk.csize,
                               (int)blk.usize);
    // The loader takes the first usize bytes the stream gives, and their
    // checksum decides: what the stream does past them harms no contents.
    // A mismatch is told by what went wrong in the stream first.
    if (KELPO_CRC32(out.data(), (int)blk.usize, 0xFFFFFFFFu) == blk.crc)
      return 0;
    if (r == QXUNZ_E_OUTPUT)
      return Damaged(why, "%s%sdecodes to more than %u bytes", what, sep,
                     blk.usize);
    if (r < 0)
      return Damaged(why, "%s%sdeflate stream is broken (error %d)", what,
                     sep, r);
    if ((u32)r != blk.csize)
      return Damaged(why, "%s%sdeflate stream ends after %d of %u bytes", what,
                     sep, r, blk.csize);
  }
  u32 crc = KELPO_CRC32(out.data(), (int)blk.usize, 0xFFFFFFFFu);
  if (crc != blk.crc)
    return Damaged(why, "%s%sCRC-32 %08X, expected %08X", what, sep, crc,
                   blk.crc);
  return 0;
}

int CheckPlain(KELPO_Context *ctx, const KELPO_DirEntry_ds &e,
               std::string *why) {
  Block b{KELPO_GetU64(e.offset), KELPO_GetU32(e.csize),
          KELPO_GetU16(e.method), KELPO_GetU32(e.usize), 0,
          KELPO_GetU32(e.crc32)};
  b.room = b.usize;
  // An entry made but never written holds nothing, stored, and a checksum
  // of 0 (the loader compares a deflated one's, so that must be the empty
  // checksum, which the reading below verifies).
  if (b.csize == 0 && b.usize == 0 && b.method == 0 && b.crc == 0) return 0;
  if (b.method == 0 && b.csize < b.usize)
    return Damaged(why, "stored in %u bytes but %u long", b.csize, b.usize);
  std::vector<byte> out;
  return ReadBlock(ctx, b, "", out, why);
}

// A fragmented entry's table, decoded and checked: the records in order,
// F from record 0. Shared by the file check and the image's block list.
struct CheckedTable {
  int bits = 0;
  std::vector<Block> frags;  // room = F, usize = the fragment's length
};

int ReadTable(KELPO_Context *ctx, const KELPO_DirEntry_ds &e, CheckedTable &t,
              std::string *why) {
  Block b{KELPO_GetU64(e.offset), KELPO_GetU32(e.csize),
          KELPO_GetU16(e.method), KELPO_GetU32(e.usize), 0,
          KELPO_GetU32(e.crc32)};
  b.room = b.usize;
  if (b.usize < 32 || b.usize % 32 || b.usize > 0x3FFFFFFF || !b.csize)
    return Damaged(why, "fragment table: length %u is no row of records",
                   b.usize);
  if (b.method == 0 && b.csize < b.usize)
    return Damaged(why, "fragment table: stored in %u bytes but %u long",
                   b.csize, b.usize);
  std::vector<byte> raw;
  if (ReadBlock(ctx, b, "fragment table", raw, why)) return 1;
  size_t n = b.usize / 32;
  auto *ds = reinterpret_cast<const KELPO_FragSpan_ds *>(raw.data());
  u32 f = KELPO_GetU32(ds[0].usize);
  if (f == 0 || (f & (f - 1)) || f > (1u << kMaxFragBits))
    return Damaged(why, "fragment table: fragment size %u", f);
  t.bits = __builtin_ctz(f);
  if ((u64)n * f > kLimit + 1)
    return Damaged(why, "fragment table: %zu fragments of %u bytes", n, f);
  t.frags.clear();
  for (size_t i = 0; i < n; i++) {
    Block fb{KELPO_GetU64(ds[i].offset), KELPO_GetU32(ds[i].csize),
             KELPO_GetU16(ds[i].method), KELPO_GetU32(ds[i].usize), f,
             KELPO_GetU32(ds[i].crc32), true};
    if (i + 1 < n ? fb.usize != f : fb.usize > f)
      return Damaged(why, "fragment %zu: length %u, fragments are %u", i,
                     fb.usize, f);
    t.frags.push_back(fb);
  }
  return 0;
}

int CheckFragmented(KELPO_Context *ctx, const KELPO_DirEntry_ds &e,
                    std::string *why) {
  CheckedTable t;
  if (ReadTable(ctx, e, t, why)) return 1;
  std::vector<byte> out;
  char what[32];
  for (size_t i = 0; i < t.frags.size(); i++) {
    std::snprintf(what, sizeof what, "fragment %zu", i);
    if (ReadBlock(ctx, t.frags[i], what, out, why)) return 1;
  }
  return 0;
}

}  // namespace

namespace {

// Entry idx read back by its kind. 0 sound, 1 damaged (*why says why), -1
// for a directory.
int CheckEntry(KELPO_Context *ctx, int idx, std::string *why) {
  const KELPO_DirEntry_ds &e = ctx->root[idx];
  int r = 0;
  switch (kelpo_EntryKind(e)) {
    case kelpo_KindDir:
      if (why) *why = "is a directory";
      return -1;
    case kelpo_KindInline:
      if (KELPO_GetU16(e.method) > 20)
        return Damaged(why, "inline length %u over 20", KELPO_GetU16(e.method));
      return 0;
    case kelpo_KindFrag:
      r = CheckFragmented(ctx, e, why);
      break;
    default:
      r = CheckPlain(ctx, e, why);
      break;
  }
  // The open found what this reading does not (its fragments against
  // the rest of the image): the loaders refuse the file all the same.
  if (r == 0 && kelpo_Refused(ctx, idx))
    return Damaged(why, "refused when the image was opened");
  return r;
}

}  // namespace

int KELPO_CheckFile(KELPO_Context *ctx, const char *name, std::string *why) {
  if (!ctx || !ctx->root || !ctx->fd || !name) return -1;
  try {
    int idx = KELPO_LocateFile(ctx, name);
    if (idx < 0 || idx >= ctx->ents) {
      if (why) *why = "no such file";
      return -1;
    }
    QuietDecoder quiet;
    return CheckEntry(ctx, idx, why);
  } catch (...) {  // bad_alloc of a buffer
    if (why) *why = "out of memory";
    return 1;
  }
}

// ---------------------------------------------------------------------------
// The image's structure
// ---------------------------------------------------------------------------

namespace {

// A block some entry owns, with the path that names it ("" for the header
// area and the root table).
struct Owned {
  u64 offs;
  u64 size;
  std::string path;
  int entry;  // -1 for the header area and the root table
};

// One walk over every chain from entry 0, as the open walks them: each
// entry met once, every link inside the table, full paths of at most 255
// bytes; it collects the blocks (fragments included) the entries own.
// A name as names compare: ASCII letters folded.
std::string Folded(const char *name) {
  std::string s(name);
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

struct StructureWalk {
  KELPO_Context *ctx;
  std::vector<KELPO_Damage> *found;
  std::vector<unsigned char> seen;
  std::vector<Owned> blocks;

  KELPO_ImageInfo *info;

  void Image(const char *why) { found->push_back({"", -1, why}); }

  // A file (or fork): its blocks, and what it adds to the figures.
  // unlisted: no listed path reads it (a fork, or past an entry that ends
  // the listing, or at or below an entry whose name no path names).
  void Entry(u32 i, const std::string &full, bool fork, bool unlisted) {
    const KELPO_DirEntry_ds &e = ctx->root[i];
    kelpo_Kind kind = kelpo_EntryKind(e);
    u64 offs;
    u32 size;
    if (kelpo_EntryBlock(e, &offs, &size))
      blocks.push_back({offs, size, full, (int)i});
    u64 usize = kind == kelpo_KindInline ? KELPO_GetU16(e.method)
                                         : KELPO_GetU32(e.usize);
    u64 csize = kind == kelpo_KindInline ? 0 : KELPO_GetU32(e.csize);
    if (kind == kelpo_KindFrag) {
      usize = 0;
      CheckedTable t;
      std::string ignored;  // a damaged table is the file check's to report
      if (!ReadTable(ctx, e, t, &ignored)) {
        for (const Block &f : t.frags) {
          usize += f.usize;
          csize += f.csize;
          if (f.csize) blocks.push_back({f.offs, f.csize, full, (int)i});
        }
      }
    }
    // The walk of listed files does not reach a fork, nor an entry no
    // listing shows: their contents are verified here.
    std::string why;
    if (!info && unlisted && CheckEntry(ctx, (int)i, &why) == 1)
      found->push_back({full, (int)i, why});
    if (!info || fork) return;
    info->files++;
    if (kind == kelpo_KindFrag) info->fragmented++;
    info->usize += usize;
    info->csize += csize;
  }

  // unlisted: the chain's directory is one no listing shows.
  void Chain(u32 pos, const std::string &path, bool unlisted) {
    // A listing ends at an unnamed entry, and a path names the first
    // entry of a name: what lies past the one, bears the other's name
    // again or has a name no path spells is read by no listed path.
    std::set<std::string> names;
    for (u32 i = pos;;) {
      if (i >= (u32)ctx->ents) return Image("a link leads past the root table");
      if (seen[i]) return Image("a directory chain loops");
      seen[i] = 1;
      const KELPO_DirEntry_ds &e = ctx->root[i];
      kelpo_Kind kind = kelpo_EntryKind(e);
      if (kind == kelpo_KindNone && i != 0) unlisted = true;
      if (kind != kelpo_KindNone) {
        char name[33];
        std::memcpy(name, e.name, 32);
        name[32] = 0;
        std::string full = path.empty() ? name : path + "/" + name;
        if (full.size() > 255) return Image("a path is longer than 255 bytes");
        bool fork = name[0] == '$';
        // A name of 32 bytes has no end, and a "/" or a ":" ends a path
        // component: no path spells such a name.
        const char *unnamed = nullptr;
        if (name[31])
          unnamed = "its name fills all 32 bytes";
        else if (!fork && std::strpbrk(name, "/:"))
          unnamed = "its name holds a \"/\" or a \":\"";
        else if (!fork && !names.insert(Folded(name)).second)
          unnamed = "its name is taken by an earlier entry";
        if (unnamed && !unlisted) found->push_back({full, (int)i, unnamed});
        bool below = unlisted || unnamed;
        if (kind == kelpo_KindDir) {
          if (info) info->dirs++;
          if (u32 k = KELPO_GetU32(e.crc32)) Chain(k, full, below);
        } else {
          Entry(i, full, fork, below || fork);
        }
      }
      i = KELPO_GetU32(e.chain);
      if (i == 0) return;
    }
  }

  // Every block inside the file, none over another; a block found over
  // another is the later one's damage (or the file's, over the header or
  // the root table).
  void Places() {
    u64 len = FileLength(ctx);
    std::sort(blocks.begin(), blocks.end(),
              [](const Owned &a, const Owned &b) { return a.offs < b.offs; });
    const Owned *last = nullptr;
    for (const Owned &b : blocks) {
      if (b.offs + b.size > len) {
        found->push_back(
            {b.path, b.entry, "its block lies past the end of the image"});
        continue;
      }
      if (last && b.offs < last->offs + last->size) {
        const Owned &hurt = b.entry < 0 ? *last : b;
        const Owned &other = b.entry < 0 ? b : *last;
        std::string what = other.entry < 0 ? "the root table or header"
                                           : kelpo_Shown(other.path);
        found->push_back(
            {hurt.path, hurt.entry, "its block overlaps that of " + what});
      }
      if (!last || b.offs + b.size > last->offs + last->size) last = &b;
    }
  }
};

}  // namespace

namespace {

int Walk(KELPO_Context *ctx, std::vector<KELPO_Damage> *found,
         KELPO_ImageInfo *info) {
  found->clear();
  // Room for the one entry that says memory ran out, made first: no
  // exception may leave here.
  try {
    found->reserve(1);
  } catch (...) {
    return -1;
  }
  try {
    QuietDecoder quiet;
    StructureWalk w{ctx, found, std::vector<unsigned char>(ctx->ents, 0), {},
                    info};
    w.blocks.push_back({0, 64, "", -1});
    w.blocks.push_back({(u64)ctx->offs, (u64)ctx->ents * 64, "", -1});
    w.Chain(0, "", false);
    w.Places();
  } catch (...) {
    try {
      found->push_back({"", -1, "out of memory"});
    } catch (...) {
      found->clear();  // keeps the room, and both texts fit in place
      found->push_back({"", -1, "out of memory"});
    }
  }
  return found->empty() ? 0 : 1;
}

}  // namespace

int KELPO_CheckImage(KELPO_Context *ctx, std::vector<KELPO_Damage> *found) {
  if (!ctx || !ctx->root || !ctx->fd || !found) return -1;
  return Walk(ctx, found, nullptr);
}

// ---------------------------------------------------------------------------
// Figures
// ---------------------------------------------------------------------------

namespace {

void Leaves(const KELPO_Context *ctx, int node, int depth,
            std::vector<std::pair<u64, u64>> &out) {
  if (node <= 0 || node >= ctx->n_spans || depth > 64) return;
  const KELPO_SpansNode &n = ctx->span[node];
  if (n.lnode == 0) {
    out.push_back({n.offs, n.size});
    return;
  }
  Leaves(ctx, n.lnode, depth + 1, out);
  Leaves(ctx, n.rnode, depth + 1, out);
}

}  // namespace

namespace {

int FreeSpace(KELPO_Context *ctx, KELPO_ImageInfo *info) {
  try {
    std::vector<std::pair<u64, u64>> spans;
    if (ctx->span) Leaves(ctx, ctx->spans_root, 0, spans);
    std::sort(spans.begin(), spans.end());
    spans.push_back({FileLength(ctx), 0});  // the end of the file closes it
    u64 at = 0;
    for (const auto &[offs, size] : spans) {
      if (offs > at) {
        u64 gap = offs - at;
        info->free_total += gap;
        info->free_gaps++;
        info->free_largest = std::max(info->free_largest, gap);
      }
      at = std::max(at, offs + size);
    }
  } catch (...) {
    return -1;
  }
  return 0;
}

}  // namespace

int KELPO_GetImageInfo(KELPO_Context *ctx, KELPO_ImageInfo *info) {
  if (!ctx || !ctx->root || !ctx->fd || !info) return -1;
  *info = KELPO_ImageInfo{};
  info->name = KELPO_GetImageName(ctx);
  info->size = FileLength(ctx);
  info->ents = (u32)ctx->ents;
  for (int i = 1; i < ctx->ents; i++)
    (ctx->root[i].name[0] ? info->used : info->free)++;
  std::vector<KELPO_Damage> ignored;  // check's to report
  Walk(ctx, &ignored, info);
  return FreeSpace(ctx, info);
}

const char *KELPO_GetImageName(KELPO_Context *ctx) {
  return ctx ? kelpo_ImageName(ctx) : "image";
}
