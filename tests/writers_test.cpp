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

// ---- two runs at once -------------------------------------------------------

static const std::string kRace = BuildArchive({{"A", "a"}, {"M", "mmmm"}, {"S", "s"}});
static const Files kRaceFiles = {{"G.DAT", kRace}, {"N1", "n1"}, {"M", "MMMM"}};

// True while the started program has not ended.
static bool StillRunning(const Started& run)
{
    int status = 0;
    return waitpid(run.pid, &status, WNOHANG) == 0;
}

// The archive G.DAT of `dir` locked by the test itself, as another run of
// the programs would lock it, until the object is destroyed.
namespace {
class HeldLock {
public:
    HeldLock(const std::string& dir, int operation) : fd_(open((dir + "/G.DAT").c_str(), O_RDONLY | O_CLOEXEC))
    {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(flock(fd_, operation), 0);
    }
    ~HeldLock() { Release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void Release()
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};
} // namespace

TEST(Writers, EveryRunWaitsForTheWriterThatHoldsTheArchive)
{
    const std::string dir = MakeDirWith(kRaceFiles);
    MakeDir(dir + "/x");
    HeldLock lock(dir, LOCK_EX);
    std::vector<std::pair<std::string, Started>> runs;
    for (const char* args : {"/u N1", "/d S", "/r M", "/v", "/t"}) {
        std::vector<std::string> argv = {OrvikpakPath(), "G.DAT"};
        const std::string a = args;
        argv.push_back(a.substr(0, 2));
        if (a.size() > 3) {
            argv.push_back(a.substr(3));
        }
        runs.emplace_back(a, StartArgv(argv, dir));
    }
    runs.emplace_back("orvik /n", StartProgram(OrvikPath(), {"../G.DAT", "/n"}, dir + "/x"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& [name, run] : runs) {
        EXPECT_TRUE(StillRunning(run)) << name << " did not wait";
    }
    EXPECT_EQ(ReadFile(dir + "/G.DAT"), kRace);
    lock.Release();
    for (const auto& [name, run] : runs) {
        const RunResult r = WaitProgram(run);
        EXPECT_EQ(r.status, 0) << name << ": " << r.out;
    }
    // Every change made, each on the one before it, whatever their order.
    EXPECT_EQ(ReadFile(dir + "/G.DAT"), BuildArchive({{"A", "a"}, {"M", "MMMM"}, {"N1", "n1"}}));
    EXPECT_EQ(ReadFile(dir + "/x/A"), "a");
}

TEST(Writers, ReadersShareTheArchiveAndHoldWritersOff)
{
    const std::string dir = MakeDirWith(kRaceFiles);
    HeldLock lock(dir, LOCK_SH);
    const RunResult view = RunProgram(OrvikpakPath(), {"G.DAT", "/v"}, dir);
    EXPECT_EQ(view.status, 0) << view.out;
    const Started update = StartProgram(OrvikpakPath(), {"G.DAT", "/u", "N1"}, dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(StillRunning(update));
    lock.Release();
    EXPECT_EQ(WaitProgram(update).status, 0);
    EXPECT_EQ(ReadFile(dir + "/G.DAT"),
              BuildArchive({{"A", "a"}, {"M", "mmmm"}, {"S", "s"}, {"N1", "n1"}}));
}

TEST(Writers, TwoWritersRacingBothHaveTheirChange)
{
    ASSERT_TRUE(HaveStrace()) << "strace is missing or cannot trace here";
    // Writer A is held for a moment at one of its system calls, from the
    // open of the archive it locks to its end, while writer B starts: B
    // waits for A's lock, or (A held before it has the lock) goes first.
    struct Race {
        std::string a;
        std::string b;
        std::string after;
    };
    const std::vector<Race> races = {
        {"/u N1", "/d S", BuildArchive({{"A", "a"}, {"M", "mmmm"}, {"N1", "n1"}})},
        {"/r M", "/u N1", BuildArchive({{"A", "a"}, {"M", "MMMM"}, {"S", "s"}, {"N1", "n1"}})},
        {"/u N1", "/r M", BuildArchive({{"A", "a"}, {"M", "MMMM"}, {"S", "s"}, {"N1", "n1"}})},
    };
    for (const Race& race : races) {
        const std::vector<Call> all = TraceCalls(kRaceFiles, race.a);
        std::size_t first = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].name == "flock") {
                first = i;
                break;
            }
        }
        ASSERT_GT(first, 0U) << race.a << " takes no lock";
        while (first > 0 && all[first].name != "openat") {
            --first;
        }
        const std::vector<Call> calls(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
        const std::string root = MakeScratchDir();
        for (const Call& c : calls) {
            const std::string dir = root + "/" + c.name + "-" + std::to_string(c.k);
            MakeDir(dir);
            MakeDir(dir + "/w");
            WriteFiles(dir + "/w", kRaceFiles);
        }
        RunEachCase(root, calls,
                    "{ strace -f -o /dev/null -e trace=$1 -e inject=$1:delay_enter=100000:when=$2 "
                    "\"$ORVIKPAK\" G.DAT " +
                        race.a +
                        " >../outA & a=$!; sleep 0.03; \"$ORVIKPAK\" G.DAT " + race.b +
                        " >../outB; b=$?; wait $a && [ $b = 0 ]; }");
        for (const Call& c : calls) {
            const std::string dir = root + "/" + c.name + "-" + std::to_string(c.k);
            const std::string label =
                race.a + " held at " + c.name + " #" + std::to_string(c.k) + ", then " + race.b;
            EXPECT_EQ(StatusOf(dir), 0) << label << ":\n"
                                        << ReadFile(dir + "/outA") << ReadFile(dir + "/outB");
            Files expected = kRaceFiles;
            expected["G.DAT"] = race.after;
            EXPECT_EQ(Snapshot(dir + "/w"), expected) << label;
        }
    }
}
