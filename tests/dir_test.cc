// Directory streams and making directories.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "kelpo.h"

namespace {

using Names = std::vector<std::string>;

// Fixture for one image per test. It owns the context that Open stores in ctx_ and closes it in
// TearDown, which runs before dir_ is destroyed. Call Open once per test: a second call would
// overwrite ctx_ and leave the first context unclosed.
class DirTest : public testing::Test {
 protected:
  void SetUp() override {
    KELPO_Init();
    path_ = dir_.Path("t.img");
  }
  void TearDown() override {
    if (ctx_) KELPO_CloseImage(ctx_);
  }
  KELPO_Context *Open(const kfix::Image &img) {
    EXPECT_TRUE(kfix::WriteImage(path_, img));
    ctx_ = KELPO_OpenImage(path_.c_str());
    return ctx_;
  }
  // Every name the stream gives until its end.
  static Names ReadAll(KELPO_DIR *d) {
    Names out;
    while (char *n = KELPO_ReadDir(d)) out.push_back(n);
    return out;
  }
  Names List(const char *path) {
    KELPO_DIR *d = KELPO_OpenDir(ctx_, path);
    // A marker, so that a directory that does not open can't pass for an empty one, which lists as
    // {}.
    if (!d) return {"<null>"};
    Names n = ReadAll(d);
    KELPO_CloseDir(d);
    return n;
  }

  kfix::TempDir dir_;
  std::string path_;
  KELPO_Context *ctx_ = nullptr;
};

// Root: a, $:fork (of a), sub/ (x, $hidden, y), $meta, b.
kfix::Image SampleImage() {
  // chain holds the index of the next entry in the same directory, and a directory's crc32 that of
  // its first child. The root's list therefore runs 0, 1, 2, 3, 7, 8, and sub's runs 4, 5, 6.
  kfix::Image img;
  img.entries[0].chain = 1;
  img.entries[1] = {.name = "a", .chain = 2};
  img.entries[2] = {.name = "$:fork", .chain = 3};
  img.entries[3] = {.name = "sub", .chain = 7, .flags = KELPO_FL_DIR, .crc32 = 4};
  img.entries[4] = {.name = "x", .chain = 5};
  img.entries[5] = {.name = "$hidden", .chain = 6};
  img.entries[6] = {.name = "y"};
  img.entries[7] = {.name = "$meta", .chain = 8};
  img.entries[8] = {.name = "b"};
  return img;
}

TEST_F(DirTest, RootOpensThroughEmptyAndSlashPaths) {
  ASSERT_NE(Open(SampleImage()), nullptr);
  // Entries 2 and 7 are on the root's chain, but names starting with $ are left out of the
  // listing.
  for (const char *p : {"", "/", "//"}) EXPECT_EQ(List(p), (Names{"a", "sub", "b"})) << p;
  EXPECT_EQ(List("/SUB"), (Names{"x", "y"}));
}

TEST_F(DirTest, FilesAndMissingPathsDoNotOpen) {
  ASSERT_NE(Open(SampleImage()), nullptr);
  // The capture shows that a failed open prints nothing.
  std::string out = kfix::Capture([&] {
    EXPECT_EQ(KELPO_OpenDir(ctx_, "a"), nullptr);
    EXPECT_EQ(KELPO_OpenDir(ctx_, "sub/x"), nullptr);
    EXPECT_EQ(KELPO_OpenDir(ctx_, "nope"), nullptr);
    EXPECT_EQ(KELPO_OpenDir(ctx_, "a:fork"), nullptr);
  });
  EXPECT_EQ(out, "");
}

TEST_F(DirTest, EndIsStickyAndRewindStartsAgain) {
  ASSERT_NE(Open(SampleImage()), nullptr);
  KELPO_DIR *d = KELPO_OpenDir(ctx_, "");
  ASSERT_NE(d, nullptr);
  Names first = ReadAll(d);
  EXPECT_EQ(KELPO_ReadDir(d), nullptr);
  EXPECT_EQ(KELPO_ReadDir(d), nullptr);
  KELPO_RewindDir(d);
  EXPECT_EQ(ReadAll(d), first);
  KELPO_CloseDir(d);

  // The sample fills entries 0 to 8, so the new one gets index 9. The trailing slash makes it a
  // directory.
  ASSERT_EQ(KELPO_CreateFile(ctx_, "e/"), 9);  // an empty directory
  d = KELPO_OpenDir(ctx_, "e");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(KELPO_ReadDir(d), nullptr);
  KELPO_RewindDir(d);
  EXPECT_EQ(KELPO_ReadDir(d), nullptr);
  KELPO_CloseDir(d);
}

TEST_F(DirTest, FullLengthNameIsReturnedWholeAndTerminated) {
  kfix::Image img;
  const std::string n32(32, 'N');  // fills the name field: no NUL on disk
  img.entries[0].chain = 1;
  img.entries[1] = {.name = n32, .chain = 2};
  img.entries[2] = {.name = "next"};
  ASSERT_NE(Open(img), nullptr);
  KELPO_DIR *d = KELPO_OpenDir(ctx_, "/");
  ASSERT_NE(d, nullptr);
  char *n = KELPO_ReadDir(d);
  ASSERT_NE(n, nullptr);
  // With all 32 bytes of the field used, strlen gives 32 only if the stream adds a terminator of
  // its own.
  EXPECT_EQ(std::strlen(n), 32u);
  EXPECT_EQ(std::string(n), n32);
  EXPECT_EQ(ReadAll(d), (Names{"next"}));
  KELPO_CloseDir(d);
}

TEST_F(DirTest, UnnamedEntryEndsTheStream) {
  kfix::Image img;
  img.entries[0].chain = 1;
  img.entries[1] = {.name = "a", .chain = 2};
  img.entries[2] = {.name = "", .chain = 3};
  img.entries[3] = {.name = "b"};
  ASSERT_NE(Open(img), nullptr);
  // b is still linked behind the unnamed entry, so its absence shows that the stream stops there
  // and does not skip ahead.
  EXPECT_EQ(List(""), (Names{"a"}));
}

TEST_F(DirTest, StreamReadsTheTableAfterItGrows) {
  kfix::Image img;
  // Room for the root and one more entry: a takes index 1, and b makes the table grow while d is
  // open. A stream that kept a pointer into the old table would read freed memory.
  img.ents = 2;
  ASSERT_NE(Open(img), nullptr);
  KELPO_DIR *d = KELPO_OpenDir(ctx_, "");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(KELPO_CreateFile(ctx_, "a"), 1);
  // A failed ASSERT in here leaves only the lambda; the test itself goes on.
  kfix::Capture([&] { ASSERT_EQ(KELPO_CreateFile(ctx_, "b"), 2); });  // realloc
  EXPECT_EQ(ReadAll(d), (Names{"a", "b"}));
  KELPO_CloseDir(d);
}

TEST_F(DirTest, MkDirMakesTheWholePathAndSaysSo) {
  ASSERT_NE(Open(kfix::Image()), nullptr);
  // Neither success (0) nor refusal (-1), so a result that was never assigned shows.
  int rc = -2;
  std::string out = kfix::Capture([&] { rc = KELPO_MkDir(ctx_, "a/b/c"); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "Try Create a/b/c/\n");
  for (const char *p : {"a", "a/b", "a/b/c"}) {
    KELPO_STAT st;
    ASSERT_EQ(KELPO_StatFile(ctx_, p, &st), 0) << p;
    EXPECT_EQ(st.flags, KELPO_FL_DIR) << p;
  }
  // An empty list, not the "<null>" marker: c opens and has no entries.
  EXPECT_EQ(List("a/b/c"), Names{});
  EXPECT_EQ(List("a"), Names{"b"});
}

TEST_F(DirTest, MkDirRefusesExistingNamesAndOverlongPaths) {
  ASSERT_NE(Open(SampleImage()), nullptr);
  // A copy of the whole table at 64 bytes an entry. The later comparison reads root and ents
  // again, so an added entry shows as well as a changed one.
  std::vector<byte> before((const byte *)ctx_->root,
                           (const byte *)ctx_->root + ctx_->ents * 64);
  std::string out = kfix::Capture([&] {
    EXPECT_EQ(KELPO_MkDir(ctx_, "a"), -1);      // a file
    EXPECT_EQ(KELPO_MkDir(ctx_, "SUB"), -1);    // a directory
    EXPECT_EQ(KELPO_MkDir(ctx_, "/sub/x"), -1);
    // "%s/" of 255 bytes leaves no room for the NUL.
    EXPECT_EQ(KELPO_MkDir(ctx_, std::string(255, 'm').c_str()), -1);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(std::vector<byte>((const byte *)ctx_->root,
                              (const byte *)ctx_->root + ctx_->ents * 64),
            before);

  out = kfix::Capture([&] {
    EXPECT_EQ(KELPO_MkDir(ctx_, "a/under_file"), -1);  // after its line
  });
  EXPECT_EQ(out, "Try Create a/under_file/\n");
  // The longest path that fits: 254 bytes, the slash and the NUL make 256.
  out = kfix::Capture([&] { EXPECT_EQ(KELPO_MkDir(ctx_, std::string(254, 'm').c_str()), 0); });
  EXPECT_EQ(out, "Try Create " + std::string(254, 'm') + "/\n");
}

}  // namespace
