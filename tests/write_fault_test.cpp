// Outputs that cannot be written: a file-size limit, a full disk, an I/O
// error, and standard output that goes nowhere. Each failing output is
// "Can't write NAME" with exit status 1 and no "DONE" for it, and everything
// finished before it stays intact.
#include <cstdio>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "scene.h"

namespace {
struct Fault {
    const char* name;
    std::string script; // run with /bin/sh in the work directory; $ORVIK is the program
    std::string out;    // every byte of stdout
    int status;
    std::map<std::string, std::string> files; // intact outputs, the failing one aside
    std::string failing = {};                 // the output that failed, if any...
    std::string whole = {}; // ...and what it would have held: it keeps a strict prefix
};
} // namespace

static const std::string kSmall = Pattern(1000, 3);
// More than one piece of a member's copy (256 KiB), so that a copy can
// fail after its first piece.
static const std::string kBig = Pattern(300000, 4);
static const std::string kThree = BuildArchive({{"A.TXT", kSmall}, {"BIG.BIN", kBig}, {"C", "c"}});
static const std::string kThreeList = "3\r\nA.TXT\r\nBIG.BIN\r\nC\r\n";

// Empty members whose name list is longer than a file-size limit of one
// 512-byte block, yet shorter than a stdio buffer.
static std::vector<Member> ManyEmpty(int count)
{
    std::vector<Member> members;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "EMPTY%03d.TXT", i % 1000);
        members.push_back({name, ""});
    }
    return members;
}

static const std::vector<Member> kMany = ManyEmpty(60);
static const std::string kManyArchive = BuildArchive(kMany);

static std::string ManyList()
{
    std::string list = std::to_string(kMany.size()) + "\r\n";
    for (const Member& m : kMany) {
        list += m.name + "\r\n";
    }
    return list;
}

static std::string ManyDone()
{
    std::string lines;
    for (const Member& m : kMany) {
        lines += ExtractedLine(m.name);
    }
    return lines;
}

static std::map<std::string, std::string> ManyFiles()
{
    std::map<std::string, std::string> files;
    for (const Member& m : kMany) {
        files[m.name] = "";
    }
    return files;
}

static std::map<std::string, std::string> With(std::map<std::string, std::string> files,
                                               const std::string& name, const std::string& bytes)
{
    files[name] = bytes;
    return files;
}

// Runs `f` in `work`, which holds the archive as G.DAT unless `archive` is
// empty, and checks stdout, status and what the outputs hold.
static void Check(const Fault& f, const std::string& work, const std::string& archive,
                  const std::string& archiveName = "G.DAT")
{
    const RunResult r = RunShell(f.script, work);
    EXPECT_EQ(r.status, f.status) << f.name;
    EXPECT_EQ(r.out, f.out) << f.name;
    std::map<std::string, std::string> files = Snapshot(work, archiveName);
    if (!f.failing.empty()) {
        const auto failed = files.find(f.failing);
        if (failed == files.end()) {
            ADD_FAILURE() << f.name << ": " << f.failing << " is missing";
        } else {
            EXPECT_TRUE(IsShortPrefix(failed->second, f.whole))
                << f.name << ": " << f.failing << " holds " << failed->second.size()
                << " bytes that are not a part of its " << f.whole.size();
            files.erase(failed);
        }
    }
    EXPECT_EQ(files, f.files) << f.name;
    if (!archive.empty()) {
        EXPECT_EQ(ReadFile(work + "/" + archiveName), archive) << f.name << ": the archive changed";
    }
}

static std::string NewWork(const std::string& archive)
{
    const std::string dir = MakeScratchDir();
    WriteFile(dir + "/G.DAT", archive);
    return dir;
}

TEST(WriteFault, FileSizeLimit)
{
    // sh counts the limit in 512-byte blocks.
    const std::vector<std::pair<std::string, Fault>> cases = {
        // A member longer than the limit is refused before its file is made.
        {kThree,
         {"member",
          "ulimit -f 64 && exec \"$ORVIK\" G.DAT /n",
          Banner() + ExtractedLine("A.TXT") + ExtractingText("BIG.BIN") + Fail("write", "BIG.BIN"),
          1,
          {{"A.TXT", kSmall}}}},
        {kManyArchive,
         {"report", "ulimit -f 1 && exec \"$ORVIK\" G.DAT /a R.TXT",
          Banner() + ManyDone() + Fail("write", "R.TXT"), 1, ManyFiles(), "R.TXT", ManyList()}},
        {kManyArchive,
         {"list",
          "ulimit -f 1 && exec \"$ORVIK\" G.DAT /l L.TXT",
          Banner() + "Generating list ... " + Fail("write", "L.TXT"),
          1,
          {},
          "L.TXT",
          ManyList()}},
    };
    for (const auto& [archive, f] : cases) {
        Check(f, NewWork(archive), archive);
    }
}

TEST(WriteFault, ReportFailingMidwayStopsTheRun)
{
    // A list longer than the stdio buffer fails while members are still
    // being extracted; the run stops there, and nothing after it is written.
    const std::vector<Member> members = ManyEmpty(600);
    const std::string archive = BuildArchive(members);
    const std::string dir = NewWork(archive);
    const RunResult r = RunShell("ulimit -f 1 && exec \"$ORVIK\" G.DAT /a R.TXT", dir);
    EXPECT_EQ(r.status, 1);
    std::string expected = Banner();
    std::map<std::string, std::string> files;
    std::size_t done = 0;
    while (done < members.size() && r.out.compare(0, expected.size(), expected) == 0 &&
           r.out.size() > expected.size() + ExtractedLine(members[done].name).size() &&
           r.out.compare(expected.size(), ExtractedLine(members[done].name).size(),
                         ExtractedLine(members[done].name)) == 0) {
        expected += ExtractedLine(members[done].name);
        files[members[done].name] = "";
        ++done;
    }
    EXPECT_LT(done, members.size());
    EXPECT_EQ(r.out, expected + Fail("write", "R.TXT"));
    std::string list = std::to_string(members.size()) + "\r\n";
    for (const Member& m : members) {
        list += m.name + "\r\n";
    }
    auto left = Snapshot(dir, "G.DAT");
    EXPECT_TRUE(IsShortPrefix(left["R.TXT"], list));
    left.erase("R.TXT");
    EXPECT_EQ(left, files);
}

TEST(WriteFault, StandardOutputThatCannotBeWritten)
{
    // The work is all done; only the status tells that the text was lost.
    const std::map<std::string, std::string> all = {
        {"A.TXT", kSmall}, {"BIG.BIN", kBig}, {"C", "c"}};
    const std::vector<Fault> cases = {
        {"/a to a full device", "\"$ORVIK\" G.DAT /a R.TXT > /dev/full; echo \"status $?\"",
         "status 1\n", 0, With(all, "R.TXT", kThreeList)},
        {"/l to a full device",
         "\"$ORVIK\" G.DAT /l L.TXT > /dev/full; echo \"status $?\"",
         "status 1\n",
         0,
         {{"L.TXT", kThreeList}}},
        {"/s to a full device",
         "\"$ORVIK\" G.DAT /s C A.TXT > /dev/full; echo \"status $?\"",
         "status 1\n",
         0,
         {{"A.TXT", kSmall}, {"C", "c"}}},
        {"usage screen to a full device",
         "\"$ORVIK\" G.DAT /x > /dev/full; echo \"status $?\"",
         "status 1\n",
         0,
         {}},
        {"a pipe nobody reads",
         "mkfifo P && exec 5<>P 6>P 5<&- && \"$ORVIK\" G.DAT /a R.TXT >&6; echo \"status $?\"",
         "status 1\n", 0, With(With(all, "R.TXT", kThreeList), "P", "<fifo>")},
        {"closed standard output", "\"$ORVIK\" G.DAT /a R.TXT >&-; echo \"status $?\"",
         "status 1\n", 0, With(all, "R.TXT", kThreeList)},
    };
    for (const Fault& f : cases) {
        Check(f, NewWork(kThree), kThree);
    }
}

TEST(WriteFault, ClosedStandardStreamsLendNoFileTheirPlace)
{
    // With standard input and output closed, the archive and the report
    // would be files 0 and 1, and the progress text would land in the
    // report once the console buffer filled.
    const std::vector<Member> members = ManyEmpty(400);
    const std::string archive = BuildArchive(members);
    std::string list = std::to_string(members.size()) + "\r\n";
    std::map<std::string, std::string> files;
    for (const Member& m : members) {
        list += m.name + "\r\n";
        files[m.name] = "";
    }
    files["R.TXT"] = list;
    Check({"/a with standard input and output closed",
           "\"$ORVIK\" G.DAT /a R.TXT <&- >&-; echo \"status $?\"", "status 1\n", 0, files},
          NewWork(archive), archive);
}

TEST(WriteFault, DiskFull)
{
    // The archive lies beside the disk; the disk is filled up front for the
    // name lists, whose lines are shorter than any block.
    const std::string fill = "dd if=/dev/zero of=FILL bs=1024 2>/dev/null; ";
    const std::string drop = "; s=$?; rm -f FILL; exit $s";
    const std::vector<std::pair<std::string, Fault>> cases = {
        {kThree,
         {"member",
          "exec \"$ORVIK\" ../G.DAT /n",
          Banner() + ExtractedLine("A.TXT") + ExtractingText("BIG.BIN") + Fail("write", "BIG.BIN"),
          1,
          {{"A.TXT", kSmall}},
          "BIG.BIN",
          kBig}},
        {kManyArchive,
         {"report", fill + "\"$ORVIK\" ../G.DAT /a R.TXT" + drop,
          Banner() + ManyDone() + Fail("write", "R.TXT"), 1, ManyFiles(), "R.TXT", ManyList()}},
        {kManyArchive,
         {"list",
          fill + "\"$ORVIK\" ../G.DAT /l L.TXT" + drop,
          Banner() + "Generating list ... " + Fail("write", "L.TXT"),
          1,
          {},
          "L.TXT",
          ManyList()}},
    };
    for (const auto& [archive, f] : cases) {
        const std::string dir = NewWork(archive);
        const TinyDisk disk(dir);
        if (!disk.mounted) {
            GTEST_SKIP() << "cannot mount a 64k tmpfs here (needs root and mount rights)";
        }
        Check(f, disk.path, "");
        EXPECT_EQ(ReadFile(dir + "/G.DAT"), archive) << f.name << ": the archive changed";
    }
}

// LeakSanitizer cannot run under ptrace; the sanitized program is still
// checked for everything else.
static const std::string kNoLeakCheck =
    "export ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\"; ";

static bool HaveStrace()
{
    return RunShell("strace -o /dev/null true", "/").status == 0;
}

TEST(WriteFault, InputOutputError)
{
    if (!HaveStrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    const std::string work = NewWork(kThree);
    const std::string real = RealPath(work);
    // Member files are written with pwrite(2) one piece of 256 KiB at a time
    // (a member that does not lie at the same place in its pages as in its
    // file, as these do, never goes by the kernel's copy), the name lists
    // through stdio, so their first write(2) comes at the close.
    auto inject = [&real](const std::string& call, const std::string& path, const std::string& when,
                          const std::string& command) {
        return kNoLeakCheck + "exec strace -o /dev/null -P '" + real + "/" + path +
               "' -e trace=" + call + " -e inject=" + call + ":error=EIO" + when +
               " \"$ORVIK\" G.DAT " + command;
    };
    const std::string bigFails =
        Banner() + ExtractedLine("A.TXT") + ExtractingText("BIG.BIN") + Fail("write", "BIG.BIN");
    const std::string allDone =
        ExtractedLine("A.TXT") + ExtractedLine("BIG.BIN") + ExtractedLine("C");
    const std::vector<Fault> cases = {
        {"member, first write",
         inject("pwrite64", "BIG.BIN", "", "/n"),
         bigFails,
         1,
         {{"A.TXT", kSmall}},
         "BIG.BIN",
         kBig},
        {"member, second write: the first piece stays",
         inject("pwrite64", "BIG.BIN", ":when=2", "/n"),
         bigFails,
         1,
         {{"A.TXT", kSmall}, {"BIG.BIN", kBig.substr(0, 262144)}}},
        {"member, close",
         inject("close", "BIG.BIN", "", "/n"),
         bigFails,
         1,
         {{"A.TXT", kSmall}, {"BIG.BIN", kBig}}},
        {"report, write",
         inject("write", "R.TXT", "", "/a R.TXT"),
         Banner() + allDone + Fail("write", "R.TXT"),
         1,
         {{"A.TXT", kSmall}, {"BIG.BIN", kBig}, {"C", "c"}},
         "R.TXT",
         kThreeList},
        {"list, write",
         inject("write", "L.TXT", "", "/l L.TXT"),
         Banner() + "Generating list ... " + Fail("write", "L.TXT"),
         1,
         {},
         "L.TXT",
         kThreeList},
        {"list, close",
         inject("close", "L.TXT", "", "/l L.TXT"),
         Banner() + "Generating list ... " + Fail("write", "L.TXT"),
         1,
         {{"L.TXT", kThreeList}}},
    };
    for (const Fault& f : cases) {
        for (const std::string& name : ListDir(work)) {
            if (name != "G.DAT") {
                std::remove((work + "/" + name).c_str());
            }
        }
        Check(f, work, kThree);
    }
}

TEST(WriteFault, TheKernelsCopyOfAMemberFailsAsTheBufferedOneDoes)
{
    if (!HaveStrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // BIG.BIN lies at 8192 in the archive, at the same place in its pages
    // as in its own file, which the kernel's copy (copy_file_range) takes.
    const std::string head = Le16(2) + Entry(1000, "A.TXT", 56) + Entry(300000, "BIG.BIN", 8192);
    const std::string padded = head + kSmall + std::string(8192 - head.size() - 1000, '\0');
    const std::string aligned = padded + kBig;
    const std::string cut = padded + kBig.substr(0, 200000);
    const std::string bigFails =
        Banner() + ExtractedLine("A.TXT") + ExtractingText("BIG.BIN") + Fail("write", "BIG.BIN");
    const std::string traced = kNoLeakCheck + "exec strace -o /dev/null -e trace=copy_file_range ";
    const std::vector<std::pair<std::string, Fault>> cases = {
        // Refused before the copy, as every member longer than the limit is
        // (a limit that falls amid the kernel's copy is core_write_test's).
        {aligned,
         {"the file-size limit",
          "ulimit -f 64 && exec \"$ORVIK\" G.DAT /n",
          bigFails,
          1,
          {{"A.TXT", kSmall}}}},
        {aligned,
         {"a full disk",
          traced + "-e inject=copy_file_range:error=ENOSPC \"$ORVIK\" G.DAT /n",
          bigFails,
          1,
          {{"A.TXT", kSmall}},
          "BIG.BIN",
          kBig}},
        {aligned,
         {"an input/output error, which the buffered copy then meets or not",
          traced + "-e inject=copy_file_range:error=EIO \"$ORVIK\" G.DAT /n",
          Banner() + ExtractedLine("A.TXT") + ExtractedLine("BIG.BIN") + Finish(),
          0,
          {{"A.TXT", kSmall}, {"BIG.BIN", kBig}}}},
        {cut,
         {"an archive that ends inside the member",
          "exec \"$ORVIK\" G.DAT /n",
          Banner() + ExtractedLine("A.TXT") + ExtractingText("BIG.BIN") + Fail("read", "BIG.BIN"),
          1,
          {{"A.TXT", kSmall}, {"BIG.BIN", kBig.substr(0, 200000)}}}},
    };
    for (const auto& [archive, f] : cases) {
        Check(f, NewWork(archive), archive);
    }
}

TEST(WriteFault, StandardOutputFailingOnceStillFailsTheRun)
{
    if (!HaveStrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // More progress text than one stdio buffer: the first flush fails, the
    // later ones succeed, and only the stream's error flag remembers it.
    const std::vector<Member> members = ManyEmpty(400);
    const std::string archive = BuildArchive(members);
    const std::string work = NewWork(archive);
    std::map<std::string, std::string> files;
    for (const Member& m : members) {
        files[m.name] = "";
    }
    Check({"standard output, first write",
           kNoLeakCheck + "strace -o /dev/null -P '" + RealPath(work) +
               "/OUT' -e trace=write -e inject=write:error=EIO:when=1 \"$ORVIK\" G.DAT /n > OUT; "
               "s=$?; rm -f OUT; echo \"status $s\"",
           "status 1\n", 0, files},
          work, archive);
}

// ---- orvikpak: the built archive of /c, the replaced member of /r --------

static const std::string kOld = BuildArchive({{"OLD", "old bytes"}});
// What /c packs: a small file, then one larger than the tiny disk.
static const std::map<std::string, std::string> kPackInputs = {
    {"L", "2 SMALL BIG"}, {"SMALL", kSmall}, {"BIG", kBig}};

TEST(WriteFault, PackDiskFull)
{
    // The inputs lie in the work directory, the archive on the tiny disk,
    // where /c writes its new archive beside the old one.
    for (const bool hadOld : {true, false}) {
        const std::string work = MakeDirWith(kPackInputs);
        const TinyDisk disk(work);
        if (!disk.mounted) {
            GTEST_SKIP() << "cannot mount a 64k tmpfs here (needs root and mount rights)";
        }
        if (hadOld) {
            WriteFile(disk.path + "/N.DAT", kOld);
        }
        const char* const which = hadOld ? "over an old archive" : "with no old archive";
        const RunResult r = RunShell("exec \"$ORVIKPAK\" disk/N.DAT /c L", work);
        EXPECT_EQ(r.status, 1) << which;
        EXPECT_EQ(r.out,
                  Banner() + AddedLine("SMALL") + AddingText("BIG") + Fail("write", "disk/N.DAT"))
            << which;
        const std::map<std::string, std::string> left =
            hadOld ? std::map<std::string, std::string>{{"N.DAT", kOld}}
                   : std::map<std::string, std::string>{};
        EXPECT_EQ(Snapshot(disk.path), left) << which << ": the old archive, and nothing else";
        EXPECT_EQ(Snapshot(work, "disk"), kPackInputs) << which;
    }

    // In place, a replacement needs no new blocks unless the member's bytes
    // are a hole in a sparse archive: then it can meet a full disk too.
    const std::string replacement = Pattern(8192, 9);
    const std::string work = MakeDirWith({{"M", replacement}});
    const TinyDisk disk(work);
    if (!disk.mounted) {
        GTEST_SKIP() << "cannot mount a 64k tmpfs here (needs root and mount rights)";
    }
    const std::string header = Le16(1) + Entry(8192, "M", 4096);
    const std::string archive = disk.path + "/G.DAT";
    WriteFile(archive, header);
    ASSERT_EQ(truncate(archive.c_str(), 4096 + 8192), 0);
    const RunResult r =
        RunShell("dd if=/dev/zero of=disk/FILL bs=1024 2>/dev/null; \"$ORVIKPAK\" disk/G.DAT /r M; "
                 "s=$?; rm -f disk/FILL; exit $s",
                 work);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner() + AddingText("M") + Fail("write", "disk/G.DAT"));
    const std::string after = ReadFile(archive);
    EXPECT_EQ(after.size(), 4096U + 8192U);
    EXPECT_EQ(after.substr(0, 4096), header + std::string(4096 - header.size(), '\0'));
    EXPECT_EQ(Snapshot(work, "disk"), (std::map<std::string, std::string>{{"M", replacement}}));
}

TEST(WriteFault, PackInputOutputError)
{
    if (!HaveStrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // The new archive of /c has a name of its own making, so its faults are
    // picked by order: the write(2) calls of a run whose console text goes
    // to a pipe, which stdio holds until the end, are the new archive's
    // directory, its pwrite(2) calls each member's bytes at their place, and
    // its first fsync comes before the rename.
    const std::string traced = kNoLeakCheck + "exec strace -o /dev/null -e trace=";
    std::map<std::string, std::string> build = kPackInputs;
    build["N.DAT"] = kOld;
    const std::map<std::string, std::string> replace = {{"G.DAT", kThree}, {"C", "C"}};
    const std::vector<std::pair<std::map<std::string, std::string>, Fault>> cases = {
        {build,
         {"/c, the directory's write",
          traced + "write -e inject=write:error=EIO:when=1 \"$ORVIKPAK\" N.DAT /c L",
          Banner() + Fail("write", "N.DAT"), 1, build}},
        {build,
         {"/c, the first member's write",
          traced + "pwrite64 -e inject=pwrite64:error=EIO:when=1 \"$ORVIKPAK\" N.DAT /c L",
          Banner() + AddingText("SMALL") + Fail("write", "N.DAT"), 1, build}},
        {build,
         {"/c, sync", traced + "fsync -e inject=fsync:error=EIO:when=1 \"$ORVIKPAK\" N.DAT /c L",
          Banner() + AddedLine("SMALL") + AddedLine("BIG") + Fail("write", "N.DAT"), 1, build}},
        {replace,
         {"/r, write",
          traced + "write,pwrite64 -e inject=write,pwrite64:error=EIO -P \"$PWD/G.DAT\" "
                   "\"$ORVIKPAK\" G.DAT /r C",
          Banner() + AddingText("C") + Fail("write", "G.DAT"), 1, replace}},
        {replace,
         {"/r, close: the bytes went out, but nothing says they are kept",
          traced + "close -e inject=close:error=EIO -P \"$PWD/G.DAT\" \"$ORVIKPAK\" G.DAT /r C",
          Banner() + AddingText("C") + Fail("write", "G.DAT"), 1,
          With(replace, "G.DAT",
               BuildArchive({{"A.TXT", kSmall}, {"BIG.BIN", kBig}, {"C", "C"}}))}},
    };
    for (const auto& [before, f] : cases) {
        const std::string work = MakeDirWith(before);
        const RunResult r = RunShell(f.script, work);
        EXPECT_EQ(r.status, f.status) << f.name;
        EXPECT_EQ(r.out, f.out) << f.name;
        EXPECT_EQ(Snapshot(work), f.files) << f.name << ": the old archive, and nothing else";
    }
}

TEST(WriteFault, HandingTheNewArchiveToTheDiskEarlyIsOnlyAdvice)
{
    if (!HaveStrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // Two members of 10 MiB take the new archive past the 8 MiB stretches it
    // is handed to the disk in as it is written. That advice failing fails
    // nothing; the sync at the end still fails the rewrite.
    const std::string one = Pattern(10U << 20U, 5);
    const std::string two = Pattern(10U << 20U, 6);
    const std::map<std::string, std::string> build = {
        {"L", "2 HUGE1 HUGE2"}, {"HUGE1", one}, {"HUGE2", two}, {"N.DAT", kOld}};
    const std::string kept = BuildArchive({{"HUGE1", one}, {"HUGE2", two}, {"C", "c"}});
    const std::map<std::string, std::string> update = {{"G.DAT", kept}, {"C", "C"}};
    const std::string log = MakeScratchDir() + "/CALLS";
    const std::string traced = kNoLeakCheck + "exec strace -o '" + log + "' -e trace=";
    const std::string advice = "sync_file_range -e inject=sync_file_range:error=";
    const std::string packed = Banner() + AddedLine("HUGE1") + AddedLine("HUGE2");
    const std::vector<std::pair<std::map<std::string, std::string>, Fault>> cases = {
        {build,
         {"/c, the advice refused", traced + advice + "ENOSYS \"$ORVIKPAK\" N.DAT /c L",
          packed + Finish(), 0,
          With(build, "N.DAT", BuildArchive({{"HUGE1", one}, {"HUGE2", two}}))}},
        {update,
         {"/u, the advice failing in the copy of the kept members",
          traced + advice + "EIO \"$ORVIKPAK\" G.DAT /u C",
          Banner() + ProgressText("Updating", "C") + "DONE\n" + Finish(), 0,
          With(update, "G.DAT", BuildArchive({{"HUGE1", one}, {"HUGE2", two}, {"C", "C"}}))}},
        {build,
         {"/c, the sync at the end",
          traced + "fsync -e inject=fsync:error=EIO:when=1 \"$ORVIKPAK\" N.DAT /c L",
          packed + Fail("write", "N.DAT"), 1, build}},
    };
    for (const auto& [before, f] : cases) {
        const std::string work = MakeDirWith(before);
        const RunResult r = RunShell(f.script, work);
        EXPECT_EQ(r.status, f.status) << f.name;
        EXPECT_EQ(r.out, f.out) << f.name;
        EXPECT_EQ(Snapshot(work), f.files) << f.name;
        if (f.script.find(advice) != std::string::npos) {
            EXPECT_NE(ReadFile(log).find("SYNC_FILE_RANGE_WRITE) = -1"), std::string::npos)
                << f.name << ": nothing was handed to the disk";
        }
    }
}

TEST(ReadFault, PackInputThatCannotBeRead)
{
    if (!HaveStrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // A file measured whole that then fails to read, at once or after a
    // transfer has gone into the new archive, stands for one that shrank:
    // its place is never filled with bytes that were not read from it.
    const auto failing = [](const std::string& file, const std::string& when) {
        return kNoLeakCheck +
               "exec strace -o /dev/null -e trace=read,pread64 -e inject=read,pread64:error=EIO" +
               when + " -P \"$PWD/" + file + "\" \"$ORVIKPAK\" N.DAT /c L";
    };
    std::map<std::string, std::string> build = kPackInputs;
    build["N.DAT"] = kOld;
    const std::vector<Fault> cases = {
        {"the first file, its only read", failing("SMALL", ""),
         Banner() + AddingText("SMALL") + Fail("read", "SMALL"), 1, build},
        {"the second file, its first read", failing("BIG", ""),
         Banner() + AddedLine("SMALL") + AddingText("BIG") + Fail("read", "BIG"), 1, build},
        {"the second file, its second read", failing("BIG", ":when=2"),
         Banner() + AddedLine("SMALL") + AddingText("BIG") + Fail("read", "BIG"), 1, build},
    };
    for (const Fault& f : cases) {
        const std::string work = MakeDirWith(build);
        const RunResult r = RunShell(f.script, work);
        EXPECT_EQ(r.status, f.status) << f.name;
        EXPECT_EQ(r.out, f.out) << f.name;
        EXPECT_EQ(Snapshot(work), f.files) << f.name << ": the old archive, and nothing else";
    }
}

TEST(WriteFault, PackStandardOutputThatCannotBeWritten)
{
    // The archive is built or changed all the same; the status tells.
    const std::string built = BuildArchive({{"SMALL", kSmall}, {"BIG", kBig}});
    std::map<std::string, std::string> build = kPackInputs;
    build["N.DAT"] = kOld;
    const std::map<std::string, std::string> replace = {{"G.DAT", kThree}, {"C", "C"}};
    const std::vector<std::pair<std::map<std::string, std::string>, Fault>> cases = {
        {build,
         {"/c to a full device", "\"$ORVIKPAK\" N.DAT /c L > /dev/full; echo \"status $?\"",
          "status 1\n", 0, With(build, "N.DAT", built)}},
        {replace,
         {"/r to a full device", "\"$ORVIKPAK\" G.DAT /r C > /dev/full; echo \"status $?\"",
          "status 1\n", 0,
          With(replace, "G.DAT",
               BuildArchive({{"A.TXT", kSmall}, {"BIG.BIN", kBig}, {"C", "C"}}))}},
    };
    for (const auto& [before, f] : cases) {
        const std::string work = MakeDirWith(before);
        const RunResult r = RunShell(f.script, work);
        EXPECT_EQ(r.out, f.out) << f.name;
        EXPECT_EQ(Snapshot(work), f.files) << f.name;
    }
}

TEST(WriteFault, ACloseOfTheNewArchiveThatFailsKeepsTheOldOne)
{
    if (!HaveStrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // The new archive is closed just after it is put on disk: the first
    // close(2) after the first fsync(2). A close that fails may have lost
    // what it held, so the old archive must stay.
    // The count is taken from a traced run; a sanitizer's start-up closes
    // a number of files of its own that can differ from run to run, so a
    // run whose failed close was not that one is tried again.
    std::map<std::string, std::string> build = kPackInputs;
    build["N.DAT"] = kOld;
    const std::string work = MakeDirWith({});
    std::string again;
    RunResult r{};
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string traced = MakeDirWith(build);
        ASSERT_EQ(RunShell(kNoLeakCheck + "strace -o '" + work +
                               "/CALLS' -e trace=fsync,close \"$ORVIKPAK\" N.DAT /c L >/dev/null",
                           traced)
                      .status,
                  0);
        const std::string calls = ReadFile(work + "/CALLS");
        const std::size_t synced = calls.find("fsync(");
        ASSERT_NE(synced, std::string::npos);
        int nth = 1;
        for (std::size_t at = calls.find("close("); at < synced;
             at = calls.find("close(", at + 1)) {
            ++nth;
        }
        again = MakeDirWith(build);
        r = RunShell(kNoLeakCheck + "exec strace -o '" + work +
                         "/INJECTED' -e trace=fsync,close -e inject=close:error=EIO:when=" +
                         std::to_string(nth) + " \"$ORVIKPAK\" N.DAT /c L",
                     again);
        // The failed close is the first after the first fsync.
        const std::string injected = ReadFile(work + "/INJECTED");
        const std::size_t fsynced = injected.find("fsync(");
        const std::size_t failed = injected.find("(INJECTED)");
        if (fsynced != std::string::npos && failed != std::string::npos && failed > fsynced &&
            injected.rfind("close(", failed) == injected.find("close(", fsynced)) {
            break;
        }
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner() + AddedLine("SMALL") + AddedLine("BIG") + Fail("write", "N.DAT"));
    EXPECT_EQ(Snapshot(again), build) << "the old archive, and nothing else";
}
