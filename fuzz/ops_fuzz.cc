// libFuzzer target for long sequences of library calls: each input is
// decoded into operations on an image (ops_harness.h) whose every answer is
// compared with an in-memory model of the tree. A divergence aborts, after
// the run is repeated with each step and the library's output shown (the
// library's lines are silenced otherwise).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ops_harness.h"

namespace {

int saved_stdout = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  std::fflush(stdout);
  saved_stdout = dup(1);
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kelpo_ops::Outcome out = kelpo_ops::RunTemp(data, size);
  if (out.fault.empty()) return 0;
  std::fflush(stdout);
  if (saved_stdout >= 0) dup2(saved_stdout, 1);
  std::printf("--- the run again, step by step:\n");
  kelpo_ops::RunTemp(data, size, true);
  std::fflush(stdout);
  std::fprintf(stderr, "ops_fuzz: %s\n", out.fault.c_str());
  std::abort();
}
