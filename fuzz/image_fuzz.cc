// libFuzzer target for the image layer: each input is taken as an image
// file and run through kelpo_fuzz::RunImage (image_harness.h): opened,
// walked, every file read and checked, written to, moved, closed, opened
// again and compacted. A fault of the run aborts, after the run is repeated
// with the library's output shown (it is silenced otherwise: every open of
// a damaged image prints a line).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "image_harness.h"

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
  kelpo_fuzz::Outcome out = kelpo_fuzz::RunImage(data, size);
  if (out.fault.empty()) return 0;
  // Once more with the library's lines on stderr's side, then the fault.
  std::fflush(stdout);
  if (saved_stdout >= 0) dup2(saved_stdout, 1);
  std::printf("--- the run again, with the library's output:\n");
  kelpo_fuzz::RunImage(data, size);
  std::fflush(stdout);
  std::fprintf(stderr, "image_fuzz: %s\n", out.fault.c_str());
  std::abort();
}
