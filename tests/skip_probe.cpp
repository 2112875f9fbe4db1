// One test that skips and one that passes, for skip_policy_test.cpp.
#include <gtest/gtest.h>

TEST(Probe, Skips)
{
    GTEST_SKIP() << "nothing to run here";
}

TEST(Probe, Passes)
{
    EXPECT_EQ(1 + 1, 2);
}
