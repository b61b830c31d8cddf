// Replays the crafted streams of fuzz/corpus/inflate under the sanitizers.
// A file named NAME.oOSZ.rRESULT must give RESULT with an output capacity
// of OSZ; any other file there (inputs the fuzzer kept) must simply decode
// or fail without a fault. Both decoders (the stream decoder's fast loop and
// the plain block decoder) must agree byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "inflate.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<byte>;

int PlainDecode(const byte *in, int isz, byte *obuf, int osz) {
  qxunz_ibuf = in;
  qxunz_cse = in + isz;
  qxunz_win = 0;
  for (int k = 0; k < 4 && k < isz; k++) qxunz_win |= (u32)in[k] << (8 * k);
  qxunz_cs = in + 4;
  qxunz_pos = 0;
  qxunz_obuf = qxunz_ct = obuf;
  qxunz_ce = obuf + osz;
  for (;;) {
    int r = QXUNZ_DecodeBlock();
    if (r < 0) return r;
    if (r == 1) break;
  }
  return (int)((qxunz_cs - 4 - in) + (qxunz_pos > 0));
}

TEST(InflateCorpus, EveryCraftedStreamGivesItsResult) {
  fs::path dir = fs::path(KELPO_SOURCE_DIR) / "fuzz" / "corpus" / "inflate";
  std::vector<fs::path> files;
  for (auto &e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  const std::regex named(R"(.*\.o([0-9]+)\.r(-?[0-9]+))");
  int checked = 0;
  for (auto &p : files) {
    SCOPED_TRACE(p.filename().string());
    std::ifstream f(p, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Exactly sized, so any read past the stream is a sanitizer report.
    std::unique_ptr<byte[]> in(new byte[std::max<size_t>(data.size(), 1)]);
    std::copy(data.begin(), data.end(), in.get());
    int isz = (int)data.size();

    std::smatch m;
    std::string name = p.filename().string();
    bool has = std::regex_match(name, m, named);
    int osz = has ? std::stoi(m[1]) : 1 << 20;
    Bytes a(osz), b(osz);
    testing::internal::CaptureStdout();  // table messages of the bad ones
    int ra = QXUNZ_DecodeStream(in.get(), a.data(), isz, osz);
    int rb = PlainDecode(in.get(), isz, b.data(), osz);
    fflush(stdout);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(ra, rb);
    EXPECT_TRUE(a == b) << "fast and plain outputs differ";
    EXPECT_LE(ra, isz);
    if (has) {
      EXPECT_EQ(ra, std::stoi(m[2]));
      checked++;
    }
  }
  EXPECT_GE(checked, 25) << "crafted corpus missing in " << dir;
}

}  // namespace
