// Long sequences of library calls compared with a model of the tree
// (fuzz/ops_harness.h): seeded random sequences, the fuzz target's seeds,
// and the inputs that once found a fault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "kelpo.h"
#include "ops_harness.h"

namespace {

namespace fs = std::filesystem;

// The library's lines (one per directory made, and so on) would drown the
// test's own output.
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  ~Quiet() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, 1);
      close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

kelpo_ops::Outcome RunBytes(const std::vector<uint8_t> &bytes) {
  Quiet q;
  return kelpo_ops::RunTemp(bytes.data(), bytes.size());
}

std::vector<uint8_t> ReadFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// About 600 steps each.
TEST(OpsModel, SeededSequencesAgreeWithTheModel) {
  for (uint32_t seed = 1; seed <= 12; seed++) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(3000);
    for (uint8_t &b : bytes) b = (uint8_t)rng();
    kelpo_ops::Outcome out = RunBytes(bytes);
    EXPECT_EQ(out.fault, "") << "seed " << seed;
    EXPECT_GT(out.steps, 100) << "seed " << seed;
  }
}

// Every input under fuzz/corpus/ops (the seeds) and fuzz/regress/ops (inputs
// that found a fault, each named for it).
TEST(OpsModel, SavedInputsAgreeWithTheModel) {
  int n = 0;
  for (const char *sub : {"fuzz/corpus/ops", "fuzz/regress/ops"}) {
    fs::path dir = fs::path(KELPO_SOURCE_DIR) / sub;
    if (!fs::is_directory(dir)) continue;
    for (const auto &e : fs::directory_iterator(dir)) {
      if (!e.is_regular_file() || e.path().filename() == "README") continue;
      kelpo_ops::Outcome out = RunBytes(ReadFile(e.path()));
      EXPECT_EQ(out.fault, "") << e.path();
      n++;
    }
  }
  EXPECT_GT(n, 0);
}

// Deleting a directory takes its files along: a file of the same path
// made later starts empty, and what a handle left open below it writes
// reaches nothing (its close is no failure).
TEST(OpsModel, FilesOfADeletedDirectoryAreNotFoundAgain) {
  kfix::TempDir dir;
  std::string img = dir.Path("t.img");
  KELPO_Init();
  ASSERT_EQ(KELPO_CreateImage(img.c_str()), 0);
  KELPO_Context *ctx = KELPO_OpenImage(img.c_str());
  ASSERT_NE(ctx, nullptr);
  KELPO_FILE *f = KELPO_OpenFile(ctx, "D/f", "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(KELPO_Write(f, "old", 3), 3);
  ASSERT_EQ(KELPO_Close(f), 0);
  KELPO_FILE *open = KELPO_OpenFile(ctx, "d/G", "wb");
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(KELPO_Write(open, "lost", 4), 4);

  EXPECT_GE(KELPO_DeleteFile(ctx, "D"), 0);
  EXPECT_EQ(KELPO_Close(open), 0);
  EXPECT_EQ(KELPO_MkDir(ctx, "D"), 0);
  EXPECT_EQ(KELPO_OpenFile(ctx, "D/f", "rb"), nullptr);
  EXPECT_EQ(KELPO_OpenFile(ctx, "D/g", "rb"), nullptr);
  KELPO_FILE *again = KELPO_OpenFile(ctx, "D/f", "a");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(KELPO_Tell(again), 0u);
  EXPECT_EQ(KELPO_Write(again, "new", 3), 3);
  EXPECT_EQ(KELPO_Close(again), 0);
  EXPECT_EQ(KELPO_CommitImage(ctx), 0);
  ASSERT_EQ(KELPO_CloseImage(ctx), 0);

  ctx = KELPO_OpenImage(img.c_str());
  ASSERT_NE(ctx, nullptr);
  KELPO_FILE *r = KELPO_OpenFile(ctx, "D/f", "rb");
  ASSERT_NE(r, nullptr);
  char buf[8] = {};
  EXPECT_EQ(KELPO_Read(r, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "new");
  KELPO_Close(r);
  EXPECT_EQ(KELPO_OpenFile(ctx, "D/g", "rb"), nullptr);
  KELPO_CloseImage(ctx);
}

}  // namespace
