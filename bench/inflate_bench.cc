// Decoder speed against libdeflate's decompressor and zlib's raw inflate,
// on the same streams in the same process, one core. Data nobody here
// wrote, chosen at run time:
//   tree/zlib6, tree/ours  every .h file under /usr/include as its own
//                          stream, made by zlib level 6 and by our encoder
//   text                   50 MB of /usr/include files end to end (zlib 6)
//   binary                 the shared library of /usr/lib nearest 30 MB
//   random                 16 MB of random bytes (zlib 6: stored blocks)
// Times are the thread's CPU time. Each round times every decoder over a whole data set, in an order that
// turns from round to round; the ratios (ours / peer, in speed: above 1 is
// faster than the peer) are the medians of the rounds' ratios, and again
// the ratios of the best rounds (on a shared machine a busy spell only
// ever slows a round down).
//
//   inflate_bench [--rounds=N] [--filter=SUBSTRING] [--tree-mb=N] [--build=N]
//                 [--portable] [--only=ours|libdeflate|zlib]
// (--build: our decoder's fast loop at most build N, 0 portable, 1 BMI2,
// 2 AVX-512BW, the default being the best the CPU has; --portable is
// --build=0; --only: one decoder alone, to profile it)
#include <zlib.h>

#ifdef KELPO_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_data.h"
#include "deflate.h"
#include "inflate.h"

namespace fs = std::filesystem;
using Bytes = std::vector<byte>;

namespace {

struct Set {
  std::string name;
  std::vector<Bytes> raw, packed;
  size_t raw_bytes = 0, packed_bytes = 0;
};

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

// Our encoder, given room for a stream of stored blocks; empty on failure.
Bytes OurDeflate(const Bytes &data) {
  Bytes out(data.size() + data.size() / 8 + 1024);
  int n = QXZ2_EncodeStream(data.data(), out.data(), (int)data.size(),
                            (int)out.size());
  out.resize(n > 0 ? (size_t)n : 0);
  return out;
}

std::vector<fs::path> Headers() { return bench_data::HeaderPaths(); }

Bytes Read(const fs::path &p, size_t cap) {
  Bytes d;
  bench_data::Append(d, p, cap);
  return d;
}

Bytes Text(size_t cap) {
  Bytes d;
  std::error_code ec;
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator("/usr/include", ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (auto &p : files) {
    if (d.size() >= cap) break;
    bench_data::Append(d, p, cap);
  }
  return d;
}

fs::path NearestLibrary(uintmax_t want) {
  auto gap = [want](uintmax_t s) { return s > want ? s - want : want - s; };
  return bench_data::PickLibrary(
      [&](uintmax_t s, uintmax_t best) { return gap(s) < gap(best); });
}

void Add(Set &s, Bytes raw, Bytes packed) {
  s.raw_bytes += raw.size();
  s.packed_bytes += packed.size();
  s.raw.push_back(std::move(raw));
  s.packed.push_back(std::move(packed));
}

// A decoder over a whole set: false if a stream did not give its bytes.
struct Decoder {
  std::string name;
  std::function<bool(const Bytes &in, Bytes &out)> run;
};

bool Pass(const Decoder &d, const Set &s, std::vector<Bytes> &outs) {
  bool ok = true;
  for (size_t i = 0; i < s.packed.size(); i++) ok &= d.run(s.packed[i], outs[i]);
  return ok;
}

// The thread's CPU time: on a shared machine, time spent descheduled is
// not the decoder's.
double Now() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 15;
  size_t tree_mb = 64;
  std::string filter, only;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, atoi(a.c_str() + 9));
    } else if (a.rfind("--filter=", 0) == 0) {
      filter = a.substr(9);
    } else if (a.rfind("--only=", 0) == 0) {
      only = a.substr(7);
    } else if (a == "--portable") {
      QXUNZ_UseBuild(0);
    } else if (a.rfind("--build=", 0) == 0) {
      printf("build: %d\n", QXUNZ_UseBuild(atoi(a.c_str() + 8)));
    } else if (a.rfind("--tree-mb=", 0) == 0) {
      tree_mb = (size_t)std::max(1, atoi(a.c_str() + 10));
    } else {
      fprintf(stderr,
              "usage: %s [--rounds=N] [--filter=SUBSTRING] [--tree-mb=N] [--build=N]\n"
              "       [--portable]\n"
              "       [--only=ours|libdeflate|zlib]\n",
              argv[0]);
      return 2;
    }
  }
  auto wanted = [&](const char *n) {
    return filter.empty() || std::string(n).find(filter) != std::string::npos;
  };

  std::vector<Set> sets;
  if (wanted("tree/zlib6") || wanted("tree/ours")) {
    Set z{"tree/zlib6", {}, {}}, o{"tree/ours", {}, {}};
    size_t total = 0;
    for (auto &p : Headers()) {
      if (total >= tree_mb << 20) break;
      Bytes raw = Read(p, 1u << 30);
      if (raw.empty()) continue;
      total += raw.size();
      if (wanted("tree/zlib6")) Add(z, raw, ZlibDeflate(raw));
      if (wanted("tree/ours")) {
        Bytes ours = OurDeflate(raw);
        if (!ours.empty()) Add(o, raw, ours);
      }
    }
    if (wanted("tree/zlib6")) sets.push_back(std::move(z));
    if (wanted("tree/ours")) sets.push_back(std::move(o));
  }
  if (wanted("text")) {
    Set s{"text", {}, {}};
    Bytes raw = Text(50u << 20);
    Bytes packed = ZlibDeflate(raw);
    Add(s, std::move(raw), std::move(packed));
    sets.push_back(std::move(s));
  }
  if (wanted("binary")) {
    fs::path lib = NearestLibrary(30000000);
    fprintf(stderr, "binary: %s\n", lib.c_str());
    Set s{"binary", {}, {}};
    Bytes raw = Read(lib, 64u << 20);
    Bytes packed = ZlibDeflate(raw);
    Add(s, std::move(raw), std::move(packed));
    sets.push_back(std::move(s));
  }
  if (wanted("random")) {
    Set s{"random", {}, {}};
    Bytes raw = bench_data::Random();
    Bytes packed = ZlibDeflate(raw);
    Add(s, std::move(raw), std::move(packed));
    sets.push_back(std::move(s));
  }

  std::vector<Decoder> decoders;
  decoders.push_back({"ours", [](const Bytes &in, Bytes &out) {
                        return QXUNZ_DecodeStream(in.data(), out.data(),
                                                  (int)in.size(),
                                                  (int)out.size()) ==
                               (int)in.size();
                      }});
#ifdef KELPO_HAVE_LIBDEFLATE
  libdeflate_decompressor *ld = libdeflate_alloc_decompressor();
  decoders.push_back({"libdeflate", [ld](const Bytes &in, Bytes &out) {
                        size_t got = 0;
                        return libdeflate_deflate_decompress(
                                   ld, in.data(), in.size(), out.data(),
                                   out.size(), &got) == LIBDEFLATE_SUCCESS &&
                               got == out.size();
                      }});
#endif
  z_stream zs{};
  inflateInit2(&zs, -15);
  decoders.push_back({"zlib", [&zs](const Bytes &in, Bytes &out) {
                        inflateReset(&zs);
                        zs.next_in = const_cast<byte *>(in.data());
                        zs.avail_in = (uInt)in.size();
                        zs.next_out = out.data();
                        zs.avail_out = (uInt)out.size();
                        return inflate(&zs, Z_FINISH) == Z_STREAM_END &&
                               zs.avail_out == 0;
                      }});

  if (!only.empty()) {
    // One decoder alone, for profiles of it (no ratios then).
    decoders.erase(std::remove_if(decoders.begin(), decoders.end(),
                                  [&](const Decoder &d) { return d.name != only; }),
                   decoders.end());
    if (decoders.empty()) {
      fprintf(stderr, "no decoder named %s\n", only.c_str());
      return 2;
    }
  }
  printf("%-11s %7s %11s %11s", "data", "streams", "raw bytes", "packed");
  for (auto &d : decoders) printf(" %10s", (d.name + " MB/s").c_str());
  for (size_t k = 1; k < decoders.size(); k++)
    printf(" %13s", ("ours/" + decoders[k].name).c_str());
  for (size_t k = 1; k < decoders.size(); k++)
    printf(" %13s", ("best/" + decoders[k].name).c_str());
  printf("\n");

  int status = 0;
  for (Set &s : sets) {
    std::vector<Bytes> outs;
    for (auto &r : s.raw) outs.emplace_back(r.size());
    // Every decoder must give the data back before it is timed.
    bool ok = true;
    for (auto &d : decoders) {
      for (auto &o : outs) std::fill(o.begin(), o.end(), 0);
      if (!Pass(d, s, outs) || outs != s.raw) {
        fprintf(stderr, "%s: %s does not decode the data\n", s.name.c_str(),
                d.name.c_str());
        ok = false;
      }
    }
    if (!ok) {
      status = 1;
      continue;
    }
    // Passes per round: about 0.05 s of the first decoder, so that rounds
    // alternate often on a busy machine.
    double t0 = Now();
    Pass(decoders[0], s, outs);
    double once = Now() - t0;
    int passes = std::max(1, (int)(0.05 / std::max(once, 1e-6)));

    std::vector<std::vector<double>> times(decoders.size());
    for (int r = 0; r < rounds; r++) {
      for (size_t j = 0; j < decoders.size(); j++) {
        size_t k = (j + (size_t)r) % decoders.size();
        double a = Now();
        for (int p = 0; p < passes; p++) Pass(decoders[k], s, outs);
        times[k].push_back((Now() - a) / passes);
      }
    }
    // Speeds from the median times; ratios as the median of each round's
    // ratio, whose two times were taken close together.
    std::vector<double> med;
    for (auto &t : times) med.push_back(Median(t));
    printf("%-11s %7zu %11zu %11zu", s.name.c_str(), s.raw.size(), s.raw_bytes,
           s.packed_bytes);
    for (double m : med) printf(" %10.1f", (double)s.raw_bytes / m / 1e6);
    for (size_t k = 1; k < med.size(); k++) {
      std::vector<double> ratio;
      for (int r = 0; r < rounds; r++) ratio.push_back(times[k][r] / times[0][r]);
      printf(" %13.3f", Median(ratio));
    }
    for (size_t k = 1; k < med.size(); k++)
      printf(" %13.3f", *std::min_element(times[k].begin(), times[k].end()) /
                            *std::min_element(times[0].begin(), times[0].end()));
    printf("\n");
    fflush(stdout);
  }
#ifdef KELPO_HAVE_LIBDEFLATE
  libdeflate_free_decompressor(ld);
#endif
  inflateEnd(&zs);
  return status;
}
