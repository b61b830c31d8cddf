// The block writer's fast paths against its plain references: whole
// streams with the fast paths and with the plain ones (QXZ2_SetPlainBlocks)
// byte for byte, and token buffers counted and written both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "deflate.h"
#include "frag_builder.h"
#include "image_fixture.h"
#include "inflate.h"

namespace {

using Bytes = std::vector<byte>;

Bytes B(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes Repeat(const std::string &s, int times) {
  Bytes v;
  for (int i = 0; i < times; i++) v.insert(v.end(), s.begin(), s.end());
  return v;
}

// Noise over the bytes lo to hi.
Bytes Uniform(size_t n, u32 seed, int lo = 0, int hi = 255) {
  Bytes v = fragfix::Noise(n, seed);
  for (auto &b : v) b = static_cast<byte>(lo + b % (hi - lo + 1));
  return v;
}

// Byte b drawn with weight 2^-b: literal codes of up to 14 bits.
Bytes Skewed(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::geometric_distribution<int> d(0.5);
  Bytes v(n);
  for (auto &b : v) b = static_cast<byte>(std::min(d(rng), 40));
  return v;
}

// Real text and real machine code, where the kinds of tokens mix.
Bytes FileStart(const std::string &path, size_t n) {
  Bytes v = kfix::ReadFile(path);
  v.resize(std::min(v.size(), n));
  return v;
}
Bytes Text(size_t n) {
  Bytes v;
  for (const char *p : {"/usr/include/stdio.h", "/usr/include/stdlib.h",
                        "/usr/include/unistd.h", "/usr/include/string.h",
                        "/usr/include/zlib.h", "/usr/include/signal.h"}) {
    Bytes f = FileStart(p, n);
    v.insert(v.end(), f.begin(), f.end());
  }
  if (v.empty()) v = Repeat("a line of text, then another line of prose\n", 400);
  while (v.size() < n) v.insert(v.end(), v.begin(), v.end());
  v.resize(n);
  return v;
}

struct Encoded {
  int rc;
  Bytes out;  // the whole buffer of osz bytes
  std::string printed;
};

Encoded EncodeWith(bool plain, const Bytes &in, int osz) {
  Encoded e;
  e.out.assign(static_cast<size_t>(osz), 0xAA);
  QXZ2_SetPlainBlocks(plain);
  testing::internal::CaptureStdout();
  e.rc = QXZ2_EncodeStream(in.data(), e.out.data(), static_cast<int>(in.size()), osz);
  fflush(stdout);
  e.printed = testing::internal::GetCapturedStdout();
  QXZ2_SetPlainBlocks(0);
  return e;
}

TEST(BlockWriter, FastPathsWriteThePlainStreams) {
  Bytes zeros(200000, 0);  // blocks after the first: references only
  struct {
    const char *what;
    Bytes in;
  } cases[] = {
      {"empty", {}},
      {"one byte", B("a")},
      {"two bytes", B("ab")},
      {"abcabcabc", B("abcabcabc")},
      {"one distance", Repeat("abcde", 300)},
      {"another distance", Repeat("hello world ", 100)},
      {"no references", Uniform(3000, 1)},
      {"a block of literals", Uniform(65536, 2)},
      {"references only", zeros},
      {"one literal symbol", Bytes(70, 'q')},
      {"small alphabet", Uniform(150000, 3, 'a', 'p')},
      {"two symbols", Uniform(20000, 4, 0, 1)},
      {"deep codes", Skewed(65536, 5)},
      {"text, one block", Text(65536)},
      {"text, a block and a byte", Text(65537)},
      {"text", Text(300000)},
      {"machine code", FileStart("/proc/self/exe", 400000)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int roomy = static_cast<int>(c.in.size()) * 2 + 64;
    Encoded ref = EncodeWith(true, c.in, roomy);
    Encoded fast = EncodeWith(false, c.in, roomy);
    ASSERT_EQ(fast.rc, ref.rc);
    ASSERT_EQ(fast.printed, ref.printed);
    if (ref.rc < 0) continue;
    const size_t n = static_cast<size_t>(ref.rc);
    ASSERT_TRUE(std::equal(fast.out.begin(), fast.out.begin() + n, ref.out.begin()));
    // Exactly enough room, one byte short, and for small streams every
    // size: the same result and the same bytes, never one past osz.
    std::vector<int> sizes = {ref.rc, ref.rc - 1, ref.rc / 2};
    if (ref.rc < 100)
      for (int k = 0; k < ref.rc; k++) sizes.push_back(k);
    for (int osz : sizes) {
      Encoded r = EncodeWith(true, c.in, osz), f = EncodeWith(false, c.in, osz);
      ASSERT_EQ(f.rc, r.rc) << osz;
      ASSERT_EQ(f.printed, r.printed) << osz;
      if (r.rc >= 0) {
        ASSERT_TRUE(std::equal(f.out.begin(), f.out.begin() + r.rc, r.out.begin()))
            << osz;
      }
    }
  }
}

// The leaf sort takes weights a byte at a time only for many leaves of
// weights below 2^24; the rest are compared. Both ways must give the plain
// scan's lengths.
TEST(BlockWriter, LeafSortOfEveryWidthMatchesThePlainScan) {
  std::mt19937 rng(7);
  for (int base : {0, 1 << 8, 1 << 16, (1 << 24) - 600, 1 << 24}) {
    for (int nc : {20, 33, 100, 288}) {
      if (int64_t{base + 1000} * nc > INT32_MAX) continue;  // sums stay ints
      std::vector<int> freq(static_cast<size_t>(nc));
      for (auto &f : freq) f = rng() % 5 ? base + static_cast<int>(rng() % 1000) : 0;
      std::vector<byte> fast(freq.size()), ref(freq.size());
      QXZ2_BuildLengths(freq.data(), nc, fast.data(), 15);
      QXZ2_BuildLengthsRef(freq.data(), nc, ref.data(), 15);
      ASSERT_EQ(fast, ref) << "weights from " << base << ", " << nc << " symbols";
    }
  }
}

// Token buffers of every mix of kinds, sized exactly (so that reading past
// them shows), with lengths and distances of every range, distance 0 and
// those beyond 32768 included.
struct Tokens {
  Bytes tb, mb;
  int n = 0;
};
Tokens MakeTokens(std::mt19937 &rng, int n, double refs) {
  Tokens t;
  t.n = n;
  t.mb.assign(static_cast<size_t>((n + 7) / 8), 0);
  std::bernoulli_distribution ref(refs);
  for (int i = 0; i < n; i++) {
    if (ref(rng)) {
      t.mb[static_cast<size_t>(i / 8)] |= static_cast<byte>(1 << (i % 8));
      unsigned d = rng() % 4 ? 1 + rng() % 32768 : rng() % 65536;
      t.tb.push_back(static_cast<byte>(rng()));
      t.tb.push_back(static_cast<byte>(d));
      t.tb.push_back(static_cast<byte>(d >> 8));
    } else {
      t.tb.push_back(static_cast<byte>(rng()));
    }
  }
  return t;
}
std::vector<Tokens> TokenCases() {
  std::mt19937 rng(20261225);
  std::vector<Tokens> all;
  for (double refs : {0.0, 0.05, 0.5, 0.95, 1.0})
    for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 24, 100, 1001, 5000})
      all.push_back(MakeTokens(rng, n, refs));
  return all;
}

TEST(BlockWriter, StatisticsMatchTokenByToken) {
  for (const Tokens &t : TokenCases()) {
    int lf[288], df[32], lr[288], dr[32];
    std::fill(lf, lf + 288, 7);
    std::fill(df, df + 32, 7);
    QXZ2_StatLZBuffer(t.tb.data(), t.mb.data(), t.n, lf, df);
    QXZ2_StatLZBufferRef(t.tb.data(), t.mb.data(), t.n, lr, dr);
    ASSERT_TRUE(std::equal(lf, lf + 288, lr)) << t.n << " tokens";
    ASSERT_TRUE(std::equal(df, df + 32, dr)) << t.n << " tokens";
  }
}

// What a writer leaves: the bytes written, where it stopped and the
// pending bits. (Past the bytes written, up to seven bytes of the room
// may hold what the fast writer stored there ahead.)
struct Written {
  Bytes out;
  long used;
  int pos;
  u32 win;
  bool operator==(const Written &o) const {
    return used == o.used && pos == o.pos && win == o.win &&
           std::equal(out.begin(), out.begin() + used, o.out.begin());
  }
};

template <typename F>
Written WriteTokens(int room, int lead, F write) {
  Written w;
  w.out.assign(static_cast<size_t>(room), 0xAA);
  QXZ2_BeginStream(nullptr, 0, w.out.data(), room);
  QXZ2_WriteNBits(0x5A5A & ((1 << lead) - 1), lead);
  write();
  w.pos = qxz2_pos;
  w.win = qxz2_win;
  w.used = qxz2_ct - w.out.data();
  EXPECT_TRUE(std::all_of(w.out.begin() + std::min<long>(w.used + 8, room),
                          w.out.end(), [](byte b) { return b == 0xAA; }))
      << "stored ahead of the bytes written by more than a flush";
  return w;
}

// The writer, from any bit offset and with any room left (the fast groups
// give way to byte-by-byte writes near the end), against the symbol by
// symbol writes, under the fixed codes (every symbol has one) and under a
// dynamic block's codes.
TEST(BlockWriter, TokensMatchSymbolBySymbol) {
  Bytes text = Text(20000);
  for (bool fixed : {true, false}) {
    Bytes scratch(text.size() * 2 + 64);
    QXZ2_BeginStream(text.data(), static_cast<int>(text.size()), scratch.data(),
                     static_cast<int>(scratch.size()));
    if (fixed)
      ASSERT_EQ(QXZ2_EncodeBlockStatic(text.data(), 10, 1), 0);
    else
      ASSERT_EQ(QXZ2_EncodeBlock(text.data(), static_cast<int>(text.size()), 1), 0);
    int lead = 0;
    for (const Tokens &t : TokenCases()) {
      lead = (lead + 3) % 8;
      auto fast = [&] { QXZ2_EncodeLZBuffer(t.tb.data(), t.mb.data(), t.n); };
      auto plain = [&] {
        const byte *cs = t.tb.data();
        for (int i = 0; i < t.n; i++) {
          if (t.mb[static_cast<size_t>(i / 8)] & (1 << (i % 8))) {
            QXZ2_EncodeLZRun(cs);
            cs += 3;
          } else {
            QXZ2_EncodeSymbol(*cs++);
          }
        }
        QXZ2_EncodeSymbol(256);
      };
      const int full = static_cast<int>(WriteTokens(t.n * 8 + 64, lead, plain).used);
      for (int room : {full + 100, full + 1, full, full - 1, full / 2}) {
        if (room < 0) continue;
        ASSERT_TRUE(WriteTokens(room, lead, fast) == WriteTokens(room, lead, plain))
            << t.n << " tokens, room " << room << (fixed ? ", fixed" : ", dynamic");
      }
    }
  }
}

// A value that is no symbol of the literal/length set is not looked up in
// its tables: nothing is written.
TEST(BlockWriter, NoSymbolWritesNothing) {
  Bytes in = B("abc"), out(64, 0);
  QXZ2_BeginStream(in.data(), 3, out.data(), 64);
  ASSERT_EQ(QXZ2_EncodeBlockStatic(in.data(), 3, 0), 0);
  byte *ct = qxz2_ct;
  int pos = qxz2_pos;
  for (int v : {-1, 288, 70000, INT_MIN}) {
    QXZ2_EncodeSymbol(v);
    EXPECT_EQ(qxz2_ct, ct) << v;
    EXPECT_EQ(qxz2_pos, pos) << v;
  }
}

}  // namespace
