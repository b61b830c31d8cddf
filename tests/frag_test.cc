// Fragmented files: loading tables and contents, committing changed
// fragments and tables, and refusing damaged tables, on images laid out by
// the fixture builder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

#include "deflate.h"
#include "e2e.h"
#include "frag_builder.h"
#include "kelpo.h"

// The encoder used for fragments and tables (kelpo_cache_frag.cc).
extern int (*kelpo_frag_encode)(const byte *, byte *, int, int);

namespace {

using fragfix::Crc;
using fragfix::FragOpts;
using fragfix::ImageBuilder;
using fragfix::Rec;

FragOpts Opts(u32 F, int method = 8, int corrupt = -1) {
  FragOpts o;
  o.frag_size = F;
  o.method = method;
  o.corrupt = corrupt;
  return o;
}

std::string FileBytes(const std::string &p) { return e2e::ReadFile(p); }

int CountLines(const std::string &out, const std::string &prefix) {
  int n = 0;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    if (out.compare(pos, prefix.size(), prefix) == 0) n++;
    pos = end + 1;
  }
  return n;
}

class FragTest : public ::testing::Test {
 protected:
  void SetUp() override { img_ = dir_.File("f.img"); }
  void TearDown() override {
    if (ctx_) KELPO_CloseImage(ctx_);
  }

  // Opens the image; output of the open pass goes to opened_.
  KELPO_Context *Open() {
    if (ctx_) KELPO_CloseImage(ctx_);
    testing::internal::CaptureStdout();
    ctx_ = KELPO_OpenImage(img_.c_str());
    std::fflush(stdout);
    opened_ = testing::internal::GetCapturedStdout();
    return ctx_;
  }
  void Close() {
    ASSERT_EQ(KELPO_CloseImage(ctx_), 0);
    ctx_ = nullptr;
  }

  // Opens name for writing at offs, writes data and closes the handle;
  // returns what was printed.
  std::string WriteAt(const char *name, u32 offs, const std::vector<byte> &d,
                      const char *mode = "rb") {
    KELPO_FILE *f = KELPO_OpenFile(ctx_, name, mode);
    EXPECT_NE(f, nullptr);
    if (!f) return "";
    if (mode[0] != 'a') KELPO_Seek(f, offs, 0);
    EXPECT_EQ(KELPO_Write(f, d.data(), (int)d.size()), (int)d.size());
    testing::internal::CaptureStdout();
    KELPO_Close(f);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  std::vector<byte> Contents(const char *name) {
    std::vector<byte> v;
    EXPECT_TRUE(fragfix::ReadAll(ctx_, name, &v)) << name;
    return v;
  }

  e2e::TempDir dir_;
  std::string img_;
  std::string opened_;
  KELPO_Context *ctx_ = nullptr;
};

// --- loading ---------------------------------------------------------------

TEST_F(FragTest, TableGivesSizesAndRegistersEveryFragment) {
  struct {
    u32 F;
    size_t len;
    int bits, n;
    u32 last;
  } cases[] = {
      {65536, 100000, 16, 2, 34464},
      {65536, 131072, 16, 2, 65536},
      {4096, 10000, 12, 3, 1808},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.len);
    ImageBuilder b(img_);
    ASSERT_TRUE(b.ok());
    auto data = fragfix::Text(c.len, c.F);
    FragOpts o;
    o.frag_size = c.F;
    o.methods = {0};  // a stored and deflated ones
    auto ff = b.AddFragmented("big.bin", data, o);
    ASSERT_TRUE(b.Write());
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(opened_, "Process Frag big.bin\n");

    KELPO_CacheFile *cur = KELPO_LookupCache(ctx_, "big.bin");
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->frag_bits, c.bits);
    EXPECT_EQ(cur->n_frag, c.n);
    EXPECT_GE(cur->m_frag, c.n);
    EXPECT_EQ(cur->lsize, c.len);
    EXPECT_EQ(cur->buffer, nullptr);  // contents only when opened
    EXPECT_EQ(ff.recs.back().usize, c.last);
    auto spans = fragfix::Spans(ctx_);
    for (const Rec &r : ff.recs)
      EXPECT_NE(std::find(spans.begin(), spans.end(),
                          std::make_pair((u32)r.offset, r.csize)),
                spans.end());
    EXPECT_EQ(Contents("big.bin"), data);
    EXPECT_EQ(KELPO_GetCacheFragmented(ctx_, "BIG.BIN"), cur);

    // Round trip: a change in the last fragment is committed and read back.
    data.back() ^= 1;
    WriteAt("big.bin", (u32)c.len - 1, {data.back()});
    auto recs = fragfix::ReadTable(ctx_, ff.entry);
    ASSERT_EQ(recs.size(), (size_t)c.n);
    EXPECT_EQ(recs.back().usize, c.last);
    Close();
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(Contents("big.bin"), data);
    Close();
  }
}

TEST_F(FragTest, StatGivesLengthStoredSizeAndWholeChecksum) {
  ImageBuilder b(img_);
  auto data = fragfix::Text(100000, 7);
  auto ff = b.AddFragmented("two.txt", data, {}, b.AddDir("d"));
  ASSERT_TRUE(b.Write());
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(opened_, "Process Frag d/two.txt\n");
  KELPO_STAT st{};
  ASSERT_EQ(KELPO_StatFile(ctx_, "d/two.txt", &st), 0);
  EXPECT_EQ(st.flags, KELPO_FL_FRAG);
  EXPECT_EQ(st.usize, 100000u);
  EXPECT_EQ(st.csize, ff.recs[0].csize + ff.recs[1].csize);
  EXPECT_EQ(st.crc32, Crc(data));
  // One record for the file, however its path is spelled.
  EXPECT_EQ(KELPO_GetCacheFragmented(ctx_, "/D//two.txt/"),
            KELPO_LookupCache(ctx_, "d/two.txt"));
}

// A component longer than 31 bytes names the entry that holds its shortened
// form: the long spelling must find the record the open made under the
// stored one, else stat reads a second, stale record after a write.
TEST_F(FragTest, LongAndStoredSpellingsShareOneRecord) {
  std::string longname = std::string(40, 'q') + ".bin";
  char stored[32];
  kelpo_ShortenName(longname.c_str(), (int)longname.size(), stored);
  ImageBuilder b(img_);
  auto data = fragfix::Text(3 * 4096);
  b.AddFragmented(stored, data, Opts(4096), b.AddDir("d"));
  ASSERT_TRUE(b.Write());
  ASSERT_NE(Open(), nullptr);
  std::string lng = "d/" + longname, shrt = std::string("d/") + stored;
  KELPO_CacheFile *cur = KELPO_LookupCache(ctx_, shrt.c_str());
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(KELPO_GetCacheFragmented(ctx_, ("/" + lng + "/").c_str()), cur);

  KELPO_STAT st{};
  ASSERT_EQ(KELPO_StatFile(ctx_, lng.c_str(), &st), 0);
  EXPECT_EQ(st.crc32, Crc(data));
  data[5000] ^= 0x20;
  WriteAt(lng.c_str(), 5000, {data[5000]});
  ASSERT_EQ(KELPO_StatFile(ctx_, lng.c_str(), &st), 0);
  EXPECT_EQ(st.crc32, Crc(data));
  ASSERT_EQ(KELPO_StatFile(ctx_, shrt.c_str(), &st), 0);
  EXPECT_EQ(st.crc32, Crc(data));
  EXPECT_EQ(Contents(shrt.c_str()), data);
  int records = 0;
  for (KELPO_CacheFile *c = ctx_->mru; c; c = c->next) records++;
  EXPECT_EQ(records, 1);
}

TEST_F(FragTest, FragmentSizeMustBeAPowerOfTwo) {
  for (u32 v : {3u, 6u}) {
    SCOPED_TRACE(v);
    ImageBuilder b(img_);
    Rec r;
    r.usize = v;
    b.AddTable("odd", {r, r});
    ASSERT_TRUE(b.Write());
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(opened_,
              "Process Frag odd\n"
              "KELPO_GetCacheFragmented: Non-Log2 frag size\n"
              "Fail Process Frag odd\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(KELPO_GetCacheFragmented(ctx_, "odd"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "KELPO_GetCacheFragmented: Non-Log2 frag size\n");
    Close();
  }
}

// Damaged tables fail with one line and register none of their fragments.
TEST_F(FragTest, DamagedTablesAreRefused) {
  using Recs = std::vector<Rec>;
  struct Case {
    const char *what;
    std::function<void(Recs &)> recs;            // before the table is coded
    std::function<void(KELPO_DirEntry_ds &)> entry;  // after
    int table_method;
    const char *msg;
  } cases[] = {
      {"unknown table method", nullptr, nullptr, 5, "Bad table method 5"},
      {"table checksum", nullptr,
       [](KELPO_DirEntry_ds &e) {
         KELPO_SetU32(e.crc32, KELPO_GetU32(e.crc32) ^ 1);
       },
       8, "KELPO_GetCacheFragmented: Decode CRC Problem ("},
      {"table longer than its stored block", nullptr,
       [](KELPO_DirEntry_ds &e) { KELPO_SetU32(e.usize, 4 * 32); }, 0,
       "Bad frag table block"},
      {"block beyond 2 GiB", [](Recs &r) { r[1].offset = 0x80000000u; },
       nullptr, 8, "Bad frag 1"},
      {"block in the header", [](Recs &r) { r[0].offset = 0; }, nullptr, 8,
       "Bad frag 0"},
      {"middle shorter than F", [](Recs &r) { r[1].usize = 100; }, nullptr, 8,
       "Bad frag 1"},
      {"last longer than F", [](Recs &r) { r[2].usize = 4097; }, nullptr, 0,
       "Bad frag 2"},
      {"F above 2^30", [](Recs &r) { r[0].usize = 0x80000000u; }, nullptr, 8,
       "Frag size too large"},
      {"n_frag x F beyond 2 GiB",
       [](Recs &r) { r[0].usize = r[1].usize = r[2].usize = 1u << 30; },
       nullptr, 8, "Frag table too large"},
      {"overlapping blocks", [](Recs &r) { r[2].offset = r[1].offset; },
       nullptr, 8, "Overlapping frags"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder b(img_);
    FragOpts o;
    o.frag_size = 4096;
    o.table_method = c.table_method;
    o.edit = c.recs;
    auto ff = b.AddFragmented("bad.bin", fragfix::Text(10000), o);
    ASSERT_GT(ff.entry, 0);
    if (c.entry) c.entry(b.Entry(ff.entry));
    ASSERT_TRUE(b.Write());
    ASSERT_NE(Open(), nullptr);
    EXPECT_NE(opened_.find(c.msg), std::string::npos) << opened_;
    EXPECT_NE(opened_.find("Fail Process Frag bad.bin\n"), std::string::npos);
    EXPECT_EQ(CountLines(opened_, "KELPO_GetCacheFragmented"), 1) << opened_;
    EXPECT_EQ(fragfix::Spans(ctx_).size(), 3u);  // $head, $root, the table
    testing::internal::CaptureStdout();
    EXPECT_EQ(KELPO_OpenFile(ctx_, "bad.bin", "rb"), nullptr);
    testing::internal::GetCapturedStdout();
    Close();
  }
}

// A record with nothing stored names no block, whatever its offset says:
// registering it would release the span of the block that offset holds.
TEST_F(FragTest, FragmentWithNothingStoredTouchesNoSpan) {
  ImageBuilder b(img_);
  auto data = fragfix::Text(4096 + 100);
  FragOpts o = Opts(4096);
  o.edit = [](std::vector<Rec> &r) {
    r[1].method = 0;
    r[1].csize = 0;
    r[1].offset = r[0].offset;
  };
  auto ff = b.AddFragmented("hole", data, o);
  ASSERT_TRUE(b.Write());
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(opened_, "Process Frag hole\n");
  auto spans = fragfix::Spans(ctx_);
  EXPECT_NE(std::find(spans.begin(), spans.end(),
                      std::make_pair((u32)ff.recs[0].offset, ff.recs[0].csize)),
            spans.end());
  std::fill(data.begin() + 4096, data.end(), 0);
  EXPECT_EQ(Contents("hole"), data);
}

TEST_F(FragTest, EmptyTableAndShortReadAreRefused) {
  ImageBuilder b(img_);
  b.AddTable("empty", {}, 0);
  b.AddFragmented("cut.bin", fragfix::Text(9000), Opts(4096));
  ASSERT_TRUE(b.Write());
  ASSERT_NE(Open(), nullptr);
  EXPECT_NE(opened_.find("Empty frag table (empty)"), std::string::npos);
  // The table is loaded again after its record went; the file has been cut
  // short since the image was opened.
  KELPO_DropCache(ctx_, "cut.bin");
  ASSERT_EQ(truncate(img_.c_str(), 4200), 0);
  std::fflush(ctx_->fd);  // drop what the stream read ahead
  testing::internal::CaptureStdout();
  EXPECT_EQ(KELPO_GetCacheFragmented(ctx_, "cut.bin"), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "KELPO_GetCacheFragmented: Short read of frag table (cut.bin)\n");
}

// A deflated fragment is checked when loaded; a stored one is not; one of an
// unknown method reads as zeros that must match its checksum.
TEST_F(FragTest, FragmentContentsAreChecked) {
  ImageBuilder b(img_);
  auto data = fragfix::Text(3 * 4096);
  b.AddFragmented("bad8", data, Opts(4096, 8, 1));
  b.AddFragmented("bad0", data,
                  Opts(4096, 0, 1));
  std::vector<byte> zeros(4096, 0);
  b.AddFragmented("zero7", zeros, Opts(4096, 7));
  b.AddFragmented("text7", data, Opts(4096, 7));
  ASSERT_TRUE(b.Write());
  ASSERT_NE(Open(), nullptr);

  KELPO_CacheFile *cur = KELPO_LookupCache(ctx_, "bad8");
  ASSERT_NE(cur, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(KELPO_BufferFragmented(ctx_, cur), -1);
  std::string out = testing::internal::GetCapturedStdout();
  char want[96];
  std::snprintf(want, sizeof want,
                "KELPO_BufferFragmented: Decode CRC Problem in frag 1 (");
  EXPECT_EQ(out.rfind(want, 0), 0u) << out;
  char stored[16];
  std::snprintf(stored, sizeof stored, "!=%08X)\n",
                Crc(data.data() + 4096, 4096));
  EXPECT_NE(out.find(stored), std::string::npos) << out;
  EXPECT_EQ(CountLines(out, ""), 1);
  EXPECT_EQ(cur->buffer, nullptr);
  testing::internal::CaptureStdout();
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "bad8", "rb");
  testing::internal::GetCapturedStdout();
  if (f) {  // a handle on a record without contents reads nothing
    byte x[16];
    EXPECT_LE(KELPO_Read(f, x, sizeof x), 0);
    KELPO_Close(f);
  }

  auto bad0 = Contents("bad0");  // stored: damage goes unnoticed
  ASSERT_EQ(bad0.size(), data.size());
  EXPECT_NE(bad0, data);
  EXPECT_EQ(Contents("zero7"), zeros);

  cur = KELPO_LookupCache(ctx_, "text7");
  ASSERT_NE(cur, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(KELPO_BufferFragmented(ctx_, cur), -1);
  out = testing::internal::GetCapturedStdout();
  std::snprintf(want, sizeof want, "%08X!=%08X\n",
                Crc(zeros.data(), 4096), Crc(data.data(), 4096));
  EXPECT_EQ(out, want);
  EXPECT_EQ(cur->buffer, nullptr);
}

// Random damage to a stored (unchecked) table never crashes loading,
// reading, writing or committing, and never makes spans overlap.
TEST_F(FragTest, RandomTableDamageIsSurvived) {
  auto data = fragfix::Text(3 * 4096 + 300);
  for (u32 seed = 1; seed <= 200; seed++) {
    SCOPED_TRACE(seed);
    ImageBuilder b(img_);
    FragOpts o = Opts(4096);
    o.methods = {0, 8, 0, 8};
    o.table_method = 0;
    auto ff = b.AddFragmented("f", data, o);
    u32 at = (u32)KELPO_GetU64(b.Entry(ff.entry).offset);
    u32 s = seed;
    for (int k = 0; k < 1 + (int)(seed % 4); k++) {
      s = s * 1103515245u + 12345u;
      b.bytes()[at + (s >> 8) % (4 * 32)] ^= (byte)(1u << ((s >> 4) & 7));
    }
    ASSERT_TRUE(b.Write());
    testing::internal::CaptureStdout();
    if (KELPO_Context *ctx = KELPO_OpenImage(img_.c_str())) {
      std::vector<byte> got;
      if (fragfix::ReadAll(ctx, "f", &got)) {
        KELPO_FILE *h = KELPO_OpenFile(ctx, "f", "a");
        if (h) {
          KELPO_Write(h, "tail", 4);
          KELPO_Close(h);
        }
      }
      EXPECT_TRUE(ctx->broken || fragfix::NoOverlap(ctx));
      KELPO_CloseImage(ctx);
      if ((ctx = KELPO_OpenImage(img_.c_str()))) {
        EXPECT_TRUE(ctx->broken || fragfix::NoOverlap(ctx));
        fragfix::ReadAll(ctx, "f", &got);
        KELPO_CloseImage(ctx);
      }
    }
    testing::internal::GetCapturedStdout();
  }
}

// --- committing ------------------------------------------------------------

TEST_F(FragTest, OneChangedByteRewritesOneFragmentAndTheTable) {
  ImageBuilder b(img_);
  auto data = fragfix::Text(5 * 4096 - 100);
  auto ff = b.AddFragmented("five", data, Opts(4096));
  ASSERT_TRUE(b.Write());
  ASSERT_NE(Open(), nullptr);
  int idx = KELPO_LocateFile(ctx_, "five");
  KELPO_DirEntry_ds before = ctx_->root[idx];

  data[3 * 4096 + 17] ^= 0x20;
  std::string out = WriteAt("five", 3 * 4096 + 17, {data[3 * 4096 + 17]});
  EXPECT_EQ(CountLines(out, "Frag:"), 1) << out;
  EXPECT_EQ(out.rfind("Frag: 3 ", 0), 0u) << out;

  const KELPO_DirEntry_ds &e = ctx_->root[idx];
  EXPECT_EQ(KELPO_GetU16(e.flags), KELPO_FL_FRAG);
  EXPECT_EQ(KELPO_GetU16(e.method), 8);
  EXPECT_NE(KELPO_GetU32(e.crc32), KELPO_GetU32(before.crc32));
  auto recs = fragfix::ReadTable(ctx_, idx);  // checks crc32 and csize
  ASSERT_EQ(recs.size(), 5u);
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].crc, Crc(data.data() + i * 4096, recs[i].usize));
    EXPECT_EQ(recs[i].flags, 0);
    if (i != 3) {
      EXPECT_EQ(recs[i].offset, ff.recs[i].offset);
    }
  }
  EXPECT_EQ(recs[4].usize, 4096u - 100);

  Close();
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(Contents("five"), data);
}

TEST_F(FragTest, SameBytesAgainWriteNothing) {
  ImageBuilder b(img_);
  auto data = fragfix::Text(3 * 4096);
  b.AddFragmented("f", data, Opts(4096));
  ASSERT_TRUE(b.Write());
  ASSERT_NE(Open(), nullptr);
  std::string image = FileBytes(img_);
  std::string out = WriteAt("f", 4000, {data.begin() + 4000, data.end()});
  EXPECT_EQ(out, "");
  KELPO_CacheFile *cur = KELPO_LookupCache(ctx_, "f");
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->dirty, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(cur->frag[i].flags & 1, 0);
  std::fflush(ctx_->fd);
  EXPECT_EQ(FileBytes(img_), image);
}

// A fragment that deflates to more than nine tenths of F is stored as F
// bytes, the last one too (zero-filled); the test is against F, not the
// fragment's own length, so a short last fragment stays deflated even when
// its deflated form is longer than itself.
TEST_F(FragTest, IncompressibleFragmentsAreStoredWhole) {
  struct {
    u32 last;
    u16 last_method;
  } cases[] = {{4000, 0}, {2048, 8}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.last);
    ImageBuilder b(img_);
    auto data = fragfix::Text(2 * 4096 + c.last);
    b.AddFragmented("n", data, Opts(4096));
    ASSERT_TRUE(b.Write());
    ASSERT_NE(Open(), nullptr);
    data = fragfix::Noise(data.size());
    std::string out = WriteAt("n", 0, data);
    EXPECT_EQ(CountLines(out, "Frag:"), 3) << out;
    auto recs = fragfix::ReadTable(ctx_, KELPO_LocateFile(ctx_, "n"));
    ASSERT_EQ(recs.size(), 3u);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(recs[i].method, 0);
      EXPECT_EQ(recs[i].csize, 4096u);
    }
    EXPECT_EQ(recs[2].usize, c.last);
    EXPECT_EQ(recs[2].method, c.last_method);
    if (c.last_method == 0) {
      EXPECT_EQ(recs[2].csize, 4096u);
      std::string image = FileBytes(img_);
      ASSERT_LE(recs[2].offset + 4096, image.size());
      EXPECT_EQ(image.substr(recs[2].offset + c.last, 4096 - c.last),
                std::string(4096 - c.last, '\0'));
    } else {
      EXPECT_GT(recs[2].csize, c.last);
    }
    Close();
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(Contents("n"), data);
    Close();
  }
}

// Growth adds marked fragments and keeps room for all of them in full, also
// from an array of one record, which growing by half would not enlarge.
TEST_F(FragTest, AppendingPastAWholeFragmentAddsOne) {
  struct {
    u32 len, tail;
    int n;
  } cases[] = {{2 * 4096, 10, 3}, {4096, 5 * 4096 + 3, 7}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tail);
    ImageBuilder b(img_);
    auto data = fragfix::Text(c.len);
    b.AddFragmented("g", data, Opts(4096));
    ASSERT_TRUE(b.Write());
    ASSERT_NE(Open(), nullptr);
    KELPO_FILE *f = KELPO_OpenFile(ctx_, "g", "a");
    ASSERT_NE(f, nullptr);
    std::vector<byte> tail(c.tail, 'z');
    ASSERT_EQ(KELPO_Write(f, tail.data(), (int)c.tail), (int)c.tail);
    KELPO_CacheFile *cur = f->cache;
    ASSERT_EQ(cur->n_frag, c.n);
    EXPECT_GE(cur->m_frag, c.n);
    EXPECT_GE(cur->bsize, c.n * 4096u);
    for (int i = c.len / 4096; i < c.n; i++)
      EXPECT_EQ(cur->frag[i].flags & 1, 1) << i;
    EXPECT_EQ(cur->lsize, c.len + c.tail);
    testing::internal::CaptureStdout();
    KELPO_Close(f);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountLines(out, "Frag:"), c.n - (int)c.len / 4096) << out;
    auto recs = fragfix::ReadTable(ctx_, KELPO_LocateFile(ctx_, "g"));
    ASSERT_EQ(recs.size(), (size_t)c.n);
    EXPECT_EQ(recs.back().usize, (c.len + c.tail) % 4096);
    data.insert(data.end(), tail.begin(), tail.end());
    Close();
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(Contents("g"), data);
    Close();
  }
}

// A write past the end that skips the rest of a short last fragment still
// makes it a whole one: its zero-filled tail is part of the file now, so it
// is written again with the checksum of all F bytes. So is an empty last
// record (nothing stored), whatever the length before it.
TEST_F(FragTest, AWriteBeyondAShortLastFragmentRewritesIt) {
  struct {
    u32 len;
    bool empty_last;
    u32 pos;
  } cases[] = {{4096 + 100, false, 2 * 4096},
               {4096 + 100, false, 5 * 4096 + 7},
               {2 * 4096, true, 4 * 4096}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pos);
    ImageBuilder b(img_);
    auto data = fragfix::Text(c.len);
    FragOpts o = Opts(4096);
    if (c.empty_last) o.edit = [](std::vector<Rec> &r) { r.push_back(Rec{}); };
    b.AddFragmented("g", data, o);
    ASSERT_TRUE(b.Write());
    ASSERT_NE(Open(), nullptr);
    std::vector<byte> tail = {'x', 'y', 'z'};
    WriteAt("g", c.pos, tail);
    data.resize(c.pos, 0);
    data.insert(data.end(), tail.begin(), tail.end());
    Close();
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(Contents("g"), data);
    std::string why;
    EXPECT_EQ(KELPO_CheckFile(ctx_, "g", &why), 0) << why;
    Close();
  }
}

// Fragments that grow out of their place move; the image still opens with
// no overlapping spans and reads back whole.
TEST_F(FragTest, MovedFragmentsReopenCleanly) {
  ImageBuilder b(img_);
  auto a = fragfix::Text(6 * 4096, 3);
  auto c = fragfix::Text(3 * 4096, 4);
  auto fa = b.AddFragmented("a", a, Opts(4096));
  b.AddFragmented("c", c, Opts(4096));
  ASSERT_TRUE(b.Write());
  ASSERT_NE(Open(), nullptr);
  auto noise = fragfix::Noise(4096);
  std::copy(noise.begin(), noise.end(), a.begin() + 4096);
  std::copy(noise.begin(), noise.end(), a.begin() + 4 * 4096);
  std::string out = WriteAt("a", 0, a);
  EXPECT_EQ(CountLines(out, "Frag:"), 2) << out;
  auto recs = fragfix::ReadTable(ctx_, KELPO_LocateFile(ctx_, "a"));
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_NE(recs[1].offset, fa.recs[1].offset);
  EXPECT_NE(recs[4].offset, fa.recs[4].offset);
  // c: every fragment rewritten after a's moved.
  c = fragfix::Noise(c.size(), 9);
  WriteAt("c", 0, c);
  EXPECT_TRUE(fragfix::NoOverlap(ctx_));
  Close();

  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(opened_, "Process Frag a\nProcess Frag c\n");
  EXPECT_FALSE(ctx_->broken);
  EXPECT_TRUE(fragfix::NoOverlap(ctx_));
  EXPECT_EQ(Contents("a"), a);
  EXPECT_EQ(Contents("c"), c);
  // Loading a table again registers the same spans again.
  auto spans = fragfix::Spans(ctx_);
  KELPO_DropCache(ctx_, "a");
  EXPECT_EQ(Contents("a"), a);
  EXPECT_EQ(fragfix::Spans(ctx_), spans);
}

// --- refusing to write -----------------------------------------------------

TEST_F(FragTest, BrokenContextWritesNothing) {
  ImageBuilder b(img_);
  b.AddFragmented("f", fragfix::Text(2 * 4096), Opts(4096));
  ASSERT_TRUE(b.Write());
  ASSERT_NE(Open(), nullptr);
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "f", "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(KELPO_Write(f, "xyz", 3), 3);
  std::string image = FileBytes(img_);
  ctx_->broken = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(KELPO_CommitCacheFragmented(ctx_, f->cache), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(CountLines(out, ""), 1) << out;
  EXPECT_EQ(f->cache->dirty, 1);
  std::fflush(ctx_->fd);
  EXPECT_EQ(FileBytes(img_), image);
  testing::internal::CaptureStdout();
  KELPO_Close(f);
  KELPO_CloseImage(ctx_);
  ctx_ = nullptr;
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(FileBytes(img_), image);
}

TEST_F(FragTest, CommitWithoutEntryIsReported) {
  ImageBuilder b(img_);
  b.AddFragmented("f", fragfix::Text(2 * 4096), Opts(4096));
  ASSERT_TRUE(b.Write());
  ASSERT_NE(Open(), nullptr);
  KELPO_FILE *h = KELPO_OpenFile(ctx_, "f", "rb");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(KELPO_Write(h, "xyz", 3), 3);
  std::strcpy(ctx_->root[KELPO_LocateFile(ctx_, "f")].name, "g");
  testing::internal::CaptureStdout();
  EXPECT_EQ(KELPO_CommitCacheFragmented(ctx_, h->cache), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(CountLines(out, "Frag: 0 "), 1) << out;
  EXPECT_NE(out.find("Commit Cache (Frag): can't locate f\n"),
            std::string::npos);
  EXPECT_EQ(h->cache->dirty, 0);
  EXPECT_TRUE(fragfix::NoOverlap(ctx_));
  KELPO_Close(h);
}

// A host stream whose writes fail after the first `good` ones; reads,
// seeks and those writes go to the real file.
struct Faulty {
  int fd;
  off_t pos;
  int good;
};
ssize_t FaultyRead(void *c, char *buf, size_t n) {
  auto *f = static_cast<Faulty *>(c);
  ssize_t r = pread(f->fd, buf, n, f->pos);
  if (r > 0) f->pos += r;
  return r;
}
ssize_t FaultyWrite(void *c, const char *buf, size_t n) {
  auto *f = static_cast<Faulty *>(c);
  if (f->good-- <= 0) return -1;
  ssize_t r = pwrite(f->fd, buf, n, f->pos);
  if (r > 0) f->pos += r;
  return r;
}
int FaultySeek(void *c, off64_t *off, int whence) {
  auto *f = static_cast<Faulty *>(c);
  struct stat st;
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos
               : (fstat(f->fd, &st), st.st_size);
  f->pos = base + *off;
  *off = f->pos;
  return 0;
}
int FaultyClose(void *c) {
  close(static_cast<Faulty *>(c)->fd);
  return 0;
}

// A failed write leaves the record dirty and the space map without overlaps;
// the next commit writes the fragment and the table. Every block is flushed
// as it is written, so the failure is the fragment's or the table's own.
TEST_F(FragTest, WriteErrorsKeepChangesForTheNextCommit) {
  struct {
    const char *what;
    u32 F;
    bool noise;
    int good;  // stream writes that succeed: the fragment's is the first
  } cases[] = {
      {"small fragment", 4096, false, 0},
      {"table after its fragment", 4096, false, 1},
      {"whole stored fragment", 65536, true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ImageBuilder b(img_);
    auto data = fragfix::Text(2 * c.F);
    b.AddFragmented("f", data, Opts(c.F));
    ASSERT_TRUE(b.Write());
    ASSERT_NE(Open(), nullptr);
    auto spans = fragfix::Spans(ctx_);
    KELPO_FILE *h = KELPO_OpenFile(ctx_, "f", "rb");
    ASSERT_NE(h, nullptr);
    std::vector<byte> change =
        c.noise ? fragfix::Noise(c.F) : std::vector<byte>{'#', '#'};
    std::copy(change.begin(), change.end(), data.begin() + c.F);
    KELPO_Seek(h, c.F, 0);
    ASSERT_EQ(KELPO_Write(h, change.data(), (int)change.size()),
              (int)change.size());

    FILE *good = ctx_->fd;
    std::fflush(good);
    auto *cookie = new Faulty{open(img_.c_str(), O_RDWR), 0, c.good};
    FILE *bad = fopencookie(cookie, "r+",
                            {FaultyRead, FaultyWrite, FaultySeek, FaultyClose});
    ASSERT_NE(bad, nullptr);
    ctx_->fd = bad;
    testing::internal::CaptureStdout();
    EXPECT_EQ(KELPO_CommitCacheFragmented(ctx_, h->cache), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // Nothing is said: the reason is kept for the caller.
    ASSERT_NE(out.find("Frag: 1 "), std::string::npos) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    EXPECT_NE(KELPO_WriteError(ctx_), nullptr);
    KELPO_ClearWriteError(ctx_);
    EXPECT_EQ(h->cache->dirty, 1);
    EXPECT_TRUE(fragfix::NoOverlap(ctx_));
    if (c.good == 0) {
      EXPECT_EQ(fragfix::Spans(ctx_), spans);
    }
    ctx_->fd = good;
    std::fclose(bad);
    delete cookie;

    testing::internal::CaptureStdout();
    EXPECT_EQ(KELPO_Close(h), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountLines(out, "Frag: 1 "), 1) << out;
    Close();
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(Contents("f"), data);
    Close();
  }
}

int FailingEncoder(const byte *, byte *, int, int) { return -3; }

// Without a working encoder the fragment and the table are written stored;
// a stored table loads like a deflated one.
TEST_F(FragTest, FailedEncodingIsWrittenStored) {
  ImageBuilder b(img_);
  auto data = fragfix::Text(2 * 4096 + 5);
  b.AddFragmented("f", data, Opts(4096));
  ASSERT_TRUE(b.Write());
  ASSERT_NE(Open(), nullptr);
  data[4096] = '!';
  auto *saved = kelpo_frag_encode;
  kelpo_frag_encode = FailingEncoder;
  std::string out = WriteAt("f", 4096, {'!'});
  kelpo_frag_encode = saved;
  EXPECT_EQ(CountLines(out, "Frag: 1 "), 1) << out;
  int idx = KELPO_LocateFile(ctx_, "f");
  EXPECT_EQ(KELPO_GetU16(ctx_->root[idx].method), 0);
  EXPECT_EQ(KELPO_GetU32(ctx_->root[idx].csize), 3u * 32);
  auto recs = fragfix::ReadTable(ctx_, idx);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].method, 0);
  EXPECT_EQ(recs[1].csize, 4096u);
  Close();
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(opened_, "Process Frag f\n");
  EXPECT_EQ(Contents("f"), data);
}

// A fragment that must move but finds no room below 2 GiB stays where the
// table on disk says it is.
TEST_F(FragTest, NoBlockPastTwoGigabytes) {
  ImageBuilder b(img_);
  auto data = fragfix::Text(2 * 4096);
  auto ff = b.AddFragmented("f", data, Opts(4096));
  ASSERT_TRUE(b.Write());
  ASSERT_NE(Open(), nullptr);
  KELPO_InsertSpan(ctx_, ctx_->eof, 0x7FFFFFF0u - ctx_->eof, "filler");
  auto spans = fragfix::Spans(ctx_);
  std::string image = FileBytes(img_);
  KELPO_FILE *h = KELPO_OpenFile(ctx_, "f", "rb");
  ASSERT_NE(h, nullptr);
  auto noise = fragfix::Noise(4096);
  ASSERT_EQ(KELPO_Write(h, noise.data(), 4096), 4096);
  testing::internal::CaptureStdout();
  EXPECT_EQ(KELPO_CommitCacheFragmented(ctx_, h->cache), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("no room below 2 GiB"), std::string::npos) << out;
  EXPECT_EQ(h->cache->frag[0].offs, ff.recs[0].offset);
  EXPECT_EQ(fragfix::Spans(ctx_), spans);
  std::fflush(ctx_->fd);
  EXPECT_EQ(FileBytes(img_), image);
  testing::internal::CaptureStdout();
  KELPO_Close(h);
  testing::internal::GetCapturedStdout();
}

}  // namespace
