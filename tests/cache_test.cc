// The cache table, loading and committing: capacities, inline entries, the
// one-record-per-file lookup, eviction, release and drop, the stored or
// deflated choice, placement and the failure paths of a commit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cache_fixture.h"
#include "image_fixture.h"
#include "kelpo_internal.h"

extern int (*kelpo_cache_encode)(const byte *, byte *, int, int);

namespace {

using cfix::Bytes;
using kfix::Capture;

class CacheTest : public testing::Test {
 protected:
  void SetUp() override { KELPO_Init(); }
  void TearDown() override {
    if (ctx_) Capture([&] { KELPO_CloseImage(ctx_); });
  }

  KELPO_Context *Open(const cfix::Files &files,
                      const std::function<void(kfix::Image &)> &edit = {}) {
    if (ctx_) Capture([&] { KELPO_CloseImage(ctx_); });
    ctx_ = nullptr;
    EXPECT_TRUE(cfix::Build(img_, files, edit));
    return Reopen();
  }
  KELPO_Context *Reopen() {
    if (ctx_) Capture([&] { KELPO_CloseImage(ctx_); });
    ctx_ = KELPO_OpenImage(img_.c_str());
    EXPECT_NE(ctx_, nullptr);
    return ctx_;
  }
  kfix::Entry Entry(const char *name) {
    int i = KELPO_LocateFile(ctx_, name);
    EXPECT_GE(i, 0) << name;
    return i < 0 ? kfix::Entry{} : kfix::EntryAt(ctx_, i);
  }
  std::vector<byte> Contents(KELPO_CacheFile *c) {
    return std::vector<byte>(c->buffer, c->buffer + c->lsize);
  }

  kfix::TempDir dir_;
  std::string img_ = dir_.Path("t.img");
  KELPO_Context *ctx_ = nullptr;
};

// --- loading ----------------------------------------------------------------

TEST_F(CacheTest, CapacityLeavesTwoToSixKilobytesOfRoom) {
  struct {
    u32 size;
    u32 bsize;
  } cases[] = {{0, 4096},     {2047, 4096},   {2048, 8192},
               {4096, 8192},  {10000, 12288}, {100000, 102400}};
  cfix::Files files;
  for (auto &c : cases) {
    files.push_back({"s" + std::to_string(c.size), cfix::Noise(c.size), 0});
    files.push_back({"d" + std::to_string(c.size), cfix::Text(c.size), 8});
  }
  ASSERT_NE(Open(files), nullptr);
  for (auto &k : cases) {
    for (const char *kind : {"s", "d"}) {
      std::string name = kind + std::to_string(k.size);
      KELPO_CacheFile *c = KELPO_GetCache(ctx_, name.c_str());
      ASSERT_NE(c, nullptr) << name;
      ASSERT_NE(c->buffer, nullptr) << name;
      EXPECT_EQ(c->lsize, k.size) << name;
      EXPECT_EQ(c->bsize, k.bsize) << name;
      EXPECT_EQ(c->dirty, 0) << name;
      EXPECT_EQ(c->method, kind[0] == 's' ? 0 : 8) << name;
      EXPECT_EQ(Contents(c), kind[0] == 's' ? cfix::Noise(k.size)
                                            : cfix::Text(k.size))
          << name;
      // Room beyond the contents reads as zeros.
      for (u32 i = c->lsize; i < c->bsize; i++) ASSERT_EQ(c->buffer[i], 0);
    }
  }
}

TEST_F(CacheTest, InlineEntryLoadsWithoutAnEvictionRun) {
  ASSERT_NE(Open({{"in", Bytes("hello, inline bytes!"), 4}}), nullptr);
  // Shorten the entry to 5 bytes; the other 15 stay in the entry.
  KELPO_SetU16(ctx_->root[1].method, 5);
  // Seven big records at the head and one behind them: any eviction run
  // would take the eighth.
  cfix::Link(ctx_, "victim", 1);
  for (int i = 0; i < 7; i++)
    cfix::Link(ctx_, "big" + std::to_string(i), 10u << 20);
  KELPO_CacheFile *c = KELPO_GetCache(ctx_, "in");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->lsize, 5u);
  EXPECT_EQ(c->bsize, 4096u);
  EXPECT_EQ(c->offs, 0u);
  EXPECT_EQ(c->size, 0u);
  EXPECT_EQ(std::memcmp(c->buffer, "hello, inline bytes!", 20), 0);
  EXPECT_EQ(cfix::List(ctx_).size(), 9u);
  EXPECT_NE(KELPO_LookupCache(ctx_, "victim"), nullptr);
}

TEST_F(CacheTest, AnySpellingOfAPathFindsItsOneRecordWithoutReading) {
  ASSERT_NE(KELPO_CreateImage(img_.c_str()), -1);
  ASSERT_NE(Reopen(), nullptr);
  ASSERT_EQ(cfix::WriteAll(ctx_, "docs/a.txt", Bytes("alpha")), 0);
  KELPO_CacheFile *c = KELPO_GetCache(ctx_, "docs/a.txt");
  ASSERT_NE(c, nullptr);
  // Any read of the image now fails: a hit must not read.
  FILE *real = ctx_->fd;
  ctx_->fd = std::fopen("/dev/null", "rb");
  for (const char *name : {"Docs/A.TXT", "/docs//a.txt/", "DOCS/a.TxT"})
    EXPECT_EQ(KELPO_GetCache(ctx_, name), c) << name;
  std::fclose(ctx_->fd);
  ctx_->fd = real;
  EXPECT_EQ(std::string(c->path), "docs/a.txt");
  EXPECT_EQ(cfix::List(ctx_).size(), 1u);

  // A long component and its shortened form, as the directory keeps it,
  // are one file and so one record.
  std::string longname(40, 'L');
  char shortname[32];
  kelpo_ShortenName(longname.c_str(), 40, shortname);
  std::string full = "docs/" + longname, stored = std::string("docs/") + shortname;
  ASSERT_EQ(cfix::WriteAll(ctx_, full, Bytes("long")), 0);
  KELPO_CacheFile *l = KELPO_GetCache(ctx_, stored.c_str());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(KELPO_GetCache(ctx_, full.c_str()), l);
  EXPECT_EQ(std::string(l->path), stored);
  EXPECT_EQ(cfix::List(ctx_).size(), 2u);
}

TEST_F(CacheTest, MissingFilesAndDirectoriesGiveNoRecord) {
  ASSERT_NE(Open({{"f", Bytes("x"), 0}, {"d", {}, 0}, {"df", {}, 0}}),
            nullptr);
  KELPO_SetU16(ctx_->root[2].flags, KELPO_FL_DIR);
  KELPO_SetU16(ctx_->root[3].flags, KELPO_FL_DIR | KELPO_FL_FRAG);
  struct {
    const char *name;
    const char *out;
  } cases[] = {{"nope", "No File: nope\n"},
               {"d", "Cache: Is Directory: d\n"},
               {"df", "Cache: Is Directory: df\n"}};
  for (auto &k : cases) {
    KELPO_CacheFile *c = nullptr;
    EXPECT_EQ(Capture([&] { c = KELPO_GetCache(ctx_, k.name); }), k.out);
    EXPECT_EQ(c, nullptr);
  }
  EXPECT_TRUE(cfix::List(ctx_).empty());
}

TEST_F(CacheTest, ChecksumMismatchKeepsARecordWithoutContents) {
  ASSERT_NE(Open({{"z", cfix::Text(3000), 8}}, [](kfix::Image &img) {
              img.entries[1].crc32 ^= 1;
            }),
            nullptr);
  u32 good = cfix::Crc(cfix::Text(3000));
  KELPO_CacheFile *c = nullptr;
  char line[80];
  std::snprintf(line, sizeof line,
                "KELPO_GetCache: Decode CRC Problem (%08X!=%08X)\n", good,
                good ^ 1);
  EXPECT_EQ(Capture([&] { c = KELPO_GetCache(ctx_, "z"); }), line);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->buffer, nullptr);
  EXPECT_EQ(c->lsize, 3000u);
  // The same record again, not a second attempt.
  KELPO_CacheFile *again = nullptr;
  EXPECT_EQ(Capture([&] { again = KELPO_GetCache(ctx_, "z"); }),
            "KELPO_GetCache: Damaged contents: z\n");
  EXPECT_EQ(again, c);
}

TEST_F(CacheTest, FullPoolGivesNoRecord) {
  ASSERT_NE(Open({{"f", Bytes("x"), 0}}), nullptr);
  int n = 0;
  while (KELPO_AllocCache(ctx_)) n++;
  EXPECT_EQ(n, 1024);
  KELPO_CacheFile *c = nullptr;
  EXPECT_EQ(Capture([&] { c = KELPO_GetCache(ctx_, "f"); }),
            "KELPO_GetCache: No cache record for f\n");
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(cfix::List(ctx_).empty());
}

// Loads that run no eviction (inline files), or handles that held records
// while others loaded, can take the whole pool; once nothing holds them,
// a load takes records back instead of failing from then on.
TEST_F(CacheTest, AFullPoolOfUnheldRecordsIsEvictedForTheNextLoad) {
  cfix::Files files;
  for (int i = 0; i < 1100; i++)
    files.push_back({"i" + std::to_string(i), Bytes("x" + std::to_string(i)), 4});
  files.push_back({"plain", Bytes("plain contents"), 0});
  ASSERT_NE(Open(files), nullptr);
  for (int i = 0; i < 1100; i++) {
    std::string name = "i" + std::to_string(i);
    KELPO_CacheFile *c = KELPO_GetCache(ctx_, name.c_str());
    ASSERT_NE(c, nullptr) << name;
    ASSERT_EQ(Contents(c), Bytes("x" + std::to_string(i))) << name;
  }
  KELPO_CacheFile *c = KELPO_GetCache(ctx_, "plain");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Contents(c), Bytes("plain contents"));
}

// --- the table --------------------------------------------------------------

TEST_F(CacheTest, PoolHandsOutZeroedRecordsFromTheTopAndTakesThemBack) {
  ASSERT_NE(Open({}), nullptr);
  KELPO_CacheFile *a = KELPO_AllocCache(ctx_);
  KELPO_CacheFile *b = KELPO_AllocCache(ctx_);
  EXPECT_EQ(a, &ctx_->cachebuf[1023]);
  EXPECT_EQ(b, &ctx_->cachebuf[1022]);
  a->lsize = 7;
  a->dirty = 1;
  KELPO_FreeCache(ctx_, a);
  KELPO_CacheFile *c = KELPO_AllocCache(ctx_);
  EXPECT_EQ(c, a);
  KELPO_CacheFile zero{};
  EXPECT_EQ(std::memcmp(c, &zero, sizeof zero), 0);
}

TEST_F(CacheTest, MoveFrontAndReleaseKeepTheListLinked) {
  ASSERT_NE(Open({}), nullptr);
  KELPO_CacheFile *c = cfix::Link(ctx_, "c", 1);
  KELPO_CacheFile *b = cfix::Link(ctx_, "b", 1);
  KELPO_CacheFile *a = cfix::Link(ctx_, "a", 1);
  using V = std::vector<KELPO_CacheFile *>;
  EXPECT_EQ(cfix::List(ctx_), (V{a, b, c}));
  KELPO_MoveFrontMRU(ctx_, c);
  EXPECT_EQ(cfix::List(ctx_), (V{c, a, b}));
  EXPECT_EQ(b->next, nullptr);
  KELPO_MoveFrontMRU(ctx_, c);  // already the head
  EXPECT_EQ(cfix::List(ctx_), (V{c, a, b}));

  // Releasing the head makes the second record the head.
  KELPO_ReleaseCache(ctx_, c);
  EXPECT_EQ(cfix::List(ctx_), (V{a, b}));
  EXPECT_EQ(a->prev, nullptr);
  EXPECT_EQ(KELPO_LookupCache(ctx_, "c"), nullptr);
  KELPO_ReleaseCache(ctx_, b);  // the tail
  EXPECT_EQ(cfix::List(ctx_), (V{a}));
  EXPECT_EQ(a->next, nullptr);

  // A record that is not in its bucket is left alone.
  KELPO_CacheFile *stray = KELPO_AllocCache(ctx_);
  stray->path = strdup("stray");
  EXPECT_EQ(Capture([&] { KELPO_ReleaseCache(ctx_, stray); }),
            "KELPO_ReleaseCache: Cache not present in hash list\n");
  EXPECT_EQ(cfix::List(ctx_), (V{a}));
  std::free(stray->path);
  KELPO_FreeCache(ctx_, stray);
}

TEST_F(CacheTest, DropTakesEveryRecordOfTheNameAndKeepsTheBucketLinked) {
  ASSERT_NE(Open({}), nullptr);
  // "a" and "A" share a bucket; so may the others, by the hash.
  KELPO_CacheFile *keep = cfix::Link(ctx_, "b", 1);
  cfix::Link(ctx_, "a", 1);
  cfix::Link(ctx_, "A", 1);
  EXPECT_EQ(KELPO_HashName("a"), KELPO_HashName("A"));
  KELPO_DropCache(ctx_, "/a");
  EXPECT_EQ(KELPO_LookupCache(ctx_, "a"), nullptr);
  EXPECT_EQ(cfix::List(ctx_), std::vector<KELPO_CacheFile *>{keep});
  EXPECT_EQ(KELPO_LookupCache(ctx_, "B"), keep);
  KELPO_DropCache(ctx_, "not-cached");
  EXPECT_EQ(cfix::List(ctx_).size(), 1u);
}

TEST_F(CacheTest, DroppingDiscardsUnsavedContents) {
  ASSERT_NE(Open({{"f", Bytes("saved"), 0}}), nullptr);
  KELPO_CacheFile *c = KELPO_GetCache(ctx_, "f");
  ASSERT_NE(c, nullptr);
  std::memcpy(c->buffer, "LOST!", 5);
  c->dirty = 1;
  KELPO_DropCache(ctx_, "f");
  c = KELPO_GetCache(ctx_, "f");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Contents(c), Bytes("saved"));
  ASSERT_EQ(KELPO_CommitCacheAll(ctx_), 0);
  ASSERT_NE(Reopen(), nullptr);
  std::vector<byte> got;
  ASSERT_TRUE(cfix::ReadAll(ctx_, "f", &got));
  EXPECT_EQ(got, Bytes("saved"));
}

TEST_F(CacheTest, SevenLargeRecordsAtTheHeadStayAndEveryLaterOneGoes) {
  ASSERT_NE(Open({}), nullptr);
  for (int i = 0; i < 5; i++) cfix::Link(ctx_, "small" + std::to_string(i), 1);
  std::vector<KELPO_CacheFile *> big;
  for (int i = 0; i < 7; i++)
    big.insert(big.begin(), cfix::Link(ctx_, "big" + std::to_string(i), 10u << 20));
  KELPO_ClearCacheMost(ctx_);
  EXPECT_EQ(cfix::List(ctx_), big);
}

TEST_F(CacheTest, SixHundredSmallRecordsLeave511AndTheDirtyOnesAreWritten) {
  ASSERT_NE(KELPO_CreateImage(img_.c_str()), -1);
  ASSERT_NE(Reopen(), nullptr);
  // Linked oldest first: name i ends at position 600 - i.
  for (int i = 0; i < 600; i++) {
    std::string name = "f" + std::to_string(i);
    ASSERT_GE(KELPO_CreateFile(ctx_, name.c_str()), 0);
    KELPO_CacheFile *c = cfix::Link(ctx_, name, 0);
    c->buffer = static_cast<byte *>(std::calloc(4096, 1));
    c->bsize = 4096;
    c->lsize = (u32)std::snprintf((char *)c->buffer, 4096, "<%d>", i);
    c->dirty = i % 3 == 0;
  }
  KELPO_ClearCacheMost(ctx_);
  EXPECT_EQ(cfix::List(ctx_).size(), 511u);
  for (int i = 0; i < 600; i++) {
    std::string name = "f" + std::to_string(i);
    bool evicted = 600 - i >= 512;
    EXPECT_EQ(KELPO_LookupCache(ctx_, name.c_str()) == nullptr, evicted)
        << name;
    // Only the dirty records that went were written; the others wait.
    bool written = evicted && i % 3 == 0;
    EXPECT_EQ(Entry(name.c_str()).usize != 0, written) << name;
  }
  ASSERT_NE(Reopen(), nullptr);
  for (int i = 0; i < 600; i += 3) {
    std::vector<byte> got;
    std::string name = "f" + std::to_string(i);
    ASSERT_TRUE(cfix::ReadAll(ctx_, name, &got));
    EXPECT_EQ(got, Bytes("<" + std::to_string(i) + ">")) << name;
  }
}

TEST_F(CacheTest, EvictionPassesOverRecordsThatCannotBeWritten) {
  ASSERT_NE(Open({{"f", Bytes("on disk"), 0}}), nullptr);
  KELPO_CacheFile *c = KELPO_GetCache(ctx_, "f");
  ASSERT_NE(c, nullptr);
  std::memcpy(c->buffer, "IN MEM!", 7);
  c->dirty = 1;
  for (int i = 0; i < 7; i++)
    cfix::Link(ctx_, "big" + std::to_string(i), 10u << 20);
  ctx_->broken = 1;  // every commit is refused now
  std::string out = Capture([&] { KELPO_ClearCacheMost(ctx_); });
  EXPECT_NE(out.find("f not written"), std::string::npos) << out;
  EXPECT_EQ(KELPO_LookupCache(ctx_, "f"), c);
  EXPECT_EQ(c->dirty, 1);
  EXPECT_EQ(Contents(c), Bytes("IN MEM!"));
}

// The eviction run counts the list instead of walking it when only its
// tail can go. A session of loads, writes that grow files, appends, drops,
// orphans and files large enough to cross the byte bound at times must
// keep the list's figures exact and leave the same cache, at every step,
// and the same image as the plain walk (reference mode) does.
TEST_F(CacheTest, CountedEvictionDecidesAsTheWalkDoes) {
  // Contents are stored as they are: the bound, not the encoder, is tested.
  auto *saved = kelpo_cache_encode;
  kelpo_cache_encode = [](const byte *, byte *, int isz, int) { return isz; };
  cfix::Files files;
  for (int i = 0; i < 40; i++)
    files.push_back({"old" + std::to_string(i), cfix::Text(100 + 37 * i, i), 0});
  files.push_back({"tiny", Bytes("inline"), 4});
  ASSERT_TRUE(cfix::Build(img_, files));
  std::string img2 = dir_.Path("ref.img");
  ASSERT_TRUE(cfix::Build(img2, files));
  KELPO_Context *fast = KELPO_OpenImage(img_.c_str());
  KELPO_Context *ref = KELPO_OpenImage(img2.c_str());
  ASSERT_NE(fast, nullptr);
  ASSERT_NE(ref, nullptr);
  kelpo_Priv(ref)->reference = true;
  auto paths = [](KELPO_Context *c) {
    std::vector<std::string> v;
    for (KELPO_CacheFile *r : cfix::List(c)) v.push_back(r->path);
    return v;
  };
  u32 seed = 12345;
  auto rnd = [&seed](u32 n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  std::vector<byte> piece(3u << 20, 'x');
  KELPO_FILE *held[2] = {};  // a handle kept open across a drop
  for (int step = 0; step < 1500; step++) {
    u32 op = rnd(100);
    std::string name = (op < 5 ? "old" : "f") + std::to_string(rnd(op < 5 ? 40 : 800));
    u32 size = rnd(20) == 0 ? (u32)piece.size() - rnd(1000) : rnd(3000);
    std::string out[2];
    for (int k = 0; k < 2; k++) {
      KELPO_Context *c = k ? ref : fast;
      out[k] = Capture([&] {
        if (op < 10) {  // read, or fail to, an existing file
          if (KELPO_FILE *f = KELPO_OpenFile(c, name.c_str(), "rb")) KELPO_Close(f);
        } else if (op < 15) {  // append
          if (KELPO_FILE *f = KELPO_OpenFile(c, name.c_str(), "ab")) {
            KELPO_Write(f, piece.data(), (int)std::min<u32>(size, 5000));
            KELPO_Close(f);
          }
        } else if (op < 20) {
          KELPO_DeleteFile(c, name.c_str());
        } else if (op < 22) {  // an orphan: dropped while open, then written
          if (!held[k]) {
            held[k] = KELPO_OpenFile(c, name.c_str(), "wb");
            KELPO_DeleteFile(c, name.c_str());
          } else {
            KELPO_Write(held[k], piece.data(), (int)size);
            KELPO_Close(held[k]);
            held[k] = nullptr;
          }
        } else if (op < 23) {
          if (KELPO_FILE *f = KELPO_OpenFile(c, "tiny", "rb")) KELPO_Close(f);
        } else if (op < 26 && c->mru) {  // the least recent goes to the head
          std::string last = cfix::List(c).back()->path;
          if (KELPO_FILE *f = KELPO_OpenFile(c, last.c_str(), "rb")) KELPO_Close(f);
        } else {  // write a file afresh, in two pieces
          if (KELPO_FILE *f = KELPO_OpenFile(c, name.c_str(), "wb")) {
            KELPO_Write(f, piece.data(), (int)(size / 2));
            KELPO_Write(f, piece.data(), (int)(size - size / 2));
            KELPO_Close(f);
          }
        }
      });
    }
    ASSERT_EQ(out[0], out[1]) << "step " << step;
    ASSERT_TRUE(kelpo_CacheCountsHold(fast)) << "step " << step;
    ASSERT_EQ(paths(fast), paths(ref)) << "step " << step;
  }
  for (KELPO_FILE *f : held)
    if (f) KELPO_Close(f);
  Capture([&] {
    KELPO_CloseImage(fast);
    KELPO_CloseImage(ref);
  });
  kelpo_cache_encode = saved;
  EXPECT_EQ(kfix::ReadFile(img_), kfix::ReadFile(img2));
}

TEST_F(CacheTest, ClearingAllWritesAndFreesAllButRecordsInUse) {
  ASSERT_NE(Open({{"open", Bytes("o"), 0}, {"dirty", Bytes("d"), 0},
                  {"clean", Bytes("c"), 0}}),
            nullptr);
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "open", "rb");
  ASSERT_NE(f, nullptr);
  KELPO_CacheFile *d = KELPO_GetCache(ctx_, "dirty");
  ASSERT_NE(d, nullptr);
  ASSERT_NE(KELPO_GetCache(ctx_, "clean"), nullptr);
  d->buffer[0] = 'D';
  d->dirty = 1;
  EXPECT_EQ(KELPO_ClearCacheAll(ctx_), 0);
  EXPECT_EQ(cfix::List(ctx_), std::vector<KELPO_CacheFile *>{f->cache});
  ASSERT_EQ(KELPO_Write(f, "O", 1), 1);
  ASSERT_EQ(KELPO_Close(f), 0);
  ASSERT_NE(Reopen(), nullptr);
  std::vector<byte> got;
  ASSERT_TRUE(cfix::ReadAll(ctx_, "dirty", &got));
  EXPECT_EQ(got, Bytes("D"));
  ASSERT_TRUE(cfix::ReadAll(ctx_, "open", &got));
  EXPECT_EQ(got, Bytes("O"));
}

// --- committing -------------------------------------------------------------

// Writes data into a fresh file f through a handle; the entry after close.
class CommitTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    ASSERT_NE(KELPO_CreateImage(img_.c_str()), -1);
    ASSERT_NE(Reopen(), nullptr);
  }
  kfix::Entry Put(const char *name, const std::vector<byte> &data) {
    EXPECT_EQ(cfix::WriteAll(ctx_, name, data), 0) << name;
    return Entry(name);
  }
};

TEST_F(CommitTest, BelowSixtyFourBytesIsStoredAtSixtyFourDeflated) {
  kfix::Entry e63 = Put("a63", std::vector<byte>(63, 'x'));
  EXPECT_EQ(e63.method, 0);
  EXPECT_EQ(e63.csize, 63u);
  kfix::Entry e64 = Put("a64", std::vector<byte>(64, 'x'));
  EXPECT_EQ(e64.method, 8);
  EXPECT_LT(e64.csize, 64u);
  EXPECT_EQ(e64.usize, 64u);
  EXPECT_EQ(e64.crc32, cfix::Crc(std::vector<byte>(64, 'x')));
  kfix::Entry noise = Put("noise", cfix::Noise(5000));
  EXPECT_EQ(noise.method, 0);
  EXPECT_EQ(noise.csize, 5000u);
  ASSERT_NE(Reopen(), nullptr);
  for (auto [name, want] :
       {std::pair{"a63", std::vector<byte>(63, 'x')},
        std::pair{"a64", std::vector<byte>(64, 'x')},
        std::pair{"noise", cfix::Noise(5000)}}) {
    std::vector<byte> got;
    ASSERT_TRUE(cfix::ReadAll(ctx_, name, &got));
    EXPECT_EQ(got, want) << name;
  }
}

int g_encoded;  // what the stand-in encoder claims to produce
int FixedEncoder(const byte *, byte *obuf, int, int osz) {
  if (g_encoded > 0) std::memset(obuf, 0xAB, std::min(g_encoded, osz));
  return g_encoded;
}

TEST_F(CommitTest, DeflatedOnlyWhenItSavesATenth) {
  struct {
    int encoded;
    int method;
    u32 csize;
    const char *out;
  } cases[] = {
      {900, 8, 900, ""},               // exactly nine tenths still counts
      {901, 0, 1000, ""},              // one byte more does not
      {1, 8, 1, ""},
      {1999, 0, 1000, ""},
      {2000, 0, 1000, "Compress Overflow\n"},  // not below twice the size
      {-3, 0, 1000, "Compress Overflow\n"},    // the encoder failed
  };
  auto *saved = kelpo_cache_encode;
  kelpo_cache_encode = FixedEncoder;
  for (auto &k : cases) {
    g_encoded = k.encoded;
    std::string name = "e" + std::to_string(k.encoded);
    std::string out = Capture([&] {
      EXPECT_EQ(cfix::WriteAll(ctx_, name, cfix::Noise(1000)), 0);
    });
    EXPECT_EQ(out, k.out) << name;
    kfix::Entry e = Entry(name.c_str());
    EXPECT_EQ(e.method, k.method) << name;
    EXPECT_EQ(e.csize, k.csize) << name;
    EXPECT_EQ(e.usize, 1000u) << name;
  }
  kelpo_cache_encode = saved;
  // The stored ones hold the contents as they are.
  auto bytes = kfix::ReadFile(img_);
  kfix::Entry e = Entry("e901");
  EXPECT_EQ(std::vector<byte>(bytes.begin() + e.offset,
                              bytes.begin() + e.offset + 1000),
            cfix::Noise(1000));
}

// A rewrite never writes over the block the image still names: it goes to
// the best-fitting gap elsewhere, and the old place is free once the commit
// of the table has named the new one.
TEST_F(CommitTest, RewrittenBlocksMoveAndTheirOldPlaceIsFreedByTheCommit) {
  kfix::Entry a = Put("a", cfix::Noise(100, 1));
  kfix::Entry b = Put("b", cfix::Noise(100, 2));
  ASSERT_EQ(b.offset, a.offset + 100);
  auto rewrite = [&](const char *name, const char *mode,
                     const std::vector<byte> &d) {
    KELPO_FILE *f = KELPO_OpenFile(ctx_, name, mode);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(KELPO_Write(f, d.data(), (int)d.size()), (int)d.size());
    ASSERT_EQ(KELPO_Close(f), 0);
  };
  rewrite("a", "a", cfix::Noise(50, 3));  // 150 bytes now
  kfix::Entry a2 = Entry("a");
  EXPECT_GE(a2.offset, b.offset + 100);
  EXPECT_EQ(a2.csize, 150u);
  // Shorter, so it would fit where it is; it takes a's old place instead.
  rewrite("b", "rb", std::vector<byte>(100, 'x'));
  kfix::Entry b2 = Entry("b");
  EXPECT_EQ(b2.offset, a.offset);
  EXPECT_EQ(b2.method, 8);
  EXPECT_LT(b2.csize, 20u);
  // The map holds exactly the new places.
  auto spans = kfix::Spans(ctx_);
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[2], (kfix::Span{a.offset, b2.csize, "b"}));
  EXPECT_EQ(spans[3], (kfix::Span{a2.offset, 150, "a"}));
  // The rest of the two old places is the best fit for a small file.
  kfix::Entry c = Put("c", cfix::Noise(90, 5));
  EXPECT_EQ(c.offset, a.offset + b2.csize);
  ASSERT_NE(Reopen(), nullptr);
  std::vector<byte> got;
  ASSERT_TRUE(cfix::ReadAll(ctx_, "a", &got));
  auto want = cfix::Noise(100, 1);
  auto tail = cfix::Noise(50, 3);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(got, want);
  ASSERT_TRUE(cfix::ReadAll(ctx_, "b", &got));
  EXPECT_EQ(got, std::vector<byte>(100, 'x'));
}

TEST_F(CommitTest, ABlockPastTheEndOfTheFileIsPaddedWithZeros) {
  kfix::Entry a = Put("a", cfix::Noise(100, 1));
  // The host file loses a's bytes while the map still gives them to a.
  ASSERT_EQ(std::fflush(ctx_->fd), 0);
  ASSERT_EQ(ftruncate(fileno(ctx_->fd), (off_t)a.offset), 0);
  kfix::Entry b = Put("b", cfix::Noise(50, 2));
  ASSERT_EQ(b.offset, a.offset + 100);
  auto bytes = kfix::ReadFile(img_);
  ASSERT_EQ(bytes.size(), b.offset + 50);
  for (u64 i = a.offset; i < b.offset; i++) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(std::vector<byte>(bytes.begin() + b.offset, bytes.end()),
            cfix::Noise(50, 2));
}

TEST_F(CommitTest, ACleanRecordWritesNothing) {
  Put("a", cfix::Text(5000));
  KELPO_CacheFile *c = KELPO_LookupCache(ctx_, "a");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dirty, 0);
  // Any write would fail on a read-only stream.
  FILE *real = ctx_->fd;
  ctx_->fd = std::fopen(img_.c_str(), "rb");
  EXPECT_EQ(KELPO_CommitCache(ctx_, c), 0);
  EXPECT_EQ(KELPO_CommitCacheAll(ctx_), 0);
  std::fclose(ctx_->fd);
  ctx_->fd = real;
}

TEST_F(CommitTest, ADirtyEmptyFileHoldsNoBlock) {
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "empty", "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(KELPO_Write(f, "", 0), 0);
  ASSERT_EQ(KELPO_Close(f), 0);
  kfix::Entry e = Entry("empty");
  EXPECT_EQ(e.offset, 0u);
  EXPECT_EQ(e.csize, 0u);
  EXPECT_EQ(e.usize, 0u);
  EXPECT_EQ(e.method, 0);
  EXPECT_EQ(e.crc32, 0xFFFFFFFFu);
  // Never written: not dirty, so the entry stays as created.
  f = KELPO_OpenFile(ctx_, "untouched", "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(KELPO_Close(f), 0);
  EXPECT_EQ(Entry("untouched").crc32, 0u);
  // A file emptied later gives its block back.
  kfix::Entry was = Put("shrinks", cfix::Noise(300));
  kfix::Entry now = Put("shrinks", {});
  EXPECT_EQ(now.offset, 0u);
  EXPECT_EQ(now.csize, 0u);
  for (const kfix::Span &s : kfix::Spans(ctx_)) EXPECT_NE(s.offs, was.offset);
}

TEST_F(CommitTest, AnInlineFileBecomesAPlainOne) {
  ASSERT_NE(Open({{"in", Bytes("tiny"), 4}}), nullptr);
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "in", "a");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(KELPO_Write(f, "+more", 5), 5);
  ASSERT_EQ(KELPO_Close(f), 0);
  kfix::Entry e = Entry("in");
  EXPECT_EQ(e.flags & KELPO_FL_INLINE, 0);
  EXPECT_EQ(e.usize, 9u);
  ASSERT_NE(Reopen(), nullptr);
  std::vector<byte> got;
  ASSERT_TRUE(cfix::ReadAll(ctx_, "in", &got));
  EXPECT_EQ(got, Bytes("tiny+more"));
}

TEST_F(CommitTest, NoBlockReachesTwoGigabytes) {
  Put("a", cfix::Noise(100));
  KELPO_InsertSpan(ctx_, ctx_->eof, 0x7FFFFFF0u - ctx_->eof, "filler");
  auto spans = kfix::Spans(ctx_);
  auto bytes = kfix::ReadFile(img_);
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "a", "a");
  ASSERT_NE(f, nullptr);
  auto more = cfix::Noise(100, 9);
  ASSERT_EQ(KELPO_Write(f, more.data(), 100), 100);
  std::string out = Capture([&] { EXPECT_EQ(KELPO_CommitCache(ctx_, f->cache), -1); });
  EXPECT_EQ(out, "Commit Cache: no room below 2 GiB for a\n");
  // Told as the limit it is, not as an I/O error.
  ASSERT_NE(KELPO_WriteError(ctx_), nullptr);
  EXPECT_STREQ(KELPO_WriteError(ctx_), std::strerror(EFBIG));
  EXPECT_EQ(f->cache->dirty, 1);
  EXPECT_EQ(kfix::Spans(ctx_), spans);
  EXPECT_EQ(kfix::ReadFile(img_), bytes);
  out = Capture([&] { EXPECT_EQ(KELPO_Close(f), -1); });
}

TEST_F(CommitTest, ABrokenContextWritesNothing) {
  Put("a", cfix::Noise(100));
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "a", "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(KELPO_Write(f, "x", 1), 1);
  auto bytes = kfix::ReadFile(img_);
  ctx_->broken = 1;
  std::string out = Capture([&] {
    EXPECT_EQ(KELPO_CommitCache(ctx_, f->cache), -1);
    EXPECT_EQ(KELPO_CommitCacheAll(ctx_), -1);
    EXPECT_EQ(KELPO_Close(f), -1);
  });
  EXPECT_NE(out.find("Commit Cache: image damaged, a not written\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(kfix::ReadFile(img_), bytes);
}

TEST_F(CommitTest, AShortWriteIsReportedAndTheRecordStaysDirty) {
  Put("small", Bytes("kept"));
  ASSERT_EQ(KELPO_CommitImage(ctx_), 0);
  long len = (long)kfix::ReadFile(img_).size();
  Capture([&] { KELPO_CloseImage(ctx_); });
  ctx_ = nullptr;
  std::string image = img_;
  int rc = kfix::RunWithFileLimit(len + 1000, [image] {
    KELPO_Context *ctx = KELPO_OpenImage(image.c_str());
    if (!ctx) return 10;
    KELPO_FILE *f = KELPO_OpenFile(ctx, "big", "wb");
    if (!f) return 11;
    auto noise = cfix::Noise(20000);
    if (KELPO_Write(f, noise.data(), 20000) != 20000) return 12;
    KELPO_CacheFile *c = f->cache;
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    int close_rc = KELPO_Close(f);
    std::string out = testing::internal::GetCapturedStdout();
    if (close_rc != -1) return 13;
    // Reported by the caller, from the reason kept.
    const char *why = KELPO_WriteError(ctx);
    if (!out.empty() || !why || std::string(why) != "File too large")
      return 14;
    if (c->dirty != 1 || !c->failed) return 15;
    // Not tried again before the close, and once then.
    std::string later = kfix::Capture([&] {
      if (KELPO_CommitCacheAll(ctx) != -1) std::exit(16);
    });
    if (!later.empty()) return 16;
    if (KELPO_CloseImage(ctx) != -1) return 17;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // What was committed before is intact.
  ASSERT_NE(Reopen(), nullptr);
  std::vector<byte> got;
  ASSERT_TRUE(cfix::ReadAll(ctx_, "small", &got));
  EXPECT_EQ(got, Bytes("kept"));
}

}  // namespace
