// orvikpak end to end: building with /c, replacing with /r, and what is left
// on disk when either fails. A file-size limit, permission bits and signals
// are in pack_posix_test.cpp.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "scene.h"

using Files = std::map<std::string, std::string>;

namespace {
// One run of the program and what it must produce. `body` holds just the middle of the output,
// since Check adds the banner and, for status 0, the finish. `name` is a bare pointer, so the
// string it points into must outlive the Check call.
struct Case {
    const char* name;
    std::vector<std::string> args;
    Files before;     // the scratch directory before the run
    std::string body; // stdout between the banner and the finish
    int status;       // 0: the finish follows the body
    Files after;      // every file in the directory after the run
};
} // namespace

// Reads each entry as a plain file, so it serves directories that hold nothing else. The tests
// that make directories, links or huge sparse files compare ListDir's names instead.
static Files ReadDir(const std::string& dir)
{
    Files files;
    for (const std::string& f : ListDir(dir)) {
        files[f] = ReadFile(dir + "/" + f);
    }
    return files;
}

// Runs one case in a scratch directory of its own. Whole maps are compared, so a changed input or
// a temporary file left behind fails the case just as a wrong archive does.
static void Check(const Case& c)
{
    const std::string dir = MakeDirWith(c.before);
    const RunResult r = RunProgram(OrvikpakPath(), c.args, dir);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, Banner() + c.body + (c.status == 0 ? Finish() : "")) << c.name;
    EXPECT_EQ(ReadDir(dir), c.after) << c.name;
}

// `files` is a copy, so shared constants such as kTwoFiles stay as they are. A name in both maps
// takes its bytes from `more`, which is how a case swaps the old N.DAT for the new one.
static Files With(Files files, const Files& more)
{
    for (const auto& [name, bytes] : more) {
        files[name] = bytes;
    }
    return files;
}

static const std::string kTen = "0123456789";
static const std::string kFive = "abcde";
static const Files kTwoFiles = {{"A.BIN", kTen}, {"B.BIN", kFive}};

// The header is written out by hand here, so that a mistake shared by BuildArchive and the program
// would still show. Each entry takes 10 + 13 + 4 = 27 bytes. The explicit lengths keep the NUL
// bytes, at which a plain literal would end.
TEST(Pack, WorkedExamplesAreByteExact)
{
    // Count 2, then A.BIN at 2 + 2 * 27 = 56 and B.BIN at 66; tag 5 and both
    // size fields hold the length.
    const std::string header =
        std::string("\x02\x00", 2) + std::string("\x05\x00\x0a\x00\x00\x00\x0a\x00\x00\x00", 10) +
        std::string("A.BIN\0\0\0\0\0\0\0\0", 13) + std::string("\x38\x00\x00\x00", 4) +
        std::string("\x05\x00\x05\x00\x00\x00\x05\x00\x00\x00", 10) +
        std::string("B.BIN\0\0\0\0\0\0\0\0", 13) + std::string("\x42\x00\x00\x00", 4);
    ASSERT_EQ(header.size(), 56U);
    const std::string list = "2\r\nA.BIN\r\nB.BIN\r\n";
    Check({"two files",
           {"N.DAT", "/c", "L.TXT"},
           With(kTwoFiles, {{"L.TXT", list}}),
           // Spelled out, not AddedLine: these bytes hold the helper to the padding.
           "Adding         A.BIN ... DONE\nAdding         B.BIN ... DONE\n",
           0,
           With(kTwoFiles, {{"L.TXT", list}, {"N.DAT", header + kTen + kFive}})});
    // An empty list still makes an archive: the two-byte count and nothing after it.
    Check({"count 0",
           {"N.DAT", "/c", "L.TXT"},
           {{"L.TXT", "0\r\n"}},
           "",
           0,
           {{"L.TXT", "0\r\n"}, {"N.DAT", std::string(2, '\0')}}});
}

TEST(Pack, ExtractedMembersRepackToTheSameBytes)
{
    // The sizes 32767 and 32768 lie on either side of the signed 16-bit limit, EMPTY has no data,
    // and ABCDEFGH.TXT is a name of twelve characters. TWICE occurs twice with different bytes, so
    // one file on disk has to serve two entries.
    const std::vector<Member> members = {{"TITLE.PIC", Pattern(40000, 3)}, {"EMPTY", ""},
                                         {"FULL.BIN", Pattern(32767, 4)},  {"TWICE", "first"},
                                         {"ABCDEFGH.TXT", "twelve"},       {"TWICE", "second"},
                                         {"OVER.BIN", Pattern(32768, 5)}};
    const std::string original = BuildArchive(members);
    for (const char* option : {"/a", "/l"}) {
        const std::string dir = MakeDirWith({{"G.DAT", original}});
        ASSERT_EQ(RunProgram(OrvikPath(), {"G.DAT", option, "LIST.TXT"}, dir).status, 0) << option;
        if (std::string(option) == "/l") {
            // The list alone names the files; put them where the list is.
            for (const Member& m : members) {
                // Written in member order, so the second TWICE overwrites the first and leaves
                // "second" on disk. That is why members[5] stands in both places in the expected
                // archive.
                WriteFile(dir + "/" + m.name, m.bytes);
            }
        }
        const RunResult r = RunProgram(OrvikpakPath(), {"NEW.DAT", "/c", "LIST.TXT"}, dir);
        std::string body;
        for (const Member& m : members) {
            body += AddedLine(m.name);
        }
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.out, Banner() + body + Finish()) << option;
        // Both TWICE entries take the bytes on disk, the later member's.
        EXPECT_EQ(ReadFile(dir + "/NEW.DAT"),
                  BuildArchive({members[0], members[1], members[2], members[5], members[4],
                                members[5], members[6]}))
            << option;
    }
    // Without a repeated name the round trip is exact.
    const std::string plain = BuildArchive({members[0], members[1], members[2], members[4]});
    const std::string dir = MakeDirWith({{"G.DAT", plain}});
    ASSERT_EQ(RunProgram(OrvikPath(), {"G.DAT", "/a", "LIST.TXT"}, dir).status, 0);
    // This build writes over G.DAT, the very archive the files and the list were extracted from.
    ASSERT_EQ(RunProgram(OrvikpakPath(), {"G.DAT", "/c", "LIST.TXT"}, dir).status, 0);
    EXPECT_EQ(ReadFile(dir + "/G.DAT"), plain);
}

TEST(Pack, NameListsAreReadAsCountAndWhiteSpaceSeparatedNames)
{
    const std::string two = BuildArchive({{"A.BIN", kTen}, {"B.BIN", kFive}});
    const std::string one = BuildArchive({{"A.BIN", kTen}});
    // C.BIN exists on disk, so a reader that ran on past Ctrl-Z would find it and build three
    // members where "Can't read L" is expected.
    const Files files = With(kTwoFiles, {{"C.BIN", "c"}});
    struct ListCase {
        const char* name;
        std::string list;
        std::string archive; // empty: "Can't read L"
    };
    // The lists sit close to the limits of the reader. 4294967298 is 2^32 + 2, so a count cut to
    // 32 bits would become 2 and wrongly match the two names. NOFILE does not exist, so a name
    // after the count-th would fail the run if it were opened. "-0" counts as 0 and gives the
    // two-byte archive, which is not an empty string and so is not taken for a refusal.
    const std::vector<ListCase> cases = {
        {"LF line ends, blanks and tabs", " \t2\n\nA.BIN \t\v\fB.BIN", two},
        {"a name right after the digits", "2A.BIN B.BIN", two},
        {"a sign", "+2 A.BIN B.BIN", two},
        {"minus zero", "-0", std::string(2, '\0')},
        {"every CR is dropped", "2\r\r\nA.\rBIN\r\nB.BIN\r", two},
        {"names after the count-th are ignored", "1 A.BIN B.BIN NOFILE", one},
        {"Ctrl-Z ends the list", "2 A.BIN B.BIN\x1a C.BIN", two},
        {"no names after Ctrl-Z", "3 A.BIN B.BIN\x1a C.BIN", ""},
        {"fewer names than the count", "3 A.BIN B.BIN", ""},
        {"a count far beyond the names", "32767 A.BIN", ""},
        {"empty", "", ""},
        {"white space only", " \r\n\t", ""},
        {"not a number", "two A.BIN B.BIN", ""},
        {"a sign without digits", "+ 2 A.BIN B.BIN", ""},
        {"negative", "-1 A.BIN", ""},
        {"32768", "32768 A.BIN", ""},
        {"a count that overflows any integer", "4294967298 A.BIN B.BIN", ""},
    };
    for (const ListCase& c : cases) {
        // An old N.DAT is there in each case: a refused list must leave it alone, and an accepted
        // one must replace it.
        const Files before = With(files, {{"L", c.list}, {"N.DAT", "old"}});
        if (c.archive.empty()) {
            Check({c.name, {"N.DAT", "/c", "L"}, before, Fail("read", "L"), 1, before});
            continue;
        }
        std::string body;
        // The first byte of the archive is the low byte of its count, which is enough here because
        // no case packs more than two files. The cast keeps the byte from being read as negative.
        for (std::size_t i = 0; i < static_cast<unsigned char>(c.archive[0]); ++i) {
            body += AddedLine(i == 0 ? "A.BIN" : "B.BIN");
        }
        Check(
            {c.name, {"N.DAT", "/c", "L"}, before, body, 0, With(before, {{"N.DAT", c.archive}})});
    }
}

TEST(Pack, NamesThatCannotBeExtractedAgainAreRefused)
{
    // None of these files exists: the name is refused before it is opened.
    const std::vector<std::string> names = {
        "ABCDEFGHI.JKL", "A.BIN/", "../A.BIN", "SUB/A.BIN",           "SUB\\A.BIN",
        "C:A.BIN",       ".",      "..",       "A_NAME_OF_TWENTY.ONE"};
    for (const std::string& name : names) {
        // The bad name stands between two good ones that exist. The expected output has no
        // "Adding" line for A.BIN, so the whole list must be checked before the first file is
        // copied.
        const Files before = With(kTwoFiles, {{"L", "3 A.BIN " + name + " B.BIN"}});
        Check({name.c_str(), {"N.DAT", "/c", "L"}, before, Fail("pack", name), 1, before});
    }
    // A NUL would cut the stored name short of the file that was measured.
    const Files withNul = {{"L", std::string("1 A\0B", 6)}, {"A", "a"}};
    Check({"a NUL byte", {"N.DAT", "/c", "L"}, withNul, Fail("pack", "A"), 1, withNul});
    // ABCDEFGH.JKL has twelve characters and is packed; ABCDEFGHI.JKL above has thirteen and is
    // refused. Together they fix the longest name allowed.
    const Files before = {{"L", "1 ABCDEFGH.JKL"}, {"ABCDEFGH.JKL", "12"}};
    Check({"twelve characters",
           {"N.DAT", "/c", "L"},
           before,
           AddedLine("ABCDEFGH.JKL"),
           0,
           With(before, {{"N.DAT", BuildArchive({{"ABCDEFGH.JKL", "12"}})}})});
}

TEST(Pack, FilesTheFieldsCannotHoldAreRefused)
{
    // Sparse files: only measured, never copied.
    const std::string dir = MakeDirWith({{"A.BIN", kTen}});
    // A.BIN is emptied so that it adds nothing to the offsets: after three entries the data starts
    // at 2 + 3 * 27 = 83, and LARGEST begins there.
    SetFileLength(dir + "/A.BIN", 0);
    WriteFile(dir + "/L1", "2 A.BIN HUGE");
    WriteFile(dir + "/L2", "3 A.BIN LARGEST S");
    WriteFile(dir + "/S", "s");
    WriteFile(dir + "/HUGE", "");
    WriteFile(dir + "/LARGEST", "");
    // 0x80000000 is one more than a signed 32-bit field can hold, so HUGE is refused for its size
    // alone, whatever its offset.
    SetFileLength(dir + "/HUGE", 0x80000000LL);
    // The largest size, at offset 2 + 81: S would begin past 0x7FFFFFFF.
    SetFileLength(dir + "/LARGEST", 0x7FFFFFFFLL);
    RunResult r = RunProgram(OrvikpakPath(), {"N.DAT", "/c", "L1"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner() + Fail("pack", "HUGE"));
    r = RunProgram(OrvikpakPath(), {"N.DAT", "/c", "L2"}, dir);
    EXPECT_EQ(r.status, 1);
    // The report names S and not LARGEST: a file of 0x7FFFFFFF bytes is accepted in itself, and it
    // is the offset of the one after it that no longer fits.
    EXPECT_EQ(r.out, Banner() + Fail("pack", "S"));
    // Only the names are compared, because reading the sparse files back would take gigabytes of
    // memory. The list also shows that neither run left an N.DAT or a temporary file.
    EXPECT_EQ(ListDir(dir),
              (std::vector<std::string>{"A.BIN", "HUGE", "L1", "L2", "LARGEST", "S"}));
}

TEST(Pack, OnlyRegularFilesArePacked)
{
    const std::string dir = MakeDirWith({{"L", "2 A.BIN SUB"}, {"A.BIN", kTen}});
    MakeDir(dir + "/SUB");
    const RunResult r = RunProgram(OrvikpakPath(), {"N.DAT", "/c", "L"}, dir);
    EXPECT_EQ(r.status, 1);
    // A.BIN comes first in the list and is fine, yet no "Adding" line is expected for it: SUB has
    // to be found out before any copying starts.
    EXPECT_EQ(r.out, Banner() + Fail("open", "SUB"));
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"A.BIN", "L", "SUB"}));
    // A FIFO in the list: Slips.TheBuilderNeverWaitsOnAFifo.
}

TEST(Pack, AFailedBuildLeavesTheOldArchiveAsItWas)
{
    const std::string old = BuildArchive({{"OLD", "old bytes"}});
    const Files before = With(kTwoFiles, {{"L", "3 A.BIN GONE B.BIN"}, {"N.DAT", old}});
    Check({"a listed file is missing",
           {"N.DAT", "/c", "L"},
           before,
           Fail("open", "GONE"),
           1,
           before});
    // With no archive there beforehand, the failed build must not leave a new one, not even an
    // empty or partial one.
    const Files noArchive = With(kTwoFiles, {{"L", "3 A.BIN GONE B.BIN"}});
    Check(
        {"no archive before", {"N.DAT", "/c", "L"}, noArchive, Fail("open", "GONE"), 1, noArchive});
    Check({"the list is missing",
           {"N.DAT", "/c", "NOLIST"},
           {{"N.DAT", old}},
           Fail("open", "NOLIST"),
           1,
           {{"N.DAT", old}}});
    // The list is valid and names no files, so the missing directory is the only thing that can
    // fail, and it is reported as a write error on the archive.
    Check({"the archive's directory is missing",
           {"NODIR/N.DAT", "/c", "L"},
           {{"L", "0"}},
           Fail("write", "NODIR/N.DAT"),
           1,
           {{"L", "0"}}});
}

TEST(Pack, OnlyARegularFileIsReplaced)
{
    const std::string dir = MakeDirWith({{"L", "0"}, {"REAL.DAT", "real"}});
    MakeDir(dir + "/DIR.DAT");
    std::vector<std::string> targets = {"DIR.DAT"};
    // Kept in name order to match what ListDir returns. LINK.DAT therefore goes in at index 2,
    // after "L" and before "REAL.DAT".
    std::vector<std::string> left = {"DIR.DAT", "L", "REAL.DAT"};
    // Where no symbolic link can be made (Wine; Windows without developer
    // mode or the privilege) the directory is the only case.
    const bool linked = MakeSymbolicLink("REAL.DAT", dir + "/LINK.DAT");
#ifndef _WIN32
    ASSERT_TRUE(linked);
#endif
    if (linked) {
        targets.push_back("LINK.DAT");
        left.insert(left.begin() + 2, "LINK.DAT");
    }
    for (const std::string& target : targets) {
        const RunResult r = RunProgram(OrvikpakPath(), {target, "/c", "L"}, dir);
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_EQ(r.out, Banner() + Fail("write", target)) << target;
    }
    EXPECT_EQ(ListDir(dir), left);
    if (linked) {
        // Read through the link, this catches two mistakes at once: writing through to REAL.DAT,
        // and putting the new archive in place of the link. Either would give the two zero bytes
        // of an empty archive.
        EXPECT_EQ(ReadFile(dir + "/LINK.DAT"), "real");
    }
}

// kFull has to stay above kArchive: static objects in one source file are initialized from top to
// bottom, and kArchive copies its bytes.
static const std::string kFull = Pattern(32767, 9);
static const std::string kArchive =
    BuildArchive({{"A", "aaaa"}, {"EMPTY", ""}, {"FULL", kFull}, {"A", "AAAA"}, {"Z", "zz"}});

// kArchive with the bytes at `offset` replaced by `bytes`.
static std::string Patched(std::size_t offset, const std::string& bytes)
{
    std::string archive = kArchive;
    // As many bytes are taken out as are put in, so the archive keeps its length as long as the
    // patch ends within it.
    archive.replace(offset, bytes.size(), bytes);
    return archive;
}

TEST(Replace, OnlyTheMembersBytesChange)
{
    // The data starts after the count and five entries, at 2 + 5 * 27 = 137. The first A lies
    // there, EMPTY takes no room, FULL follows at 141, and Z is the last two bytes.
    const std::size_t data = 2 + 5 * 27;
    const std::string newFull = Pattern(32767, 10);
    // Where a name occurs twice, the first entry is the one replaced, so "AAAA" survives in each
    // case. Replacements are made one at a time and are not undone: when the five bytes for A do
    // not fit its four, the new Z stays in the archive and EMPTY is never reached.
    const std::vector<Case> cases = {
        {"equal length, first of two names",
         {"G.DAT", "/r", "A"},
         {{"G.DAT", kArchive}, {"A", "bbbb"}},
         AddedLine("A"),
         0,
         {{"G.DAT", Patched(data, "bbbb")}, {"A", "bbbb"}}},
        {"a 0-length member",
         {"G.DAT", "/r", "EMPTY"},
         {{"G.DAT", kArchive}, {"EMPTY", ""}},
         AddedLine("EMPTY"),
         0,
         {{"G.DAT", kArchive}, {"EMPTY", ""}}},
        {"a 32767-byte member",
         {"G.DAT", "/r", "FULL"},
         {{"G.DAT", kArchive}, {"FULL", newFull}},
         AddedLine("FULL"),
         0,
         {{"G.DAT", Patched(data + 4, newFull)}, {"FULL", newFull}}},
        {"several names, left to right",
         {"G.DAT", "/r", "Z", "A"},
         {{"G.DAT", kArchive}, {"A", "bbbb"}, {"Z", "yy"}},
         AddedLine("Z") + AddedLine("A"),
         0,
         {{"G.DAT", Patched(data, "bbbb").replace(kArchive.size() - 2, 2, "yy")},
          {"A", "bbbb"},
          {"Z", "yy"}}},
        {"the first failure ends the run",
         {"G.DAT", "/r", "Z", "A", "EMPTY"},
         {{"G.DAT", kArchive}, {"A", "bbbbb"}, {"Z", "yy"}, {"EMPTY", ""}},
         AddedLine("Z") + Fail("replace", "A"),
         1,
         {{"G.DAT", Patched(kArchive.size() - 2, "yy")},
          {"A", "bbbbb"},
          {"Z", "yy"},
          {"EMPTY", ""}}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(Replace, RefusalsLeaveTheArchiveUnchanged)
{
    // The member A holds four bytes, so five, three and none are all refused, even the shorter
    // ones that would fit in its place.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"longer", "bbbbb"}, {"shorter", "bbb"}, {"empty", ""}};
    for (const auto& [name, bytes] : refused) {
        const Files before = {{"G.DAT", kArchive}, {"A", bytes}};
        Check({name.c_str(), {"G.DAT", "/r", "A"}, before, Fail("replace", "A"), 1, before});
    }
    // A missing member, a missing file and a missing archive are all reported as "open", unlike
    // the "replace" of a wrong length. The file "a" does exist in the first case, so it is the
    // lookup of the member that fails: member names are matched with their case.
    const std::vector<Case> cases = {
        {"no such member",
         {"G.DAT", "/r", "a"},
         {{"G.DAT", kArchive}, {"a", "bbbb"}},
         Fail("open", "a"),
         1,
         {{"G.DAT", kArchive}, {"a", "bbbb"}}},
        {"no replacement file",
         {"G.DAT", "/r", "Z"},
         {{"G.DAT", kArchive}},
         Fail("open", "Z"),
         1,
         {{"G.DAT", kArchive}}},
        {"no archive",
         {"NO.DAT", "/r", "Z"},
         {{"Z", "yy"}},
         Fail("open", "NO.DAT"),
         1,
         {{"Z", "yy"}}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(Replace, BytesOutsideTheDataRegionAreNeverWritten)
{
    // One entry, then 6 data bytes: the data region is 29 to 34. Every
    // offset around it, with sizes that fit and that do not: only a member
    // wholly inside is replaced, and then only its own bytes change. An
    // empty member has no bytes to lie outside: it is replaced wherever its
    // offset points, but for a negative one, and nothing changes.
    const std::string data = "dddddd";
    // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an
    // int, so its negation would not have that type. The loop adds 0 to 36, from the start of the
    // count to past the end of the 35-byte archive.
    std::vector<std::int32_t> offsets = {-2147483647 - 1, -1, 2147483647};
    for (std::int32_t o = 0; o <= 36; ++o) {
        offsets.push_back(o);
    }
    for (const std::int32_t size : {0, 1, 4, 6, 7}) {
        for (const std::int32_t offset : offsets) {
            const std::string archive = Le16(1) + Entry(size, "M", offset) + data;
            const std::string bytes(static_cast<std::size_t>(size), 'X');
            const Files before = {{"G.DAT", archive}, {"M", bytes}};
            // The sum is taken in 64 bits, as 2147483647 + 1 would overflow 32. Four bytes fit at
            // 29, 30 and 31 (31 + 4 = 35), six only at 29, and seven nowhere.
            const bool inside =
                offset >= 0 && (size == 0 || (offset >= 29 && std::int64_t{offset} + size <= 35));
            const std::string name =
                "size " + std::to_string(size) + " at " + std::to_string(offset);
            if (!inside) {
                Check(
                    {name.c_str(), {"G.DAT", "/r", "M"}, before, Fail("replace", "M"), 1, before});
                continue;
            }
            std::string after = archive;
            // An empty member may point far past the end, and std::string::replace throws for a
            // position beyond the string's size, so the expected bytes are left as they are.
            if (size > 0) {
                after.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
            }
            Check({name.c_str(),
                   {"G.DAT", "/r", "M"},
                   before,
                   AddedLine("M"),
                   0,
                   {{"G.DAT", after}, {"M", bytes}}});
        }
    }
}

// The usage text is compared in full, so a change to the program's option list must be made here
// as well.
static std::string PackUsage()
{
    const std::vector<std::string> lines = {
        " orvikpak <dat file> <option> [arg1 arg2 ...]",
        "",
        " <dat file>",
        "            Name of the DAT file you want to build or change",
        "",
        " <option>",
        "     /c     Create the DAT file from the list of files in ARG1, packing the",
        "            files it names from the current directory",
        "",
        "     /r     Replace the files ARG1, ARG2, ... in the DAT file with the files of",
        "            the same names and lengths in the current directory",
        "",
        "     /v     View the DAT file: the size, offset and name of every member",
        "",
        "     /t     Test the DAT file: check every entry and read every member",
        "",
        "     /u     Update the files ARG1, ARG2, ... in the DAT file with the files of",
        "            the same names in the current directory, whatever their lengths;",
        "            a name the DAT file lacks is added as its last member",
        "",
        "     /d     Delete the files ARG1, ARG2, ... from the DAT file",
        "",
    };
    return PadToScreen(lines);
}

TEST(Pack, BadCommandLinesShowTheUsageScreen)
{
    // Options must match exactly, letter case and slash included, and /c, /v and /t are refused
    // with arguments left over, just as /c, /r, /u and /d are with none.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"G.DAT"},
        {"G.DAT", "/c"},
        {"G.DAT", "/c", "L", "M"},
        {"G.DAT", "/C", "L"},
        {"G.DAT", "/r"},
        {"G.DAT", "/R", "A"},
        {"G.DAT", "/a", "L"},
        {"G.DAT", "c", "L"},
        {"G.DAT", "/V"},
        {"G.DAT", "/v", "A"},
        {"G.DAT", "/t", "A", "B"},
        {"G.DAT", "/u"},
        {"G.DAT", "/d"},
        {"G.DAT", "/x", "A"},
    };
    for (const auto& args : cases) {
        // G.DAT, L and A are all there, so nothing but the command line can be at fault. Status 2
        // sets a usage error apart from the 1 of a failed run.
        const Files before = {{"G.DAT", kArchive}, {"L", "0"}, {"A", "aaaa"}};
        std::string line;
        for (const std::string& a : args) {
            line += " [" + a + "]";
        }
        Check({line.c_str(), args, before, PackUsage(), 2, before});
    }
}
