// Hostile archives and hostile directories: cut archives, entries that lie,
// names that are paths, and links, FIFOs and directories where a member or a
// report goes. Whatever the input, the program prints one line, exits 1,
// writes nothing outside the current directory and never writes the archive.
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "scene.h"

namespace {
struct Case {
    const char* name;
    std::string setup; // shell commands run in the work directory first
    std::vector<std::string> args;
    std::string archive;                      // written as G.DAT
    std::string body;                         // stdout between banner and finish
    int status;                               // 0: the finish follows the body
    std::map<std::string, std::string> files; // the work directory afterwards, G.DAT aside
};
} // namespace

// A name that would land outside the scratch tree if it were used as a path;
// one per test process (it fits the 13-byte name field), so that runs in
// parallel never see each other's.
static const std::string kAbsoluteName = "/tmp/o" + std::to_string(getpid());

#ifdef _WIN32
// The setups of the cases, done without a POSIX shell: "printf TEXT > F",
// "mkdir D", "ln T L" and "ln -s T L", joined by "&&". False, with the
// reason, for what Windows cannot make here (a FIFO, a device node, a
// symbolic link under Wine or without the privilege).
static bool RunSetup(const std::string& setup, const std::string& dir, std::string* why)
{
    std::size_t at = 0;
    while (at < setup.size()) {
        std::size_t end = setup.find(" && ", at);
        end = end == std::string::npos ? setup.size() : end;
        const std::string command = setup.substr(at, end - at);
        at = end == setup.size() ? end : end + 4;
        const auto word = [&command](std::size_t from) {
            return command.substr(from, command.find(' ', from) - from);
        };
        if (command.rfind("printf ", 0) == 0) {
            const std::size_t arrow = command.rfind(" > ");
            std::string text = command.substr(7, arrow - 7);
            if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
                text = text.substr(1, text.size() - 2);
            }
            WriteFile(dir + "/" + command.substr(arrow + 3), text);
        } else if (command.rfind("mkdir ", 0) == 0) {
            MakeDir(dir + "/" + command.substr(6));
        } else if (command.rfind("ln -s ", 0) == 0) {
            const std::string target = word(6);
            if (!MakeSymbolicLink(target, dir + "/" + command.substr(7 + target.size()))) {
                *why = "symbolic links cannot be made here";
                return false;
            }
        } else if (command.rfind("ln ", 0) == 0) {
            const std::string target = word(3);
            if (!MakeHardLink(dir + "/" + target, dir + "/" + command.substr(4 + target.size()))) {
                throw std::runtime_error("cannot link " + command);
            }
        } else {
            *why = "no FIFO or device node in a folder";
            return false;
        }
    }
    return true;
}
#endif

// Runs the case in DIR/work, so that DIR shows anything written beside the
// work directory. A FIFO opened by mistake would block, hence the timeout.
static void Check(const Case& c)
{
    const std::string dir = MakeScratchDir();
    const std::string work = dir + "/work";
    MakeDir(work);
    WriteFile(work + "/G.DAT", c.archive);
#ifdef _WIN32
    std::string why;
    if (!c.setup.empty() && !RunSetup(c.setup, work, &why)) {
        std::printf("note: case \"%s\" skipped on Windows: %s\n", c.name, why.c_str());
        return;
    }
    // No FIFO can stand in a member's place, so nothing can block.
    const RunResult r = RunProgram(OrvikPath(), c.args, work);
#else
    if (!c.setup.empty()) {
        ASSERT_EQ(RunShell(c.setup, work).status, 0) << c.name << ": " << c.setup;
    }
#endif
    const auto outside = Snapshot(dir);
    // Left by an earlier run that failed, it would fail every case after it.
    std::remove(kAbsoluteName.c_str());
#ifndef _WIN32
    std::vector<std::string> args = {"-k", "2", "20", OrvikPath()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProgram("/usr/bin/timeout", args, work);
#endif
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, Banner() + c.body + (c.status == 0 ? Finish() : "")) << c.name;
    EXPECT_EQ(Snapshot(work, "G.DAT"), c.files) << c.name;
    EXPECT_EQ(ReadFile(work + "/G.DAT"), c.archive) << c.name << ": the archive changed";
    EXPECT_EQ(Snapshot(dir), outside) << c.name << ": written outside the directory";
    EXPECT_FALSE(PathExists(kAbsoluteName)) << c.name;
}

// Count, raw directory entries and data, so that each entry can lie.
static std::string Raw(const std::vector<std::string>& entries, const std::string& data)
{
    std::string archive = Le16(static_cast<std::int16_t>(entries.size()));
    for (const std::string& e : entries) {
        archive += e;
    }
    return archive + data;
}

// ---- The truncation sweep ------------------------------------------------

// An empty member first, so that a cut in the second entry shows the
// archive's own "Can't read" after a member that was handled; a member of
// more than one transfer; a small one last.
static const std::vector<Member> kSweepMembers = {
    {"EMPTY", ""}, {"A.TXT", "alpha\r\n"}, {"BIG.BIN", Pattern(40000, 7)}, {"C", "gamma"}};
static const std::string kSweep = BuildArchive(kSweepMembers);

namespace {
struct Placed {
    std::string name;
    std::int64_t size;
    std::int64_t offset;
};
struct Outcome {
    std::string body;
    int status;
    std::map<std::string, std::string> files;
};
} // namespace

static std::vector<Placed> Place()
{
    std::vector<Placed> placed;
    std::int64_t offset = 2 + 27 * static_cast<std::int64_t>(kSweepMembers.size());
    for (const Member& m : kSweepMembers) {
        const auto size = static_cast<std::int64_t>(m.bytes.size());
        placed.push_back({m.name, size, offset});
        offset += size;
    }
    return placed;
}

// What a run on the first `length` bytes of kSweep must show: a cut in the
// count or the directory is the archive's "Can't read" before any file is
// made, and a cut member keeps exactly the bytes that exist and is the
// member's "Can't read".
static Outcome Expect(std::size_t length, const std::vector<std::string>& args)
{
    const std::vector<Placed> entries = Place();
    const auto have = static_cast<std::int64_t>(length);
    const std::string& option = args[1];
    Outcome o{"", 0, {}};
    auto fail = [&o](const std::string& name) {
        o.body += Fail("read", name);
        o.status = 1;
    };
    if (have < 2 + 27 * static_cast<std::int64_t>(entries.size())) {
        fail("G.DAT");
        return o;
    }
    auto extract = [&](const Placed& e) {
        o.body += ExtractingText(e.name);
        const std::int64_t present = std::clamp<std::int64_t>(have - e.offset, 0, e.size);
        o.files[e.name] =
            kSweep.substr(static_cast<std::size_t>(e.offset), static_cast<std::size_t>(present));
        if (present < e.size) {
            fail(e.name);
            return false;
        }
        o.body += "DONE\n";
        return true;
    };

    if (option == "/s") {
        for (std::size_t a = 2; a < args.size(); ++a) {
            std::size_t j = 0;
            while (entries[j].name != args[a]) {
                ++j;
            }
            if (!extract(entries[j])) {
                return o;
            }
        }
        return o;
    }

    const bool listing = option != "/n";
    std::string list = std::to_string(entries.size()) + "\r\n";
    if (option == "/l") {
        o.body += "Generating list ... DONE\n";
    }
    for (const Placed& e : entries) {
        list += e.name + "\r\n";
        if (option != "/l" && !extract(e)) {
            break;
        }
    }
    if (listing) {
        o.files[args[2]] = list;
    }
    return o;
}

// Every cut through the directory and the small members, and through the
// big member at its ends, around its first full transfer and at a stride.
static std::vector<std::size_t> Cuts()
{
    const Placed big = Place()[2];
    const auto start = static_cast<std::size_t>(big.offset);
    const std::size_t end = start + static_cast<std::size_t>(big.size);
    std::vector<std::size_t> cuts;
    for (std::size_t length = 0; length <= kSweep.size(); ++length) {
        const std::size_t into = length > start ? length - start : 0;
        if (length <= start + 64 || (into + 64 >= 32767 && into <= 32767 + 64) ||
            length + 64 >= end || into % 1009 == 0) {
            cuts.push_back(length);
        }
    }
    return cuts;
}

static void Sweep(const std::vector<std::string>& args)
{
    for (const std::size_t length : Cuts()) {
        const std::string dir = MakeScratchDir();
        const std::string cut = kSweep.substr(0, length);
        WriteFile(dir + "/G.DAT", cut);
        const RunResult r = RunProgram(OrvikPath(), args, dir);
        const Outcome o = Expect(length, args);
        EXPECT_EQ(r.status, o.status) << "cut at " << length;
        EXPECT_EQ(r.out, Banner() + o.body + (o.status == 0 ? Finish() : ""))
            << "cut at " << length;
        EXPECT_EQ(Snapshot(dir, "G.DAT"), o.files) << "cut at " << length;
        EXPECT_EQ(ReadFile(dir + "/G.DAT"), cut) << "cut at " << length;
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST(Truncation, EveryMemberOfACutArchive)
{
    Sweep({"G.DAT", "/n"});
}

TEST(Truncation, ReportOfACutArchive)
{
    Sweep({"G.DAT", "/a", "R.TXT"});
}

TEST(Truncation, ListOfACutArchive)
{
    Sweep({"G.DAT", "/l", "L.TXT"});
}

TEST(Truncation, SelectedMembersOfACutArchive)
{
    Sweep({"G.DAT", "/s", "C", "EMPTY", "BIG.BIN"});
}

// ---- Entries that lie ----------------------------------------------------

TEST(Hostile, EntriesThatLie)
{
    // Two entries: data starts at 56. One entry: at 29.
    const std::string bad =
        Raw({Entry(-1, "X", -1), Entry(3, "../y", 1000), Entry(1, "A", 83)}, "a");
    const std::vector<Case> cases = {
        {"negative size",
         "",
         {"G.DAT", "/n"},
         Raw({Entry(1, "A", 56), Entry(-1, "X", 57)}, "ax"),
         ExtractedLine("A") + ExtractingText("X") + Fail("read", "X"),
         1,
         {{"A", "a"}}},
        {"negative offset leaves an existing file alone",
         "printf keep > X",
         {"G.DAT", "/a", "R"},
         Raw({Entry(1, "A", 56), Entry(1, "X", -1)}, "ax"),
         ExtractedLine("A") + ExtractingText("X") + Fail("read", "X"),
         1,
         {{"A", "a"}, {"X", "keep"}, {"R", "2\r\nA\r\nX\r\n"}}},
        {"size 0 with a negative offset",
         "",
         {"G.DAT", "/s", "X"},
         Raw({Entry(0, "X", -2147483647 - 1)}, ""),
         ExtractingText("X") + Fail("read", "X"),
         1,
         {}},
        {"the name is checked before the size",
         "",
         {"G.DAT", "/n"},
         Raw({Entry(-1, "../x", -1)}, ""),
         ExtractingText("../x") + Fail("open", "../x"),
         1,
         {}},
        {"the size is checked before the output file",
         "mkdir X",
         {"G.DAT", "/n"},
         Raw({Entry(-5, "X", 29)}, ""),
         ExtractingText("X") + Fail("read", "X"),
         1,
         {{"X", "<dir>"}}},
        {"offset at the end",
         "",
         {"G.DAT", "/n"},
         Raw({Entry(3, "X", 29)}, ""),
         ExtractingText("X") + Fail("read", "X"),
         1,
         {{"X", ""}}},
        {"offset past the end",
         "",
         {"G.DAT", "/n"},
         Raw({Entry(3, "X", 1000)}, "abc"),
         ExtractingText("X") + Fail("read", "X"),
         1,
         {{"X", ""}}},
        {"member runs past the end",
         "",
         {"G.DAT", "/n"},
         Raw({Entry(10, "X", 29)}, "abcd"),
         ExtractingText("X") + Fail("read", "X"),
         1,
         {{"X", "abcd"}}},
        {"largest size",
         "",
         {"G.DAT", "/n"},
         Raw({Entry(2147483647, "X", 30)}, "abc"),
         ExtractingText("X") + Fail("read", "X"),
         1,
         {{"X", "bc"}}},
        {"offset + size past 32 bits",
         "",
         {"G.DAT", "/n"},
         Raw({Entry(0x7FFFFFF0, "X", 0x7FFFFFF0)}, "abc"),
         ExtractingText("X") + Fail("read", "X"),
         1,
         {{"X", ""}}},
        {"size 0 far past the end and at 0",
         "",
         {"G.DAT", "/n"},
         Raw({Entry(0, "X", 2147483647), Entry(0, "Y", 0)}, "abc"),
         ExtractedLine("X") + ExtractedLine("Y"),
         0,
         {{"X", ""}, {"Y", ""}}},
        {"count 32767 and no directory, /n",
         "",
         {"G.DAT", "/n"},
         Le16(32767),
         Fail("read", "G.DAT"),
         1,
         {}},
        {"negative count, /n", "", {"G.DAT", "/n"}, Le16(-1) + Entry(1, "X", 29) + "x", "", 0, {}},
        {"/l reads past entries it cannot extract",
         "",
         {"G.DAT", "/l", "L"},
         bad,
         "Generating list ... DONE\n",
         0,
         {{"L", "3\r\nX\r\n../y\r\nA\r\n"}}},
        {"/s walks past entries it cannot extract",
         "",
         {"G.DAT", "/s", "A"},
         bad,
         ExtractedLine("A"),
         0,
         {{"A", "a"}}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(Hostile, NamesThatArePathsAreNeverUsed)
{
    // "a" exists, so "a/b" could be created if the name were used. The
    // member before is B, which Windows would not take for "a".
    for (const std::string& name :
         std::vector<std::string>{"../x", "a/b", "c:d", "a\\b", ".", "..", "", kAbsoluteName}) {
        const std::string archive = Raw({Entry(1, "B", 56), Entry(1, name, 57)}, "ax");
        Check({"/n",
               "mkdir a",
               {"G.DAT", "/n"},
               archive,
               ExtractedLine("B") + ExtractingText(name) + Fail("open", name),
               1,
               {{"B", "a"}, {"a", "<dir>"}}});
        if (!name.empty()) {
            Check({"/s",
                   "mkdir a",
                   {"G.DAT", "/s", name},
                   archive,
                   ExtractingText(name) + Fail("open", name),
                   1,
                   {{"a", "<dir>"}}});
        }
    }
}

// ---- Outputs that are the archive, the report, or something else ----------

TEST(Hostile, TheArchiveIsNeverAnOutput)
{
    const std::string two = BuildArchive({{"A", "alpha"}, {"M", "member bytes"}});
    const std::string named = BuildArchive({{"A", "alpha"}, {"G.DAT", "evil"}});
    const std::vector<Case> cases = {
        {"/l onto the archive", "", {"G.DAT", "/l", "G.DAT"}, two, Fail("open", "G.DAT"), 1, {}},
        {"/a onto the archive", "", {"G.DAT", "/a", "G.DAT"}, two, Fail("open", "G.DAT"), 1, {}},
        {"/l onto ./G.DAT", "", {"G.DAT", "/l", "./G.DAT"}, two, Fail("open", "./G.DAT"), 1, {}},
        {"/l onto a longer spelling",
         "",
         {"G.DAT", "/l", "../work/G.DAT"},
         two,
         Fail("open", "../work/G.DAT"),
         1,
         {}},
        {"/a onto a hard link to the archive",
         "ln G.DAT H.DAT",
         {"G.DAT", "/a", "H.DAT"},
         two,
         Fail("open", "H.DAT"),
         1,
         {{"H.DAT", two}}},
        {"/l onto a symbolic link to the archive",
         "ln -s G.DAT S.DAT",
         {"G.DAT", "/l", "S.DAT"},
         two,
         Fail("open", "S.DAT"),
         1,
         {{"S.DAT", "-> G.DAT"}}},
        {"member named like the archive",
         "",
         {"G.DAT", "/n"},
         named,
         ExtractedLine("A") + ExtractingText("G.DAT") + Fail("open", "G.DAT"),
         1,
         {{"A", "alpha"}}},
        {"member named like the archive, archive as ./G.DAT",
         "",
         {"./G.DAT", "/s", "G.DAT"},
         named,
         ExtractingText("G.DAT") + Fail("open", "G.DAT"),
         1,
         {}},
        {"member hard-linked to the archive",
         "ln G.DAT M",
         {"G.DAT", "/n"},
         two,
         ExtractedLine("A") + ExtractingText("M") + Fail("open", "M"),
         1,
         {{"A", "alpha"}, {"M", two}}},
        {"member named like a symbolic link to the archive",
         "ln -s G.DAT L.DAT",
         {"L.DAT", "/n"},
         BuildArchive({{"A", "alpha"}, {"L.DAT", "evil"}}),
         ExtractedLine("A") + ExtractedLine("L.DAT"),
         0,
         {{"A", "alpha"}, {"L.DAT", "evil"}}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(Hostile, AMemberNeverOverwritesTheReport)
{
    const std::string named = BuildArchive({{"A", "alpha"}, {"R.TXT", "evil"}, {"C", "c"}});
    const std::string report = "3\r\nA\r\nR.TXT\r\n";
    const std::vector<Case> cases = {
        {"member named like the report",
         "",
         {"G.DAT", "/a", "R.TXT"},
         named,
         ExtractedLine("A") + ExtractingText("R.TXT") + Fail("open", "R.TXT"),
         1,
         {{"A", "alpha"}, {"R.TXT", report}}},
        {"report given as ./R.TXT",
         "",
         {"G.DAT", "/a", "./R.TXT"},
         named,
         ExtractedLine("A") + ExtractingText("R.TXT") + Fail("open", "R.TXT"),
         1,
         {{"A", "alpha"}, {"R.TXT", report}}},
        {"member hard-linked to the report",
         "printf old > R.TXT && ln R.TXT M",
         {"G.DAT", "/a", "R.TXT"},
         BuildArchive({{"A", "alpha"}, {"M", "member bytes"}}),
         ExtractedLine("A") + ExtractingText("M") + Fail("open", "M"),
         1,
         {{"A", "alpha"}, {"M", "2\r\nA\r\nM\r\n"}, {"R.TXT", "2\r\nA\r\nM\r\n"}}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(Hostile, WhatStandsInAMembersPlace)
{
    const std::string two = BuildArchive({{"A", "alpha"}, {"M", "member bytes"}});
    const std::string done = ExtractedLine("A") + ExtractedLine("M");
    const std::map<std::string, std::string> written = {{"A", "alpha"}, {"M", "member bytes"}};
    const std::vector<Case> cases = {
        {"symbolic link to the archive", "ln -s G.DAT M", {"G.DAT", "/n"}, two, done, 0, written},
        {"symbolic link to the archive, /s",
         "ln -s G.DAT M",
         {"G.DAT", "/s", "M"},
         two,
         ExtractedLine("M"),
         0,
         {{"M", "member bytes"}}},
        {"symbolic link to a file outside",
         "printf outside > ../OUT && ln -s ../OUT M",
         {"G.DAT", "/n"},
         two,
         done,
         0,
         written},
        {"dangling symbolic link out of the directory",
         "ln -s ../NEW M",
         {"G.DAT", "/n"},
         two,
         done,
         0,
         written},
        {"symbolic link to a directory",
         "mkdir D && ln -s D M",
         {"G.DAT", "/n"},
         two,
         done,
         0,
         {{"A", "alpha"}, {"D", "<dir>"}, {"M", "member bytes"}}},
        {"hard link to a file outside",
         "printf outside > ../OUT && ln ../OUT M",
         {"G.DAT", "/n"},
         two,
         done,
         0,
         written},
        {"FIFO", "mkfifo M", {"G.DAT", "/n"}, two, done, 0, written},
        {"ordinary file, longer than the member",
         "printf 'old and much longer content' > M",
         {"G.DAT", "/n"},
         two,
         done,
         0,
         written},
        {"directory",
         "mkdir M",
         {"G.DAT", "/n"},
         two,
         ExtractedLine("A") + ExtractingText("M") + Fail("open", "M"),
         1,
         {{"A", "alpha"}, {"M", "<dir>"}}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}
