// Long sequences of library calls against an in-memory model of the tree,
// shared by the operations fuzz target (fuzz/ops_fuzz.cc) and the test that
// runs seeded random sequences and the inputs that once found a fault
// (tests/ops_model_test.cc).
//
// The input's first bytes pick the image the run starts from: blank, or
// one laid out by the fragment builder with stored, deflated, inline and
// fragmented files (fragment sizes and methods from the input) in the root
// and in a directory, and an empty directory. Every later byte decodes to
// operations:
//   - handles: up to eight open at once, on the same file and on others,
//     in modes "rb", "wb" and "a"; reads, writes (plain and through
//     prepared contents), seeks from the start, the position and the end
//     (past the end, and past 2 GiB), tells, closes;
//   - paths: made, deleted (open files and whole directories too), made as
//     directories, removed as directories, stated, listed, moved or
//     renamed (files and directories, into directories, onto taken names,
//     below themselves, to refused names); spelled in other letter cases,
//     with runs of "/", with names over 31 bytes (stored shortened), of 255
//     and 256 bytes, paths at and past 255 stored bytes, names with ":";
//   - forks: made (or emptied) after a file or directory, left behind by
//     a delete, taken along by a move between directories, counted by
//     rmdir, hidden from listings;
//   - the image: committed, closed and opened again, compacted (refused
//     while a handle is open), its cache emptied; the input's first byte
//     may ask for the library's plain algorithms instead of its indexes.
// After each step what the library answered is compared with the model:
// results and codes, bytes read, positions, listings in chain order, and
// the status of every file whose contents are committed. After a commit, a
// reopen or a compaction the whole tree is walked and every file read and
// compared, the image's figures must count the model's files and
// directories, and the library's own check must find no damage in the
// image or in any file. A context marked broken, a failed span-tree check,
// or cache figures that disagree with the cache also end the run.
#ifndef KELPO_FUZZ_OPS_HARNESS_H
#define KELPO_FUZZ_OPS_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelpo_ops {

struct Outcome {
  std::string fault;  // empty, or the first divergence and its step
  int steps = 0;      // operations run
};

// Runs the operations the bytes describe on an image in directory dir
// (which must exist; the run leaves its files there). trace: every step is
// printed on stderr as it runs.
Outcome Run(const uint8_t *data, size_t size, const std::string &dir,
            bool trace = false);

// The same in a temporary directory of its own, removed afterwards.
Outcome RunTemp(const uint8_t *data, size_t size, bool trace = false);

}  // namespace kelpo_ops

#endif
