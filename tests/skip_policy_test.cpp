// A skipped test fails under CI and skips elsewhere: a test program run
// with CI set, empty and unset.
#include "harness.h"

#include <gtest/gtest.h>

TEST(SkipPolicy, ASkippedTestFailsUnderCiAndOnlyThere)
{
    struct Case {
        const char* env;
        int status;
        const char* shows;
    };
    const Case cases[] = {
        {"CI=1", 1,
         "Probe.Skips skipped under CI (the variable CI is set): only the tests listed in "
         "tests/skip_policy.cpp may skip there\n"},
        {"CI=true", 1, "[  FAILED  ] Probe.Skips\n"},
        {"CI=", 0, "[  SKIPPED ] Probe.Skips\n"},
        {"-u CI", 0, "[  SKIPPED ] Probe.Skips\n"},
    };
    const std::string dir = MakeScratchDir();
    for (const Case& c : cases) {
        const RunResult r =
            RunShell(std::string("exec env ") + c.env + " '" ORVIK_SKIP_PROBE "'", dir);
        EXPECT_EQ(r.status, c.status) << c.env << "\n" << r.out;
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << c.env << "\n" << r.out;
        // The test that passes passes either way.
        EXPECT_NE(r.out.find("[       OK ] Probe.Passes"), std::string::npos) << c.env;
    }
}
