// The number of threads a command runs, from KELPO_THREADS, and the
// workers among them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "klsh_pipe.h"

namespace {

// Overflowing text clamps to 256 as 257 does, while 0, negatives and trailing letters fall back to
// the online processors; a leading space is accepted.
TEST(Threads, KelpoThreadsIsTakenClampedOrIgnored) {
  const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  struct {
    const char *value;  // null: unset
    int want;           // 0: the online processors
  } cases[] = {
      {nullptr, 0}, {"", 0},    {"1", 1},    {"4", 4},
      {"256", 256}, {"257", 256}, {"99999999999999999999", 256},
      {"0", 0},     {"-3", 0},  {"2x", 0},   {"many", 0}, {" 3", 3},
  };
  for (const auto &c : cases) {
    if (c.value)
      setenv("KELPO_THREADS", c.value, 1);
    else
      unsetenv("KELPO_THREADS");
    EXPECT_EQ(klsh_Threads(), c.want ? c.want : online)
        << (c.value ? c.value : "(unset)");
  }
  // The variable belongs to the whole process and would reach later tests.
  unsetenv("KELPO_THREADS");
}

// Workers are the threads less the command's own, with a floor of one: 15 - 2 = 13, but 2 - 2 = 0
// gives 1.
TEST(Threads, WorkersLeaveTheCommandsOwnThreadsTheirProcessors) {
  struct {
    int threads, own, want;
  } cases[] = {
      {2, 1, 1}, {2, 2, 1}, {3, 2, 1}, {4, 2, 2}, {15, 1, 14}, {15, 2, 13},
      {256, 2, 254},
  };
  for (const auto &c : cases)
    EXPECT_EQ(klsh_Workers(c.threads, c.own), c.want) << c.threads << " " << c.own;
}

}  // namespace
