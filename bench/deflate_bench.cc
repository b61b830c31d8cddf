// Encoder speed and size against zlib's raw deflate at level 6, run side by
// side in one process on data chosen at run time: concatenated headers from
// /usr/include, the largest shared library in /usr/lib, and random bytes.
// After the runs a summary prints each pair's throughput ratio (ours over
// zlib's, above 1 is faster) and both compressed sizes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "deflate.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<byte>;

constexpr size_t kCorpus = 8u << 20;

void Append(Bytes *out, const fs::path &p, size_t limit) {
  std::ifstream f(p, std::ios::binary);
  Bytes buf(std::min<size_t>(limit - out->size(), 1u << 20));
  while (f && out->size() < limit) {
    f.read(reinterpret_cast<char *>(buf.data()),
           static_cast<std::streamsize>(std::min(buf.size(), limit - out->size())));
    out->insert(out->end(), buf.begin(), buf.begin() + f.gcount());
  }
}

Bytes Headers() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/include", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && it->path().extension() == ".h")
      files.push_back(it->path());
  std::sort(files.begin(), files.end());
  Bytes out;
  for (auto &p : files) {
    if (out.size() >= kCorpus) break;
    Append(&out, p, kCorpus);
  }
  return out;
}

Bytes LargestLibrary() {
  fs::path best;
  uintmax_t size = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/lib", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (it->path().string().find(".so") == std::string::npos) continue;
    uintmax_t s = it->file_size(ec);
    if (!ec && s > size) size = s, best = it->path();
  }
  Bytes out;
  if (!best.empty()) Append(&out, best, kCorpus);
  std::fprintf(stderr, "binary: %s\n", best.c_str());
  return out;
}

Bytes RandomBytes() {
  std::mt19937 rng(42);
  Bytes out(4u << 20);
  for (auto &b : out) b = static_cast<byte>(rng());
  return out;
}

const std::map<std::string, Bytes> &Corpora() {
  static const std::map<std::string, Bytes> c = {
      {"headers", Headers()}, {"binary", LargestLibrary()}, {"random", RandomBytes()}};
  return c;
}

std::map<std::string, double> sizes;

int ZlibDeflate(const Bytes &in, Bytes *out) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  z.next_in = const_cast<byte *>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  deflate(&z, Z_FINISH);
  int n = static_cast<int>(z.total_out);
  deflateEnd(&z);
  return n;
}

void BM_Ours(benchmark::State &st, const std::string &name) {
  const Bytes &in = Corpora().at(name);
  Bytes out(in.size() * 2 + 1024);
  int n = 0;
  for (auto _ : st) {
    n = QXZ2_EncodeStream(in.data(), out.data(), static_cast<int>(in.size()),
                          static_cast<int>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.counters["out_bytes"] = n;
  st.counters["ratio_pct"] = 100.0 * n / static_cast<double>(in.size());
  sizes["ours/" + name] = n;
}

void BM_Zlib6(benchmark::State &st, const std::string &name) {
  const Bytes &in = Corpora().at(name);
  Bytes out(in.size() * 2 + 1024);
  int n = 0;
  for (auto _ : st) {
    n = ZlibDeflate(in, &out);
    benchmark::DoNotOptimize(n);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.counters["out_bytes"] = n;
  st.counters["ratio_pct"] = 100.0 * n / static_cast<double>(in.size());
  sizes["zlib6/" + name] = n;
}

// Collects the time per byte of every run for the closing summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  for (const char *name : {"headers", "binary", "random"}) {
    benchmark::RegisterBenchmark((std::string("ours/") + name).c_str(), BM_Ours,
                                 std::string(name))->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("zlib6/") + name).c_str(), BM_Zlib6,
                                 std::string(name))->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  Summary rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n%-8s %10s %12s %12s %12s\n", "data", "size", "ours", "zlib6",
              "speed ratio");
  for (const char *name : {"headers", "binary", "random"}) {
    std::string o = std::string("ours/") + name, z = std::string("zlib6/") + name;
    if (!rep.ns.count(o) || !rep.ns.count(z)) continue;
    std::printf("%-8s %10zu %12.0f %12.0f %12.2f\n", name, Corpora().at(name).size(),
                sizes[o], sizes[z], rep.ns[z] / rep.ns[o]);
  }
  return 0;
}
