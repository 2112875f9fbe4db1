// The runs that change an archive, where only a POSIX system can put them:
// killed at each of their system calls (strace injects SIGKILL), two of them
// racing (the test holds the lock with flock, or strace stalls one of them
// at a system call while the other starts), and what a rewrite keeps of the
// file or refuses to touch (owner, mode, extended attributes and ACLs, a
// file the user may not write, other hard links), the refusals run as
// nobody through setpriv.
#include <fcntl.h>
#include <map>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "scene.h"

using Files = std::map<std::string, std::string>;

// LeakSanitizer cannot run under ptrace.
static const std::string kNoLeakCheck =
    "export ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\"; ";

namespace {
// A change a user makes to the archive G.DAT.
struct Change {
    const char* name;
    Files before;     // the directory before: G.DAT and the files the change reads
    std::string args; // orvikpak's arguments after the archive
    std::string after;
    std::string midway; // what a kill in the middle may also leave, or empty
};

// One system call of a run: its name and which of that name's calls it is.
struct Call {
    std::string name;
    int k;
};
} // namespace

// /r copies in pieces of 32767 bytes, so that a member of two pieces can be
// caught with its first piece new and its second still old.
static const std::string kOldM = Pattern(40000, 1);
static const std::string kNewM = Pattern(40000, 2);

static std::vector<Change> Changes()
{
    const std::string twoOld = BuildArchive({{"A", "a"}, {"S", "s"}});
    return {
        {"/c over an archive",
         {{"G.DAT", BuildArchive({{"OLD", "old"}})},
          {"L", "2 A B"},
          {"A", "a"},
          {"B", Pattern(40000, 3)}},
         "/c L",
         BuildArchive({{"A", "a"}, {"B", Pattern(40000, 3)}}),
         ""},
        {"/u", {{"G.DAT", twoOld}, {"N1", "n1"}}, "/u N1",
         BuildArchive({{"A", "a"}, {"S", "s"}, {"N1", "n1"}}), ""},
        {"/d", {{"G.DAT", twoOld}}, "/d S", BuildArchive({{"A", "a"}}), ""},
        {"/r", {{"G.DAT", BuildArchive({{"A", "a"}, {"M", kOldM}})}, {"M", kNewM}}, "/r M",
         BuildArchive({{"A", "a"}, {"M", kNewM}}),
         BuildArchive({{"A", "a"}, {"M", kNewM.substr(0, 32767) + kOldM.substr(32767)}})},
    };
}

static bool HaveStrace()
{
    return RunShell("strace -o /dev/null true", "/").status == 0;
}

static void WriteFiles(const std::string& dir, const Files& files)
{
    for (const auto& [name, bytes] : files) {
        WriteFile(dir + "/" + name, bytes);
    }
}

// Every system call `orvikpak G.DAT ARGS` makes on a fresh copy of
// `before`, in order, as strace records them.
static std::vector<Call> TraceCalls(const Files& before, const std::string& args)
{
    const std::string dir = MakeScratchDir();
    MakeDir(dir + "/w");
    WriteFiles(dir + "/w", before);
    const RunResult r = RunShell(
        kNoLeakCheck + "cd w && strace -f -o ../trace \"$ORVIKPAK\" G.DAT " + args, dir);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::regex line(R"(^(?:\d+ +)?([a-z_0-9]+)\()");
    std::map<std::string, int> seen;
    std::vector<Call> calls;
    const std::string trace = ReadFile(dir + "/trace");
    std::size_t at = 0;
    while (at < trace.size()) {
        std::size_t end = trace.find('\n', at);
        end = end == std::string::npos ? trace.size() : end;
        std::smatch m;
        const std::string text = trace.substr(at, end - at);
        if (std::regex_search(text, m, line)) {
            calls.push_back({m[1], ++seen[m[1]]});
        }
        at = end + 1;
    }
    return calls;
}

// Runs `script` once in each DIR/CASE/w for every case, four at a time; the
// script finds the case's call as $1 and $2 and leaves what it saw in
// ../out and ../status.
static void RunEachCase(const std::string& root, const std::vector<Call>& calls,
                        const std::string& script)
{
    std::string list;
    for (const Call& c : calls) {
        list += c.name + " " + std::to_string(c.k) + "\n";
    }
    WriteFile(root + "/CASES", list);
    WriteFile(root + "/case.sh", kNoLeakCheck + "cd \"$1-$2/w\" || exit 1\n" + script +
                                     " >../out 2>&1\necho $? >../status\n");
    const RunResult r = RunShell("xargs -P 4 -n 2 sh case.sh < CASES", root);
    ASSERT_EQ(r.status, 0) << r.out;
}

static int StatusOf(const std::string& caseDir)
{
    return std::atoi(ReadFile(caseDir + "/status").c_str());
}

TEST(Writers, KilledAtEverySystemCallTheArchiveIsOldOrNew)
{
    ASSERT_TRUE(HaveStrace()) << "strace is missing or cannot trace here";
    for (const Change& change : Changes()) {
        const std::vector<Call> calls = TraceCalls(change.before, change.args);
        ASSERT_GT(calls.size(), 20U) << change.name;
        const std::string root = MakeScratchDir();
        for (const Call& c : calls) {
            const std::string dir = root + "/" + c.name + "-" + std::to_string(c.k);
            MakeDir(dir);
            MakeDir(dir + "/w");
            WriteFiles(dir + "/w", change.before);
        }
        RunEachCase(root, calls,
                    "strace -f -o /dev/null -e trace=$1 -e inject=$1:signal=KILL:when=$2 "
                    "\"$ORVIKPAK\" G.DAT " +
                        change.args);
        // What the kill left, then a run after it: the change again where it
        // is not made yet, else a test of the archive.
        for (const Call& c : calls) {
            const std::string dir = root + "/" + c.name + "-" + std::to_string(c.k);
            const std::string label =
                std::string(change.name) + ", killed at " + c.name + " #" + std::to_string(c.k);
            const int status = StatusOf(dir);
            // A call that came later than in the traced run may not come at all.
            EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << label << ": " << status;
            Files left = Snapshot(dir + "/w");
            const std::string archive = left["G.DAT"];
            const bool done = archive == change.after;
            EXPECT_TRUE(done || archive == change.before.at("G.DAT") ||
                        (!change.midway.empty() && archive == change.midway))
                << label;
            EXPECT_TRUE(status == 128 + SIGKILL || done) << label;
            // Killed once the new archive has its name and before the rename:
            // that complete copy, and nothing else, may stay.
            for (auto it = left.begin(); it != left.end();) {
                if (it->first.rfind(".orvikpak-", 0) == 0 && !done) {
                    EXPECT_EQ(it->second, change.after) << label << ": " << it->first;
                    it = left.erase(it);
                } else {
                    ++it;
                }
            }
            Files expected = change.before;
            expected["G.DAT"] = archive;
            EXPECT_EQ(left, expected) << label;
        }
        WriteFile(root + "/after", change.after);
        RunEachCase(root, calls,
                    "if cmp -s G.DAT ../../after; then \"$ORVIKPAK\" G.DAT /t; else "
                    "\"$ORVIKPAK\" G.DAT " +
                        change.args + "; fi");
        for (const Call& c : calls) {
            const std::string dir = root + "/" + c.name + "-" + std::to_string(c.k);
            EXPECT_EQ(StatusOf(dir), 0) << change.name << ", the run after a kill at " << c.name
                                        << " #" << c.k << ": " << ReadFile(dir + "/out");
            EXPECT_EQ(ReadFile(dir + "/w/G.DAT"), change.after) << change.name << ", " << c.name;
        }
    }
}
