// A stream made in parts, on one thread or on several, is byte for byte the
// stream encoded whole, and fails with the same code where that fails.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "deflate.h"
#include "deflate_parts.h"

namespace {

using Bytes = std::vector<byte>;
constexpr int kBlock = 65536;

int Whole(const Bytes &in, Bytes &out, int osz) {
  out.assign(static_cast<size_t>(osz) + 1, 0xAA);
  int n = QXZ2_EncodeStream(in.data(), out.data(), static_cast<int>(in.size()),
                            osz);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return n;
}

// Cuts the stream's blocks into parts of `per` blocks, encodes each on its
// own thread when `threads`, and joins them into osz bytes.
int InParts(const Bytes &in, int per, bool threads, Bytes &out, int osz) {
  const int isz = static_cast<int>(in.size());
  const int nb = QXZ2_PartBlocks(isz);
  std::vector<QXZ2_Part> parts((nb + per - 1) / per);
  auto one = [&](size_t i) {
    int first = static_cast<int>(i) * per;
    QXZ2_EncodePart(in.data(), isz, first, std::min(per, nb - first), &parts[i]);
  };
  if (threads) {
    std::vector<std::thread> t;
    for (size_t i = 0; i < parts.size(); i++) t.emplace_back(one, i);
    for (auto &x : t) x.join();
  } else {
    // Backwards, so no part can lean on what the one before left behind.
    for (size_t i = parts.size(); i-- > 0;) one(i);
  }
  out.assign(static_cast<size_t>(osz) + 1, 0);
  int n = QXZ2_JoinParts(parts.data(), static_cast<int>(parts.size()),
                         out.data(), osz);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return n;
}

Bytes HeaderText(size_t want) {
  Bytes v;
  const std::string dir = "/usr/include/linux";
  DIR *d = opendir(dir.c_str());
  if (!d) return v;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto &n : names) {
    if (v.size() >= want) break;
    FILE *f = std::fopen((dir + "/" + n).c_str(), "rb");
    if (!f) continue;
    byte buf[65536];
    size_t r;
    while ((r = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + r);
    std::fclose(f);
  }
  v.resize(std::min(v.size(), want));
  return v;
}

struct Input {
  const char *name;
  Bytes data;
};

// What reaches across a part's first byte: text whose matches run over
// block ends, a run of zeros (every match 258 long, the budget cut at
// once), repeats exactly 32768 and 32769 back, random bytes, and sizes
// that leave a last block of 1, 2 or 9 bytes.
std::vector<Input> Inputs() {
  std::vector<Input> v;
  std::mt19937 rng(7);
  Bytes text = HeaderText(9 * kBlock + 1234);
  if (text.size() > 3 * kBlock) v.push_back({"headers", text});
  v.push_back({"zeros", Bytes(5 * kBlock + 17, 0)});
  for (int period : {32768, 32769, 65536}) {
    Bytes p(6 * kBlock);
    for (size_t i = 0; i < p.size(); i++)
      p[i] = i < static_cast<size_t>(period) ? static_cast<byte>(rng()) : p[i - period];
    v.push_back({period == 32768 ? "period 32768" : period == 32769 ? "period 32769"
                                                                     : "period 65536",
                 p});
  }
  Bytes noise(4 * kBlock + 100);
  for (auto &b : noise) b = static_cast<byte>(rng());
  v.push_back({"random", noise});
  for (int tail : {1, 2, 9}) {
    Bytes t(text.begin(), text.begin() + std::min(text.size(), size_t{3 * kBlock}));
    t.resize(3 * kBlock + tail, 'x');
    v.push_back({tail == 1 ? "tail 1" : tail == 2 ? "tail 2" : "tail 9", t});
  }
  Bytes small(3 * kBlock);
  for (auto &b : small) b = static_cast<byte>('a' + rng() % 3);
  v.push_back({"three letters", small});
  return v;
}

TEST(DeflateParts, EqualTheWholeStreamForEveryCut) {
  for (const Input &in : Inputs()) {
    Bytes whole, parts;
    const int room = static_cast<int>(in.data.size() * 2 + 64);
    const int n = Whole(in.data, whole, room);
    ASSERT_GT(n, 0) << in.name;
    for (int per : {1, 2, 3, 8}) {
      for (bool threads : {false, true}) {
        EXPECT_EQ(InParts(in.data, per, threads, parts, room), n)
            << in.name << " per " << per << " threads " << threads;
        EXPECT_TRUE(parts == whole) << in.name << " per " << per;
      }
    }
  }
}

TEST(DeflateParts, FailWhereTheWholeStreamFails) {
  Bytes text = HeaderText(4 * kBlock + 5);
  ASSERT_GT(text.size(), size_t{kBlock});
  Bytes whole, parts;
  const int n = Whole(text, whole, static_cast<int>(text.size() * 2));
  ASSERT_GT(n, 0);
  // Room for the stream but one byte, for it exactly, and for none of it,
  // and for every block but the last.
  for (int osz : {n - 1, n, 0, 1, n / 2, n - 40}) {
    const int want = Whole(text, whole, osz);
    EXPECT_EQ(InParts(text, 2, false, parts, osz), want) << "room " << osz;
    if (want > 0) {
      EXPECT_TRUE(parts == whole);
    }
  }
  // An empty input fails in its only block.
  Bytes empty;
  EXPECT_EQ(InParts(empty, 1, false, parts, 16), Whole(empty, whole, 16));
}

TEST(DeflateParts, RefuseCutsOutsideTheStream) {
  QXZ2_Part p;
  Bytes in(3 * kBlock, 'a');
  EXPECT_EQ(QXZ2_EncodePart(in.data(), 3 * kBlock, 2, 2, &p), QXZ2_ERR_ARGS);
  EXPECT_EQ(QXZ2_EncodePart(in.data(), 3 * kBlock, -1, 1, &p), QXZ2_ERR_ARGS);
  EXPECT_EQ(QXZ2_EncodePart(nullptr, 5, 0, 1, &p), QXZ2_ERR_ARGS);
  EXPECT_EQ(QXZ2_PartBlocks(0), 1);
  EXPECT_EQ(QXZ2_PartBlocks(kBlock), 1);
  EXPECT_EQ(QXZ2_PartBlocks(kBlock + 1), 2);
}

}  // namespace
