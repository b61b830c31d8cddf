// The encoder's state belongs to each thread: streams encoded in several
// threads at once, beside a thread that decodes, come out exactly as when
// encoded alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "deflate.h"
#include "inflate.h"

namespace {

using Bytes = std::vector<byte>;

Bytes Encode(const Bytes &in) {
  Bytes out(in.size() * 2 + 64);
  int n = QXZ2_EncodeStream(in.data(), out.data(), static_cast<int>(in.size()),
                            static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

Bytes ReadFile(const char *path, size_t limit) {
  Bytes v(limit);
  FILE *f = std::fopen(path, "rb");
  if (!f) return {};
  v.resize(std::fread(v.data(), 1, v.size(), f));
  std::fclose(f);
  return v;
}

// Inputs that take every path of the search: text over several blocks,
// random bytes, long runs, a small alphabet, and a few tiny ones.
std::vector<Bytes> Inputs() {
  std::vector<Bytes> v;
  std::mt19937 rng(3);
  Bytes text;
  for (const char *p : {"/usr/include/stdio.h", "/usr/include/stdlib.h",
                        "/usr/include/unistd.h", "/usr/include/string.h"}) {
    Bytes f = ReadFile(p, 200000);
    text.insert(text.end(), f.begin(), f.end());
  }
  while (text.size() < 150000) text.push_back(static_cast<byte>('a' + rng() % 7));
  v.push_back(text);
  Bytes noise(100000);
  for (auto &b : noise) b = static_cast<byte>(rng());
  v.push_back(noise);
  v.push_back(Bytes(140000, 'z'));
  Bytes abc(90000);
  for (auto &b : abc) b = static_cast<byte>('a' + rng() % 3);
  v.push_back(abc);
  for (size_t n : {1, 2, 3, 9, 300}) {
    Bytes s(n);
    for (auto &b : s) b = static_cast<byte>('a' + rng() % 4);
    v.push_back(s);
  }
  return v;
}

TEST(DeflateThreads, ConcurrentStreamsMatchTheSingleThreadedOutput) {
  const std::vector<Bytes> inputs = Inputs();
  std::vector<Bytes> expect;
  for (const Bytes &in : inputs) expect.push_back(Encode(in));
  for (const Bytes &e : expect) ASSERT_FALSE(e.empty());

  // Each thread starts at a different input, so at any moment different
  // inputs are being encoded, and all threads start together. One more
  // thread decodes meanwhile: the encoder keeps its codes apart from the
  // decoder's tables.
  constexpr int kThreads = 8, kRounds = 3;
  std::atomic<int> ready{0}, running{kThreads};
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; t++) {
    pool.emplace_back([&, t] {
      ready++;
      while (ready.load() <= kThreads) std::this_thread::yield();
      for (size_t k = 0; k < kRounds * inputs.size(); k++) {
        size_t i = (t + k) % inputs.size();
        if (Encode(inputs[i]) != expect[i])
          faults[t] += " input " + std::to_string(i);
      }
      running--;
    });
  }
  int decodes = 0, bad_decodes = 0;
  std::thread decoder([&] {
    Bytes back(inputs[0].size());
    ready++;
    while (running.load() > 0) {
      int n = QXUNZ_DecodeStream(expect[0].data(), back.data(),
                                 static_cast<int>(expect[0].size()),
                                 static_cast<int>(back.size()));
      decodes++;
      bad_decodes += n != static_cast<int>(expect[0].size()) || back != inputs[0];
    }
  });
  for (auto &th : pool) th.join();
  decoder.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(faults[t], "") << "thread " << t;
  EXPECT_GT(decodes, 0);
  EXPECT_EQ(bad_decodes, 0);
  // The main thread's own state is as it was.
  EXPECT_EQ(Encode(inputs[0]), expect[0]);
}

}  // namespace
