// Tests of the deflate decoder: bit reversal, table building, the bit
// reader, stream vectors, hostile streams and a zlib cross-check.
#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "zlib_peer.h"
#include "inflate.h"

namespace {

using Bytes = std::vector<byte>;

// Runs f with stdout captured and returns what it printed.
template <class F>
std::string Captured(F f) {
  testing::internal::CaptureStdout();
  f();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

struct Table {
  u16 code[288], mask[288], next[288], idx[256];
  byte len[288];
  Table() {
    memset(code, 0xAB, sizeof code);
    memset(mask, 0xAB, sizeof mask);
    memset(next, 0xAB, sizeof next);
    memset(len, 0xAB, sizeof len);
  }
  int Build(const Bytes &cl) {
    return QXUNZ_SetupTable(cl.data(), (int)cl.size(), code, mask, len, idx,
                            next);
  }
};

// ---------------------------------------------------------------------------
// Bit reversal
// ---------------------------------------------------------------------------

TEST(Transpose, Trans8ReversesEveryByte) {
  EXPECT_EQ(trans8[1], 128);
  EXPECT_EQ(trans8[6], 96);
  EXPECT_EQ(trans8[254], 127);
  for (int v = 0; v < 256; v++) {
    int r = 0;
    for (int b = 0; b < 8; b++) r |= ((v >> b) & 1) << (7 - b);
    ASSERT_EQ(trans8[v], r) << v;
    ASSERT_EQ(QXUNZ_TransposeByte(v), r) << v;
  }
}

TEST(Transpose, WordReversesLow16Bits) {
  EXPECT_EQ(QXUNZ_TransposeWord(1), 0x8000);
  EXPECT_EQ(QXUNZ_TransposeWord(0x00F0), 0x0F00);
  EXPECT_EQ(QXUNZ_TransposeWord(0x1234), 0x2C48);
  EXPECT_EQ(QXUNZ_TransposeWord(0x31234), 0x2C48);  // high bits ignored
}

// ---------------------------------------------------------------------------
// Table building
// ---------------------------------------------------------------------------

TEST(SetupTable, RfcExampleCodesChainAndIndex) {
  Table t;
  ASSERT_EQ(Captured([&] { EXPECT_EQ(t.Build({2, 1, 3, 3}), 0); }), "");
  // Codes 10, 0, 110, 111 stored reversed.
  const u16 code[4] = {1, 0, 3, 7};
  const byte len[4] = {2, 1, 3, 3};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(t.code[i], code[i]) << i;
    EXPECT_EQ(t.len[i], len[i]) << i;
    EXPECT_EQ(t.mask[i], (1 << len[i]) - 1) << i;
  }
  // Chain 1 -> 0 -> 2 -> 3 -> end.
  EXPECT_EQ(t.next[1], 0);
  EXPECT_EQ(t.next[0], 2);
  EXPECT_EQ(t.next[2], 3);
  EXPECT_EQ(t.next[3], 0xFFFF);
  for (int e = 0; e < 256; e++) {
    int want = !(e & 1) ? 1 : !(e & 2) ? 0 : !(e & 4) ? 2 : 3;
    ASSERT_EQ(t.idx[e], want) << e;
  }
}

TEST(SetupTable, RefusedLengths) {
  struct {
    Bytes cl;
    int want;
  } cases[] = {
      {{0, 0, 0, 0}, -12},
      {{}, -12},
      {{1, 1, 1}, -10},
      {{1, 2}, -11},
      {{1, 0}, -11},
      {{16, 1}, -25},
  };
  for (auto &c : cases) {
    Table t;
    std::string out = Captured([&] { EXPECT_EQ(t.Build(c.cl), c.want); });
    EXPECT_EQ(out, "");
  }
}

TEST(SetupTable, LoneCodeLeavesOddEntriesEmpty) {
  Table t;
  std::string out = Captured([&] { EXPECT_EQ(t.Build({1}), -9); });
  std::string want;
  for (int e = 1; e < 256; e += 2)
    want += "table bad index " + std::to_string(e) + "\n";
  EXPECT_EQ(out, want);
}

TEST(SetupTable, ZeroLengthSymbolsAreLeftAlone) {
  Table t;
  ASSERT_EQ(t.Build({0, 1, 0, 2, 2, 0}), 0);
  for (int i : {0, 2, 5}) {
    EXPECT_EQ(t.code[i], 0xABAB) << i;
    EXPECT_EQ(t.len[i], 0xAB) << i;
    EXPECT_EQ(t.next[i], 0xABAB) << i;
  }
  for (int e = 0; e < 256; e++) ASSERT_NE(t.idx[e], 0) << e;
  EXPECT_EQ(t.next[1], 3);
  EXPECT_EQ(t.next[3], 4);
  EXPECT_EQ(t.next[4], 0xFFFF);
}

// Every 16-bit pattern must end its chain walk on the one symbol whose code
// is a prefix of it, also for codes longer than the 8-bit index.
TEST(SetupTable, LookupFindsTheOnlyPrefixForLongCodes) {
  Bytes cl(20);
  for (int i = 0; i < 14; i++) cl[i] = (byte)(i + 1);  // 1, 2, ... 14
  cl[14] = 15;
  cl[15] = 15;
  Table t;
  ASSERT_EQ(t.Build(cl), 0);
  for (int w = 0; w < 65536; w++) {
    int s = t.idx[w & 255], steps = 0;
    while ((w & t.mask[s]) != t.code[s]) {
      s = t.next[s];
      ASSERT_NE(s, 0xFFFF) << w;
      ASSERT_LT(++steps, 20);
    }
    // Symbol i has the code 1...10 (i ones then a zero) read LSB first.
    int ones = 0;
    while (ones < 15 && ((w >> ones) & 1)) ones++;
    ASSERT_EQ(s, ones) << w;
  }
}

TEST(SetupStatic, FixedCodes) {
  ASSERT_EQ(Captured([] { EXPECT_EQ(QXUNZ_SetupStatic(), 0); }), "");
  // Most significant bit first: 256 -> 0000000, 0 -> 00110000,
  // 144 -> 110010000; stored reversed.
  EXPECT_EQ(qxunz_ltab_len[256], 7);
  EXPECT_EQ(qxunz_ltab_code[256], 0);
  EXPECT_EQ(qxunz_ltab_len[0], 8);
  EXPECT_EQ(qxunz_ltab_code[0], 0x0C);
  EXPECT_EQ(qxunz_ltab_len[144], 9);
  EXPECT_EQ(qxunz_ltab_code[144], 0x013);
  EXPECT_EQ(qxunz_ltab_len[287], 8);
  for (int d = 0; d < 32; d++) {
    EXPECT_EQ(qxunz_dtab_len[d], 5);
    EXPECT_EQ(qxunz_dtab_code[d], trans8[d] >> 3);
  }
}

// ---------------------------------------------------------------------------
// Bit reader
// ---------------------------------------------------------------------------

// Points the reader at buf the way a stream starts.
void StartReader(const byte *buf, size_t n) {
  qxunz_ibuf = buf;
  qxunz_cse = buf + n;
  qxunz_win = 0;
  for (size_t k = 0; k < 4; k++)
    if (k < n) qxunz_win |= (u32)buf[k] << (8 * k);
  qxunz_cs = buf + 4;
  qxunz_pos = 0;
}
void StartReader(const Bytes &buf) { StartReader(buf.data(), buf.size()); }

TEST(BitReader, ReadsLeastSignificantBitFirst) {
  Bytes buf = {0x8D, 0x01, 0x02, 0x03, 0x04, 0x05};
  StartReader(buf);
  EXPECT_EQ(QXUNZ_ReadBit(), 1);
  EXPECT_EQ(QXUNZ_Read2Bits(), 2);
  EXPECT_EQ(QXUNZ_ReadNBits(5), 17);
  EXPECT_EQ(qxunz_pos, 0);
  EXPECT_EQ(qxunz_cs, buf.data() + 5);  // the window starts at byte 1
  EXPECT_EQ(QXUNZ_PeekWord(), 0x0201);
  EXPECT_EQ(QXUNZ_ReadNBits(0), 0);
  EXPECT_EQ(QXUNZ_Read3Bits(), 1);
  EXPECT_EQ(QXUNZ_Read4Bits(), 0);
  EXPECT_EQ(QXUNZ_Read5Bits(), 0x04);  // bits 7 of 0x01 .. 3 of 0x02
  QXUNZ_SkipNBits(4);
  EXPECT_EQ(QXUNZ_ReadNBits(16), 0x0403);
}

TEST(BitReader, AlignByteDropsOnlyAPartlyReadByte) {
  Bytes buf = {0xFF, 0x34, 0x12, 0x78, 0x56, 0xAA};
  StartReader(buf);
  QXUNZ_AlignByte();  // at a boundary: nothing moves
  EXPECT_EQ(QXUNZ_ReadAlignedByte(), 0xFF);
  EXPECT_EQ(QXUNZ_ReadBit(), 0);
  QXUNZ_AlignByte();  // drops the other seven bits of 0x34
  EXPECT_EQ(qxunz_pos, 0);
  EXPECT_EQ(QXUNZ_ReadAlignedWord(), 0x7812);
  EXPECT_EQ(QXUNZ_ReadAlignedByte(), 0x56);
  EXPECT_EQ(qxunz_cs, buf.data() + 9);
}

// The buffer is exactly sized, so the sanitizer sees any read past it.
TEST(BitReader, BytesPastTheEndReadAsZero) {
  Bytes buf = {0xFF, 0xFF};
  StartReader(buf);
  EXPECT_EQ(QXUNZ_ReadNBits(20), 0xFFFF);
  for (int k = 0; k < 8; k++) EXPECT_EQ(QXUNZ_ReadNBits(25), 0);
  EXPECT_EQ(QXUNZ_PeekWord(), 0);
}

// ---------------------------------------------------------------------------
// Stream building helpers
// ---------------------------------------------------------------------------

// Writes a deflate bit stream: fields least significant bit first, Huffman
// codes most significant bit first (RFC 1951 3.1.1).
struct BitWriter {
  Bytes out;
  int nbits = 0;
  void Put(u32 v, int n) {
    for (int k = 0; k < n; k++, nbits++) {
      if (nbits % 8 == 0) out.push_back(0);
      out.back() |= (byte)(((v >> k) & 1) << (nbits % 8));
    }
  }
  void Code(u32 code, int len) {
    for (int k = len - 1; k >= 0; k--) Put((code >> k) & 1, 1);
  }
  void Align() { nbits = (nbits + 7) / 8 * 8; }
  void Stored(const Bytes &data, bool final) {
    Put(final, 1);
    Put(0, 2);
    Align();
    Put((u32)data.size(), 16);
    Put((u32)data.size() ^ 0xFFFF, 16);
    for (byte b : data) Put(b, 8);
  }
};

// Canonical codes (MSB first) of a set of lengths, written independently of
// the code under test.
std::vector<u32> CanonicalCodes(const Bytes &len) {
  int count[16] = {0}, next[16] = {0};
  for (byte l : len) count[l]++;
  count[0] = 0;
  for (int l = 1, code = 0; l < 16; l++) next[l] = code = (code + count[l - 1]) << 1;
  std::vector<u32> codes(len.size());
  for (size_t i = 0; i < len.size(); i++)
    if (len[i]) codes[i] = (u32)next[len[i]]++;
  return codes;
}

// Fixed-code symbols.
void FixedLit(BitWriter &w, int s) {
  if (s < 144) w.Code(0x30 + s, 8);
  else if (s < 256) w.Code(0x190 + s - 144, 9);
  else if (s < 280) w.Code(s - 256, 7);
  else w.Code(0xC0 + s - 280, 8);
}
void FixedDist(BitWriter &w, int d, u32 extra, int nextra) {
  w.Code(d, 5);
  w.Put(extra, nextra);
}

// A dynamic block: the code-length code is hcl (indexed by symbol 0..18),
// the lengths are sent as the items of seq (symbol, extra value), and the
// resulting lit/dist lengths give the codes for the data that body writes.
struct Dynamic {
  int nlit, ndist;
  Bytes hcl;                              // 19 entries
  std::vector<std::pair<int, u32>> seq;   // code-length items
  Bytes lit, dist;                        // the lengths seq describes
  std::vector<u32> lcode, dcode;
  void Header(BitWriter &w, bool final) {
    static const int order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                  11, 4,  12, 3, 13, 2, 14, 1, 15};
    w.Put(final, 1);
    w.Put(2, 2);
    w.Put(nlit - 257, 5);
    w.Put(ndist - 1, 5);
    w.Put(19 - 4, 4);
    for (int i = 0; i < 19; i++) w.Put(hcl[order[i]], 3);
    std::vector<u32> ccode = CanonicalCodes(hcl);
    for (auto [s, x] : seq) {
      w.Code(ccode[s], hcl[s]);
      if (s == 16) w.Put(x, 2);
      if (s == 17) w.Put(x, 3);
      if (s == 18) w.Put(x, 7);
    }
    lcode = CanonicalCodes(lit);
    dcode = CanonicalCodes(dist);
  }
  void Lit(BitWriter &w, int s) { w.Code(lcode[s], lit[s]); }
  void Dist(BitWriter &w, int d, u32 extra, int nextra) {
    w.Code(dcode[d], dist[d]);
    w.Put(extra, nextra);
  }
};

// A complete code-length code over all 19 symbols, for crafted headers:
// 13 x 2^-4 + 6 x 2^-5 = 1.
Bytes CodeLengthCode() {
  Bytes h(19, 4);
  for (int s : {13, 14, 15, 1, 3, 6}) h[s] = 5;
  return h;
}


struct Decoded {
  int result;
  Bytes out;
};

// What a decode leaves behind besides its output: the reader and the output
// position. Not the table sets: they live for one block, and the fast path
// builds its own.
struct Leftover {
  long cs, ct;
  u32 win;
  int pos;
  bool operator==(const Leftover &) const = default;
};
Leftover Left(const byte *ibuf, const byte *obuf) {
  return {qxunz_cs - ibuf, qxunz_ct - obuf, qxunz_win, qxunz_pos};
}

// Decodes with both decoders into zeroed buffers of osz bytes and checks
// that they agree on the result, on every output byte and on the state
// they leave.
Decoded Decode(const Bytes &in, int osz) {
  Bytes a(osz), b(osz);
  // Exactly sized copies, so a read past the input is a sanitizer report.
  std::unique_ptr<byte[]> ia(new byte[in.size() + 1]);
  if (!in.empty()) memcpy(ia.get(), in.data(), in.size());
  int ra = QXUNZ_DecodeStream(ia.get(), a.data(), (int)in.size(), osz);
  Leftover la = Left(ia.get(), a.data());
  int rb = QXUNZ_DecodeStreamRef(ia.get(), b.data(), (int)in.size(), osz);
  Leftover lb = Left(ia.get(), b.data());
  EXPECT_EQ(ra, rb);
  EXPECT_TRUE(a == b) << "fast and plain outputs differ";
  EXPECT_TRUE(la == lb) << "fast and plain decoders leave different states";
  return {ra, a};
}

Bytes Str(const std::string &s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Stream vectors
// ---------------------------------------------------------------------------

TEST(DecodeStream, SmallVectors) {
  struct {
    const char *what;
    Bytes in;
    int osz;
    int want;
  } cases[] = {
      {"fixed empty block", {0x03, 0x00}, 0, 2},
      {"bytes after the stream", {0x03, 0x00, 0xFF, 0xFF, 0x12}, 4, 2},
      {"stored empty", {0x01, 0x00, 0x00, 0xFF, 0xFF}, 0, 5},
      {"stored bad NLEN", {0x01, 0x00, 0x00, 0xFF, 0xFE}, 0, -3},
      {"block type 3", {0x07}, 0, -2},
      {"empty input", {}, 16, -20},
      {"truncated fixed block", {0x03}, 16, -20},
      {"stored, LEN beyond the input", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a'}, 8,
       -20},
      {"stored, LEN beyond the output", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a',
                                         'b', 'c'}, 2, -21},
      {"stored, no final block", {0x00, 0x00, 0x00, 0xFF, 0xFF}, 0, -20},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d = Decode(c.in, c.osz);
    EXPECT_EQ(d.result, c.want);
    EXPECT_EQ(d.out, Bytes(c.osz));
  }
}

TEST(DecodeStream, StoredBlocksCopyTheirBytes) {
  BitWriter w;
  w.Stored(Str("hello, "), false);
  w.Stored({}, false);
  w.Stored(Str("world"), true);
  Decoded d = Decode(w.out, 12);
  EXPECT_EQ(d.result, (int)w.out.size());
  EXPECT_EQ(d.out, Str("hello, world"));
}

TEST(DecodeStream, OverlappingReferenceRepeats) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  FixedLit(w, 'a');
  FixedLit(w, 264);  // length 10
  FixedDist(w, 0, 0, 0);
  FixedLit(w, 256);
  Decoded d = Decode(w.out, 11);
  EXPECT_EQ(d.result, (int)w.out.size());
  EXPECT_EQ(d.out, Bytes(11, 'a'));

  // One byte too little room: the literal stays, the reference is refused.
  d = Decode(w.out, 10);
  EXPECT_EQ(d.result, -21);
  Bytes want(10);
  want[0] = 'a';
  EXPECT_EQ(d.out, want);
}

TEST(DecodeStream, ResultCountsAPartlyUsedLastByte) {
  BitWriter w;  // 3 + 8 + 9 + 7 = 27 bits: 3 bits of the fourth byte
  w.Put(1, 1);
  w.Put(1, 2);
  FixedLit(w, 0);
  FixedLit(w, 144);
  FixedLit(w, 256);
  ASSERT_EQ(w.out.size(), 4u);
  Bytes in = w.out;
  in.push_back(0xEE);
  Decoded d = Decode(in, 2);
  EXPECT_EQ(d.result, 4);
  EXPECT_EQ(d.out, (Bytes{0, 144}));
  in.resize(3);
  EXPECT_EQ(Decode(in, 2).result, -20);
}

TEST(DecodeStream, ReferenceBeforeTheStartIsRefused) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  FixedLit(w, 'a');
  FixedLit(w, 257);       // length 3
  FixedDist(w, 1, 0, 0);  // distance 2, one byte exists
  FixedLit(w, 256);
  Decoded d = Decode(w.out, 64);
  EXPECT_EQ(d.result, -22);
  EXPECT_EQ(d.out[0], 'a');
  EXPECT_EQ(d.out[1], 0);
}

// Distance codes 30 and 31 reach 32769.. and up to 65536 bytes back.
TEST(DecodeStream, FarDistanceCodes) {
  Bytes data(65536);
  for (size_t i = 0; i < data.size(); i++) data[i] = (byte)(i * 7 + (i >> 8));
  BitWriter w;
  w.Stored(Bytes(data.begin(), data.begin() + 40000), false);
  w.Stored(Bytes(data.begin() + 40000, data.end()), false);
  w.Put(1, 1);
  w.Put(1, 2);
  FixedLit(w, 257);             // length 3
  FixedDist(w, 30, 0, 14);      // 32769
  FixedLit(w, 258);             // length 4
  FixedDist(w, 31, 0x3FFF, 14); // 65536
  FixedLit(w, 256);
  const int n = 65536 + 7;
  Decoded d = Decode(w.out, n);
  ASSERT_EQ(d.result, (int)w.out.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), d.out.begin()));
  for (int k = 0; k < 3; k++) EXPECT_EQ(d.out[65536 + k], data[65536 - 32769 + k]);
  // 65536 back from position 65539 is position 3.
  for (int k = 0; k < 4; k++) EXPECT_EQ(d.out[65539 + k], d.out[3 + k]);
}

// Symbols 286 and 287 stand for length 0: they copy nothing, but their
// distance code (and its extra bits) is still read.
TEST(DecodeStream, ZeroLengthSymbolsStillReadADistance) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(1, 2);
  FixedLit(w, 'x');
  FixedLit(w, 286);
  FixedDist(w, 0, 0, 0);
  FixedLit(w, 287);
  FixedDist(w, 29, 0x1FFF, 13);  // far before the start: nothing is copied
  FixedLit(w, 'y');
  FixedLit(w, 256);
  Decoded d = Decode(w.out, 2);
  EXPECT_EQ(d.result, (int)w.out.size());
  EXPECT_EQ(d.out, Str("xy"));
}

// HLIT 31 and HDIST 31: 288 literal/length and 32 distance lengths, with
// symbol 287 and distance code 31 in use.
TEST(DecodeStream, LargestDynamicHeader) {
  Dynamic b;
  b.nlit = 288;
  b.ndist = 32;
  b.hcl = CodeLengthCode();
  b.lit.assign(288, 9);
  std::fill(b.lit.begin(), b.lit.begin() + 224, 8);
  b.dist.assign(32, 5);
  for (int i = 0; i < 288; i++) b.seq.push_back({b.lit[i], 0});
  for (int i = 0; i < 32; i++) b.seq.push_back({5, 0});
  BitWriter w;
  b.Header(w, true);
  b.Lit(w, 'A');
  b.Lit(w, 287);
  b.Dist(w, 31, 0x3FFF, 14);
  b.Lit(w, 258);  // length 4
  b.Dist(w, 0, 0, 0);
  b.Lit(w, 256);
  Decoded d = Decode(w.out, 5);
  EXPECT_EQ(d.result, (int)w.out.size());
  EXPECT_EQ(d.out, Str("AAAAA"));
}

// The lengths of both sets are one sequence: a 16 first repeats length 0, a
// 16 at the first distance length repeats the last literal/length one, an
// 18 may cover the end of one set and the start of the other, and a repeat
// may run past the end of the sequence.
TEST(DecodeStream, RepeatsAcrossTheTwoLengthSets) {
  Bytes prefix(40);
  for (int i = 0; i < 40; i++) prefix[i] = (byte)(100 + i);

  Dynamic a;  // lit 97, 256, 257, 258 at 2 bits; dist 0..3 at 2 bits
  a.nlit = 259;
  a.ndist = 4;
  a.hcl = CodeLengthCode();
  a.lit.assign(259, 0);
  for (int s : {97, 256, 257, 258}) a.lit[s] = 2;
  a.dist.assign(4, 2);
  a.seq = {{16, 0},   {18, 94 - 11}, {2, 0},      {18, 138 - 11},
           {18, 20 - 11}, {2, 0},     {2, 0},      {2, 0},
           {16, 6 - 3}};  // dist 0..3 and two lengths past the end

  Dynamic c;  // lit 97, 256 at 2 bits, 257 at 1; dist 10, 11 at 1 bit
  c.nlit = 260;
  c.ndist = 12;
  c.hcl = CodeLengthCode();
  c.lit.assign(260, 0);
  c.lit[97] = 2;
  c.lit[256] = 2;
  c.lit[257] = 1;
  c.dist.assign(12, 0);
  c.dist[10] = c.dist[11] = 1;
  c.seq = {{18, 97 - 11}, {2, 0},  {18, 138 - 11}, {18, 20 - 11},
           {2, 0},        {1, 0},  {18, 12 - 11},  {1, 0}, {1, 0}};

  BitWriter w;
  w.Stored(prefix, false);
  a.Header(w, false);
  a.Lit(w, 97);
  a.Lit(w, 258);        // length 4
  a.Dist(w, 3, 0, 0);   // distance 4
  a.Lit(w, 256);
  c.Header(w, true);
  c.Lit(w, 257);        // length 3
  c.Dist(w, 10, 2, 4);  // distance 35
  c.Lit(w, 97);
  c.Lit(w, 256);

  Bytes want = prefix;
  want.push_back('a');
  for (int k = 0; k < 4; k++) want.push_back(want[want.size() - 4]);
  for (int k = 0; k < 3; k++) want.push_back(want[want.size() - 35]);
  want.push_back('a');
  Decoded d = Decode(w.out, (int)want.size());
  EXPECT_EQ(d.result, (int)w.out.size());
  EXPECT_EQ(d.out, want);
}

TEST(DecodeStream, BadDynamicTablesAreReported) {
  // Code-length code with a single 1-bit code: incomplete.
  BitWriter w;
  w.Put(1, 1);
  w.Put(2, 2);
  w.Put(0, 5);
  w.Put(0, 5);
  w.Put(0, 4);                 // 4 code-length lengths: 16, 17, 18, 0
  w.Put(0, 9);
  w.Put(1, 3);                 // symbol 0: length 1
  w.Put(0, 32);
  std::string out;
  out = Captured([&] { EXPECT_EQ(Decode(w.out, 8).result, -11); });
  std::string want = "Codes Table Problem -11\n";
  for (int i = 0; i < 20; i++)
    want += std::to_string(i) + ":" + (i == 0 ? "1 " : "0 ");
  want += "\n";
  EXPECT_EQ(out, want + want);  // once per decoder

  // Literal/length lengths over-subscribed: 257 lengths of 1.
  Dynamic b;
  b.nlit = 257;
  b.ndist = 1;
  b.hcl = CodeLengthCode();
  b.seq = {{1, 0}};  // then 43 x 6 more: 258 lengths and one past the end
  for (int i = 0; i < 43; i++) b.seq.push_back({16, 3});
  BitWriter w2;
  b.lit.assign(257, 1);
  b.dist.assign(1, 1);
  b.Header(w2, true);
  w2.Put(0, 32);
  out = Captured([&] { EXPECT_EQ(Decode(w2.out, 8).result, -10); });
  EXPECT_EQ(out.rfind("Literal/Length Table Problem -10\n0:1 1:1 2:1 ", 0), 0u)
      << out;

  // A lone distance code: built, but half the index stays empty.
  Dynamic c;
  c.nlit = 257;
  c.ndist = 1;
  c.hcl = CodeLengthCode();
  c.seq = {{1, 0}, {18, 138 - 11}, {18, 117 - 11}, {1, 0}, {1, 0}};
  BitWriter w3;
  c.lit.assign(257, 0);
  c.Header(w3, true);
  w3.Put(0, 32);
  out = Captured([&] { EXPECT_EQ(Decode(w3.out, 8).result, -9); });
  EXPECT_NE(out.find("table bad index 1\n"), std::string::npos);
  EXPECT_NE(out.find("Distance Table Problem -9\n0:1 \n"), std::string::npos)
      << out;
}

// The fast path builds its own tables for a dynamic block and leaves a bad
// code to the plain builder: after blocks it decoded, a block whose code
// fails must give the plain decoder's result, output and messages.
TEST(DecodeStream, LaterBlockWithABadCodeReportsAsThePlainDecoder) {
  // lit: a 1-bit, b 2-bit, end 2-bit; dist: two 1-bit codes.
  auto good = [](BitWriter &w, int a, int b) {
    Dynamic d;
    d.nlit = 257;
    d.ndist = 2;
    d.hcl = CodeLengthCode();
    d.lit.assign(257, 0);
    d.lit[a] = 1;
    d.lit[b] = 2;
    d.lit[256] = 2;
    d.dist = {1, 1};
    for (byte l : d.lit) d.seq.push_back({l, 0});
    for (byte l : d.dist) d.seq.push_back({l, 0});
    d.Header(w, false);
    for (int s : {a, b, a, a}) d.Lit(w, s);
    d.Lit(w, 256);
  };
  struct Case {
    const char *what;
    Bytes hcl;  // empty: CodeLengthCode()
    std::vector<std::pair<int, int>> lit, dist;  // symbol, length
    int ndist, want;
    const char *first_line;
  };
  std::vector<Case> cases = {
      {"code-length code incomplete", Bytes(19, 5), {{256, 1}, {'x', 1}},
       {{0, 1}, {1, 1}}, 2, -11, "Codes Table Problem -11"},
      {"code-length code over-subscribed", Bytes(19, 4), {{256, 1}, {'x', 1}},
       {{0, 1}, {1, 1}}, 2, -10, "Codes Table Problem -10"},
      {"literals over-subscribed", {}, {{256, 1}, {'x', 1}, {'y', 1}},
       {{0, 1}, {1, 1}}, 2, -10, "Literal/Length Table Problem -10"},
      {"literals incomplete", {}, {{256, 1}, {'x', 2}}, {{0, 1}, {1, 1}}, 2,
       -11, "Literal/Length Table Problem -11"},
      {"a single literal/length code", {}, {{256, 1}}, {{0, 1}, {1, 1}}, 2,
       -11, "Literal/Length Table Problem -11"},
      {"no literal/length code", {}, {}, {{0, 1}, {1, 1}}, 2, -12,
       "Literal/Length Table Problem -12"},
      {"a lone distance code", {}, {{256, 1}, {'x', 1}}, {{0, 1}}, 1, -9,
       "table bad index 1"},
      {"a single distance code of three", {}, {{256, 1}, {'x', 1}}, {{2, 1}},
       3, -11, "Distance Table Problem -11"},
      {"distances over-subscribed", {}, {{256, 1}, {'x', 1}},
       {{0, 1}, {1, 1}, {2, 2}}, 3, -10, "Distance Table Problem -10"},
      {"no distance code", {}, {{256, 1}, {'x', 1}}, {}, 2, -12,
       "Distance Table Problem -12"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    BitWriter w;
    good(w, 'a', 'b');
    good(w, 'c', 'd');
    Dynamic bad;
    bad.nlit = 257;
    bad.ndist = c.ndist;
    bad.hcl = c.hcl.empty() ? CodeLengthCode() : c.hcl;
    bad.lit.assign(257, 0);
    bad.dist.assign((size_t)c.ndist, 0);
    for (auto [s, l] : c.lit) bad.lit[s] = (byte)l;
    for (auto [s, l] : c.dist) bad.dist[s] = (byte)l;
    for (byte l : bad.lit) bad.seq.push_back({l, 0});
    for (byte l : bad.dist) bad.seq.push_back({l, 0});
    bad.Header(w, true);
    w.Put(0, 32);

    std::unique_ptr<byte[]> in(new byte[w.out.size()]);
    memcpy(in.get(), w.out.data(), w.out.size());
    const int isz = (int)w.out.size(), osz = 16;
    for (int build : {0, 1, 2}) {
      QXUNZ_UseBuild(build);
      Bytes a(osz), b(osz);
      int ra = 0, rb = 0;
      std::string fast = Captured(
          [&] { ra = QXUNZ_DecodeStream(in.get(), a.data(), isz, osz); });
      Leftover la = Left(in.get(), a.data());
      std::string plain = Captured(
          [&] { rb = QXUNZ_DecodeStreamRef(in.get(), b.data(), isz, osz); });
      Leftover lb = Left(in.get(), b.data());
      EXPECT_EQ(ra, c.want);
      EXPECT_EQ(rb, c.want);
      EXPECT_EQ(fast, plain);
      EXPECT_EQ(fast.rfind(c.first_line, 0), 0u) << fast;
      EXPECT_TRUE(la == lb) << "fast and plain decoders leave different states";
      EXPECT_EQ(a, Str(std::string("abaacdcc") + std::string(8, '\0')));
      EXPECT_EQ(b, a);
    }
  }
  QXUNZ_UseBuild(2);
}

TEST(DecodeStream, BadArguments) {
  byte in[2] = {0x03, 0x00}, out[4];
  EXPECT_EQ(QXUNZ_DecodeStream(nullptr, out, 2, 4), -23);
  EXPECT_EQ(QXUNZ_DecodeStream(in, nullptr, 2, 4), -23);
  EXPECT_EQ(QXUNZ_DecodeStream(in, out, -1, 4), -23);
  EXPECT_EQ(QXUNZ_DecodeStream(in, out, 2, -1), -23);
  EXPECT_EQ(QXUNZ_DecodeStream(in, nullptr, 2, 0), 2);
}

// The step functions and the table builder are public: a null buffer or a
// symbol no length has is refused, not followed.
TEST(DecodeSteps, BadArgumentsAreRefused) {
  Table t;
  byte cl[4] = {1, 1};
  EXPECT_EQ(QXUNZ_SetupTable(nullptr, 2, t.code, t.mask, t.len, t.idx, t.next),
            -23);
  EXPECT_EQ(QXUNZ_SetupTable(cl, 2, nullptr, t.mask, t.len, t.idx, t.next), -23);
  EXPECT_EQ(QXUNZ_SetupTable(cl, 2, t.code, t.mask, t.len, nullptr, t.next), -23);
  Bytes buf(16, 0);
  for (int sym : {-1, 0, 256, 288, 300, INT_MAX}) {
    StartReader(buf);
    EXPECT_EQ(QXUNZ_DecodeRun(sym), -23) << sym;
  }
  StartReader(buf);
  EXPECT_EQ(QXUNZ_DecodeCodeLengths(nullptr, 19), -23);
}

TEST(DecodeSymbol, UnbuiltTableEndsInsteadOfWalkingOff) {
  Bytes buf = {0x55, 0x55, 0x55, 0x55};
  StartReader(buf);
  u16 save[256];
  memcpy(save, qxunz_ltab_idx, sizeof save);
  memset(qxunz_ltab_idx, 0xFF, sizeof qxunz_ltab_idx);
  EXPECT_EQ(QXUNZ_DecodeSymbol(), -24);
  memcpy(qxunz_ltab_idx, save, sizeof save);
}

// ---------------------------------------------------------------------------
// Hostile streams and zlib's streams
// ---------------------------------------------------------------------------

// Text, runs and noise, so that streams have literals, short and long
// references, and long codes.
Bytes Sample(size_t n, unsigned seed) {
  Bytes d;
  std::string words[] = {"inflate ", "deflate ", "table ", "chain ", "\n",
                         "index ", "symbol ", "0123456789", "{ return 0; }"};
  u32 x = seed * 2654435761u + 1;
  while (d.size() < n) {
    x = x * 1103515245u + 12345u;
    u32 k = (x >> 16) % 16;
    if (k < 9) {
      d.insert(d.end(), words[k].begin(), words[k].end());
    } else if (k < 11) {
      d.insert(d.end(), (x >> 8) % 300, (byte)x);
    } else {
      for (int j = 0; j < 20; j++) d.push_back((byte)((x >> (j % 24)) ^ j));
    }
  }
  d.resize(n);
  return d;
}

TEST(DecodeStream, ZlibStreamsAtEveryLevelAndStrategy) {
  struct {
    int level, strategy;
  } modes[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY},
               {6, Z_DEFAULT_STRATEGY}, {9, Z_DEFAULT_STRATEGY},
               {6, Z_FILTERED},         {6, Z_HUFFMAN_ONLY},
               {6, Z_RLE},              {6, Z_FIXED}};
  for (size_t n : {0, 1, 100, 70000, 300000}) {
    Bytes data = Sample(n, (unsigned)n);
    for (auto m : modes) {
      SCOPED_TRACE(testing::Message() << n << " bytes, level " << m.level
                                      << ", strategy " << m.strategy);
      Bytes z = zpeer::RawDeflate(data, m.level, m.strategy);
      z.push_back(0x5A);  // trailing byte: not part of the stream
      Decoded d = Decode(z, (int)n);
      EXPECT_EQ(d.result, (int)z.size() - 1);
      EXPECT_TRUE(d.out == data);
    }
  }
}

// Each proper prefix of a stream lacks bits that the stream uses, and the
// first item that needs them stops the decoder: always -20, never a read
// past the prefix (each prefix is its own exactly sized buffer).
TEST(DecodeStream, EveryPrefixOfAStreamFailsCleanly) {
  Bytes data = Sample(3000, 7);
  BitWriter fixed;
  fixed.Put(1, 1);
  fixed.Put(1, 2);
  for (int i = 0; i < 40; i++) FixedLit(fixed, "prefix"[i % 6]);
  FixedLit(fixed, 270);
  fixed.Put(1, 2);
  FixedDist(fixed, 9, 3, 3);
  FixedLit(fixed, 256);
  BitWriter stored;
  stored.Stored(Str("abc"), false);
  stored.Stored(Str("defgh"), true);
  for (const Bytes &full : {zpeer::RawDeflate(data, 6), zpeer::RawDeflate(data, 1, Z_FIXED),
                            fixed.out, stored.out}) {
    for (size_t k = 0; k < full.size(); k++) {
      Bytes part(full.begin(), full.begin() + k);
      Decoded d = Decode(part, 4000);
      ASSERT_EQ(d.result, -20) << k << " of " << full.size();
    }
    EXPECT_GT(Decode(full, 4000).result, 0);
  }
}

// Damaged streams: the fast loop and the plain decoder must agree on every
// result and output byte, and nothing may go out of bounds, whatever the
// damage and the output room.
TEST(DecodeStream, DamagedStreamsDecodeAlikeInBothDecoders) {
  std::vector<Bytes> seeds = {zpeer::RawDeflate(Sample(20000, 1), 6),
                              zpeer::RawDeflate(Sample(5000, 2), 9, Z_FIXED),
                              zpeer::RawDeflate(Sample(5000, 3), 6, Z_HUFFMAN_ONLY)};
  u32 x = 12345;
  auto rnd = [&x] { return x = x * 1664525u + 1013904223u, x >> 8; };
  int failures = 0, successes = 0;
  std::string out = Captured([&] {
    for (int round = 0; round < 600; round++) {
      Bytes s = seeds[round % seeds.size()];
      int flips = 1 + (int)(rnd() % 4);
      for (int f = 0; f < flips; f++) {
        size_t at = rnd() % s.size();
        if (rnd() % 3 == 0)
          s[at] = (byte)rnd();
        else
          s[at] ^= (byte)(1 << (rnd() % 8));
      }
      int osz = (int)(rnd() % 24000);
      Decoded d = Decode(s, osz);
      (d.result < 0 ? failures : successes)++;
      if (HasFailure()) return;
    }
  });
  EXPECT_GT(failures, 100);
}

// Every length 3..258 at short and long distances, as a fixed-code stream
// checked against a byte-by-byte model: the fast loop copies in words and
// patterns (or one masked store), and must still match exactly. Distances
// near 8, 16 and 64 sit at the edges of its copy's pieces.
void EveryLengthAtShortAndLongDistances() {
  static const int base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,
                               15, 17, 19, 23, 27, 31, 35, 43, 51, 59,
                               67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const int extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  for (int dist : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                   17, 31, 32, 33, 63, 64, 65, 100, 258, 300}) {
    BitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    Bytes want;
    for (int i = 0; i < 300; i++) {
      FixedLit(w, (i * 37 + 11) & 0xFF);
      want.push_back((byte)((i * 37 + 11) & 0xFF));
    }
    for (int len = 3; len <= 258; len++) {
      int c = 28;
      while (base[c] > len) c--;
      FixedLit(w, 257 + c);
      w.Put(len - base[c], extra[c]);
      int d = dist - 1, dc = 0;  // distance codes 0..3 for 1..4, then pairs
      if (d < 4) {
        dc = d;
        FixedDist(w, dc, 0, 0);
      } else {
        int nb = 0;
        while ((2 << (nb + 1)) <= d) nb++;  // d in [2<<nb, 4<<nb)
        dc = 2 * nb + 2 + ((d >> nb) & 1);
        FixedDist(w, dc, d & ((1 << nb) - 1), nb);
      }
      for (int k = 0; k < len; k++) want.push_back(want[want.size() - dist]);
    }
    FixedLit(w, 256);
    SCOPED_TRACE(dist);
    Decoded got = Decode(w.out, (int)want.size());
    ASSERT_EQ(got.result, (int)w.out.size());
    ASSERT_TRUE(got.out == want);
  }
}

TEST(DecodeStream, ABuildIsTakenOnlyWhereTheCpuHasIt) {
  const int best = QXUNZ_UseBuild(2);
  EXPECT_GE(best, 0);
  EXPECT_LE(best, 2);
  EXPECT_EQ(QXUNZ_UseBuild(7), best);
  EXPECT_EQ(QXUNZ_UseBuild(1), std::min(best, 1));
  EXPECT_EQ(QXUNZ_UseBuild(-3), 0);
  EXPECT_EQ(QXUNZ_UseBmi2(1), best >= 1 ? 1 : 0);
  EXPECT_EQ(QXUNZ_UseBmi2(0), 0);
  QXUNZ_UseBuild(2);
}

TEST(DecodeStream, EveryLengthAtShortAndLongDistances) {
  for (int build : {2, 1, 0}) {
    SCOPED_TRACE(build);
    QXUNZ_UseBuild(build);
    EveryLengthAtShortAndLongDistances();
  }
  QXUNZ_UseBuild(2);
}

}  // namespace

namespace {

// Complete code lengths for n symbols, none above 15: leaves split one at a
// time, mostly the deepest ones, so every length up to 15 tends to occur and
// long codes share their first bits in groups of different depths. Shuffled
// over the symbols with the same generator.
Bytes DeepLengths(int n, u32 &x) {
  auto rnd = [&x] { return x = x * 1664525u + 1013904223u, x >> 8; };
  Bytes leaves = {1, 1};
  while ((int)leaves.size() < n) {
    size_t at = rnd() % leaves.size();
    if (rnd() % 4) {  // prefer a deep leaf that can still be split
      for (size_t k = 0; k < leaves.size(); k++)
        if (leaves[k] < 15 && (leaves[at] == 15 || leaves[k] > leaves[at])) at = k;
    }
    if (leaves[at] == 15) continue;
    leaves[at]++;
    leaves.push_back(leaves[at]);
  }
  for (int i = n - 1; i > 0; i--) std::swap(leaves[i], leaves[rnd() % (i + 1)]);
  return leaves;
}

struct DeepStream {
  Bytes in, want;
  int longest_lit = 0, longest_dist = 0;
};

// A stored block of noise (so that every distance is in reach), then one
// dynamic block whose 288 literal/length and 32 distance codes run from
// short to 15 bits, using every symbol but end-of-block at random with
// random extra bits, then end-of-block; want is a byte-by-byte model.
DeepStream MakeDeepStream(u32 seed) {
  static const int lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,
                                15, 17, 19, 23, 27, 31, 35, 43, 51, 59,
                                67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const int lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  u32 x = seed;
  auto rnd = [&x] { return x = x * 1664525u + 1013904223u, x >> 8; };
  DeepStream s;
  Bytes noise(65536);
  for (byte &b : noise) b = (byte)rnd();
  BitWriter w;
  w.Stored(Bytes(noise.begin(), noise.begin() + 32768), false);
  w.Stored(Bytes(noise.begin() + 32768, noise.end()), false);
  s.want = noise;

  Dynamic b;
  b.nlit = 288;
  b.ndist = 32;
  b.hcl = CodeLengthCode();
  b.lit = DeepLengths(288, x);
  b.dist = DeepLengths(32, x);
  for (byte l : b.lit) b.seq.push_back({l, 0}), s.longest_lit = std::max<int>(s.longest_lit, l);
  for (byte l : b.dist) b.seq.push_back({l, 0}), s.longest_dist = std::max<int>(s.longest_dist, l);
  b.Header(w, true);
  for (int item = 0; item < 6000; item++) {
    int sym = (int)(rnd() % 287);
    if (sym >= 256) sym++;  // never end-of-block here
    b.Lit(w, sym);
    if (sym < 256) {
      s.want.push_back((byte)sym);
      continue;
    }
    int len = 0;
    if (sym < 286) {
      u32 e = rnd() & ((1u << lextra[sym - 257]) - 1);
      w.Put(e, lextra[sym - 257]);
      len = lbase[sym - 257] + (int)e;
    }
    int d = (int)(rnd() % 32);
    int nb = d < 4 ? 0 : d / 2 - 1;
    if (d >= 30) nb = 14;
    int dbase = d < 4 ? d + 1 : d >= 30 ? (d == 30 ? 32769 : 49153)
                              : (2 << nb) + 1 + ((d & 1) << nb);
    u32 e = rnd() & ((1u << nb) - 1);
    b.Dist(w, d, e, nb);
    int dist = dbase + (int)e;
    for (int k = 0; k < len; k++) s.want.push_back(s.want[s.want.size() - dist]);
  }
  b.Lit(w, 256);
  s.in = w.out;
  return s;
}

// Codes deeper than the decoder's direct tables, lengths and distances with
// extra bits behind such codes, zero-length symbols, far distance codes: the
// fast loop must give the model's bytes, and agree with the plain decoder on
// every proper prefix, on a short output and on damaged copies.
TEST(DecodeStream, DeepCodesOnEveryPath) {
  for (u32 seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    DeepStream s = MakeDeepStream(seed);
    EXPECT_GE(s.longest_lit, 14);
    EXPECT_GE(s.longest_dist, 12);
    Decoded d = Decode(s.in, (int)s.want.size());
    ASSERT_EQ(d.result, (int)s.in.size());
    ASSERT_TRUE(d.out == s.want);

    EXPECT_EQ(Decode(s.in, (int)s.want.size() - 1).result, -21);
    u32 x = seed;
    auto rnd = [&x] { return x = x * 1664525u + 1013904223u, x >> 8; };
    for (int k = 0; k < 40; k++) {
      size_t cut = s.in.size() - 1 - rnd() % (s.in.size() - 65536 - 10);
      ASSERT_EQ(Decode(Bytes(s.in.begin(), s.in.begin() + (long)cut),
                       (int)s.want.size()).result, -20) << cut;
    }
    Captured([&] {
      for (int k = 0; k < 60 && !HasFailure(); k++) {
        Bytes bad = s.in;
        size_t at = 65536 + 10 + rnd() % (bad.size() - 65536 - 10);
        bad[at] ^= (byte)(1 << (rnd() % 8));
        Decode(bad, (int)s.want.size());
      }
    });
  }
}

// The fast loop stores ahead of the output it has made and puts those bytes
// back when it stops. Over a buffer that is not zero, with every build of
// the loop (portable, BMI2, AVX-512BW), a stream that ends, fails part way
// or runs out of room must leave exactly the plain decoder's bytes, and
// nothing past osz may change.
TEST(DecodeStream, EveryBuildLeavesTheBufferAsThePlainDecoderDoes) {
  Bytes data = Sample(70000, 5);
  std::vector<Bytes> streams;
  for (int level : {1, 6, 9}) streams.push_back(zpeer::RawDeflate(data, level));
  streams.push_back(zpeer::RawDeflate(data, 6, Z_FIXED));
  streams.push_back(zpeer::RawDeflate(data, 6, Z_RLE));
  for (size_t k = 0, n = streams.size(); k < n; k++) {
    for (size_t at : {streams[k].size() / 3, streams[k].size() * 3 / 4}) {
      Bytes bad = streams[k];
      bad[at] ^= 0x24;
      streams.push_back(bad);
    }
  }
  const int n = (int)data.size();
  Captured([&] {
    for (int build : {0, 1, 2}) {
      QXUNZ_UseBuild(build);
      for (const Bytes &z : streams) {
        std::unique_ptr<byte[]> in(new byte[z.size()]);
        memcpy(in.get(), z.data(), z.size());
        for (int osz : {n, n + 777, n / 2}) {
          SCOPED_TRACE(testing::Message() << "build " << build << ", stream of "
                                          << z.size() << ", osz " << osz);
          Bytes a(osz + 64), b(osz + 64);
          for (size_t i = 0; i < a.size(); i++) a[i] = b[i] = (byte)(i * 151 + 7);
          int ra = QXUNZ_DecodeStream(in.get(), a.data(), (int)z.size(), osz);
          int rb = QXUNZ_DecodeStreamRef(in.get(), b.data(), (int)z.size(), osz);
          EXPECT_EQ(ra, rb);
          EXPECT_TRUE(a == b) << "fast and plain decoders leave different bytes";
        }
      }
    }
  });
  QXUNZ_UseBuild(2);
}

}  // namespace
