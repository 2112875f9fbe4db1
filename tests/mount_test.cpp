// orvikfs end to end: the command line and its reports, then archives
// mounted for real and looked at through the mount with the calls a user's
// tools make. The mounts need /dev/fuse and fusermount3 and skip, saying
// which is missing, without them. Every mount is unmounted and every
// process it started ended when its test ends, passed or failed.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fatal.h"
#include "harness.h"
#include "orvik/format.h"
#include "scene.h"

static const std::vector<std::string> kUsage = {
    " orvikfs <dat file> <mount point> [-f] [-o options]",
    "",
    " <dat file>",
    "            Name of the DAT file you want to mount",
    "",
    " <mount point>",
    "            Directory where its files appear until you unmount it with:",
    "            fusermount3 -u <mount point>",
    "",
    " <option>",
    "     -f     Stay in the foreground; Ctrl-C unmounts",
    "",
    "     -o     Mount with the FUSE options given, separated by commas",
    "            (allow_other, ...); max_threads=N serves the mount from N",
    "            threads, 1 to 64 (default 4); rw lets programs change the",
    "            archive, committed at sync, at unmount and once no change",
    "            has come for commit_delay=SECONDS (default 1; 0 commits at",
    "            every close); passthrough=off takes every write through",
    "            the daemon, as a mount without root's rights does",
    "",
};

static std::string Usage()
{
    return Banner() + PadToScreen(kUsage);
}

// The path of `program` on PATH, or "".
static std::string FindOnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path == nullptr ? "/usr/bin:/bin" : path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Why no archive can be mounted here, or "" when one can.
static std::string WhyNoMount()
{
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        return "/dev/fuse is absent or not usable";
    }
    if (FindOnPath("fusermount3").empty()) {
        return "fusermount3 is not installed (Debian: fuse3)";
    }
    return "";
}

// The line of /proc/self/mountinfo whose mount point (field 5) is `path`,
// with its per-mount and superblock options; empty when nothing is mounted
// there.
static std::string MountOptions(const std::string& path)
{
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == path) {
            return line;
        }
    }
    return "";
}

static bool IsMounted(const std::string& path)
{
    return !MountOptions(path).empty();
}

// How many mounts are stacked on `path`.
static int CountMounts(const std::string& path)
{
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    int mounts = 0;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        mounts += point == path ? 1 : 0;
    }
    return mounts;
}

// The bytes of a file under /proc, "" once its process is gone: a stream
// would throw when the process ends between the open and the read.
static std::string ReadProcFile(const std::string& path)
{
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return bytes;
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return n < 0 ? std::string() : bytes;
}

// The processes whose command line names `word`: the daemons of one test's
// mount point.
static std::vector<pid_t> ProcessesNaming(const std::string& word)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (const dirent* e = readdir(proc)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) {
            continue;
        }
        const std::string args = ReadProcFile("/proc/" + std::string(e->d_name) + "/cmdline");
        const std::string statLine = ReadProcFile("/proc/" + std::string(e->d_name) + "/stat");
        const std::size_t close = statLine.rfind(')');
        const bool zombie =
            close != std::string::npos && statLine.size() > close + 2 && statLine[close + 2] == 'Z';
        if (!zombie && args.find(word + '\0') != std::string::npos) {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

static bool IsZombie(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return line.empty() ||
           (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z');
}

static std::string OrvikfsPath()
{
    return ORVIKFS_BIN;
}

// Reads through the mount as a program does: the bytes, then errno of the
// call that ended it (0 at the end of the file).
struct ReadResult {
    std::string bytes;
    int error;
};

static ReadResult ReadOpen(int fd, off_t offset, std::size_t count)
{
    ReadResult result{{}, 0};
    std::vector<char> buffer(count + 1);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n =
            pread(fd, buffer.data() + got, count - got, offset + static_cast<off_t>(got));
        if (n < 0) {
            result.error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    result.bytes.assign(buffer.data(), got);
    return result;
}

static ReadResult ReadRange(const std::string& path, off_t offset, std::size_t count)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return {{}, errno};
    }
    const ReadResult result = ReadOpen(fd, offset, count);
    close(fd);
    return result;
}

static ReadResult ReadWhole(const std::string& path)
{
    return ReadRange(path, 0, std::size_t{1} << 24);
}

namespace {

// A test that mounts: SetUp skips without FUSE, TearDown unmounts and ends
// whatever the test started, so a failure in between leaves nothing behind.
class Mount : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const std::string why = WhyNoMount();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        fusermount = FindOnPath("fusermount3");
        dir = MakeScratchDir();
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir.c_str(), real), nullptr);
        dir = real;
        mnt = dir + "/mnt";
        MakeDir(mnt);
    }

    void TearDown() override
    {
        if (mnt.empty()) {
            return;
        }
        // A program that fails may have stacked mounts there, or left dead ones.
        for (int i = 0; i < 20 && IsMounted(mnt); ++i) {
            static_cast<void>(RunProgram(fusermount, {"-u", "-z", mnt}, dir));
        }
        if (running) {
            if (!IsZombie(daemon.pid)) {
                kill(daemon.pid, SIGKILL);
            }
            static_cast<void>(WaitProgram(daemon));
            running = false;
        }
        for (const pid_t pid : ProcessesNaming(mnt)) {
            kill(pid, SIGKILL);
        }
    }

    // Starts `orvikfs ARCHIVE MNT -f EXTRA...` and waits until the mount is
    // in place. False, with the program's output, when it ended instead.
    bool MountForeground(const std::string& archive, const std::vector<std::string>& extra = {},
                         RunResult* ended = nullptr)
    {
        std::vector<std::string> args = {archive, mnt, "-f"};
        args.insert(args.end(), extra.begin(), extra.end());
        daemon = StartProgram(OrvikfsPath(), args, dir);
        running = true;
        for (int i = 0; i < 2000; ++i) {
            // The mount is listed as soon as it is made, before the daemon
            // answers the kernel's handshake; until then a stat of it waits,
            // and an unmount meanwhile finds it busy. A stat that succeeds
            // is the mount answering, as the daemon's own check is.
            struct stat st;
            if (IsMounted(mnt) && stat(mnt.c_str(), &st) == 0) {
                return true;
            }
            if (IsZombie(daemon.pid)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const RunResult r = WaitProgram(daemon);
        running = false;
        if (ended != nullptr) {
            *ended = r;
        } else {
            ADD_FAILURE() << "orvikfs did not mount: status " << r.status << ", " << r.out;
        }
        return false;
    }

    // Unmounts with fusermount3 -u; the foreground process must then end.
    RunResult Unmount()
    {
        const RunResult u = RunProgram(fusermount, {"-u", mnt}, dir);
        EXPECT_EQ(u.status, 0) << u.out;
        if (!running) {
            return u;
        }
        running = false;
        return WaitProgram(daemon);
    }

    std::string fusermount;
    std::string dir;
    std::string mnt;
    Started daemon{};
    bool running = false;
};

} // namespace

// A plain random name: 1 to 12 bytes, blanks and bytes above 0x7F among them.
static std::string RandomName(std::mt19937& random)
{
    static const std::string kBytes =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcxyz0123456789_-!#$%&'()@^{}~ .\xe9\x82";
    for (;;) {
        std::string name(std::uniform_int_distribution<std::size_t>(1, 12)(random), ' ');
        for (char& c : name) {
            c = kBytes[std::uniform_int_distribution<std::size_t>(0, kBytes.size() - 1)(random)];
        }
        if (name != "." && name != "..") {
            return name;
        }
    }
}

TEST(Orvikfs, CommandLineAndArchiveReports)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::string dir = MakeScratchDir();
    WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "abc"}}));
    // The count promises two entries; the directory holds one.
    WriteFile(dir + "/CUT.DAT", Le16(2) + Entry(3, "A.TXT", 56));
    MakeDir(dir + "/DIR.DAT");
    MakeDir(dir + "/mnt");
    WriteFile(dir + "/FILE", "");
    ASSERT_EQ(mkfifo((dir + "/FIFO").c_str(), 0666), 0);
    const std::vector<Case> cases = {
        {{}, Usage(), 2},
        {{"G.DAT"}, Usage(), 2},
        {{"G.DAT", "mnt", "extra"}, Usage(), 2},
        {{"G.DAT", "mnt", "-d"}, Usage(), 2},
        {{"-x", "G.DAT", "mnt"}, Usage(), 2},
        {{"G.DAT", "mnt", "-o"}, Usage(), 2},
        {{"G.DAT", "", "-f"}, Usage(), 2},
        // libfuse's own refusal of an option word is a usage error too.
        {{"G.DAT", "mnt", "-f", "-o", "no_such_option"}, Usage(), 2},
        // A count of serving threads is a whole number from 1 to 64.
        {{"G.DAT", "mnt", "-f", "-o", "max_threads=0"}, Usage(), 2},
        {{"G.DAT", "mnt", "-f", "-o", "ro,max_threads=65"}, Usage(), 2},
        {{"G.DAT", "mnt", "-f", "-omax_threads=4x"}, Usage(), 2},
        {{"G.DAT", "mnt", "-f", "-o", "max_threads=-1"}, Usage(), 2},
        {{"G.DAT", "mnt", "-f", "-o", "max_threads="}, Usage(), 2},
        // A quiet interval is a whole number of seconds up to a day.
        {{"G.DAT", "mnt", "-f", "-o", "rw,commit_delay=1.5"}, Usage(), 2},
        {{"G.DAT", "mnt", "-f", "-o", "rw,commit_delay=86401"}, Usage(), 2},
        {{"NOPE.DAT", "mnt", "-f"}, Fail("open", "NOPE.DAT"), 1},
        {{"DIR.DAT", "mnt"}, Fail("open", "DIR.DAT"), 1},
        {{"CUT.DAT", "mnt", "-f"}, Fail("read", "CUT.DAT"), 1},
        {{"G.DAT", "nowhere", "-f"}, Fail("mount", "nowhere"), 1},
        // Only a directory is a mount point: nothing is mounted over the
        // archive itself, a file or a FIFO.
        {{"G.DAT", "G.DAT", "-f"}, Fail("mount", "G.DAT"), 1},
        {{"G.DAT", "FILE", "-f"}, Fail("mount", "FILE"), 1},
        {{"G.DAT", "FIFO", "-f"}, Fail("mount", "FIFO"), 1},
        // libfuse takes the option, then refuses the kernel's handshake:
        // the background process waits for it and says so too.
        {{"G.DAT", "mnt", "-o", "max_read=4096"}, Fail("mount", "mnt"), 1},
        {{"G.DAT", "mnt", "-f", "-o", "max_read=4096"}, Fail("mount", "mnt"), 1},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) {
            line += " [" + a + "]";
        }
        // A foreground mount that should never have been made fails the
        // case instead of holding it.
        std::vector<std::string> argv = {"-k", "2", "10", OrvikfsPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProgram("/usr/bin/timeout", argv, dir);
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.status, c.status) << line;
        for (const std::string& where : {std::string("mnt"), c.args.size() > 1 ? c.args[1] : ""}) {
            const std::string path = RealPath(dir) + "/" + where;
            if (!where.empty() && IsMounted(path)) {
                ADD_FAILURE() << line << ": left mounted on " << where;
                RunProgram(FindOnPath("fusermount3"), {"-u", "-z", path}, dir);
            }
        }
    }
}

// diff -r of the mount against what orvik /n extracts, and what ls -l shows.
TEST_F(Mount, ShowsWhatExtractionWrites)
{
    std::mt19937 random(12);
    std::vector<Member> members;
    std::map<std::string, bool> seen;
    while (members.size() < 60) {
        const std::string name = RandomName(random);
        if (seen[name]) {
            continue;
        }
        seen[name] = true;
        const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 131072, 300001};
        const std::size_t size = members.size() < 7
                                     ? sizes[members.size()]
                                     : std::uniform_int_distribution<std::size_t>(0, 70000)(random);
        members.push_back({name, Pattern(size, static_cast<unsigned>(members.size()))});
    }
    WriteFile(dir + "/G.DAT", BuildArchive(members));
    MakeDir(dir + "/out");
    ASSERT_EQ(RunProgram(OrvikPath(), {"../G.DAT", "/n"}, dir + "/out").status, 0);
    ASSERT_TRUE(MountForeground("G.DAT"));

    const RunResult diff = RunShell("diff -r out mnt", dir);
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(ListDir(mnt), ListDir(dir + "/out"));
    struct stat archive;
    ASSERT_EQ(stat((dir + "/G.DAT").c_str(), &archive), 0);
    struct stat root;
    ASSERT_EQ(stat(mnt.c_str(), &root), 0);
    EXPECT_EQ(root.st_mode, S_IFDIR | 0555U);
    for (const Member& m : members) {
        struct stat st;
        ASSERT_EQ(stat((mnt + "/" + m.name).c_str(), &st), 0) << m.name;
        EXPECT_EQ(st.st_mode, S_IFREG | 0444U) << m.name;
        EXPECT_EQ(st.st_size, static_cast<off_t>(m.bytes.size())) << m.name;
        EXPECT_EQ(st.st_uid, getuid());
        EXPECT_EQ(st.st_gid, getgid());
        EXPECT_EQ(st.st_mtim.tv_sec, archive.st_mtim.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, archive.st_mtim.tv_nsec);
    }
    const RunResult u = Unmount();
    EXPECT_EQ(u.status, 0);
    EXPECT_EQ(u.out, "");
    EXPECT_FALSE(IsMounted(mnt));
}

// Names that are not plain, negative fields and repeats, and members whose
// bytes the archive holds in part or not at all.
TEST_F(Mount, ServesTheTableOfAHostileDirectory)
{
    const std::string first = "first";
    const std::string whole = Pattern(5000, 3);
    const std::string cut = Pattern(3000, 4);
    const std::vector<std::string> entries = {
        Entry(static_cast<std::int32_t>(first.size()), "A.TXT", 0),
        Entry(1, "", 0),
        Entry(1, "..", 0),
        Entry(1, "a/b", 0),
        Entry(1, "a\\b", 0),
        Entry(1, "c:d", 0),
        Entry(1, std::string("x\x1by"), 0),
        Entry(-1, "NEG.SIZ", 0),
        Entry(1, "NEG.OFF", -1),
        Entry(3, "A.TXT", 0),
        Entry(static_cast<std::int32_t>(whole.size()), "WHOLE.BIN", 0),
        Entry(10000, "CUT.BIN", 0),
        Entry(10, "GONE.BIN", 2000000000),
        // A name that fills the field, with no NUL after it, is found by the
        // lookup as it is listed.
        Entry(4, "ABCDEFGHI.JKL", 0),
    };
    // Offsets are filled in once the directory's length is known.
    const std::int32_t data = 2 + 27 * static_cast<std::int32_t>(entries.size());
    std::string archive = Le16(static_cast<std::int16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string e = entries[i];
        const std::string name = e.substr(10, 13);
        std::int32_t offset = data;
        if (name.rfind("WHOLE.BIN", 0) == 0) {
            offset = data + static_cast<std::int32_t>(first.size());
        } else if (name.rfind("CUT.BIN", 0) == 0) {
            offset = data + static_cast<std::int32_t>(first.size() + whole.size());
        } else if (name.rfind("GONE.BIN", 0) == 0 || name.rfind("NEG.OFF", 0) == 0) {
            offset = static_cast<std::int32_t>(e[23] == '\xff' ? -1 : 2000000000);
        }
        archive += e.substr(0, 23) + Le32(offset);
    }
    archive += first + whole + cut;
    WriteFile(dir + "/H.DAT", archive);
    ASSERT_TRUE(MountForeground("H.DAT"));

    // Looked up by its name before any listing could have shown it to the
    // kernel.
    EXPECT_EQ(ReadWhole(mnt + "/ABCDEFGHI.JKL").bytes, first.substr(0, 4));
    EXPECT_EQ(ListDir(mnt), (std::vector<std::string>{"A.TXT", "ABCDEFGHI.JKL", "CUT.BIN",
                                                      "GONE.BIN", "WHOLE.BIN"}));
    EXPECT_EQ(ReadWhole(mnt + "/A.TXT").bytes, first);
    const ReadResult w = ReadWhole(mnt + "/WHOLE.BIN");
    EXPECT_EQ(w.error, 0);
    EXPECT_EQ(w.bytes, whole);
    for (const char* name : {"..x", "a", "NEG.SIZ", "NEG.OFF", "x"}) {
        struct stat st;
        EXPECT_NE(stat((mnt + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(errno, ENOENT) << name;
    }

    // The bytes that exist read; the first missing one is EIO, never zeros.
    struct stat st;
    ASSERT_EQ(stat((mnt + "/CUT.BIN").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10000);
    const ReadResult c = ReadRange(mnt + "/CUT.BIN", 0, 10000);
    EXPECT_EQ(c.bytes, cut);
    EXPECT_EQ(c.error, EIO);
    const ReadResult straddle = ReadRange(mnt + "/CUT.BIN", 2990, 100);
    EXPECT_EQ(straddle.bytes, cut.substr(2990));
    EXPECT_EQ(straddle.error, EIO);
    const ReadResult missing = ReadRange(mnt + "/CUT.BIN", 5000, 10);
    EXPECT_EQ(missing.bytes, "");
    EXPECT_EQ(missing.error, EIO);
    const ReadResult gone = ReadWhole(mnt + "/GONE.BIN");
    EXPECT_EQ(gone.bytes, "");
    EXPECT_EQ(gone.error, EIO);
    // What cat shows: the bytes that exist, then its failure.
    const RunResult cat = RunShell("cat mnt/CUT.BIN", dir);
    EXPECT_EQ(cat.out, cut);
    EXPECT_NE(cat.status, 0);

    EXPECT_EQ(Unmount().status, 0);
}

// 200 byte ranges, many at and across the ends of members, against the
// archive's own bytes.
TEST_F(Mount, ReadsEveryRangeAsTheArchiveHoldsIt)
{
    std::mt19937 random(7);
    std::vector<Member> members;
    const std::size_t sizes[] = {0, 1, 13, 4096, 65535, 131073, 250000, 777, 32767, 100000};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        members.push_back(
            {"M" + std::to_string(i), Pattern(sizes[i], static_cast<unsigned>(i + 9))});
    }
    WriteFile(dir + "/R.DAT", BuildArchive(members));
    ASSERT_TRUE(MountForeground("R.DAT"));
    for (int round = 0; round < 200; ++round) {
        const Member& m =
            members[std::uniform_int_distribution<std::size_t>(0, members.size() - 1)(random)];
        const std::size_t size = m.bytes.size();
        std::size_t offset = std::uniform_int_distribution<std::size_t>(0, size + 2)(random);
        switch (round % 4) {
        case 0:
            offset = size == 0 ? 0 : size - 1;
            break;
        case 1:
            offset = size;
            break;
        default:
            break;
        }
        const std::size_t count =
            round % 3 == 0 ? size - std::min(offset, size) + 1
                           : std::uniform_int_distribution<std::size_t>(0, 140000)(random);
        const ReadResult r = ReadRange(mnt + "/" + m.name, static_cast<off_t>(offset), count);
        const std::string want = offset >= size ? "" : m.bytes.substr(offset, count);
        ASSERT_EQ(r.error, 0) << m.name << " at " << offset << " for " << count;
        ASSERT_EQ(r.bytes, want) << m.name << " at " << offset << " for " << count;
    }
    EXPECT_EQ(Unmount().status, 0);
}

// True once `holds` does, tried for at most two seconds: the mount learns
// of a change of its archive in a thread of its own, woken by the write or
// the rename that made it.
static bool Within(const std::function<bool()>& holds)
{
    for (int i = 0; i < 2000; ++i) {
        if (holds()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Reads with `read` until it shows `bytes`, within Within's bound.
static bool ShowsWithin(const std::function<std::string()>& read, const std::string& bytes)
{
    return Within([&] { return read() == bytes; });
}

static int StatError(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Every call that would change the mount fails with EROFS on a mount as
// orvikfs makes it.
TEST_F(Mount, RefusesEveryChange)
{
    const std::string archive = BuildArchive({{"A.TXT", "abc"}, {"B.TXT", "de"}});
    WriteFile(dir + "/G.DAT", archive);
    struct Change {
        const char* what;
        int (*run)(const std::string& mnt);
    };
    const Change changes[] = {
        {"open for writing",
         [](const std::string& m) { return open((m + "/A.TXT").c_str(), O_WRONLY); }},
        {"open for both",
         [](const std::string& m) { return open((m + "/A.TXT").c_str(), O_RDWR); }},
        {"open truncating",
         [](const std::string& m) { return open((m + "/A.TXT").c_str(), O_RDONLY | O_TRUNC); }},
        {"create",
         [](const std::string& m) { return open((m + "/NEW").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"mkfifo", [](const std::string& m) { return mkfifo((m + "/FIFO").c_str(), 0644); }},
        {"mkdir", [](const std::string& m) { return mkdir((m + "/D").c_str(), 0755); }},
        {"rename",
         [](const std::string& m) { return rename((m + "/A.TXT").c_str(), (m + "/C").c_str()); }},
        {"rename over",
         [](const std::string& m) {
             return rename((m + "/A.TXT").c_str(), (m + "/B.TXT").c_str());
         }},
        {"unlink", [](const std::string& m) { return unlink((m + "/A.TXT").c_str()); }},
        {"symlink", [](const std::string& m) { return symlink("A.TXT", (m + "/L").c_str()); }},
        {"link",
         [](const std::string& m) { return link((m + "/A.TXT").c_str(), (m + "/L").c_str()); }},
        {"chmod", [](const std::string& m) { return chmod((m + "/A.TXT").c_str(), 0644); }},
        {"chmod of the directory", [](const std::string& m) { return chmod(m.c_str(), 0755); }},
        {"truncate", [](const std::string& m) { return truncate((m + "/A.TXT").c_str(), 0); }},
        {"utimes",
         [](const std::string& m) {
             return utimensat(AT_FDCWD, (m + "/A.TXT").c_str(), nullptr, 0);
         }},
        {"setxattr",
         [](const std::string& m) {
             return setxattr((m + "/A.TXT").c_str(), "user.x", "1", 1, 0);
         }},
        {"removexattr",
         [](const std::string& m) { return removexattr((m + "/A.TXT").c_str(), "user.x"); }},
    };
    ASSERT_TRUE(MountForeground("G.DAT"));
    for (const Change& c : changes) {
        errno = 0;
        const int result = c.run(mnt);
        if (result >= 0) {
            close(result);
        }
        EXPECT_LT(result, 0) << c.what;
        EXPECT_EQ(errno, EROFS) << c.what << ": " << std::strerror(errno);
    }
    EXPECT_EQ(ListDir(mnt), (std::vector<std::string>{"A.TXT", "B.TXT"}));
    EXPECT_EQ(ReadWhole(mnt + "/A.TXT").bytes, "abc");
    EXPECT_EQ(Unmount().status, 0);
    EXPECT_EQ(ReadFile(dir + "/G.DAT"), archive);
}

// The archive `orvikpak /c` builds from `members`, in that order.
static std::string PackedFrom(const std::string& dir, const std::vector<Member>& members)
{
    const std::string build = dir + "/expected";
    static_cast<void>(RunShell("rm -rf expected", dir));
    MakeDir(build);
    std::string list = std::to_string(members.size()) + "\r\n";
    for (const Member& m : members) {
        WriteFile(build + "/" + m.name, m.bytes);
        list += m.name + "\r\n";
    }
    WriteFile(build + "/LIST.TXT", list);
    const RunResult r = RunProgram(OrvikpakPath(), {"E.DAT", "/c", "LIST.TXT"}, build);
    EXPECT_EQ(r.status, 0) << r.out;
    return ReadFile(build + "/E.DAT");
}

// The two ways writes reach the staged files of a mount given "-o rw", as
// the options to add: passed through by the kernel where it offers that
// and the daemon may register backing files (root, Linux 6.9 and later),
// and through the daemon. Each test of writers runs on both.
static const char* const kWritePaths[] = {"", ",passthrough=off"};

// Whether a mount given "-o rw" passes writes through here.
static bool PassesWritesThrough()
{
    utsname system;
    int major = 0;
    int minor = 0;
    if (geteuid() != 0 || uname(&system) != 0 ||
        std::sscanf(system.release, "%d.%d", &major, &minor) != 2 ||
        (major < 6 || (major == 6 && minor < 9))) {
        return false;
    }
    // A kernel that tells how it was built says whether it has passthrough.
    if (access("/proc/config.gz", R_OK) == 0) {
        return RunShell("zcat /proc/config.gz | grep -qx CONFIG_FUSE_PASSTHROUGH=y", "/").status ==
               0;
    }
    return true;
}

// What every call a program makes gets on a mount given "-o rw": the
// changes the format holds are taken, the others refused with the error a
// program understands, and nothing reaches the archive before a commit.
TEST_F(Mount, AnswersEveryCallOnAWritableMount)
{
    const std::string archive = BuildArchive({{"A.TXT", "abc"}, {"B.TXT", "de"}});
    WriteFile(dir + "/G.DAT", archive);
    struct Call {
        const char* what;
        int (*run)(const std::string& mnt);
        int error; // 0: taken
    };
    const Call calls[] = {
        {"a name past 12 bytes",
         [](const std::string& m) {
             return open((m + "/THIRTEEN.BYTE").c_str(), O_WRONLY | O_CREAT, 0644);
         },
         ENAMETOOLONG},
        {"rename to a name past 12 bytes",
         [](const std::string& m) {
             return rename((m + "/A.TXT").c_str(), (m + "/THIRTEEN.BYTE").c_str());
         },
         ENAMETOOLONG},
        {"a name that is no plain file name",
         [](const std::string& m) { return open((m + "/A:B").c_str(), O_WRONLY | O_CREAT, 0644); },
         EINVAL},
        {"O_EXCL over a member",
         [](const std::string& m) {
             return open((m + "/A.TXT").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         },
         EEXIST},
        {"mkdir", [](const std::string& m) { return mkdir((m + "/D").c_str(), 0755); }, EPERM},
        {"mkfifo", [](const std::string& m) { return mkfifo((m + "/F").c_str(), 0644); }, EPERM},
        {"symlink", [](const std::string& m) { return symlink("A.TXT", (m + "/L").c_str()); },
         EPERM},
        {"link",
         [](const std::string& m) { return link((m + "/A.TXT").c_str(), (m + "/L").c_str()); },
         EPERM},
        {"rmdir of a member", [](const std::string& m) { return rmdir((m + "/A.TXT").c_str()); },
         ENOTDIR},
        {"a member past 2 GiB - 1",
         [](const std::string& m) { return truncate((m + "/A.TXT").c_str(), 0x80000000LL); },
         EFBIG},
        {"setxattr",
         [](const std::string& m) { return setxattr((m + "/A.TXT").c_str(), "user.x", "1", 1, 0); },
         ENOTSUP},
        {"chmod, taken and not kept",
         [](const std::string& m) { return chmod((m + "/A.TXT").c_str(), 0600); }, 0},
        {"utimes, taken and not kept",
         [](const std::string& m) {
             return utimensat(AT_FDCWD, (m + "/A.TXT").c_str(), nullptr, 0);
         },
         0},
        {"unlink of nothing", [](const std::string& m) { return unlink((m + "/NO").c_str()); },
         ENOENT},
    };
    ASSERT_TRUE(MountForeground("G.DAT", {"-o", "rw,commit_delay=3600"}));
    for (const Call& c : calls) {
        errno = 0;
        const int result = c.run(mnt);
        if (result > 0) {
            close(result);
        }
        EXPECT_EQ(result < 0 ? errno : 0, c.error) << c.what << ": " << std::strerror(errno);
    }
    struct stat st;
    ASSERT_EQ(stat((mnt + "/A.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644U);
    // Room for more, as programs that look before they write want to see.
    struct statvfs fs;
    ASSERT_EQ(statvfs(mnt.c_str(), &fs), 0);
    EXPECT_GT(fs.f_bavail, 0U);
    EXPECT_EQ(fs.f_favail, 32767U - 2U);
    EXPECT_EQ(ListDir(mnt), (std::vector<std::string>{"A.TXT", "B.TXT"}));
    EXPECT_EQ(ReadFile(dir + "/G.DAT"), archive);
    EXPECT_EQ(Unmount().status, 0);
    EXPECT_EQ(ReadFile(dir + "/G.DAT"), archive);
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"G.DAT", "mnt"}));
}

// The programs users save with, each as it is, through a mount given
// "-o rw"; after the unmount the archive is what orvikpak /c builds from
// the same files: kept members in directory order, new ones last in the
// order they were created, and nothing left beside it.
TEST_F(Mount, TakesWhatProgramsWrite)
{
    for (const char* path : kWritePaths) {
        SCOPED_TRACE(path);
        WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "old a"},
                                                {"B.TXT", "b"},
                                                {"C.TXT", "sea\n"},
                                                {"D.TXT", "delta"},
                                                {"E.TXT", "echo"},
                                                {"F.TXT", "fox"},
                                                {"P.BIN", "0123456789"}}));
        WriteFile(dir + "/NEW.BIN", Pattern(300000, 3));
        WriteFile(dir + "/A.NEW", "new a, longer");
        ASSERT_TRUE(MountForeground("G.DAT", {"-o", std::string("rw") + path}));
        const std::vector<std::string> steps = {
            "cp A.NEW mnt/A.TXT",
            "cp NEW.BIN mnt/NEW.BIN",
            "echo more >> mnt/B.TXT",
            "sed -i s/sea/ocean/ mnt/C.TXT",
            "truncate -s 3 mnt/D.TXT",
            "mv mnt/E.TXT mnt/E2.TXT",
            "rm mnt/F.TXT",
            "python3 -c \"open('mnt/PY.TXT', 'w').write('from python')\"",
            "python3 -c \"f = open('mnt/P.BIN', 'r+b'); f.seek(4); f.write(b'xy'); f.close()\"",
        };
        for (const std::string& step : steps) {
            const RunResult r = RunShell(step, dir);
            EXPECT_EQ(r.status, 0) << step << ": " << r.out;
        }
        const std::vector<Member> after = {
            {"A.TXT", "new a, longer"}, {"B.TXT", "bmore\n"},      {"C.TXT", "ocean\n"},
            {"D.TXT", "del"},           {"P.BIN", "0123xy6789"},   {"NEW.BIN", Pattern(300000, 3)},
            {"E2.TXT", "echo"},         {"PY.TXT", "from python"},
        };
        // What the mount shows at once, before any commit.
        for (const Member& m : after) {
            EXPECT_TRUE(ReadWhole(mnt + "/" + m.name).bytes == m.bytes) << m.name;
        }
        EXPECT_EQ(ListDir(mnt), (std::vector<std::string>{"A.TXT", "B.TXT", "C.TXT", "D.TXT",
                                                          "E2.TXT", "NEW.BIN", "P.BIN", "PY.TXT"}));
        const RunResult u = Unmount();
        EXPECT_EQ(u.status, 0) << u.out;
        EXPECT_TRUE(ReadFile(dir + "/G.DAT") == PackedFrom(dir, after));
        EXPECT_EQ(ListDir(dir),
                  (std::vector<std::string>{"A.NEW", "G.DAT", "NEW.BIN", "expected", "mnt"}));
    }
}

// A write the kernel passes through to the staged file reaches no request:
// one past what a member holds is taken, and refused at the close (EFBIG),
// the member left out of every commit until it is cut back; through the
// daemon the write itself is refused. Either way what is written is
// committed at fsync, and after the unmount the archive is what orvikpak /c
// builds. As root on Linux 6.9 and later the default is passthrough, and it
// must have been negotiated there.
TEST_F(Mount, CommitsWritesOnBothPaths)
{
    const std::string big = Pattern(std::size_t{8} << 20, 7);
    const std::vector<Member> after = {{"A.TXT", big}, {"B.TXT", "cut"}, {"N.BIN", "new"}};
    for (const char* path : kWritePaths) {
        SCOPED_TRACE(path);
        const bool passes = *path == '\0' && PassesWritesThrough();
        WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "abc"}, {"B.TXT", "b"}}));
        ASSERT_TRUE(MountForeground("G.DAT", {"-o", std::string("rw,commit_delay=3600") + path}));
        int fd = open((mnt + "/B.TXT").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        errno = 0;
        const ssize_t far = pwrite(fd, "x", 1, 0x7fffffff);
        EXPECT_EQ(far < 0 ? errno : 0, passes ? 0 : EFBIG);
        errno = 0;
        EXPECT_EQ(fsync(fd) == 0 ? 0 : errno, passes ? EFBIG : 0);
        errno = 0;
        EXPECT_EQ(close(fd) == 0 ? 0 : errno, passes ? EFBIG : 0);
        EXPECT_EQ(ReadFile(dir + "/G.DAT"), BuildArchive({{"A.TXT", "abc"}, {"B.TXT", "b"}}));
        ASSERT_EQ(truncate((mnt + "/B.TXT").c_str(), 0), 0);
        ASSERT_EQ(RunShell("printf cut > mnt/B.TXT && printf new > mnt/N.BIN", dir).status, 0);
        fd = open((mnt + "/A.TXT").c_str(), O_RDWR | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
        EXPECT_TRUE(ReadOpen(fd, 0, big.size() + 1).bytes == big);
        EXPECT_EQ(fsync(fd), 0);
        EXPECT_TRUE(ReadFile(dir + "/G.DAT") == PackedFrom(dir, after));
        EXPECT_EQ(close(fd), 0);
        EXPECT_TRUE(ReadWhole(mnt + "/A.TXT").bytes == big);
        EXPECT_EQ(Unmount().status, 0);
        EXPECT_TRUE(ReadFile(dir + "/G.DAT") == PackedFrom(dir, after));
        EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"G.DAT", "expected", "mnt"}));
        // Left past the limit at the unmount, the member fails the last
        // commit, which keeps it staged and says so.
        ASSERT_TRUE(MountForeground("G.DAT", {"-o", std::string("rw") + path}));
        fd = open((mnt + "/B.TXT").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, "x", 1, 0x7fffffff) < 0 ? errno : 0, passes ? 0 : EFBIG);
        static_cast<void>(close(fd));
        const RunResult left = Unmount();
        EXPECT_EQ(left.status, passes ? 1 : 0) << left.out;
        EXPECT_TRUE(ReadFile(dir + "/G.DAT") == PackedFrom(dir, after));
        EXPECT_EQ(access((dir + "/.G.DAT.orvikfs/B.TXT").c_str(), F_OK), passes ? 0 : -1);
        ASSERT_EQ(RunShell("rm -rf .G.DAT.orvikfs", dir).status, 0);
    }
}

// SIGKILL of the daemon at a random moment of its commits, 100 times: the
// archive is always exactly the old one or the new one, and nothing is left
// beside it but the staging directory, which the next -o rw mount finds and
// refuses to write over, and, from a kill between the core's link of its
// new archive and the rename, that archive under its temporary name.
TEST_F(Mount, AKillDuringACommitLeavesTheOldArchiveOrTheNew)
{
    const std::string old = BuildArchive({{"A.TXT", Pattern(200000, 1)}, {"B.TXT", "b"}});
    const std::string grown = Pattern(300000, 2);
    const std::string made =
        BuildArchive({{"A.TXT", Pattern(200000, 1) + "more"}, {"B.TXT", "b"}, {"N.BIN", grown}});
    const std::string staging = dir + "/.G.DAT.orvikfs";
    std::mt19937 random(28);
    int olds = 0;
    int news = 0;
    int named = 0;
    int lingered = 0;
    for (int run = 0; run < 100; ++run) {
        WriteFile(dir + "/G.DAT", old);
        ASSERT_TRUE(MountForeground("G.DAT", {"-o", "rw,commit_delay=3600"}));
        const int a = open((mnt + "/A.TXT").c_str(), O_WRONLY | O_APPEND);
        const int n = open((mnt + "/N.BIN").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(a, 0);
        ASSERT_GE(n, 0);
        ASSERT_EQ(write(a, "more", 4), 4);
        ASSERT_EQ(write(n, grown.data(), grown.size()), static_cast<ssize_t>(grown.size()));
        std::thread commit([n] { static_cast<void>(fsync(n)); });
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        kill(daemon.pid, SIGKILL);
        static_cast<void>(WaitProgram(daemon));
        running = false;
        commit.join();
        close(a);
        close(n);
        // fusermount3 takes a killed daemon's mount away on its own time,
        // which on a loaded machine of two processors has taken over 5 s,
        // and once in hundreds of kills under ASan longer than 20 s. What
        // this test looks at is the archive, so such a mount of a daemon
        // gone is taken away here, and counted (the signal test asks that
        // every ending takes its mount away).
        for (int i = 0; i < 2000 && IsMounted(mnt); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (IsMounted(mnt)) {
            ++lingered;
            ASSERT_EQ(RunProgram(fusermount, {"-u", "-z", mnt}, dir).status, 0) << "run " << run;
        }
        const std::string now = ReadFile(dir + "/G.DAT");
        ASSERT_TRUE(now == old || now == made) << "run " << run << ": " << now.size() << " bytes";
        (now == old ? olds : news) += 1;
        // A kill between the naming of the new archive and its rename leaves
        // it complete under its temporary name, its writer gone: the next
        // rewrite in the directory removes it (here one that changes no byte).
        for (const std::string& name : ListDir(dir)) {
            if (name.rfind(".orvikpak-", 0) == 0) {
                ASSERT_TRUE(now == old && ReadFile(dir + "/" + name) == made) << "run " << run;
                ++named;
            }
        }
        ASSERT_EQ(
            RunShell("printf b > B.TXT && \"$ORVIKPAK\" G.DAT /u B.TXT && rm B.TXT", dir).status,
            0);
        ASSERT_TRUE(ReadFile(dir + "/G.DAT") == now) << "run " << run;
        ASSERT_EQ(ListDir(dir), (std::vector<std::string>{".G.DAT.orvikfs", "G.DAT", "mnt"}))
            << "run " << run;
        if (run == 0) {
            RunResult refused{0, {}};
            EXPECT_FALSE(MountForeground("G.DAT", {"-o", "rw"}, &refused));
            EXPECT_EQ(refused.status, 1);
        }
        ASSERT_EQ(RunShell("rm -r .G.DAT.orvikfs", dir).status, 0);
    }
    // Which of the two it was depends on the moment; both are told.
    std::cout << olds << " old, " << news << " new, " << named
              << " of them with the new one left under its temporary name until the next rewrite, "
              << lingered << " mounts left past 20 s\n";
}

// How many times the file at `path` is closed after being opened for
// writing within the next `seconds`: each try of a commit is one.
static int CountWritingCloses(const std::string& path, int seconds)
{
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, path.c_str(), IN_CLOSE_WRITE) < 0) {
        return -1;
    }
    int closes = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        alignas(inotify_event) char events[4096];
        for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                inotify_event event;
                std::memcpy(&event, events + at, sizeof event);
                at += static_cast<ssize_t>(sizeof event + event.len);
                closes += (event.mask & IN_CLOSE_WRITE) != 0 ? 1 : 0;
            }
        }
    }
    close(watch);
    return closes;
}

// With commit_delay=0 each close of a written file commits; one that
// fails is told to the next close, once, and tried again after 1, 2, 4 ...
// seconds until it succeeds.
TEST_F(Mount, AFailedCommitIsToldToTheNextClose)
{
    WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "a"}}));
    // A second name for the archive: the core refuses to rewrite it.
    ASSERT_EQ(link((dir + "/G.DAT").c_str(), (dir + "/LINK.DAT").c_str()), 0);
    ASSERT_TRUE(MountForeground("G.DAT", {"-o", "rw,commit_delay=0"}));
    ASSERT_EQ(RunShell("echo new > mnt/N.TXT", dir).status, 0);
    // The first try fails at the close; in the next 6 seconds come the tries
    // after 1 and 3 seconds, not one every second.
    const int tries = CountWritingCloses(dir + "/G.DAT", 6);
    EXPECT_GE(tries, 1);
    EXPECT_LE(tries, 3);
    const auto closeError = [&] {
        const int fd = open((mnt + "/A.TXT").c_str(), O_RDONLY);
        return fd < 0 ? -1 : close(fd) == 0 ? 0 : errno;
    };
    EXPECT_TRUE(Within([&] { return closeError() == EIO; }));
    EXPECT_EQ(closeError(), 0);
    EXPECT_EQ(ReadWhole(mnt + "/N.TXT").bytes, "new\n");
    ASSERT_EQ(unlink((dir + "/LINK.DAT").c_str()), 0);
    const std::string made = BuildArchive({{"A.TXT", "a"}, {"N.TXT", "new\n"}});
    // The next try, at most 4 seconds after the last.
    bool committed = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!committed && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        committed = ReadFile(dir + "/G.DAT") == made;
    }
    EXPECT_TRUE(committed);
    EXPECT_EQ(Unmount().status, 0);
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"G.DAT", "mnt"}));
}

// A commit takes the changes staged when it starts and lets writers go on
// while it rewrites the archive: a write made meanwhile is kept for the next
// one, never lost. Through the daemon it is in that commit whole or not at
// all; passed through, the kernel writes the file as the commit reads it,
// so the commit may hold part of it, and nothing else changes.
TEST_F(Mount, AWriteDuringACommitIsKeptForTheNext)
{
    const std::size_t size = std::size_t{48} << 20;
    const std::string before = Pattern(size, 12);
    const std::string piece = Pattern(4096, 13);
    std::string after = before;
    after.replace(size / 2, piece.size(), piece);
    const std::string old = BuildArchive({{"M.BIN", before}});
    const std::string made = BuildArchive({{"M.BIN", after}});
    int later = 0;
    for (int run = 0; run < 6; ++run) {
        const char* path = kWritePaths[run % 2];
        WriteFile(dir + "/G.DAT", BuildArchive({{"M.BIN", "m"}}));
        ASSERT_TRUE(MountForeground("G.DAT", {"-o", std::string("rw,commit_delay=3600") + path}));
        const int fd = open((mnt + "/M.BIN").c_str(), O_RDWR | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, before.data(), size, 0), static_cast<ssize_t>(size));
        int synced = -1;
        std::thread commit([&] { synced = fsync(fd); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * run));
        EXPECT_EQ(pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(size / 2)),
                  static_cast<ssize_t>(piece.size()));
        commit.join();
        EXPECT_EQ(synced, 0);
        const std::string first = ReadFile(dir + "/G.DAT");
        if (*path == '\0' && PassesWritesThrough()) {
            // The count's 2 bytes and the one entry come before the member.
            const std::size_t at = 2 + std::size_t{orvik::kEntrySize} + size / 2;
            EXPECT_TRUE(
                first.size() == made.size() && first.compare(0, at, made, 0, at) == 0 &&
                first.compare(at + piece.size(), std::string::npos, made, at + piece.size()) == 0)
                << "run " << run;
        } else {
            EXPECT_TRUE(first == old || first == made) << "run " << run;
        }
        later += first == old ? 1 : 0;
        EXPECT_TRUE(ReadFile(mnt + "/M.BIN") == after) << "run " << run;
        close(fd);
        EXPECT_EQ(Unmount().status, 0);
        EXPECT_TRUE(ReadFile(dir + "/G.DAT") == made) << "run " << run;
        EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"G.DAT", "mnt"}));
    }
    // Which commit took the write depends on the moment.
    std::cout << later << " of 6 writes came during the first commit\n";
}

// A descriptor open on a member whose name is removed (rm, or mv of
// another over it) reads and writes on, as on any file system, and what it
// writes goes with it: the archive keeps none of it.
TEST_F(Mount, ADescriptorOnARemovedMemberWorksOn)
{
    for (const char* path : kWritePaths) {
        SCOPED_TRACE(path);
        for (const char* remove : {"rm mnt/A.TXT", "mv mnt/B.TXT mnt/A.TXT"}) {
            WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "abc"}, {"B.TXT", "b"}}));
            ASSERT_TRUE(MountForeground("G.DAT", {"-o", std::string("rw,commit_delay=0") + path}));
            const int fd = open((mnt + "/A.TXT").c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            const int reader = open((mnt + "/A.TXT").c_str(), O_RDONLY);
            ASSERT_GE(reader, 0);
            ASSERT_EQ(RunShell(remove, dir).status, 0) << remove;
            EXPECT_EQ(pwrite(fd, "def", 3, 3), 3) << remove;
            EXPECT_EQ(ReadOpen(fd, 0, 100).bytes, "abcdef") << remove;
            EXPECT_EQ(ftruncate(fd, 5), 0) << remove;
            struct stat st;
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_EQ(st.st_size, 5) << remove;
            EXPECT_EQ(fsync(fd), 0) << remove;
            EXPECT_EQ(close(fd), 0) << remove;
            EXPECT_EQ(ReadOpen(reader, 0, 100).bytes, "abcde") << remove;
            EXPECT_EQ(close(reader), 0) << remove;
            EXPECT_EQ(Unmount().status, 0) << remove;
            EXPECT_TRUE(ReadFile(dir + "/G.DAT") == (std::string(remove)[0] == 'r'
                                                         ? BuildArchive({{"B.TXT", "b"}})
                                                         : BuildArchive({{"A.TXT", "b"}})))
                << remove;
            EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"G.DAT", "mnt"})) << remove;
        }
    }
}

// A mount serves what its own commits write, and a later commit deletes a
// name removed after its commit, or during it: also one that cannot watch
// its archive (inotify's limits reached), and through fsync of the root,
// which holds the directory's lock while the commit tells the kernel.
TEST_F(Mount, FollowsItsOwnCommitsWithoutAWatch)
{
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "watched" : "unwatched");
        WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "abc"}, {"B.TXT", "b"}}));
        ASSERT_EQ(watched ? unsetenv("ORVIKFS_UNWATCHED") : setenv("ORVIKFS_UNWATCHED", "1", 1), 0);
        const bool mounted = MountForeground("G.DAT", {"-o", "rw,commit_delay=3600"});
        ASSERT_EQ(unsetenv("ORVIKFS_UNWATCHED"), 0);
        ASSERT_TRUE(mounted);
        const auto commit = [this] {
            const int root = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
            const int synced = root < 0 ? -1 : fsync(root);
            if (root >= 0) {
                close(root);
            }
            return synced;
        };
        ASSERT_EQ(RunShell("printf changed > mnt/A.TXT && printf new > mnt/N.TXT", dir).status, 0);
        ASSERT_EQ(commit(), 0);
        const std::string changed =
            BuildArchive({{"A.TXT", "changed"}, {"B.TXT", "b"}, {"N.TXT", "new"}});
        EXPECT_EQ(ReadFile(dir + "/G.DAT"), changed);
        EXPECT_EQ(ReadWhole(mnt + "/A.TXT").bytes, "changed");
        EXPECT_EQ(ListDir(mnt), (std::vector<std::string>{"A.TXT", "B.TXT", "N.TXT"}));
        ASSERT_EQ(RunShell("rm mnt/N.TXT mnt/B.TXT", dir).status, 0);
        ASSERT_EQ(commit(), 0);
        const std::string kept = BuildArchive({{"A.TXT", "changed"}});
        EXPECT_EQ(ReadFile(dir + "/G.DAT"), kept);
        // Removed while its own commit writes it, at a moment of that commit.
        const std::string big = Pattern(std::size_t{16} << 20, 9);
        std::mt19937 random(28);
        for (int run = 0; run < 4; ++run) {
            WriteFile(dir + "/M.BIN", big);
            ASSERT_EQ(RunShell("cp M.BIN mnt/M.BIN", dir).status, 0);
            std::thread during([&] { static_cast<void>(commit()); });
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
            EXPECT_EQ(unlink((mnt + "/M.BIN").c_str()), 0) << "run " << run;
            during.join();
            EXPECT_EQ(commit(), 0) << "run " << run;
            EXPECT_EQ(ReadFile(dir + "/G.DAT"), kept) << "run " << run;
            EXPECT_EQ(ListDir(mnt), (std::vector<std::string>{"A.TXT"})) << "run " << run;
        }
        EXPECT_EQ(Unmount().status, 0);
        EXPECT_EQ(ReadFile(dir + "/G.DAT"), kept);
        EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"G.DAT", "M.BIN", "mnt"}));
    }
}

// vim writes a member, and a new file, as it is (-u NONE: no vimrc of the
// machine's; its swap file and backup names fit 12 bytes here, and where
// they do not it goes on without them). rsync's temporary names
// (".NAME.XXXXXX") are longer than a member's name may be: each file is
// refused with ENAMETOOLONG and rsync ends with 23, changing nothing;
// --inplace writes the members themselves.
TEST_F(Mount, TakesWhatVimAndRsyncWrite)
{
    for (const char* program : {"vim", "rsync"}) {
        if (FindOnPath(program).empty()) {
            GTEST_SKIP() << program << " is not installed";
        }
    }
    MakeDir(dir + "/src");
    WriteFile(dir + "/src/R.TXT", "from rsync");
    WriteFile(dir + "/src/LONGNAME.TXT", "rsync's, longer\n");
    for (const char* path : kWritePaths) {
        SCOPED_TRACE(path);
        WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "line one\n"}, {"LONGNAME.TXT", "x\n"}}));
        ASSERT_TRUE(MountForeground("G.DAT", {"-o", std::string("rw") + path}));
        const std::string vim = "HOME=\"$PWD\" vim -u NONE -i NONE -es ";
        for (const std::string& step : {vim + "-c s/one/two/ -c wq mnt/A.TXT",
                                        vim + "-c 'normal ihello' -c wq mnt/NEW.TXT"}) {
            const RunResult r = RunShell(step, dir);
            EXPECT_EQ(r.status, 0) << step << ": " << r.out;
        }
        const RunResult plain = RunShell("rsync -r src/ mnt/ 2>&1", dir);
        EXPECT_EQ(plain.status, 23) << plain.out;
        EXPECT_NE(plain.out.find("File name too long"), std::string::npos) << plain.out;
        EXPECT_EQ(ReadWhole(mnt + "/LONGNAME.TXT").bytes, "x\n");
        const RunResult inplace = RunShell("rsync -r --inplace src/ mnt/ 2>&1", dir);
        EXPECT_EQ(inplace.status, 0) << inplace.out;
        EXPECT_EQ(Unmount().status, 0);
        EXPECT_TRUE(ReadFile(dir + "/G.DAT") ==
                    PackedFrom(dir, {{"A.TXT", "line two\n"},
                                     {"LONGNAME.TXT", "rsync's, longer\n"},
                                     {"NEW.TXT", "hello\n"},
                                     {"R.TXT", "from rsync"}}));
    }
}

// fsync of a member, and of the mount's root, returns once the archive on
// disk holds every change, applied to the archive at the path then: a
// member orvikpak added meanwhile is kept. A commit that cannot be made is
// told to that fsync (and a close after it), the change kept for the next.
TEST_F(Mount, FsyncCommitsOnWhateverArchiveIsThere)
{
    WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "a"}}));
    // Its standard error kept, for what the unmount says.
    daemon = StartProgram(
        "/bin/sh",
        {"-c", "exec \"$0\" G.DAT mnt -f -o rw,commit_delay=3600 2>err.txt", OrvikfsPath()}, dir);
    running = true;
    ASSERT_TRUE(Within([&] {
        struct stat st;
        return IsMounted(mnt) && stat(mnt.c_str(), &st) == 0;
    }));
    const int fd = open((mnt + "/N.TXT").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    WriteFile(dir + "/Z.TXT", "zed");
    ASSERT_EQ(RunProgram(OrvikpakPath(), {"G.DAT", "/u", "Z.TXT"}, dir).status, 0);
    EXPECT_EQ(fsync(fd), 0) << std::strerror(errno);
    EXPECT_TRUE(ReadFile(dir + "/G.DAT") ==
                BuildArchive({{"A.TXT", "a"}, {"Z.TXT", "zed"}, {"N.TXT", "new"}}));
    EXPECT_TRUE(ShowsWithin([&] { return ReadWhole(mnt + "/Z.TXT").bytes; }, "zed"));

    // A second name for the archive: the core refuses to rewrite it.
    ASSERT_EQ(pwrite(fd, "NEW", 3, 0), 3);
    ASSERT_EQ(link((dir + "/G.DAT").c_str(), (dir + "/LINK.DAT").c_str()), 0);
    errno = 0;
    EXPECT_EQ(fsync(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ReadWhole(mnt + "/N.TXT").bytes, "NEW");
    ASSERT_EQ(unlink((dir + "/LINK.DAT").c_str()), 0);
    const int root = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
    EXPECT_EQ(fsync(root), 0) << std::strerror(errno);
    close(root);
    close(fd);
    EXPECT_TRUE(ReadFile(dir + "/G.DAT") ==
                BuildArchive({{"A.TXT", "a"}, {"Z.TXT", "zed"}, {"N.TXT", "NEW"}}));

    // At unmount a commit that fails says so, and keeps the staged file.
    WriteFile(dir + "/Z.TXT", "zz");
    ASSERT_EQ(RunShell("echo last > mnt/N.TXT", dir).status, 0);
    ASSERT_EQ(link((dir + "/G.DAT").c_str(), (dir + "/LINK.DAT").c_str()), 0);
    const RunResult u = Unmount();
    EXPECT_EQ(u.status, 1);
    const std::string staging = dir + "/.G.DAT.orvikfs";
    const std::string err = ReadFile(dir + "/err.txt");
    EXPECT_NE(err.find("they are kept in " + staging), std::string::npos) << err;
    // Under its member's name, as orvikpak /u takes it.
    EXPECT_EQ(ListDir(staging), std::vector<std::string>{"N.TXT"});
    EXPECT_EQ(ReadFile(staging + "/N.TXT"), "last\n");

    // No mount writes over them; orvikpak /u commits them by hand.
    ASSERT_EQ(unlink((dir + "/LINK.DAT").c_str()), 0);
    const RunResult again = RunProgram(OrvikfsPath(), {"G.DAT", "mnt", "-f", "-o", "rw"}, dir);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, Fail("mount", "mnt"));
    EXPECT_FALSE(IsMounted(mnt));
    const RunResult recovered = RunShell(
        "cd .G.DAT.orvikfs && \"$ORVIKPAK\" ../G.DAT /u * && cd .. && rm -r .G.DAT.orvikfs", dir);
    EXPECT_EQ(recovered.status, 0) << recovered.out;
    EXPECT_TRUE(ReadFile(dir + "/G.DAT") ==
                BuildArchive({{"A.TXT", "a"}, {"Z.TXT", "zed"}, {"N.TXT", "last\n"}}));
}

// The pages of `fd` (a member `size` bytes long) in the kernel's page cache,
// as mincore sees them through a mapping.
static std::size_t CachedPages(int fd, std::size_t size)
{
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ADD_FAILURE() << "mmap: " << std::strerror(errno);
        return 0;
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    std::size_t cached = 0;
    if (mincore(map, size, resident.data()) == 0) {
        for (const unsigned char r : resident) {
            cached += r & 1U;
        }
    } else {
        ADD_FAILURE() << "mincore: " << std::strerror(errno);
    }
    munmap(map, size);
    return cached;
}

// In-place writes show through; so does every archive put at the path: a
// member /u adds shows, one /d deletes is gone by name and fails through a
// descriptor opened before, a changed one shows its new bytes through a
// descriptor kept open, and an unchanged one keeps its pages. Then mv puts
// another archive there. In both modes: on a read-only mount the kernel
// opens members by itself, with "-o rw" every open reaches the daemon.
TEST_F(Mount, FollowsTheArchiveAtItsPath)
{
    const std::size_t size = 65536;
    const std::string kept = Pattern(size, 21);
    for (const bool rw : {false, true}) {
        const std::string mode = rw ? "-o rw" : "read-only";
        WriteFile(dir + "/A.TXT", "old a");
        WriteFile(dir + "/B.BIN", Pattern(200000, 5));
        WriteFile(dir + "/K.BIN", kept);
        WriteFile(dir + "/LIST.TXT", "3\r\nA.TXT\r\nB.BIN\r\nK.BIN\r\n");
        ASSERT_EQ(RunProgram(OrvikpakPath(), {"G.DAT", "/c", "LIST.TXT"}, dir).status, 0);
        ASSERT_TRUE(MountForeground("G.DAT", rw ? std::vector<std::string>{"-o", "rw"}
                                                : std::vector<std::string>{}));
        WriteFile(dir + "/A.TXT", "new a");
        ASSERT_EQ(RunProgram(OrvikpakPath(), {"G.DAT", "/r", "A.TXT"}, dir).status, 0);
        EXPECT_TRUE(ShowsWithin([&] { return ReadWhole(mnt + "/A.TXT").bytes; }, "new a")) << mode;

        const int a = open((mnt + "/A.TXT").c_str(), O_RDONLY);
        const int b = open((mnt + "/B.BIN").c_str(), O_RDONLY);
        const int k = open((mnt + "/K.BIN").c_str(), O_RDONLY);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        ASSERT_GE(k, 0);
        EXPECT_EQ(ReadOpen(a, 0, 100).bytes, "new a") << mode;
        EXPECT_EQ(ReadOpen(b, 0, 10).bytes, Pattern(200000, 5).substr(0, 10)) << mode;
        EXPECT_TRUE(ReadOpen(k, 0, size).bytes == kept) << mode;
        EXPECT_EQ(CachedPages(k, size), size / 4096) << mode;
        struct stat before;
        ASSERT_EQ(fstat(k, &before), 0);

        WriteFile(dir + "/N.TXT", "added");
        ASSERT_EQ(RunProgram(OrvikpakPath(), {"G.DAT", "/u", "N.TXT"}, dir).status, 0);
        EXPECT_TRUE(ShowsWithin([&] { return ReadWhole(mnt + "/N.TXT").bytes; }, "added")) << mode;
        EXPECT_EQ(ListDir(mnt), (std::vector<std::string>{"A.TXT", "B.BIN", "K.BIN", "N.TXT"}))
            << mode;

        ASSERT_EQ(RunProgram(OrvikpakPath(), {"G.DAT", "/d", "B.BIN"}, dir).status, 0);
        EXPECT_TRUE(Within([&] { return StatError(mnt + "/B.BIN") == ENOENT; })) << mode;
        const ReadResult gone = ReadOpen(b, 0, 10);
        EXPECT_EQ(gone.bytes.size(), 0U) << mode;
        EXPECT_EQ(gone.error, EIO) << mode;
        close(b);

        WriteFile(dir + "/A.TXT", "a, now longer");
        ASSERT_EQ(RunProgram(OrvikpakPath(), {"G.DAT", "/u", "A.TXT"}, dir).status, 0);
        EXPECT_TRUE(ShowsWithin([&] { return ReadOpen(a, 0, 100).bytes; }, "a, now longer"))
            << mode;
        close(a);
        EXPECT_EQ(ListDir(mnt), (std::vector<std::string>{"A.TXT", "K.BIN", "N.TXT"})) << mode;

        // Three archives later K.BIN is the same file, with the pages it had
        // and the time it showed.
        EXPECT_EQ(CachedPages(k, size), size / 4096) << mode;
        const int again = open((mnt + "/K.BIN").c_str(), O_RDONLY);
        ASSERT_GE(again, 0);
        EXPECT_EQ(CachedPages(again, size), size / 4096) << mode;
        struct stat after;
        ASSERT_EQ(fstat(again, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << mode;
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << mode;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << mode;
        close(again);

        WriteFile(dir + "/OTHER.DAT", BuildArchive({{"X.TXT", "x"}, {"K.BIN", Pattern(size, 22)}}));
        ASSERT_EQ(rename((dir + "/OTHER.DAT").c_str(), (dir + "/G.DAT").c_str()), 0);
        EXPECT_TRUE(ShowsWithin([&] { return ReadWhole(mnt + "/X.TXT").bytes; }, "x")) << mode;
        EXPECT_EQ(StatError(mnt + "/A.TXT"), ENOENT) << mode;
        EXPECT_TRUE(ReadOpen(k, 0, size).bytes == Pattern(size, 22)) << mode;
        EXPECT_EQ(ListDir(mnt), (std::vector<std::string>{"K.BIN", "X.TXT"})) << mode;
        close(k);
        EXPECT_EQ(Unmount().status, 0) << mode;
    }
}

// The mount's inodes hold the names it shows, not every name an archive at
// its path ever had: a member keeps its inode while the archives put there
// hold it, and one that comes back after an archive without it takes a new
// one.
TEST_F(Mount, ForgetsTheInodesOfNamesGone)
{
    WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "a"}, {"X.TXT", "x"}}));
    ASSERT_TRUE(MountForeground("G.DAT", {}));
    const auto inode = [&](const char* name) {
        struct stat st;
        return stat((mnt + "/" + name).c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const ino_t a = inode("A.TXT");
    const ino_t x = inode("X.TXT");
    ASSERT_NE(x, 0U);
    for (const bool withX : {false, true}) {
        WriteFile(dir + "/NEW.DAT", withX ? BuildArchive({{"A.TXT", "a"}, {"X.TXT", "x"}})
                                          : BuildArchive({{"A.TXT", "a"}}));
        ASSERT_EQ(rename((dir + "/NEW.DAT").c_str(), (dir + "/G.DAT").c_str()), 0);
        EXPECT_TRUE(Within([&] { return (inode("X.TXT") != 0) == withX; }));
    }
    EXPECT_EQ(inode("A.TXT"), a);
    EXPECT_NE(inode("X.TXT"), 0U);
    EXPECT_NE(inode("X.TXT"), x);
    EXPECT_EQ(Unmount().status, 0);
}

// Another archive written over the served file in place (cp over it, not
// a rename) shows once its writer closes it: its directory is read again,
// in both modes.
TEST_F(Mount, ReadsTheDirectoryAgainAfterAWriteInPlace)
{
    for (const bool rw : {false, true}) {
        const std::string mode = rw ? "-o rw" : "read-only";
        WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "old a"}}));
        WriteFile(dir + "/NEW.DAT", BuildArchive({{"B.TXT", "b"}, {"A.TXT", "new a, longer"}}));
        ASSERT_TRUE(MountForeground("G.DAT", rw ? std::vector<std::string>{"-o", "rw"}
                                                : std::vector<std::string>{}));
        EXPECT_EQ(ReadWhole(mnt + "/A.TXT").bytes, "old a") << mode;
        struct stat before;
        ASSERT_EQ(stat((dir + "/G.DAT").c_str(), &before), 0);
        ASSERT_EQ(RunShell("cp NEW.DAT G.DAT", dir).status, 0);
        struct stat after;
        ASSERT_EQ(stat((dir + "/G.DAT").c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino) << "cp wrote another file";
        EXPECT_TRUE(Within([&] { return ListDir(mnt).size() == 2; })) << mode;
        EXPECT_EQ(ListDir(mnt), (std::vector<std::string>{"A.TXT", "B.TXT"})) << mode;
        EXPECT_EQ(ReadWhole(mnt + "/A.TXT").bytes, "new a, longer") << mode;
        EXPECT_EQ(ReadWhole(mnt + "/B.TXT").bytes, "b") << mode;
        EXPECT_EQ(Unmount().status, 0) << mode;
    }
}

// A change shows through files kept open while its writer keeps the
// archive open too, for members from index 64 on as well, whose marks lie
// in the watch's second word.
TEST_F(Mount, ShowsChangesWhileTheWriterKeepsTheArchiveOpen)
{
    const std::size_t size = 5000;
    const std::size_t count = 70;
    std::vector<Member> members;
    for (std::size_t i = 0; i < count; ++i) {
        members.push_back(
            {"M" + std::to_string(i) + ".BIN", Pattern(size, static_cast<unsigned>(i))});
    }
    WriteFile(dir + "/G.DAT", BuildArchive(members));
    ASSERT_TRUE(MountForeground("G.DAT"));
    const std::size_t changed[] = {0, 63, 64, 69};
    std::map<std::size_t, int> kept;
    for (const std::size_t i : changed) {
        kept[i] = open((mnt + "/" + members[i].name).c_str(), O_RDONLY);
        ASSERT_GE(kept[i], 0);
        EXPECT_EQ(ReadOpen(kept[i], 0, size).bytes, members[i].bytes) << members[i].name;
    }
    const int writer = open((dir + "/G.DAT").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const std::size_t first = 2 + 27 * count;
    for (const std::size_t i : changed) {
        const std::string now = Pattern(size, static_cast<unsigned>(100 + i));
        ASSERT_EQ(pwrite(writer, now.data(), size, static_cast<off_t>(first + i * size)),
                  static_cast<ssize_t>(size));
    }
    for (const std::size_t i : changed) {
        EXPECT_TRUE(ShowsWithin([&] { return ReadOpen(kept[i], 0, size).bytes; },
                                Pattern(size, static_cast<unsigned>(100 + i))))
            << members[i].name;
        close(kept[i]);
    }
    close(writer);
    EXPECT_EQ(Unmount().status, 0);
}

// The threads of process `pid` called `name`.
static int CountThreadsNamed(pid_t pid, const std::string& name)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* listing = opendir(tasks.c_str());
    if (listing == nullptr) {
        return 0;
    }
    int count = 0;
    while (const dirent* e = readdir(listing)) {
        if (e->d_name[0] != '.') {
            count += ReadProcFile(tasks + "/" + e->d_name + "/comm") == name + "\n" ? 1 : 0;
        }
    }
    closedir(listing);
    return count;
}

// A member's pages stay cached across opens; an in-place /r drops them, so
// that a file kept open and every file opened afterwards show the new
// bytes. On a mount that opens members by itself the pages are kept again
// afterwards; on one whose opens reach the daemon ("-o rw") every open
// after the change drops them until the watch has read the archive again,
// so an open made once /r has returned shows the new bytes at once.
TEST_F(Mount, KeepsPagesAndDropsThemWhenTheArchiveChanges)
{
    const std::size_t size = 65536;
    const std::size_t pages = size / 4096;
    for (const bool opens : {false, true}) {
        const std::string mode = opens ? "-o rw" : "read-only";
        const std::string before = Pattern(size, opens ? 8 : 10);
        const std::string after = Pattern(size, opens ? 9 : 11);
        WriteFile(dir + "/M.BIN", before);
        WriteFile(dir + "/G.DAT", BuildArchive({{"M.BIN", before}, {"N.TXT", "n"}}));
        ASSERT_TRUE(MountForeground("G.DAT", opens ? std::vector<std::string>{"-o", "rw"}
                                                   : std::vector<std::string>{}));
        const std::string member = mnt + "/M.BIN";
        EXPECT_EQ(ReadWhole(member).bytes, before) << mode;
        const int kept = open(member.c_str(), O_RDONLY);
        ASSERT_GE(kept, 0) << mode;
        EXPECT_EQ(CachedPages(kept, size), pages) << mode;
        EXPECT_EQ(ReadOpen(kept, 0, size).bytes, before) << mode;

        WriteFile(dir + "/M.BIN", after);
        ASSERT_EQ(RunProgram(OrvikpakPath(), {"G.DAT", "/r", "M.BIN"}, dir).status, 0) << mode;
        if (opens) {
            const int fresh = open(member.c_str(), O_RDONLY);
            ASSERT_GE(fresh, 0);
            EXPECT_EQ(CachedPages(fresh, size), 0U);
            EXPECT_EQ(ReadOpen(fresh, 0, size).bytes, after);
            close(fresh);
        }
        EXPECT_TRUE(ShowsWithin([&] { return ReadOpen(kept, 0, size).bytes; }, after)) << mode;
        EXPECT_EQ(ReadWhole(member).bytes, after) << mode;
        close(kept);
        const int again = open(member.c_str(), O_RDONLY);
        ASSERT_GE(again, 0) << mode;
        // With "-o rw" the pages are kept again once the watch has read the
        // written archive's directory again.
        if (!opens) {
            EXPECT_EQ(CachedPages(again, size), pages) << mode;
        }
        EXPECT_EQ(ReadOpen(again, 0, size).bytes, after) << mode;
        close(again);
        EXPECT_EQ(Unmount().status, 0) << mode;
    }
}

// The kernel opens members by itself (the daemon sees the first OPEN only,
// and no RELEASE) on a mount as orvikfs makes it; on one given "-o rw", and
// on an archive with a member past its end, every open reaches the daemon,
// as libfuse's debug lines show.
TEST_F(Mount, OpensMembersWithoutTheDaemonWhereItCan)
{
    struct Case {
        std::string what;
        std::string archive;
        std::string options;
        std::size_t readable; // the bytes of B.BIN that read
        int opens;            // OPEN requests for the six opens below
    };
    const std::string whole = BuildArchive({{"A.TXT", "abc"}, {"B.BIN", Pattern(9000, 1)}});
    const std::string cut = whole.substr(0, whole.size() - 1);
    const std::vector<Case> cases = {
        {"read-only", whole, "debug", 9000, 1},
        {"-o rw", whole, "debug,rw", 9000, 6},
        {"a member past the end", cut, "debug", 8999, 6},
    };
    for (const Case& c : cases) {
        WriteFile(dir + "/G.DAT", c.archive);
        daemon = StartProgram(
            "/bin/sh",
            {"-c", "exec \"$0\" G.DAT mnt -f -o " + c.options + " 2>debug.txt", OrvikfsPath()},
            dir);
        running = true;
        for (int i = 0; i < 2000 && !IsMounted(mnt); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(IsMounted(mnt)) << c.what;
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(ReadWhole(mnt + "/A.TXT").bytes, "abc") << c.what;
            const ReadResult b = ReadWhole(mnt + "/B.BIN");
            EXPECT_EQ(b.bytes, Pattern(9000, 1).substr(0, c.readable)) << c.what;
            EXPECT_EQ(b.error, c.readable == 9000 ? 0 : EIO) << c.what;
        }
        EXPECT_EQ(Unmount().status, 0) << c.what;
        const std::string debug = ReadFile(dir + "/debug.txt");
        std::size_t opens = 0;
        std::size_t releases = 0;
        for (std::size_t at = 0; (at = debug.find("opcode: OPEN (", at)) != std::string::npos;
             ++at) {
            ++opens;
        }
        for (std::size_t at = 0; (at = debug.find("opcode: RELEASE (", at)) != std::string::npos;
             ++at) {
            ++releases;
        }
        EXPECT_EQ(opens, static_cast<std::size_t>(c.opens)) << c.what;
        EXPECT_EQ(releases, c.opens == 1 ? 0U : 6U) << c.what;
    }
}

// The watch ends with the mount however it ends, even while it is dropping
// the pages of 32767 members: the archive is written just before the end.
TEST_F(Mount, EndsWhileDroppingPages)
{
    const int count = 32767;
    std::string archive = Le16(static_cast<std::int16_t>(count));
    const std::int32_t data = 2 + 27 * count;
    for (int i = 0; i < count; ++i) {
        archive += Entry(1, "N" + std::to_string(i), data + i);
    }
    archive += std::string(static_cast<std::size_t>(count), 'x');
    WriteFile(dir + "/L.DAT", archive);
    for (const bool bySignal : {false, true}) {
        ASSERT_TRUE(MountForeground("L.DAT"));
        // The watch starts as the mount is made.
        int watching = 0;
        for (int i = 0; i < 400 && watching != 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            watching = CountThreadsNamed(daemon.pid, "orvikfs watch");
        }
        EXPECT_EQ(watching, 1);
        const RunResult cat = RunShell("cd mnt && cat -- * | wc -c", dir);
        EXPECT_EQ(cat.out, std::to_string(count) + "\n");
        // The same bytes again: a change all the same, and nothing else to see.
        const int fd = open((dir + "/L.DAT").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "x", 1, data), 1);
        close(fd);
        RunResult ended{0, {}};
        if (bySignal) {
            ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
            running = false;
            ended = WaitProgram(daemon);
        } else {
            ended = Unmount();
        }
        EXPECT_EQ(ended.status, 0) << bySignal;
        EXPECT_EQ(ended.out, "") << bySignal;
        EXPECT_FALSE(IsMounted(mnt)) << bySignal;
    }
}

// The serving threads -o max_threads asks for; and
// readers in parallel, each on members of its own and all on one, get every
// byte right.
TEST_F(Mount, ServesParallelReadersFromTheThreadsAskedFor)
{
    std::vector<Member> members;
    for (int i = 0; i < 64; ++i) {
        members.push_back(
            {"M" + std::to_string(i) + ".BIN",
             Pattern(static_cast<std::size_t>(1000 + i * 3001), static_cast<unsigned>(i))});
    }
    WriteFile(dir + "/G.DAT", BuildArchive(members));
    for (const int threads : {1, 3}) {
        ASSERT_TRUE(MountForeground("G.DAT", {"-o", "max_threads=" + std::to_string(threads)}));
        EXPECT_EQ(MountOptions(mnt).find("max_threads"), std::string::npos) << MountOptions(mnt);
        // The threads start as the mount is made.
        int serving = 0;
        for (int i = 0; i < 400 && serving != threads; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            serving = CountThreadsNamed(daemon.pid, "orvikfs serve");
        }
        EXPECT_EQ(serving, threads);
        std::vector<std::string> wrong(8);
        std::vector<std::thread> readers;
        for (std::size_t r = 0; r < wrong.size(); ++r) {
            readers.emplace_back([&, r] {
                for (int round = 0; round < 3; ++round) {
                    for (std::size_t i = r; i < members.size();
                         i += r % 2 == 0 ? 1 : wrong.size()) {
                        const std::string& bytes = members[i].bytes;
                        // One byte more than the member holds: the read
                        // must stop at its end.
                        if (ReadRange(mnt + "/" + members[i].name, 0, bytes.size() + 1).bytes !=
                            bytes) {
                            wrong[r] += " " + members[i].name;
                        }
                    }
                }
            });
        }
        for (std::thread& reader : readers) {
            reader.join();
        }
        for (std::size_t r = 0; r < wrong.size(); ++r) {
            EXPECT_EQ(wrong[r], "") << "reader " << r << ", " << threads << " threads";
        }
        EXPECT_EQ(Unmount().status, 0);
    }
}

// True when the byte at `position` of `fd` is in the page cache, as mincore
// sees it through a mapping of its page: a look that reads nothing, where a
// read that may not wait starts the disk's read on newer kernels.
static bool IsCached(int fd, off_t position)
{
    const off_t page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd,
                     position - position % page);
    if (map == MAP_FAILED) {
        ADD_FAILURE() << "mmap: " << std::strerror(errno);
        return false;
    }
    unsigned char resident = 0;
    const bool looked = mincore(map, static_cast<std::size_t>(page), &resident) == 0;
    munmap(map, static_cast<std::size_t>(page));
    EXPECT_TRUE(looked) << "mincore: " << std::strerror(errno);
    return looked && (resident & 1U) != 0;
}

// The thread of process `pid` stopped by a tracer on entry to splice(2) from
// its descriptor `fd`, or 0.
static int ThreadSplicingFrom(pid_t pid, int fd)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* listing = opendir(tasks.c_str());
    if (listing == nullptr) {
        return 0;
    }
    int found = 0;
    std::ostringstream wanted;
    wanted << SYS_splice << " 0x" << std::hex << fd << " ";
    while (const dirent* e = readdir(listing)) {
        if (e->d_name[0] != '.' &&
            ReadProcFile(tasks + "/" + e->d_name + "/syscall").rfind(wanted.str(), 0) == 0) {
            found = std::atoi(e->d_name);
        }
    }
    closedir(listing);
    return found;
}

// While one program's read waits for bytes the archive's page cache lacks,
// the mount answers another's lookups and reads of cached bytes. The wait
// is a strace that holds the daemon's first splice of each thread from the
// archive until strace is ended; the member's pages are dropped before, so
// that the serving thread finds them missing and calls another thread in.
TEST_F(Mount, ServesOthersWhileAReadWaitsForTheDisk)
{
    if (RunShell("strace -o /dev/null true", "/").status != 0) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    std::vector<Member> members;
    for (int i = 0; i < 8; ++i) {
        members.push_back(
            {"S" + std::to_string(i) + ".TXT", Pattern(100, static_cast<unsigned>(20 + i))});
    }
    // The small members' page apart from the cold one's, and from any large
    // folio the kernel may read page 0 into (up to 2 MiB, aligned).
    members.push_back({"PAD.BIN", Pattern(8 << 20, 3)});
    const std::string cold = Pattern(1 << 18, 4);
    members.push_back({"COLD.BIN", cold});
    const std::string archive = dir + "/G.DAT";
    WriteFile(archive, BuildArchive(members));
    const off_t coldAt = static_cast<off_t>(2 + 27 * members.size() + 8 * 100 + (8 << 20));
    // Not passed on to the daemon, whose own descriptor is looked for below.
    const int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char byte = 0;
    iovec one = {&byte, 1};
    if (preadv2(fd, &one, 1, 0, RWF_NOWAIT) < 0 && errno == EOPNOTSUPP) {
        close(fd);
        GTEST_SKIP() << "the scratch directory's file system cannot tell cached bytes";
    }
    // Every page dropped, then the directory's and the small members' page
    // read back alone.
    ASSERT_EQ(fdatasync(fd), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
    char page[4096];
    ASSERT_EQ(pread(fd, page, sizeof page, 0), static_cast<ssize_t>(sizeof page));
    ASSERT_TRUE(IsCached(fd, 0));
    ASSERT_FALSE(IsCached(fd, coldAt));
    ASSERT_TRUE(MountForeground("G.DAT"));
    std::string daemonFd;
    for (int i = 0; i < 8 && daemonFd.empty(); ++i) {
        char target[PATH_MAX] = {};
        const std::string link = "/proc/" + std::to_string(daemon.pid) + "/fd/" + std::to_string(i);
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && archive == target) {
            daemonFd = std::to_string(i);
        }
    }
    ASSERT_FALSE(daemonFd.empty());

    const Started tracer = StartProgram("/bin/sh",
                                        {"-c", "exec strace -f -o /dev/null -e trace=splice -e "
                                               "inject=splice:delay_enter=60000000:when=1 -p " +
                                                   std::to_string(daemon.pid) + " 2>&1"},
                                        dir);
    // strace attaches to every thread before it says so on standard error.
    char said = 0;
    ASSERT_EQ(read(tracer.out, &said, 1), 1);
    std::atomic<bool> coldRead{false};
    ReadResult coldResult{{}, 0};
    std::thread reader([&] {
        coldResult = ReadRange(mnt + "/COLD.BIN", 0, cold.size());
        coldRead = true;
    });
    int held = 0;
    for (int i = 0; i < 4000 && held == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        held = ThreadSplicingFrom(daemon.pid, std::stoi(daemonFd));
    }
    EXPECT_NE(held, 0) << "no read of the archive was held";

    std::atomic<bool> othersDone{false};
    std::string othersWrong;
    std::thread others([&] {
        for (int i = 0; i < 8; ++i) {
            const Member& m = members[static_cast<std::size_t>(i)];
            struct stat st;
            if (stat((mnt + "/" + m.name).c_str(), &st) != 0 || st.st_size != 100 ||
                ReadWhole(mnt + "/" + m.name).bytes != m.bytes) {
                othersWrong += " " + m.name;
            }
        }
        othersDone = true;
    });
    // A generous bound: served at once, the others take milliseconds; kept
    // waiting, they take the minute strace holds the read.
    for (int i = 0; i < 4000 && !othersDone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(othersDone.load()) << "the lookups and reads waited for the held read";
    EXPECT_FALSE(coldRead.load());
    kill(tracer.pid, SIGTERM);
    static_cast<void>(WaitProgram(tracer));
    reader.join();
    others.join();
    EXPECT_EQ(othersWrong, "");
    EXPECT_EQ(coldResult.error, 0);
    EXPECT_TRUE(coldResult.bytes == cold);
    close(fd);
    EXPECT_EQ(Unmount().status, 0);
}

// The archive cut short under the mount, then given its bytes back: a read
// of bytes it no longer holds fails with EIO, never with a short read that
// would end the file early, and no size changes; afterwards the same open
// files read every byte again. One member is cut in the middle, the other
// lost whole; each is read through a file opened before the cut and through
// one opened after it, which fail alike, from the page holding the first
// missing byte.
TEST_F(Mount, ShrunkArchiveFailsWithEioAndRecovers)
{
    const std::string big = Pattern(300000, 6);
    const std::string small = Pattern(4000, 7);
    const std::string archive = BuildArchive({{"BIG.BIN", big}, {"TITLE.PIC", small}});
    const std::string path = dir + "/T.DAT";
    WriteFile(path, archive);
    ASSERT_TRUE(MountForeground("T.DAT"));
    const int before[2] = {open((mnt + "/BIG.BIN").c_str(), O_RDONLY),
                           open((mnt + "/TITLE.PIC").c_str(), O_RDONLY)};
    ASSERT_GE(before[0], 0);
    ASSERT_GE(before[1], 0);
    const std::size_t bigAt = archive.size() - small.size() - big.size();
    const std::size_t held = 150000;
    SetFileLength(path, static_cast<std::int64_t>(bigAt + held));

    const ReadResult cutBig = ReadOpen(before[0], 0, big.size());
    EXPECT_EQ(cutBig.error, EIO);
    // The page cache reads whole pages: the one holding the first missing
    // byte fails whole.
    EXPECT_LE(cutBig.bytes.size(), held);
    EXPECT_EQ(cutBig.bytes, big.substr(0, cutBig.bytes.size()));
    const ReadResult lostSmall = ReadOpen(before[1], 0, small.size());
    EXPECT_EQ(lostSmall.error, EIO);
    EXPECT_EQ(lostSmall.bytes, "");
    // Opened after the cut, a member reads as one opened before: the
    // kernel opens members by itself, and reads them through the page cache.
    const ReadResult after = ReadRange(mnt + "/BIG.BIN", 0, big.size());
    EXPECT_EQ(after.error, EIO);
    EXPECT_LE(after.bytes.size(), held);
    EXPECT_EQ(after.bytes, big.substr(0, after.bytes.size()));
    // What cat shows of a file opened before the cut.
    const RunResult cat = RunShell("exec 3< mnt/TITLE.PIC; truncate -s 2000 T.DAT; cat <&3", dir);
    EXPECT_NE(cat.status, 0);
    EXPECT_EQ(cat.out, "");
    for (const char* name : {"BIG.BIN", "TITLE.PIC"}) {
        struct stat st;
        ASSERT_EQ(stat((mnt + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_size, static_cast<off_t>(name[0] == 'B' ? big.size() : small.size()))
            << name;
    }

    // cp of the old archive over it writes the bytes back into the same file.
    WriteFile(dir + "/ORIG.DAT", archive);
    ASSERT_EQ(RunShell("cp ORIG.DAT T.DAT", dir).status, 0);
    const ReadResult bigAgain = ReadOpen(before[0], 0, big.size());
    EXPECT_EQ(bigAgain.error, 0);
    EXPECT_EQ(bigAgain.bytes, big);
    const ReadResult smallAgain = ReadOpen(before[1], 0, small.size());
    EXPECT_EQ(smallAgain.error, 0);
    EXPECT_EQ(smallAgain.bytes, small);
    EXPECT_EQ(ReadWhole(mnt + "/BIG.BIN").bytes, big);
    const RunResult catAgain = RunShell("cat mnt/TITLE.PIC", dir);
    EXPECT_EQ(catAgain.status, 0);
    EXPECT_EQ(catAgain.out, small);
    close(before[0]);
    close(before[1]);
    EXPECT_EQ(Unmount().status, 0);
}

// What one reader saw of a member while its archive was rewritten: reads
// that gave every byte, reads that failed with EIO, and the others (a read
// that ended early, wrong bytes, another error, a size that changed),
// counted and the first few told.
struct ReadsSeen {
    int whole = 0;
    int failed = 0;
    int wrong = 0;
    std::string told;

    void Wrong(const std::string& what)
    {
        if (++wrong <= 8) {
            told += " " + what;
        }
    }
};

// Reads `path` as cat does, 128 KiB at a time, until `done`, and stats it
// before every round.
static void ReadUntil(const std::string& path, const std::string& bytes,
                      const std::atomic<bool>& done, ReadsSeen* seen)
{
    std::vector<char> buffer(1 << 17);
    while (!done.load()) {
        struct stat st = {};
        if (stat(path.c_str(), &st) != 0 || st.st_size != static_cast<off_t>(bytes.size())) {
            seen->Wrong("stat " + std::to_string(st.st_size));
        }
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            seen->Wrong(std::string("open ") + std::strerror(errno));
            continue;
        }
        std::string got;
        ssize_t n = 0;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
            got.append(buffer.data(), static_cast<std::size_t>(n));
        }
        const int error = n < 0 ? errno : 0;
        close(fd);
        if (error == EIO) {
            ++seen->failed;
        } else if (error != 0) {
            seen->Wrong(std::string("read ") + std::strerror(error));
        } else if (got != bytes) {
            seen->Wrong(std::to_string(got.size()) + " bytes");
        } else {
            ++seen->whole;
        }
    }
}

// The archive rewritten in place under four readers, two of a large member
// and two of a small one (whose replies are copied, not spliced), for a
// second in each mode (read-only, and "-o rw", whose opens reach the
// daemon) and each way: as cp writes it (the file cut to nothing, then
// written again) and with its tail cut and written back. The bytes written
// are those it held, so every read that does not fail gives them all: none
// may end early with status 0, and no stat may show another size.
TEST_F(Mount, NeverAnswersShortWhileTheArchiveIsRewritten)
{
    const std::vector<Member> members = {{"A.BIN", Pattern(1 << 20, 12)},
                                         {"B.TXT", Pattern(6000, 13)}};
    const std::string archive = BuildArchive(members);
    const std::string path = dir + "/S.DAT";
    // A cut on a page's edge: a cut inside a page zeroes the rest of that
    // page in place, and a reply spliced from it a moment before carries
    // the zeros, as a reader of the archive itself may see them.
    const off_t cut = 1 << 19;
    const std::function<void(int)> copy = [&](int) {
        const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, archive.data(), archive.size()), static_cast<ssize_t>(archive.size()));
        close(fd);
    };
    const std::function<void(int)> tail = [&](int fd) {
        ASSERT_EQ(ftruncate(fd, cut), 0);
        const std::size_t rest = archive.size() - static_cast<std::size_t>(cut);
        ASSERT_EQ(pwrite(fd, archive.data() + cut, rest, cut), static_cast<ssize_t>(rest));
    };
    for (const bool opens : {false, true}) {
        for (const bool byCopy : {true, false}) {
            const std::string what = std::string(opens ? "-o rw" : "read-only") +
                                     (byCopy ? ", cp" : ", ftruncate and pwrite");
            WriteFile(path, archive);
            ASSERT_TRUE(MountForeground("S.DAT", opens ? std::vector<std::string>{"-o", "rw"}
                                                       : std::vector<std::string>{}));
            const int fd = open(path.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            std::atomic<bool> done{false};
            std::vector<ReadsSeen> seen(4);
            std::vector<std::thread> readers;
            for (std::size_t r = 0; r < seen.size(); ++r) {
                const Member& member = members[r % 2];
                readers.emplace_back(ReadUntil, mnt + "/" + member.name, std::cref(member.bytes),
                                     std::cref(done), &seen[r]);
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            int rounds = 0;
            while (std::chrono::steady_clock::now() < end) {
                (byCopy ? copy : tail)(fd);
                // Every other round the whole archive stays a moment, so
                // that some reads find it whole.
                if (++rounds % 2 == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
            done = true;
            for (std::thread& reader : readers) {
                reader.join();
            }
            close(fd);
            int whole = 0;
            for (std::size_t r = 0; r < seen.size(); ++r) {
                EXPECT_EQ(seen[r].wrong, 0)
                    << what << ", reader " << r << " (" << seen[r].whole << " whole, "
                    << seen[r].failed << " EIO):" << seen[r].told;
                whole += seen[r].whole;
            }
            EXPECT_GT(whole, 0) << what;
            EXPECT_EQ(Unmount().status, 0) << what;
        }
    }
}

// df shows the archive's size, in blocks of 512 bytes, all of it used, as
// it was at mount: a cut archive shows no other size.
TEST_F(Mount, StatfsShowsTheArchiveSize)
{
    const std::string archive = BuildArchive({{"A.BIN", Pattern(70001, 2)}, {"B.TXT", "de"}});
    WriteFile(dir + "/G.DAT", archive);
    ASSERT_TRUE(MountForeground("G.DAT"));
    const std::size_t blocks = (archive.size() + 511) / 512;
    struct statvfs st;
    ASSERT_EQ(statvfs(mnt.c_str(), &st), 0);
    EXPECT_EQ(st.f_frsize, 512U);
    EXPECT_EQ(st.f_blocks, blocks);
    EXPECT_EQ(st.f_bfree, 0U);
    EXPECT_EQ(st.f_bavail, 0U);
    EXPECT_EQ(st.f_files, 3U);
    const RunResult df = RunShell("df -B512 --output=size,used,avail mnt | tail -n 1", dir);
    EXPECT_EQ(df.status, 0);
    std::istringstream row(df.out);
    std::size_t size = 0;
    std::size_t used = 0;
    std::size_t available = 1;
    row >> size >> used >> available;
    EXPECT_EQ(size, blocks) << df.out;
    EXPECT_EQ(used, blocks) << df.out;
    EXPECT_EQ(available, 0U) << df.out;
    SetFileLength(dir + "/G.DAT", 100);
    ASSERT_EQ(statvfs(mnt.c_str(), &st), 0);
    EXPECT_EQ(st.f_blocks, blocks);
    EXPECT_EQ(Unmount().status, 0);
}

// Every signal that ends a process: the caught ones unmount before the
// process ends (INT, TERM and HUP with status 0, the others as the signal
// ends a process), and what cannot be caught (SIGKILL) leaves no mount
// either, through auto_unmount. In the foreground and in the background.
TEST_F(Mount, EveryEndingSignalUnmounts)
{
    // QUIT and SEGV would leave core files in the scratch directory.
    const rlimit noCore = {0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
    const std::string archive = dir + "/G.DAT";
    WriteFile(archive, BuildArchive({{"A.TXT", "abc"}}));
    const int signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1,
                           SIGUSR2, SIGALRM, SIGSEGV, SIGKILL};
    for (const bool foreground : {true, false}) {
        for (const int sig : signals) {
            const std::string what =
                std::string(foreground ? "-f, " : "") + "signal " + strsignal(sig);
            pid_t pid = 0;
            if (foreground) {
                ASSERT_TRUE(MountForeground(archive)) << what;
                pid = daemon.pid;
            } else {
                // Named in full, so that the daemon can be told by its
                // command line.
                const RunResult r = RunProgram(OrvikfsPath(), {archive, mnt}, dir);
                ASSERT_EQ(r.status, 0) << what << ": " << r.out;
                const std::vector<pid_t> daemons = ProcessesNaming(archive);
                ASSERT_EQ(daemons.size(), 1U) << what;
                pid = daemons[0];
            }
            EXPECT_EQ(ReadWhole(mnt + "/A.TXT").bytes, "abc") << what;
            ASSERT_EQ(kill(pid, sig), 0) << what;
            if (foreground) {
                running = false;
                const RunResult r = WaitProgram(daemon);
                const bool asked = sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
                EXPECT_EQ(r.status, asked ? 0 : 128 + sig) << what;
                EXPECT_EQ(r.out, "") << what;
                // A caught signal unmounts before the process ends.
                if (sig != SIGKILL) {
                    EXPECT_FALSE(IsMounted(mnt)) << what;
                }
            }
            // fusermount3 takes a killed daemon's mount away on its own time,
            // which on a loaded machine of two processors has taken over 5 s.
            for (int i = 0; i < 2000 && (IsMounted(mnt) || !ProcessesNaming(archive).empty());
                 ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_FALSE(IsMounted(mnt)) << what << " left a mount";
            EXPECT_TRUE(ProcessesNaming(archive).empty()) << what << " left the daemon";
            // The mount point is free again: no dead mount answers
            // "Transport endpoint is not connected".
            struct stat st;
            EXPECT_EQ(stat(mnt.c_str(), &st), 0) << what << ": " << std::strerror(errno);
        }
    }
}

// A second mount on a mount point in use is refused, and the first one goes
// on serving.
TEST_F(Mount, RefusesAMountPointInUse)
{
    WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "abc"}}));
    WriteFile(dir + "/H.DAT", BuildArchive({{"B.TXT", "de"}}));
    ASSERT_TRUE(MountForeground("G.DAT"));
    for (const bool foreground : {true, false}) {
        std::vector<std::string> args = {"-k", "2", "10", OrvikfsPath(), "H.DAT", "mnt"};
        if (foreground) {
            args.emplace_back("-f");
        }
        const RunResult r = RunProgram("/usr/bin/timeout", args, dir);
        EXPECT_EQ(r.out, Fail("mount", "mnt")) << foreground;
        EXPECT_EQ(r.status, 1) << foreground;
    }
    // The root of any other mount is refused as well (a tmpfs needs root,
    // as the FUSE mounts here do).
    if (geteuid() == 0) {
        const TinyDisk disk(dir);
        ASSERT_TRUE(disk.mounted);
        const RunResult r =
            RunProgram("/usr/bin/timeout", {"-k", "2", "10", OrvikfsPath(), "H.DAT", "disk"}, dir);
        EXPECT_EQ(r.out, Fail("mount", "disk"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(CountMounts(disk.path), 1);
    }
    EXPECT_EQ(ListDir(mnt), std::vector<std::string>{"A.TXT"});
    EXPECT_EQ(CountMounts(mnt), 1);
    EXPECT_EQ(Unmount().status, 0);
}

// Without -f the mount is in place when orvikfs returns, and its daemon
// ends once it is unmounted.
TEST_F(Mount, BackgroundMountIsReadyOnReturnAndEndsOnUnmount)
{
    WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "abc"}, {"B.TXT", "de"}}));
    // Named in full, so that the daemon can be told by its command line.
    const RunResult r = RunProgram(OrvikfsPath(), {dir + "/G.DAT", mnt}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadWhole(mnt + "/B.TXT").bytes, "de");
    ASSERT_EQ(ProcessesNaming(dir + "/G.DAT").size(), 1U);
    EXPECT_EQ(Unmount().status, 0);
    // Neither the daemon nor fusermount3, which stays beside it for
    // auto_unmount, outlives the mount.
    std::vector<pid_t> left = ProcessesNaming(mnt);
    for (int i = 0; i < 500 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = ProcessesNaming(mnt);
    }
    EXPECT_TRUE(left.empty()) << "the daemon outlived its mount";

    // SIGTERM ends a background daemon too, and its unmount finds the
    // mount point it was given as a relative path, from "/" where it runs.
    const std::string archive = dir + "/G.DAT";
    ASSERT_EQ(RunProgram(OrvikfsPath(), {archive, "mnt"}, dir).status, 0);
    ASSERT_TRUE(IsMounted(mnt));
    const std::vector<pid_t> daemons = ProcessesNaming(archive);
    ASSERT_EQ(daemons.size(), 1U);
    ASSERT_EQ(kill(daemons[0], SIGTERM), 0);
    for (int i = 0; i < 500 && (IsMounted(mnt) || !ProcessesNaming(archive).empty()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(IsMounted(mnt));
    EXPECT_TRUE(ProcessesNaming(archive).empty()) << "the daemon outlived SIGTERM";
}

TEST_F(Mount, PassesFuseOptionsThrough)
{
    WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "abc"}}));
    ASSERT_TRUE(MountForeground("G.DAT", {"-o", "allow_other,fsname=mine", "-onoatime"}));
    const std::string options = MountOptions(mnt);
    EXPECT_NE(options.find("allow_other"), std::string::npos) << options;
    EXPECT_NE(options.find(" mine "), std::string::npos) << options;
    EXPECT_NE(options.find("noatime"), std::string::npos) << options;
    EXPECT_EQ(Unmount().status, 0);
}

// Damaged archives: the mount refuses with one ERROR line or serves only
// plain names, with bytes from the archive or EIO, and never dies.
TEST_F(Mount, SurvivesDamagedArchives)
{
    std::vector<Member> members;
    for (int i = 0; i < 12; ++i) {
        members.push_back({"F" + std::to_string(i) + ".BIN",
                           Pattern(static_cast<std::size_t>(i * 900), static_cast<unsigned>(i))});
    }
    const std::string good = BuildArchive(members);
    std::mt19937 random(99);
    for (int round = 0; round < 24; ++round) {
        std::string bad = good;
        const int flips = std::uniform_int_distribution<int>(1, 12)(random);
        for (int f = 0; f < flips; ++f) {
            // Mostly in the directory, where damage changes what is shown.
            const std::size_t at = std::uniform_int_distribution<std::size_t>(
                0, round % 3 == 0 ? bad.size() - 1 : 2 + 27 * 12)(random);
            bad[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
        }
        if (round % 4 == 1) {
            bad.resize(std::uniform_int_distribution<std::size_t>(0, bad.size())(random));
        }
        WriteFile(dir + "/D.DAT", bad);
        RunResult ended{0, {}};
        if (!MountForeground("D.DAT", {}, &ended)) {
            EXPECT_EQ(ended.status, 1) << "round " << round;
            EXPECT_EQ(ended.out.rfind("ERROR: Can't ", 0), 0U) << "round " << round;
            EXPECT_EQ(ended.out.find('\n'), ended.out.size() - 1) << "round " << round;
            continue;
        }
        for (const std::string& name : ListDir(mnt)) {
            EXPECT_TRUE(orvik::IsPlainFileName(name.c_str())) << "round " << round << ": " << name;
            const ReadResult r = ReadWhole(mnt + "/" + name);
            EXPECT_TRUE(r.error == 0 || r.error == EIO) << name << ": " << std::strerror(r.error);
            // Whatever was read is bytes of the archive at some place.
            EXPECT_NE(bad.find(r.bytes), std::string::npos) << "round " << round << ": " << name;
        }
        EXPECT_TRUE(IsMounted(mnt)) << "round " << round;
        EXPECT_FALSE(IsZombie(daemon.pid)) << "round " << round;
        EXPECT_EQ(Unmount().status, 0) << "round " << round;
    }
}

// The largest directory: every member listed and found.
TEST_F(Mount, LargestDirectory)
{
    const int count = 32767;
    std::string archive = Le16(static_cast<std::int16_t>(count));
    const std::int32_t data = 2 + 27 * count;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back("N" + std::to_string(i));
        archive += Entry(1, names.back(), data + i);
    }
    for (int i = 0; i < count; ++i) {
        archive += static_cast<char>('a' + i % 26);
    }
    WriteFile(dir + "/L.DAT", archive);
    ASSERT_TRUE(MountForeground("L.DAT"));
    EXPECT_EQ(ListDir(mnt).size(), static_cast<std::size_t>(count));
    for (const int i : {0, 1, 12345, count - 1}) {
        EXPECT_EQ(ReadWhole(mnt + "/" + names[static_cast<std::size_t>(i)]).bytes,
                  std::string(1, static_cast<char>('a' + i % 26)));
    }
    EXPECT_EQ(Unmount().status, 0);
}

// The manual page against the program: every option of the usage screen has
// its entry, and every message and exit status is described.
TEST(Orvikfs, ManPageDescribesEveryOptionMessageAndExitStatus)
{
    const std::string page = ReadFile(std::string(ORVIK_SOURCE_DIR) + "/man/orvikfs.1");
    for (const char* option : {"-f", "-o"}) {
        const std::string usageLine = std::string("     ") + option + "     ";
        EXPECT_NE(Usage().find(usageLine), std::string::npos) << option;
        const std::string tag =
            std::string(".TP\n.B") + (option[1] == 'o' ? "I" : "") + " \\" + option;
        EXPECT_NE(page.find(tag), std::string::npos) << option;
    }
    for (const char* what : {"open", "read", "mount"}) {
        EXPECT_NE(page.find(std::string(".BI \"ERROR: Can't ") + what + " \""), std::string::npos)
            << what;
    }
    for (const char* status : {"0", "1", "2"}) {
        EXPECT_NE(page.find(std::string(".TP\n.B ") + status + "\n"), std::string::npos) << status;
    }
}
