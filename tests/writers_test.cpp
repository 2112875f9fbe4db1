// The runs that change an archive, where only a POSIX system can put them:
// killed at each of their system calls (strace injects SIGKILL), two of them
// racing (strace stalls one of them at a system call while the other
// starts), and what a rewrite keeps of the
// file or refuses to touch (owner, mode, extended attributes and ACLs, a
// file the user may not write, other hard links), the refusals run as
// nobody through setpriv.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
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
        {"/u",
         {{"G.DAT", twoOld}, {"N1", "n1"}},
         "/u N1",
         BuildArchive({{"A", "a"}, {"S", "s"}, {"N1", "n1"}}),
         ""},
        {"/d", {{"G.DAT", twoOld}}, "/d S", BuildArchive({{"A", "a"}}), ""},
        {"/r",
         {{"G.DAT", BuildArchive({{"A", "a"}, {"M", kOldM}})}, {"M", kNewM}},
         "/r M",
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
    const RunResult r =
        RunShell(kNoLeakCheck + "cd w && strace -f -o ../trace \"$ORVIKPAK\" G.DAT " + args, dir);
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

TEST(Writers, TheNewNameIsSyncedInItsDirectoryAfterTheRename)
{
    // Until its directory is synced, the rename itself may be lost in a
    // crash, and the old archive come back. strace -y names each
    // descriptor's file.
    ASSERT_TRUE(HaveStrace()) << "strace is missing or cannot trace here";
    for (const Change& change : Changes()) {
        if (change.args.rfind("/r", 0) == 0) {
            continue; // replaced in place: there is no rename
        }
        const std::string dir = MakeScratchDir();
        MakeDir(dir + "/w");
        WriteFiles(dir + "/w", change.before);
        const RunResult r = RunShell(kNoLeakCheck +
                                         "cd w && strace -f -y -o ../trace "
                                         "-e trace=rename,renameat,renameat2,fsync \"$ORVIKPAK\" "
                                         "G.DAT " +
                                         change.args,
                                     dir);
        EXPECT_EQ(r.status, 0) << change.name << ": " << r.out;
        EXPECT_EQ(ReadFile(dir + "/w/G.DAT"), change.after) << change.name;
        const std::string trace = ReadFile(dir + "/trace");
        const std::size_t renamed = trace.rfind("rename(");
        ASSERT_NE(renamed, std::string::npos) << change.name << ": no rename\n" << trace;
        EXPECT_EQ(trace.compare(trace.find(", ", renamed), 10, ", \"G.DAT\")"), 0)
            << change.name << ": the last rename is not to G.DAT\n"
            << trace;
        // A line "PID fsync(FD</path/of/w>) = 0", aligned by strace.
        bool synced = false;
        const std::string directory = "<" + RealPath(dir + "/w") + ">)";
        for (std::size_t at = trace.find('\n', renamed); at < trace.size() && !synced;
             at = trace.find('\n', at + 1)) {
            const std::string line = trace.substr(at + 1, trace.find('\n', at + 1) - at - 1);
            synced = line.size() > 4 && line.find(" fsync(") != std::string::npos &&
                     line.find(directory) != std::string::npos &&
                     line.compare(line.size() - 4, 4, " = 0") == 0;
        }
        EXPECT_TRUE(synced) << change.name << ": the directory is not synced after the rename\n"
                            << trace;
    }
}

// ---- two runs at once -------------------------------------------------------

static const std::string kRace = BuildArchive({{"A", "a"}, {"M", "mmmm"}, {"S", "s"}});
static const Files kRaceFiles = {{"G.DAT", kRace}, {"N1", "n1"}, {"M", "MMMM"}};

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
                        race.a + " >../outA & a=$!; sleep 0.03; \"$ORVIKPAK\" G.DAT " + race.b +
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

// ---- what a rewrite keeps, and what it refuses ---------------------------------

// Every change that writes a new archive in place of the old one.
static const Files kRewriteFiles = {{"G.DAT", kRace}, {"N1", "n1"}, {"L", "1 N1"}};
static const std::vector<std::pair<std::string, std::string>> kRewrites = {
    {"/u N1", BuildArchive({{"A", "a"}, {"M", "mmmm"}, {"S", "s"}, {"N1", "n1"}})},
    {"/d S", BuildArchive({{"A", "a"}, {"M", "mmmm"}})},
    {"/c L", BuildArchive({{"N1", "n1"}})},
};

// What getfacl shows of G.DAT: owner, group, set-id and sticky bits, and
// every entry of its ACL.
static std::string AclOf(const std::string& dir)
{
    return RunShell("getfacl G.DAT", dir).out;
}

TEST(Rewrite, KeepsTheOwnerModeExtendedAttributesAndAcl)
{
    for (const auto& [args, after] : kRewrites) {
        const std::string dir = MakeDirWith(kRewriteFiles);
        const std::string archive = dir + "/G.DAT";
        // The owner first: a change of owner clears the set-id bits.
        ASSERT_EQ(chown(archive.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(archive.c_str(), 07754), 0);
        ASSERT_EQ(setxattr(archive.c_str(), "user.note", "kept", 4, 0), 0);
        ASSERT_EQ(RunShell("setfacl -m u:65534:rw-,g:0:r-- G.DAT", dir).status, 0);
        const std::string acl = AclOf(dir);
        ASSERT_NE(acl.find("user:nobody:rw-"), std::string::npos) << acl;
        ASSERT_NE(acl.find("# flags: sst"), std::string::npos) << acl;

        const RunResult r = RunShell("exec \"$ORVIKPAK\" G.DAT " + args, dir);
        EXPECT_EQ(r.status, 0) << args << ": " << r.out;
        EXPECT_EQ(ReadFile(archive), after) << args;
        struct stat st {};
        ASSERT_EQ(stat(archive.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534U) << args;
        EXPECT_EQ(st.st_gid, 65534U) << args;
        EXPECT_EQ(st.st_mode & 07777, 07774U) << args << ": the ACL's mask is the group's bits";
        char note[16] = {};
        EXPECT_EQ(getxattr(archive.c_str(), "user.note", note, sizeof note), 4) << args;
        EXPECT_EQ(std::string(note), "kept") << args;
        EXPECT_EQ(AclOf(dir), acl) << args;
    }
}

namespace {
// Where the runs as nobody work: nobody may not enter the build tree where
// it lies under /root (mode 0700), so they run a copy of orvikpak in a
// directory of their own that anyone may enter, removed when the test
// program ends.
class NobodysPlace {
  public:
    NobodysPlace()
    {
        char base[] = "/tmp/orvik-nobody-XXXXXX";
        if (mkdtemp(base) == nullptr || chmod(base, 0755) != 0) {
            throw std::runtime_error("cannot create a directory for nobody in /tmp");
        }
        base_ = base;
        program_ = base_ + "/orvikpak";
        WriteFile(program_, ReadFile(OrvikpakPath()));
        if (chmod(program_.c_str(), 0755) != 0) {
            throw std::runtime_error("cannot make " + program_ + " executable");
        }
    }
    NobodysPlace(const NobodysPlace&) = delete;
    NobodysPlace& operator=(const NobodysPlace&) = delete;
    ~NobodysPlace()
    {
        if (std::system(("rm -rf '" + base_ + "'").c_str()) != 0) {
            std::fprintf(stderr, "cannot remove %s\n", base_.c_str());
        }
    }
    // A new, empty directory beside the program.
    std::string MakeWorkDir()
    {
        const std::string dir = base_ + "/" + std::to_string(++serial_);
        MakeDir(dir);
        return dir;
    }
    const std::string& Program() const
    {
        return program_;
    }

  private:
    std::string base_;
    std::string program_;
    int serial_ = 0;
};
} // namespace

static NobodysPlace& Nobodys()
{
    static NobodysPlace place;
    return place;
}

// Runs `args` on G.DAT in `dir` as nobody.
static RunResult RunAsNobody(const std::string& dir, const std::string& args)
{
    return RunShell("exec setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                        Nobodys().Program() + "' G.DAT " + args,
                    dir);
}

// A directory nobody may write in, holding `files` that are nobody's.
static std::string MakeNobodysDir(const Files& files)
{
    const std::string dir = Nobodys().MakeWorkDir();
    EXPECT_EQ(chmod(dir.c_str(), 0777), 0);
    for (const auto& entry : files) {
        WriteFile(dir + "/" + entry.first, entry.second);
        EXPECT_EQ(chown((dir + "/" + entry.first).c_str(), 65534, 65534), 0);
    }
    return dir;
}

TEST(Rewrite, AsAUserKeepsTheSetIdBitsAfterItsWrites)
{
    // Any write by someone other than root clears the set-id bits, so they
    // are set once every byte is written.
    for (const auto& [args, after] : kRewrites) {
        const std::string dir = MakeNobodysDir(kRewriteFiles);
        ASSERT_EQ(chmod((dir + "/G.DAT").c_str(), 06750), 0);
        const RunResult r = RunAsNobody(dir, args);
        EXPECT_EQ(r.status, 0) << args << ": " << r.out;
        EXPECT_EQ(ReadFile(dir + "/G.DAT"), after) << args;
        struct stat st {};
        ASSERT_EQ(stat((dir + "/G.DAT").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 06750U) << args;
    }
}

TEST(Rewrite, RefusesAnArchiveTheUserMayNotWrite)
{
    // The directory would let the rename through; the archive's own bits
    // say no, and /r, /u and /d obey them alike.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/u N1", Fail("write", "G.DAT")},
        {"/d S", Fail("write", "G.DAT")},
        {"/r M", Fail("write", "G.DAT")},
    };
    for (const auto& [args, report] : cases) {
        Files files = kRewriteFiles;
        files["M"] = "MMMM";
        const std::string dir = MakeNobodysDir(files);
        ASSERT_EQ(chmod((dir + "/G.DAT").c_str(), 0444), 0);
        const RunResult r = RunAsNobody(dir, args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.out, Banner() + report) << args;
        EXPECT_EQ(Snapshot(dir), files) << args;
    }
}

TEST(Rewrite, AnArchiveWithOtherNamesIsRefusedAndReplacedOnlyInPlace)
{
    // Its other names would go on holding the old bytes: refused before
    // anything is written. /r changes the one file all the names share.
    for (const auto& [args, after] : kRewrites) {
        const std::string dir = MakeDirWith(kRewriteFiles);
        ASSERT_TRUE(MakeHardLink(dir + "/G.DAT", dir + "/H.DAT"));
        const RunResult r = RunShell("exec \"$ORVIKPAK\" G.DAT " + args, dir);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.out, Banner() + Fail("write", "G.DAT")) << args;
        Files expected = kRewriteFiles;
        expected["H.DAT"] = kRace;
        EXPECT_EQ(Snapshot(dir), expected) << args;
    }
    const std::string dir = MakeDirWith({{"G.DAT", kRace}, {"M", "MMMM"}});
    ASSERT_TRUE(MakeHardLink(dir + "/G.DAT", dir + "/H.DAT"));
    const RunResult r = RunShell("exec \"$ORVIKPAK\" G.DAT /r M", dir);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string replaced = BuildArchive({{"A", "a"}, {"M", "MMMM"}, {"S", "s"}});
    EXPECT_EQ(Snapshot(dir), (Files{{"G.DAT", replaced}, {"H.DAT", replaced}, {"M", "MMMM"}}));
}
