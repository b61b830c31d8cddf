// Fragmented files through the real kelposh binary: opening, listing,
// exporting, and a damaged fragment.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e.h"
#include "frag_builder.h"

namespace {

std::string Row(const char *name, u32 usize, u32 csize, u32 crc) {
  u32 pct = usize ? 100 - csize * 100 / usize : 0;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-32s %9d %9d %3d%% %08X\n", name,
                (int)usize, (int)csize, (int)pct, crc);
  return buf;
}

std::string AsString(const std::vector<byte> &v) {
  return std::string(v.begin(), v.end());
}

class FragShellTest : public ::testing::Test {
 protected:
  // docs/big.bin: 100,000 bytes in two 64 KiB fragments, the first stored;
  // docs/bad.bin: three deflated 4 KiB fragments, the second damaged.
  void SetUp() override {
    fragfix::ImageBuilder b(dir_.File("f.img"));
    ASSERT_TRUE(b.ok());
    int docs = b.AddDir("docs");
    big_ = fragfix::Text(100000, 5);
    fragfix::FragOpts o;
    o.methods = {0};
    auto ff = b.AddFragmented("big.bin", big_, o, docs);
    big_csize_ = ff.recs[0].csize + ff.recs[1].csize;
    fragfix::FragOpts bad;
    bad.frag_size = 4096;
    bad.corrupt = 1;
    b.AddFragmented("bad.bin", fragfix::Text(3 * 4096, 6), bad, docs);
    ASSERT_TRUE(b.Write());
  }

  e2e::RunResult Shell(const std::string &input) {
    e2e::RunOptions o;
    o.dir = dir_.path();
    o.input = input;
    return e2e::Run({"f.img"}, o);
  }

  e2e::TempDir dir_;
  std::vector<byte> big_;
  u32 big_csize_ = 0;
};

TEST_F(FragShellTest, OpenListAndExport) {
  auto r = Shell("cd docs\nls\nexport big.bin\nquit\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Process Frag docs/big.bin\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Process Frag docs/bad.bin\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Fail Process Frag"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(Row("big.bin", 100000, big_csize_, fragfix::Crc(big_))),
            std::string::npos)
      << r.out;
  EXPECT_EQ(e2e::ReadFile(dir_.File("big.bin")), AsString(big_));

  // The session changed nothing that a second one would notice.
  r = Shell("export docs/big.bin\nquit\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Fail"), std::string::npos) << r.out;
}

TEST_F(FragShellTest, DamagedFragmentIsRefused) {
  auto r = Shell("cd docs\nexport bad.bin\nexport big.bin\nquit\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("KELPO_BufferFragmented: Decode CRC Problem in frag 1"),
            std::string::npos)
      << r.out;
  // Nothing of the damaged file reaches the host; the next file does.
  EXPECT_EQ(e2e::ReadFile(dir_.File("bad.bin")), "");
  EXPECT_EQ(e2e::ReadFile(dir_.File("big.bin")), AsString(big_));
}

}  // namespace
