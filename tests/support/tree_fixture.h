// The small tree that damaged-image reports start from, laid out by the
// fragment builder (frag_builder.h) in a blank image, every kind of entry
// once or more:
//
//   d/                    entry 1, first child 2
//     a8.txt              2   deflated (method 8), its block at 4096
//     a9.txt              3   deflated, method 9
//     st.bin              4   stored
//     in.txt              5   inline
//     many00 .. many11    6 .. 17, small stored files
//     big.frag            18  fragmented, F = 1024, fragments 8, 0, 8
//     sub/                19
//       deep.txt          20  deflated
//   e/                    21
//     b.txt               22  deflated, then its fork $:info (23)
//   top.txt               24  stored, the last block of the image
//
// And the damaged forms of it that hostile images take, one or more for
// each way a block or an entry's kind can be wrong. Used by the
// hostile-image tests and by the image fuzzer's seed corpus.
#ifndef KELPO_TESTS_TREE_FIXTURE_H
#define KELPO_TESTS_TREE_FIXTURE_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frag_builder.h"

namespace treefix {

// Entry indexes of the tree above.
enum : int {
  kD = 1,
  kA8 = 2,
  kA9 = 3,
  kSt = 4,
  kIn = 5,
  kMany0 = 6,
  kBig = 18,
  kSub = 19,
  kDeep = 20,
  kE = 21,
  kB = 22,
  kFork = 23,
  kTop = 24,
};

using Files = std::map<std::string, std::vector<byte>>;

// Changes big.frag's records before its table is coded (the blocks before
// it, a8.txt's included, are laid out by then).
using FragEdit =
    std::function<void(fragfix::ImageBuilder &, std::vector<fragfix::Rec> &)>;

// Lays the tree out in b. The contents of every file by path.
Files AddTree(fragfix::ImageBuilder &b, const FragEdit &big_edit = nullptr);

// One damaged form of the tree (or of a blank image).
struct Damage {
  const char *name;   // short, fit for a file name
  const char *what;   // the damage, in words
  std::function<void(fragfix::ImageBuilder &)> make;
  const char *refusal;    // null when the image opens; else the reason the
                          // open gives ("damaged image: <refusal>")
  const char *fail_frag;  // path of a fragmented file the open reports as
                          // damaged, or null
};
std::vector<Damage> Damages();

}  // namespace treefix

#endif
