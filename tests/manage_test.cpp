// orvikpak end to end: viewing with /v, testing with /t, updating with /u
// and deleting with /d. What only a POSIX system can set up (permission
// bits, dd, a full disk, injected I/O errors, signals) is in
// manage_posix_test.cpp.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "scene.h"

using Files = std::map<std::string, std::string>;

namespace {
// One run of the program and the whole of what it must leave behind. Because `after` holds the
// full directory, a case also fails when a stray or half-written file stays there, not just when
// the archive is wrong.
struct Case {
    // Not owned: the string must outlive the Check call that reads it.
    const char* name;
    std::vector<std::string> args;
    Files before;     // the scratch directory before the run
    std::string body; // stdout between the banner and the finish
    int status;
    Files after;          // every file in the directory after the run
    // The tests set this to false for runs that stop with an ERROR line, since nothing follows
    // that line on stdout.
    bool finished = true; // the separator and footer follow the body
};
} // namespace

// Builds one progress line as stdout shows it. `end` may itself span several lines, as when
// Verdicts passes a verdict with notes attached, so the final newline is added here and must not
// be part of `end`.
static std::string Line(const std::string& verb, const std::string& name, const std::string& end)
{
    return ProgressText(verb, name) + end + "\n";
}

// Lays out the files, runs the program there and compares status, stdout and directory. The checks
// are EXPECTs, so one mismatch does not hide the others, and each failure carries the name of the
// case.
static void Check(const Case& c)
{
    const std::string dir = MakeDirWith(c.before);
    const RunResult r = RunProgram(OrvikpakPath(), c.args, dir);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, Banner() + c.body + (c.finished ? Finish() : "")) << c.name;
    EXPECT_EQ(Snapshot(dir), c.after) << c.name;
}

// Formats one line of the /v table with both numbers right-aligned. A width of 11 is for a column
// in which some value needs 11 characters, such as -2147483648; the whole column then widens, not
// just that row.
static std::string Row(std::int32_t size, std::int32_t offset, const std::string& name,
                       int sizeWidth = 10, int offsetWidth = 10)
{
    // Room for two 11-character columns and a 13-byte name: 11 + 1 + 11 + 2 + 13 + 1 = 39
    // characters and the NUL. snprintf would cut a longer row.
    char line[64];
    std::snprintf(line, sizeof line, "%*d %*d  %s\n", sizeWidth, size, offsetWidth, offset,
                  name.c_str());
    return line;
}

// The heading for two columns of width 10. Cases with a wider column spell out their own heading,
// because it shifts along with the numbers.
static const std::string kViewHeader = "      Size     Offset  Name\n";
static const std::string kTen = "0123456789";
static const std::string kFive = "abcde";

TEST(View, ListsEveryEntryAsRecorded)
{
    // The directory takes 2 + 2 * 27 = 56 bytes, so A.BIN begins at 56, B.BIN at 66, and the
    // archive ends at 71. In the next archive the name literal is split after \x1b because B is a
    // hex digit and would otherwise be read as part of the escape.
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
    // The totals follow from the entries alone. For the hostile archive the sizes -5, 10, 3 and 1
    // count as 0 + 10 + 3 + 1 = 14, and its length is 2 + 4 * 27 + 2 = 112. In the widest sizes
    // INT32_MIN adds nothing and twice INT32_MAX gives 4294967294, so the sum needs more than 32
    // bits.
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
        // A negative size holds no bytes and adds none to the sum.
        {"hostile entries", hostile,
         kViewHeader + Row(-5, 200, "NEG") + Row(10, 2000000000, "PAST") + Row(3, 0, "A??B") +
             Row(1, -1, "ABCDEFGHIJKLM") + "4 entries, 14 bytes in members, 112 in the archive\n"},
        // The most a column must hold, and a sum no 32-bit total holds.
        {"the widest sizes",
         Le16(3) + Entry(INT32_MIN, "MIN", 5) + Entry(INT32_MAX, "MAX", 6) +
             Entry(INT32_MAX, "MAX2", -999999999),
         "       Size     Offset  Name\n" + Row(INT32_MIN, 5, "MIN", 11) +
             Row(INT32_MAX, 6, "MAX", 11) + Row(INT32_MAX, -999999999, "MAX2", 11) +
             "3 entries, 4294967294 bytes in members, 83 in the archive\n"},
        {"the widest offsets",
         Le16(2) + Entry(1, "A", -1000000000) + Entry(-999999999, "B", INT32_MIN),
         "      Size      Offset  Name\n" + Row(1, -1000000000, "A", 10, 11) +
             Row(-999999999, INT32_MIN, "B", 10, 11) +
             "2 entries, 1 byte in members, 56 in the archive\n"},
    };
    for (const ViewCase& c : cases) {
        // Status 0 holds for the hostile archives too, and the archive must come out byte for byte
        // as it went in.
        Check({c.name, {"G.DAT", "/v"}, {{"G.DAT", c.archive}}, c.body, 0, {{"G.DAT", c.archive}}});
    }
}

TEST(Manage, AnArchiveThatCannotBeReadIsRefusedByEveryCommand)
{
    // The count promises two entries; the directory holds one and a half.
    const std::string cut = (Le16(2) + Entry(1, "A", 56) + Entry(1, "B", 57)).substr(0, 45);
    // The commands that take names get A, for which a file exists, so the error can come only from
    // the archive and not from a missing input.
    const std::vector<std::vector<std::string>> commands = {
        {"/v"}, {"/t"}, {"/u", "A"}, {"/d", "A"}};
    for (const auto& command : commands) {
        std::vector<std::string> args = {"G.DAT"};
        args.insert(args.end(), command.begin(), command.end());
        const Files cutFiles = {{"G.DAT", cut}, {"A", "a"}};
        Check({"cut directory", args, cutFiles, "ERROR: Can't read G.DAT\n", 1, cutFiles, false});
        // A single byte is too short even for the two-byte count.
        const Files oneByte = {{"G.DAT", "\x01"}, {"A", "a"}};
        Check({"one byte", args, oneByte, "ERROR: Can't read G.DAT\n", 1, oneByte, false});
        // From here on `args` names another archive, so the checks above must stay before this
        // line.
        args[0] = "NO.DAT";
        Check(
            {"missing", args, {{"A", "a"}}, "ERROR: Can't open NO.DAT\n", 1, {{"A", "a"}}, false});
        args[0] = "SUB";
        // Check cannot set this case up, since its `before` map describes files and SUB has to be
        // a directory. The same three comparisons are therefore written out by hand, with Snapshot
        // showing the directory as "<dir>".
        const std::string dir = MakeDirWith({{"A", "a"}});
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
    // The new state is also the value returned. A state of 0 would stay 0 under these shifts, so
    // callers must seed with something else; from any other seed 0 is not reached.
    return *state;
}

// Sizes around the transfer's edges, and larger ones.
static std::size_t RandomSize(std::uint32_t* state)
{
    static const std::size_t kEdges[] = {0, 1, 32767, 32768};
    // Half of the eight picks index kEdges, so the edge sizes come up often; the other half give
    // 32769 to 132768.
    const std::uint32_t pick = Next(state) % 8U;
    return pick < 4 ? kEdges[pick] : 32769 + Next(state) % 100000U;
}

// An 8.3 name of random letters, digits and marks.
static std::string RandomName(std::uint32_t* state)
{
    // The array ends in a NUL, which is why the draws below use sizeof kChars - 1: the terminator
    // must not become part of a name.
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-~!";
    std::string name;
    // One to eight characters, and below an extension of none to three. With the dot that makes at
    // most 8 + 1 + 3 = 12, the longest name /u accepts.
    const std::uint32_t base = 1 + Next(state) % 8U;
    for (std::uint32_t i = 0; i < base; ++i) {
        name += kChars[Next(state) % (sizeof kChars - 1)];
    }
    const std::uint32_t ext = Next(state) % 4U;
    // An extension length of 0 leaves out the dot as well, so no name ends in a dot.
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
        // Draws again until the name is new. Two members of one name would share a single file on
        // disk, and FilesOf would keep just one of them.
        const std::string name = RandomName(state);
        const auto same = [&name](const Member& m) { return m.name == name; };
        // `avoid` holds names already in the archive, so that members meant to be added are not
        // taken for updates.
        if (std::any_of(members.begin(), members.end(), same) ||
            std::any_of(avoid.begin(), avoid.end(), same)) {
            continue;
        }
        members.push_back({name, Pattern(RandomSize(state), Next(state))});
    }
    return members;
}

// Writes the list that /c reads: the count, then one name a line, all ended by CR LF. Members A
// and B give "2\r\nA\r\nB\r\n", and no members give "0\r\n".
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
    // Only the names go into the list. The bytes come from the files in `dir`, so these must
    // already hold what `members` says when this runs.
    WriteFile(dir + "/C.LST", ListOf(members));
    const RunResult r = RunProgram(OrvikpakPath(), {"C.DAT", "/c", "C.LST"}, dir);
    // An EXPECT, because the fatal ASSERT forms cannot be used in a function that returns a value.
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string built = ReadFile(dir + "/C.DAT");
    // Both helper files go again, so that a Snapshot taken afterwards sees just what the command
    // under test left.
    std::remove((dir + "/C.DAT").c_str());
    std::remove((dir + "/C.LST").c_str());
    return built;
}

// Turns members into the directory map that MakeDirWith takes and Snapshot returns. The names must
// differ, since a later member would replace an earlier one of the same name.
static Files FilesOf(const std::vector<Member>& members)
{
    Files files;
    for (const Member& m : members) {
        files[m.name] = m.bytes;
    }
    return files;
}

// Uses /c as the yardstick: after /u the archive must equal, byte for byte, one built afresh from
// the files as they now are. Each trial draws its own members, changes and additions from one
// running state, so altering a draw changes all the trials after it.
TEST(Update, GivesWhatTheBuilderMakesOfTheUpdatedFiles)
{
    std::uint32_t state = 20261223;
    for (int trial = 0; trial < 12; ++trial) {
        const std::string label = "trial " + std::to_string(trial);
        std::vector<Member> members = RandomMembers(&state, 1 + Next(&state) % 7U, {});
        const std::string dir = MakeDirWith(FilesOf(members));
        const std::string original = Built(dir, members);
        WriteFile(dir + "/G.DAT", original);

        // Some members change, whatever their new lengths; one name is given
        // twice; some trials add new members at the end.
        std::vector<std::string> args = {"G.DAT", "/u"};
        std::string body;
        // Members are visited in directory order, which is the order `body` expects.
        for (Member& m : members) {
            if (Next(&state) % 2U == 0) {
                continue;
            }
            m.bytes = Pattern(RandomSize(&state), Next(&state));
            WriteFile(dir + "/" + m.name, m.bytes);
            // Inserting right after /u reverses the names: if A and B both change, the command
            // line says B A while the output must still say A, then B. This shows that updates
            // follow the directory and not the arguments.
            args.insert(args.begin() + 2, m.name);
            body += Line("Updating", m.name, "DONE");
        }
        // Zero to two new members. Unlike the updates they are appended in the order given,
        // because new entries go to the end of the directory in that order, and `members` has to
        // match for the rebuild below.
        const std::vector<Member> added = RandomMembers(&state, Next(&state) % 3U, members);
        for (const Member& m : added) {
            WriteFile(dir + "/" + m.name, m.bytes);
            args.push_back(m.name);
            body += Line("Adding", m.name, "DONE");
            members.push_back(m);
        }
        // If nothing was picked, /u would have no names. The first member is then named although
        // its file has not changed, and it is still reported as updated.
        if (args.size() == 2) {
            args.push_back(members[0].name);
            body += Line("Updating", members[0].name, "DONE");
        }
        // Repeats a name already given; `body` gets no second line for it.
        args.push_back(args[2]);

        const RunResult r = RunProgram(OrvikpakPath(), args, dir);
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_EQ(r.out, Banner() + body + Finish()) << label;
        const std::string updated = ReadFile(dir + "/G.DAT");
        // Compared inside EXPECT_TRUE so that a failure prints the sizes and not the contents of
        // both archives. Built reads the changed files from `dir`, so it needs the WriteFile calls
        // above to have run.
        EXPECT_TRUE(updated == Built(dir, members))
            << label << ": /u made " << updated.size() << " bytes unlike /c's";
        Files after = FilesOf(members);
        after["G.DAT"] = updated;
        EXPECT_EQ(Snapshot(dir), after) << label;
        // One failed trial is enough; the rest would mostly repeat the report.
        if (HasFailure()) {
            return;
        }
    }
}

// Same yardstick as for /u: what /d leaves must equal what /c builds from the members that were
// kept, including the archive of no members when all of them go.
TEST(Delete, GivesWhatTheBuilderMakesOfTheRemainingFiles)
{
    std::uint32_t state = 1223;
    for (int trial = 0; trial < 12; ++trial) {
        const std::string label = "trial " + std::to_string(trial);
        const std::vector<Member> members = RandomMembers(&state, 1 + Next(&state) % 7U, {});
        const std::string dir = MakeDirWith(FilesOf(members));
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
            // As with the updates, the names end up in reverse, while the output is expected in
            // directory order.
            args.insert(args.begin() + 2, m.name);
            body += Line("Deleting", m.name, "DONE");
        }
        // No deletion was drawn, so `kept` holds all the members and the last one is deleted
        // instead. Popping the back of `kept` removes that same member.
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
        // The files on disk all stay, those of deleted members too, because /d changes nothing but
        // the archive.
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
    // Data of a four-entry archive begins at 110. Adding N makes the directory 27 bytes longer, so
    // the data moves to 137: A takes 137 to 141, bb 142 to 143, c 144 and new 145 to 147. The
    // empty E gets offset 144, where the next bytes go, in place of 1000000. A's tag of 7 stays,
    // but both its size and the size copy become 5.
    const std::int32_t data = 2 + 4 * 27;
    const std::string updated = Le16(5) + Entry(5, "A", data + 27, 7, 5) +
                                Entry(2, "ABCDEFGHIJKLM", data + 27 + 5, 0, 2) +
                                Entry(0, "E", data + 27 + 7, 5, 0) +
                                Entry(1, "A", data + 27 + 7, -1, -1) + Entry(3, "N", data + 35) +
                                "AAAAA"
                                "bb"
                                "c"
                                "new";
    // With three entries the data begins at 2 + 3 * 27 = 83, so bb lies at 83 and both the empty E
    // and the remaining A get 85. That second A now stands alone under its name and keeps its
    // fields of -1.
    const std::string deleted = Le16(3) + Entry(2, "ABCDEFGHIJKLM", 2 + 3 * 27, 0, 2) +
                                Entry(0, "E", 2 + 3 * 27 + 2, 5, 0) +
                                Entry(1, "A", 2 + 3 * 27 + 2, -1, -1) + "bbc";
    const Files before = {{"G.DAT", old}, {"A", "AAAAA"}, {"N", "new"}};
    // N comes before A and is given twice on the command line, yet the update is reported first
    // and the addition once.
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

namespace {
// `count` entries of which every `every`-th from `first` on is named "A":
// past 16 entries a sort of the names that is not stable may put a later
// entry of a name before the first.
struct Repeats {
    int count;
    int every;
    // Zero-based, and it must be less than `every`, because RepeatedA picks the entries where i %
    // every equals it. Messages from /t count entries from 1.
    int first;
};
} // namespace

// The first set names entries 0, 2, up to 16 "A", nine in all; the second 1, 4, up to 19, seven in
// all. Each set has more than 16 entries and at least five named A.
static const Repeats kRepeats[] = {{17, 2, 0}, {20, 3, 1}, {22, 5, 1}, {40, 4, 3}};

// The entries of `r`, each with bytes of its own.
static std::vector<Member> RepeatedA(const Repeats& r)
{
    std::vector<Member> members;
    for (int i = 0; i < r.count; ++i) {
        const std::string name = i % r.every == r.first ? "A" : "N" + std::to_string(i);
        // The index in the bytes, as in "A#4" and "A#7", tells the repeated members apart, so
        // changing or dropping the wrong one shows in the archive.
        members.push_back({name, name + "#" + std::to_string(i)});
    }
    return members;
}

TEST(Update, AmongManyEntriesTheFirstOfARepeatedNameIsTheOneChanged)
{
    for (const Repeats& l : kRepeats) {
        const std::vector<Member> members = RepeatedA(l);
        const std::string old = BuildArchive(members);
        std::vector<Member> updated = members;
        // `first` is also the index of the first A in `members`, so this is the one entry expected
        // to change. The other members have no files in the directory, so their bytes can come
        // only from the old archive.
        updated[static_cast<std::size_t>(l.first)].bytes = "NEW";
        std::vector<Member> deleted = members;
        deleted.erase(deleted.begin() + l.first);
        const std::string label =
            std::to_string(l.count) + " entries, A from " + std::to_string(l.first) + ": ";
        // The temporary string behind c_str() lives until the end of the full expression, hence
        // until Check has returned. Storing the Case in a variable first would leave `name`
        // dangling.
        Check({(label + "update").c_str(),
               {"G.DAT", "/u", "A"},
               {{"G.DAT", old}, {"A", "NEW"}},
               Line("Updating", "A", "DONE"),
               0,
               {{"G.DAT", BuildArchive(updated)}, {"A", "NEW"}}});
        Check({(label + "delete").c_str(),
               {"G.DAT", "/d", "A"},
               {{"G.DAT", old}},
               Line("Deleting", "A", "DONE"),
               0,
               {{"G.DAT", BuildArchive(deleted)}}});
    }
}

TEST(Update, KeptMembersApartOrReversedAreEachCopiedFromTheirOwnPlace)
{
    // Kept members are copied in one go only where their bytes follow on
    // from each other: here P lies after Q although it comes first in the
    // directory, and R after loose bytes, so each needs a copy of its own.
    const std::int32_t data = 2 + 4 * 27;
    // Data begins at 110: qq at 110, ppp at 120, rrrr at 130 and xx at 134, with filler between
    // them. Copying one run from the first kept member to the last would drag filler along or put
    // Q before P.
    const std::string old = Le16(4) + Entry(2, "X", data + 24) + Entry(3, "P", data + 10) +
                            Entry(2, "Q", data) + Entry(4, "R", data + 20) +
                            "qq--------ppp~~~~~~~" + "rrrr" + "xx";
    // With X gone the directory ends at 83, and the kept members close up in directory order: ppp
    // at 83, qq at 86, rrrr at 88.
    const std::int32_t kept = 2 + 3 * 27;
    const std::string deleted = Le16(3) + Entry(3, "P", kept) + Entry(2, "Q", kept + 3) +
                                Entry(4, "R", kept + 5) + "pppqqrrrr";
    // Still four entries, so data stays at 110. X shrinks from two bytes to one, which puts P at
    // 111, Q at 114 and R at 116.
    const std::string updated = Le16(4) + Entry(1, "X", data) + Entry(3, "P", data + 1) +
                                Entry(2, "Q", data + 4) + Entry(4, "R", data + 6) + "Xpppqqrrrr";
    const std::vector<Case> cases = {
        {"delete the first entry",
         {"G.DAT", "/d", "X"},
         {{"G.DAT", old}},
         Line("Deleting", "X", "DONE"),
         0,
         {{"G.DAT", deleted}}},
        {"update the first entry",
         {"G.DAT", "/u", "X"},
         {{"G.DAT", old}, {"X", "X"}},
         Line("Updating", "X", "DONE"),
         0,
         {{"G.DAT", updated}, {"X", "X"}}},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST(Update, RefusalsComeBeforeAnythingIsWritten)
{
    // Data begins at 83: A takes 83 to 86, M 87 to 186 and Z 187 to 188. Dropping the last three
    // bytes therefore removes Z entirely and one byte of M, and the error names M, the earlier of
    // the two.
    const std::string archive = BuildArchive({{"A", "aaaa"}, {"M", Pattern(100, 2)}, {"Z", "zz"}});
    // M's bytes run past the end, or its size is negative.
    const std::string cutM = archive.substr(0, archive.size() - 3);
    std::string negativeM = archive;
    // M is the second entry, so it starts at 2 + 27 = 29, and its size field lies 6 bytes further
    // on.
    negativeM.replace(2 + 27 + 6, 4, Le32(-1));
    // A's file is longer than the archived A, so a write begun before the refusal would show. The
    // 13-character name has a real file, which leaves its length as the only reason to refuse it.
    const Files files = {{"A", "AAAAAAAA"}, {"ABCDEFGHI.JKL", "x"}};
    const auto with = [&files](const std::string& dat) {
        Files f = files;
        f["G.DAT"] = dat;
        return f;
    };
    // Several cases put the valid A first and the bad name second: the good half must not be
    // carried out either. The last case succeeds because the damaged member is itself deleted, so
    // its bytes are never needed.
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
    const std::string dir = MakeDirWith({{"G.DAT", archive}});
    MakeDir(dir + "/SUB");
    WriteFile(dir + "/HUGE", "");
    // 2147483648 bytes, one more than a signed 32-bit size can hold.
    SetFileLength(dir + "/HUGE", 0x80000000LL);
    WriteFile(dir + "/M", "");
    // This size just fits. But M begins at 87, so Z would have to begin at 87 + 2147483647, beyond
    // the largest offset, and that is why the error names Z and not M.
    SetFileLength(dir + "/M", 0x7FFFFFFFLL);
    std::vector<Member> most;
    // 32767 is the largest count a signed 16-bit field holds. Empty members with one shared name
    // keep the archive to its directory, 2 + 32767 * 27 = 884711 bytes.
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
    // Written after the loop, because `left` does not list it. NEW is small and well named, so the
    // one thing against it is that it would be entry 32768.
    WriteFile(dir + "/NEW", "n");
    const RunResult r = RunProgram(OrvikpakPath(), {"MOST.DAT", "/u", "NEW"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, Banner() + "ERROR: Can't pack NEW\n");
    EXPECT_TRUE(ReadFile(dir + "/MOST.DAT") == BuildArchive(most));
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

// A note line, to follow a verdict.
static std::string Note(const std::string& text)
{
    // The newline comes first because the note continues the verdict's line, which Line ends. A
    // note that stands before the first entry has no verdict to follow and is spelled out in its
    // case.
    return "\n  note: " + text;
}

// The cases also fix which entries own bytes. One with a bad name still covers its data, but one
// with a negative size, or with bytes past the end or in the directory, covers nothing, so what it
// points at is counted as in no entry.
TEST(Test, FlagsEachProblemAndPassesSoundArchives)
{
    // The sizes 0, 32767 and 32768 are the transfer edges that RandomSize also uses.
    const std::string sound = BuildArchive(
        {{"EMPTY", ""}, {"FULL", Pattern(32767, 1)}, {"OVER", Pattern(32768, 2)}, {"A.B", "ab"}});
    const std::int32_t d1 = 2 + 27;     // the data of one entry begins here
    const std::int32_t d2 = 2 + 2 * 27; // ... of two entries
    // Has no status field, since the loop at the end derives the status from the summary in
    // `body`.
    struct TestCase {
        const char* name;
        std::string archive;
        std::string body;
    };
    // Offsets count from the start of the archive. In "a--b+" after two entries, A is at 56, the
    // loose bytes at 57 and 58, B at 59 and another loose byte at 60. In the shared case the data
    // begins at 110: B covers 110 to 112, C 111 to 115 and A 114 to 117, so C overlaps both and is
    // reported against A, the earlier entry.
    const std::vector<TestCase> cases = {
        {"a sound archive", sound,
         Verdicts({{"EMPTY", "OK"}, {"FULL", "OK"}, {"OVER", "OK"}, {"A.B", "OK"}},
                  "4 entries tested, 0 problems found, 0 bytes in no entry")},
        {"count 0", Le16(0), "0 entries tested, 0 problems found, 0 bytes in no entry\n"},
        {"bytes between and after the members",
         Le16(2) + Entry(1, "A", d2) + Entry(1, "B", d2 + 3) + "a--b+",
         Verdicts({{"A", "OK" + Note("2 bytes in no entry after it (offsets 57 to 58)")},
                   {"B", "OK" + Note("1 byte in no entry after it (offset 60)")}},
                  "2 entries tested, 0 problems found, 3 bytes in no entry, 2 notes")},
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
         "  note: 1 byte in no entry after the directory (offset 29)\n" +
             Verdicts({{"A", "negative size or offset"}},
                      "1 entry tested, 1 problem found, 1 byte in no entry, 1 note")},
        {"a negative offset, even when empty", Le16(1) + Entry(0, "A", -1),
         Verdicts({{"A", "negative size or offset"}},
                  "1 entry tested, 1 problem found, 0 bytes in no entry")},
        {"bytes past the end", Le16(2) + Entry(2, "A", d2) + Entry(2, "B", d2 + 2) + "abc",
         Verdicts({{"A", "OK" + Note("1 byte in no entry after it (offset 58)")},
                   {"B", "its bytes run past the end of the archive"}},
                  "2 entries tested, 1 problem found, 1 byte in no entry, 1 note")},
        {"bytes in the directory", Le16(1) + Entry(3, "A", 1) + "abc",
         "  note: 3 bytes in no entry after the directory (offsets 29 to 31)\n" +
             Verdicts({{"A", "its bytes lie in the count or the directory"}},
                      "1 entry tested, 1 problem found, 3 bytes in no entry, 1 note")},
        {"a repeated name",
         Le16(3) + Entry(1, "A", 2 + 81) + Entry(1, "B", 2 + 82) + Entry(1, "A", 2 + 83) + "abA",
         Verdicts({{"A", "OK"}, {"B", "OK"}, {"A", "name already used by entry 1"}},
                  "3 entries tested, 1 problem found, 0 bytes in no entry")},
        // C begins before A and meets B first; D begins where C ends.
        {"bytes shared with earlier entries: the first of them is named",
         Le16(4) + Entry(4, "A", 114) + Entry(3, "B", 110) + Entry(5, "C", 111) +
             Entry(1, "D", 116) + "BCBCAAAA",
         Verdicts({{"A", "OK"},
                   {"B", "OK" + Note("out of directory order: its bytes precede entry 1's (A)")},
                   {"C", "shares bytes with entry 1 (A)" +
                             Note("out of directory order: its bytes precede entry 1's (A)")},
                   {"D", "shares bytes with entry 1 (A)"}},
                  "4 entries tested, 2 problems found, 0 bytes in no entry, 2 notes")},
        {"the first problem only, control bytes shown as ?",
         Le16(2) + Entry(-1, std::string("A\nB", 3), -1) + Entry(-1, "C", 2000),
         Verdicts({{"A?B", "its name cannot be a file name"}, {"C", "negative size or offset"}},
                  "2 entries tested, 2 problems found, 0 bytes in no entry")},
        // The count is signed: a reader takes 0x8000 and up as no entries.
        {"a count with its top bit set", Le16(INT16_MIN) + "junk",
         "The count is -32768 (0x8000): a negative count means no entries\n"
         "  note: 4 bytes in no entry after the count (offsets 2 to 5)\n"
         "0 entries tested, 1 problem found, 4 bytes in no entry, 1 note\n"},
        {"a count of -1 and nothing else", Le16(-1),
         "The count is -1 (0xFFFF): a negative count means no entries\n"
         "0 entries tested, 1 problem found, 0 bytes in no entry\n"},
        {"count 0 and bytes", Le16(0) + "ab",
         "  note: 2 bytes in no entry after the count (offsets 2 to 3)\n"
         "0 entries tested, 0 problems found, 2 bytes in no entry, 1 note\n"},
        // Fields the builder never writes so, each noted in field order;
        // the size is what counts, so the entry is sound.
        {"a tag, a size copy and a name field the builder never writes",
         Le16(2) + Entry(2, "A", d2, 7, 3) + Entry(1, std::string("B\0xy", 4), d2 + 2, -1, 0) +
             "abc",
         Verdicts({{"A", "OK" + Note("its tag is 7, where the builder writes 5") +
                             Note("its size is 2 but the copy of the size says 3")},
                   {"B", "OK" + Note("its tag is -1, where the builder writes 5") +
                             Note("its size is 1 but the copy of the size says 0") +
                             Note("bytes other than NUL follow its name in the name field")}},
                  "2 entries tested, 0 problems found, 0 bytes in no entry, 5 notes")},
        // B ends where A does: the bytes after them follow A, which
        // reached there first.
        {"a gap after two members that end at the same byte",
         Le16(2) + Entry(4, "A", d2) + Entry(2, "B", d2 + 2) + "aaaa--",
         Verdicts({{"A", "OK" + Note("2 bytes in no entry after it (offsets 60 to 61)")},
                   {"B", "shares bytes with entry 1 (A)"}},
                  "2 entries tested, 1 problem found, 2 bytes in no entry, 1 note")},
        // The name field's last byte is its thirteenth.
        {"a name field whose last byte is not NUL",
         Le16(1) + Entry(1, std::string("A\0\0\0\0\0\0\0\0\0\0\0X", 13), d1) + "a",
         Verdicts({{"A", "OK" + Note("bytes other than NUL follow its name in the name field")}},
                  "1 entry tested, 0 problems found, 0 bytes in no entry, 1 note")},
        // C lies before A and B, D before B only: the first earlier entry
        // whose bytes lie after its own is named.
        {"members out of directory order",
         Le16(4) + Entry(1, "A", 2 + 108 + 1) + Entry(1, "B", 2 + 108 + 3) +
             Entry(1, "C", 2 + 108) + Entry(1, "D", 2 + 108 + 2) + "CADB",
         Verdicts({{"A", "OK"},
                   {"B", "OK"},
                   {"C", "OK" + Note("out of directory order: its bytes precede entry 1's (A)")},
                   {"D", "OK" + Note("out of directory order: its bytes precede entry 2's (B)")}},
                  "4 entries tested, 0 problems found, 0 bytes in no entry, 2 notes")},
    };
    for (const TestCase& c : cases) {
        // Only problems make the status 1; notes and loose bytes leave it 0. The leading space in
        // the search matters, because without it "10 problems" would match as well.
        const int status = c.body.find(" 0 problems") == std::string::npos ? 1 : 0;
        Check({c.name,
               {"G.DAT", "/t"},
               {{"G.DAT", c.archive}},
               c.body,
               status,
               {{"G.DAT", c.archive}}});
    }
}

TEST(Test, AmongManyEntriesEachRepeatOfANameNamesTheFirst)
{
    for (const Repeats& l : kRepeats) {
        const std::vector<Member> members = RepeatedA(l);
        std::vector<std::pair<std::string, std::string>> verdicts;
        for (int i = 0; i < l.count; ++i) {
            // The first A passes; each later one is reported against it, not against the A just
            // before.
            const bool repeat = members[static_cast<std::size_t>(i)].name == "A" && i != l.first;
            verdicts.emplace_back(
                members[static_cast<std::size_t>(i)].name,
                repeat ? "name already used by entry " + std::to_string(l.first + 1) : "OK");
        }
        // The number of A entries after the first. For 20 entries, every third from 1, that is (20
        // - 1 - 1) / 3 = 6: the entries 4, 7, 10, 13, 16 and 19.
        const int repeats = (l.count - 1 - l.first) / l.every;
        const std::string archive = BuildArchive(members);
        // The fixed status 1 and the plural "problems" rely on each set in kRepeats having at
        // least two repeats; the smallest number is 4, for 22 entries.
        Check({(std::to_string(l.count) + " entries").c_str(),
               {"G.DAT", "/t"},
               {{"G.DAT", archive}},
               Verdicts(verdicts, std::to_string(l.count) + " entries tested, " +
                                      std::to_string(repeats) +
                                      " problems found, 0 bytes in no entry"),
               1,
               {{"G.DAT", archive}}});
    }
}
