/*
 * Calls the library's initialiser once and expects 0 for success.
 */
#include <gtest/gtest.h>
#include "kelpo.h"
TEST(Smoke, InitReturnsZero) { EXPECT_EQ(KELPO_Init(), 0); }
