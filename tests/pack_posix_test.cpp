// orvikpak where only a POSIX system can put it: a file-size limit that
// makes writes fail, permission bits under a umask, and signals that end a
// build half way.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "scene.h"

using Files = std::map<std::string, std::string>;

static const std::string kTen = "0123456789";

TEST(Pack, WriteFailuresAreReportedAndLoseNothing)
{
    // A file-size limit of one 512-byte block: a new archive longer than it
    // is refused before a member is written.
    const std::string big = Pattern(5000, 7);
    const std::string old = BuildArchive({{"OLD", "old bytes"}});
    const Files before = {{"L", "2 SMALL BIG"}, {"SMALL", "s"}, {"BIG", big}, {"N.DAT", old}};
    const std::string dir = MakeDirWith(before);
    RunResult r = RunShell("ulimit -f 1 && exec \"$ORVIKPAK\" N.DAT /c L", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner() + Fail("write", "N.DAT"));
    EXPECT_EQ(Snapshot(dir), before);

    // In place: the member lies past the limit, which is refused before a
    // byte is written.
    const std::string archive = BuildArchive({{"PAD", Pattern(600, 8)}, {"M", "member"}});
    const Files replace = {{"G.DAT", archive}, {"M", "MEMBER"}};
    const std::string dir2 = MakeDirWith(replace);
    r = RunShell("ulimit -f 1 && exec \"$ORVIKPAK\" G.DAT /r M", dir2);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner() + Fail("write", "G.DAT"));
    EXPECT_EQ(Snapshot(dir2), replace);
}

TEST(Pack, TheNewArchiveKeepsTheOldPermissions)
{
    const std::string dir = MakeDirWith({{"L", "0"}, {"OLD.DAT", "old"}});
    ASSERT_EQ(chmod((dir + "/OLD.DAT").c_str(), 0604), 0);
    const RunResult r =
        RunShell("umask 027 && \"$ORVIKPAK\" OLD.DAT /c L && \"$ORVIKPAK\" NEW.DAT /c L", dir);
    ASSERT_EQ(r.status, 0) << r.out;
    struct stat st {};
    ASSERT_EQ(stat((dir + "/OLD.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604U);
    ASSERT_EQ(stat((dir + "/NEW.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(ReadFile(dir + "/OLD.DAT"), std::string(2, '\0'));
}

// A build started by StartLongBuild: the run, and the process id of the
// program itself.
struct LongBuild {
    Started run;
    int pid;
};

// Starts `/c` on a list whose second file is a sparse file of nearly 2 GiB
// and returns once the new archive is being written: the run is then
// copying it, which takes far longer than the test needs to send a signal.
// `named`: the file system is made to refuse a file without a name (strace
// fails the first open of the directory "." with EOPNOTSUPP), so that the
// run writes a named temporary file instead.
static LongBuild StartLongBuild(const std::string& dir, bool named)
{
    WriteFile(dir + "/L", "2 A.BIN HUGE");
    WriteFile(dir + "/A.BIN", kTen);
    WriteFile(dir + "/HUGE", "");
    SetFileLength(dir + "/HUGE", 0x7FFFFFFFLL - 2 - 2 * 27 - 10);
    LongBuild build{};
    if (!named) {
        build.run = StartProgram(OrvikpakPath(), {"N.DAT", "/c", "L"}, dir);
        build.pid = build.run.pid;
    } else {
        // The shell strace starts writes its process id, then becomes the
        // program; LeakSanitizer cannot run under ptrace.
        const std::string pidFile = MakeScratchDir() + "/PID";
        setenv("ORVIKPAK", OrvikpakPath().c_str(), 1);
        build.run =
            StartArgv({"/usr/bin/strace", "-f", "-o", "/dev/null", "-P", ".", "-e", "trace=openat",
                       "-e", "inject=openat:error=EOPNOTSUPP:when=1", "/bin/sh", "-c",
                       "export ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\"; echo $$ > " +
                           pidFile + "; exec \"$ORVIKPAK\" N.DAT /c L"},
                      dir);
        for (int i = 0; i < 1000 && build.pid == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (PathExists(pidFile)) {
                build.pid = std::atoi(ReadFile(pidFile).c_str());
            }
        }
    }
    EXPECT_GT(build.pid, 0);
    EXPECT_TRUE(ReplacementAppears(dir, build.pid)) << "no new archive is being written";
    return build;
}

TEST(Pack, AnInterruptedBuildLeavesNothingBehind)
{
    // The interruptions, and a representative few of the other signals that
    // end a process: each ends the run as it would have ended it anyway, and
    // leaves no file of its own, be it one without a name or the named
    // temporary file of a file system that has none.
    bool hadArchive = false;
    for (const bool named : {false, true}) {
        for (const int sig :
             {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, SIGSEGV}) {
            const std::string label = std::string(strsignal(sig)) + (named ? ", named" : "");
            hadArchive = !hadArchive;
            const std::string dir = MakeScratchDir();
            if (hadArchive) {
                WriteFile(dir + "/N.DAT", "old");
            }
            const LongBuild build = StartLongBuild(dir, named);
            ASSERT_EQ(kill(build.pid, sig), 0) << label;
            const RunResult r = WaitProgram(build.run);
            // Standard output is a pipe here, its buffer lost with the process.
            EXPECT_EQ(r.status, 128 + sig) << label;
            std::vector<std::string> left = {"A.BIN", "HUGE", "L"};
            if (hadArchive) {
                left.push_back("N.DAT");
                EXPECT_EQ(ReadFile(dir + "/N.DAT"), "old") << label;
            }
            EXPECT_EQ(ListDir(dir), left) << label;
        }
    }
}

TEST(Pack, EvenSigkillLeavesTheOldArchiveIntact)
{
    // A file without a name goes with the process; only the named temporary
    // file of a file system that makes none is left behind.
    for (const bool named : {false, true}) {
        const std::string dir = MakeScratchDir();
        WriteFile(dir + "/N.DAT", "old");
        const LongBuild build = StartLongBuild(dir, named);
        ASSERT_EQ(kill(build.pid, SIGKILL), 0);
        EXPECT_EQ(WaitProgram(build.run).status, 128 + SIGKILL);
        EXPECT_EQ(ReadFile(dir + "/N.DAT"), "old");
        std::vector<std::string> names = ListDir(dir);
        if (named) {
            ASSERT_EQ(names.size(), 5U);
            EXPECT_EQ(names[0].rfind(".orvikpak-", 0), 0U);
            names.erase(names.begin());
        }
        EXPECT_EQ(names, (std::vector<std::string>{"A.BIN", "HUGE", "L", "N.DAT"})) << named;
    }
}
