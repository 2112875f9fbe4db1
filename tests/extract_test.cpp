// The four commands end to end: stdout bytes, exit status and the files left
// in the scratch directory.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "scene.h"

namespace {
// Runs the program on archives built in memory and compares what a run shows from outside:
// standard output, exit status and the files it leaves. Each test describes its runs as cases and
// hands them to Check, which gives every case a scratch directory of its own, so no case sees
// another's files. Expected output is put together from harness helpers, and a case spells out
// only the part between banner and finish. kThree is built during static initialisation from kA
// and kB, so it must stay below them in this file.
struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string archive;                      // written as G.DAT
    std::string body;                         // stdout between banner and finish
    int status;                               // 0: the finish follows the body
    std::map<std::string, std::string> files; // every file left, G.DAT aside
};
} // namespace

// Uses EXPECT checks throughout, so a wrong status does not hide a wrong output or file, and later
// cases in a table still run. The case name is attached to each message because the cases share
// these lines.
static void Check(const Case& c)
{
    const std::string dir = MakeScratchDir();
    WriteFile(dir + "/G.DAT", c.archive);
    const RunResult r = RunProgram(OrvikPath(), c.args, dir);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The expected status decides whether the finish is wanted: a failing case ends with its error
    // text, which is the last part of its body.
    EXPECT_EQ(r.out, Banner() + c.body + (c.status == 0 ? Finish() : "")) << c.name;
    std::map<std::string, std::string> files;
    for (const std::string& f : ListDir(dir)) {
        // The input is left out here so that a case lists only what the run made; its bytes are
        // compared separately below.
        if (f != "G.DAT") {
            files[f] = ReadFile(dir + "/" + f);
        }
    }
    // Comparing whole maps catches a file too many as well as a missing or differing one.
    EXPECT_EQ(files, c.files) << c.name;
    EXPECT_EQ(ReadFile(dir + "/G.DAT"), c.archive) << c.name << ": the archive changed";
}

static const std::string kA = "alpha\n";
// Longer than one transfer of 32767 bytes, so BIG.BIN takes a full transfer and a remainder of
// 7233.
static const std::string kB = Pattern(40000, 2);
static const std::string kThree = BuildArchive({{"A.B", kA}, {"BIG.BIN", kB}, {"EMPTY", ""}});

TEST(Extract, EveryCommandOnAnOrdinaryArchive)
{
    // A listing holds the count and then one name per line, each ended by CR LF. EMPTY has no
    // bytes but must still appear as a file. In the last case the expected map is empty: with the
    // archive missing, R.TXT must not be created either.
    const std::vector<Case> cases = {
        {"/n",
         {"G.DAT", "/n"},
         kThree,
         ExtractedLine("A.B") + ExtractedLine("BIG.BIN") + ExtractedLine("EMPTY"),
         0,
         {{"A.B", kA}, {"BIG.BIN", kB}, {"EMPTY", ""}}},
        {"/a",
         {"G.DAT", "/a", "R.TXT"},
         kThree,
         ExtractedLine("A.B") + ExtractedLine("BIG.BIN") + ExtractedLine("EMPTY"),
         0,
         {{"A.B", kA},
          {"BIG.BIN", kB},
          {"EMPTY", ""},
          {"R.TXT", "3\r\nA.B\r\nBIG.BIN\r\nEMPTY\r\n"}}},
        {"/l",
         {"G.DAT", "/l", "L.TXT"},
         kThree,
         "Generating list ... DONE\n",
         0,
         {{"L.TXT", "3\r\nA.B\r\nBIG.BIN\r\nEMPTY\r\n"}}},
        {"/s in command-line order",
         {"G.DAT", "/s", "EMPTY", "A.B"},
         kThree,
         ExtractedLine("EMPTY") + ExtractedLine("A.B"),
         0,
         {{"A.B", kA}, {"EMPTY", ""}}},
        {"/s stops at a missing name",
         {"G.DAT", "/s", "A.B", "MISSING", "EMPTY"},
         kThree,
         ExtractedLine("A.B") + Fail("open", "MISSING"),
         1,
         {{"A.B", kA}}},
        {"/s is case-sensitive", {"G.DAT", "/s", "a.b"}, kThree, Fail("open", "a.b"), 1, {}},
        {"missing archive", {"NONE.DAT", "/a", "R.TXT"}, kThree, Fail("open", "NONE.DAT"), 1, {}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(Extract, CountsAndNames)
{
    // Fills the 13-byte name field completely, leaving no room for a closing NUL.
    const std::string thirteen = "ABCDEFGHIJKLM";
    // The entry is well formed: the header takes 2 + 27 = 29 bytes, and "x" sits at offset 29.
    // Only the count of -1 hides it, so /s must fail to open X although the bytes are there.
    const std::string negative = Le16(-1) + Entry(1, "X", 29) + "x";
    // An empty name is an error once a member has to be extracted, but just an empty line in a
    // listing. In the last case R announces 3 members yet holds two name lines, as the run ends at
    // the second member.
    const std::vector<Case> cases = {
        {"count 0, /n", {"G.DAT", "/n"}, Le16(0), "", 0, {}},
        {"count 0, /l",
         {"G.DAT", "/l", "L"},
         Le16(0),
         "Generating list ... DONE\n",
         0,
         {{"L", "0\r\n"}}},
        {"count 0, /a", {"G.DAT", "/a", "R"}, Le16(0), "", 0, {{"R", "0\r\n"}}},
        {"negative count, /a", {"G.DAT", "/a", "R"}, negative, "", 0, {{"R", "-1\r\n"}}},
        {"negative count, /l",
         {"G.DAT", "/l", "L"},
         Le16(-32768),
         "Generating list ... DONE\n",
         0,
         {{"L", "-32768\r\n"}}},
        {"negative count, /s", {"G.DAT", "/s", "X"}, negative, Fail("open", "X"), 1, {}},
        {"13-character name",
         {"G.DAT", "/a", "R"},
         BuildArchive({{thirteen, "t"}}),
         ExtractedLine(thirteen),
         0,
         {{thirteen, "t"}, {"R", "1\r\n" + thirteen + "\r\n"}}},
        {"duplicates: /n keeps the later bytes",
         {"G.DAT", "/n"},
         BuildArchive({{"D", "first"}, {"D", "second"}}),
         ExtractedLine("D") + ExtractedLine("D"),
         0,
         {{"D", "second"}}},
        {"duplicates: /s takes the first",
         {"G.DAT", "/s", "D"},
         BuildArchive({{"D", "first"}, {"D", "second"}}),
         ExtractedLine("D"),
         0,
         {{"D", "first"}}},
        {"empty name stops /n",
         {"G.DAT", "/n"},
         BuildArchive({{"A", "a"}, {"", "e"}, {"C", "c"}}),
         ExtractedLine("A") + ExtractingText("") + Fail("open", ""),
         1,
         {{"A", "a"}}},
        {"empty name is a line of /l",
         {"G.DAT", "/l", "L"},
         BuildArchive({{"A", "a"}, {"", "e"}, {"C", "c"}}),
         "Generating list ... DONE\n",
         0,
         {{"L", "3\r\nA\r\n\r\nC\r\n"}}},
        {"/a writes the failing member's name line",
         {"G.DAT", "/a", "R"},
         BuildArchive({{"A", "a"}, {"", "e"}, {"C", "c"}}),
         ExtractedLine("A") + ExtractingText("") + Fail("open", ""),
         1,
         {{"A", "a"}, {"R", "3\r\nA\r\n\r\n"}}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(Extract, TransferBoundaries)
{
    // Whole transfers of 32767 bytes, with and without a remainder.
    for (const std::size_t size : {32766U, 32767U, 32768U, 65534U, 65535U, 100000U}) {
        const std::string bytes = Pattern(size, static_cast<unsigned>(size));
        // ONE and TWO enclose M directly, so copying a byte too many or too few around M shows up
        // in the contents.
        const std::string archive = BuildArchive({{"ONE", "1"}, {"M", bytes}, {"TWO", "22"}});
        Check({"a member of " + std::to_string(size) + " bytes",
               {"G.DAT", "/n"},
               archive,
               ExtractedLine("ONE") + ExtractedLine("M") + ExtractedLine("TWO"),
               0,
               {{"ONE", "1"}, {"M", bytes}, {"TWO", "22"}}});
    }
}

TEST(Extract, MembersFoundThroughTheirOwnOffsets)
{
    // Not contiguous, not in order, and sharing bytes.
    const std::string data = "0123456789";
    // The data begins at 2 + 3 * 27 = 83. LAST takes 3 bytes from 83 + 7, "789", FIRST takes 4
    // from the start, and ALL covers both.
    const std::string archive = Le16(3) + Entry(3, "LAST", 2 + 81 + 7) + Entry(4, "FIRST", 2 + 81) +
                                Entry(10, "ALL", 2 + 81) + data;
    // The lines are expected in directory order, not in order of offset.
    Check({"offsets",
           {"G.DAT", "/n"},
           archive,
           ExtractedLine("LAST") + ExtractedLine("FIRST") + ExtractedLine("ALL"),
           0,
           {{"LAST", "789"}, {"FIRST", "0123"}, {"ALL", data}}});
}
