// Contents prepared ahead of their commit: an image written through
// KELPO_WritePrepared is byte for byte the one KELPO_Write makes, the commit
// uses the prepared form instead of encoding again, and a form that no
// longer matches the record's contents is never used.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frag_builder.h"
#include "image_fixture.h"
#include "kelpo.h"

extern int (*kelpo_cache_encode)(const byte *, byte *, int, int);

namespace {

int encodes = 0;
int (*real_encode)(const byte *, byte *, int, int) = nullptr;
int CountingEncoder(const byte *i, byte *o, int isz, int osz) {
  encodes++;
  return real_encode(i, o, isz, osz);
}

class Prepared : public ::testing::Test {
 protected:
  void SetUp() override {
    KELPO_Init();
    real_encode = kelpo_cache_encode;
    kelpo_cache_encode = CountingEncoder;
    encodes = 0;
  }
  void TearDown() override { kelpo_cache_encode = real_encode; }

  static KELPO_Prepared Prepare(const std::vector<byte> &data) {
    KELPO_Prepared p;
    p.cap = static_cast<u32>(data.size()) + 16;
    p.contents.reset(static_cast<byte *>(std::malloc(p.cap)));
    if (!data.empty()) std::memcpy(p.contents.get(), data.data(), data.size());
    p.lsize = static_cast<u32>(data.size());
    KELPO_PrepareContents(&p);
    return p;
  }

  // A fresh image holding the files, each written whole in one of two
  // ways; the image's bytes.
  std::vector<byte> Make(const std::string &name,
                         const std::vector<std::vector<byte>> &files,
                         bool prepared) {
    std::string path = dir_.Path(name);
    EXPECT_EQ(KELPO_CreateImage(path.c_str()), 0);
    KELPO_Context *ctx = KELPO_OpenImage(path.c_str());
    EXPECT_NE(ctx, nullptr);
    for (size_t i = 0; i < files.size(); i++) {
      std::string f = "d/f" + std::to_string(i);
      KELPO_FILE *fd = KELPO_OpenFile(ctx, f.c_str(), "wb");
      EXPECT_NE(fd, nullptr);
      if (prepared) {
        KELPO_Prepared p = Prepare(files[i]);
        EXPECT_EQ(KELPO_WritePrepared(fd, &p), (int)files[i].size());
      } else {
        EXPECT_EQ(KELPO_Write(fd, files[i].data(), (int)files[i].size()),
                  (int)files[i].size());
      }
      EXPECT_EQ(KELPO_Close(fd), 0);
    }
    EXPECT_EQ(KELPO_CloseImage(ctx), 0);
    return kfix::ReadFile(path);
  }

  std::string Read(const std::string &image, const char *name) {
    KELPO_Context *ctx = KELPO_OpenImage(dir_.Path(image).c_str());
    std::string out = "<missing>";
    if (KELPO_FILE *fd = KELPO_OpenFile(ctx, name, "rb")) {
      out.clear();
      char buf[4096];
      int n;
      while ((n = KELPO_Read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
      KELPO_Close(fd);
    }
    KELPO_CloseImage(ctx);
    return out;
  }

  kfix::TempDir dir_;
};

TEST_F(Prepared, ImageIsTheOneAPlainWriteMakesAndNothingIsEncodedTwice) {
  std::vector<std::vector<byte>> files = {
      {},                               // dirty, never placed
      fragfix::Text(10, 1),             // below 64: never encoded
      fragfix::Text(63, 2),             //
      std::vector<byte>(64, 'x'),       // the smallest file deflated
      fragfix::Noise(5000, 3),          // stored: deflating saves too little
      fragfix::Text(5000, 4),           //
      fragfix::Text(100000, 5),         // moves past the blocks before it
  };
  std::vector<byte> plain = Make("plain.img", files, false);
  int plain_encodes = encodes;
  encodes = 0;
  std::vector<byte> ahead = Make("ahead.img", files, true);
  EXPECT_EQ(ahead, plain);
  // Preparing encodes each file once; the commits encode nothing more.
  EXPECT_EQ(encodes, plain_encodes);
  EXPECT_EQ(plain_encodes, 4);
}

// A write after the prepared contents makes their form stale, even when
// the file keeps its length; contents that do not make up the whole file
// keep no form at all.
TEST_F(Prepared, ALaterWriteOrAnotherStartIsNeverCommittedFromTheForm) {
  std::string path = dir_.Path("t.img");
  ASSERT_EQ(KELPO_CreateImage(path.c_str()), 0);
  KELPO_Context *ctx = KELPO_OpenImage(path.c_str());
  ASSERT_NE(ctx, nullptr);
  std::vector<byte> a = fragfix::Text(3000, 7), b = fragfix::Text(3000, 8);

  KELPO_FILE *fd = KELPO_OpenFile(ctx, "same.len", "wb");
  KELPO_Prepared pa = Prepare(a);
  ASSERT_EQ(KELPO_WritePrepared(fd, &pa), 3000);
  KELPO_Seek(fd, 0, 0);
  ASSERT_EQ(KELPO_Write(fd, b.data(), 100), 100);
  encodes = 0;
  ASSERT_EQ(KELPO_Close(fd), 0);
  EXPECT_EQ(encodes, 1);

  fd = KELPO_OpenFile(ctx, "appended", "wb");
  ASSERT_EQ(KELPO_Write(fd, "head:", 5), 5);
  KELPO_Prepared pb = Prepare(b);
  ASSERT_EQ(KELPO_WritePrepared(fd, &pb), 3000);
  encodes = 0;
  ASSERT_EQ(KELPO_Close(fd), 0);
  EXPECT_EQ(encodes, 1);
  ASSERT_EQ(KELPO_CloseImage(ctx), 0);

  std::string want(b.begin(), b.begin() + 100);
  want.append(a.begin() + 100, a.end());
  EXPECT_EQ(Read("t.img", "same.len"), want);
  EXPECT_EQ(Read("t.img", "appended"), "head:" + std::string(b.begin(), b.end()));
}

}  // namespace
