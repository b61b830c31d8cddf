// The allocation seam of tests/faults/alloc_hook.cc, for a test that runs a
// session in its own process: Arm starts counting from 0 with allocation
// `at` (from 1; 0: none) failing, and with `from` every one after it too;
// Disarm stops and gives what was counted.
#ifndef KELPO_TESTS_ALLOC_HOOK_H
#define KELPO_TESTS_ALLOC_HOOK_H

namespace allochook {

struct Result {
  long allocations;
  long failures;
};

void Arm(long at, bool from);
Result Disarm();

}  // namespace allochook

#endif
