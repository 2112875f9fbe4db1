// orvikpak end to end: viewing with /v, testing with /t, updating with /u
// and deleting with /d, and what is left on disk when /u or /d fails or is
// interrupted.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"
#include "scene.h"

using Files = std::map<std::string, std::string>;

namespace {
struct Case {
    const char* name;
    std::vector<std::string> args;
    Files before;     // the scratch directory before the run
    std::string body; // stdout between the banner and the finish
    int status;
    Files after;          // every file in the directory after the run
    bool finished = true; // the separator and footer follow the body
};
} // namespace

static std::string Field13(const std::string& name)
{
    return std::string(name.size() < 13 ? 13 - name.size() : 0, ' ') + name;
}

static std::string Line(const std::string& verb, const std::string& name, const std::string& end)
{
    return verb + " " + Field13(name) + " ... " + end + "\n";
}

static std::string Fill(const Files& files)
{
    const std::string dir = MakeScratchDir();
    for (const auto& [name, bytes] : files) {
        WriteFile(dir + "/" + name, bytes);
    }
    return dir;
}

static void Check(const Case& c)
{
    const std::string dir = Fill(c.before);
    const RunResult r = RunProgram(OrvikpakPath(), c.args, dir);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, Banner() + c.body + (c.finished ? Finish() : "")) << c.name;
    EXPECT_EQ(Snapshot(dir), c.after) << c.name;
}

static std::string Row(std::int32_t size, std::int32_t offset, const std::string& name)
{
    char line[64];
    std::snprintf(line, sizeof line, "%10d %10d  %s\n", size, offset, name.c_str());
    return line;
}

static const std::string kViewHeader = "      Size     Offset  Name\n";
static const std::string kTen = "0123456789";
static const std::string kFive = "abcde";

TEST(View, ListsEveryEntryAsRecorded)
{
    const std::string two = BuildArchive({{"A.BIN", kTen}, {"B.BIN", kFive}});
    // Recorded values, whatever they point at: /t judges them, /v shows them.
    const std::string hostile = Le16(4) + Entry(-5, "NEG", 200) + Entry(10, "PAST", 2000000000) +
                                Entry(3,
                                      std::string("A\x01\x1b"
                                                  "B",
                                                  4),
                                      0) +
                                Entry(1, "ABCDEFGHIJKLM", -1) + "xy";
    struct ViewCase {
        const char* name;
        std::string archive;
        std::string body;
    };
    const std::vector<ViewCase> cases = {
        {"two members", two,
         "      Size     Offset  Name\n"
         "        10         56  A.BIN\n"
         "         5         66  B.BIN\n"
         "2 entries, 15 bytes in members, 71 in the archive\n"},
        {"count 0", Le16(0),
         "      Size     Offset  Name\n0 entries, 0 bytes in members, 2 in the archive\n"},
        {"a count of 0x8000 and up is none", Le16(-32768) + "junk",
         kViewHeader + "0 entries, 0 bytes in members, 6 in the archive\n"},
        {"one byte", BuildArchive({{"ONE", "1"}}),
         kViewHeader + Row(1, 29, "ONE") + "1 entry, 1 byte in members, 30 in the archive\n"},
        {"hostile entries", hostile,
         kViewHeader + Row(-5, 200, "NEG") + Row(10, 2000000000, "PAST") + Row(3, 0, "A??B") +
             Row(1, -1, "ABCDEFGHIJKLM") + "4 entries, 9 bytes in members, 112 in the archive\n"},
    };
    for (const ViewCase& c : cases) {
        Check({c.name, {"G.DAT", "/v"}, {{"G.DAT", c.archive}}, c.body, 0, {{"G.DAT", c.archive}}});
    }
}

TEST(Manage, AnArchiveThatCannotBeReadIsRefusedByEveryCommand)
{
    // The count promises two entries; the directory holds one and a half.
    const std::string cut = (Le16(2) + Entry(1, "A", 56) + Entry(1, "B", 57)).substr(0, 45);
    const std::vector<std::vector<std::string>> commands = {
        {"/v"}, {"/t"}, {"/u", "A"}, {"/d", "A"}};
    for (const auto& command : commands) {
        std::vector<std::string> args = {"G.DAT"};
        args.insert(args.end(), command.begin(), command.end());
        const Files cutFiles = {{"G.DAT", cut}, {"A", "a"}};
        Check({"cut directory", args, cutFiles, "ERROR: Can't read G.DAT\n", 1, cutFiles, false});
        const Files oneByte = {{"G.DAT", "\x01"}, {"A", "a"}};
        Check({"one byte", args, oneByte, "ERROR: Can't read G.DAT\n", 1, oneByte, false});
        args[0] = "NO.DAT";
        Check(
            {"missing", args, {{"A", "a"}}, "ERROR: Can't open NO.DAT\n", 1, {{"A", "a"}}, false});
        args[0] = "SUB";
        const std::string dir = Fill({{"A", "a"}});
        MakeDir(dir + "/SUB");
        const RunResult r = RunProgram(OrvikpakPath(), args, dir);
        EXPECT_EQ(r.status, 1) << command[0];
        EXPECT_EQ(r.out, Banner() + "ERROR: Can't open SUB\n") << command[0];
        EXPECT_EQ(Snapshot(dir), (Files{{"A", "a"}, {"SUB", "<dir>"}})) << command[0];
    }
}

// A small generator of its own, so the cases are the same everywhere.
static std::uint32_t Next(std::uint32_t* state)
{
    *state ^= *state << 13U;
    *state ^= *state >> 17U;
    *state ^= *state << 5U;
    return *state;
}

// Sizes around the transfer's edges, and larger ones.
static std::size_t RandomSize(std::uint32_t* state)
{
    static const std::size_t kEdges[] = {0, 1, 32767, 32768};
    const std::uint32_t pick = Next(state) % 8U;
    return pick < 4 ? kEdges[pick] : 32769 + Next(state) % 100000U;
}

// An 8.3 name of random letters, digits and marks.
static std::string RandomName(std::uint32_t* state)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-~!";
    std::string name;
    const std::uint32_t base = 1 + Next(state) % 8U;
    for (std::uint32_t i = 0; i < base; ++i) {
        name += kChars[Next(state) % (sizeof kChars - 1)];
    }
    const std::uint32_t ext = Next(state) % 4U;
    if (ext > 0) {
        name += '.';
        for (std::uint32_t i = 0; i < ext; ++i) {
            name += kChars[Next(state) % (sizeof kChars - 1)];
        }
    }
    return name;
}

// Distinct random names with random files.
static std::vector<Member> RandomMembers(std::uint32_t* state, std::size_t count,
                                         const std::vector<Member>& avoid)
{
    std::vector<Member> members;
    while (members.size() < count) {
        const std::string name = RandomName(state);
        const auto same = [&name](const Member& m) { return m.name == name; };
        if (std::any_of(members.begin(), members.end(), same) ||
            std::any_of(avoid.begin(), avoid.end(), same)) {
            continue;
        }
        members.push_back({name, Pattern(RandomSize(state), Next(state))});
    }
    return members;
}

static std::string ListOf(const std::vector<Member>& members)
{
    std::string list = std::to_string(members.size()) + "\r\n";
    for (const Member& m : members) {
        list += m.name + "\r\n";
    }
    return list;
}

// Runs /c on `members` in `dir` and returns the archive it built.
static std::string Built(const std::string& dir, const std::vector<Member>& members)
{
    WriteFile(dir + "/C.LST", ListOf(members));
    const RunResult r = RunProgram(OrvikpakPath(), {"C.DAT", "/c", "C.LST"}, dir);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string built = ReadFile(dir + "/C.DAT");
    std::remove((dir + "/C.DAT").c_str());
    std::remove((dir + "/C.LST").c_str());
    return built;
}

static Files FilesOf(const std::vector<Member>& members)
{
    Files files;
    for (const Member& m : members) {
        files[m.name] = m.bytes;
    }
    return files;
}

TEST(Update, GivesWhatTheBuilderMakesOfTheUpdatedFiles)
{
    std::uint32_t state = 20261223;
    for (int trial = 0; trial < 12; ++trial) {
        const std::string label = "trial " + std::to_string(trial);
        std::vector<Member> members = RandomMembers(&state, 1 + Next(&state) % 7U, {});
        const std::string dir = Fill(FilesOf(members));
        const std::string original = Built(dir, members);
        WriteFile(dir + "/G.DAT", original);

        // Some members change, whatever their new lengths; one name is given
        // twice; some trials add new members at the end.
        std::vector<std::string> args = {"G.DAT", "/u"};
        std::string body;
        for (Member& m : members) {
            if (Next(&state) % 2U == 0) {
                continue;
            }
            m.bytes = Pattern(RandomSize(&state), Next(&state));
            WriteFile(dir + "/" + m.name, m.bytes);
            args.insert(args.begin() + 2, m.name);
            body += Line("Updating", m.name, "DONE");
        }
        const std::vector<Member> added = RandomMembers(&state, Next(&state) % 3U, members);
        for (const Member& m : added) {
            WriteFile(dir + "/" + m.name, m.bytes);
            args.push_back(m.name);
            body += Line("Adding", m.name, "DONE");
            members.push_back(m);
        }
        if (args.size() == 2) {
            args.push_back(members[0].name);
            body += Line("Updating", members[0].name, "DONE");
        }
        args.push_back(args[2]);

        const RunResult r = RunProgram(OrvikpakPath(), args, dir);
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_EQ(r.out, Banner() + body + Finish()) << label;
        const std::string updated = ReadFile(dir + "/G.DAT");
        EXPECT_TRUE(updated == Built(dir, members))
            << label << ": /u made " << updated.size() << " bytes unlike /c's";
        Files after = FilesOf(members);
        after["G.DAT"] = updated;
        EXPECT_EQ(Snapshot(dir), after) << label;
        if (HasFailure()) {
            return;
        }
    }
}

TEST(Delete, GivesWhatTheBuilderMakesOfTheRemainingFiles)
{
    std::uint32_t state = 1223;
    for (int trial = 0; trial < 12; ++trial) {
        const std::string label = "trial " + std::to_string(trial);
        const std::vector<Member> members = RandomMembers(&state, 1 + Next(&state) % 7U, {});
        const std::string dir = Fill(FilesOf(members));
        WriteFile(dir + "/G.DAT", Built(dir, members));

        // Any of them may go, all of them too; one name is given twice.
        std::vector<std::string> args = {"G.DAT", "/d"};
        std::vector<Member> kept;
        std::string body;
        for (const Member& m : members) {
            if (Next(&state) % 2U == 0) {
                kept.push_back(m);
                continue;
            }
            args.insert(args.begin() + 2, m.name);
            body += Line("Deleting", m.name, "DONE");
        }
        if (args.size() == 2) {
            args.push_back(members.back().name);
            body += Line("Deleting", members.back().name, "DONE");
            kept.pop_back();
        }
        args.push_back(args[2]);

        const RunResult r = RunProgram(OrvikpakPath(), args, dir);
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_EQ(r.out, Banner() + body + Finish()) << label;
        const std::string left = ReadFile(dir + "/G.DAT");
        EXPECT_TRUE(left == Built(dir, kept))
            << label << ": /d made " << left.size() << " bytes unlike /c's";
        Files after = FilesOf(members);
        after["G.DAT"] = left;
        EXPECT_EQ(Snapshot(dir), after) << label;
        if (HasFailure()) {
            return;
        }
    }
}

TEST(Update, OtherEntriesKeepTheirFieldsAndOnlyTheFirstOfANameChanges)
{
    // Tags and size copies no builder writes, a repeated name, a 13-byte
    // name, an empty member pointing nowhere, and bytes no entry covers
    // (between the members and at the end): the fields stay, the offsets
    // follow the new layout, and the loose bytes are gone.
    const std::string old = Le16(4) + Entry(3, "A", 2 + 4 * 27 + 2, 7, 99) +
                            Entry(2, "ABCDEFGHIJKLM", 2 + 4 * 27 + 5, 0, 2) +
                            Entry(0, "E", 1000000, 5, 0) + Entry(1, "A", 2 + 4 * 27 + 7, -1, -1) +
                            "--aaabbc++";
    const std::int32_t data = 2 + 4 * 27;
    const std::string updated = Le16(5) + Entry(5, "A", data + 27, 7, 5) +
                                Entry(2, "ABCDEFGHIJKLM", data + 27 + 5, 0, 2) +
                                Entry(0, "E", data + 27 + 7, 5, 0) +
                                Entry(1, "A", data + 27 + 7, -1, -1) + Entry(3, "N", data + 35) +
                                "AAAAA"
                                "bb"
                                "c"
                                "new";
    const std::string deleted = Le16(3) + Entry(2, "ABCDEFGHIJKLM", 2 + 3 * 27, 0, 2) +
                                Entry(0, "E", 2 + 3 * 27 + 2, 5, 0) +
                                Entry(1, "A", 2 + 3 * 27 + 2, -1, -1) + "bbc";
    const Files before = {{"G.DAT", old}, {"A", "AAAAA"}, {"N", "new"}};
    const std::vector<Case> cases = {
        {"update the first A, add N",
         {"G.DAT", "/u", "N", "A", "N"},
         before,
         Line("Updating", "A", "DONE") + Line("Adding", "N", "DONE"),
         0,
         {{"G.DAT", updated}, {"A", "AAAAA"}, {"N", "new"}}},
        {"delete the first A, given twice",
         {"G.DAT", "/d", "A", "A"},
         before,
         Line("Deleting", "A", "DONE"),
         0,
         {{"G.DAT", deleted}, {"A", "AAAAA"}, {"N", "new"}}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(Update, RefusalsComeBeforeAnythingIsWritten)
{
    const std::string archive = BuildArchive({{"A", "aaaa"}, {"M", Pattern(100, 2)}, {"Z", "zz"}});
    // M's bytes run past the end, or its size is negative.
    const std::string cutM = archive.substr(0, archive.size() - 3);
    std::string negativeM = archive;
    negativeM.replace(2 + 27 + 6, 4, Le32(-1));
    const Files files = {{"A", "AAAAAAAA"}, {"ABCDEFGHI.JKL", "x"}};
    const auto with = [&files](const std::string& dat) {
        Files f = files;
        f["G.DAT"] = dat;
        return f;
    };
    const std::vector<Case> cases = {
        {"a name longer than 12",
         {"G.DAT", "/u", "A", "ABCDEFGHI.JKL"},
         with(archive),
         "ERROR: Can't pack ABCDEFGHI.JKL\n",
         1,
         with(archive),
         false},
        {"a path",
         {"G.DAT", "/u", "../A"},
         with(archive),
         "ERROR: Can't pack ../A\n",
         1,
         with(archive),
         false},
        {"the archive itself",
         {"G.DAT", "/u", "G.DAT"},
         with(archive),
         "ERROR: Can't pack G.DAT\n",
         1,
         with(archive),
         false},
        {"a missing file",
         {"G.DAT", "/u", "A", "Z"},
         with(archive),
         "ERROR: Can't open Z\n",
         1,
         with(archive),
         false},
        {"a kept member cut short",
         {"G.DAT", "/u", "A"},
         with(cutM),
         "ERROR: Can't read M\n",
         1,
         with(cutM),
         false},
        {"a kept member of negative size",
         {"G.DAT", "/u", "A"},
         with(negativeM),
         "ERROR: Can't read M\n",
         1,
         with(negativeM),
         false},
        {"/d: a name the archive lacks",
         {"G.DAT", "/d", "A", "N"},
         with(archive),
         "ERROR: Can't open N\n",
         1,
         with(archive),
         false},
        {"/d: a kept member cut short",
         {"G.DAT", "/d", "A"},
         with(cutM),
         "ERROR: Can't read M\n",
         1,
         with(cutM),
         false},
        {"/d: the member cut short goes",
         {"G.DAT", "/d", "M", "Z"},
         with(cutM),
         Line("Deleting", "M", "DONE") + Line("Deleting", "Z", "DONE"),
         0,
         with(BuildArchive({{"A", "aaaa"}})),
         true},
    };
    for (const Case& c : cases) {
        Check(c);
    }

    // A directory; a file the size field cannot hold; a member that would
    // begin past what an offset can hold; one entry more than a count can
    // hold. The sparse files are only measured, never copied.
    const std::string dir = Fill({{"G.DAT", archive}});
    MakeDir(dir + "/SUB");
    WriteFile(dir + "/HUGE", "");
    SetFileLength(dir + "/HUGE", 0x80000000LL);
    WriteFile(dir + "/M", "");
    SetFileLength(dir + "/M", 0x7FFFFFFFLL);
    std::vector<Member> most;
    for (int i = 0; i < 32767; ++i) {
        most.push_back({"E", ""});
    }
    WriteFile(dir + "/MOST.DAT", BuildArchive(most));
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"G.DAT", "/u", "SUB"}, "ERROR: Can't open SUB\n"},
        {{"G.DAT", "/u", "HUGE"}, "ERROR: Can't pack HUGE\n"},
        {{"G.DAT", "/u", "M"}, "ERROR: Can't pack Z\n"},
        {{"MOST.DAT", "/u", "HUGE"}, "ERROR: Can't pack HUGE\n"},
    };
    // The sparse files are never read back: the names tell what is there.
    const std::vector<std::string> left = ListDir(dir);
    for (const auto& [args, message] : refused) {
        const RunResult r = RunProgram(OrvikpakPath(), args, dir);
        EXPECT_EQ(r.status, 1) << args[2];
        EXPECT_EQ(r.out, Banner() + message) << args[2];
        EXPECT_EQ(ListDir(dir), left) << args[2];
        EXPECT_EQ(ReadFile(dir + "/G.DAT"), archive) << args[2];
    }
    WriteFile(dir + "/NEW", "n");
    const RunResult r = RunProgram(OrvikpakPath(), {"MOST.DAT", "/u", "NEW"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner() + "ERROR: Can't pack NEW\n");
    EXPECT_TRUE(ReadFile(dir + "/MOST.DAT") == BuildArchive(most));
}

TEST(Update, TheNewArchiveKeepsTheOldPermissions)
{
    SKIP_ON_WINDOWS("POSIX permission bits");
    const std::string dir = Fill({{"G.DAT", BuildArchive({{"A", "a"}, {"B", "b"}})}, {"A", "A"}});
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

// ---- test -----------------------------------------------------------------

static std::string Verdicts(const std::vector<std::pair<std::string, std::string>>& lines,
                            const std::string& tail)
{
    std::string body;
    for (const auto& [name, verdict] : lines) {
        body += Line("Testing", name, verdict);
    }
    return body + tail + "\n";
}

TEST(Test, FlagsEachProblemAndPassesSoundArchives)
{
    const std::string sound = BuildArchive(
        {{"EMPTY", ""}, {"FULL", Pattern(32767, 1)}, {"OVER", Pattern(32768, 2)}, {"A.B", "ab"}});
    const std::int32_t d1 = 2 + 27;     // the data of one entry begins here
    const std::int32_t d2 = 2 + 2 * 27; // ... of two entries
    struct TestCase {
        const char* name;
        std::string archive;
        std::string body;
    };
    const std::vector<TestCase> cases = {
        {"a sound archive", sound,
         Verdicts({{"EMPTY", "OK"}, {"FULL", "OK"}, {"OVER", "OK"}, {"A.B", "OK"}},
                  "4 entries tested, 0 problems found, 0 bytes in no entry")},
        {"count 0", Le16(0), "0 entries tested, 0 problems found, 0 bytes in no entry\n"},
        {"bytes between and after the members",
         Le16(2) + Entry(1, "A", d2) + Entry(1, "B", d2 + 3) + "a--b+",
         Verdicts({{"A", "OK"}, {"B", "OK"}},
                  "2 entries tested, 0 problems found, 3 bytes in no entry")},
        {"empty members point anywhere", Le16(2) + Entry(0, "A", 0) + Entry(0, "B", 1 << 30),
         Verdicts({{"A", "OK"}, {"B", "OK"}},
                  "2 entries tested, 0 problems found, 0 bytes in no entry")},
        {"a name extraction refuses", Le16(1) + Entry(1, "../A", d1) + "a",
         Verdicts({{"../A", "its name cannot be a file name"}},
                  "1 entry tested, 1 problem found, 0 bytes in no entry")},
        {"an empty name", Le16(1) + Entry(1, "", d1) + "a",
         Verdicts({{"", "its name cannot be a file name"}},
                  "1 entry tested, 1 problem found, 0 bytes in no entry")},
        {"a negative size", Le16(1) + Entry(-1, "A", d1) + "a",
         Verdicts({{"A", "negative size or offset"}},
                  "1 entry tested, 1 problem found, 1 byte in no entry")},
        {"a negative offset, even when empty", Le16(1) + Entry(0, "A", -1),
         Verdicts({{"A", "negative size or offset"}},
                  "1 entry tested, 1 problem found, 0 bytes in no entry")},
        {"bytes past the end", Le16(2) + Entry(2, "A", d2) + Entry(2, "B", d2 + 2) + "abc",
         Verdicts({{"A", "OK"}, {"B", "its bytes run past the end of the archive"}},
                  "2 entries tested, 1 problem found, 1 byte in no entry")},
        {"bytes in the directory", Le16(1) + Entry(3, "A", 1) + "abc",
         Verdicts({{"A", "its bytes lie in the count or the directory"}},
                  "1 entry tested, 1 problem found, 3 bytes in no entry")},
        {"a repeated name",
         Le16(3) + Entry(1, "A", 2 + 81) + Entry(1, "B", 2 + 82) + Entry(1, "A", 2 + 83) + "abA",
         Verdicts({{"A", "OK"}, {"B", "OK"}, {"A", "name already used by entry 1"}},
                  "3 entries tested, 1 problem found, 0 bytes in no entry")},
        // C begins before A and meets B first; D begins where C ends.
        {"bytes shared with earlier entries: the first of them is named",
         Le16(4) + Entry(4, "A", 114) + Entry(3, "B", 110) + Entry(5, "C", 111) +
             Entry(1, "D", 116) + "BCBCAAAA",
         Verdicts({{"A", "OK"},
                   {"B", "OK"},
                   {"C", "shares bytes with entry 1 (A)"},
                   {"D", "shares bytes with entry 1 (A)"}},
                  "4 entries tested, 2 problems found, 0 bytes in no entry")},
        {"the first problem only, control bytes shown as ?",
         Le16(2) + Entry(-1, std::string("A\nB", 3), -1) + Entry(-1, "C", 2000),
         Verdicts({{"A?B", "its name cannot be a file name"}, {"C", "negative size or offset"}},
                  "2 entries tested, 2 problems found, 0 bytes in no entry")},
    };
    for (const TestCase& c : cases) {
        const int status = c.body.find(" 0 problems") == std::string::npos ? 1 : 0;
        Check({c.name,
               {"G.DAT", "/t"},
               {{"G.DAT", c.archive}},
               c.body,
               status,
               {{"G.DAT", c.archive}}});
    }
}

// ---- what /v shows is what /n extracts ---------------------------------------

TEST(View, FiguresCarveOutWhatExtractionWrites)
{
    SKIP_ON_WINDOWS("dd carves the bytes, in a POSIX shell");
    std::uint32_t state = 7;
    for (int trial = 0; trial < 4; ++trial) {
        const std::vector<Member> members = RandomMembers(&state, 1 + Next(&state) % 7U, {});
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

// ---- faults ------------------------------------------------------------------

#ifndef _WIN32
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace {
// A tiny file system mounted for one case, gone when the case ends.
struct TinyDisk {
    std::string path;
    bool mounted = false;
    explicit TinyDisk(const std::string& dir) : path(dir + "/disk")
    {
        mkdir(path.c_str(), 0777);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~TinyDisk()
    {
        if (mounted) {
            umount2(path.c_str(), MNT_DETACH);
        }
    }
    TinyDisk(const TinyDisk&) = delete;
    TinyDisk& operator=(const TinyDisk&) = delete;
};
} // namespace

TEST(UpdateFault, DiskFull)
{
    // The old archive takes 20 KiB of the 64; the new one, 20 more with B's
    // 40 KiB, does not fit beside it.
    const std::string old = BuildArchive({{"A", Pattern(20000, 1)}});
    const std::string work = Fill({{"B", Pattern(40000, 2)}, {"A", "a"}});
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
        const std::string work = Fill(before);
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
    const std::string work = Fill({{"G.DAT", kThree}});
    const RunResult r = RunShell(traced + "pread64 -P \"$PWD/G.DAT\" "
                                          "-e inject=pread64:error=EIO:when=3 "
                                          "\"$ORVIKPAK\" G.DAT /t",
                                 work);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              Banner() +
                  Verdicts({{"C", "OK"}, {"BIG.BIN", "its bytes cannot be read"}, {"A.TXT", "OK"}},
                           "3 entries tested, 1 problem found, 0 bytes in no entry") +
                  Finish());
    EXPECT_EQ(Snapshot(work), (Files{{"G.DAT", kThree}}));
}

// Waits until the temporary file of a replacement is in `dir`.
static bool TemporaryFileAppears(const std::string& dir)
{
    for (int i = 0; i < 1000; ++i) {
        for (const std::string& f : ListDir(dir)) {
            if (f.rfind(".orvikpak-", 0) == 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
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
                                       {"copying", "copy_file_range", "", true},
                                       {"syncing", "fsync", "", true}};
    for (const Stage& s : stages) {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            const std::string label = std::string(s.name) + " " + std::to_string(sig);
            const std::string work = Fill(before);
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
                EXPECT_TRUE(TemporaryFileAppears(work)) << label;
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
#endif
