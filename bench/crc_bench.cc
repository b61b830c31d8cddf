// CRC-32 speed against zlib's crc32, side by side in one process, on data
// chosen at run time: concatenated /usr/include headers, the largest shared
// library of /usr/lib and random bytes, each as one long buffer and as the
// 1 KiB and 16 KiB pieces the shell copies files in. Our register is the
// complement of the published CRC, so every run also checks that ~ours
// equals zlib's. The summary prints each pair's throughput ratio (ours over
// zlib's; above 1 is faster).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_data.h"
#include "kelpo.h"

namespace fs = std::filesystem;
using Bytes = std::vector<byte>;

namespace {

using bench_data::Binary;
using bench_data::Headers;
using bench_data::kCap;
using bench_data::Random;

Bytes &Data(const std::string &name) {
  static std::map<std::string, Bytes> sets;
  auto it = sets.find(name);
  if (it != sets.end()) return it->second;
  Bytes d = name == "headers" ? Headers() : name == "binary" ? Binary() : Random();
  return sets[name] = std::move(d);
}

// The buffer in pieces of `piece` bytes, each piece's register carried on.
void Ours(benchmark::State &st, std::string name, size_t piece) {
  Bytes &d = Data(name);
  u32 r = 0;
  for (auto _ : st) {
    r = 0xFFFFFFFFu;
    for (size_t at = 0; at < d.size(); at += piece)
      r = KELPO_CRC32(d.data() + at, (int)std::min(piece, d.size() - at), r);
    benchmark::DoNotOptimize(r);
  }
  uLong z = crc32(0, d.data(), (uInt)d.size());
  if ((u32)~r != (u32)z) st.SkipWithError("checksum differs from zlib's");
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)d.size());
}

void Zlib(benchmark::State &st, std::string name, size_t piece) {
  Bytes &d = Data(name);
  for (auto _ : st) {
    uLong z = crc32(0, nullptr, 0);
    for (size_t at = 0; at < d.size(); at += piece)
      z = crc32(z, d.data() + at, (uInt)std::min(piece, d.size() - at));
    benchmark::DoNotOptimize(z);
  }
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)d.size());
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> time;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (auto &r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        time[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

std::string Label(const char *who, const char *data, size_t piece) {
  return std::string("crc32/") + who + "/" + data + "/" +
         (piece >= kCap ? std::string("whole") : std::to_string(piece));
}

}  // namespace

int main(int argc, char **argv) {
  const char *names[] = {"headers", "binary", "random"};
  const size_t pieces[] = {kCap, 16384, 1024};
  for (const char *n : names)
    for (size_t p : pieces) {
      benchmark::RegisterBenchmark(Label("ours", n, p).c_str(), Ours, n, p)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(Label("zlib", n, p).c_str(), Zlib, n, p)
          ->Unit(benchmark::kMillisecond);
    }
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\n%-10s %8s %12s %18s\n", "data", "piece", "bytes", "speed ours/zlib");
  for (const char *n : names)
    for (size_t p : pieces) {
      std::string o = Label("ours", n, p), z = Label("zlib", n, p);
      if (!rep.time.count(o) || !rep.time.count(z)) continue;
      printf("%-10s %8s %12zu %18.2f\n", n,
             p >= kCap ? "whole" : std::to_string(p).c_str(), Data(n).size(),
             rep.time[z] / rep.time[o]);
    }
  benchmark::Shutdown();
  return 0;
}
