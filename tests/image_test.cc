// Image lifecycle and directory tree: blank images, opening, committing and
// closing, growth and placement of the root table, write failures, and the
// path operations on the root table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "kelpo.h"

namespace {

using kfix::Entry;
using kfix::Span;

// Fixture for the tests that need an image on disk. A test opens path_ through Open or OpenBlank
// and then works on ctx_, the one live context. Open overwrites ctx_ without closing what it held,
// so a test that opens twice must call kelpo_close in between.
class ImageTest : public testing::Test {
 protected:
  // gtest builds a fresh fixture object for each test, so path_, ctx_ and the directory are not
  // carried over from one test to the next.
  void SetUp() override {
    KELPO_Init();
    path_ = dir_.Path("t.img");
  }
  // Closes what the test left open. This runs before the members are destroyed, so dir_ still
  // exists while the close writes the image.
  void TearDown() override {
    if (ctx_) kelpo_close();
  }
  // Opens path_ (written from img first when given).
  KELPO_Context *Open(const kfix::Image *img = nullptr) {
    // EXPECT, not ASSERT: a fatal assertion needs a function returning void, and this one returns
    // the context. A failed open shows up as null, which callers check themselves.
    if (img) {
      EXPECT_TRUE(kfix::WriteImage(path_, *img));
    }
    ctx_ = KELPO_OpenImage(path_.c_str());
    return ctx_;
  }
  KELPO_Context *OpenBlank() {
    EXPECT_EQ(KELPO_CreateImage(path_.c_str()), 0);
    return Open();
  }
  // Clears ctx_ whatever the result, because closing frees the context even when it returns -1.
  // Without that, TearDown would close a freed context.
  int kelpo_close() {
    int rc = KELPO_CloseImage(ctx_);
    ctx_ = nullptr;
    return rc;
  }
  // Takes the entry from the table in memory, which can be ahead of the file until a commit.
  // Checks on the written state use kfix::ReadEntry instead.
  Entry E(int i) const { return kfix::EntryAt(ctx_, i); }
  // Copies the raw table, 64 bytes an entry, so that two snapshots differ if a call changed even
  // one field. It covers ents entries, so the size of the result shows growth as well.
  std::vector<byte> Table() const {
    const byte *p = (const byte *)ctx_->root;
    return std::vector<byte>(p, p + (size_t)ctx_->ents * 64);
  }
  // Fills entries 1..62 of a blank image with root files f1..f62.
  void FillRoot() {
    // Entry 0 heads the root chain and is not handed out, so the first file gets entry 1 and the
    // 62nd fills the 63-entry table. A failed ASSERT here returns from this helper, not from the
    // calling test.
    for (int i = 1; i <= 62; i++)
      ASSERT_EQ(KELPO_CreateFile(ctx_, ("f" + std::to_string(i)).c_str()), i);
  }

  kfix::TempDir dir_;
  std::string path_;
  KELPO_Context *ctx_ = nullptr;
};

// ---------------------------------------------------------------------------
// Blank images and the open/close round trip
// ---------------------------------------------------------------------------

TEST_F(ImageTest, CreateImageWritesTheBlankLayout) {
  ASSERT_EQ(KELPO_CreateImage(path_.c_str()), 0);
  std::vector<byte> want(4096, 0);
  // The magic, then the little-endian entry count 0x3F = 63 at byte 4 and table offset 0x40 = 64
  // at byte 8. 64 header bytes plus 63 entries of 64 bytes make the 4096 bytes of want.
  const byte head[16] = {'K', 'E', 'L', 'P', 0x3F, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(want.data(), head, 16);
  EXPECT_EQ(kfix::ReadFile(path_), want);

  // An existing file of that name is replaced, not merged into.
  ASSERT_TRUE(kfix::WriteFile(path_, std::vector<byte>(9000, 0xAA)));
  // The old file is longer (9000 bytes) and non-zero throughout, so equality with want shows both
  // that the tail was cut off and that the zero bytes were really written.
  ASSERT_EQ(KELPO_CreateImage(path_.c_str()), 0);
  EXPECT_EQ(kfix::ReadFile(path_), want);
}

TEST_F(ImageTest, CreateImageThatCannotBeCreatedSaysSo) {
  std::string bad = dir_.Path("no/such/dir/x.img");
  std::string out = kfix::Capture([&] { EXPECT_EQ(KELPO_CreateImage(bad.c_str()), -1); });
  EXPECT_EQ(out, bad + ": cannot create image\n");
}

TEST_F(ImageTest, BlankImageOpensWithHeaderAndTableSpans) {
  ASSERT_EQ(KELPO_CreateImage(path_.c_str()), 0);
  std::string out = kfix::Capture([&] { Open(); });
  ASSERT_NE(ctx_, nullptr);
  EXPECT_EQ(out, "");
  EXPECT_EQ(ctx_->ents, 63);
  EXPECT_EQ(ctx_->ients, 63);
  EXPECT_EQ(ctx_->offs, 64);
  EXPECT_EQ(ctx_->eof, 4096u);
  // The two spans meet at 64 and end at 64 + 4032 = 4096, which is eof: a blank image has no gap
  // to place a block in.
  EXPECT_EQ(kfix::Spans(ctx_),
            (std::vector<Span>{{0, 64, "$head"}, {64, 4032, "$root"}}));
}

TEST_F(ImageTest, OpenAndCloseLeaveABlankImageByteForByte) {
  ASSERT_EQ(KELPO_CreateImage(path_.c_str()), 0);
  std::vector<byte> before = kfix::ReadFile(path_);
  ASSERT_NE(Open(), nullptr);
  // Two chances to write with nothing changed: the explicit commit and the one in closing. Neither
  // may print or alter a byte.
  std::string out = kfix::Capture([&] {
    EXPECT_EQ(KELPO_CommitImage(ctx_), 0);
    EXPECT_EQ(kelpo_close(), 0);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(kfix::ReadFile(path_), before);
}

// A directory keeps the index of its first child in crc32, and chain links siblings, with 0 ending
// the list. So the walk goes 0, 1 (d), down to 2 (in_d) and 3, then on to 4, 5 and 6. Spans come
// out by offset, which is why top at 4096 precedes in_d although it is reached later.
TEST_F(ImageTest, StoredBlocksAreRegisteredDepthFirstWithTheirNames) {
  kfix::Image img;
  img.entries[0].chain = 1;
  img.entries[1] = {.name = "d", .chain = 4, .flags = KELPO_FL_DIR, .crc32 = 2};
  img.entries[2] = {.name = "in_d", .chain = 3, .csize = 100, .offset = 5000};
  img.entries[3] = {.name = "empty_dir", .flags = KELPO_FL_DIR};
  img.entries[4] = {.name = "top", .chain = 5, .csize = 10, .offset = 4096};
  // Inline entries own no block: this csize and offset must yield no span, even though the offset
  // lies beyond the 6000-byte file and would not fit as a real block.
  img.entries[5] = {.name = "inl", .chain = 6, .flags = KELPO_FL_INLINE,
                    .method = 3, .csize = 77, .offset = 9999};
  img.entries[6] = {.name = "nothing"};  // offset 0, csize 0
  img.length = 6000;
  std::string out = kfix::Capture([&] { Open(&img); });
  ASSERT_NE(ctx_, nullptr) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(kfix::Spans(ctx_),
            (std::vector<Span>{{0, 64, "$head"}, {64, 4032, "$root"},
                               {4096, 10, "top"}, {5000, 100, "in_d"}}));
}

// An image file longer than the format needs (sparse space past its blocks)
// opens as long as its blocks lie below 2 GiB, 4 GiB and more included: its
// length is not cut to 32 bits, which would put the blocks past its end.
TEST_F(ImageTest, ImageFilesOfFourGigabytesAndMoreOpen) {
  kfix::Image img;
  img.entries[0].chain = 1;
  // ReadTree has to get the contents back, so the stored CRC must match. It is computed here with
  // the starting value 0xFFFFFFFF.
  img.entries[1] = {.name = "a", .crc32 = KELPO_CRC32((const byte *)"hello", 5,
                                                      0xFFFFFFFFu),
                    .usize = 5, .csize = 5, .offset = 4096};
  img.blocks[4096] = {'h', 'e', 'l', 'l', 'o'};
  // What 32 bits would make of these lengths: 3 GiB turns negative when signed, 4 GiB becomes 0,
  // and 4 GiB + 4101 becomes 4101, exactly where the block of "a" ends (4096 + 5).
  for (long long len : {3LL << 30, 4LL << 30, (4LL << 30) + 4101}) {
    SCOPED_TRACE(len);
    ASSERT_TRUE(kfix::WriteImage(path_, img));
    ASSERT_EQ(truncate(path_.c_str(), (off_t)len), 0);  // sparse
    std::string out = kfix::Capture([&] { Open(); });
    ASSERT_NE(ctx_, nullptr) << out;
    std::map<std::string, std::string> files;
    EXPECT_TRUE(kfix::ReadTree(ctx_, "", &files));
    EXPECT_EQ(files["a"], "hello");
    // Closed inside the loop, since the next pass rewrites the file and Open would drop the
    // pointer to this context.
    EXPECT_EQ(kelpo_close(), 0);
  }
}

TEST_F(ImageTest, FragmentedFileIsAnnouncedWithItsFullPath) {
  kfix::Image img;
  img.entries[0].chain = 1;
  img.entries[1] = {.name = "d", .flags = KELPO_FL_DIR, .crc32 = 2};
  img.entries[2] = {.name = "big", .flags = KELPO_FL_FRAG, .method = 8,
                    .usize = 64, .csize = 20, .offset = 4096};
  img.length = 4116;
  std::string out = kfix::Capture([&] { Open(&img); });
  ASSERT_NE(ctx_, nullptr) << out;
  // The table's bytes are no fragment table, so its loading fails; opening
  // goes on either way.
  EXPECT_EQ(out.rfind("Process Frag d/big\n", 0), 0u) << out;
  const std::string fail = "Fail Process Frag d/big\n";
  // Guards the substr below: with output shorter than fail, the unsigned subtraction would wrap
  // and substr would throw instead of reporting a failed check.
  ASSERT_GE(out.size(), fail.size()) << out;
  EXPECT_EQ(out.substr(out.size() - fail.size()), fail) << out;
}

TEST_F(ImageTest, DirectoriesSurviveCloseAndReopen) {
  ASSERT_NE(OpenBlank(), nullptr);
  kfix::Capture([&] { EXPECT_EQ(KELPO_MkDir(ctx_, "docs/old"), 0); });
  ASSERT_GE(KELPO_CreateFile(ctx_, "docs/readme"), 0);
  ASSERT_EQ(KELPO_SetFileTime(ctx_, "docs/readme", 123456), 0);
  // No commit came before this, so the directories, the file and its time reach the disk through
  // the close alone.
  ASSERT_EQ(kelpo_close(), 0);

  ASSERT_NE(Open(), nullptr);
  KELPO_STAT st;
  ASSERT_EQ(KELPO_StatFile(ctx_, "docs/old", &st), 0);
  EXPECT_EQ(st.flags, KELPO_FL_DIR);
  ASSERT_EQ(KELPO_StatFile(ctx_, "DOCS/README", &st), 0);
  EXPECT_EQ(st.flags, 0);
  EXPECT_EQ(st.date_time, 123456u);
}

// ---------------------------------------------------------------------------
// Growing and placing the root table
// ---------------------------------------------------------------------------

TEST_F(ImageTest, FullTableGrowsByHalfAndHandsOutTheFirstNewEntry) {
  ASSERT_NE(OpenBlank(), nullptr);
  FillRoot();
  int j = -1;
  // Entries 0 to 62 are taken. Growth adds half the count, rounded down: 63 + 31 = 94, and the new
  // file gets index 63, the first one added.
  std::string out = kfix::Capture([&] { j = KELPO_CreateFile(ctx_, "f63"); });
  EXPECT_EQ(out, "Expand Root 63->94\n");
  EXPECT_EQ(j, 63);
  EXPECT_EQ(ctx_->ents, 94);
  // f63 is linked behind f62, the former end of the root chain, while the other 30 new entries
  // stay blank.
  EXPECT_EQ(E(62).chain, 63u);
  for (int i = 64; i < 94; i++) EXPECT_EQ(E(i).name, "") << i;
}

TEST_F(ImageTest, FindFreeEntryPrefersEntriesFromLastOnwardsThenWraps) {
  ASSERT_NE(OpenBlank(), nullptr);
  FillRoot();
  // f5 and f40 were not committed, so the file on disk does not name them and their entries are
  // free at once. Entries that the disk still names must wait for a commit.
  ASSERT_EQ(KELPO_DeleteFile(ctx_, "f5"), 5);
  ASSERT_EQ(KELPO_DeleteFile(ctx_, "f40"), 40);
  // From 30 the first free entry upwards is 40. From 41 nothing is free up to 62, so the search
  // wraps round and finds 5.
  EXPECT_EQ(KELPO_FindFreeEntry(ctx_, 30), 40);
  EXPECT_EQ(KELPO_FindFreeEntry(ctx_, 41), 5);
  EXPECT_EQ(KELPO_FindFreeEntry(ctx_, 0), 5);  // entry 0 is never handed out
}

TEST_F(ImageTest, TinyTableGrowsByAtLeastOneEntry) {
  kfix::Image img;
  // A table holding just entry 0. Half of 1 rounds down to 0, so without a minimum step the table
  // would not grow at all; from 2, half gives 1 and so 3.
  img.ents = 1;
  ASSERT_NE(Open(&img), nullptr);
  int a = -1, b = -1;
  std::string out = kfix::Capture([&] {
    a = KELPO_CreateFile(ctx_, "a");
    b = KELPO_CreateFile(ctx_, "b");
  });
  EXPECT_EQ(out, "Expand Root 1->2\nExpand Root 2->3\n");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  ASSERT_EQ(kelpo_close(), 0);
  EXPECT_EQ(kfix::ReadHeader(path_).ents, 3u);
}

TEST_F(ImageTest, GrowthDuringANestedCreateKeepsLinksRight) {
  ASSERT_NE(OpenBlank(), nullptr);
  FillRoot();
  int z = -1;
  // The table is full before "p", so the first of three new entries forces the growth in the
  // middle of the call: p gets 63, q 64 and r 65. Links are indices and hold across a move, but a
  // pointer into the old table, kept over the growth, would not.
  kfix::Capture([&] { z = KELPO_CreateFile(ctx_, "p/q/r"); });
  EXPECT_EQ(z, 65);
  EXPECT_EQ(E(63).name, "p");
  EXPECT_EQ(E(63).crc32, 64u);
  EXPECT_EQ(E(64).crc32, 65u);
  EXPECT_EQ(KELPO_LocateFile(ctx_, "p/q/r"), 65);
}

TEST_F(ImageTest, GrownTableStaysInPlaceWhenItIsTheLastSpan) {
  ASSERT_NE(OpenBlank(), nullptr);
  FillRoot();
  kfix::Capture([&] { KELPO_CreateFile(ctx_, "f63"); });
  ASSERT_EQ(KELPO_CommitImage(ctx_), 0);
  EXPECT_EQ(ctx_->offs, 64);
  // The grown table takes 94 * 64 = 6016 bytes from 64 and replaces the span it had on opening, so
  // the old 4032 bytes are not counted twice.
  EXPECT_EQ(kfix::Spans(ctx_),
            (std::vector<Span>{{0, 64, "$head"}, {64, 94 * 64, "<root>"}}));
  EXPECT_EQ(KELPO_FindMinSpan(ctx_, 100), 64u + 94 * 64);  // the next block
  kfix::Header h = kfix::ReadHeader(path_);
  EXPECT_EQ(h.ents, 94u);
  EXPECT_EQ(h.offs, 64u);
  EXPECT_EQ(kfix::ReadFile(path_).size(), 64u + 94 * 64);
  EXPECT_EQ(kfix::ReadEntry(path_, 63).name, "f63");
}

TEST_F(ImageTest, GrownTableMovesByBestFitWhenABlockFollowsIt) {
  ASSERT_NE(OpenBlank(), nullptr);
  // Blocks leave a gap of 7000 at 4196 and one of 6066 at 11206; the grown
  // table needs 6016: best fit takes the smaller gap, not the first.
  KELPO_InsertSpan(ctx_, 4096, 100, "b1");
  // These spans exist in memory only and belong to no entry. They pin down the layout: b1 begins
  // right where the old table ends, so the table cannot grow in place.
  KELPO_InsertSpan(ctx_, 11196, 10, "b2");
  KELPO_InsertSpan(ctx_, 17272, 10, "b3");
  FillRoot();
  kfix::Capture([&] { KELPO_CreateFile(ctx_, "f63"); });
  ASSERT_EQ(KELPO_CommitImage(ctx_), 0);
  EXPECT_EQ(ctx_->offs, 11206);
  EXPECT_EQ(ctx_->ients, 94);
  // The old place of the table, 64 to 4096, has no span any more: it is free once the header
  // points to the new one.
  EXPECT_EQ(kfix::Spans(ctx_),
            (std::vector<Span>{{0, 64, "$head"}, {4096, 100, "b1"},
                               {11196, 10, "b2"}, {11206, 6016, "<root>"},
                               {17272, 10, "b3"}}));
  kfix::Header h = kfix::ReadHeader(path_);
  EXPECT_EQ(h.ents, 94u);
  EXPECT_EQ(h.offs, 11206u);
  EXPECT_EQ(kfix::ReadEntry(path_, 63).name, "f63");
  // Reopening shows that the offset in the header leads to the moved table, f63 included.
  ASSERT_EQ(kelpo_close(), 0);
  ASSERT_NE(Open(), nullptr);
  EXPECT_EQ(KELPO_LocateFile(ctx_, "f63"), 63);
}

TEST_F(ImageTest, GrownTableMovesPastTheLastSpanWhenNoGapFits) {
  ASSERT_NE(OpenBlank(), nullptr);
  KELPO_InsertSpan(ctx_, 4096, 100, "b1");
  FillRoot();
  kfix::Capture([&] { KELPO_CreateFile(ctx_, "f63"); });
  ASSERT_EQ(KELPO_CommitImage(ctx_), 0);
  // b1 ends at 4096 + 100 = 4196 with nothing behind it, so the table goes there and the image
  // ends at 4196 + 6016 = 10212.
  EXPECT_EQ(ctx_->offs, 4196);
  EXPECT_EQ(ctx_->eof, 4196u + 6016);
  // The file was padded up to the table's new place.
  EXPECT_EQ(kfix::ReadFile(path_).size(), 4196u + 6016);
  EXPECT_EQ(kfix::ReadHeader(path_).offs, 4196u);
}

// A grown table with no room below 2 GiB is not written: the header and
// the file stay as they were, and the failure is told as that limit.
TEST_F(ImageTest, GrownTableFindingNoRoomBelowTwoGigabytesIsRefused) {
  ASSERT_NE(OpenBlank(), nullptr);
  FillRoot();
  // Puts f1 to f62 on disk first, so that the bytes read next are the state the refused commit has
  // to leave alone.
  ASSERT_EQ(KELPO_CommitImage(ctx_), 0);
  auto bytes = kfix::ReadFile(path_);
  // The filler runs from the end of the table to 0x7FFFFFF0, 16 bytes short of 2 GiB. It blocks
  // growth in place and leaves no room for the 6016 bytes behind it.
  KELPO_InsertSpan(ctx_, 4096, 0x7FFFFFF0u - 4096, "filler");
  kfix::Capture([&] { KELPO_CreateFile(ctx_, "f63"); });
  std::string out = kfix::Capture([&] { EXPECT_EQ(KELPO_CommitImage(ctx_), -1); });
  EXPECT_NE(out.find("cannot grow past 2 GiB"), std::string::npos) << out;
  ASSERT_NE(KELPO_WriteError(ctx_), nullptr);
  EXPECT_STREQ(KELPO_WriteError(ctx_), std::strerror(EFBIG));
  EXPECT_EQ(kfix::ReadFile(path_), bytes);
  // Closing tries the same write again and reports it, so its output is swallowed here. TearDown
  // then finds ctx_ null.
  kfix::Capture([&] { kelpo_close(); });
}

TEST_F(ImageTest, SpanLabelsOutliveTheMovingTable) {
  kfix::Image img;
  img.entries[0].chain = 1;
  img.entries[1] = {.name = "data.bin", .csize = 8, .offset = 4096};
  img.length = 4104;
  ASSERT_NE(Open(&img), nullptr);
  // Takes every entry that is still free, 2 to 62, so that the next create has to grow the table.
  for (int i = 2; i <= 62; i++)
    ASSERT_GE(KELPO_CreateFile(ctx_, ("g" + std::to_string(i)).c_str()), 0);
  kfix::Capture([&] { KELPO_CreateFile(ctx_, "more"); });  // table moves
  std::vector<Span> s = kfix::Spans(ctx_);
  ASSERT_EQ(s.size(), 3u);
  // The label came from the name in entry 1. If the span pointed into the old table rather than
  // holding its own text, it would be dangling by now.
  EXPECT_EQ(s[2], (Span{4096, 8, "data.bin"}));
}

// ---------------------------------------------------------------------------
// Refusing to write
// ---------------------------------------------------------------------------

TEST_F(ImageTest, BrokenContextWritesNothing) {
  ASSERT_NE(OpenBlank(), nullptr);
  // Leaves a change waiting, so that there is something the commits would write if the broken mark
  // were ignored.
  ASSERT_GE(KELPO_CreateFile(ctx_, "a"), 0);
  std::vector<byte> before = kfix::ReadFile(path_);
  ctx_->broken = 1;
  std::string out = kfix::Capture([&] {
    EXPECT_EQ(KELPO_CommitRoot(ctx_), -1);
    EXPECT_EQ(KELPO_CommitImage(ctx_), -1);
    EXPECT_EQ(kelpo_close(), -1);  // closes and frees all the same
  });
  std::string line = path_ + ": image is damaged; nothing written\n";
  EXPECT_EQ(out, line + line + line);
  EXPECT_EQ(kfix::ReadFile(path_), before);
}

// Each commit runs in a child whose files may not pass 4096 bytes, on a
// blank image that must grow to 6080 bytes to take its grown table. The
// child's exit code says what went wrong (0: the commit gave -1, kept the
// host's reason, and printed `said` with IMG for the image's name).
class WriteErrorTest : public ImageTest {
 protected:
  // Returns the child's exit code: 10 the image did not open, 11 the result was not -1, 12 the
  // output differed, 13 the reason differed. Codes are needed because an assertion that fails in a
  // child process is not recorded in the parent. The blank image is made before the limit applies.
  int InLimitedChild(int (*commit)(KELPO_Context *), bool close_after,
                     const std::string &said) {
    EXPECT_EQ(KELPO_CreateImage(path_.c_str()), 0);
    std::string p = path_;
    return kfix::RunWithFileLimit(4096, [p, commit, close_after, said] {
      KELPO_Init();
      KELPO_Context *c = KELPO_OpenImage(p.c_str());
      if (!c) return 10;
      // The 63rd file grows the table to 94 entries, which would end at 64 + 6016 = 6080, past the
      // limit of 4096.
      for (int i = 1; i <= 63; i++)
        KELPO_CreateFile(c, ("f" + std::to_string(i)).c_str());
      int rc = 0;
      std::string out = kfix::Capture([&] { rc = commit(c); });
      // With close_after false, commit was KELPO_CloseImage and c is already freed, so it must not
      // be touched; the expected text stands in and the check for 13 passes. Otherwise the reason
      // is copied before the close below frees the context.
      std::string why = close_after && KELPO_WriteError(c)
                            ? KELPO_WriteError(c) : "File too large";
      // This close fails on the same write and prints its own message. It is captured apart from
      // out, which must hold the output of commit alone.
      if (close_after) kfix::Capture([&] { KELPO_CloseImage(c); });
      if (rc != -1) return 11;
      std::string want = said;
      if (size_t at = want.find("IMG"); at != std::string::npos)
        want.replace(at, 3, p);
      if (out != want) return 12;
      if (why != "File too large") return 13;
      return 0;
    });
  }
  // The header is written last and the old table is not touched before the
  // file has grown, so the image opens as it was before the commit.
  void ExpectOldImage() {
    kfix::Header h = kfix::ReadHeader(path_);
    EXPECT_EQ(h.ents, 63u);
    EXPECT_EQ(h.offs, 64u);
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(KELPO_LocateFile(ctx_, "f1"), -1);
  }
};

TEST_F(WriteErrorTest, CloseReportsAFailedWrite) {
  // The tested call frees the context itself, hence false for close_after: nothing may use it
  // afterwards.
  EXPECT_EQ(InLimitedChild(KELPO_CloseImage, false,
                           "IMG: cannot write image: File too large\n"),
            0);
  ExpectOldImage();
}

TEST_F(WriteErrorTest, CommitImageReportsAFailedWrite) {
  // A commit says nothing: its caller reports, with KELPO_WriteError.
  EXPECT_EQ(InLimitedChild(KELPO_CommitImage, true, ""), 0);
  ExpectOldImage();
}

TEST_F(WriteErrorTest, CreateImageReportsAFailedWrite) {
  std::string p = path_;
  // 1000 bytes is less than the 4096 of a blank image, so the file can be created but not filled.
  // The limit is set in a child so that it does not bind the rest of the tests.
  int rc = kfix::RunWithFileLimit(1000, [p] {
    std::string out;
    int r = 0;
    out = kfix::Capture([&] { r = KELPO_CreateImage(p.c_str()); });
    return r == -1 && out == p + ": cannot write image\n" ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------------------
// Names and paths
// ---------------------------------------------------------------------------

TEST(ParseName, SplitsOneComponent) {
  struct {
    std::string in;
    std::string comp;
    std::string rest;
  } cases[] = {
      {"abc/def", "abc", "/def"},
      {"abc:def", "abc", ":def"},
      {":x", "", ":x"},
      {"", "", ""},
      {std::string(31, 'q'), std::string(31, 'q'), ""},
      {std::string(32, 'a') + "/z", std::string(26, 'a') + "~37MW", "/z"},
      {std::string(255, 'b'), "", ""},  // only the length is checked below
  };
  for (const auto &c : cases) {
    char obuf[32];
    const char *rest = KELPO_ParseName(c.in.c_str(), obuf);
    ASSERT_NE(rest, nullptr) << c.in;
    EXPECT_EQ(std::string(rest), c.rest) << c.in;
    if (c.in.size() == 255) {
      EXPECT_EQ(std::strlen(obuf), 31u);
    } else {
      EXPECT_EQ(std::string(obuf), c.comp) << c.in;
    }
  }
  char obuf[32];
  // 255 bytes is the longest component accepted; one more gives null rather than a shortened name.
  EXPECT_EQ(KELPO_ParseName(std::string(256, 'b').c_str(), obuf), nullptr);
}

TEST_F(ImageTest, CreatingAPathMakesItsDirectories) {
  ASSERT_NE(OpenBlank(), nullptr);
  // One entry is taken per component, from the root down: x is 1, y is 2, z is 3. The crc32 of a
  // directory leads to its first child, so 1 leads to 2 and 2 to 3.
  EXPECT_EQ(KELPO_CreateFile(ctx_, "x/y/z"), 3);
  EXPECT_EQ(E(0).chain, 1u);
  EXPECT_EQ(E(1).name, "x");
  EXPECT_EQ(E(1).flags, KELPO_FL_DIR);
  EXPECT_EQ(E(1).crc32, 2u);
  EXPECT_EQ(E(2).flags, KELPO_FL_DIR);
  EXPECT_EQ(E(2).crc32, 3u);
  EXPECT_EQ(E(3).name, "z");
  EXPECT_EQ(E(3).flags, 0);
  // Siblings are appended at the end of their chain.
  EXPECT_EQ(KELPO_CreateFile(ctx_, "x/w"), 4);
  EXPECT_EQ(E(2).chain, 4u);
  EXPECT_EQ(KELPO_CreateFile(ctx_, "top"), 5);
  EXPECT_EQ(E(1).chain, 5u);
}

TEST_F(ImageTest, TrailingSlashMakesAnEmptyDirectoryFilledOnDemand) {
  ASSERT_NE(OpenBlank(), nullptr);
  EXPECT_EQ(KELPO_CreateFile(ctx_, "d/"), 1);
  EXPECT_EQ(E(1).flags, KELPO_FL_DIR);
  // 0 marks a directory without children. It cannot be mistaken for a child, because index 0 is
  // the head of the root chain.
  EXPECT_EQ(E(1).crc32, 0u);
  EXPECT_EQ(KELPO_CreateFile(ctx_, "d/f"), 2);
  EXPECT_EQ(E(1).crc32, 2u);
  EXPECT_EQ(E(2).name, "f");
  EXPECT_EQ(E(2).flags, 0);
}

TEST_F(ImageTest, ReservedFirstChildIsClearedBeforeItIsWalked) {
  // Free entries 1 and 2 carry stale bytes; 2 links to an unreachable "f".
  kfix::Image img;
  img.entries[1] = {.name = "", .chain = 9, .flags = 7, .crc32 = 9};
  img.entries[2] = {.name = "", .chain = 7};
  img.entries[7] = {.name = "f", .date_time = 42};
  ASSERT_NE(Open(&img), nullptr);
  // d takes entry 1 and its first child is reserved in entry 2. Were the stale chain of 2 still
  // there, the search for "f" would run on to entry 7 and return 7 as an existing file.
  EXPECT_EQ(KELPO_CreateFile(ctx_, "d/f"), 2);
  EXPECT_EQ(E(1).chain, 0u);
  EXPECT_EQ(E(1).crc32, 2u);
  EXPECT_EQ(E(2).chain, 0u);
  EXPECT_EQ(E(7).date_time, 42u);
}

TEST_F(ImageTest, LocatingIgnoresSlashRunsAndLetterCase) {
  ASSERT_NE(OpenBlank(), nullptr);
  ASSERT_EQ(KELPO_CreateFile(ctx_, "x/y"), 2);
  for (const char *p : {"x/y", "/x//y/", "X/Y", "///x/Y"})
    EXPECT_EQ(KELPO_LocateFile(ctx_, p), 2) << p;
  // Empty paths name no entry, a file has no children, and a colon does not act as a slash even
  // where the names on both sides exist.
  for (const char *p : {"", "/", "x/y/z", "y", "x/yy", "x:y", "x/y:"})
    EXPECT_EQ(KELPO_LocateFile(ctx_, p), -1) << p;
}

TEST_F(ImageTest, LongNamesAreFoundInAnyLetterCase) {
  ASSERT_NE(OpenBlank(), nullptr);
  const std::string lower = "abcdefghijklmnopqrstuvwxyz0123456789.txt";
  std::string upper = lower;
  for (char &ch : upper) ch = (char)std::toupper((unsigned char)ch);
  ASSERT_EQ(KELPO_CreateFile(ctx_, ("dir/" + lower).c_str()), 2);
  // The 40-byte name is stored as its first 22 bytes, a 5-byte tag and the extension: 22 + 5 + 4 =
  // 31. The upper-case spelling must lead to the same tag, or the lookups below would miss and the
  // last create would add a second entry.
  EXPECT_EQ(E(2).name, "abcdefghijklmnopqrstuv~0GJX.txt");
  EXPECT_EQ(KELPO_LocateFile(ctx_, ("dir/" + lower).c_str()), 2);
  EXPECT_EQ(KELPO_LocateFile(ctx_, ("DIR/" + upper).c_str()), 2);
  EXPECT_EQ(KELPO_CreateFile(ctx_, ("dir/" + upper).c_str()), 2);
}

TEST_F(ImageTest, CreatingAnExistingFileResetsItsContentsOnly) {
  kfix::Image img;
  img.entries[0].chain = 1;
  img.entries[1] = {.name = "a", .chain = 2, .date_time = 777, .method = 8,
                    .crc32 = 0x1234, .usize = 50, .csize = 10, .offset = 4096};
  img.entries[2] = {.name = "d", .flags = KELPO_FL_DIR, .crc32 = 3};
  img.entries[3] = {.name = "child"};
  img.length = 4106;
  ASSERT_NE(Open(&img), nullptr);
  EXPECT_EQ(KELPO_CreateFile(ctx_, "A/"), 1);  // the slash changes no kind
  Entry a = E(1);
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.chain, 2u);
  EXPECT_EQ(a.date_time, 777u);
  // OR-ing the fields gives 0 only if each of them is 0, so one check covers the five.
  EXPECT_EQ(a.flags | a.method | a.crc32 | a.usize | a.csize, 0u);
  EXPECT_EQ(a.offset, 0u);
  // Its block goes back to the free space once the image no longer names it.
  EXPECT_EQ(kfix::Spans(ctx_).size(), 3u);
  ASSERT_EQ(KELPO_CommitRoot(ctx_), 0);
  EXPECT_EQ(kfix::Spans(ctx_),
            (std::vector<Span>{{0, 64, "$head"}, {64, 4032, "$root"}}));
  // A directory becomes an empty plain file; its child is cut off.
  EXPECT_EQ(KELPO_CreateFile(ctx_, "d"), 2);
  EXPECT_EQ(E(2).flags, 0);
  EXPECT_EQ(E(2).crc32, 0u);
  EXPECT_EQ(KELPO_LocateFile(ctx_, "d/child"), -1);
}

TEST_F(ImageTest, DeletingUnlinksInEachPosition) {
  kfix::Image img;
  // Entry 0 named: the root chain's head itself can be deleted.
  img.entries[0] = {.name = "head", .chain = 1, .date_time = 5, .csize = 4,
                    .offset = 4096};
  img.entries[1] = {.name = "d", .chain = 3, .flags = KELPO_FL_DIR, .crc32 = 2};
  img.entries[2] = {.name = "only"};
  img.entries[3] = {.name = "m", .chain = 4, .csize = 6, .offset = 4100};
  img.entries[4] = {.name = "last"};
  img.length = 4106;
  ASSERT_NE(Open(&img), nullptr);
  const Entry zero;

  // "only" is the first and last child, so the link to clear is the crc32 of the directory, not a
  // chain; 0 leaves d empty.
  EXPECT_EQ(KELPO_DeleteFile(ctx_, "d/only"), 2);  // heads a sub-directory
  EXPECT_EQ(E(1).crc32, 0u);
  EXPECT_EQ(E(2).name, zero.name);
  EXPECT_EQ(E(2).chain, 0u);

  // Entry 1 precedes m in the root chain, so its chain changes from 3 to 4 and "last" stays
  // reachable.
  EXPECT_EQ(KELPO_DeleteFile(ctx_, "m"), 3);  // has a predecessor
  EXPECT_EQ(E(1).chain, 4u);
  EXPECT_EQ(E(3).name, "");
  EXPECT_EQ(E(3).offset, 0u);

  // Entry 0 cannot be unlinked, since the root chain starts there. It loses its name and block but
  // keeps its chain, without which d and "last" would be lost.
  EXPECT_EQ(KELPO_DeleteFile(ctx_, "head"), 0);  // the root chain's head
  EXPECT_EQ(E(0).name, "");
  EXPECT_EQ(E(0).chain, 1u);
  EXPECT_EQ(E(0).date_time, 5u);
  EXPECT_EQ(E(0).offset, 0u);
  EXPECT_EQ(KELPO_LocateFile(ctx_, "last"), 4);

  // Blocks and entries stay taken while the image still names them, and
  // are free once a commit has written the deletions.
  EXPECT_EQ(kfix::Spans(ctx_).size(), 4u);
  // Entries 2 and 3 are deleted in memory but still named on disk, so the search skips them and
  // gives 5. After the commit below it gives 2.
  EXPECT_EQ(KELPO_FindFreeEntry(ctx_, 1), 5);
  ASSERT_EQ(KELPO_CommitRoot(ctx_), 0);
  EXPECT_EQ(kfix::Spans(ctx_),
            (std::vector<Span>{{0, 64, "$head"}, {64, 4032, "$root"}}));
  EXPECT_EQ(KELPO_FindFreeEntry(ctx_, 1), 2);  // freed entries are reused
}

TEST_F(ImageTest, PathsThroughFilesOrEndingInColonsAreRefused) {
  ASSERT_NE(OpenBlank(), nullptr);
  ASSERT_EQ(KELPO_CreateFile(ctx_, "a"), 1);
  ASSERT_EQ(KELPO_CreateFile(ctx_, "dir/"), 2);
  std::vector<byte> table = Table();
  for (const char *p : {"a/b", "a:b", "dir:x", "dir/x:", "new:b", "new/x:y", ":"}) {
    EXPECT_EQ(KELPO_CreateFile(ctx_, p), -1) << p;
    EXPECT_EQ(KELPO_DeleteFile(ctx_, p), -1) << p;
    EXPECT_EQ(KELPO_LocateFile(ctx_, p), -1) << p;
  }
  EXPECT_EQ(KELPO_DeleteFile(ctx_, ""), -1);
  EXPECT_EQ(KELPO_CreateFile(ctx_, "//"), -1);
  // Paths such as "new/x:y" fail at a late component. The unchanged table shows that no "new"
  // directory was left behind by the refused create.
  EXPECT_EQ(Table(), table);
  EXPECT_EQ(ctx_->ents, 63);
}

TEST_F(ImageTest, OverlongComponentsAndPathsAreRefusedNotCut) {
  ASSERT_NE(OpenBlank(), nullptr);
  std::vector<byte> table = Table();
  std::string c31(31, 'c'), c256(256, 'x');
  std::string deep;  // nine 31-byte levels store as 287 bytes
  // Nine names of 31 bytes and eight slashes: 279 + 8 = 287, over the 255 a stored path may have,
  // although each component is fine by itself.
  for (int i = 0; i < 9; i++) deep += (i ? "/" : "") + c31;
  std::string shortened;  // ten 40-byte components shorten to 319 bytes
  for (int i = 0; i < 10; i++) shortened += "/" + std::string(40, 'a' + i);
  for (const std::string &p : {"d/" + c256, c256 + "/f", deep, shortened}) {
    EXPECT_EQ(KELPO_CreateFile(ctx_, p.c_str()), -1) << p.size();
    EXPECT_EQ(KELPO_LocateFile(ctx_, p.c_str()), -1) << p.size();
  }
  EXPECT_EQ(Table(), table);
  // 255 bytes exactly, as stored, still fit.
  std::string fit = deep.substr(0, 255);
  EXPECT_GE(KELPO_CreateFile(ctx_, fit.c_str()), 0);
}

TEST_F(ImageTest, ForksSitRightAfterTheirFile) {
  ASSERT_NE(OpenBlank(), nullptr);
  ASSERT_EQ(KELPO_CreateFile(ctx_, "f"), 1);
  ASSERT_EQ(KELPO_CreateFile(ctx_, "g"), 2);
  // g does follow f in the chain, but its stored name lacks the "$:" that marks a fork. Without
  // that test an ordinary neighbour would pass for a fork of f.
  EXPECT_EQ(KELPO_LocateFork(ctx_, 1, "g"), -1);  // never the next file
  EXPECT_EQ(KELPO_LocateFork(ctx_, 2, "x"), -1);  // chain ends after it

  // The fork goes between the file and its successor: 1 -> 3 -> 2. The file is therefore found by
  // index alone, and g stays in the root chain.
  int a = KELPO_CreateFork(ctx_, 1, "info");
  EXPECT_EQ(a, 3);
  EXPECT_EQ(E(3).name, "$:info");
  EXPECT_EQ(E(1).chain, 3u);
  EXPECT_EQ(E(3).chain, 2u);
  EXPECT_EQ(KELPO_LocateFork(ctx_, 1, "INFO"), 3);
  EXPECT_EQ(KELPO_LocateFork(ctx_, 1, "other"), -1);
  EXPECT_EQ(KELPO_LocateFork(ctx_, 1, "g"), -1);

  KELPO_SetU32(ctx_->root[3].date_time, 99);
  // Gives the fork a block by hand, a registered span plus matching size and offset, so that the
  // second create has something to drop.
  KELPO_InsertSpan(ctx_, 4096, 10, "fork");
  KELPO_SetU32(ctx_->root[3].csize, 10);
  KELPO_SetU64(ctx_->root[3].offset, 4096);
  EXPECT_EQ(KELPO_CreateFork(ctx_, 1, "info"), 3);  // reused, reset
  EXPECT_EQ(E(3).date_time, 99u);
  EXPECT_EQ(E(3).offset, 0u);
  ASSERT_EQ(KELPO_CommitRoot(ctx_), 0);  // which releases its old block
  EXPECT_EQ(kfix::Spans(ctx_).size(), 2u);

  // Inserted directly behind the file, ahead of the older fork: 1 -> 4 -> 3 -> 2. Finding "info"
  // now means stepping over another fork first.
  EXPECT_EQ(KELPO_CreateFork(ctx_, 1, "second"), 4);  // newest first
  EXPECT_EQ(E(1).chain, 4u);
  EXPECT_EQ(KELPO_LocateFork(ctx_, 1, "info"), 3);
  EXPECT_EQ(KELPO_LocateFile(ctx_, "g"), 2);

  // The "$:" prefix counts towards the 31 bytes of a name: 30 + 2 is too long and refused with the
  // chain unchanged, while 29 + 2 fits exactly. Fork names are not shortened as path components
  // are.
  EXPECT_EQ(KELPO_CreateFork(ctx_, 1, std::string(30, 'n').c_str()), -1);
  EXPECT_EQ(E(1).chain, 4u);
  int n29 = KELPO_CreateFork(ctx_, 1, std::string(29, 'n').c_str());
  EXPECT_EQ(E(n29).name, "$:" + std::string(29, 'n'));
}

TEST_F(ImageTest, StatReportsEntryFields) {
  kfix::Image img;
  img.entries[0].chain = 1;
  img.entries[1] = {.name = "d", .chain = 2, .date_time = 3, .flags = KELPO_FL_DIR,
                    .crc32 = 3};
  img.entries[2] = {.name = "f", .date_time = 11, .method = 8, .crc32 = 0xCAFEBABE,
                    .usize = 300, .csize = 20, .offset = 4096};
  img.entries[3] = {.name = "c"};
  img.length = 4116;
  ASSERT_NE(Open(&img), nullptr);
  KELPO_STAT st;
  ASSERT_EQ(KELPO_StatFile(ctx_, "/d", &st), 0);
  EXPECT_EQ(st.flags, KELPO_FL_DIR);
  // For a directory this field is the index of its first child, entry 3, and no checksum; it is
  // passed on as stored.
  EXPECT_EQ(st.crc32, 3u);
  ASSERT_EQ(KELPO_StatFile(ctx_, "F", &st), 0);
  EXPECT_EQ(st.date_time, 11u);
  EXPECT_EQ(st.method, 8);
  EXPECT_EQ(st.crc32, 0xCAFEBABEu);
  EXPECT_EQ(st.usize, 300u);
  EXPECT_EQ(st.csize, 20u);
  EXPECT_EQ(st.offset, 4096u);

  KELPO_STAT untouched;
  // A fill pattern instead of zeros, so that a failed call that cleared the structure would be
  // noticed too.
  std::memset(&untouched, 0x5A, sizeof untouched);
  KELPO_STAT probe = untouched;
  EXPECT_EQ(KELPO_StatFile(ctx_, "missing", &probe), -1);
  EXPECT_EQ(std::memcmp(&probe, &untouched, sizeof probe), 0);

  EXPECT_EQ(KELPO_SetFileTime(ctx_, "missing", 5), -1);
  EXPECT_EQ(KELPO_SetFileTime(ctx_, "d/c", 5), 0);
  EXPECT_EQ(E(3).date_time, 5u);
}

}  // namespace
