// A user's slips and hostile names cost nothing: swapped arguments, the
// wrong kind of file in each place, names that would steer a terminal or
// break a name list, and builds whose inputs and output are one file. Each
// case runs a command line in a fresh directory built from bytes and
// compares standard output, the exit status and every file of the
// directory, before and after.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "scene.h"

namespace {
using Files = std::map<std::string, std::string>;

// A row gives these fields in order and may leave out the last, which has a default. The setup
// must exit with 0. The script is placed between single quotes, so it may hold double quotes but
// no single ones.
struct Case {
    const char* name;
    Files files;             // written from bytes first
    std::string setup;       // shell commands run after that (mkfifo, ln, mkdir)
    std::string script;      // the command line, $ORVIK and $ORVIKPAK standing for the programs
    std::string body;        // standard output between the banner and the finish
    int status;              // 0: the finish follows the body
    // Laid over the snapshot taken before the run, so a new file belongs here as well as a
    // rewritten one. A deleted file cannot be expressed.
    Files changed;           // files that differ afterwards; all others must not
    bool redirected = false; // the script sends standard output elsewhere
};
} // namespace

static const std::string kGame = BuildArchive({{"A.TXT", "alpha"}, {"B.BIN", Pattern(40)}});
static const std::string kGameList = "2\r\nA.TXT\r\nB.BIN\r\n";

// Each case gets its own directory. Its state just before the command, links and FIFOs from the
// setup included, becomes the expected state once the listed changes are laid over it. A setup
// that fails ends the whole function, not just its case, because ASSERT_EQ returns from it; the
// other checks go on to the next case.
static void RunCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        const std::string dir = MakeScratchDir();
        for (const auto& [file, bytes] : c.files) {
            WriteFile(dir + "/" + file, bytes);
        }
        if (!c.setup.empty()) {
            ASSERT_EQ(RunShell(c.setup, dir).status, 0) << c.name << ": " << c.setup;
        }
        Files expected = Snapshot(dir);
        for (const auto& [file, bytes] : c.changed) {
            expected[file] = bytes;
        }
        // Whatever waits on a FIFO by mistake fails the case instead of hanging it.
        const RunResult r = RunShell("exec timeout -k 2 20 /bin/sh -c '" + c.script + "'", dir);
        // A command still running after 20 seconds is stopped, and timeout then exits with 124, or
        // 137 when it had to kill; neither matches the 0 or 1 a case expects.
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.redirected ? "" : Banner() + c.body + (c.status == 0 ? Finish() : ""))
            << c.name;
        EXPECT_EQ(Snapshot(dir), expected) << c.name;
    }
}

// A run that fails here must leave the file in the output's place as it was: with the paths
// swapped that is G.DAT itself, in others R.TXT with its old text. Content that is no archive is
// reported with "read", while directories, devices, FIFOs and pipes are turned away with "open".
TEST(Slips, TheArchiveIsProvenOneBeforeAnyOutputIsMade)
{
    const Files both = {{"G.DAT", kGame}, {"L.TXT", kGameList}, {"R.TXT", "old report"}};
    // The list read as an archive: its first two bytes, "2\r", count 3378.
    const std::string cut = Le16(2) + Entry(5, "A.TXT", 56) + Entry(40, "B.BIN", 61).substr(0, 26);
    // An entry takes 27 bytes, so the directory ends at 2 + 2 * 27 = 56, the offset given for
    // A.TXT. This file ends there too and no member byte exists, yet /l succeeds because it needs
    // the directory alone; one byte less, the 55 of the string above, is refused. The name list
    // read as an archive falls far shorter: it has 17 bytes, and 3378 entries would need 2 + 3378
    // * 27 = 91208.
    const std::string exact = Le16(2) + Entry(5, "A.TXT", 56) + Entry(0, "B.BIN", 56);
    RunCases({
        {"/l with the two paths swapped",
         both,
         "",
         "$ORVIK L.TXT /l G.DAT",
         Fail("read", "L.TXT"),
         1,
         {}},
        {"/a with the two paths swapped",
         both,
         "",
         "$ORVIK L.TXT /a G.DAT",
         Fail("read", "L.TXT"),
         1,
         {}},
        {"/n on a name list", both, "", "$ORVIK L.TXT /n", Fail("read", "L.TXT"), 1, {}},
        {"/s on a name list", both, "", "$ORVIK L.TXT /s A.TXT", Fail("read", "L.TXT"), 1, {}},
        {"/r on a name list", both, "", "$ORVIKPAK L.TXT /r A.TXT", Fail("read", "L.TXT"), 1, {}},
        {"an empty file",
         {{"E.DAT", ""}, {"R.TXT", "old"}},
         "",
         "$ORVIK E.DAT /a R.TXT",
         Fail("read", "E.DAT"),
         1,
         {}},
        {"one byte",
         {{"E.DAT", "\x01"}, {"R.TXT", "old"}},
         "",
         "$ORVIK E.DAT /l R.TXT",
         Fail("read", "E.DAT"),
         1,
         {}},
        {"a directory cut one byte short",
         {{"C.DAT", cut}, {"R.TXT", "old"}},
         "",
         "$ORVIK C.DAT /l R.TXT",
         Fail("read", "C.DAT"),
         1,
         {}},
        {"a whole directory, the members missing",
         {{"X.DAT", exact}},
         "",
         "$ORVIK X.DAT /l L",
         "Generating list ... DONE\n",
         0,
         {{"L", "2\r\nA.TXT\r\nB.BIN\r\n"}}},
        {"a count of 0 needs only itself",
         {{"Z.DAT", Le16(0)}},
         "",
         "$ORVIK Z.DAT /a R",
         "",
         0,
         {{"R", "0\r\n"}}},
        {"a negative count needs only itself",
         {{"Z.DAT", Le16(-5)}},
         "",
         "$ORVIK Z.DAT /l R",
         "Generating list ... DONE\n",
         0,
         {{"R", "-5\r\n"}}},
        {"a directory",
         {{"R.TXT", "old"}},
         "mkdir D",
         "$ORVIK D /a R.TXT",
         Fail("open", "D"),
         1,
         {}},
        {"a device",
         {{"R.TXT", "old"}},
         "",
         "$ORVIK /dev/null /l R.TXT",
         Fail("open", "/dev/null"),
         1,
         {}},
        {"a FIFO, /n", {}, "mkfifo P", "$ORVIK P /n", Fail("open", "P"), 1, {}},
        {"a FIFO, /a",
         {{"R.TXT", "old"}},
         "mkfifo P",
         "$ORVIK P /a R.TXT",
         Fail("open", "P"),
         1,
         {}},
        {"a FIFO, /s", {}, "mkfifo P", "$ORVIK P /s A", Fail("open", "P"), 1, {}},
        {"a FIFO, /l",
         {{"R.TXT", "old"}},
         "mkfifo P",
         "$ORVIK P /l R.TXT",
         Fail("open", "P"),
         1,
         {}},
        {"a FIFO, /r", {{"A", "a"}}, "mkfifo P", "$ORVIKPAK P /r A", Fail("open", "P"), 1, {}},
        {"a pipe",
         {{"G.DAT", kGame}},
         "",
         "cat G.DAT | $ORVIK /dev/stdin /n",
         Fail("open", "/dev/stdin"),
         1,
         {}},
        {"a list that is a FIFO nobody reads",
         {{"G.DAT", kGame}},
         "mkfifo L",
         "$ORVIK G.DAT /l L",
         Fail("open", "L"),
         1,
         {}},
        {"a report that is a FIFO nobody reads",
         {{"G.DAT", kGame}},
         "mkfifo R",
         "$ORVIK G.DAT /a R",
         Fail("open", "R"),
         1,
         {}},
        {"a list into a pipe that is read",
         {{"G.DAT", kGame}},
         "",
         "$ORVIK G.DAT /l /dev/fd/3 3>&1 >/dev/null | cat > OUT",
         "",
         0,
         {{"OUT", kGameList}},
         true},
        {"a link to the archive is the archive",
         {{"G.DAT", kGame}},
         "ln -s G.DAT S.DAT",
         "$ORVIK S.DAT /l L",
         "Generating list ... DONE\n",
         0,
         {{"L", kGameList}}},
    });
}

// Each control byte is shown as one ?, and the printable rest of the sequence stays, so ESC [2J
// ESC [8m becomes ?[2J?[8m. Only the shown text changes: a name given to /s is still matched by
// its real bytes, as the Extracting text appears for the names the archive holds and not for the
// one it lacks.
TEST(Slips, ControlBytesNeverReachTheConsoleOrAList)
{
    const std::string clear = "\x1b[2J\x1b[8m";
    const std::string lineEnd = "A\nB";
    const std::string hostile = BuildArchive({{clear, "x"}, {lineEnd, "y"}, {"C\x7f", "z"}});
    const Files g = {{"G.DAT", hostile}};
    const std::string list = "3\r\n?[2J?[8m\r\nA?B\r\nC?\r\n";
    // In these scripts printf turns the escapes into real bytes: \177 is DEL and \033 is ESC. The
    // line end in A\nB survives the command substitution, which strips line ends only from the end
    // of the text. With /a the count and the first name are already in the report when the member
    // is refused, so R is listed as changed.
    RunCases({
        {"/n refuses the name, shown with ?",
         g,
         "",
         "$ORVIK G.DAT /n",
         ExtractingText("?[2J?[8m") + Fail("open", "?[2J?[8m"),
         1,
         {}},
        {"/l writes one line per entry",
         g,
         "",
         "$ORVIK G.DAT /l L",
         "Generating list ... DONE\n",
         0,
         {{"L", list}}},
        {"/a writes the name line, then refuses the file",
         g,
         "",
         "$ORVIK G.DAT /a R",
         ExtractingText("?[2J?[8m") + Fail("open", "?[2J?[8m"),
         1,
         {{"R", "3\r\n?[2J?[8m\r\n"}}},
        {"/s of a name with a line end",
         g,
         "",
         "$ORVIK G.DAT /s \"$(printf \"A\\nB\")\"",
         ExtractingText("A?B") + Fail("open", "A?B"),
         1,
         {}},
        {"/s of a name with DEL",
         g,
         "",
         "$ORVIK G.DAT /s \"$(printf \"C\\177\")\"",
         ExtractingText("C?") + Fail("open", "C?"),
         1,
         {}},
        {"/s of a name the archive lacks",
         g,
         "",
         "$ORVIK G.DAT /s \"$(printf \"X\\033c\")\"",
         Fail("open", "X?c"),
         1,
         {}},
        {"an archive path with a control byte",
         {},
         "",
         "$ORVIK \"$(printf \"G\\033.DAT\")\" /n",
         Fail("open", "G?.DAT"),
         1,
         {}},
        {"the builder refuses the name",
         {{"L", "1 \x1b]0;x\x07"}},
         "",
         "$ORVIKPAK N.DAT /c L",
         Fail("pack", "?]0;x?"),
         1,
         {}},
        {"/r of a name with a control byte",
         g,
         "",
         "$ORVIKPAK G.DAT /r \"$(printf \"A\\033\")\"",
         Fail("open", "A?"),
         1,
         {}},
    });
}

TEST(Slips, TheBuilderNeverWaitsOnAFifo)
{
    const std::string pipeMember = BuildArchive({{"PIPE", "abc"}});
    RunCases({
        {"a FIFO in the list",
         {{"A.BIN", "a"}, {"L", "2 A.BIN PIPE"}},
         "mkfifo PIPE",
         "$ORVIKPAK N.DAT /c L",
         Fail("open", "PIPE"),
         1,
         {}},
        {"a FIFO as the replacement file",
         {{"G.DAT", pipeMember}},
         "mkfifo PIPE",
         "$ORVIKPAK G.DAT /r PIPE",
         Fail("open", "PIPE"),
         1,
         {}},
        {"the list itself may be a pipe",
         {{"A.BIN", "a"}},
         "",
         "printf \"1 A.BIN\" | $ORVIKPAK N.DAT /c /dev/stdin",
         AddedLine("A.BIN"),
         0,
         {{"N.DAT", BuildArchive({{"A.BIN", "a"}})}}},
    });
}

TEST(Slips, TheBuilderKeepsItsOwnInputs)
{
    // The word in the report tells which rule applied: "write" names the archive, when it is also
    // the list or has a second hard link, and "pack" names the listed file that turns out to be
    // the archive. A symbolic link adds no hard link to A, so S gets past the first rule and is
    // caught by the second, under its own name.
    RunCases({
        {"the list as the archive",
         {{"L.TXT", "1 B.BIN"}, {"B.BIN", "b"}},
         "",
         "$ORVIKPAK L.TXT /c L.TXT",
         Fail("write", "L.TXT"),
         1,
         {}},
        {"the list as the archive, by a link",
         {{"L.TXT", "1 B.BIN"}, {"B.BIN", "b"}},
         "ln L.TXT M.TXT",
         "$ORVIKPAK M.TXT /c L.TXT",
         Fail("write", "M.TXT"),
         1,
         {}},
        {"a listed file that is the archive",
         {{"A", "user's file"}, {"B.BIN", "b"}, {"L", "2 B.BIN A"}},
         "",
         "$ORVIKPAK A /c L",
         Fail("pack", "A"),
         1,
         {}},
        // An archive with another name is never replaced (its other names
        // would keep the old bytes): refused before the list is read.
        {"a listed file linked to the archive",
         {{"A", "user's file"}, {"L", "1 H"}},
         "ln A H",
         "$ORVIKPAK A /c L",
         Fail("write", "A"),
         1,
         {}},
        {"a listed link to the archive",
         {{"A", "user's file"}, {"L", "1 S"}},
         "ln -s A S",
         "$ORVIKPAK A /c L",
         Fail("pack", "S"),
         1,
         {}},
    });
}

TEST(Slips, AReportIsNeverStandardOutputsFile)
{
    const std::string refused = Banner() + Fail("open", "R.TXT");
    // The shell opens R.TXT before the program starts: > has emptied it by then, and >> has kept
    // the old line. The refusal is itself written to standard output, so it lands in R.TXT, and
    // the file counts as changed though no report was made.
    RunCases({
        {"/a into its own report",
         {{"G.DAT", kGame}},
         "",
         "$ORVIK G.DAT /a R.TXT > R.TXT",
         "",
         1,
         {{"R.TXT", refused}},
         true},
        {"/l into its own list",
         {{"G.DAT", kGame}},
         "",
         "$ORVIK G.DAT /l R.TXT > R.TXT",
         "",
         1,
         {{"R.TXT", refused}},
         true},
        {"/a appending to its own report",
         {{"G.DAT", kGame}, {"R.TXT", "kept\n"}},
         "",
         "$ORVIK G.DAT /a R.TXT >> R.TXT",
         "",
         1,
         {{"R.TXT", "kept\n" + refused}},
         true},
    });
}

TEST(Slips, AListMayBeginWithAByteOrderMark)
{
    const Files files = {{"A.BIN", "0123456789"}, {"B.BIN", "abcde"}};
    auto with = [&files](const std::string& list) {
        Files f = files;
        f["L"] = list;
        return f;
    };
    const std::string built = BuildArchive({{"A.BIN", "0123456789"}, {"B.BIN", "abcde"}});
    // The literals are split after the mark because a hex escape takes in every hex digit that
    // follows, and both 2 and B are such digits. In the second case the mark makes an 8-byte name
    // that no file has, and in the third the leading 0xEF is no digit, so the count cannot be
    // read.
    RunCases({
        {"at the very start",
         with("\xEF\xBB\xBF"
              "2\r\nA.BIN\r\nB.BIN\r\n"),
         "",
         "$ORVIKPAK N.DAT /c L",
         AddedLine("A.BIN") + AddedLine("B.BIN"),
         0,
         {{"N.DAT", built}}},
        {"before a name it is part of the name",
         with("2\r\nA.BIN\r\n\xEF\xBB\xBF"
              "B.BIN\r\n"),
         "",
         "$ORVIKPAK N.DAT /c L",
         Fail("open", "\xEF\xBB\xBF"
                      "B.BIN"),
         1,
         {}},
        {"half a mark is no count",
         with("\xEF\xBB"
              "2 A.BIN B.BIN"),
         "",
         "$ORVIKPAK N.DAT /c L",
         Fail("read", "L"),
         1,
         {}},
    });
}

// Hostile directories only a POSIX shell can set up: standard output sent
// to a file a member would overwrite, and a device node in a member's place.
TEST(Hostile, AMemberNeverOverwritesWhereTheConsoleTextGoes)
{
    // Standard output sent to a file is the run's own record, like the
    // report: a member of that name would mix with it.
    const std::string archive = BuildArchive({{"A", "alpha"}, {"OUT", "evil"}, {"C", "c"}});
    const std::string text =
        Banner() + ExtractedLine("A") + ExtractingText("OUT") + Fail("open", "OUT");
    // The second script holds single quotes, which RunCases could not wrap. In the last one LOG
    // and OUT are two names of one file: output goes to LOG, and OUT must still be refused
    // although the names differ.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"$ORVIK\" G.DAT /n > OUT", text},
        {"printf 'old\\n' > OUT && \"$ORVIK\" G.DAT /n >> OUT", "old\n" + text},
        {": > LOG && ln LOG OUT && \"$ORVIK\" G.DAT /n > LOG", text},
    };
    for (const auto& [script, out] : cases) {
        const std::string dir = MakeScratchDir();
        WriteFile(dir + "/G.DAT", archive);
        const RunResult r = RunShell(script + "; echo \"status $?\"", dir);
        // The program's own text went to the file, so the echoed status is all that is left on the
        // shell's output.
        EXPECT_EQ(r.out, "status 1\n") << script;
        EXPECT_EQ(ReadFile(dir + "/OUT"), out) << script;
        EXPECT_EQ(ReadFile(dir + "/A"), "alpha") << script;
        // C comes after OUT in the archive; its absence shows that the run stopped at the refusal.
        EXPECT_FALSE(PathExists(dir + "/C")) << script;
        EXPECT_EQ(ReadFile(dir + "/G.DAT"), archive) << script;
    }
}

TEST(Hostile, ADeviceNodeInAMembersPlaceIsReplaced)
{
    // A copy of /dev/null would swallow the member's bytes and report DONE.
    if (RunShell("mknod probe c 1 3 && rm probe", MakeScratchDir()).status != 0) {
        GTEST_SKIP() << "cannot create a device node here (needs root)";
    }
    const std::string archive = BuildArchive({{"A", "alpha"}, {"M", "member bytes"}});
    // Snapshot reads bytes only from a regular file, so finding the member's bytes under M proves
    // that the node was replaced and not written to.
    RunCases({{"device node",
               {{"G.DAT", archive}},
               "mknod M c 1 3",
               "$ORVIK G.DAT /n",
               ExtractedLine("A") + ExtractedLine("M"),
               0,
               {{"A", "alpha"}, {"M", "member bytes"}}}});
}
