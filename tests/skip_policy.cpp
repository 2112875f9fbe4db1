// Under CI (the variable CI set and not empty) a skipped test fails: a
// machine without strace, FUSE or mount rights must not pass by leaving
// the write-fault, console and mount tests unrun. Only the tests that a
// platform cannot run may skip there, each in the list below with the
// reason. Every test program gets this file through orvik_test_harness
// (tests/CMakeLists.txt), so no test binary can leave the rule out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
struct MaySkip {
    bool here; // true on the platform that cannot run the test
    const char* test;
    const char* reason;
};
} // namespace

#ifdef _WIN32
static constexpr bool kWindows = true;
#else
static constexpr bool kWindows = false;
#endif

static const MaySkip kMaySkip[] = {
    {kWindows, "PlatformNames.AMemberNeverWritesThroughASymbolicLink",
     "Wine makes no symbolic links, and Windows makes them only in developer mode or with "
     "the privilege"},
};

namespace {
class SkipFailsUnderCi : public ::testing::EmptyTestEventListener {
    // OnTestEnd comes before the result printer's own, so the printer shows
    // the test as failed, and ctest finds no "[  SKIPPED ]" to take for a
    // skip.
    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        if (!info.result()->Skipped()) {
            return;
        }
        const std::string name = std::string(info.test_suite_name()) + "." + info.name();
        for (const MaySkip& entry : kMaySkip) {
            if (entry.here && name == entry.test) {
                std::printf("%s may skip here: %s\n", entry.test, entry.reason);
                return;
            }
        }
        ADD_FAILURE_AT(info.file(), info.line())
            << name << " skipped under CI (the variable CI is set): only the tests listed in "
            << "tests/skip_policy.cpp may skip there";
    }
};

// Installed before main runs: the listeners belong to GoogleTest's one
// UnitTest, which exists from its first use.
struct Install {
    Install()
    {
        const char* ci = std::getenv("CI");
        if (ci != nullptr && *ci != '\0') {
            ::testing::UnitTest::GetInstance()->listeners().Append(new SkipFailsUnderCi);
        }
    }
};
} // namespace

static const Install kInstall;
