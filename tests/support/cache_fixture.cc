// Cache test support. Deflated blocks come from zlib (raw deflate), so a
// fault of the library's own encoder cannot make its loader look right.
#include "zlib_peer.h"
#include "cache_fixture.h"

#include <zlib.h>

#include <cstring>

#include "kelpo_internal.h"

namespace cfix {

std::vector<byte> Bytes(const std::string &s) {
  return std::vector<byte>(s.begin(), s.end());
}

namespace {
// Advances the caller's state in place by xorshift, so one seed gives one sequence. A state of 0
// would stay 0.
u32 Next(u32 &x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

std::vector<byte> RawDeflate(const std::vector<byte> &in) {
  return zpeer::RawDeflate(in, 9, Z_DEFAULT_STRATEGY, 9);
}
}  // namespace

std::vector<byte> Text(size_t n, u32 seed) {
  static const char *words[] = {"int ", "return ", "struct ", "const ",
                                "char *", "(void);\n", "#include ", "if ("};
  std::vector<byte> v;
  // The added 1 keeps seed 0 from starting the generator at 0.
  u32 x = seed * 2654435761u + 1;
  while (v.size() < n) {
    const char *w = words[Next(x) % 8];
    v.insert(v.end(), w, w + std::strlen(w));
  }
  // The last word may run past n, so the text is cut to size.
  v.resize(n);
  return v;
}

std::vector<byte> Noise(size_t n, u32 seed) {
  std::vector<byte> v(n);
  u32 x = seed * 2654435761u + 7;
  for (auto &b : v) b = (byte)Next(x);
  return v;
}

u32 Crc(const std::vector<byte> &v) {
  // zlib inverts the register at the end and ~ undoes that, so an empty file gives 0xFFFFFFFF.
  return ~(u32)crc32(0, v.data(), (uInt)v.size());
}

kfix::Image Layout(const Files &files) {
  kfix::Image img;
  if (files.size() + 1 > img.ents) img.ents = (u32)files.size() + 1;
  // 64 bytes plus 64 per entry, rounded up to 4096: 63 entries end exactly at 4096, while 64
  // entries push the first block to 8192.
  u64 at = (64 + (u64)img.ents * 64 + 4095) & ~4095ull;
  for (size_t i = 0; i < files.size(); i++) {
    const File &f = files[i];
    kfix::Entry e;
    e.name = f.name;
    // File i sits in entry i + 1, so its successor is entry i + 2. A chain of 0 ends the list.
    e.chain = i + 1 < files.size() ? (u32)(i + 2) : 0;
    if (f.method == 4) {
      e.flags = KELPO_FL_INLINE;
      // An inline file has no block: its length takes the method field and its bytes fill crc32,
      // usize, csize and offset, low byte first. "hello" gives method 5, crc32 0x6C6C6568 and
      // usize 0x6F.
      e.method = (u16)f.data.size();
      byte raw[20] = {};
      std::memcpy(raw, f.data.data(), std::min<size_t>(20, f.data.size()));
      e.crc32 = raw[0] | raw[1] << 8 | raw[2] << 16 | (u32)raw[3] << 24;
      e.usize = raw[4] | raw[5] << 8 | raw[6] << 16 | (u32)raw[7] << 24;
      e.csize = raw[8] | raw[9] << 8 | raw[10] << 16 | (u32)raw[11] << 24;
      e.offset = 0;
      for (int k = 7; k >= 0; k--) e.offset = e.offset << 8 | raw[12 + k];
    } else {
      std::vector<byte> block =
          f.method == 8 ? RawDeflate(f.data) : f.data;
      e.method = (u16)f.method;
      e.crc32 = Crc(f.data);
      e.usize = (u32)f.data.size();
      e.csize = (u32)block.size();
      if (!block.empty()) {
        e.offset = at;
        img.blocks[at] = block;
        // Blocks are packed without padding, so only the first one is sure to be aligned.
        at += block.size();
      }
    }
    img.entries[(int)i + 1] = e;
  }
  if (!files.empty()) img.entries[0].chain = 1;
  return img;
}

bool Build(const std::string &path, const Files &files,
           const std::function<void(kfix::Image &)> &edit) {
  kfix::Image img = Layout(files);
  // Runs after all fields are filled in, so a test's change is what gets written.
  if (edit) edit(img);
  return kfix::WriteImage(path, img);
}

KELPO_CacheFile *Link(KELPO_Context *ctx, const std::string &path, u32 lsize) {
  KELPO_CacheFile *c = KELPO_AllocCache(ctx);
  if (!c) return nullptr;
  c->path = strdup(path.c_str());
  c->lsize = lsize;
  kelpo_CacheLink(ctx, c);
  return c;
}

std::vector<KELPO_CacheFile *> List(const KELPO_Context *ctx) {
  std::vector<KELPO_CacheFile *> v;
  // The cap ends the walk after 2049 records even if the list loops back on itself.
  for (KELPO_CacheFile *c = ctx->mru; c && v.size() <= 2048; c = c->next)
    v.push_back(c);
  return v;
}

bool ReadAll(KELPO_Context *ctx, const std::string &name,
             std::vector<byte> *out) {
  KELPO_FILE *f = KELPO_OpenFile(ctx, name.c_str(), "rb");
  if (!f) return false;
  out->clear();
  byte buf[7000];
  int n;
  while ((n = KELPO_Read(f, buf, sizeof buf)) > 0)
    out->insert(out->end(), buf, buf + n);
  KELPO_Close(f);
  return true;
}

int WriteAll(KELPO_Context *ctx, const std::string &name,
             const std::vector<byte> &data, int piece) {
  KELPO_FILE *f = KELPO_OpenFile(ctx, name.c_str(), "wb");
  if (!f) return -2;
  // piece must be positive or the loop would not advance. 2500 bytes in pieces of 1024 go out as
  // 1024, 1024 and 452, and empty data still opens and closes the file.
  for (size_t at = 0; at < data.size(); at += piece) {
    int n = (int)std::min<size_t>(piece, data.size() - at);
    if (KELPO_Write(f, data.data() + at, n) != n) {
      KELPO_Close(f);
      return -2;
    }
  }
  return KELPO_Close(f);
}

}  // namespace cfix
