// The core called in-process, as another program calls it: every failure
// comes back as a value with its kind and subject, and the host's process
// is left as it was: nothing on its standard output, every signal's
// disposition unchanged, no file beside the archive.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"
#include "host.h"
#include "scene.h"
#include "orvik/check.h"
#include "orvik/reader.h"

namespace {
// One way Open can fail: what to put on disk and the error expected for it. The loop below builds
// each row in a scratch directory of its own, so two rows can share the name C.DAT.
struct Failure {
    // Labels the failed expectations, and is also tested by the loop: "missing" is the row for
    // which nothing is created. An empty file field cannot tell it apart, since the empty file's
    // row has the same value.
    std::string name;
    std::string file; // the archive's bytes, or empty for none
    std::string open; // what is opened
    bool directory;   // the path is made a directory
    orvik::ErrorKind kind;
    // False where the failure is found in what was opened, as with a directory or cut bytes, so
    // that no errno is expected in systemError.
    bool system; // a system error number comes with it
};
} // namespace

TEST(Core, AnArchiveThatCannotBeOpenedIsAValueAndTheHostIsLeftAsItWas)
{
    const std::string valid = BuildArchive({{"A.TXT", "alpha"}});
    // The count takes two bytes, so one byte cuts it short. With one entry the directory ends at 2
    // + 27 = 29, so 20 bytes hold the whole count but only part of the entry.
    const std::vector<Failure> cases = {
        {"missing", "", "NONE.DAT", false, orvik::ErrorKind::kOpen, true},
        {"a directory", "", "DIR.DAT", true, orvik::ErrorKind::kOpen, false},
        {"an empty file", std::string(), "E.DAT", false, orvik::ErrorKind::kRead, false},
        {"a cut count", std::string(1, '\x01'), "C.DAT", false, orvik::ErrorKind::kRead, false},
        {"a cut directory", valid.substr(0, 20), "C.DAT", false, orvik::ErrorKind::kRead, false},
    };
    for (const Failure& c : cases) {
        const std::string dir = MakeScratchDir();
        const std::string path = dir + "/" + c.open;
        if (c.directory) {
            MakeDir(path);
        } else if (c.name != "missing") {
            WriteFile(path, c.file);
        }
        // Taken once the case is set up and before the core is touched, so any difference later is
        // Open's doing.
        const std::vector<std::string> before = ListDir(dir);
        const std::vector<std::uintptr_t> handlers = Dispositions();
        orvik::Archive archive;
        orvik::Error error;
        bool opened = true;
        std::int64_t written = 0;
        {
            // The capture file goes beside the scratch directory, not in it, or ListDir would
            // report it as a file the core left behind.
            WatchStdout watch(dir + "/../stdout-" + c.open);
            opened = archive.Open(path.c_str(), &error);
            // Standard output is given back before the expectations run, so that the test
            // framework's own messages are neither captured nor counted as the core's.
            written = watch.Restore();
        }
        EXPECT_FALSE(opened) << c.name;
        EXPECT_FALSE(archive.IsOpen()) << c.name;
        EXPECT_EQ(error.kind, c.kind) << c.name;
        EXPECT_EQ(error.subject, path) << c.name;
        EXPECT_EQ(error.systemError != 0, c.system) << c.name << ": " << error.systemError;
        EXPECT_EQ(written, 0) << c.name;
        EXPECT_EQ(Dispositions(), handlers) << c.name;
        EXPECT_EQ(ListDir(dir), before) << c.name;
    }
}

TEST(Core, TheExtractionProblemOfAnEntryIsItsFirst)
{
    // In an archive of 100 bytes; bytes in the directory are extracted.
    struct Case {
        const char* name;
        std::int32_t size;
        std::int32_t offset;
        orvik::Problem problem;
    };
    const Case cases[] = {
        {"A.TXT", 10, 90, orvik::Problem::kNone},    // the last bytes
        {"A.TXT", 10, 0, orvik::Problem::kNone},     // in the directory
        {"EMPTY", 0, 5000, orvik::Problem::kNone},   // no bytes, anywhere
        {"A/B", -1, 500, orvik::Problem::kBadName},  // the name comes first
        {"A.TXT", -1, 0, orvik::Problem::kNegative}, // a negative size
        {"A.TXT", 0, -1, orvik::Problem::kNegative}, // a negative offset
        {"A.TXT", 11, 90, orvik::Problem::kPastEnd}, // one byte too many
    };
    for (const Case& c : cases) {
        orvik::DirectoryEntry e{orvik::kEntryTag, c.size, c.size, {}, c.offset};
        std::snprintf(e.name, sizeof e.name, "%s", c.name);
        EXPECT_EQ(orvik::GetExtractionProblem(e, 100), c.problem) << c.name << " " << c.offset;
    }
}

TEST(Core, EntriesLookupAndReadsOfMembersAndRanges)
{
    const std::string dir = MakeScratchDir();
    const std::string big = Pattern(100000, 3);
    // The second TWO.BIN is never the one found; the last entry's bytes run
    // past the end of the file, which a cut archive leaves.
    std::string bytes = Le16(4) + Entry(5, "ONE.TXT", 110) + Entry(100000, "TWO.BIN", 115, 5, 77) +
                        Entry(3, "TWO.BIN", 110) + Entry(50, "PAST.END", 100110);
    bytes += "hello" + big + "tail";
    WriteFile(dir + "/A.DAT", bytes);

    orvik::Archive archive;
    orvik::Error error;
    ASSERT_TRUE(archive.Open((dir + "/A.DAT").c_str(), &error)) << error.subject;
    EXPECT_EQ(archive.GetRecordedCount(), 4);
    EXPECT_EQ(archive.GetLength(), static_cast<std::int64_t>(bytes.size()));
    const std::vector<orvik::DirectoryEntry>& entries = archive.GetEntries();
    ASSERT_EQ(entries.size(), 4U);
    EXPECT_EQ(entries[1].tag, 5);
    EXPECT_EQ(entries[1].sizeCopy, 77);
    EXPECT_EQ(entries[1].offset, 115);
    EXPECT_EQ(orvik::GetExtractionProblem(entries[0], archive.GetLength()), orvik::Problem::kNone);
    EXPECT_EQ(orvik::GetExtractionProblem(entries[3], archive.GetLength()),
              orvik::Problem::kPastEnd);

    const orvik::DirectoryEntry* two = archive.Find("TWO.BIN", &error);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two, &entries[1]);
    EXPECT_EQ(archive.Find("NONE", &error), nullptr);
    EXPECT_EQ(error.kind, orvik::ErrorKind::kOpen);
    EXPECT_EQ(error.subject, "NONE");

    std::vector<unsigned char> member;
    ASSERT_TRUE(archive.ReadMember(*two, &member, &error));
    EXPECT_EQ(std::string(member.begin(), member.end()), big);
    unsigned char range[7];
    ASSERT_TRUE(archive.ReadRange(*two, 99993, range, sizeof range, &error));
    EXPECT_EQ(std::string(range, range + 7), big.substr(99993));

    struct Refused {
        const orvik::DirectoryEntry* entry;
        std::int64_t from;
        std::size_t count;
    };
    // Past the member's end, before its start, and past the archive's end:
    // an error, never a smaller count.
    for (const Refused& r : {Refused{two, 99994, 7}, Refused{two, -1, 2},
                             Refused{&entries[3], 0, 10}, Refused{&entries[3], 0, 0}}) {
        error = orvik::Error{};
        unsigned char buffer[16] = {};
        const bool read = archive.ReadRange(*r.entry, r.from, buffer, r.count, &error);
        if (r.count == 0) {
            EXPECT_TRUE(read) << "nothing asked, nothing missing";
            continue;
        }
        EXPECT_FALSE(read) << r.entry->name << " " << r.from;
        EXPECT_EQ(error.kind, orvik::ErrorKind::kRead);
        EXPECT_EQ(error.subject, r.entry->name);
    }
    EXPECT_FALSE(archive.ReadMember(entries[3], &member, &error));
    EXPECT_EQ(error.subject, "PAST.END");
}

// Extract writes into the current directory, so the test moves into an empty one. It extracts the
// same member twice, first stopped at its first bytes and then to the end, with one callback and
// two contexts.
TEST(Core, ExtractionStoppedByTheCallbackLeavesNoFileAndSaysSo)
{
    const std::string dir = MakeScratchDir();
    const std::string big = Pattern(200000, 9);
    WriteFile(dir + "/A.DAT", BuildArchive({{"BIG.BIN", big}, {"S.TXT", "small"}}));
    orvik::Archive archive;
    ASSERT_TRUE(archive.Open((dir + "/A.DAT").c_str(), nullptr));
    // Still used in paths after the chdir into it, so it has to be an absolute path.
    const std::string here = MakeScratchDir();
    ASSERT_EQ(chdir(here.c_str()), 0);

    // What the callback records through its context pointer: the order of the steps, the last byte
    // count reported, and whether to stop.
    struct Seen {
        std::vector<orvik::Step> steps;
        std::int64_t done;
        bool stop;
    };
    auto report = [](void* context, const orvik::ProgressEvent& event) {
        auto* seen = static_cast<Seen*>(context);
        seen->steps.push_back(event.step);
        seen->done = event.done;
        // Returning false stops the extraction. It happens only at a kBytes step, so kBegin is let
        // through and the stop comes once the member is under way.
        return !(seen->stop && event.step == orvik::Step::kBytes);
    };
    Seen stopped{{}, 0, true};
    const orvik::Progress stopping{report, &stopped};
    orvik::Error error;
    EXPECT_FALSE(archive.Extract(archive.GetEntries()[0], &stopping, &error));
    EXPECT_EQ(error.kind, orvik::ErrorKind::kStopped);
    EXPECT_EQ(error.subject, "BIG.BIN");
    // The partly written BIG.BIN must be gone. This also leaves the directory empty for the full
    // run below.
    EXPECT_EQ(ListDir(here), std::vector<std::string>{});

    Seen whole{{}, 0, false};
    const orvik::Progress watching{report, &whole};
    EXPECT_TRUE(archive.Extract(archive.GetEntries()[0], &watching, &error));
    EXPECT_EQ(ReadFile(here + "/BIG.BIN"), big);
    ASSERT_FALSE(whole.steps.empty());
    EXPECT_EQ(whole.steps.front(), orvik::Step::kBegin);
    EXPECT_EQ(whole.steps.back(), orvik::Step::kEnd);
    // Holds the count from the last event, so it equals the member's size only if the final report
    // covers every byte.
    EXPECT_EQ(whole.done, 200000);
    ASSERT_EQ(chdir(dir.c_str()), 0);
}

// Takes the program's own run as the reference: the same archive is extracted by the program in
// one directory and by ExtractTo into another, and the two snapshots must match.
TEST(Core, ExtractionIntoADirectoryMakesTheFilesOrvikMakesInTheCurrentOne)
{
    // Pieces of 32767 bytes with and without a remainder, an empty member,
    // and a repeated name whose later bytes stay.
    const std::string archiveBytes = BuildArchive({{"A.TXT", "alpha"},
                                                   {"EMPTY", ""},
                                                   {"FULL.BIN", Pattern(32767, 2)},
                                                   {"OVER.BIN", Pattern(100000, 3)},
                                                   {"A.TXT", "second"}});
    const std::string dir = MakeDirWith({{"A.DAT", archiveBytes}});
    const std::string byProgram = MakeScratchDir();
    ASSERT_EQ(RunProgram(OrvikPath(), {dir + "/A.DAT", "/n"}, byProgram).status, 0);

    // From a current directory of its own, into one reached by a link.
    const std::string into = MakeScratchDir();
    // The target directory's own path may be a link and is followed; the next test covers links
    // found inside the directory.
    ASSERT_TRUE(MakeSymbolicLink(into, dir + "/INTO"));
    orvik::Archive archive;
    orvik::Error error;
    ASSERT_TRUE(archive.Open((dir + "/A.DAT").c_str(), &error));
    const std::string target = dir + "/INTO";
    // Directory order matters: the second A.TXT comes last and must replace the first, as it does
    // in the program's run.
    for (const orvik::DirectoryEntry& entry : archive.GetEntries()) {
        EXPECT_TRUE(archive.ExtractTo(entry, target.c_str(), nullptr, &error)) << error.subject;
    }
    EXPECT_EQ(Snapshot(into), Snapshot(byProgram));
    // The archive's directory holds only the archive and the link, so nothing was written beside
    // them. Snapshot shows a link as "-> " and its target.
    EXPECT_EQ(Snapshot(dir), (std::map<std::string, std::string>{{"A.DAT", archiveBytes},
                                                                 {"INTO", "-> " + into}}));
}

// Sets up each member's name in the target directory as a different obstacle, then checks both
// directories whole. The member order fixes the indexes used below: 0 and 1 are links to replace,
// 2 and 3 are refused, and 4 is stopped.
TEST(Core, ExtractionIntoADirectoryFollowsNoLinkPlantedThere)
{
    const std::string outside = MakeDirWith({{"VICTIM", "keep me"}, {"SHARED", "keep me too"}});
    const std::string archivePath = outside + "/A.DAT";
    WriteFile(archivePath, BuildArchive({{"LINK.TXT", "new link"},
                                         {"HARD.TXT", "new hard"},
                                         {"SUB", "a directory"},
                                         {"A.DAT", "the archive"},
                                         {"BIG.BIN", Pattern(200000, 4)}}));
    const std::string into = MakeScratchDir();
    ASSERT_TRUE(MakeSymbolicLink(outside + "/VICTIM", into + "/LINK.TXT"));
    // A hard link is the same file under another name, so writing into HARD.TXT in place would
    // change SHARED outside. The name has to be given a new file instead.
    ASSERT_TRUE(MakeHardLink(outside + "/SHARED", into + "/HARD.TXT"));
    MakeDir(into + "/SUB");
    // The archive itself, reached by a link of its own in the directory.
    ASSERT_TRUE(MakeHardLink(archivePath, into + "/A.DAT"));
    // Read before any extraction, to show at the end that the archive is unchanged under both of
    // its names.
    const std::string archiveBytes = ReadFile(archivePath);

    orvik::Archive archive;
    orvik::Error error;
    ASSERT_TRUE(archive.Open(archivePath.c_str(), &error));
    const std::vector<orvik::DirectoryEntry>& entries = archive.GetEntries();
    EXPECT_TRUE(archive.ExtractTo(entries[0], into.c_str(), nullptr, &error));
    EXPECT_TRUE(archive.ExtractTo(entries[1], into.c_str(), nullptr, &error));
    // Entry 2 meets a directory of its name, and entry 3 meets the very archive being read. Both
    // are open errors naming the member.
    for (const std::size_t refused : {2U, 3U}) {
        error = orvik::Error{};
        EXPECT_FALSE(archive.ExtractTo(entries[refused], into.c_str(), nullptr, &error));
        EXPECT_EQ(error.kind, orvik::ErrorKind::kOpen);
        EXPECT_EQ(error.subject, entries[refused].name);
    }
    // Stopped, the member goes from that directory, and from no other.
    WriteFile(outside + "/BIG.BIN", "not this one");
    // The current directory now holds a BIG.BIN of its own, so a clean-up that removed the partial
    // file by its bare name would delete this one.
    ASSERT_EQ(chdir(outside.c_str()), 0);
    const orvik::Progress stopping{
        [](void*, const orvik::ProgressEvent& event) { return event.step != orvik::Step::kBytes; },
        nullptr};
    EXPECT_FALSE(archive.ExtractTo(entries[4], into.c_str(), &stopping, &error));
    EXPECT_EQ(error.kind, orvik::ErrorKind::kStopped);

    EXPECT_EQ(Snapshot(outside), (std::map<std::string, std::string>{{"A.DAT", archiveBytes},
                                                                     {"BIG.BIN", "not this one"},
                                                                     {"SHARED", "keep me too"},
                                                                     {"VICTIM", "keep me"}}));
    // No BIG.BIN here, as the stopped member was removed. LINK.TXT shows as plain content and not
    // as "-> ", so the link itself was replaced.
    EXPECT_EQ(Snapshot(into), (std::map<std::string, std::string>{{"A.DAT", archiveBytes},
                                                                  {"HARD.TXT", "new hard"},
                                                                  {"LINK.TXT", "new link"},
                                                                  {"SUB", "<dir>"}}));
}

// When the target directory cannot be opened, the subject is the directory's path, not the
// member's name, and systemError tells a missing directory from a path that is no directory.
TEST(Core, ExtractionIntoADirectoryThatIsNotThereNamesTheDirectory)
{
    const std::string dir =
        MakeDirWith({{"A.DAT", BuildArchive({{"A.TXT", "alpha"}})}, {"FILE", "a file"}});
    ASSERT_TRUE(MakeSymbolicLink(dir + "/NOWHERE", dir + "/DANGLING"));
    orvik::Archive archive;
    ASSERT_TRUE(archive.Open((dir + "/A.DAT").c_str(), nullptr));
    const std::map<std::string, std::string> before = Snapshot(dir);
    // A link to nothing gives ENOENT like a missing path, and a plain file gives ENOTDIR.
    const std::pair<std::string, int> cases[] = {
        {dir + "/MISSING", ENOENT}, {dir + "/DANGLING", ENOENT}, {dir + "/FILE", ENOTDIR}};
    for (const auto& [path, cause] : cases) {
        orvik::Error error;
        EXPECT_FALSE(archive.ExtractTo(archive.GetEntries()[0], path.c_str(), nullptr, &error));
        EXPECT_EQ(error.kind, orvik::ErrorKind::kOpen) << path;
        EXPECT_EQ(error.subject, path);
        EXPECT_EQ(error.systemError, cause) << path;
    }
    // Neither MISSING nor the dangling link's target may be created along the way.
    EXPECT_EQ(Snapshot(dir), before);
}

TEST(Core, CheckReturnsEachEntrysProblemNotesAndLooseBytes)
{
    const std::string dir = MakeScratchDir();
    // The directory of 4 entries ends at 110: a gap of 3 bytes, then ONE, a
    // repeat of its name, a member sharing ONE's bytes with an odd tag, and
    // one past the end.
    const std::string bytes = Le16(4) + Entry(5, "ONE", 113) + Entry(1, "ONE", 113) +
                              Entry(2, "TWO", 115, 9) + Entry(9, "END", 116) + "gapone!!";
    WriteFile(dir + "/C.DAT", bytes);
    orvik::Archive archive;
    ASSERT_TRUE(archive.Open((dir + "/C.DAT").c_str(), nullptr));
    orvik::CheckReport report;
    orvik::Error error;
    ASSERT_TRUE(orvik::CheckArchive(archive, &report, nullptr, nullptr, &error));
    ASSERT_EQ(report.entries.size(), 4U);
    EXPECT_EQ(report.entries[0].problem, orvik::Problem::kNone);
    // The repeat also starts at ONE's first byte, yet it is reported for its name: an entry
    // carries a single problem. Here other is the index of the earlier entry it clashes with.
    EXPECT_EQ(report.entries[1].problem, orvik::Problem::kRepeatedName);
    EXPECT_EQ(report.entries[1].other, 0);
    EXPECT_EQ(report.entries[2].problem, orvik::Problem::kSharedBytes);
    EXPECT_EQ(report.entries[2].other, 0);
    EXPECT_TRUE(report.entries[2].oddTag);
    // END overlaps ONE's bytes as well, but running past the end of the file is what gets
    // reported.
    EXPECT_EQ(report.entries[3].problem, orvik::Problem::kPastEnd);
    EXPECT_EQ(report.problems, 3);
    ASSERT_EQ(report.gaps.size(), 1U);
    // -1 stands for no entry before the gap: it begins where the directory ends.
    EXPECT_EQ(report.gaps[0].after, -1);
    EXPECT_EQ(report.gaps[0].begin, 110);
    EXPECT_EQ(report.gaps[0].end, 113);
    EXPECT_EQ(report.looseBytes, 3);
    EXPECT_EQ(report.notes, 2); // the gap and the tag

    // The watch sees each entry before and after, and may stop the check.
    struct Count {
        int calls;
    } count{0};
    // The watch returns true to go on. Entry 0 brings two calls, before and after, and the first
    // call for entry 1 returns false, which makes the three calls expected below.
    const orvik::CheckWatch stopAtSecond{
        [](void* context, const orvik::CheckReport&, std::size_t index, bool) {
            ++static_cast<Count*>(context)->calls;
            return index < 1;
        },
        &count};
    EXPECT_FALSE(orvik::CheckArchive(archive, &report, &stopAtSecond, nullptr, &error));
    EXPECT_EQ(error.kind, orvik::ErrorKind::kStopped);
    // A stopped check names the archive's path, where a stopped extraction names the member.
    EXPECT_EQ(error.subject, dir + "/C.DAT");
    EXPECT_EQ(count.calls, 3);
}

// The half of the next test that runs under strace: it reads a member
// through the core and writes what came back to $ORVIK_CORE_RESULT.
TEST(Core, ReadUnderInjectedFaults)
{
    const char* archive = std::getenv("ORVIK_CORE_ARCHIVE");
    const char* result = std::getenv("ORVIK_CORE_RESULT");
    if (archive == nullptr || result == nullptr) {
        return; // run by the next test alone
    }
    orvik::Archive opened;
    orvik::Error error;
    std::vector<unsigned char> bytes;
    const orvik::DirectoryEntry* entry = nullptr;
    // Stops at the first call that fails, so error describes that step, and entry is set before
    // ReadMember uses it.
    const bool read = opened.Open(archive, &error) &&
                      (entry = opened.Find("BIG.BIN", &error)) != nullptr &&
                      opened.ReadMember(*entry, &bytes, &error);
    // One line of outcome, kind, subject and errno, which the next test compares as a whole.
    WriteFile(result, std::string(read ? "read" : "failed") + " " + orvik::GetKindWord(error.kind) +
                          " " + error.subject + " " + std::to_string(error.systemError));
}

TEST(Core, AnInputOutputErrorIsAReadErrorOfTheMemberWithItsErrno)
{
    if (RunShell("strace -o /dev/null true", "/").status != 0) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    const std::string dir = MakeScratchDir();
    WriteFile(dir + "/A.DAT", BuildArchive({{"BIG.BIN", Pattern(300000, 5)}}));
    // The archive's first pread(2) is Open's look at the count, the second
    // its read of the directory, the third the member's.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // LeakSanitizer cannot run under ptrace.
    const RunResult r =
        RunShell("export ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\"; "
                 "ORVIK_CORE_ARCHIVE=A.DAT ORVIK_CORE_RESULT=RESULT "
                 "strace -o /dev/null -P \"$PWD/A.DAT\" -e trace=pread64 "
                 "-e inject=pread64:error=EIO:when=3 '" +
                     std::string(self) + "' --gtest_filter=Core.ReadUnderInjectedFaults",
                 dir);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(dir + "/RESULT"), "failed read BIG.BIN " + std::to_string(EIO));
}
