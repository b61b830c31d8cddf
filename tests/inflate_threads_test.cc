// The decoder in several threads at once: each thread's streams must come
// out exactly as when decoded alone, whatever the other threads decode at
// the same moment (stored, fixed and dynamic blocks, and damaged streams
// that fail part way). Run under ThreadSanitizer too.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "zlib_peer.h"
#include "inflate.h"

namespace {

using Bytes = std::vector<byte>;

// Words, runs and noise that differ per seed, so that no two threads share
// tables by chance.
Bytes Sample(size_t n, unsigned seed) {
  static const char *words[] = {"thread ", "stream ", "window ", "table ",
                                "\n", "{ return; }", "0123456789"};
  Bytes d;
  u32 x = seed * 2654435761u + 7;
  while (d.size() < n) {
    x = x * 1103515245u + 12345u;
    u32 k = (x >> 16) % 12;
    if (k < 7) {
      for (const char *w = words[k]; *w; w++) d.push_back((byte)(*w + seed % 3));
    } else if (k < 9) {
      d.insert(d.end(), (x >> 8) % 200, (byte)x);
    } else {
      for (int j = 0; j < 16; j++) d.push_back((byte)((x >> j) ^ seed));
    }
  }
  d.resize(n);
  return d;
}

struct Case {
  Bytes packed;
  int osz;
  int result;  // as decoded alone, before any thread starts
  Bytes out;
};

TEST(InflateThreads, ConcurrentStreamsDecodeAsAlone) {
  const int kThreads = 8, kRounds = 20;
  const int modes[][2] = {{0, Z_DEFAULT_STRATEGY},
                          {6, Z_DEFAULT_STRATEGY},
                          {9, Z_FIXED},
                          {6, Z_HUFFMAN_ONLY}};
  std::vector<std::vector<Case>> work(kThreads);
  for (int t = 0; t < kThreads; t++) {
    for (int m = 0; m < 4; m++) {
      Bytes raw = Sample(20000 + 7919 * (size_t)(t + m), (unsigned)(t * 4 + m));
      Case c{zpeer::RawDeflate(raw, modes[m][0], modes[m][1]), (int)raw.size(), 0, {}};
      c.result = (int)c.packed.size();
      c.out = raw;
      work[t].push_back(c);
      // The same stream damaged in the middle: it fails or decodes to
      // something else, but always the same way.
      Case bad = c;
      bad.packed[bad.packed.size() / 2] ^= 0x5A;
      bad.out.assign(bad.osz, 0);
      testing::internal::CaptureStdout();
      bad.result = QXUNZ_DecodeStream(bad.packed.data(), bad.out.data(),
                                      (int)bad.packed.size(), bad.osz);
      testing::internal::GetCapturedStdout();
      work[t].push_back(bad);
    }
  }

  std::atomic<int> mismatches{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();  // the damaged streams' table messages
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; round++) {
        for (const Case &c : work[t]) {
          Bytes out(c.osz);
          // Alternate the fast and the plain decoder across threads.
          bool fast = (round + t) % 2 == 0;
          int r = fast ? QXUNZ_DecodeStream(c.packed.data(), out.data(),
                                            (int)c.packed.size(), c.osz)
                       : QXUNZ_DecodeStreamRef(c.packed.data(), out.data(),
                                               (int)c.packed.size(), c.osz);
          // This thread's output position is its own stream's.
          bool own = c.osz == 0 || (qxunz_obuf == out.data() &&
                                    qxunz_ct >= out.data() &&
                                    qxunz_ct <= out.data() + c.osz);
          if (r != c.result || out != c.out || !own) mismatches++;
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
