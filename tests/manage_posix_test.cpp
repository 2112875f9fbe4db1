// orvikpak /u, /d, /v and /t where only a POSIX system can put them:
// permission bits under a umask, dd carving an archive, a full disk,
// injected I/O errors, and signals at each stage of an update.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "scene.h"

using Files = std::map<std::string, std::string>;

static const std::string kViewHeader = "      Size     Offset  Name\n";

static std::string Line(const std::string& verb, const std::string& name, const std::string& end)
{
    return ProgressText(verb, name) + end + "\n";
}

TEST(Update, TheNewArchiveKeepsTheOldPermissions)
{
    const std::string dir =
        MakeDirWith({{"G.DAT", BuildArchive({{"A", "a"}, {"B", "b"}})}, {"A", "A"}});
    ASSERT_EQ(chmod((dir + "/G.DAT").c_str(), 0604), 0);
    for (const char* option : {"/u", "/d"}) {
        const RunResult r =
            RunShell(std::string("umask 077 && exec \"$ORVIKPAK\" G.DAT ") + option + " A", dir);
        EXPECT_EQ(r.status, 0) << r.out;
        struct stat st {};
        ASSERT_EQ(stat((dir + "/G.DAT").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604U) << option;
    }
    EXPECT_EQ(ReadFile(dir + "/G.DAT"), BuildArchive({{"B", "b"}}));
}

// ---- what /v shows is what /n extracts ---------------------------------------

TEST(View, FiguresCarveOutWhatExtractionWrites)
{
    const std::vector<std::vector<Member>> archives = {
        {{"EMPTY", ""},
         {"ONE", "1"},
         {"FULL.BIN", Pattern(32767, 1)},
         {"OVER.BIN", Pattern(32768, 2)}},
        {{"BIG.BIN", Pattern(200000, 3)}, {"A-B~C!.D", "x"}, {"LAST", ""}},
    };
    for (std::size_t trial = 0; trial < archives.size(); ++trial) {
        const std::vector<Member>& members = archives[trial];
        const std::string dir = MakeScratchDir();
        WriteFile(dir + "/G.DAT", BuildArchive(members));
        const RunResult view = RunProgram(OrvikpakPath(), {"G.DAT", "/v"}, dir);
        ASSERT_EQ(view.status, 0);
        // Each row's figures, fed to dd.
        std::string script = "mkdir n c && cd n && \"$ORVIK\" ../G.DAT /n >/dev/null && cd ..";
        std::size_t at = view.out.find(kViewHeader);
        ASSERT_NE(at, std::string::npos);
        at += kViewHeader.size();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const std::size_t end = view.out.find('\n', at);
            const std::string row = view.out.substr(at, end - at);
            at = end + 1;
            long size = 0;
            long offset = 0;
            char name[16] = "";
            ASSERT_EQ(std::sscanf(row.c_str(), "%ld %ld %15s", &size, &offset, name), 3) << row;
            script += " && dd if=G.DAT of='c/" + std::string(name) +
                      "' iflag=skip_bytes,count_bytes bs=65536 status=none skip=" +
                      std::to_string(offset) + " count=" + std::to_string(size);
        }
        const RunResult carve = RunShell(script + " && diff -r n c && echo same", dir);
        EXPECT_EQ(carve.out, "same\n") << "trial " << trial;
        EXPECT_EQ(ListDir(dir + "/c").size(), members.size()) << "trial " << trial;
    }
}

TEST(UpdateFault, DiskFull)
{
    // The old archive takes 20 KiB of the 64; the new one, 20 more with B's
    // 40 KiB, does not fit beside it.
    const std::string old = BuildArchive({{"A", Pattern(20000, 1)}});
    const std::string work = MakeDirWith({{"B", Pattern(40000, 2)}, {"A", "a"}});
    const TinyDisk disk(work);
    if (!disk.mounted) {
        GTEST_SKIP() << "cannot mount a 64k tmpfs here (needs root and mount rights)";
    }
    WriteFile(disk.path + "/G.DAT", old);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"exec \"$ORVIKPAK\" disk/G.DAT /u B",
         Line("Adding", "B", "ERROR: Can't write disk/G.DAT")},
        // Filled up front: not even the directory can be written.
        {"dd if=/dev/zero of=disk/FILL bs=1024 2>/dev/null; \"$ORVIKPAK\" disk/G.DAT /d A; "
         "s=$?; rm -f disk/FILL; exit $s",
         "ERROR: Can't write disk/G.DAT\n"},
    };
    for (const auto& [script, body] : cases) {
        const RunResult r = RunShell(script, work);
        EXPECT_EQ(r.status, 1) << script;
        EXPECT_EQ(r.out, Banner() + body) << script;
        EXPECT_EQ(Snapshot(disk.path), (Files{{"G.DAT", old}}))
            << "the old archive, and nothing else";
    }
}

// LeakSanitizer cannot run under ptrace.
static const std::string kNoLeakCheck =
    "export ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\"; ";

static bool HaveStrace()
{
    return RunShell("strace -o /dev/null true", "/").status == 0;
}

static const std::string kBig = Pattern(100000, 4);
static const std::string kThree =
    BuildArchive({{"C", "c"}, {"BIG.BIN", kBig}, {"A.TXT", Pattern(1000, 3)}});

TEST(UpdateFault, InputOutputError)
{
    if (!HaveStrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // The new archive has a name of its own making, so its faults are picked
    // by call: its directory is the run's first write(2) (the console text
    // waits in stdio for the pipe), the members go by copy_file_range(2) or,
    // where that fails, pwrite(2), and one fsync(2) comes before the rename.
    // The old archive's reads are picked by its path; its first pread(2)
    // reads the count.
    const std::string traced = kNoLeakCheck + "exec strace -o /dev/null -e trace=";
    const Files before = {{"G.DAT", kThree}, {"C", "CC"}};
    const std::string updating = Line("Updating", "C", "DONE");
    struct Fault {
        const char* name;
        std::string script;
        std::string body; // empty: the run finishes all the same
    };
    const std::vector<Fault> cases = {
        {"the directory's write", traced + "write -e inject=write:error=EIO:when=1",
         "ERROR: Can't write G.DAT\n"},
        {"every member's write",
         traced + "copy_file_range,pwrite64 -e inject=copy_file_range,pwrite64:error=EIO",
         Line("Updating", "C", "ERROR: Can't write G.DAT")},
        {"the kernel's copy alone: the buffered copy takes over",
         traced + "copy_file_range -e inject=copy_file_range:error=EIO", ""},
        {"reading a kept member",
         traced + "copy_file_range,pread64 -P \"$PWD/G.DAT\" -e inject=copy_file_range:error=EIO "
                  "-e inject=pread64:error=EIO:when=2+",
         updating + "ERROR: Can't read BIG.BIN\n"},
        {"sync", traced + "fsync -e inject=fsync:error=EIO",
         updating + "ERROR: Can't write G.DAT\n"},
        {"rename",
         traced + "rename,renameat,renameat2 -e inject=rename,renameat,renameat2:error=EIO",
         updating + "ERROR: Can't write G.DAT\n"},
    };
    const std::string updated =
        BuildArchive({{"C", "CC"}, {"BIG.BIN", kBig}, {"A.TXT", Pattern(1000, 3)}});
    for (const Fault& f : cases) {
        const std::string work = MakeDirWith(before);
        const RunResult r = RunShell(f.script + " \"$ORVIKPAK\" G.DAT /u C", work);
        if (f.body.empty()) {
            EXPECT_EQ(r.status, 0) << f.name;
            EXPECT_EQ(r.out, Banner() + updating + Finish()) << f.name;
            EXPECT_EQ(Snapshot(work), (Files{{"G.DAT", updated}, {"C", "CC"}})) << f.name;
            continue;
        }
        EXPECT_EQ(r.status, 1) << f.name;
        EXPECT_EQ(r.out, Banner() + f.body) << f.name;
        EXPECT_EQ(Snapshot(work), before) << f.name << ": the old archive, and nothing else";
    }

    // /t: the second member cannot be read; the others are still tested.
    // The archive's preads are the count's, the directory's, then each
    // member's.
    const std::string work = MakeDirWith({{"G.DAT", kThree}});
    const RunResult r = RunShell(traced + "pread64 -P \"$PWD/G.DAT\" "
                                          "-e inject=pread64:error=EIO:when=4 "
                                          "\"$ORVIKPAK\" G.DAT /t",
                                 work);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner() + Line("Testing", "C", "OK") +
                         Line("Testing", "BIG.BIN", "its bytes cannot be read") +
                         Line("Testing", "A.TXT", "OK") +
                         "3 entries tested, 1 problem found, 0 bytes in no entry\n" + Finish());
    EXPECT_EQ(Snapshot(work), (Files{{"G.DAT", kThree}}));
}

TEST(UpdateFault, InterruptionLeavesTheArchiveAsItWas)
{
    if (!HaveStrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // strace holds the run at each stage: in its checks, measuring the
    // update file before anything is made; in copying a member; and in
    // syncing the new archive before the rename. The shell that strace
    // starts writes its process id, then becomes the program.
    const Files before = {{"G.DAT", kThree}, {"C", "CC"}};
    struct Stage {
        const char* name;
        std::string calls;  // the calls strace holds
        std::string filter; // only those on this file, or any
        bool temporary;     // the temporary file is there by then
    };
    const std::vector<Stage> stages = {{"checks", "newfstatat", "C", false},
                                       {"copying", "copy_file_range,pwrite64", "", true},
                                       {"syncing", "fsync", "", true}};
    for (const Stage& s : stages) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            const std::string label = std::string(s.name) + " " + std::to_string(sig);
            const std::string work = MakeDirWith(before);
            std::vector<std::string> argv = {"/usr/bin/strace", "-o", "/dev/null"};
            if (!s.filter.empty()) {
                argv.insert(argv.end(), {"-P", s.filter});
            }
            argv.insert(argv.end(), {"-e", "trace=" + s.calls, "-e",
                                     "inject=" + s.calls + ":delay_enter=1500000", "/bin/sh", "-c",
                                     "echo $$ > PID; exec \"$ORVIKPAK\" G.DAT /u C"});
            setenv("ORVIKPAK", OrvikpakPath().c_str(), 1);
            const Started run = StartArgv(argv, work);
            int pid = 0;
            for (int i = 0; i < 1000 && pid == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (PathExists(work + "/PID")) {
                    pid = std::atoi(ReadFile(work + "/PID").c_str());
                }
            }
            ASSERT_GT(pid, 0) << label;
            if (s.temporary) {
                EXPECT_TRUE(ReplacementAppears(work, pid)) << label;
            }
            // Time to reach the call held.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_EQ(kill(pid, sig), 0) << label;
            const RunResult r = WaitProgram(run);
            EXPECT_EQ(r.status, 128 + sig) << label;
            Files after = before;
            after["PID"] = std::to_string(pid) + "\n";
            EXPECT_EQ(Snapshot(work), after) << label;
        }
    }
}

TEST(UpdateSignal, ASignalAfterTheRenameLetsTheRunReportTheChangeMade)
{
    if (!HaveStrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // strace holds every close(2) a moment, the old archive's after the
    // rename among them, as freeing a large archive's blocks does; the
    // signal is sent the moment another file stands at the archive's path.
    // The shell that strace starts writes its process id, then becomes the
    // program.
    const std::string list = "2\r\nC\r\nA\r\n";
    const Files before = {{"G.DAT", kThree}, {"C", "CC"}, {"A", "aa"}, {"L.TXT", list}};
    struct Case {
        std::string args;
        int sig;
        std::string lines;
        std::string archive;
    };
    const std::vector<Case> cases = {
        {"/u C", SIGINT, Line("Updating", "C", "DONE"),
         BuildArchive({{"C", "CC"}, {"BIG.BIN", kBig}, {"A.TXT", Pattern(1000, 3)}})},
        {"/d BIG.BIN", SIGTERM, Line("Deleting", "BIG.BIN", "DONE"),
         BuildArchive({{"C", "c"}, {"A.TXT", Pattern(1000, 3)}})},
        {"/c L.TXT", SIGHUP, Line("Adding", "C", "DONE") + Line("Adding", "A", "DONE"),
         BuildArchive({{"C", "CC"}, {"A", "aa"}})},
    };
    struct Run {
        std::string work;
        ino_t old = 0;
        Started started{};
        int pid = 0;
        bool signalled = false;
    };
    setenv("ORVIKPAK", OrvikpakPath().c_str(), 1);
    std::vector<Run> runs(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Run& run = runs[i];
        run.work = MakeDirWith(before);
        struct stat st {};
        ASSERT_EQ(stat((run.work + "/G.DAT").c_str(), &st), 0);
        run.old = st.st_ino;
        run.started =
            StartArgv({"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=close", "-e",
                       "inject=close:delay_enter=200000", "/bin/sh", "-c",
                       kNoLeakCheck + "echo $$ > PID; exec \"$ORVIKPAK\" G.DAT " + cases[i].args},
                      run.work);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t signalled = 0;
    while (signalled < runs.size() && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            Run& run = runs[i];
            if (run.pid == 0 && PathExists(run.work + "/PID")) {
                run.pid = std::atoi(ReadFile(run.work + "/PID").c_str());
            }
            struct stat st {};
            if (run.signalled || run.pid == 0 || stat((run.work + "/G.DAT").c_str(), &st) != 0 ||
                st.st_ino == run.old) {
                continue;
            }
            EXPECT_EQ(kill(run.pid, cases[i].sig), 0) << cases[i].args;
            run.signalled = true;
            ++signalled;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        const RunResult r = WaitProgram(runs[i].started);
        EXPECT_TRUE(runs[i].signalled) << c.args;
        EXPECT_EQ(r.status, 0) << c.args;
        EXPECT_EQ(r.out, Banner() + c.lines + Finish()) << c.args;
        Files after = before;
        after["G.DAT"] = c.archive;
        after["PID"] = std::to_string(runs[i].pid) + "\n";
        EXPECT_EQ(Snapshot(runs[i].work), after) << c.args;
    }
}
