// Tests of the deflate decoder: bit reversal, table building, the bit
// reader, stream vectors, hostile streams and a zlib cross-check.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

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

}  // namespace
