// Encoder speed and size against libdeflate (level 6, when built with it)
// and zlib (raw deflate, level 6), side by side in one process:
//  - tree: every regular file under /usr/include compressed on its own, as
//    the library compresses the files of an image;
//  - text: /usr/include headers one after another, 50 MB;
//  - binary: a shared library of about 30 MB from /usr/lib;
//  - random: 16 MB of random bytes.
// Each round runs every encoder over a whole data set in turn, in an order
// that rotates from round to round, each timed by its thread's CPU time;
// the medians of the rounds are reported. The tree is also measured with
// the encoders taking turns file by file (tree/f).
// The summary prints each peer's time over ours (above 1: we are faster),
// as the median of the rounds' ratios and as the ratio of the best rounds
// (on a shared machine a busy spell only ever slows a round down), and the
// compressed sizes. Every stream of ours is checked by decoding it.
//
//   deflate_bench [--rounds=N] [--tree=DIR] [--tree-mb=N] [--only=NAME,...]
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "deflate.h"
#include "inflate.h"

#ifdef KELPO_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<byte>;

Bytes ReadFile(const fs::path &p, size_t limit = SIZE_MAX) {
  std::ifstream f(p, std::ios::binary);
  std::error_code ec;
  uintmax_t size = fs::file_size(p, ec);
  if (ec) return {};
  Bytes v(static_cast<size_t>(std::min<uintmax_t>(size, limit)));
  f.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(v.size()));
  v.resize(static_cast<size_t>(f.gcount()));
  return v;
}

std::vector<fs::path> Files(const std::string &dir, bool headers_only) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    if (headers_only && it->path().extension() != ".h") continue;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Bytes> Tree(const std::string &dir, size_t limit) {
  std::vector<Bytes> out;
  size_t total = 0;
  for (const fs::path &p : Files(dir, false)) {
    if (total >= limit) break;
    Bytes v = ReadFile(p);
    if (v.empty() || v.size() > (size_t{1} << 30)) continue;
    total += v.size();
    out.push_back(std::move(v));
  }
  return out;
}

Bytes Text(size_t size) {
  Bytes out;
  for (const fs::path &p : Files("/usr/include", true)) {
    if (out.size() >= size) break;
    Bytes v = ReadFile(p, size - out.size());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// The shared library nearest 30 MB in size (its first 30 MB if larger).
Bytes Binary(std::string *name) {
  constexpr uintmax_t kWant = 30u << 20;
  fs::path best;
  uintmax_t best_gap = UINTMAX_MAX;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/lib", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    if (it->path().string().find(".so") == std::string::npos) continue;
    uintmax_t s = it->file_size(ec);
    if (ec || s < (4u << 20)) continue;
    uintmax_t gap = s > kWant ? s - kWant : kWant - s;
    if (gap < best_gap) best_gap = gap, best = it->path();
  }
  *name = best.string();
  return best.empty() ? Bytes{} : ReadFile(best, kWant);
}

Bytes Random(size_t size) {
  Bytes v(size);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t x = rng();
    std::memcpy(&v[i], &x, 8);
  }
  return v;
}

// One encoder: compresses in into out (room for twice the input and a
// little), returns the stream's size or a negative value.
struct Encoder {
  std::string name;
  std::function<long(const Bytes &in, Bytes &out)> run;
};

long Ours(const Bytes &in, Bytes &out) {
  return QXZ2_EncodeStream(in.data(), out.data(), static_cast<int>(in.size()),
                           static_cast<int>(out.size()));
}

struct Zlib {
  z_stream z{};
  Zlib() { deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
  ~Zlib() { deflateEnd(&z); }
  long operator()(const Bytes &in, Bytes &out) {
    deflateReset(&z);
    z.next_in = const_cast<byte *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return -1;
    return static_cast<long>(z.total_out);
  }
};

#ifdef KELPO_HAVE_LIBDEFLATE
struct Libdeflate {
  libdeflate_compressor *c = libdeflate_alloc_compressor(6);
  ~Libdeflate() { libdeflate_free_compressor(c); }
  long operator()(const Bytes &in, Bytes &out) {
    size_t n = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(),
                                           out.size());
    return n ? static_cast<long>(n) : -1;
  }
};
#endif

bool Decodes(const Bytes &in, const Bytes &stream, long n) {
  Bytes back(in.size() + 1);
  int used = QXUNZ_DecodeStream(stream.data(), back.data(), static_cast<int>(n),
                                static_cast<int>(back.size()));
  back.resize(in.size());
  return used == n && back == in;
}

// The thread's CPU time: on a shared machine, time spent descheduled is
// not the encoder's.
double Now() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Result {
  double seconds;
  double vs_ours;  // median over the rounds of this encoder's time over ours
  double vs_ours_best;  // its best round's time over our best round's
  size_t bytes;
};

// Median seconds of each encoder over the whole set, the median of its
// per-round ratio to ours (a round's ratio holds up better than a ratio of
// medians when the machine's load drifts), and its total output.
//
// Each round times every encoder over the whole set, in an order that
// turns from round to round, as an encoder runs when it is used: one file
// after another with its own tables in the cache. With per_file the
// encoders instead take turns on every input, so that each one meets its
// tables cooled by the others' (a larger index loses more there).
std::vector<Result> Measure(const std::vector<Encoder> &encs,
                            const std::vector<Bytes> &set, int rounds,
                            bool per_file) {
  size_t biggest = 0;
  for (const Bytes &b : set) biggest = std::max(biggest, b.size());
  Bytes out(biggest * 2 + 1024);
  std::vector<std::vector<double>> times(encs.size());
  std::vector<Result> res(encs.size(), {0, 0, 0, 0});
  for (size_t e = 0; e < encs.size(); e++) {  // check and warm up
    size_t total = 0;
    for (const Bytes &in : set) {
      long n = encs[e].run(in, out);
      if (n < 0) {
        std::fprintf(stderr, "%s failed\n", encs[e].name.c_str());
        std::exit(1);
      }
      if (e == 0 && !Decodes(in, out, n)) {
        std::fprintf(stderr, "our stream does not decode\n");
        std::exit(1);
      }
      total += static_cast<size_t>(n);
    }
    res[e].bytes = total;
  }
  const size_t n = encs.size();
  for (int r = 0; r < rounds; r++) {
    std::vector<double> sum(n, 0.0);
    if (per_file) {
      for (size_t i = 0; i < set.size(); i++) {
        for (size_t k = 0; k < n; k++) {
          size_t e = (k + i + static_cast<size_t>(r)) % n;
          const double t0 = Now();
          encs[e].run(set[i], out);
          sum[e] += Now() - t0;
        }
      }
    } else {
      for (size_t k = 0; k < n; k++) {
        size_t e = (k + static_cast<size_t>(r)) % n;
        const double t0 = Now();
        for (const Bytes &in : set) encs[e].run(in, out);
        sum[e] = Now() - t0;
      }
    }
    for (size_t e = 0; e < n; e++) times[e].push_back(sum[e]);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (size_t e = 0; e < encs.size(); e++) {
    std::vector<double> ratio;
    for (int r = 0; r < rounds; r++) ratio.push_back(times[e][r] / times[0][r]);
    res[e].vs_ours = median(ratio);
    res[e].seconds = median(times[e]);
    res[e].vs_ours_best = *std::min_element(times[e].begin(), times[e].end()) /
                          *std::min_element(times[0].begin(), times[0].end());
  }
  return res;
}

bool Wanted(const std::string &only, const std::string &name) {
  if (only.empty()) return true;
  return ("," + only + ",").find("," + name + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 5;
  std::string tree = "/usr/include", only;
  size_t tree_limit = SIZE_MAX;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
    else if (a.rfind("--tree=", 0) == 0) tree = a.substr(7);
    else if (a.rfind("--tree-mb=", 0) == 0)
      tree_limit = static_cast<size_t>(std::atol(a.c_str() + 10)) << 20;
    else if (a.rfind("--only=", 0) == 0) only = a.substr(7);
    else {
      std::fprintf(stderr,
                   "usage: %s [--rounds=N] [--tree=DIR] [--tree-mb=N] "
                   "[--only=tree,text,binary,random]\n", argv[0]);
      return 2;
    }
  }

  Zlib zlib;
  std::vector<Encoder> encs = {{"ours", Ours}};
#ifdef KELPO_HAVE_LIBDEFLATE
  Libdeflate ld;
  encs.push_back({"libdeflate6", std::ref(ld)});
#endif
  encs.push_back({"zlib6", std::ref(zlib)});

  struct Set {
    std::string name;
    std::shared_ptr<const std::vector<Bytes>> data;
    bool per_file = false;
  };
  auto one = [](Bytes b) {
    return std::make_shared<const std::vector<Bytes>>(1, std::move(b));
  };
  std::vector<Set> sets;
  std::string binary;
  if (Wanted(only, "tree")) {
    auto files = std::make_shared<const std::vector<Bytes>>(Tree(tree, tree_limit));
    sets.push_back({"tree", files});
    sets.push_back({"tree/f", files, true});
  }
  if (Wanted(only, "text")) sets.push_back({"text", one(Text(50u << 20))});
  if (Wanted(only, "binary")) sets.push_back({"binary", one(Binary(&binary))});
  if (Wanted(only, "random")) sets.push_back({"random", one(Random(16u << 20))});
  if (!binary.empty()) std::printf("binary: %s\n", binary.c_str());
  if (Wanted(only, "tree"))
    std::printf("tree/f: the same files, the encoders taking turns on every file\n");

  std::printf("%-7s %6s %9s", "data", "files", "MB");
  for (const Encoder &e : encs) std::printf(" %12s", (e.name + " MB/s").c_str());
  for (size_t e = 1; e < encs.size(); e++)
    std::printf(" %14s", ("vs " + encs[e].name).c_str());
  for (size_t e = 1; e < encs.size(); e++)
    std::printf(" %14s", ("best " + encs[e].name).c_str());
  std::printf("   sizes (%%)");
  for (const Encoder &e : encs) std::printf(" %s", e.name.c_str());
  std::printf("\n");
  for (const Set &s : sets) {
    size_t total = 0;
    for (const Bytes &b : *s.data) total += b.size();
    if (!total) continue;
    std::vector<Result> r = Measure(encs, *s.data, rounds, s.per_file);
    double mb = static_cast<double>(total) / (1 << 20);
    std::printf("%-7s %6zu %9.1f", s.name.c_str(), s.data->size(), mb);
    for (const Result &x : r) std::printf(" %12.1f", mb / x.seconds);
    for (size_t e = 1; e < r.size(); e++)
      std::printf(" %14.2f", r[e].vs_ours);
    for (size_t e = 1; e < r.size(); e++)
      std::printf(" %14.2f", r[e].vs_ours_best);
    std::printf("  ");
    for (const Result &x : r)
      std::printf(" %6.2f", 100.0 * static_cast<double>(x.bytes) / static_cast<double>(total));
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
