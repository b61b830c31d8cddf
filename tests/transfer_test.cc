// Whole-file transfer and time stamps, called directly on an image opened in
// a temporary directory with the shell's globals pointing at it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "e2e.h"
#include "image_fixture.h"
#include "kelpo.h"
#include "kelposh.h"


namespace {

void SetTZ(const char *tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Month and day are given as written, from 1; struct tm counts months from 0 and years from 1900.
// tm_isdst of -1 leaves mktime to find out whether summer time holds on that date.
time_t LocalTime(int y, int mon, int d, int h, int mi, int s) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Only one capture of stdout can be active at a time, so fn must not call Capture itself. A failed
// ASSERT inside fn leaves fn only, and the capture still ends.
std::string Capture(const std::function<void()> &fn) {
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The library's checksum convention: the complement of the published CRC-32.
u32 LibCrc(const std::string &s) {
  return ~static_cast<u32>(
      crc32(0, reinterpret_cast<const Bytef *>(s.data()), s.size()));
}

// Text that deflates well but is not trivially repetitive.
std::string Compressible(size_t n) {
  // Lines of 26 or 27 bytes that repeat after 37 of them, 989 bytes in all, so deflate finds long
  // matches well within its window. The resize cuts the last line to give exactly n bytes.
  std::string s;
  for (size_t i = 0; s.size() < n; i++)
    s += "line " + std::to_string(i % 37) + " of the sample text\n";
  s.resize(n);
  return s;
}

// ---------------------------------------------------------------------------
// Time stamps
// ---------------------------------------------------------------------------

class TimeTest : public testing::Test {
 protected:
  void SetUp() override { SetTZ("UTC"); }
  // TZ is process-wide, and one test here switches to a zone with summer time; the reset keeps
  // that from the tests after it.
  void TearDown() override { SetTZ("UTC"); }
};

// A packed stamp counts seconds from 1980 as if every month had 31 days: 32140800 a year, 2678400
// a month, and 86400 for each day, counted from 1. For 2006-03-15 14:30:05 that is 26 * 32140800 +
// 2 * 2678400 + 15 * 86400 + 52205 = 842365805. Each row is checked from host time to packed, to
// text, and back to host time.
TEST_F(TimeTest, PackedVectorsRoundTripAndPrint) {
  struct {
    int y, mon, d, h, mi, s;
    u32 packed;
    const char *text;
  } cases[] = {
      {2006, 3, 15, 14, 30, 5, 842365805u, "2006-03-15 14:30:05"},
      // The 31st packs like day 0 of the next month and prints back as 31st.
      {2006, 1, 31, 8, 0, 0, 838368000u, "2006-01-31 08:00:00"},
      {2006, 12, 31, 0, 0, 0, 867801600u, "2006-12-31 00:00:00"},
      {2005, 12, 31, 23, 59, 59,
       25u * 32140800 + 11 * 2678400 + 31 * 86400 + 86399,
       "2005-12-31 23:59:59"},
      {1980, 1, 1, 0, 0, 0, 86400u, "1980-01-01 00:00:00"},
      {2113, 8, 17, 6, 28, 14, 0xFFFFFFFEu, "2113-08-17 06:28:14"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    time_t host = LocalTime(c.y, c.mon, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(KELPO_FromCTime(&host), c.packed);
    EXPECT_STREQ(KELPO_TimeStr(c.packed), c.text);
    EXPECT_EQ(KELPO_ToCTime(c.packed), host);
  }
  // 11 months and 31 days make 12 * 2678400, a full year, so 2005-12-31 and day 0 of January 2006
  // are one and the same value.
  EXPECT_EQ(25u * 32140800 + 11 * 2678400 + 31 * 86400 + 86399,
            26u * 32140800 + 86399);
}

// 86400 is the first second of 1980-01-01, as days count from 1, and 0xFFFFFFFF is 2113-08-17
// 06:28:15. Host times outside that span stick to the nearer end, and the rows a second off show
// that the edges are exact.
TEST_F(TimeTest, OutOfRangeHostTimesClampInsteadOfWrapping) {
  struct {
    time_t host;
    u32 packed;
  } cases[] = {
      {0, 86400u},  // 1970: reproducible builds stamp files like this
      {1, 86400u},
      {-1, 86400u},
      {LocalTime(1979, 12, 31, 23, 59, 59), 86400u},
      {LocalTime(1980, 1, 1, 0, 0, 1), 86401u},
      {LocalTime(2113, 8, 17, 6, 28, 15), 0xFFFFFFFFu},
      {LocalTime(2113, 8, 17, 6, 28, 16), 0xFFFFFFFFu},
      {LocalTime(2200, 1, 1, 0, 0, 0), 0xFFFFFFFFu},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<long long>(c.host));
    EXPECT_EQ(KELPO_FromCTime(&c.host), c.packed);
  }
}

TEST_F(TimeTest, DayZeroOfJanuaryIsNewYearsEveOfTheYearBefore) {
  EXPECT_STREQ(KELPO_TimeStr(0), "1979-12-31 00:00:00");
  EXPECT_STREQ(KELPO_TimeStr(26u * 32140800 + 86399), "2005-12-31 23:59:59");
}

// Packed values that no host time gives (a crafted image): the text shows
// the date KELPO_ToCTime resolves them to, never one that does not exist.
TEST_F(TimeTest, DaysPastTheMonthsEndPrintAsTheDateTheyResolveTo) {
  // month counts from 0 here, unlike in LocalTime, so 1 is February. Day 31 of a month equals day
  // 0 of the next, since 31 * 86400 = 2678400; packed(2006, 2, 0) is thus also 31 February, and
  // resolves to the 28th.
  auto packed = [](int year, int month, int day) {
    return static_cast<u32>(year - 1980) * 32140800u + month * 2678400u +
           day * 86400u + 12 * 3600u;
  };
  struct {
    u32 packed;
    const char *text;
  } cases[] = {
      {packed(2006, 1, 29), "2006-03-01 12:00:00"},  // 29 February 2006
      {packed(2006, 1, 30), "2006-03-02 12:00:00"},
      {packed(1980, 1, 30), "1980-03-01 12:00:00"},  // a leap year
      {packed(2100, 1, 29), "2100-03-01 12:00:00"},  // no leap year
      {packed(2000, 1, 30), "2000-03-01 12:00:00"},  // a leap year
      // Day 0 after a month of fewer than 31 days: that month's last day.
      {packed(2006, 2, 0), "2006-02-28 12:00:00"},
      {packed(2004, 2, 0), "2004-02-29 12:00:00"},
      {packed(2006, 4, 0), "2006-04-30 12:00:00"},
      {packed(2006, 11, 0), "2006-11-30 12:00:00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(KELPO_TimeStr(c.packed), c.text);
    // The same value goes through KELPO_ToCTime and strftime, so the library's text and the host's
    // reading of it cannot drift apart unseen.
    time_t host = KELPO_ToCTime(c.packed);
    struct tm tm;
    ASSERT_NE(localtime_r(&host, &tm), nullptr);
    char back[64];
    std::strftime(back, sizeof back, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_STREQ(back, c.text);
  }
}

TEST_F(TimeTest, ToCTimeLeavesDaylightSavingToTheHost) {
  SetTZ("CET-1CEST,M3.5.0,M10.5.0/3");
  // Noon in July (summer time) and in January (standard time) both come
  // back as noon local time.
  for (int mon : {1, 7}) {
    time_t host = LocalTime(2006, mon, 10, 12, 0, 0);
    // Noon is 11:00 UTC in January and 10:00 UTC in July. The packed value carries the local clock
    // with no mark for summer time, so the way back has to find the offset from the date.
    u32 packed = KELPO_FromCTime(&host);
    EXPECT_EQ(KELPO_ToCTime(packed), host) << "month " << mon;
    struct tm tm;
    time_t back = KELPO_ToCTime(packed);
    localtime_r(&back, &tm);
    EXPECT_EQ(tm.tm_hour, 12);
  }
}

// The text of a is compared after the second call, so a single shared buffer would show up as b's
// text in it.
TEST_F(TimeTest, TimeStrBlocksStayDistinctUntilTheRingWraps) {
  char *a = KELPO_TimeStr(842365805u);
  char *b = KELPO_TimeStr(867801600u);
  EXPECT_NE(a, b);
  EXPECT_STREQ(a, "2006-03-15 14:30:05");
  EXPECT_STREQ(b, "2006-12-31 00:00:00");
}

// ---------------------------------------------------------------------------
// Fixture: an image in img/, the host working directory work/.
// ---------------------------------------------------------------------------

class TransferTest : public testing::Test {
 protected:
  // The old working directory is saved before chdir, and klsh_rpwd is read after it so that the
  // shell code sees work_ as its host directory. The klsh_ globals outlive each test and are set
  // afresh for each one.
  void SetUp() override {
    SetTZ("UTC");
    ASSERT_EQ(KELPO_Init(), 0);
    ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
    work_ = dir_.File("work");
    image_ = dir_.File("img.kelpo");
    ASSERT_TRUE(e2e::MakeDirs(work_));
    ASSERT_EQ(chdir(work_.c_str()), 0);
    KELPO_CreateImage(image_.c_str());
    ctx_ = KELPO_OpenImage(image_.c_str());
    ASSERT_NE(ctx_, nullptr);
    klsh_ctx = ctx_;
    ASSERT_NE(getcwd(klsh_rpwd, sizeof klsh_rpwd), nullptr);
    std::strcpy(klsh_vpwd, "/");
    klsh_interrupted = 0;
  }
  void TearDown() override {
    // TearDown runs even after a failed ASSERT in SetUp, so there may be no image to close.
    if (ctx_) KELPO_CloseImage(ctx_);
    klsh_ctx = nullptr;
    klsh_interrupted = 0;
    EXPECT_EQ(chdir(old_cwd_), 0);
  }

  // Missing directories on the path are made by the write itself: tests put d/b.txt without a
  // KELPO_MkDir. A failed ASSERT returns from Put only, and the test goes on.
  void Put(const char *path, const std::string &data) {
    KELPO_FILE *fd = KELPO_OpenFile(ctx_, path, "wb");
    ASSERT_NE(fd, nullptr) << path;
    ASSERT_EQ(KELPO_Write(fd, data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    KELPO_Close(fd);
  }
  // Contents of an image file, or "<missing>".
  std::string Get(const char *path) {
    if (KELPO_LocateFile(ctx_, path) < 0) return "<missing>";
    KELPO_FILE *fd = KELPO_OpenFile(ctx_, path, "rb");
    if (!fd) return "<missing>";
    std::string s;
    char buf[4096];
    int n;
    while ((n = KELPO_Read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
    KELPO_Close(fd);
    return s;
  }
  // Renames an entry in the root table, as only a crafted image would have
  // it (names with "/" or ".." cannot be made through paths).
  void Rename(const char *path, const char *raw) {
    // The path is looked up by the names as they are now, so an entry already renamed must be
    // given by its new name. The field is cleared first because raw is copied without its NUL; raw
    // must fit the field.
    int i = KELPO_LocateFile(ctx_, path);
    ASSERT_GE(i, 0) << path;
    std::memset(ctx_->root[i].name, 0, sizeof ctx_->root[i].name);
    std::memcpy(ctx_->root[i].name, raw, std::strlen(raw));
  }
  std::string Host(const char *rel) { return e2e::ReadFile(work_ + "/" + rel); }

  e2e::TempDir dir_;
  std::string work_, image_;
  char old_cwd_[4096];
  KELPO_Context *ctx_ = nullptr;
};

// ---------------------------------------------------------------------------
// KELPO_AddFile
// ---------------------------------------------------------------------------

TEST_F(TransferTest, AddFileStoresContentsTimeAndReportsThem) {
  // Several 16 KiB copy blocks, deflatable.
  std::string data = Compressible(40000);
  ASSERT_TRUE(e2e::WriteFile("big.txt", data));
  time_t mt = LocalTime(2006, 3, 15, 14, 30, 5);
  struct utimbuf ut = {mt, mt};
  // The host file is stamped before the copy, which takes its date from it: 842365805 is the
  // packed form of this same date in the time stamp tests.
  ASSERT_EQ(utime("big.txt", &ut), 0);

  std::string out = Capture([&] { KELPO_AddFile(ctx_, "big.txt"); });

  KELPO_STAT st;
  ASSERT_EQ(KELPO_StatFile(ctx_, "big.txt", &st), 0);
  EXPECT_EQ(st.date_time, 842365805u);
  EXPECT_EQ(st.method, 8);
  EXPECT_EQ(st.usize, 40000u);
  EXPECT_EQ(st.crc32, LibCrc(data));
  EXPECT_EQ(Get("big.txt"), data);
  char stats[128];
  // The percentage is what deflating saved, so a csize of 10000 would show 75%, and the range ends
  // one byte past the block. Size and offset are read from the entry, as they depend on the
  // compressor and the layout.
  std::snprintf(stats, sizeof stats,
                "deflated 40000->%u (%u%%) %08X @%08X..%08X\n", st.csize,
                100 - st.csize * 100 / 40000, st.crc32, st.offset,
                st.offset + st.csize);
  EXPECT_EQ(out,
            std::string("Add: big.txt\nTime: 2006-03-15 14:30:05\n") + stats);
}

TEST_F(TransferTest, AddFileOfEmptyAndTinyFilesShowsStoredShares) {
  ASSERT_TRUE(e2e::WriteFile("empty", ""));
  ASSERT_TRUE(e2e::WriteFile("tiny", "abc"));
  std::string out = Capture([&] {
    KELPO_AddFile(ctx_, "empty");
    KELPO_AddFile(ctx_, "tiny");
  });
  EXPECT_NE(out.find("Add: empty\nTime: "), std::string::npos) << out;
  // The share of an empty file cannot come from a division by its size; it is shown as 0%.
  EXPECT_NE(out.find("\nstored 0->0 (0%) "), std::string::npos) << out;
  EXPECT_NE(out.find("\nstored 3->3 (0%) "), std::string::npos) << out;
  EXPECT_EQ(Get("empty"), "");
  EXPECT_EQ(Get("tiny"), "abc");
}

TEST_F(TransferTest, AddFileOfMissingHostFileLeavesImageFileAlone) {
  Put("gone.txt", "kept contents");
  std::string out = Capture([&] { KELPO_AddFile(ctx_, "gone.txt"); });
  EXPECT_EQ(out, "Add: gone.txt\nFail Open: gone.txt\n");
  EXPECT_EQ(Get("gone.txt"), "kept contents");
}

TEST_F(TransferTest, AddFileReadErrorLeavesNoPartialCopy) {
  // A directory opens as a stream, but reading it fails (EISDIR).
  ASSERT_TRUE(e2e::MakeDirs("adir"));
  std::string out = Capture([&] { KELPO_AddFile(ctx_, "adir"); });
  EXPECT_EQ(out, "Add: adir\nFail Read: adir\n");
  EXPECT_LT(KELPO_LocateFile(ctx_, "adir"), 0);
}

TEST_F(TransferTest, AddFileReportsAnImageThatCannotGrow) {
  std::string noise;
  // A linear congruential generator wrapping at 32 bits; the top byte is used because the low bits
  // repeat after short periods. Noise does not shrink under deflate, so 20000 bytes have to run
  // past the 8192 limit.
  for (u32 x = 1; noise.size() < 20000; x = x * 1103515245 + 12345)
    noise += static_cast<char>(x >> 24);
  ASSERT_TRUE(e2e::WriteFile("noise.bin", noise));
  // The image is 4096 bytes; the contents cannot be placed below 8192.
  int rc = kfix::RunWithFileLimit(8192, [&] {
    std::string out = Capture([&] { KELPO_AddFile(ctx_, "noise.bin"); });
    // One line with the host's reason; the file is not left behind.
    if (out.find("Fail Write: noise.bin: File too large\n") == std::string::npos)
      return 1;
    // The outcome travels as a number: 1 for a missing message, 2 for an entry left behind, 0 when
    // both are right.
    return KELPO_LocateFile(ctx_, "noise.bin") < 0 ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------------------
// KELPO_ExtractFile(s)
// ---------------------------------------------------------------------------

TEST_F(TransferTest, ExtractFilesWithoutPatternsRecreatesTheTree) {
  std::string big = Compressible(50000);
  Put("a.txt", "hello");
  Put("d/b.txt", big);
  ASSERT_EQ(KELPO_MkDir(ctx_, "empty"), 0);
  KELPO_STAT sb;
  ASSERT_EQ(KELPO_StatFile(ctx_, "d/b.txt", &sb), 0);

  std::string out = Capture([&] { KELPO_ExtractFiles(ctx_, nullptr); });

  EXPECT_EQ(Host("a.txt"), "hello");
  EXPECT_EQ(Host("d/b.txt"), big);
  EXPECT_TRUE(e2e::IsDir(work_ + "/empty"));
  char line[160];
  // Unlike in KELPO_AddFile's line, the share here is what is left, csize * 100 / usize: 5 of 5
  // bytes is 100%.
  std::snprintf(line, sizeof line,
                "%-32s %d\t(%d, %d%%)\t%08X\nExtract: a.txt\n", "a.txt", 5, 5,
                100, LibCrc("hello"));
  EXPECT_NE(out.find(line), std::string::npos) << out;
  std::snprintf(line, sizeof line,
                "%-32s %d\t(%d, %d%%)\t%08X\nExtract: d/b.txt\n", "d/b.txt",
                50000, static_cast<int>(sb.csize),
                static_cast<int>(sb.csize * 100 / 50000), sb.crc32);
  EXPECT_NE(out.find(line), std::string::npos) << out;
}

TEST_F(TransferTest, ExtractFilesByPatternMakesDirectoriesButOnlyMatches) {
  Put("a.txt", "a");
  Put("d/b.dat", "b");
  Put("d/c.txt", "c");
  // The list ends with a null. A file is taken if one pattern fits; d itself fits neither, yet it
  // is gone into and made on the host, for d/b.dat comes out.
  const char *ms[] = {"*.dat", "nomatch", nullptr};
  Capture([&] { KELPO_ExtractFiles(ctx_, ms); });
  EXPECT_EQ(Host("d/b.dat"), "b");
  EXPECT_FALSE(e2e::FileExists(work_ + "/a.txt"));
  EXPECT_FALSE(e2e::FileExists(work_ + "/d/c.txt"));
}

TEST_F(TransferTest, ExtractFileFailuresAreReportedAndReleaseTheHandle) {
  // Unlike KELPO_ExtractFiles, the single-file call makes no parent directories; this makes sub in
  // the image only.
  Put("sub/x", "data");
  // No host directory sub: the image file opens, the host file does not.
  // (LeakSanitizer catches a handle that is not closed on this path.)
  EXPECT_EQ(Capture([&] { KELPO_ExtractFile(ctx_, "sub/x"); }),
            "Extract: sub/x\nFail Open Write: sub/x\n");
  std::string out = Capture([&] { KELPO_ExtractFile(ctx_, "nothere"); });
  EXPECT_EQ(out.substr(0, 17), "Extract: nothere\n");
  EXPECT_NE(out.find("Fail Extract: nothere\n"), std::string::npos) << out;
  EXPECT_FALSE(e2e::FileExists(work_ + "/nothere"));
}

TEST_F(TransferTest, ExtractFilesPassesOverHostileAndSpecialNames) {
  Put("dd/evil", "x");  // directory renamed ".."
  Put("up", "x");       // renamed "../up"
  Put("ab", "x");       // renamed "a/b"
  Put("dot", "x");      // renamed "."
  Put("$meta", "x");    // special entries are never extracted
  Put("fine.txt", "fine");
  // Taken at their word, the names ".." and "../up" would put evil and up beside work_, in dir_,
  // which is where the checks below look for them.
  Rename("dd", "..");
  Rename("up", "../up");
  Rename("ab", "a/b");
  Rename("dot", ".");
  // With a host directory a in place, a/b could be written, so its absence is down to the name and
  // not to a missing parent.
  ASSERT_TRUE(e2e::MakeDirs("a"));

  std::string out = Capture([&] { KELPO_ExtractFiles(ctx_, nullptr); });

  EXPECT_EQ(Host("fine.txt"), "fine");
  for (const char *name : {"'..'", "'../up'", "'a/b'", "'.'"})
    EXPECT_NE(out.find(std::string("Bad Name: ") + name + "\n"),
              std::string::npos)
        << name << "\n"
        << out;
  EXPECT_FALSE(e2e::FileExists(dir_.File("evil")));
  EXPECT_FALSE(e2e::FileExists(dir_.File("up")));
  EXPECT_FALSE(e2e::FileExists(work_ + "/a/b"));
  EXPECT_FALSE(e2e::FileExists(work_ + "/$meta"));
  EXPECT_EQ(out.find("Extract: "), out.find("Extract: fine.txt"));
}

// A host entry standing where a directory belongs, a symbolic link to a
// directory elsewhere included, is not gone through.
TEST_F(TransferTest, ExtractFilesPassesOverWhatIsNoDirectoryOnTheHost) {
  Put("d/x", "x");
  Put("f/y", "y");
  ASSERT_TRUE(e2e::MakeDirs(dir_.File("elsewhere")));
  // The link is work_/d, pointing to elsewhere; going through it would put x outside the working
  // directory.
  ASSERT_EQ(symlink(dir_.File("elsewhere").c_str(), "d"), 0);
  ASSERT_TRUE(e2e::WriteFile(work_ + "/f", "kept"));
  std::string out = Capture([&] { KELPO_ExtractFiles(ctx_, nullptr); });
  EXPECT_FALSE(e2e::FileExists(dir_.File("elsewhere/x")));
  EXPECT_EQ(Host("f"), "kept");
  EXPECT_NE(out.find("d: Not a directory\n"), std::string::npos) << out;
  EXPECT_NE(out.find("f: Not a directory\n"), std::string::npos) << out;
}

// The walk follows the chain links of the root table, and each row has to end it with a message
// instead of running on or reading past the table. As an int 0xFFFFFFF0 is -16, which a test
// against the upper bound alone would let by.
TEST_F(TransferTest, ExtractFilesEndsOnCraftedChains) {
  struct {
    const char *what;
    u32 chain;  // link stored in the last root entry
    const char *message;
  } cases[] = {
      {"loop back to the first entry", 1, "KELPO_ExtractFiles_R: Chain loop\n"},
      {"index past the table", 1000000, "KELPO_ExtractFiles_R: Bad index"},
      {"index beyond int", 0xFFFFFFF0u, "KELPO_ExtractFiles_R: Bad index"},
  };
  Put("one", "1");
  Put("two", "2");
  int last = KELPO_LocateFile(ctx_, "two");
  ASSERT_GE(last, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    KELPO_SetU32(ctx_->root[last].chain, c.chain);
    std::string out = Capture([&] { KELPO_ExtractFiles(ctx_, nullptr); });
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  // 0 ends a chain; the table is whole again before TearDown closes the image.
  KELPO_SetU32(ctx_->root[last].chain, 0);
}

TEST_F(TransferTest, ExtractFilesShareOfLargeSizesDoesNotOverflow) {
  // Sizes as a crafted entry claims them: csize * 100 passes 2^31.
  Put("huge", "x");
  int i = KELPO_LocateFile(ctx_, "huge");
  ASSERT_GE(i, 0);
  // 30000000 * 100 is 3000000000, above 2147483647; the right share is 30000000 of 40000000, 75%.
  KELPO_SetU32(ctx_->root[i].usize, 40000000);
  KELPO_SetU32(ctx_->root[i].csize, 30000000);
  std::string out = Capture([&] { KELPO_ExtractFiles(ctx_, nullptr); });
  EXPECT_NE(out.find("40000000\t(30000000, 75%)\t"), std::string::npos) << out;
}

TEST_F(TransferTest, ExtractFilesRefusesPathsBeyondTheBuffer) {
  // Nine nested 31-byte names make a path of more than 255 bytes.
  Put("a/b/c/d/e/f/g/h/i/leaf", "deep");
  Put("short", "s");
  std::string parent;
  // Works from the top down, as each lookup needs the new names of the directories above: first a
  // becomes 31 a's, then b is found below that. Nine names and eight slashes come to 9 * 31 + 8 =
  // 287 bytes.
  for (char c = 'a'; c <= 'i'; c++) {
    std::string path =
        parent.empty() ? std::string(1, c) : parent + "/" + std::string(1, c);
    std::string longname(31, c);
    Rename(path.c_str(), longname.c_str());
    parent = parent.empty() ? longname : parent + "/" + longname;
  }
  std::string out = Capture([&] { KELPO_ExtractFiles(ctx_, nullptr); });
  EXPECT_NE(out.find("Path Too Long: "), std::string::npos) << out;
  EXPECT_EQ(Host("short"), "s");
  EXPECT_EQ(out.find("leaf"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Walkers at library level: limits that need a crafted host tree or flag.
// ---------------------------------------------------------------------------

TEST_F(TransferTest, ImportPassesOverOverlongHostPathsAndGoesOn) {
  std::string deep = work_;
  // Each name of 45 bytes is fine for the host, but six of them with their slashes add 276 bytes
  // below work_, and the path as a whole is too long for the walker.
  for (int i = 0; i < 6; i++) deep += "/" + std::string(45, 'a' + i);
  ASSERT_TRUE(e2e::MakeDirs(deep));
  ASSERT_TRUE(e2e::WriteFile(deep + "/lost.txt", "x"));
  ASSERT_TRUE(e2e::WriteFile("kept.txt", "kept"));
  char pat[] = "**", cmd[] = "import";
  char *argv[] = {cmd, pat, nullptr};
  std::string out = Capture([&] { KLSH_Import(argv); });
  EXPECT_NE(out.find("Path Too Long: "), std::string::npos) << out;
  EXPECT_NE(out.find("kept.txt\n"), std::string::npos) << out;
  EXPECT_EQ(Get("kept.txt"), "kept");
  EXPECT_EQ(out.find("lost.txt"), std::string::npos) << out;
}

TEST_F(TransferTest, InterruptedWalkersTouchNothing) {
  // h.txt is on the host only and i.txt in the image only, so an import, an export or a delete
  // that did anything would show.
  ASSERT_TRUE(e2e::WriteFile("h.txt", "host"));
  Put("i.txt", "image");
  klsh_interrupted = 1;
  char pat[] = "**", cmd[] = "x";
  char *argv[] = {cmd, pat, nullptr};
  std::string out = Capture([&] {
    KLSH_Import(argv);
    KLSH_Export(argv);
    KLSH_Delete(argv);
    KELPO_ExtractFiles(ctx_, nullptr);
  });
  klsh_interrupted = 0;
  EXPECT_EQ(out, "");
  EXPECT_EQ(Get("h.txt"), "<missing>");
  EXPECT_EQ(Get("i.txt"), "image");
  EXPECT_FALSE(e2e::FileExists(work_ + "/i.txt"));
}

// A copy that a signal cuts short counts as failed and leaves nothing that
// could pass for the whole file; listings end after their header.
TEST_F(TransferTest, InterruptedCopiesAreTakenBackAndListingsEnd) {
  ASSERT_TRUE(e2e::WriteFile("h.txt", Compressible(40000)));
  Put("h.txt", "older contents");
  Put("i.txt", "image");
  char cmd[] = "ls";
  char *argv[] = {cmd, nullptr};
  // Set ahead of the calls, the flag stops each copy once its first line is out, and each listing
  // after its header.
  klsh_interrupted = 1;
  std::string out = Capture([&] {
    KELPO_AddFile(ctx_, "h.txt");
    KELPO_ExtractFile(ctx_, "i.txt");
    KLSH_LS(argv);
    KLSH_LLS(argv);
  });
  klsh_interrupted = 0;
  EXPECT_EQ(out,
            "Add: h.txt\nInterrupted: h.txt\n"
            "Extract: i.txt\nInterrupted: i.txt\n"
            "<name>                             <ucize>   <csize>    % <CRC32>\n"
            "<name>                             <ucize>   <csize>   % <CRC32>\n");
  // As after a failed read, the replaced file keeps what it held.
  EXPECT_EQ(Get("h.txt"), "older contents");
  EXPECT_EQ(Get("i.txt"), "image");
  EXPECT_FALSE(e2e::FileExists(work_ + "/i.txt"));
  // The image is still whole.
  ASSERT_EQ(KELPO_CloseImage(ctx_), 0);
  // Reopening reads the tables back from the file. ctx_ and klsh_ctx both move to the new image,
  // as the closed one must not be used or closed again.
  ctx_ = KELPO_OpenImage(image_.c_str());
  ASSERT_NE(ctx_, nullptr);
  klsh_ctx = ctx_;
  EXPECT_EQ(Get("i.txt"), "image");
}

}  // namespace
