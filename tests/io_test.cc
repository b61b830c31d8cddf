// File handles: opening by path and mode, reading and writing at positions,
// growth of the buffer, seeking, handles that share or outlive their
// record's place in the table, damaged contents and the 2 GiB limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cache_fixture.h"
#include "frag_builder.h"
#include "image_fixture.h"
#include "kelpo_internal.h"

namespace {

using cfix::Bytes;
using kfix::Capture;

// Exercises file handles on small images made in a temporary directory. A test typically builds an
// image, drives handles through the open, read, write, seek and close calls, and checks both the
// return values and the cache record behind the handle. Open and Reopen both leave the current
// context in ctx_ and close the previous one first, so a handle taken from the old context must
// not be used afterwards. Reopen is what separates committed data from data that merely sits in
// memory: contents read after it come from the image file. TearDown closes whichever context the
// test leaves open.
class IoTest : public testing::Test {
 protected:
  void SetUp() override { KELPO_Init(); }
  void TearDown() override { Close(); }

  // Does nothing when no context is open, and resets ctx_ so that a later Close, such as the one
  // in TearDown, does not close the same context twice. Capture keeps the library's messages out
  // of the test output.
  void Close() {
    if (ctx_) Capture([&] { KELPO_CloseImage(ctx_); });
    ctx_ = nullptr;
  }
  // Closes before building because the new image is written to the same path the old context was
  // using. The edit callback lets a test change raw entries and blocks that the library would not
  // produce by itself.
  KELPO_Context *Open(const cfix::Files &files,
                      const std::function<void(kfix::Image &)> &edit = {}) {
    Close();
    EXPECT_TRUE(cfix::Build(img_, files, edit));
    return Reopen();
  }
  KELPO_Context *Reopen() {
    Close();
    ctx_ = KELPO_OpenImage(img_.c_str());
    EXPECT_NE(ctx_, nullptr);
    return ctx_;
  }
  // A failed read is recorded as a test failure but does not stop the test; the caller then
  // compares whatever ended up in the vector.
  std::vector<byte> Read(const char *name) {
    std::vector<byte> v;
    EXPECT_TRUE(cfix::ReadAll(ctx_, name, &v)) << name;
    return v;
  }
  // Takes lsize bytes straight from the record's buffer, so it sees uncommitted changes and leaves
  // the handle's position alone. Bytes between lsize and bsize are spare capacity and are left
  // out.
  std::vector<byte> Contents(KELPO_FILE *f) {
    return std::vector<byte>(f->cache->buffer,
                             f->cache->buffer + f->cache->lsize);
  }

  // Must be declared before img_, whose initializer calls dir_.Path, since members are initialized
  // in declaration order.
  kfix::TempDir dir_;
  std::string img_ = dir_.Path("t.img");
  KELPO_Context *ctx_ = nullptr;
};

TEST_F(IoTest, NamesAndModes) {
  ASSERT_NE(Open({{"a", {}, 0}, {"top", Bytes("top"), 0}},
                 [](kfix::Image &img) {
                   // Turns "a" into a directory by hand: crc32 holds the index of its first entry,
                   // 3, and chain links on to entry 2, "top", in the same directory.
                   img.entries[1].flags = KELPO_FL_DIR;
                   img.entries[1].crc32 = 3;
                   img.entries[1].chain = 2;
                   // Entry 3 is "b" inside "a". Its two bytes are placed at offset 8192, and usize
                   // equals csize because they are kept as they are.
                   img.entries[3] = {
                       .name = "b", .usize = 2, .csize = 2, .offset = 8192};
                   img.blocks[8192] = {'a', 'b'};
                 }),
            nullptr);
  // The out field is the exact text printed. An empty path, a path of slashes alone and an unknown
  // mode are refused silently, while a missing file or a directory gives one line.
  struct {
    const char *name, *mode;
    bool opens;
    const char *out;
  } cases[] = {
      {"///a/b", "rb", true, ""},
      {"A/B", "r", true, ""},
      {"", "rb", false, ""},
      {"/", "rb", false, ""},
      {"///", "w", false, ""},
      {"top", "x", false, ""},
      {"top", "", false, ""},
      {"missing", "rb", false, "No File: missing\n"},
      {"a", "rb", false, "Cache: Is Directory: a\n"},
      {"a", "wb", false, "Can't create entry for a\n"},
      {"a/b/c", "wb", false, "Can't create entry for a/b/c\n"},
  };
  for (auto &k : cases) {
    KELPO_FILE *f = nullptr;
    std::string out = Capture([&] { f = KELPO_OpenFile(ctx_, k.name, k.mode); });
    EXPECT_EQ(f != nullptr, k.opens) << k.name << " " << k.mode;
    EXPECT_EQ(out, k.out) << k.name << " " << k.mode;
    // Both spellings that open, "///a/b" and "A/B", must lead to the record stored as "a/b":
    // leading slashes and letter case do not matter.
    if (f) {
      EXPECT_EQ(std::string(f->cache->path), "a/b");
      EXPECT_EQ(KELPO_Tell(f), 0u);
      EXPECT_EQ(Contents(f), Bytes("ab"));
      KELPO_Close(f);
    }
  }
  // The directory survived the refused "w".
  EXPECT_EQ(Read("a/b"), Bytes("ab"));

  // One byte more than the longest path of 255. The lookup afterwards shows that the refused open
  // did not leave an entry behind under this name.
  std::string longname(256, 'n');
  KELPO_FILE *f = nullptr;
  std::string out =
      Capture([&] { f = KELPO_OpenFile(ctx_, longname.c_str(), "wb"); });
  EXPECT_EQ(f, nullptr);
  EXPECT_NE(out.find("too long"), std::string::npos) << out;
  EXPECT_EQ(KELPO_LocateFile(ctx_, longname.c_str()), -1);
}

TEST_F(IoTest, ReadsStopAtTheEnd) {
  ASSERT_NE(Open({{"four", Bytes("abcd"), 0}}), nullptr);
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "four", "rb");
  ASSERT_NE(f, nullptr);
  char buf[10] = {};
  EXPECT_EQ(KELPO_Read(f, buf, 10), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(KELPO_Read(f, buf, 10), 0);
  // Reading one byte at position 2 gives 'c' and moves the position to 3, so a read advances by
  // what it delivered.
  KELPO_Seek(f, 2, 0);
  EXPECT_EQ(KELPO_Read(f, buf, 1), 1);
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(KELPO_Tell(f), 3u);
  // Far beyond either end reads nothing and touches nothing.
  for (u32 pos : {5u, 4096u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    // The position is kept as given and not pulled back to the end. With 0xFFFFFFFF, adding the 10
    // bytes asked for would wrap to 9 in 32 bits, inside the range of small numbers, so the bounds
    // check must not rely on that sum.
    KELPO_Seek(f, pos, 0);
    EXPECT_EQ(KELPO_Read(f, buf, 10), 0) << pos;
    EXPECT_EQ(KELPO_Tell(f), pos);
  }
  KELPO_Close(f);
}

TEST_F(IoTest, SeekIsRelativeToStartPositionOrEnd) {
  ASSERT_NE(Open({{"f", cfix::Noise(100), 0}}), nullptr);
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "f", "rb");
  ASSERT_NE(f, nullptr);
  // The rows run in order on one handle, each starting where the last one ended: 10, then 5
  // further is 15, then 3 back is 12. A rel of 0 counts from the start, 1 from the position and 2
  // from the end, so 20 past the end of 100 bytes is 120. The values 7 and -1 leave the position
  // at 120.
  struct {
    u32 offs;
    int rel;
    u32 want;
  } cases[] = {
      {10, 0, 10}, {5, 1, 15},           {(u32)-3, 1, 12}, {0, 2, 100},
      {(u32)-1, 2, 99}, {20, 2, 120},    {77, 7, 120},     {77, -1, 120},
      {0, 0, 0},
  };
  for (auto &k : cases) {
    EXPECT_EQ(KELPO_Seek(f, k.offs, k.rel), k.want) << k.offs << "/" << k.rel;
    EXPECT_EQ(KELPO_Tell(f), k.want);
  }
  KELPO_Close(f);
}

TEST_F(IoTest, AppendStartsAtTheEndAndCreatesAMissingFile) {
  ASSERT_NE(Open({{"hundred", cfix::Noise(100), 0}}), nullptr);
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "hundred", "a");
  ASSERT_NE(f, nullptr);
  // Append mode sets the starting position to the size, 100, so the ten bytes written next bring
  // the logical size to 110.
  EXPECT_EQ(KELPO_Tell(f), 100u);
  ASSERT_EQ(KELPO_Write(f, "0123456789", 10), 10);
  EXPECT_EQ(f->cache->lsize, 110u);
  ASSERT_EQ(KELPO_Close(f), 0);

  // The missing file is reported and still created: the lookup prints its message, without the
  // leading slash, before the open goes on to succeed.
  std::string out = Capture([&] { f = KELPO_OpenFile(ctx_, "/new", "ab"); });
  EXPECT_EQ(out, "No File: new\n");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(KELPO_Tell(f), 0u);
  ASSERT_EQ(KELPO_Write(f, "n", 1), 1);
  ASSERT_EQ(KELPO_Close(f), 0);

  ASSERT_NE(Reopen(), nullptr);
  auto want = cfix::Noise(100);
  want.insert(want.end(), {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
  EXPECT_EQ(Read("hundred"), want);
  EXPECT_EQ(Read("new"), Bytes("n"));
}

TEST_F(IoTest, GapsReadAsZeros) {
  // The inline entry's buffer holds all 20 entry bytes past its 2.
  ASSERT_NE(Open({{"four", Bytes("abcd"), 0},
                  {"in", Bytes("xyXXXXXXXXXXXXXXXXXX"), 4}},
                 [](kfix::Image &img) { img.entries[2].method = 2; }),
            nullptr);
  // For "four" the write lands at 4 + 10 = 14 and gives 15 bytes. For "in" it lands at 10, so
  // bytes 2 to 9 must be cleared explicitly, or the X bytes left in the buffer would show up in
  // the file.
  struct {
    const char *name;
    u32 seek;
    int rel;
    std::vector<byte> want;
  } cases[] = {
      {"four", 10, 2, Bytes("abcd" + std::string(10, '\0') + "!")},
      {"in", 10, 0, Bytes("xy" + std::string(8, '\0') + "!")},
  };
  for (auto &k : cases) {
    KELPO_FILE *f = KELPO_OpenFile(ctx_, k.name, "rb");
    ASSERT_NE(f, nullptr);
    // Seeking past the end changes nothing by itself; the gap is filled when the write comes. The
    // handle was opened with "rb" and still accepts the write.
    KELPO_Seek(f, k.seek, k.rel);
    ASSERT_EQ(KELPO_Write(f, "!", 1), 1);
    EXPECT_EQ(Contents(f), k.want) << k.name;
    ASSERT_EQ(KELPO_Close(f), 0);
  }
  ASSERT_NE(Reopen(), nullptr);
  for (auto &k : cases) EXPECT_EQ(Read(k.name), k.want) << k.name;
}

TEST_F(IoTest, BufferGrowsByHalfTheLogicalSize) {
  ASSERT_NE(KELPO_CreateImage(img_.c_str()), -1);
  ASSERT_NE(Reopen(), nullptr);
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "g", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->cache->bsize, 4096u);
  // Capacity after each 1024-byte piece.
  const u32 want[] = {4096, 4096, 4096, 4608, 6144,  7680,
                      7680, 10752, 10752, 10752, 15360};
  std::vector<byte> all;
  for (int i = 0; i < 11; i++) {
    auto piece = cfix::Noise(1024, i + 1);
    ASSERT_EQ(KELPO_Write(f, piece.data(), 1024), 1024);
    all.insert(all.end(), piece.begin(), piece.end());
    EXPECT_EQ(f->cache->bsize, want[i]) << "piece " << i + 1;
    EXPECT_EQ(Contents(f), all);
  }
  ASSERT_EQ(KELPO_Close(f), 0);

  // From an empty or one-byte file, half the size is nothing: the capacity
  // grows by half of itself instead.
  struct {
    std::vector<byte> first;
    u32 write;
    u32 bsize;
  } cases[] = {{{}, 5000, 6144}, {{}, 4096, 6144}, {{'x'}, 4095, 6144},
               {{}, 20000, 20736}};
  for (auto &k : cases) {
    f = KELPO_OpenFile(ctx_, "h", "wb");
    ASSERT_NE(f, nullptr);
    if (!k.first.empty()) KELPO_Write(f, k.first.data(), 1);
    auto data = cfix::Noise(k.write);
    ASSERT_EQ(KELPO_Write(f, data.data(), (int)k.write), (int)k.write);
    EXPECT_EQ(f->cache->bsize, k.bsize) << k.write;
    // Capacity stays strictly above the logical size, which is why a write that ends exactly at
    // the capacity has to grow the buffer.
    EXPECT_GT(f->cache->bsize, f->cache->lsize);
    ASSERT_EQ(KELPO_Close(f), 0);
  }
}

TEST_F(IoTest, AZeroByteWriteStillMarksTheFile) {
  // A stale checksum (stored bytes are not checked on load) shows whether
  // the file was rewritten.
  ASSERT_NE(Open({{"f", Bytes("abc"), 0}},
                 [](kfix::Image &img) { img.entries[1].crc32 = 0; }),
            nullptr);
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "f", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->cache->dirty, 0);
  // Nothing is copied and 0 is returned, yet the record becomes dirty, so closing the handle
  // commits it.
  EXPECT_EQ(KELPO_Write(f, "", 0), 0);
  EXPECT_EQ(f->cache->dirty, 1);
  ASSERT_EQ(KELPO_Close(f), 0);
  // The stale checksum of 0 is replaced by the real one for "abc", which happens only if the close
  // went through a commit.
  kfix::Entry e = kfix::EntryAt(ctx_, 1);
  EXPECT_EQ(e.crc32, cfix::Crc(Bytes("abc")));
  EXPECT_EQ(e.usize, 3u);
}

TEST_F(IoTest, WriteFromScratchDiscardsUnsavedChanges) {
  ASSERT_NE(Open({{"f", Bytes("saved"), 0}}), nullptr);
  KELPO_FILE *old = KELPO_OpenFile(ctx_, "f", "rb");
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(KELPO_Write(old, "UNSAVED", 7), 7);
  // "F" names the same file as "f". Because a handle is still open on the old record, that record
  // is detached as an orphan and a new, empty one takes its place.
  KELPO_FILE *fresh = KELPO_OpenFile(ctx_, "F", "wb");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh->cache, old->cache);
  EXPECT_EQ(fresh->cache->lsize, 0u);
  EXPECT_EQ(old->cache->orphan, 1);
  // The old handle still works on its own copy, which is never written.
  KELPO_Seek(old, 0, 0);
  char buf[8] = {};
  EXPECT_EQ(KELPO_Read(old, buf, 8), 7);
  EXPECT_EQ(std::string(buf, 7), "UNSAVED");
  ASSERT_EQ(KELPO_Write(old, "more", 4), 4);
  // Closing an orphan succeeds without committing. Neither "UNSAVED" nor "more" may reach the
  // image, and "new" is what is found after reopening.
  ASSERT_EQ(KELPO_Close(old), 0);
  ASSERT_EQ(KELPO_Write(fresh, "new", 3), 3);
  ASSERT_EQ(KELPO_Close(fresh), 0);
  EXPECT_EQ(cfix::List(ctx_).size(), 1u);
  ASSERT_NE(Reopen(), nullptr);
  EXPECT_EQ(Read("f"), Bytes("new"));
}

TEST_F(IoTest, HandlesShareTheirRecord) {
  ASSERT_NE(Open({{"f", Bytes("0123456789"), 0}}), nullptr);
  KELPO_FILE *a = KELPO_OpenFile(ctx_, "f", "rb");
  KELPO_FILE *b = KELPO_OpenFile(ctx_, "F", "a");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The data belongs to the shared record and the position to the handle. That is why the bytes b
  // appends are visible to a, which reads "9AB" from position 9 of the 12 bytes and gets 3 where
  // it asked for 4.
  EXPECT_EQ(a->cache, b->cache);
  EXPECT_EQ(a->cache->nopen, 2);
  ASSERT_EQ(KELPO_Write(b, "AB", 2), 2);
  KELPO_Seek(a, 9, 0);
  char buf[4] = {};
  EXPECT_EQ(KELPO_Read(a, buf, 4), 3);
  EXPECT_EQ(std::string(buf, 3), "9AB");
  ASSERT_EQ(KELPO_Close(a), 0);
  EXPECT_EQ(b->cache->nopen, 1);
  // Deleting the file while b is open: b keeps a private copy.
  EXPECT_GE(KELPO_DeleteFile(ctx_, "f"), 0);
  EXPECT_EQ(b->cache->orphan, 1);
  EXPECT_EQ(Contents(b), Bytes("0123456789AB"));
  // Writes to the orphan still succeed, but closing it must neither bring the deleted file back
  // nor leave a record in the list.
  ASSERT_EQ(KELPO_Write(b, "C", 1), 1);
  ASSERT_EQ(KELPO_Close(b), 0);
  EXPECT_EQ(KELPO_LocateFile(ctx_, "f"), -1);
  EXPECT_TRUE(cfix::List(ctx_).empty());
}

TEST_F(IoTest, AHandleOutlivesItsRecordsPlaceAmongTheFirstSeven) {
  // Seven files of 3 MiB each, loaded after "mine", are enough to push its record out of the part
  // of the list that is kept regardless of handles.
  cfix::Files files = {{"mine", Bytes("start"), 0}};
  for (int i = 0; i < 7; i++)
    files.push_back({"big" + std::to_string(i), cfix::Noise(3 << 20, i), 0});
  ASSERT_NE(Open(files), nullptr);
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "mine", "a");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 7; i++) {
    std::string name = "big" + std::to_string(i);
    ASSERT_NE(KELPO_GetCache(ctx_, name.c_str()), nullptr);
  }
  // "mine" is at position 8 behind 21 MiB: kept only for its handle.
  auto list = cfix::List(ctx_);
  ASSERT_EQ(list.size(), 8u);
  // The list runs from the most recently used record to the least, so the one loaded first is at
  // the back.
  EXPECT_EQ(list.back(), f->cache);
  ASSERT_EQ(KELPO_Write(f, "+end", 4), 4);
  KELPO_Seek(f, 0, 0);
  char buf[16] = {};
  EXPECT_EQ(KELPO_Read(f, buf, 16), 9);
  EXPECT_EQ(std::string(buf, 9), "start+end");
  ASSERT_EQ(KELPO_Close(f), 0);
  // Using it brought it to the front; once pushed back without a handle,
  // the next run sends it away (committed first).
  EXPECT_EQ(ctx_->mru, KELPO_LookupCache(ctx_, "mine"));
  // Looking the big files up again moves their records ahead of "mine", which now has no handle to
  // hold it.
  for (int i = 0; i < 7; i++) {
    std::string name = "big" + std::to_string(i);
    ASSERT_NE(KELPO_GetCache(ctx_, name.c_str()), nullptr);
  }
  KELPO_ClearCacheMost(ctx_);
  EXPECT_EQ(KELPO_LookupCache(ctx_, "mine"), nullptr);
  ASSERT_NE(Reopen(), nullptr);
  EXPECT_EQ(Read("mine"), Bytes("start+end"));
}

TEST_F(IoTest, ARewriteThatCannotBeLoadedKeepsTheFile) {
  // Every record held by an open handle: the "wb" open of another file
  // finds no record to load it into, and must fail without emptying it,
  // nor leave a file new to the image behind as an empty one.
  struct Case {
    const char *name, *mode;
  } cases[] = {{"kept", "wb"}, {"new", "wb"}, {"new", "a"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.name) + " " + k.mode);
    cfix::Files files = {{"kept", Bytes("stored contents"), 8}};
    for (int i = 0; i < 1024; i++)
      files.push_back({"h" + std::to_string(i), Bytes("x"), 0});
    ASSERT_NE(Open(files), nullptr);
    std::vector<KELPO_FILE *> held;
    // Opens until the library refuses. The exact limit is not pinned down; the test asks for more
    // than 1000 held handles.
    for (int i = 0; i < 1024; i++) {
      std::string name = "h" + std::to_string(i);
      KELPO_FILE *f = nullptr;
      Capture([&] { f = KELPO_OpenFile(ctx_, name.c_str(), "rb"); });
      if (!f) break;
      held.push_back(f);
    }
    ASSERT_GT(held.size(), 1000u);
    // Starts as a non-null marker, so the null check below proves that the open itself returned
    // null.
    KELPO_FILE *w = reinterpret_cast<KELPO_FILE *>(1);
    EXPECT_NE(Capture([&] { w = KELPO_OpenFile(ctx_, k.name, k.mode); }), "");
    EXPECT_EQ(w, nullptr);
    for (KELPO_FILE *f : held) ASSERT_EQ(KELPO_Close(f), 0);
    // A commit and a reopen bring out damage that would otherwise stay in memory: "kept" must not
    // have been saved empty, and "new" must have no entry.
    ASSERT_EQ(KELPO_CommitImage(ctx_), 0);
    ASSERT_NE(Reopen(), nullptr);
    EXPECT_EQ(Read("kept"), Bytes("stored contents"));
    EXPECT_LT(KELPO_LocateFile(ctx_, "new"), 0);
  }
}

TEST_F(IoTest, DamagedContentsCannotBeOpenedOrReset) {
  // Flipping one bit of the checksum makes the contents fail verification when they are loaded.
  ASSERT_NE(Open({{"z", cfix::Text(3000), 8}},
                 [](kfix::Image &img) { img.entries[1].crc32 ^= 1; }),
            nullptr);
  kfix::Entry before = kfix::EntryAt(ctx_, 1);
  // Each mode is tried twice, because a failed load must not leave a record that a later open
  // would take for good contents.
  for (const char *mode : {"rb", "a", "rb", "a"}) {
    KELPO_FILE *f = nullptr;
    std::string out = Capture([&] { f = KELPO_OpenFile(ctx_, "z", mode); });
    EXPECT_EQ(f, nullptr) << mode;
    // One line each time: the loader's.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.rfind("KELPO_GetCache: ", 0), 0u) << out;
  }
  // Had a failed open marked the file for rewriting, this commit would change its checksum, size
  // or offset.
  ASSERT_EQ(KELPO_CommitImage(ctx_), 0);
  kfix::Entry after = kfix::EntryAt(ctx_, 1);
  EXPECT_EQ(after.crc32, before.crc32);
  EXPECT_EQ(after.csize, before.csize);
  EXPECT_EQ(after.offset, before.offset);
  // "w" starts the file afresh.
  ASSERT_EQ(cfix::WriteAll(ctx_, "z", Bytes("fresh")), 0);
  ASSERT_NE(Reopen(), nullptr);
  EXPECT_EQ(Read("z"), Bytes("fresh"));
}

TEST_F(IoTest, NothingPassesTwoGigabytes) {
  ASSERT_NE(Open({{"f", Bytes("abc"), 0}}), nullptr);
  KELPO_FILE *f = KELPO_OpenFile(ctx_, "f", "rb");
  ASSERT_NE(f, nullptr);
  // Each row would end at 2^31 or beyond, or starts there. 0x7FFFFFF0 + 16 is exactly 2^31, and
  // 0xFFFFFFFF + 1 wraps to 0 in 32 bits. The zero-byte row shows that the position alone is
  // enough for a refusal.
  struct {
    u32 pos;
    int sz;
  } cases[] = {{0x7FFFFFFF, 1}, {0x7FFFFFF0, 16}, {0x80000000u, 1},
               {0xFFFFFFFF, 1}, {0xFFFFFFFF, 0},  {3, 0x7FFFFFFF}};
  for (auto &k : cases) {
    KELPO_Seek(f, k.pos, 0);
    std::vector<byte> data(16, 'x');  // never read: refused before copying
    int r = 0;
    std::string out = Capture([&] { r = KELPO_Write(f, data.data(), k.sz); });
    EXPECT_EQ(r, -1) << k.pos << "+" << k.sz;
    EXPECT_NE(out.find("2 GiB"), std::string::npos) << out;
    EXPECT_EQ(KELPO_Tell(f), k.pos);
  }
  // A negative size is refused too. None of the refused writes may mark the record, change its
  // contents or enlarge its buffer.
  EXPECT_EQ(KELPO_Write(f, "x", -1), -1);
  EXPECT_EQ(f->cache->dirty, 0);
  EXPECT_EQ(Contents(f), Bytes("abc"));
  EXPECT_EQ(f->cache->bsize, 4096u);
  KELPO_Close(f);
}

// A fragmented file cannot grow past the fragments its table can list
// (2^30 bytes of table, 32 a fragment): with one-byte fragments the write
// is refused at once, not accepted and then never committed.
TEST_F(IoTest, NoWritePassesTheFragmentTablesLimit) {
  Close();
  fragfix::ImageBuilder b(img_);
  fragfix::FragOpts o;
  o.frag_size = 1;
  o.method = 0;
  b.AddFragmented("fr", Bytes("abc"), o);
  ASSERT_TRUE(b.Write());
  ASSERT_NE(Reopen(), nullptr);
  KELPO_FILE *f = nullptr;
  Capture([&] { f = KELPO_OpenFile(ctx_, "fr", "rb"); });
  ASSERT_NE(f, nullptr);
  // This comes to 33554431. A byte written at that position would need 33554432 fragments, and 32
  // bytes for each is exactly 2^30, one more than the table may hold.
  const u32 most = 0x3FFFFFFF / 32;  // fragments, so bytes at F = 1
  KELPO_Seek(f, most, 0);
  int r = 0;
  std::string out = Capture([&] { r = KELPO_Write(f, "x", 1); });
  EXPECT_EQ(r, -1);
  EXPECT_NE(out.find("fragments"), std::string::npos) << out;
  EXPECT_EQ(f->cache->lsize, 3u);
  KELPO_Seek(f, 3, 0);
  EXPECT_EQ(KELPO_Write(f, "d", 1), 1);
  EXPECT_EQ(Capture([&] { EXPECT_EQ(KELPO_Close(f), 0); }).find("Commit Cache"),
            std::string::npos);
  ASSERT_NE(Reopen(), nullptr);
  EXPECT_EQ(Read("fr"), Bytes("abcd"));
}

// Fragmented records: the writes mark the fragments they touch and grow
// the fragment array.
TEST_F(IoTest, WritesMarkTheFragmentsTheyTouch) {
  const u32 F = 4096;
  auto data = fragfix::Text(3 * F);
  // A fragment is marked when a written byte falls in it: 2 bytes at F - 1 touch fragments 0 and
  // 1, while F bytes at 2 * F stop at the boundary and touch 2 alone. Writing 3 * F bytes at 3 * F
  // + 5 ends at 6 * F + 5, inside fragment 6.
  struct {
    u32 pos;
    int sz;
    std::vector<int> marked;
    int n_frag;
  } cases[] = {
      {F - 1, 2, {0, 1}, 3},
      {F, 0, {}, 3},
      {2 * F, (int)F, {2}, 3},
      {3 * F, 10, {3}, 4},                  // one more, marked
      {3 * F + 5, (int)(3 * F), {3, 4, 5, 6}, 7},
      {10 * F, 1, {3, 4, 5, 6, 7, 8, 9, 10}, 11},       // a gap: all new ones marked
  };
  for (auto &k : cases) {
    Close();
    fragfix::ImageBuilder b(img_);
    fragfix::FragOpts o;
    o.frag_size = F;
    b.AddFragmented("fr", data, o);
    ASSERT_TRUE(b.Write());
    ASSERT_NE(Reopen(), nullptr);
    KELPO_FILE *f = nullptr;
    Capture([&] { f = KELPO_OpenFile(ctx_, "fr", "rb"); });
    ASSERT_NE(f, nullptr);
    KELPO_CacheFile *c = f->cache;
    // Clears the mark on all fragments first, so that the marks counted below come from this write
    // alone.
    for (int i = 0; i < c->n_frag; i++) c->frag[i].flags &= ~1;
    KELPO_Seek(f, k.pos, 0);
    std::vector<byte> w(k.sz, 'w');
    ASSERT_EQ(KELPO_Write(f, w.data(), k.sz), k.sz);
    EXPECT_EQ(c->n_frag, k.n_frag) << k.pos;
    EXPECT_GE(c->m_frag, c->n_frag);
    // The buffer must cover whole fragments, including the part of the last one beyond the logical
    // size.
    EXPECT_GE(c->bsize, (u64)c->n_frag * F);
    std::vector<int> marked;
    for (int i = 0; i < c->n_frag; i++)
      if (c->frag[i].flags & 1) marked.push_back(i);
    EXPECT_EQ(marked, k.marked) << k.pos << "+" << k.sz;
    std::string out = Capture([&] { EXPECT_EQ(KELPO_Close(f), 0); });
    auto want = data;
    // The expected file grows only when the write ends past it, and any gap before the written
    // bytes is zeros.
    if (want.size() < k.pos + k.sz) want.resize(k.pos + k.sz, 0);
    std::copy(w.begin(), w.end(), want.begin() + k.pos);
    ASSERT_NE(Reopen(), nullptr);
    std::vector<byte> got;
    Capture([&] { cfix::ReadAll(ctx_, "fr", &got); });
    EXPECT_EQ(got, want) << k.pos;
  }
}

}  // namespace
