// Fixture images with fragmented files; see frag_builder.h.
#include "frag_builder.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "deflate.h"
#include "image_fixture.h"
#include "inflate.h"

namespace fragfix {

namespace {

// Assembles an image in memory and reads the result back for checks. ImageBuilder has the library
// write a blank image, loads it into img_, and then each adder claims a slot in the root table,
// links it into a chain and fills in its fields, with file data appended at the end of img_.
// Nothing goes back to disk until Write. Appending can reallocate img_, so a reference from Entry
// is good only until the next Append. ReadTable, Spans and NoOverlap inspect an image through an
// open context instead.
constexpr int kEnts = 63;  // blank image: root table at 64, 63 entries

// An empty result means the encoder failed. AddFragmented then stores the fragment raw, while
// AddDeflated gives up. The buffer of 2n + 64 bytes leaves room for input that grows when coded.
std::vector<byte> Encode(const byte *p, size_t n) {
  std::vector<byte> out(2 * n + 64);
  int r = QXZ2_EncodeStream(p, out.data(), (int)n, (int)out.size());
  if (r <= 0) return {};
  out.resize(r);
  return out;
}

// Each record takes 32 bytes, so three records give a 96-byte table.
std::vector<byte> RawTable(const std::vector<Rec> &recs) {
  std::vector<byte> raw(recs.size() * 32, 0);
  auto *ds = reinterpret_cast<KELPO_FragSpan_ds *>(raw.data());
  for (size_t i = 0; i < recs.size(); i++) {
    KELPO_SetU16(ds[i].flags, recs[i].flags);
    KELPO_SetU16(ds[i].method, recs[i].method);
    KELPO_SetU32(ds[i].crc32, recs[i].crc);
    KELPO_SetU32(ds[i].usize, recs[i].usize);
    KELPO_SetU32(ds[i].csize, recs[i].csize);
    KELPO_SetU64(ds[i].offset, recs[i].offset);
  }
  return raw;
}

}  // namespace

ImageBuilder::ImageBuilder(std::string path) : path_(std::move(path)) {
  KELPO_Init();
  KELPO_CreateImage(path_.c_str());
  std::ifstream in(path_, std::ios::binary);
  img_.assign(std::istreambuf_iterator<char>(in), {});
  // A file that could not be read leaves img_ empty and ok() false. Check ok() before adding
  // anything, since Entry does no bounds check.
  ok_ = img_.size() == 4096 && std::memcmp(img_.data(), "KELP", 4) == 0;
}

KELPO_DirEntry_ds &ImageBuilder::Entry(int i) {
  // Entries are 64 bytes each, so entry 2 starts at 64 + 2 * 64 = 192.
  return reinterpret_cast<KELPO_DirEntry_ds *>(img_.data() + 64)[i];
}

int ImageBuilder::AddEntry(const std::string &name, int parent) {
  // Slot 0 is skipped because it heads the root chain and because index 0 in a link means "none".
  // A slot counts as free while its name starts with a zero byte, so names must not be empty.
  int idx = 1;
  while (idx < kEnts && Entry(idx).name[0]) idx++;
  // Slots 1 to 62 can be used, which allows 62 entries per image.
  if (idx >= kEnts) return -1;
  KELPO_DirEntry_ds &e = Entry(idx);
  std::memset(&e, 0, sizeof e);
  // snprintf keeps a byte for the terminator, so an overlong name is cut.
  std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
  // Link at the end of the chain: the root's starts at entry 0, a
  // directory's at its first child.
  int last = 0;
  if (parent >= 0) {
    // A directory keeps the index of its first child in crc32, with 0 for an empty directory. If
    // directory 1 gets children 2 and 3, entry 1 has crc32 = 2 and entry 2 has chain = 3.
    last = (int)KELPO_GetU32(Entry(parent).crc32);
    if (!last) {
      KELPO_SetU32(Entry(parent).crc32, idx);
      return idx;
    }
  }
  while (u32 next = KELPO_GetU32(Entry(last).chain)) last = (int)next;
  // The new entry's own chain is still 0 from the memset, which ends the list.
  KELPO_SetU32(Entry(last).chain, idx);
  return idx;
}

int ImageBuilder::AddDir(const std::string &name, int parent) {
  int idx = AddEntry(name, parent);
  if (idx > 0) KELPO_SetU16(Entry(idx).flags, KELPO_FL_DIR);
  return idx;
}

// The offset returned is the old size, so the first block in a blank image lands at 4096. p must
// not point into img_, which may move during the insert.
u64 ImageBuilder::Append(const byte *p, size_t n) {
  u64 at = img_.size();
  img_.insert(img_.end(), p, p + n);
  return at;
}

int ImageBuilder::AddStored(const std::string &name,
                            const std::vector<byte> &data, int parent) {
  int idx = AddEntry(name, parent);
  if (idx < 0) return idx;
  // Appending may move the image bytes, and the entry with them.
  u64 at = data.empty() ? 0 : Append(data.data(), data.size());
  KELPO_DirEntry_ds &e = Entry(idx);
  KELPO_SetU32(e.crc32, Crc(data));
  KELPO_SetU32(e.usize, (u32)data.size());
  KELPO_SetU32(e.csize, (u32)data.size());
  KELPO_SetU64(e.offset, at);
  return idx;
}

int ImageBuilder::AddDeflated(const std::string &name,
                              const std::vector<byte> &data, int parent,
                              int method) {
  // Encoding comes before AddEntry, so a failure here leaves the image unchanged.
  std::vector<byte> blk = Encode(data.data(), data.size());
  if (blk.empty()) return -1;
  int idx = AddEntry(name, parent);
  if (idx < 0) return idx;
  u64 at = Append(blk.data(), blk.size());  // moves the image's bytes
  KELPO_DirEntry_ds &e = Entry(idx);
  KELPO_SetU16(e.method, method);
  KELPO_SetU32(e.crc32, Crc(data));
  KELPO_SetU32(e.usize, (u32)data.size());
  KELPO_SetU32(e.csize, (u32)blk.size());
  KELPO_SetU64(e.offset, at);
  return idx;
}

int ImageBuilder::AddInline(const std::string &name, const std::string &data,
                            int parent) {
  // The 20 bytes are the space of crc32, usize and csize (4 each) and offset (8).
  if (data.size() > 20) return -1;
  int idx = AddEntry(name, parent);
  if (idx < 0) return idx;
  KELPO_DirEntry_ds &e = Entry(idx);
  KELPO_SetU16(e.flags, KELPO_FL_INLINE);
  // An inline entry has no size field left, so method carries the length.
  KELPO_SetU16(e.method, (int)data.size());
  // crc32 .. offset: the 20 bytes from crc32 on
  std::memcpy(reinterpret_cast<byte *>(&e) + offsetof(KELPO_DirEntry_ds, crc32),
              data.data(), data.size());
  return idx;
}

FragFile ImageBuilder::AddFragmented(const std::string &name,
                                     const std::vector<byte> &data,
                                     const FragOpts &o, int parent) {
  FragFile out;
  size_t F = o.frag_size;
  // Rounds up, and empty data still gets one fragment of length 0. With F = 65536, 150000 bytes
  // make 3 fragments, the last holding 150000 - 131072 = 18928 bytes.
  size_t n = data.empty() ? 1 : (data.size() + F - 1) / F;
  for (size_t i = 0; i < n; i++) {
    size_t start = i * F;
    size_t len = std::min(F, data.size() - std::min(start, data.size()));
    int method = i < o.methods.size() ? o.methods[i] : o.method;
    Rec r;
    r.method = (u16)method;
    r.usize = (u32)len;
    // The checksum covers the plain bytes only, not the coded form or the zero fill.
    r.crc = Crc(data.data() + start, len);
    std::vector<byte> blk;
    if (method == 8) blk = Encode(data.data() + start, len);
    if (method != 8 || blk.empty()) {  // stored: F bytes, zero-filled
      // A deflated fragment that fell back to raw bytes is recorded as method 0. Any other number
      // is kept as asked, though the block is still raw.
      r.method = method == 8 ? 0 : (u16)method;
      blk.assign(F, 0);
      std::memcpy(blk.data(), data.data() + start, len);
    }
    // Done after the checksum was taken, so the record still describes the undamaged data. The
    // mask is nonzero, so the byte is sure to change.
    if ((int)i == o.corrupt) blk[blk.size() / 2] ^= 0x5A;
    r.csize = (u32)blk.size();
    r.offset = Append(blk.data(), blk.size());
    out.recs.push_back(r);
  }
  // The blocks are already laid out, so edits change only what the table says about them. The
  // table's own checksum is computed later and matches the edited records.
  if (o.edit) o.edit(out.recs);
  out.entry = AddTable(name, out.recs, o.table_method, parent);
  return out;
}

int ImageBuilder::AddTable(const std::string &name,
                           const std::vector<Rec> &recs, int table_method,
                           int parent) {
  int idx = AddEntry(name, parent);
  if (idx < 0) return idx;
  std::vector<byte> raw = RawTable(recs);
  std::vector<byte> blk = table_method == 8 ? Encode(raw.data(), raw.size())
                                            : raw;
  if (table_method == 8 && blk.empty() && !raw.empty()) return -1;
  KELPO_DirEntry_ds &e = Entry(idx);
  KELPO_SetU16(e.flags, KELPO_FL_FRAG);
  KELPO_SetU16(e.method, table_method);
  // Checksum and usize describe the raw table, csize the coded one. ReadTable relies on this to
  // verify the table and count its records.
  KELPO_SetU32(e.crc32, Crc(raw));
  KELPO_SetU32(e.usize, (u32)raw.size());
  KELPO_SetU32(e.csize, (u32)blk.size());
  if (!blk.empty()) {
    u64 at = Append(blk.data(), blk.size());
    // Entry is looked up again because Append may have left e dangling.
    KELPO_SetU64(Entry(idx).offset, at);
  }
  return idx;
}

bool ImageBuilder::Write() {
  std::FILE *f = std::fopen(path_.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(img_.data(), 1, img_.size(), f) == img_.size();
  // fclose is called first so that the file is closed even after a short write, and so that an
  // error in flushing the last bytes counts.
  return std::fclose(f) == 0 && ok;
}

std::vector<byte> Text(size_t n, u32 seed) {
  static const char *words[] = {"alpha ", "beta ",  "gamma ", "delta\n",
                                "fragment ", "table ", "kelp ", "image "};
  std::vector<byte> v;
  v.reserve(n);
  u32 s = seed;
  while (v.size() < n) {
    s = s * 1103515245u + 12345u;
    // Uses bits 16 to 18 because the low bits of such a generator repeat after very short periods.
    const char *w = words[(s >> 16) & 7];
    for (const char *p = w; *p && v.size() < n; p++) v.push_back((byte)*p);
  }
  return v;
}

std::vector<byte> Noise(size_t n, u32 seed) {
  std::vector<byte> v(n);
  // The + 1 keeps seed 0 from giving state 0, which the xorshift steps below would never leave.
  u64 s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto &b : v) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    b = (byte)(s >> 24);
  }
  return v;
}

u32 Crc(const byte *p, size_t n) { return KELPO_CRC32(p, (int)n, 0xFFFFFFFFu); }

std::vector<Rec> ReadTable(KELPO_Context *ctx, int idx) {
  const KELPO_DirEntry_ds &e = ctx->root[idx];
  u32 len = KELPO_GetU32(e.usize), size = KELPO_GetU32(e.csize);
  std::vector<byte> blk(size), raw(len);
  // Pushes out writes still buffered in the context's stream before reading through the same
  // stream. The read also moves that stream's position.
  std::fflush(ctx->fd);
  if (std::fseek(ctx->fd, (long)KELPO_GetU64(e.offset), SEEK_SET) != 0 ||
      std::fread(blk.data(), 1, size, ctx->fd) != size)
    return {};
  // Only method 0 is read as raw bytes. A table that AddTable wrote raw under another number goes
  // to the decoder.
  if (KELPO_GetU16(e.method) == 0) {
    raw.assign(blk.begin(), blk.begin() + std::min(len, size));
  } else if (QXUNZ_DecodeStream(blk.data(), raw.data(), (int)size,
                                (int)len) < 0) {
    return {};
  }
  if (Crc(raw) != KELPO_GetU32(e.crc32)) return {};
  std::vector<Rec> recs(len / 32);
  auto *ds = reinterpret_cast<const KELPO_FragSpan_ds *>(raw.data());
  for (size_t i = 0; i < recs.size(); i++) {
    recs[i].flags = KELPO_GetU16(ds[i].flags);
    recs[i].method = KELPO_GetU16(ds[i].method);
    recs[i].crc = KELPO_GetU32(ds[i].crc32);
    recs[i].usize = KELPO_GetU32(ds[i].usize);
    recs[i].csize = KELPO_GetU32(ds[i].csize);
    recs[i].offset = KELPO_GetU64(ds[i].offset);
  }
  return recs;
}

std::vector<std::pair<u32, u32>> Spans(KELPO_Context *ctx) {
  std::vector<std::pair<u32, u32>> out;
  for (const kfix::Span &s : kfix::Spans(ctx))
    out.emplace_back((u32)s.offs, s.size);
  return out;
}

bool NoOverlap(KELPO_Context *ctx) {
  auto s = Spans(ctx);
  for (size_t i = 1; i < s.size(); i++)
    if ((u64)s[i - 1].first + s[i - 1].second > s[i].first) return false;
  // Checking neighbours is enough because spans come in offset order. Spans that touch are fine:
  // 64 + 4032 = 4096 may be followed by one at 4096. An empty list gives false, so a context
  // without a space map does not pass.
  return !s.empty();
}

}  // namespace fragfix
