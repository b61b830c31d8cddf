// The library frame and the pure helpers: initialisation and byte-order
// hooks, field accessors, CRC-32 (against zlib and the byte-wise reference),
// checksum combination, both wildcard matchers (the pattern table, and a
// differential check against plain recursive backtracking), name comparison
// and hashes, name shortening, date_time packing and zero padding.
#include <gtest/gtest.h>
#include <zlib.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

#include "kelpo_internal.h"
#include "pattern_reference.h"

// The byte-wise register that KELPO_CRC32's sliced loop must agree with.
u32 kelpo_CRC32Bytewise(const byte *buf, int sz, u32 lcrc);

namespace {

const byte *B(const char *s) { return reinterpret_cast<const byte *>(s); }

// ---------------------------------------------------------------------------
// Initialisation and byte order
// ---------------------------------------------------------------------------

u32 test_clock() { return 1234; }
u32 test_clock_ms() { return 5678; }

TEST(Init, SecondCallKeepsClocksInstalledAfterTheFirst) {
  EXPECT_EQ(KELPO_Init(), 0);
  EXPECT_EQ(kelpo_endianess, 0);  // every host this builds on is little-endian
  EXPECT_EQ(KELPO_UI, &kelpo_ui);
  EXPECT_EQ(KELPO_UL, &kelpo_ul);
  KELPO_SetTimeFunc(test_clock);
  KELPO_SetTimeFuncMS(test_clock_ms);
  EXPECT_EQ(KELPO_Init(), 0);
  EXPECT_EQ(KELPO_GetTime(), 1234u);
  EXPECT_EQ(KELPO_GetTimeMS(), 5678u);
  KELPO_SetTimeFunc(kelpo_def_time);
  KELPO_SetTimeFuncMS(kelpo_def_timems);
  EXPECT_EQ(KELPO_GetTime(), 0u);
}

TEST(Init, ByteOrderHooks) {
  EXPECT_EQ(kelpo_swus(0x1234), 0x3412);
  EXPECT_EQ(kelpo_swui(0x12345678u), 0x78563412u);
  EXPECT_EQ(kelpo_swul(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(kelpo_us(0x12345), 0x2345);
  EXPECT_EQ(kelpo_ui(0xDEADBEEFu), 0xDEADBEEFu);
  EXPECT_EQ(kelpo_ul(0x0102030405060708ull), 0x0102030405060708ull);
}

TEST(Fields, LittleEndianVectors) {
  const byte b16[] = {0x34, 0x12};
  const byte b32[] = {0x78, 0x56, 0x34, 0x12};
  const byte b64[] = {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00};
  const byte hi[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(KELPO_GetU16(b16), 0x1234);
  EXPECT_EQ(KELPO_GetU32(b32), 0x12345678u);
  EXPECT_EQ(KELPO_GetU64(b64), 0x80000000ull) << "no sign extension";
  EXPECT_EQ(KELPO_GetU64(hi), 0x8807060504030201ull);

  byte buf[3] = {0xAA, 0xAA, 0xAA};
  KELPO_SetU16(buf, 0x12345);
  EXPECT_EQ(buf[0], 0x45);
  EXPECT_EQ(buf[1], 0x23);
  EXPECT_EQ(buf[2], 0xAA) << "no third byte touched";
}

TEST(Fields, SetThenGetAtAnyAlignment) {
  const u64 values[] = {0, 1, 0x80, 0xFF00, 0x80000000ull, 0xFFFFFFFFull,
                        0x0102030405060708ull, 0x8000000000000000ull, ~0ull};
  byte buf[24];
  for (u64 v : values) {
    for (int at = 0; at < 8; at++) {
      std::memset(buf, 0xCC, sizeof buf);
      KELPO_SetU64(buf + at, v);
      EXPECT_EQ(KELPO_GetU64(buf + at), v);
      EXPECT_EQ(buf[at + 8], 0xCC) << "wrote past the field";
      for (int k = 0; k < 8; k++) EXPECT_EQ(buf[at + k], (byte)(v >> (8 * k)));
      KELPO_SetU32(buf + at, (u32)v);
      EXPECT_EQ(KELPO_GetU32(buf + at), (u32)v);
      EXPECT_EQ(KELPO_GetU64(buf + at) >> 32, v >> 32) << "high half kept";
    }
  }
}

// ---------------------------------------------------------------------------
// Checksums
// ---------------------------------------------------------------------------

TEST(Crc32, PublishedVectors) {
  EXPECT_EQ(KELPO_CRC32(B("123456789"), 9, 0xFFFFFFFFu), 0x340BC6D9u);
  EXPECT_EQ(KELPO_CRC32(B("abc"), 3, 0xFFFFFFFFu), 0xCADBBE3Du);
  EXPECT_EQ(KELPO_CRC32(B("1234"), 4, 0xFFFFFFFFu), 0x641C1F5Cu);
  EXPECT_EQ(KELPO_CRC32(B("56789"), 5, 0x641C1F5Cu), 0x340BC6D9u);
  EXPECT_EQ(KELPO_CRC32(B("56789"), 5, 0xFFFFFFFFu), 0xECE25F8Fu);
  EXPECT_EQ(KELPO_CRC32(nullptr, 0, 0x12345678u), 0x12345678u);
  EXPECT_EQ(KELPO_CRC32(nullptr, 5, 0x12345678u), 0x12345678u);
  EXPECT_EQ(KELPO_CRC32(B("x"), 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
  // From register 0 a single byte b gives table entry b.
  const byte one[] = {1}, b128[] = {128}, b255[] = {255};
  EXPECT_EQ(KELPO_CRC32(one, 1, 0), 0x77073096u);
  EXPECT_EQ(KELPO_CRC32(b128, 1, 0), 0xEDB88320u);
  EXPECT_EQ(KELPO_CRC32(b255, 1, 0), 0x2D02EF8Du);
}

// Every length and alignment around the 8-, 16- and 64-byte steps of the
// fast paths, and any split into two calls, give what zlib and the
// byte-wise loop give.
TEST(Crc32, FastPathsMatchBytewiseAndZlib) {
  std::mt19937 rng(7);
  std::vector<byte> data(4096 + 16);
  for (byte &b : data) b = (byte)rng();
  for (int off = 0; off < 8; off++) {
    for (int len = 0; len <= 300; len++) {
      const byte *p = data.data() + off;
      u32 ours = KELPO_CRC32(p, len, 0xFFFFFFFFu);
      ASSERT_EQ(ours, kelpo_CRC32Bytewise(p, len, 0xFFFFFFFFu)) << off << "/" << len;
      ASSERT_EQ(~ours, (u32)crc32(0, p, (uInt)len)) << off << "/" << len;
    }
  }
  const byte *p = data.data() + 3;
  u32 whole = KELPO_CRC32(p, 4096, 0xFFFFFFFFu);
  EXPECT_EQ(~whole, (u32)crc32(0, p, 4096));
  for (int cut : {1, 7, 8, 9, 1000, 4095}) {
    u32 a = KELPO_CRC32(p, cut, 0xFFFFFFFFu);
    EXPECT_EQ(KELPO_CRC32(p + cut, 4096 - cut, a), whole) << cut;
  }
}

TEST(Crc32, Combine) {
  // Published convention: the values of 1234 and 56789 give 123456789's.
  EXPECT_EQ(KELPO_CombineCRC32(0x9BE3E0A3u, 0x131DA070u, 5), 0xCBF43926u);
  // Library convention: complement in, complement out.
  EXPECT_EQ(~KELPO_CombineCRC32(~0x641C1F5Cu, ~0xECE25F8Fu, 5), 0x340BC6D9u);
  EXPECT_EQ(KELPO_CombineCRC32(0xDEADBEEFu, 0x12345678u, 0), 0xDEADBEEFu);

  std::mt19937 rng(99);
  std::vector<byte> data(70000);
  for (byte &b : data) b = (byte)rng();
  for (u32 len2 : {1u, 2u, 3u, 8u, 255u, 256u, 4097u, 65536u, 69999u}) {
    u32 len1 = (u32)data.size() - len2;
    u32 c1 = KELPO_CRC32(data.data(), (int)len1, 0xFFFFFFFFu);
    u32 c2 = KELPO_CRC32(data.data() + len1, (int)len2, 0xFFFFFFFFu);
    u32 all = KELPO_CRC32(data.data(), (int)data.size(), 0xFFFFFFFFu);
    EXPECT_EQ(~KELPO_CombineCRC32(~c1, ~c2, len2), all) << len2;
  }
}

// ---------------------------------------------------------------------------
// Patterns
// ---------------------------------------------------------------------------

TEST(Patterns, CharEqFoldsAsciiLettersOnly) {
  EXPECT_EQ(KELPO_CharEq('A', 'a'), 1);
  EXPECT_EQ(KELPO_CharEq('z', 'Z'), 1);
  EXPECT_EQ(KELPO_CharEq('Q', 'Q'), 1);
  EXPECT_EQ(KELPO_CharEq('[', '{'), 0);
  EXPECT_EQ(KELPO_CharEq('@', '`'), 0);
  EXPECT_EQ(KELPO_CharEq(0xC0, 0xE0), 0);
  EXPECT_EQ(KELPO_CharEq('a', 'b'), 0);
}

TEST(Patterns, MatcherTable) {
  struct {
    const char *pattern, *name;
    int match, match2;
  } cases[] = {
      {"*.txt", "a.txt", 1, 1},
      {"*.txt", "d/a.txt", 1, 0},
      {"*/*.txt", "d/a.txt", 1, 1},
      {"*/*.txt", "d/e/a.txt", 1, 1},
      {"**.txt", "d/e/a.txt", 1, 1},
      {"d/*", "d/e/a", 1, 0},
      {"*/x", "a/b/x", 1, 0},
      {"**", "a/b", 1, 1},
      {"foo\\*bar.txt", "foo*bar.txt", 0, 1},
      {"*\\*", "a*", 0, 0},
      {"a*", "a", 0, 0},
      {"a*", "ab", 1, 1},
      {"a*", "a/b", 1, 0},
      {"*a*", "xa/b", 1, 1},
      {"a*b", "ab", 1, 1},
      {"a?c", "a/c", 1, 1},
      {"A*.TXT", "a.txt", 1, 1},
      {"a//b", "a/b", 0, 1},
      {"*", "", 0, 0},
      {"", "", 1, 1},
      // Beyond the table: trailing backslash, slash runs after a star,
      // stars that may match nothing in the middle, escaped letters.
      {"a\\", "a\\", 1, 0},
      {"*//b", "a/b", 0, 1},
      {"x**", "x", 0, 0},
      {"a**b", "ab", 1, 1},
      {"\\A?", "ab", 0, 1},
      {"", "a", 0, 0},
      {"abc", "ab", 0, 0},
      {"*c", "abc", 1, 1},
      {"*x", "abc", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(KELPO_Match(c.pattern, c.name), c.match)
        << "Match(" << c.pattern << ", " << c.name << ")";
    EXPECT_EQ(KELPO_Match2(c.pattern, c.name), c.match2)
        << "Match2(" << c.pattern << ", " << c.name << ")";
  }
}

// The recursive backtracking matcher, step by step: the definition that the
// faster KELPO_Match has to reproduce.
int RecursiveMatch(const char *p, const char *n) {
  while (*p && *n) {
    if (*p == '*') {
      for (const char *q = n; *q; q++)
        if (RecursiveMatch(p + 1, q)) return 1;
      return p[1] == 0;
    }
    if (*p != '?' && !KELPO_CharEq((unsigned char)*p, (unsigned char)*n)) break;
    p++;
    n++;
  }
  return *p == 0 && *n == 0;
}

TEST(Patterns, MatchAgreesWithRecursiveBacktracking) {
  std::mt19937 rng(2024);
  const char pat_chars[] = "ab*?/A";
  const char name_chars[] = "abB/";
  for (int i = 0; i < 200000; i++) {
    std::string p, n;
    for (int k = rng() % 7; k > 0; k--) p += pat_chars[rng() % 6];
    for (int k = rng() % 7; k > 0; k--) n += name_chars[rng() % 4];
    ASSERT_EQ(KELPO_Match(p.c_str(), n.c_str()), RecursiveMatch(p.c_str(), n.c_str()))
        << "pattern '" << p << "' name '" << n << "'";
  }
}

// Patterns with many stars against long names finish (the suite's timeout
// catches a matcher that backtracks exponentially).
TEST(Patterns, ManyStarsDoNotBacktrackExponentially) {
  std::string p, n(250, 'a');
  for (int i = 0; i < 40; i++) p += "*a";
  p += "b";
  EXPECT_EQ(KELPO_Match(p.c_str(), n.c_str()), 0);
  EXPECT_EQ(KELPO_Match2(p.c_str(), n.c_str()), 0);
  EXPECT_EQ(KELPO_Match2(("**" + p).c_str(), n.c_str()), 0);
  n += "b";
  EXPECT_EQ(KELPO_Match(p.c_str(), n.c_str()), 1);
  EXPECT_EQ(KELPO_Match2(p.c_str(), n.c_str()), 1);
}

// Both languages against the plain reference matchers (pattern_reference.h,
// shared with the pattern fuzzer), on short random patterns over the bytes
// that mean something to them.
TEST(Patterns, MatchersAgreeWithTheReference) {
  std::mt19937 rng(77);
  const char pat_chars[] = "ab*?/\\A";
  const char name_chars[] = "abB/*\\";
  for (int i = 0; i < 200000; i++) {
    std::string p, n;
    for (int k = rng() % 9; k > 0; k--) p += pat_chars[rng() % 7];
    for (int k = rng() % 9; k > 0; k--) n += name_chars[rng() % 6];
    ASSERT_EQ(KELPO_Match(p.c_str(), n.c_str()), kelpo_ref::Match(p, n))
        << "pattern '" << p << "' name '" << n << "'";
    ASSERT_EQ(KELPO_Match2(p.c_str(), n.c_str()), kelpo_ref::Match2(p, n))
        << "pattern '" << p << "' name '" << n << "'";
  }
}

// A star followed by a pattern that fails late, against a long name: each
// star is one scan of the name, not a match tried from every byte of it
// (which took seconds for one such name, and a walk meets thousands).
// A match tried afresh from every byte of the name at each star costs
// pattern x name^2 here: hours for these names, beyond the test's time
// limit, where one scan per star takes a moment.
TEST(Patterns, StarThenAHostileRestIsOneScan) {
  std::string fail = std::string(100, '?') + "b";
  std::string component(65536, 'a'), path;
  for (int i = 0; i < 13107; i++) path += "abcd/";
  struct {
    std::string pattern, name;
  } cases[] = {
      {"*?*" + fail, component},       // within a component
      {"**?*" + fail, path},           // across "/"
      {"***" + fail, path},
      {"x*?*" + fail, "x" + component},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(KELPO_Match2(c.pattern.c_str(), c.name.c_str()), 0) << c.pattern.substr(0, 8);
    EXPECT_EQ(KELPO_Match2(c.pattern.c_str(), (c.name + "b").c_str()), 1) << c.pattern.substr(0, 8);
  }
}

TEST(Patterns, MultiMatch) {
  const char *both[] = {"*.txt", "*.dat", nullptr};
  const char *none[] = {nullptr};
  EXPECT_EQ(KELPO_MultiMatch(both, "x.dat"), 1);
  EXPECT_EQ(KELPO_MultiMatch(both, "x.TXT"), 1);
  EXPECT_EQ(KELPO_MultiMatch(both, "x.bin"), 0);
  EXPECT_EQ(KELPO_MultiMatch(both, ""), 0);
  EXPECT_EQ(KELPO_MultiMatch(nullptr, ""), 1);
  EXPECT_EQ(KELPO_MultiMatch(nullptr, "x.bin"), 1);
  EXPECT_EQ(KELPO_MultiMatch(none, ""), 1);
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

TEST(Names, CaseFoldingCompare) {
  struct {
    const char *a, *b;
    int want;
  } cases[] = {
      {"abc", "ABC", 0}, {"", "", 0},      {"abd", "abc", 1},
      {"ab", "abc", -1}, {"abc", "ab", 1}, {"Z", "a", 1},
      {"[", "{", -1},    {"_", "A", -1},   {"\x80", "a", -1},
      {"a\xff", "a", 1}, {"\xff", "\x80", 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(kelpo_stricmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Names, CacheBucketHash) {
  std::string high;
  for (int b = 0x80; b < 0x100; b++) high += (char)b;
  EXPECT_EQ(KELPO_HashName(""), 0);
  EXPECT_EQ(KELPO_HashName("a"), 97);
  EXPECT_EQ(KELPO_HashName("ab"), 874);
  EXPECT_EQ(KELPO_HashName("dir/sub/File.TXT"), 421);
  EXPECT_EQ(KELPO_HashName("DIR/SUB/file.txt"), 421);
  EXPECT_EQ(KELPO_HashName("abcdefghijklmnopqrstuvwxyz"), 368);
  EXPECT_EQ(KELPO_HashName(high.c_str()), 2850) << "high bytes are negative";
}

TEST(Names, Shortening) {
  struct {
    std::string in;
    int hash;
    const char *out;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxyz0123456789.txt", 0x053CD,
       "abcdefghijklmnopqrstuv~0GJX.txt"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.TXT", 0x053CD,
       "ABCDEFGHIJKLMNOPQRSTUV~0GJX.TXT"},
      {std::string(32, 'a'), 0x24968, "aaaaaaaaaaaaaaaaaaaaaaaaaa~37MW"},
      {std::string(255, 'a'), 0x24968, "aaaaaaaaaaaaaaaaaaaaaaaaaa~37MW"},
      {"this_is_a_rather_long_file_name.tar.gz", 0xB02B8,
       "this_is_a_rather_long_f~FGS8.gz"},
      {".abcdefghijklmnopqrstuvwxyz0123456", 0x43BA2,  // dot first: none
       ".abcdefghijklmnopqrstuvwxy~5Y1U"},
      {"abcdefghijklmnopqrstuvwxyz.12345678", 0x2A97F,  // 9 bytes: none
       "abcdefghijklmnopqrstuvwxyz~3QM7"},
      {"abcdefghijklmnopqrstuvwxyz.1234567", 0xDAA39,  // 8 bytes: kept
       "abcdefghijklmnopqr~J709.1234567"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    int len = (int)c.in.size();
    EXPECT_EQ(kelpo_ShortNameHash(c.in.data(), len), c.hash);
    char out[40];
    std::memset(out, 'Z', sizeof out);
    kelpo_ShortenName(c.in.data(), len, out);
    EXPECT_EQ(std::string(out), c.out);
    EXPECT_EQ(out[31], 0);
  }
  char a[32], b[32];
  kelpo_ShortenName(cases[0].in.data(), 40, a);
  kelpo_ShortenName(cases[1].in.data(), 40, b);
  EXPECT_EQ(kelpo_stricmp(a, b), 0) << "case variants stay equal";
}

TEST(Names, ShorteningHighBytesAndShortInput) {
  std::string high;
  for (int b = 0x80; b < 0xA0; b++) high += (char)b;
  EXPECT_EQ(kelpo_ShortNameHash(high.data(), 32), 0xF9CEC);
  char out[32];
  kelpo_ShortenName(high.data(), 32, out);
  EXPECT_EQ(std::string(out), high.substr(0, 26) + "~LXIK");
  // Components that already fit are copied as they are.
  std::string s31(31, 'q');
  kelpo_ShortenName(s31.data(), 31, out);
  EXPECT_EQ(std::string(out), s31);
  kelpo_ShortenName("ab", 2, out);
  EXPECT_STREQ(out, "ab");
}

TEST(Names, ShownEscapesControlsAndMalformedUtf8) {
  using namespace std::string_literals;
  struct {
    std::string in;
    const char *want;
  } cases[] = {
      // Ordinary names, backslashes and pattern characters are kept.
      {"", ""},
      {"plain name.txt", "plain name.txt"},
      {"a\\b\\\\c", "a\\b\\\\c"},
      {"foo\\*bar?.txt", "foo\\*bar?.txt"},
      {"~!\"#$%&'()+,-./:;<=>@[]^_`{|}", "~!\"#$%&'()+,-./:;<=>@[]^_`{|}"},
      // C0 controls and DEL.
      {"\t\r\n", "\\t\\r\\n"},
      {"a\x1b]0;TITLE\x07.txt", "a\\x1b]0;TITLE\\x07.txt"},
      {"b\x1b[2J\x1b[H", "b\\x1b[2J\\x1b[H"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"nul\0in"s, "nul\\x00in"},
      // Well-formed UTF-8 is kept: 2, 3 and 4 bytes, the ends of each range.
      {"\xc2\xa0\xc3\xa9t\xc3\xa9", "\xc2\xa0\xc3\xa9t\xc3\xa9"},
      {"\xdf\xbf\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf",
       "\xdf\xbf\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf"},
      {"\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},
      {"\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      // C1 controls, even well-formed, byte by byte.
      {"\xc2\x80x\xc2\x9b" "2J", "\\xc2\\x80x\\xc2\\x9b2J"},
      {"\xc2\x9f\xc2\xa0", "\\xc2\\x9f\xc2\xa0"},
      // Bytes outside well-formed UTF-8, each on its own.
      {"\x80\xbf\x9b", "\\x80\\xbf\\x9b"},
      {"\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},           // overlong
      {"\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},                    // overlong
      {"\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                    // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},           // past U+10FFFF
      {"\xf5\x80\xfe\xff", "\\xf5\\x80\\xfe\\xff"},
      {"\xe2\x82", "\\xe2\\x82"},                             // cut at the end
      {"\xe2\x82x\xc3\xa9", "\\xe2\\x82x\xc3\xa9"},           // cut, then whole
      {"\xf0\x9f\x98\x1b", "\\xf0\\x9f\\x98\\x1b"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(kelpo_Shown(c.in), c.want) << c.want;
  for (int b = 1; b < 0x20; b++) {
    if (b == '\t' || b == '\r' || b == '\n') continue;
    char want[8];
    std::snprintf(want, sizeof want, "\\x%02x", b);
    EXPECT_EQ(kelpo_Shown(std::string(1, (char)b)), want);
  }
}

// Whatever the bytes, the shown text holds no control (C0, DEL or C1) and is
// well-formed UTF-8 that a decoder reads without replacement.
TEST(Names, ShownTextOfRandomBytesIsSafe) {
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8";
  std::mt19937 rng(14);
  for (int round = 0; round < 20000; round++) {
    std::string in(rng() % 12, '\0');
    for (char &ch : in) {
      // Mostly bytes around the interesting ranges.
      unsigned r = rng();
      ch = (char)(r % 3 == 0 ? 0x80 + (r >> 8) % 0x80 : (r >> 8) & 0xFF);
    }
    std::string out = kelpo_Shown(in);
    SCOPED_TRACE(out);
    for (size_t i = 0; i < out.size(); i++) {
      unsigned char b = (unsigned char)out[i];
      ASSERT_FALSE(b < 0x20 || b == 0x7F) << i;
      if (b < 0x80) continue;
      size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      ASSERT_GE(b, 0xC2) << i;
      ASSERT_LE(b, 0xF4) << i;
      ASSERT_LE(i + n, out.size());
      std::mbstate_t st{};
      wchar_t wc;
      ASSERT_EQ(std::mbrtowc(&wc, out.data() + i, n, &st), n) << i;
      ASSERT_FALSE(wc >= 0x80 && wc <= 0x9F) << i;
      i += n - 1;
    }
  }
  std::setlocale(LC_CTYPE, "C");
}

// ---------------------------------------------------------------------------
// date_time
// ---------------------------------------------------------------------------

TEST(DateTime, PackingVectors) {
  struct {
    int y, mo, d, h, mi, s;
    u32 packed;
  } cases[] = {
      {2006, 2, 15, 14, 30, 5, 842365805u},
      {2006, 0, 31, 8, 0, 0, 838368000u},
      {2006, 11, 31, 0, 0, 0, 867801600u},
      {2005, 11, 31, 23, 59, 59, 25u * 32140800u + 11u * 2678400u + 31u * 86400u + 86399u},
      {1980, 0, 0, 0, 0, 0, 0u},
  };
  for (const auto &c : cases)
    EXPECT_EQ(kelpo_PackTime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.packed) << c.y;
  EXPECT_EQ(kelpo_PackTime(2005, 11, 31, 23, 59, 59), 26u * 32140800u + 86399u);
}

TEST(DateTime, Unpacking) {
  struct {
    u32 t;
    kelpo_TimeFields f;
  } cases[] = {
      {0, {1980, 0, 0, 0, 0, 0}},
      {26u * 32140800u + 86399u, {2006, 0, 0, 23, 59, 59}},  // 31 Dec 2005
      {842365805u, {2006, 2, 15, 14, 30, 5}},
      {838368000u, {2006, 1, 0, 8, 0, 0}},  // 31 Jan = day 0 of February
      {0xFFFFFFFFu, {2113, 7, 17, 6, 28, 15}},
  };
  for (const auto &c : cases) {
    kelpo_TimeFields f = kelpo_UnpackTime(c.t);
    EXPECT_EQ(f.year, c.f.year) << c.t;
    EXPECT_EQ(f.month, c.f.month) << c.t;
    EXPECT_EQ(f.day, c.f.day) << c.t;
    EXPECT_EQ(f.hour, c.f.hour) << c.t;
    EXPECT_EQ(f.minute, c.f.minute) << c.t;
    EXPECT_EQ(f.second, c.f.second) << c.t;
  }
}

// ---------------------------------------------------------------------------
// Zero padding
// ---------------------------------------------------------------------------

// A stream that takes at most `room` bytes and then fails.
struct Limited {
  size_t room;
  size_t taken = 0;
};

ssize_t LimitedWrite(void *cookie, const char *, size_t n) {
  Limited *l = static_cast<Limited *>(cookie);
  if (l->taken >= l->room) return -1;
  size_t k = std::min(n, l->room - l->taken);
  l->taken += k;
  return (ssize_t)k;
}

TEST(WritePad, WritesZerosAtThePosition) {
  struct {
    int sz;
    long want;
  } cases[] = {{1024, 1024},   {2500, 2500},     {1023, 1023}, {1, 1},
               {65536, 65536}, {150000, 150000}, {0, 0},       {-1, 0}};
  for (const auto &c : cases) {
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("KELP", f);
    EXPECT_EQ(KELPO_WritePad(f, c.sz), 0) << c.sz;
    EXPECT_EQ(std::ftell(f), 4 + c.want) << c.sz;
    std::rewind(f);
    std::vector<char> got(4 + c.want + 1);
    EXPECT_EQ(std::fread(got.data(), 1, got.size(), f), (size_t)(4 + c.want));
    EXPECT_EQ(std::string(got.data(), 4), "KELP");
    for (long i = 4; i < 4 + c.want; i++) ASSERT_EQ(got[i], 0) << i;
    std::fclose(f);
  }
}

TEST(WritePad, ShortWriteFails) {
  for (size_t room : {0ul, 1000ul, 1024ul, 2000ul, 2499ul}) {
    Limited lim{room};
    FILE *f = fopencookie(&lim, "w", {nullptr, LimitedWrite, nullptr, nullptr});
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_EQ(KELPO_WritePad(f, 2500), -1) << room;
    std::fclose(f);
  }
  Limited lim{2500};
  FILE *f = fopencookie(&lim, "w", {nullptr, LimitedWrite, nullptr, nullptr});
  std::setvbuf(f, nullptr, _IONBF, 0);
  EXPECT_EQ(KELPO_WritePad(f, 2500), 0);
  EXPECT_EQ(lim.taken, 2500u);
  std::fclose(f);
  EXPECT_EQ(KELPO_WritePad(nullptr, 10), -1);
  FILE *full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(KELPO_WritePad(full, 1), -1);
  std::fclose(full);
}

}  // namespace
