#include <gtest/gtest.h>

#include "engine/budgets.h"

TEST(Budgets, WorkerThreadLimitWithinCeiling) {
    EXPECT_GE(tarnvale::worker_thread_limit(), 1);
    EXPECT_LE(tarnvale::worker_thread_limit(), 11);
}
