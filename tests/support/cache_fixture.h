// Test support for the file cache and handles: images of plain, deflated
// and inline files laid out by hand (on top of kfix::Image), records linked
// into a context the way the loaders link them, and whole-file reads and
// writes through handles. Everything is in namespace cfix.
//
//   cfix::Files files = {{"a.txt", Bytes("hello")}, {"z", big, 8}};
//   cfix::Build(dir.Path("t.img"), files);   // root chain a.txt -> z
#ifndef KELPO_TESTS_CACHE_FIXTURE_H
#define KELPO_TESTS_CACHE_FIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "kelpo.h"

namespace cfix {

struct File {
  std::string name;         // one component, in the root directory
  std::vector<byte> data;
  int method = 0;           // 0 stored, 8 deflated, 4: inline (<= 20 bytes)
};
using Files = std::vector<File>;

std::vector<byte> Bytes(const std::string &s);
// Deterministic contents: text-like (compresses) or noise (does not).
std::vector<byte> Text(size_t n, u32 seed = 1);
std::vector<byte> Noise(size_t n, u32 seed = 1);
u32 Crc(const std::vector<byte> &v);

// The kfix::Image holding files as entries 1.. chained from entry 0, blocks
// from 4096 on (the table grows past 63 entries when needed). edit may
// change anything before it is written.
kfix::Image Layout(const Files &files);
bool Build(const std::string &path, const Files &files,
           const std::function<void(kfix::Image &)> &edit = {});

// A record linked at the head by the loaders' own linking, with lsize set
// and no buffer (so it is never written).
KELPO_CacheFile *Link(KELPO_Context *ctx, const std::string &path, u32 lsize);
// Records in the MRU list, head first.
std::vector<KELPO_CacheFile *> List(const KELPO_Context *ctx);

// Whole-file reads and writes through handles. Write closes the handle and
// gives KELPO_Close's result (or -2 when the open or a write failed).
bool ReadAll(KELPO_Context *ctx, const std::string &name,
             std::vector<byte> *out);
int WriteAll(KELPO_Context *ctx, const std::string &name,
             const std::vector<byte> &data, int piece = 1024);

}  // namespace cfix

#endif
