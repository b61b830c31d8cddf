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
#include <string>
#include <vector>

#include "inflate.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<byte>;

// Reads ".oOSZ.rRESULT" at the end of a file name.
bool ParseName(const std::string &name, int &osz, int &result) {
  size_t r = name.rfind(".r"), o = name.rfind(".o", r);
  if (r == std::string::npos || o == std::string::npos) return false;
  std::string os = name.substr(o + 2, r - o - 2), rs = name.substr(r + 2);
  auto digits = [](const std::string &t, bool sign) {
    size_t i = sign && !t.empty() && t[0] == '-' ? 1 : 0;
    if (i == t.size() || t.size() > 9) return false;
    for (; i < t.size(); i++)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  if (!digits(os, false) || !digits(rs, true)) return false;
  osz = std::stoi(os);
  result = std::stoi(rs);
  return true;
}


TEST(InflateCorpus, EveryCraftedStreamGivesItsResult) {
  fs::path dir = fs::path(KELPO_SOURCE_DIR) / "fuzz" / "corpus" / "inflate";
  std::vector<fs::path> files;
  for (auto &e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  int checked = 0;
  for (auto &p : files) {
    SCOPED_TRACE(p.filename().string());
    std::ifstream f(p, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Exactly sized, so any read past the stream is a sanitizer report.
    std::unique_ptr<byte[]> in(new byte[std::max<size_t>(data.size(), 1)]);
    std::copy(data.begin(), data.end(), in.get());
    int isz = (int)data.size();

    int osz = 1 << 20, want = 0;
    bool has = ParseName(p.filename().string(), osz, want);
    Bytes a(osz), b(osz);
    testing::internal::CaptureStdout();  // table messages of the bad ones
    int ra = QXUNZ_DecodeStream(in.get(), a.data(), isz, osz);
    int rb = QXUNZ_DecodeStreamRef(in.get(), b.data(), isz, osz);
    fflush(stdout);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(ra, rb);
    EXPECT_TRUE(a == b) << "fast and plain outputs differ";
    EXPECT_LE(ra, isz);
    if (has) {
      EXPECT_EQ(ra, want);
      checked++;
    }
  }
  EXPECT_GE(checked, 25) << "crafted corpus missing in " << dir;
}

}  // namespace
