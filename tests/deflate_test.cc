// Encoder tests: exact streams, the match finder's tokens, code lengths,
// the bit writer, block splitting, output bounds and stream independence.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "deflate.h"
#include "inflate.h"

namespace {

using Bytes = std::vector<byte>;

Bytes B(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes Random(size_t n, unsigned seed, int lo = 0, int hi = 255) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  Bytes v(n);
  for (auto &b : v) b = static_cast<byte>(d(rng));
  return v;
}

// Encodes into a buffer of exactly osz bytes (default: room to spare), so
// AddressSanitizer sees any write past it. Returns the result code and
// leaves the stream in *out.
int Encode(const Bytes &in, Bytes *out, int osz = -1) {
  if (osz < 0) osz = static_cast<int>(in.size()) * 2 + 64;
  Bytes buf(static_cast<size_t>(osz));
  int n = QXZ2_EncodeStream(in.data(), buf.data(), static_cast<int>(in.size()),
                            osz);
  if (n >= 0) buf.resize(static_cast<size_t>(n));
  *out = std::move(buf);
  return n;
}

Bytes ZInflate(const Bytes &s, size_t expect) {
  Bytes out(expect + 1);
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = const_cast<byte *>(s.data());
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Output byte counts at each block end, as zlib's raw inflate sees them.
std::vector<size_t> BlockEnds(const Bytes &s, size_t expect) {
  Bytes out(expect + 1);
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<byte *>(s.data());
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  std::vector<size_t> ends;
  for (int rc = Z_OK; rc == Z_OK;) {
    rc = inflate(&z, Z_BLOCK);
    if ((rc == Z_OK || rc == Z_STREAM_END) &&
        (ends.empty() || ends.back() != z.total_out))
      ends.push_back(z.total_out);
    if (rc != Z_OK) {
      EXPECT_EQ(rc, Z_STREAM_END);
    }
  }
  inflateEnd(&z);
  return ends;
}

void ExpectRoundTrip(const Bytes &in) {
  Bytes s;
  int n = Encode(in, &s);
  ASSERT_GT(n, 0) << "size " << in.size();
  Bytes back(in.size());
  int used = QXUNZ_DecodeStream(s.data(), back.data(), n,
                                static_cast<int>(back.size()));
  EXPECT_EQ(used, n);
  EXPECT_EQ(back, in);
  EXPECT_EQ(ZInflate(s, in.size()), in);
}

struct Token {
  bool ref;
  int lit, len, dist;
  bool operator==(const Token &o) const {
    return ref == o.ref && (ref ? len == o.len && dist == o.dist : lit == o.lit);
  }
};
std::ostream &operator<<(std::ostream &os, const Token &t) {
  if (t.ref) return os << "(" << t.len << "," << t.dist << ")";
  return os << "'" << static_cast<char>(t.lit) << "'";
}
Token L(int c) { return {false, c, 0, 0}; }
Token R(int len, int dist) { return {true, 0, len, dist}; }

std::vector<Token> Tokens(const byte *tb, const byte *mb, int n) {
  std::vector<Token> v;
  for (int i = 0; i < n; i++) {
    if (mb[i / 8] & (1 << (i % 8))) {
      v.push_back(R(tb[0] + 3, tb[1] | (tb[2] << 8)));
      tb += 3;
    } else {
      v.push_back(L(*tb++));
    }
  }
  return v;
}

// Parses consecutive blocks of one buffer as one stream would.
std::vector<std::vector<Token>> Parse(const Bytes &in,
                                      const std::vector<size_t> &blocks,
                                      bool ref = false) {
  QXZ2_BeginStream(in.data(), static_cast<int>(in.size()), nullptr, 0);
  std::vector<std::vector<Token>> out;
  size_t at = 0;
  for (size_t len : blocks) {
    int n = (ref ? QXZ2_LZCompressBufferRef : QXZ2_LZCompressBuffer)(
        in.data() + at, qxz2_tbuf, qxz2_mbuf, static_cast<int>(len));
    out.push_back(Tokens(qxz2_tbuf, qxz2_mbuf, n));
    at += len;
  }
  return out;
}

std::vector<Token> ParseOne(const Bytes &in) {
  return Parse(in, {in.size()})[0];
}

std::string Hex(const Bytes &v) {
  std::string s;
  char b[4];
  for (byte c : v) {
    std::snprintf(b, sizeof b, "%02X ", c);
    s += b;
  }
  return s;
}

// --- Exact output ----------------------------------------------------------------

TEST(DeflateStream, KnownInputsGiveExactBytes) {
  struct {
    std::string in;
    Bytes out;
  } cases[] = {
      {"a", {0x05, 0xC1, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90, 0x56, 0xFF,
             0x13, 0x10}},
      {"abcabcabc", {0x25, 0xC2, 0x41, 0x11, 0x00, 0x00, 0x00, 0x83, 0xA0,
                     0xAC, 0x6E, 0xFD, 0x3B, 0xF8, 0x90, 0x83, 0xBD, 0x02}},
  };
  for (auto &c : cases) {
    Bytes s;
    EXPECT_EQ(Encode(B(c.in), &s), static_cast<int>(c.out.size())) << c.in;
    EXPECT_EQ(Hex(s), Hex(c.out)) << c.in;
  }
}

TEST(DeflateStream, EmptyInputFailsWithNoCode) {
  byte out[64];
  EXPECT_EQ(QXZ2_EncodeStream(nullptr, out, 0, sizeof out), -12);
  EXPECT_EQ(QXZ2_EncodeStream(out, out, 0, sizeof out), -12);
}

TEST(DeflateStream, BadArgumentsAreRefused) {
  byte buf[64] = {1, 2, 3};
  EXPECT_EQ(QXZ2_EncodeStream(nullptr, buf, 5, 64), QXZ2_ERR_ARGS);
  EXPECT_EQ(QXZ2_EncodeStream(buf, nullptr, 5, 64), QXZ2_ERR_ARGS);
  EXPECT_EQ(QXZ2_EncodeStream(buf, buf + 8, -1, 32), QXZ2_ERR_ARGS);
  EXPECT_EQ(QXZ2_EncodeStream(buf, buf + 8, 5, -1), QXZ2_ERR_ARGS);
  EXPECT_EQ(QXZ2_EncodeBlock(buf, 65537, 1), QXZ2_ERR_ARGS);
}

// Inputs whose references all share one distance: the lone distance symbol
// gets a partner of length 1 and HDIST stops at the used symbol.
TEST(DeflateStream, SingleDistanceInputsRoundTripWithTrimmedHeader) {
  struct {
    std::string unit;
    int reps, hdist;
  } cases[] = {{"abcde", 300, 4}, {"hello world ", 100, 6}};
  for (auto &c : cases) {
    std::string s;
    for (int i = 0; i < c.reps; i++) s += c.unit;
    Bytes in = B(s), out;
    ASSERT_GT(Encode(in, &out), 0);
    int hdist = out[1] & 31;  // bits 8..12 of the stream
    EXPECT_EQ(hdist, c.hdist) << c.unit;
    ExpectRoundTrip(in);
  }
}

TEST(DeflateStream, BlocksSplitAt65536Bytes) {
  struct {
    size_t size;
    int first_final;
    std::vector<size_t> ends;
  } cases[] = {
      {65536, 1, {65536}},
      {65537, 0, {65536, 65537}},
      {3 * 65536 + 10, 0, {65536, 131072, 196608, 196618}},
  };
  for (auto &c : cases) {
    Bytes in = Random(c.size, 7, 'a', 'h'), out;
    ASSERT_GT(Encode(in, &out), 0);
    EXPECT_EQ(out[0] & 1, c.first_final) << c.size;
    EXPECT_EQ((out[0] >> 1) & 3, 2) << "dynamic block";
    EXPECT_EQ(BlockEnds(out, c.size), c.ends) << c.size;
    ExpectRoundTrip(in);
  }
}

// Each stream starts afresh, whatever ran before it: another stream, a
// failure for lack of room, an empty input, a bare block write.
TEST(DeflateStream, StreamsAreIndependent) {
  Bytes x = Random(100000, 3, 'a', 'd'), y = B("the quick brown fox, the quick");
  Bytes first, again, junk;
  ASSERT_GT(Encode(y, &first), 0);
  auto after = [&](const char *what, auto before) {
    before();
    ASSERT_GT(Encode(y, &again), 0) << what;
    EXPECT_EQ(again, first) << "after " << what;
  };
  after("a larger stream", [&] { Encode(x, &junk); });
  after("a stream without room", [&] { EXPECT_LT(Encode(x, &junk, 100), 0); });
  after("an empty stream", [&] { EXPECT_EQ(Encode({}, &junk), -12); });
  after("a block outside a stream", [&] {
    EXPECT_EQ(QXZ2_EncodeBlock(x.data(), 1000, 1), QXZ2_ERR_SPACE);
  });
}

// --- Output bound ------------------------------------------------------------------

TEST(DeflateStream, NeverWritesPastOsz) {
  Bytes multi = Random(150000, 11, 'a', 'p');
  for (const Bytes &in : {B("a"), B("abcabcabc"), Random(3000, 5), multi}) {
    Bytes s;
    int n = Encode(in, &s);
    ASSERT_GT(n, 0);
    Bytes again;
    EXPECT_EQ(Encode(in, &again, n), n) << "exactly enough room";
    EXPECT_EQ(again, s);
    // Every shorter buffer fails; small inputs are tried at every size.
    std::vector<int> sizes = {0, n - 1, n / 2};
    if (n < 64)
      for (int k = 1; k < n; k++) sizes.push_back(k);
    for (int osz : sizes) {
      EXPECT_EQ(Encode(in, &again, osz), QXZ2_ERR_SPACE) << osz << "/" << n;
    }
    // A guard region behind the allowed part stays untouched.
    Bytes guarded(static_cast<size_t>(n) + 16, 0xAA);
    EXPECT_LT(QXZ2_EncodeStream(in.data(), guarded.data(),
                                static_cast<int>(in.size()), n - 1), 0);
    for (size_t k = static_cast<size_t>(n) - 1; k < guarded.size(); k++)
      ASSERT_EQ(guarded[k], 0xAA) << "byte " << k;
  }
}

// --- Match finder ------------------------------------------------------------------

TEST(MatchFinder, KnownTokenSequences) {
  std::string a1000(1000, 'a');
  struct {
    std::string in;
    std::vector<Token> tokens;
  } cases[] = {
      {a1000, {L('a'), R(258, 1), R(258, 1), R(258, 1), R(225, 1)}},
      {"abcabcabc", {L('a'), L('b'), L('c'), R(6, 3)}},
      // Of two occurrences of the same length the nearer one wins.
      {"abcdQabcdRabcdS", {L('a'), L('b'), L('c'), L('d'), L('Q'), R(4, 5),
                           L('R'), R(4, 5), L('S')}},
      // The last two bytes are literals unless a match covers them.
      {"xyzxy", {L('x'), L('y'), L('z'), L('x'), L('y')}},
      {"ab", {L('a'), L('b')}},
  };
  for (auto &c : cases)
    EXPECT_EQ(ParseOne(B(c.in)), c.tokens) << c.in.substr(0, 20);
}

// A 20-byte marker reappears d bytes later among filler that cannot match
// it (other byte values): found at 32768, not at 32769.
TEST(MatchFinder, ReachIs32768Bytes) {
  for (int d : {32768, 32769}) {
    Bytes in = Random(static_cast<size_t>(d) + 40, 1, 0, 127);
    for (int k = 0; k < 20; k++) in[k] = in[d + k] = static_cast<byte>(200 + k);
    auto toks = ParseOne(in);
    bool found = false;
    for (auto &t : toks) {
      if (t.ref && t.len >= 20) {
        found = true;
        EXPECT_EQ(t.dist, 32768);
      }
      EXPECT_LE(t.dist, 32768);
    }
    EXPECT_EQ(found, d == 32768) << d;
  }
}

// A block may refer into the block before it, but a match stops at the end
// of its own block even when the next block would continue it. Parsed from
// one buffer, and from two buffers (the window alone holds the first).
TEST(MatchFinder, MatchesCrossBackIntoPreviousBlockOnly) {
  Bytes in = B("abcdefghabcdefgh");
  auto blocks = Parse(in, {12, 4});
  std::vector<Token> first = {L('a'), L('b'), L('c'), L('d'), L('e'), L('f'),
                              L('g'), L('h'), R(4, 8)};
  EXPECT_EQ(blocks[0], first);
  EXPECT_EQ(blocks[1], std::vector<Token>{R(4, 8)});

  Bytes b1(in.begin(), in.begin() + 12), b2(in.begin() + 12, in.end());
  QXZ2_BeginStream(nullptr, 0, nullptr, 0);
  int n = QXZ2_LZCompressBuffer(b1.data(), qxz2_tbuf, qxz2_mbuf, 12);
  EXPECT_EQ(Tokens(qxz2_tbuf, qxz2_mbuf, n), first);
  n = QXZ2_LZCompressBuffer(b2.data(), qxz2_tbuf, qxz2_mbuf, 4);
  EXPECT_EQ(Tokens(qxz2_tbuf, qxz2_mbuf, n), std::vector<Token>{R(4, 8)});
}

// The fast search must choose exactly the matches of the plain one and
// leave the same window, chains and position, with either size of its
// table of three-byte keys. The input is parsed as one stream in blocks of
// 65536; between the parses, before_fast may move the fast search's
// private state.
void ExpectSameParse(const Bytes &in, const std::string &what,
                     void (*before_fast)() = nullptr) {
  static byte wbuf[65536], hash[8192], lbuf[131072];
  std::vector<size_t> blocks;
  for (size_t at = 0; at < in.size(); at += 65536)
    blocks.push_back(std::min<size_t>(65536, in.size() - at));
  auto ref = Parse(in, blocks, true);
  std::memcpy(wbuf, qxz2_wbuf, sizeof wbuf);
  std::memcpy(hash, qxz2_hash, sizeof hash);
  std::memcpy(lbuf, qxz2_lbuf, sizeof lbuf);
  u16 wpos = qxz2_wpos;
  for (int bits : {15, 17}) {
    const std::string how = what + " (key3 table 2^" + std::to_string(bits) + ")";
    QXZ2_SetKey3Table(bits);
    if (before_fast) before_fast();
    auto fast = Parse(in, blocks, false);
    QXZ2_SetKey3Table(0);
    ASSERT_EQ(fast.size(), ref.size()) << how;
    for (size_t b = 0; b < ref.size(); b++) {
      ASSERT_EQ(fast[b].size(), ref[b].size()) << how << " block " << b;
      for (size_t t = 0; t < ref[b].size(); t++)
        ASSERT_EQ(fast[b][t], ref[b][t]) << how << " block " << b << " token " << t;
    }
    EXPECT_EQ(wpos, qxz2_wpos) << how;
    EXPECT_EQ(std::memcmp(wbuf, qxz2_wbuf, sizeof wbuf), 0) << how;
    EXPECT_EQ(std::memcmp(hash, qxz2_hash, sizeof hash), 0) << how;
    EXPECT_EQ(std::memcmp(lbuf, qxz2_lbuf, sizeof lbuf), 0) << how;
  }
}

Bytes ReadFile(const char *path, size_t limit) {
  Bytes v;
  FILE *f = std::fopen(path, "rb");
  if (!f) return v;
  v.resize(limit);
  v.resize(std::fread(v.data(), 1, v.size(), f));
  std::fclose(f);
  return v;
}

TEST(MatchFinder, FastSearchChoosesTheReferenceMatches) {
  int real = 0;
  for (const char *path : {"/usr/include/stdio.h", "/usr/include/stdlib.h",
                           "/usr/include/unistd.h", "/bin/sh"}) {
    Bytes v = ReadFile(path, 200000);
    if (v.empty()) continue;
    real++;
    ExpectSameParse(v, path);
  }
  ASSERT_GT(real, 0);
  // Headers one after another: a long text stream over many blocks.
  Bytes text;
  for (const char *path : {"/usr/include/stdio.h", "/usr/include/stdlib.h",
                           "/usr/include/unistd.h", "/usr/include/string.h",
                           "/usr/include/signal.h", "/usr/include/time.h"}) {
    Bytes v = ReadFile(path, 200000);
    text.insert(text.end(), v.begin(), v.end());
  }
  ExpectSameParse(text, "headers");
  ExpectSameParse(Random(150000, 9, 'a', 'c'), "abc");  // long chains, overlaps
  ExpectSameParse(Random(200000, 4), "random");  // every candidate a collision
  Bytes runs;
  for (int i = 0; i < 2000; i++) runs.insert(runs.end(), 1 + i % 300, 'a' + i % 5);
  ExpectSameParse(runs, "runs");
  // Ends in a match of three: no hash may read past the last byte.
  ExpectSameParse(B("abcXabc"), "abcXabc");
}

// Rare strings recur after gaps of up to 150000 bytes among common ones:
// chain heads and links then point at window entries that later positions
// have taken over, and the walk goes on through other hashes' chains.
// Small streams one after another start from empty heads (index 0).
TEST(MatchFinder, FastSearchFollowsTheWalkIntoOtherChains) {
  std::mt19937 rng(5);
  Bytes in = Random(400000, 6, 'a', 'h');
  for (int marker = 0; marker < 300; marker++) {
    size_t at = rng() % 20000;
    while (at + 8 < in.size()) {
      in[at] = static_cast<byte>(0xC0 + marker % 64);
      in[at + 1] = static_cast<byte>(0x90 + marker / 64);
      in[at + 2] = static_cast<byte>(0xF0 + rng() % 2);
      at += 1000 + rng() % 150000;
    }
  }
  ExpectSameParse(in, "markers");
  for (size_t n = 1; n < 400; n += 1 + n / 8)
    ExpectSameParse(Random(n, static_cast<unsigned>(n), 'a', 'a' + n % 5),
                    "small " + std::to_string(n));
}

// Text made of mutated copies: pieces copied from up to 40000 bytes back
// with one byte changed somewhere, among runs of zeros, short periodic runs
// and noise. The search follows the chain of the bytes where the best match
// ends, so this covers matches that share a common start but part later,
// chains made dense by the zeros, and overlapping bests (distance below
// the length) that are then beaten by a copy further back.
TEST(MatchFinder, FastSearchFollowsWhereTheBestEnds) {
  std::mt19937 rng(11);
  Bytes in = Random(2000, 12, 'a', 'p');
  while (in.size() < 300000) {
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2: {
        size_t back = 1 + rng() % std::min<size_t>(in.size(), 40000);
        size_t len = 4 + rng() % (rng() % 4 ? 40 : 300);
        size_t from = in.size() - back;
        for (size_t k = 0; k < len; k++) in.push_back(in[from + k]);
        if (rng() % 3) in[in.size() - 1 - rng() % len] ^= 1 + rng() % 8;
        break;
      }
      case 3:
        in.insert(in.end(), rng() % 64, 0);
        break;
      case 4: {
        size_t period = 1 + rng() % 3, len = period + rng() % 80;
        Bytes unit = Random(period, static_cast<unsigned>(rng()), 'a', 'c');
        for (size_t k = 0; k < len; k++) in.push_back(unit[k % period]);
        break;
      }
      default: {
        Bytes noise = Random(1 + rng() % 12, static_cast<unsigned>(rng()));
        in.insert(in.end(), noise.begin(), noise.end());
      }
    }
  }
  ExpectSameParse(in, "mutated copies");
}

// Records of a head and a tail, each from a pool: few heads and many tails
// make the chain of a match's first bytes dense and the chain of its last
// bytes sparse, and the other way round; either chain may meet the longer
// match first.
TEST(MatchFinder, FastSearchWalksBothEndsOfTheBest) {
  struct {
    int heads, tails, head_len, tail_len;
  } mixes[] = {{3, 400, 12, 9}, {400, 3, 9, 12}, {40, 40, 6, 6}, {2, 2, 20, 3}};
  for (auto m : mixes) {
    std::mt19937 rng(static_cast<unsigned>(m.heads * 1000 + m.tails));
    std::vector<Bytes> heads, tails;
    for (int i = 0; i < m.heads; i++)
      heads.push_back(Random(static_cast<size_t>(m.head_len), rng()));
    for (int i = 0; i < m.tails; i++)
      tails.push_back(Random(static_cast<size_t>(m.tail_len), rng()));
    Bytes in;
    while (in.size() < 200000) {
      const Bytes &h = heads[rng() % heads.size()], &t = tails[rng() % tails.size()];
      in.insert(in.end(), h.begin(), h.end());
      if (rng() % 4 == 0) in.push_back(static_cast<byte>(rng()));
      in.insert(in.end(), t.begin(), t.end());
      in.push_back(static_cast<byte>(rng() % 4));
    }
    ExpectSameParse(in, "heads " + std::to_string(m.heads) + ", tails " +
                            std::to_string(m.tails));
  }
}

// Bests nearer than their own length: runs and short periods, each ended
// by a tail from a small pool, so that a longer run of the same period and
// phase with the same tail often lies further back than the best's length,
// at times just past it (the unit before, once more with a run one longer
// or shorter).
TEST(MatchFinder, FastSearchLooksPastAPeriodicBest) {
  std::mt19937 rng(15);
  for (int max_period : {1, 3, 12}) {
    std::vector<Bytes> tails;
    for (int i = 0; i < 6; i++) tails.push_back(Random(9, rng()));
    Bytes in;
    int period = 1, n = 4;
    size_t tail = 0, cut = 1;
    while (in.size() < 150000) {
      if (rng() % 3 == 0) {
        n = std::max(4, n + (rng() % 2 ? 1 : -1));
      } else {
        period = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_period));
        n = 4 + static_cast<int>(rng() % 300);
        tail = rng() % tails.size();
        cut = 1 + rng() % tails[tail].size();
      }
      for (int k = 0; k < n; k++) in.push_back(static_cast<byte>('a' + k % period));
      in.insert(in.end(), tails[tail].begin(), tails[tail].begin() + static_cast<long>(cut));
    }
    ExpectSameParse(in, "periods up to " + std::to_string(max_period));
  }
}

// Where a chain holds more candidates than the budget: 8192 positions of
// "aaa" within reach and short matches (the budget of 4096 ends the walk),
// and records whose matches pass 64 bytes (the budget is cut to 256).
TEST(MatchFinder, FastSearchSpendsTheSameBudget) {
  std::mt19937 rng(8);
  Bytes units;
  for (int i = 0; i < 12000; i++) {
    units.insert(units.end(), {'a', 'a', 'a'});
    units.push_back(static_cast<byte>(rng()));
  }
  ExpectSameParse(units, "units");
  Bytes records;
  for (int i = 0; i < 2500; i++) {
    for (int k = 0; k < 70; k++) records.push_back(static_cast<byte>('A' + k % 26));
    for (int k = 0; k < 10; k++) records.push_back(static_cast<byte>('0' + rng() % 3));
  }
  ExpectSameParse(records, "records");

  // The budget's last candidate: "aaaZ" comes back after 4095 other
  // positions of the hash of "aaa" (bytes after "aaa" that do not share
  // it), found as the 4096th candidate but not as the 4097th.
  for (int others : {4095, 4096}) {
    Bytes in = B("aaaZ");
    const byte tails[] = {'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
    for (int i = 0; i < others; i++) {
      in.insert(in.end(), {'a', 'a', 'a'});
      in.push_back(tails[rng() % 8]);
    }
    in.push_back(1);
    size_t at = in.size();
    in.insert(in.end(), {'a', 'a', 'a', 'Z', 2});
    ExpectSameParse(in, "aaaZ after " + std::to_string(others));
    auto toks = ParseOne(in);
    auto last = std::find(toks.begin(), toks.end(), L(1));
    ASSERT_LT(last + 1, toks.end());
    Token want = others == 4095 ? R(4, static_cast<int>(at)) : R(3, 5);
    EXPECT_EQ(last[1], want) << others;
  }
}

// The index numbers positions with a clock that is reset near 2^30: at a
// stream's start, or inside a stream (the rest of it is searched plainly).
// The stream after the reset must come out the same too.
TEST(MatchFinder, FastSearchSurvivesTheIndexReset) {
  Bytes text = ReadFile("/usr/include/stdio.h", 200000);
  Bytes in = Random(200000, 12, 'a', 'f');
  in.insert(in.begin(), text.begin(), text.end());
  ExpectSameParse(in, "reset between streams",
                  [] { QXZ2_SetIndexClock(0x40000000u - 10); });
  ExpectSameParse(in, "reset inside a stream",
                  [] { QXZ2_SetIndexClock(0x40000000u - 65536 - 1000); });
  ExpectSameParse(in, "after the reset");
}

// A key met again after 65535, 65536 or more positions: its link then says
// "out of reach" however far back the earlier one lies, and a later walk
// neither stops early nor comes back to where it stands. The filler shares
// no byte with the markers.
TEST(MatchFinder, FastSearchKeysRecurringFarBack) {
  const Bytes marker = B("QWERTYUIOPASDFGH");
  for (size_t gap : {65535, 65536, 65537, 98304, 131072}) {
    Bytes in = Random(gap + 2000, static_cast<unsigned>(gap), 0x80, 0xFF);
    for (size_t at : {size_t{0}, gap - 40, gap, gap + 5, gap + 300})
      std::copy(marker.begin(), marker.end(), in.begin() + static_cast<ptrdiff_t>(at));
    ExpectSameParse(in, "gap " + std::to_string(gap));
  }
}

// Positions put into the window from another buffer after the stream began
// lie before the input in memory: a walk that reaches one is decided by the
// plain search, whether it gets there from the first candidate on or after
// a best inside the input.
TEST(MatchFinder, FastSearchReachesPositionsFromElsewhere) {
  const Bytes pre = Random(6000, 31);
  Bytes in = Random(500, 32, 'a', 'd');  // matches of its own
  for (size_t at : {100, 2500, 4000, 5900}) {
    // A short copy first, so the later long one has a nearer candidate
    // inside the input before its best in the other buffer.
    in.insert(in.end(), pre.begin() + at, pre.begin() + at + 8);
    in.push_back(static_cast<byte>(pre[at + 8] ^ 1));
    Bytes mid = Random(300, static_cast<unsigned>(at));
    in.insert(in.end(), mid.begin(), mid.end());
    in.insert(in.end(), pre.begin() + at, pre.begin() + at + 40);
  }
  auto parse = [&](bool ref) {
    QXZ2_BeginStream(in.data(), static_cast<int>(in.size()), nullptr, 0);
    QXZ2_UpdateWindowString(pre.data(), static_cast<int>(pre.size()) - 2);
    int n = (ref ? QXZ2_LZCompressBufferRef : QXZ2_LZCompressBuffer)(
        in.data(), qxz2_tbuf, qxz2_mbuf, static_cast<int>(in.size()));
    return Tokens(qxz2_tbuf, qxz2_mbuf, n);
  };
  const std::vector<Token> ref = parse(true);
  EXPECT_EQ(parse(false), ref);
  size_t at = 0;
  bool before = false;
  for (const Token &t : ref) {
    before |= t.ref && static_cast<size_t>(t.dist) > at;
    at += t.ref ? t.len : 1;
  }
  EXPECT_TRUE(before) << "no match reaches into the other buffer";
}

// Blocks parsed outside any stream, each from its own buffer: earlier
// blocks are seen only through the window.
TEST(MatchFinder, FastSearchMatchesOutsideAStream) {
  Bytes in = ReadFile("/usr/include/stdio.h", 30000);
  Bytes tail = Random(20000, 3, 'a', 'd');
  in.insert(in.end(), tail.begin(), tail.end());
  std::vector<std::vector<Token>> parses[2];
  for (int ref = 0; ref < 2; ref++) {
    QXZ2_BeginStream(nullptr, 0, nullptr, 0);
    for (size_t at = 0; at < in.size(); at += 7000) {
      Bytes block(in.begin() + static_cast<ptrdiff_t>(at),
                  in.begin() + static_cast<ptrdiff_t>(std::min(in.size(), at + 7000)));
      int n = (ref ? QXZ2_LZCompressBufferRef : QXZ2_LZCompressBuffer)(
          block.data(), qxz2_tbuf, qxz2_mbuf, static_cast<int>(block.size()));
      parses[ref].push_back(Tokens(qxz2_tbuf, qxz2_mbuf, n));
    }
  }
  EXPECT_EQ(parses[0], parses[1]);
}

TEST(MatchFinder, LookupNeedsThreeBytesAndChangesNothing) {
  Bytes in = B("abcabcab");
  QXZ2_BeginStream(in.data(), 8, nullptr, 0);
  QXZ2_UpdateWindowString(in.data(), 3);
  int rl = -1, rd = -1;
  EXPECT_EQ(QXZ2_LookupString(in.data() + 6, in.data() + 8, &rl, &rd), 0);
  EXPECT_EQ(rl, -1);
  u16 wpos = qxz2_wpos;
  EXPECT_EQ(QXZ2_LookupString(in.data() + 3, in.data() + 8, &rl, &rd), 1);
  EXPECT_EQ(rl, 5);  // overlapping: reads the bytes being encoded
  EXPECT_EQ(rd, 3);
  EXPECT_EQ(qxz2_wpos, wpos);
}

// --- Statistics and code lengths -------------------------------------------------

TEST(CodeLengths, BuildLengthsVectors) {
  std::vector<int> fib = {1, 1};
  while (fib.size() < 17) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  std::vector<int> fib9(fib.begin(), fib.begin() + 9);
  struct {
    std::vector<int> freq;
    int ml;
    std::vector<int> lengths;
  } cases[] = {
      {{1, 1, 1, 2}, 15, {2, 3, 3, 1}},  // ties go to the later root
      {{2, 1, 1}, 15, {1, 2, 2}},
      {{0, 5, 0}, 15, {0, 0, 0}},  // a lone symbol has no code
      {{0, 0, 0, 0}, 15, {0, 0, 0, 0}},
      {fib9, 15, {8, 8, 7, 6, 5, 4, 3, 2, 1}},
      {fib9, 7, {7, 7, 1, 7, 7, 5, 4, 3, 2}},
      {fib, 15, {15, 15, 1, 15, 15, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2}},
  };
  for (auto &c : cases) {
    std::vector<byte> cl(c.freq.size(), 0xEE);
    testing::internal::CaptureStdout();
    QXZ2_BuildLengths(c.freq.data(), static_cast<int>(c.freq.size()), cl.data(),
                      c.ml);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(std::vector<int>(cl.begin(), cl.end()), c.lengths)
        << c.freq.size() << " symbols, limit " << c.ml;
  }
}

// Counts whose sums pass INT_MAX: the plain scan's weights must not
// overflow where the fast builder's 64-bit keys hold them, so both give
// the same lengths.
TEST(CodeLengths, HugeCountsBuildAlikeInBothBuilders) {
  std::vector<int> freq(288, 0);
  freq[0] = INT_MAX;
  freq[1] = INT_MAX;
  freq[2] = 1;
  freq[3] = 5;
  byte fast[288], ref[288];
  QXZ2_BuildLengths(freq.data(), 288, fast, 15);
  QXZ2_BuildLengthsRef(freq.data(), 288, ref, 15);
  EXPECT_EQ(0, std::memcmp(fast, ref, sizeof fast));
}

// The heap-driven merge must pick exactly what the plain scan of the root
// list picks, ties included, so both builders give the same lengths and
// messages. Tables lean on ties (few distinct weights, runs of equal
// weights at the start of the list), zeros, skewed weights that make the
// balancing run or fail, and every alphabet size up to 288.
TEST(CodeLengths, FastBuildMatchesThePlainScan) {
  std::mt19937 rng(20261222);
  auto check = [](const std::vector<int> &freq, int ml, const char *what) {
    int nc = static_cast<int>(freq.size());
    std::vector<byte> fast(nc, 0xEE), ref(nc, 0xDD);
    testing::internal::CaptureStdout();
    QXZ2_BuildLengths(freq.data(), nc, fast.data(), ml);
    fflush(stdout);
    std::string fast_out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    QXZ2_BuildLengthsRef(freq.data(), nc, ref.data(), ml);
    fflush(stdout);
    std::string ref_out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(fast, ref) << what << ", " << nc << " symbols, limit " << ml;
    ASSERT_EQ(fast_out, ref_out) << what << ", " << nc << " symbols";
  };
  for (int round = 0; round < 2000; round++) {
    int nc = 1 + static_cast<int>(rng() % 288);
    if (round < 288) nc = round + 1;
    int ml = (round % 3 == 0) ? 7 : 15;
    std::vector<int> freq(nc);
    const char *what = "";
    switch (round % 6) {
      case 0:  // few distinct weights: ties everywhere
        what = "ties";
        for (auto &f : freq) f = static_cast<int>(rng() % 4);
        break;
      case 1:  // all equal, a few knocked out
        what = "equal";
        for (auto &f : freq) f = rng() % 8 ? 5 : 0;
        break;
      case 2:  // mostly zeros
        what = "sparse";
        for (auto &f : freq) f = rng() % 10 ? 0 : 1 + static_cast<int>(rng() % 50);
        break;
      case 3:  // block-like counts
        what = "wide";
        for (auto &f : freq) f = static_cast<int>(rng() % 65536);
        break;
      case 4: {  // geometric spread: deep trees that need balancing
        what = "skewed";
        for (auto &f : freq) f = 1 << (rng() % 20);
        break;
      }
      default:  // equal weights leading the list, then a ramp
        what = "equal head";
        for (int i = 0; i < nc; i++) freq[i] = i < nc / 2 ? 3 : 1 + i % 7;
        break;
    }
    check(freq, ml, what);
    if (HasFatalFailure()) return;
  }
  // Fibonacci weights, too deep to balance at some limits: the messages
  // must agree as well.
  std::vector<int> fib = {1, 1};
  while (fib.size() < 25) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  for (int ml : {4, 7, 15}) check(fib, ml, "fibonacci");
}

// Fifteen Fibonacci weights cannot be brought to depth 7 in four passes:
// the two messages are printed and the lengths stay deeper, which the
// block writer then refuses.
TEST(CodeLengths, BalanceFailureIsReported) {
  std::vector<int> fib = {1, 1};
  while (fib.size() < 15) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  byte cl[15];
  testing::internal::CaptureStdout();
  QXZ2_BuildLengths(fib.data(), 15, cl, 7);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tree balance failure\ntree depth 8, org 14, 14 nodes\n");
  int kraft = 0, deepest = 0;
  for (byte l : cl) {
    deepest = std::max<int>(deepest, l);
    kraft += 1 << (8 - l);
  }
  EXPECT_EQ(deepest, 8);
  EXPECT_EQ(kraft, 256) << "still a complete code";
}

TEST(CodeLengths, RunLengthSymbolsOfCodeLengths) {
  std::vector<byte> cl = {8, 8, 8, 8, 8, 0, 0, 0, 0, 7};
  cl.insert(cl.end(), 15, 0);
  cl.push_back(5);
  int stat[24] = {0};
  stat[8] = 10;  // not cleared: added to
  QXZ2_StatLengths(cl.data(), static_cast<int>(cl.size()), stat);
  int expect[24] = {0};
  expect[8] = 11, expect[16] = 1, expect[17] = 1, expect[7] = 1, expect[18] = 1,
  expect[5] = 1;
  EXPECT_EQ(std::vector<int>(stat, stat + 24), std::vector<int>(expect, expect + 24));

  // Zero runs beyond 138 split; a leading repeat is not possible; two
  // zeros are sent as themselves.
  struct {
    std::vector<byte> cl;
    std::vector<int> syms;  // counts of symbols 0, 3, 16, 17, 18
  } cases[] = {
      {std::vector<byte>(150, 0), {0, 0, 0, 0, 2}},
      {std::vector<byte>(141, 0), {0, 0, 0, 1, 1}},
      {{0, 0, 3, 3, 3, 3}, {2, 1, 1, 0, 0}},
      {{3, 3, 3, 3, 3, 3, 3, 3}, {0, 2, 1, 0, 0}},  // 3, 16 x6, 3
  };
  for (auto &c : cases) {
    int s[24] = {0};
    QXZ2_StatLengths(c.cl.data(), static_cast<int>(c.cl.size()), s);
    EXPECT_EQ((std::vector<int>{s[0], s[3], s[16], s[17], s[18]}), c.syms);
  }
}

TEST(CodeLengths, BackReferenceSymbols) {
  struct {
    int len, dist, lsym, dsym;
  } cases[] = {{258, 1, 285, 0},   {257, 2, 284, 1},   {3, 32768, 257, 29},
               {10, 5, 264, 4},    {11, 24577, 265, 29}, {227, 257, 284, 16},
               {226, 256, 283, 15}};
  for (auto &c : cases) {
    int lstat[288] = {0}, dstat[32] = {0};
    byte tok[3] = {static_cast<byte>(c.len - 3), static_cast<byte>(c.dist & 255),
                   static_cast<byte>(c.dist >> 8)};
    QXZ2_StatLZRun(tok, lstat, dstat);
    EXPECT_EQ(lstat[c.lsym], 1) << c.len;
    EXPECT_EQ(dstat[c.dsym], 1) << c.dist;
  }
  // A buffer: literal, reference, literal, and one end-of-block symbol.
  byte tb[5] = {'x', 0, 1, 0, 'x'}, mb[1] = {0x02};
  int lstat[288], dstat[32];
  std::memset(lstat, 0x55, sizeof lstat);
  QXZ2_StatLZBuffer(tb, mb, 3, lstat, dstat);
  EXPECT_EQ(lstat['x'], 2);
  EXPECT_EQ(lstat[257], 1);
  EXPECT_EQ(lstat[256], 1);
  EXPECT_EQ(dstat[0], 1);
  int total = 0;
  for (int v : lstat) total += v;
  EXPECT_EQ(total, 4);
}

// --- Bit writer ----------------------------------------------------------------------

TEST(BitWriter, LeastSignificantBitFirstAndBounded) {
  byte out[3] = {0, 0, 0};
  QXZ2_BeginStream(nullptr, 0, out, 2);
  QXZ2_WriteBit(1);
  QXZ2_Write2Bits(2);
  EXPECT_EQ(qxz2_pos, 3);
  QXZ2_WriteNBits(17, 5);
  EXPECT_EQ(qxz2_pos, 0);
  EXPECT_EQ(out[0], 0x8D);
  QXZ2_Write3Bits(5);
  QXZ2_Write4Bits(0xF);
  QXZ2_Write5Bits(0x1F);  // 12 bits pending at most 7 kept
  EXPECT_EQ(qxz2_pos, 4);
  EXPECT_EQ(out[1], 0xFD);
  QXZ2_WriteNBits(0x5A5A, 16);  // past the 2-byte limit: dropped
  QXZ2_FlushBits();
  EXPECT_EQ(qxz2_pos, 0);
  EXPECT_EQ(qxz2_ct, out + 2);
  EXPECT_EQ(out[2], 0);
}

// --- Fixed-code blocks ---------------------------------------------------------------

TEST(StaticBlock, FixedCodeBlocksDecode) {
  Bytes text = B("fixed codes, fixed codes, fixed codes and one more line\n");
  Bytes big = Random(70000, 4, 'a', 'f');
  for (const Bytes &in : {Bytes{}, B("z"), text, big}) {
    Bytes out(in.size() * 2 + 64);
    QXZ2_BeginStream(in.data(), static_cast<int>(in.size()), out.data(),
                     static_cast<int>(out.size()));
    ASSERT_EQ(QXZ2_EncodeBlockStatic(in.data(), static_cast<int>(in.size()), 1), 0);
    QXZ2_FlushBits();
    out.resize(static_cast<size_t>(qxz2_ct - out.data()));
    EXPECT_EQ(out[0] & 7, 3) << "final, type 1";
    EXPECT_EQ(ZInflate(out, in.size()), in);
    Bytes back(in.size() + 1);
    EXPECT_EQ(QXUNZ_DecodeStream(out.data(), back.data(),
                                 static_cast<int>(out.size()),
                                 static_cast<int>(in.size())),
              static_cast<int>(out.size()));
    back.resize(in.size());
    EXPECT_EQ(back, in);
  }
}

// A dynamic block, then a fixed one that refers back into it.
TEST(StaticBlock, MixesWithDynamicBlocks) {
  Bytes in = B("a line of text that repeats. a line of text that repeats.");
  Bytes out(256, 0);
  QXZ2_BeginStream(in.data(), static_cast<int>(in.size()), out.data(), 256);
  ASSERT_EQ(QXZ2_EncodeBlock(in.data(), 29, 0), 0);
  ASSERT_EQ(QXZ2_EncodeBlockStatic(in.data() + 29, static_cast<int>(in.size()) - 29, 1), 0);
  QXZ2_FlushBits();
  out.resize(static_cast<size_t>(qxz2_ct - out.data()));
  EXPECT_EQ(ZInflate(out, in.size()), in);
  Bytes tiny(2);
  QXZ2_BeginStream(in.data(), static_cast<int>(in.size()), tiny.data(), 2);
  EXPECT_EQ(QXZ2_EncodeBlockStatic(in.data(), static_cast<int>(in.size()), 1),
            QXZ2_ERR_SPACE);
}

TEST(DeflateStream, RoundTripsAssortedInputs) {
  std::vector<Bytes> inputs = {B("ab"), B("abc"), Random(1, 1), Random(2, 2),
                               Random(300, 3), Random(70000, 4),
                               Bytes(200000, 0), Random(40000, 5, 0, 1)};
  for (const Bytes &in : inputs) ExpectRoundTrip(in);
}

}  // namespace
