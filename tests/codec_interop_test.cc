// Interoperability with zlib as a reference peer: zlib's raw inflate reads
// every stream the encoder writes, and the decoder reads zlib's raw streams
// at every level and strategy, plus a hand-made stream that uses the two
// distance codes only 64 KiB windows have.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zlib_peer.h"
#include "deflate.h"
#include "inflate.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<byte>;

Bytes ReadFile(const fs::path &p, size_t limit) {
  std::ifstream f(p, std::ios::binary);
  Bytes v(limit);
  f.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(limit));
  v.resize(static_cast<size_t>(f.gcount()));
  return v;
}

// Regular files under dir whose names pass keep, every step-th one in name
// order: a spread of the machine's files, the same on every run.
std::vector<fs::path> Pick(const char *dir, bool (*keep)(const fs::path &),
                           size_t count) {
  std::vector<fs::path> all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (!it->is_symlink(ec) && it->is_regular_file(ec) && keep(it->path()))
      all.push_back(it->path());
  std::sort(all.begin(), all.end());
  std::vector<fs::path> out;
  size_t step = std::max<size_t>(1, all.size() / count);
  for (size_t i = 0; i < all.size() && out.size() < count; i += step)
    out.push_back(all[i]);
  return out;
}

struct Sample {
  std::string name;
  Bytes data;
};

std::vector<Sample> Corpus() {
  std::vector<Sample> c;
  std::mt19937 rng(2024);
  for (size_t n : {1, 2, 3, 4, 7, 100, 257, 4096, 65535, 65536, 65537, 200000}) {
    Bytes v(n);
    for (auto &b : v) b = static_cast<byte>(rng());
    c.push_back({"random " + std::to_string(n), v});
  }
  for (int alphabet : {2, 4, 16}) {
    Bytes v(150000);
    for (auto &b : v) b = static_cast<byte>('a' + rng() % alphabet);
    c.push_back({"alphabet " + std::to_string(alphabet), v});
  }
  c.push_back({"zeros", Bytes(300000, 0)});
  Bytes runs;
  for (int i = 0; runs.size() < 140000; i++)
    runs.insert(runs.end(), 1 + rng() % 600, static_cast<byte>(rng() % 3));
  c.push_back({"runs", runs});
  std::string text;
  for (int i = 0; text.size() < 100000; i++)
    text += "line " + std::to_string(i * 7919 % 1000) + " of the repeated text\n";
  c.push_back({"text", Bytes(text.begin(), text.end())});

  auto header = [](const fs::path &p) { return p.extension() == ".h"; };
  auto binary = [](const fs::path &p) {
    return p.string().find(".so") != std::string::npos;
  };
  for (auto &p : Pick("/usr/include", header, 12))
    c.push_back({p.string(), ReadFile(p, 1u << 20)});
  for (auto &p : Pick("/usr/lib", binary, 4))
    c.push_back({p.string(), ReadFile(p, 300000)});
  return c;
}

Bytes ZlibInflate(const Bytes &s, size_t expect, int *rc) {
  Bytes out(expect + 16);
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<byte *>(s.data());
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  *rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  if (*rc == Z_STREAM_END && z.avail_in != 0) *rc = Z_DATA_ERROR;
  inflateEnd(&z);
  return out;
}

TEST(CodecInterop, ZlibInflatesEveryEncoderStream) {
  auto corpus = Corpus();
  ASSERT_GT(corpus.size(), 18u) << "no real files found";
  for (const Sample &s : corpus) {
    if (s.data.empty()) continue;
    Bytes out(s.data.size() * 2 + 64);
    int n = QXZ2_EncodeStream(s.data.data(), out.data(),
                              static_cast<int>(s.data.size()),
                              static_cast<int>(out.size()));
    ASSERT_GT(n, 0) << s.name;
    out.resize(static_cast<size_t>(n));
    int rc;
    Bytes back = ZlibInflate(out, s.data.size(), &rc);
    EXPECT_EQ(rc, Z_STREAM_END) << s.name;
    EXPECT_TRUE(back == s.data) << s.name;
  }
}

TEST(CodecInterop, DecoderReadsZlibStreams) {
  auto corpus = Corpus();
  struct {
    const char *name;
    int level, strategy;
  } modes[] = {
      {"level 0", 0, Z_DEFAULT_STRATEGY}, {"level 1", 1, Z_DEFAULT_STRATEGY},
      {"level 2", 2, Z_DEFAULT_STRATEGY}, {"level 3", 3, Z_DEFAULT_STRATEGY},
      {"level 4", 4, Z_DEFAULT_STRATEGY}, {"level 5", 5, Z_DEFAULT_STRATEGY},
      {"level 6", 6, Z_DEFAULT_STRATEGY}, {"level 7", 7, Z_DEFAULT_STRATEGY},
      {"level 8", 8, Z_DEFAULT_STRATEGY}, {"level 9", 9, Z_DEFAULT_STRATEGY},
      {"filtered", 6, Z_FILTERED},        {"huffman only", 6, Z_HUFFMAN_ONLY},
      {"rle", 6, Z_RLE},                  {"fixed", 6, Z_FIXED},
  };
  for (auto &m : modes) {
    for (const Sample &s : corpus) {
      Bytes z = zpeer::RawDeflate(s.data, m.level, m.strategy);
      Bytes back(s.data.size() + 1);
      int used = QXUNZ_DecodeStream(z.data(), back.data(), static_cast<int>(z.size()),
                                    static_cast<int>(s.data.size()));
      EXPECT_EQ(used, static_cast<int>(z.size())) << m.name << ": " << s.name;
      back.resize(s.data.size());
      EXPECT_TRUE(back == s.data) << m.name << ": " << s.name;
    }
  }
}

// Writes bits least significant first, as a deflate stream orders them.
struct BitSink {
  Bytes out;
  int n = 0;
  void Put(unsigned v, int len) {
    for (int i = 0; i < len; i++, n++) {
      if (n % 8 == 0) out.push_back(0);
      if (v >> i & 1) out.back() |= static_cast<byte>(1 << (n % 8));
    }
  }
  void Code(unsigned code, int len) {  // Huffman codes go most significant first
    for (int i = len - 1; i >= 0; i--) Put(code >> i & 1, 1);
  }
};

// Fixed-code block: 65536 bytes of a counting pattern as stored blocks,
// then references with distance code 30 (extra 0: 32769 back) and code 31
// (all 14 extra bits set: 65536 back). Fixed distance codes are 5 bits.
TEST(CodecInterop, DistanceCodes30And31Decode) {
  Bytes head(65536);
  for (size_t i = 0; i < head.size(); i++)
    head[i] = static_cast<byte>((i * 7 + i / 251) & 255);
  BitSink s;
  for (size_t at = 0; at < head.size(); at += 65535) {
    size_t len = std::min<size_t>(65535, head.size() - at);
    s.Put(0, 1);  // not final, stored
    s.Put(0, 2);
    while (s.n % 8) s.n++;
    s.Put(static_cast<unsigned>(len), 16);
    s.Put(static_cast<unsigned>(len) ^ 0xFFFF, 16);
    for (size_t k = 0; k < len; k++) s.Put(head[at + k], 8);
  }
  s.Put(1, 1);  // final, fixed codes
  s.Put(1, 2);
  // Length 10 is code 264: fixed 7-bit code 264 - 256 = 8.
  s.Code(8, 7);
  s.Code(30, 5);
  s.Put(0, 14);
  s.Code(8, 7);
  s.Code(31, 5);
  s.Put(0x3FFF, 14);
  s.Code(0, 7);  // end of block

  Bytes expect = head;
  for (size_t dist : {32769, 65536}) {
    size_t from = expect.size() - dist;
    for (int k = 0; k < 10; k++) expect.push_back(expect[from + k]);
  }
  Bytes out(expect.size());
  int used = QXUNZ_DecodeStream(s.out.data(), out.data(), static_cast<int>(s.out.size()),
                                static_cast<int>(out.size()));
  EXPECT_EQ(used, static_cast<int>(s.out.size()));
  EXPECT_TRUE(out == expect);
}

}  // namespace
