// Decoder speed against zlib's raw inflate, on the same streams (made by
// zlib deflate level 6) in the same process. Data nobody here wrote, chosen
// at run time: concatenated /usr/include headers, a large binary from
// /usr/lib, random bytes. After the runs a table gives each data set's
// throughput ratio (ours / zlib; above 1 is faster than zlib).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_data.h"
#include "inflate.h"

namespace fs = std::filesystem;
using Bytes = std::vector<byte>;

namespace {

using bench_data::Binary;
using bench_data::Headers;
using bench_data::kCap;
using bench_data::Random;

Bytes ZlibDeflate(const Bytes &data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<byte *>(data.data());
  z.avail_in = (uInt)data.size();
  z.next_out = out.data();
  z.avail_out = (uInt)out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Set {
  Bytes raw, packed;
};

Set &Data(const std::string &name) {
  static std::map<std::string, Set> sets;
  auto it = sets.find(name);
  if (it != sets.end()) return it->second;
  Set s;
  s.raw = name == "headers" ? Headers() : name == "binary" ? Binary() : Random();
  s.packed = ZlibDeflate(s.raw);
  return sets[name] = std::move(s);
}

void Ours(benchmark::State &st, std::string name) {
  Set &s = Data(name);
  Bytes out(s.raw.size());
  for (auto _ : st) {
    int r = QXUNZ_DecodeStream(s.packed.data(), out.data(), (int)s.packed.size(),
                               (int)out.size());
    if (r != (int)s.packed.size()) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  if (out != s.raw) st.SkipWithError("output differs");
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)s.raw.size());
}

void Zlib(benchmark::State &st, std::string name) {
  Set &s = Data(name);
  Bytes out(s.raw.size());
  z_stream z{};
  inflateInit2(&z, -15);
  for (auto _ : st) {
    inflateReset(&z);
    z.next_in = s.packed.data();
    z.avail_in = (uInt)s.packed.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    if (inflate(&z, Z_FINISH) != Z_STREAM_END) st.SkipWithError("zlib failed");
    benchmark::DoNotOptimize(out.data());
  }
  inflateEnd(&z);
  st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)s.raw.size());
}

// Keeps each run's time so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> time;
  std::set<std::string> median;
  void ReportRuns(const std::vector<Run> &runs) override {
    // With --benchmark_repetitions the median stands for the benchmark.
    for (auto &r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        time[r.run_name.str()] = r.GetAdjustedRealTime(), median.insert(r.run_name.str());
      else if (r.run_type == Run::RT_Iteration && !median.count(r.benchmark_name()))
        time[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  const char *names[] = {"headers", "binary", "random"};
  for (const char *n : names) {
    benchmark::RegisterBenchmark((std::string("inflate/ours/") + n).c_str(), Ours, n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("inflate/zlib/") + n).c_str(), Zlib, n)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\n%-10s %12s %12s %18s\n", "data", "raw bytes", "zlib-6 bytes",
         "speed ours/zlib");
  for (const char *n : names) {
    std::string o = std::string("inflate/ours/") + n, z = std::string("inflate/zlib/") + n;
    if (!rep.time.count(o) || !rep.time.count(z)) continue;
    Set &s = Data(n);
    printf("%-10s %12zu %12zu %18.2f\n", n, s.raw.size(), s.packed.size(),
           rep.time[z] / rep.time[o]);
  }
  benchmark::Shutdown();
  return 0;
}
