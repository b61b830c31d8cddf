// Benchmark data nobody here wrote, chosen at run time on this machine:
// concatenated /usr/include headers, the largest shared library of /usr/lib
// (two levels deep), and random bytes; each at most kCap bytes.
#ifndef KELPO_BENCH_DATA_H
#define KELPO_BENCH_DATA_H

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kelpo.h"

namespace bench_data {

namespace fs = std::filesystem;
using Bytes = std::vector<byte>;

inline constexpr size_t kCap = 16u << 20;  // bytes per data set

inline void Append(Bytes &d, const fs::path &p, size_t cap) {
  std::ifstream f(p, std::ios::binary);
  Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t n = std::min(b.size(), cap - d.size());
  d.insert(d.end(), b.begin(), b.begin() + (long)n);
}

// Every header below /usr/include, in a fixed order.
inline std::vector<fs::path> HeaderPaths() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/include", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && it->path().extension() == ".h")
      files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline Bytes Headers() {
  std::vector<fs::path> files = HeaderPaths();
  Bytes d;
  for (auto &p : files) {
    if (d.size() >= kCap) break;
    Append(d, p, kCap);
  }
  return d;
}

// The shared library in /usr/lib (or one directory below) whose size
// better(size, best size) prefers over every other.
template <typename Better>
fs::path PickLibrary(Better better) {
  fs::path best;
  uintmax_t size = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/lib", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it.depth() > 1) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (it->path().string().find(".so") == std::string::npos) continue;
    uintmax_t s = it->file_size(ec);
    if (!ec && (best.empty() || better(s, size))) size = s, best = it->path();
  }
  return best;
}

inline Bytes Binary() {
  fs::path best = PickLibrary([](uintmax_t s, uintmax_t b) { return s > b; });
  Bytes d;
  if (!best.empty()) Append(d, best, kCap);
  std::fprintf(stderr, "binary: %s\n", best.c_str());
  return d;
}

inline Bytes Random() {
  Bytes d(kCap);
  std::mt19937 g(1);
  for (auto &b : d) b = (byte)g();
  return d;
}

}  // namespace bench_data

#endif
