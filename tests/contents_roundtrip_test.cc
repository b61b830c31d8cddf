// Real contents through handles and back: host header files (or, lacking
// them, this source tree) written in pieces of varying size, the image
// closed and reopened, changed again, and every byte compared. Then damaged
// entries, each refused with one line while the rest of the image reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "cache_fixture.h"
#include "image_fixture.h"
#include "kelpo_internal.h"

namespace fs = std::filesystem;

namespace {

using cfix::Bytes;
using kfix::Capture;

constexpr size_t kMaxFiles = 400;
constexpr uintmax_t kMaxSize = 512 * 1024;

std::vector<byte> Slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<byte>(std::istreambuf_iterator<char>(in), {});
}

// Up to kMaxFiles regular files below root, spread over the sorted list,
// keyed by their relative path.
std::map<std::string, std::vector<byte>> Sample(const fs::path &root) {
  std::vector<fs::path> all;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), root, ec);
    std::string s = rel.generic_string();
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (it->file_size(ec) > kMaxSize || s.size() > 200 ||
        s.find(':') != std::string::npos || s.find("build") == 0 ||
        s[0] == '.')
      continue;
    all.push_back(it->path());
  }
  std::sort(all.begin(), all.end());
  std::map<std::string, std::vector<byte>> out;
  size_t step = std::max<size_t>(1, all.size() / kMaxFiles);
  for (size_t i = 0; i < all.size() && out.size() < kMaxFiles; i += step)
    out["src/" + fs::relative(all[i], root).generic_string()] = Slurp(all[i]);
  return out;
}

class RoundTripTest : public testing::Test {
 protected:
  void SetUp() override { KELPO_Init(); }
  void TearDown() override { Close(); }
  void Close() {
    if (ctx_) {
      EXPECT_EQ(KELPO_CloseImage(ctx_), 0);
    }
    ctx_ = nullptr;
  }
  void Reopen() {
    Close();
    ctx_ = KELPO_OpenImage(img_.c_str());
    ASSERT_NE(ctx_, nullptr);
  }
  void ExpectAll(const std::map<std::string, std::vector<byte>> &files) {
    for (const auto &[name, want] : files) {
      std::vector<byte> got;
      ASSERT_TRUE(cfix::ReadAll(ctx_, name, &got)) << name;
      ASSERT_EQ(got.size(), want.size()) << name;
      ASSERT_TRUE(got == want) << name;
    }
  }
  // No two blocks of the space map overlap.
  void ExpectNoOverlap() {
    auto spans = kfix::Spans(ctx_);
    for (size_t i = 1; i < spans.size(); i++)
      ASSERT_LE(spans[i - 1].offs + spans[i - 1].size, spans[i].offs)
          << spans[i - 1].name << " / " << spans[i].name;
  }

  kfix::TempDir dir_;
  std::string img_ = dir_.Path("t.img");
  KELPO_Context *ctx_ = nullptr;
};

TEST_F(RoundTripTest, RealFilesSurviveReopeningAndRewriting) {
  auto files = Sample("/usr/include");
  if (files.size() < 50) {
    auto more = Sample(KELPO_SOURCE_DIR);
    files.insert(more.begin(), more.end());
  }
  if (files.empty()) GTEST_SKIP() << "no host files to copy";
  ASSERT_EQ(KELPO_CreateImage(img_.c_str()), 0);
  Reopen();
  int i = 0;
  Capture([&] {  // directories and root growth are reported
    for (const auto &[name, data] : files) {
      int piece = 1 + (i++ * 7919) % 20000;
      ASSERT_EQ(cfix::WriteAll(ctx_, name, data, piece), 0) << name;
    }
  });
  ExpectNoOverlap();
  Reopen();
  ExpectAll(files);

  // Grow every third file, shrink every fifth from scratch, rewrite every
  // seventh in place with other bytes of the same length.
  i = 0;
  for (auto &[name, data] : files) {
    i++;
    if (i % 3 == 0) {
      KELPO_FILE *f = KELPO_OpenFile(ctx_, name.c_str(), "a");
      ASSERT_NE(f, nullptr) << name;
      auto tail = cfix::Noise(100 + i, i);
      ASSERT_EQ(KELPO_Write(f, tail.data(), (int)tail.size()), (int)tail.size());
      ASSERT_EQ(KELPO_Close(f), 0);
      data.insert(data.end(), tail.begin(), tail.end());
    } else if (i % 5 == 0) {
      data.resize(data.size() / 4);
      ASSERT_EQ(cfix::WriteAll(ctx_, name, data, 4096), 0) << name;
    } else if (i % 7 == 0 && !data.empty()) {
      KELPO_FILE *f = KELPO_OpenFile(ctx_, name.c_str(), "rb");
      ASSERT_NE(f, nullptr) << name;
      std::reverse(data.begin(), data.end());
      ASSERT_EQ(KELPO_Write(f, data.data(), (int)data.size()), (int)data.size());
      ASSERT_EQ(KELPO_Close(f), 0);
    }
  }
  ExpectNoOverlap();
  ExpectAll(files);  // from the cache
  Reopen();
  ExpectAll(files);  // from the image
  ExpectNoOverlap();
}

// Each damaged entry is refused with one line; its neighbour still reads
// and the refused entry is left as it was.
TEST_F(RoundTripTest, DamagedContentsAreRefusedCleanly) {
  auto text = cfix::Text(3000);
  struct Case {
    const char *what;
    int method;  // of the damaged file
    std::function<void(kfix::Entry &, kfix::Image &)> damage;
    const char *line;  // start of the one line printed
  } cases[] = {
      {"bad checksum", 8, [](kfix::Entry &e, kfix::Image &) { e.crc32 ^= 0x100; },
       "KELPO_GetCache: Decode CRC Problem ("},
      {"cut stream", 8, [](kfix::Entry &e, kfix::Image &) { e.csize /= 2; },
       "KELPO_GetCache: Decode CRC Problem ("},
      {"unknown method", 8, [](kfix::Entry &e, kfix::Image &) { e.method = 5; },
       "KELPO_GetCache: Unknown method 5 (f)"},
      // (A block outside the file refuses the whole image at open:
      // hostile_image_test.)
      {"stored contents longer than the block", 0,
       [](kfix::Entry &e, kfix::Image &) { e.usize += 10; },
       "KELPO_GetCache: Bad sizes"},
      {"inline length 200", 4,
       [](kfix::Entry &e, kfix::Image &) { e.method = 200; },
       "KELPO_GetCache: Bad inline length 200 (f)"},
      {"impossible expansion", 8,
       [](kfix::Entry &e, kfix::Image &) { e.usize = 0x7FFFFFFF; },
       "KELPO_GetCache: Bad sizes"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Close();
    std::vector<byte> data = k.method == 4 ? Bytes("tiny") : text;
    // The damaged file's block is the last one, so "past the end" is real.
    kfix::Image img = cfix::Layout({{"ok", text, 8}, {"f", data, k.method}});
    kfix::Entry &f = img.entries[2];
    k.damage(f, img);
    ASSERT_TRUE(kfix::WriteImage(img_, img));
    Reopen();
    kfix::Entry before = kfix::EntryAt(ctx_, KELPO_LocateFile(ctx_, "f"));
    KELPO_FILE *h = nullptr;
    std::string out = Capture([&] { h = KELPO_OpenFile(ctx_, "f", "rb"); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(out.rfind(k.line, 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // "a" does not reset it either.
    out = Capture([&] { h = KELPO_OpenFile(ctx_, "f", "a"); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    std::vector<byte> got;
    ASSERT_TRUE(cfix::ReadAll(ctx_, "ok", &got));
    EXPECT_EQ(got, text);
    Close();
    Reopen();
    kfix::Entry after = kfix::EntryAt(ctx_, KELPO_LocateFile(ctx_, "f"));
    EXPECT_EQ(after.method, before.method);
    EXPECT_EQ(after.crc32, before.crc32);
    EXPECT_EQ(after.usize, before.usize);
    EXPECT_EQ(after.offset, before.offset);
  }
}

TEST_F(RoundTripTest, AShortReadFailsTheLoad) {
  auto text = cfix::Text(3000);
  for (int method : {0, 8}) {
    SCOPED_TRACE(method);
    Close();
    ASSERT_TRUE(cfix::Build(img_, {{"f", text, method}}));
    Reopen();
    // The host file loses its last bytes after the image was opened.
    auto len = kfix::ReadFile(img_).size();
    ASSERT_EQ(truncate(img_.c_str(), (off_t)len - 10), 0);
    KELPO_FILE *h = nullptr;
    std::string out = Capture([&] { h = KELPO_OpenFile(ctx_, "f", "rb"); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(out, "KELPO_GetCache: Short read (f)\n");
    EXPECT_EQ(KELPO_LookupCache(ctx_, "f"), nullptr);
  }
}

}  // namespace
