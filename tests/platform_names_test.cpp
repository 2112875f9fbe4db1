// Member names meet the file system: names Windows reads as devices or
// cuts short, DOS names beyond ASCII, and the same file reached by another
// spelling or another link. Each case states what both systems do.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "scene.h"

#ifdef _WIN32
// A constant rather than a preprocessor test in each case, so that both branches below compile on
// both systems and the choice is made at run time.
static const bool kWindows = true;
#else
static const bool kWindows = false;
#endif

TEST(PlatformNames, WindowsRefusesDeviceNamesAndNamesItWouldCut)
{
    struct Case {
        std::string name;
        // Read together with kWindows: a true row is still expected to extract on POSIX, where
        // these are ordinary file names.
        bool refusedOnWindows;
    };
    // The true rows show what counts: letter case is ignored, the part before the first dot
    // decides (nul.tar.gz), a blank before that dot does not hide the device (CON .TXT), and 0xFD
    // is the CP437 superscript two, which Windows takes as a port digit. The false rows are near
    // misses, such as COM10 with one digit too many and LPT with none.
    const std::vector<Case> cases = {
        {"CON", true},       {"con", true},       {"Con.txt", true},    {"PRN.DAT", true},
        {"AUX", true},       {"NUL", true},       {"nul.tar.gz", true}, {"CONIN$", true},
        {"conout$.x", true}, {"CLOCK$", true},    {"COM0", true},       {"com9.BIN", true},
        {"LPT1", true},      {"lpt9.x", true},    {"COM\xFD", true},    {"CON .TXT", true},
        {"A.", true},        {"A.TXT.", true},    {"A ", true},         {"A?", true},
        {"A*B", true},       {"A<B", true},       {"A|B", true},        {"A\"B", true},
        {"CONX", false},     {"COM10", false},    {"LPT", false},       {"XCON", false},
        {"NULL.TXT", false}, {"CON_.TXT", false}, {"COMA", false},      {"A.B.C", false},
        {".PROFILE", false}, {"A B", false},
    };
    for (const Case& c : cases) {
        const std::string dir = MakeScratchDir();
        const std::string archive = BuildArchive({{c.name, "x"}});
        WriteFile(dir + "/G.DAT", archive);
        const RunResult r = RunProgram(OrvikPath(), {"G.DAT", "/n"}, dir);
        const bool refused = kWindows && c.refusedOnWindows;
        if (refused) {
            // Nothing written, not even to a device.
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.out, Banner() + ExtractingText(c.name) + Fail("open", c.name)) << c.name;
            // The whole listing is compared because Windows drops a trailing dot or blank: "A."
            // written by mistake would leave a file named A, and the listing shows it.
            EXPECT_EQ(ListDir(dir), std::vector<std::string>{"G.DAT"}) << c.name;
        } else {
            EXPECT_EQ(r.status, 0) << c.name;
            EXPECT_EQ(r.out, Banner() + ExtractingText(c.name) + "DONE\n" + Finish()) << c.name;
            EXPECT_EQ(ReadFile(dir + "/" + c.name), "x") << c.name;
        }
        EXPECT_EQ(ReadFile(dir + "/G.DAT"), archive) << c.name;
    }
}

TEST(PlatformNames, DosNamesBeyondAsciiKeepTheirBytes)
{
    // éTö.TXT and ╔═╗ as the DOS screen showed them.
    const std::string accented = "\x82T\x94.TXT";
    const std::string boxes = "\xC9\xCD\xBB";
    const std::string archive = BuildArchive({{accented, "e"}, {boxes, "b"}});
    const std::string dir = MakeScratchDir();
    WriteFile(dir + "/G.DAT", archive);

    const RunResult r = RunProgram(OrvikPath(), {"G.DAT", "/a", "R.TXT"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Banner() + ExtractingText(accented) + "DONE\n" + ExtractingText(boxes) +
                         "DONE\n" + Finish());
    EXPECT_EQ(ReadFile(dir + "/R.TXT"), "2\r\n" + accented + "\r\n" + boxes + "\r\n");
    // Order counts in this comparison: bytes compare as unsigned, so 0x82 and 0xC9 sort after the
    // ASCII letters G and R.
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"G.DAT", "R.TXT", accented, boxes}));
    if (kWindows) {
        // On disk the names are Unicode text, spelled here in UTF-8.
        EXPECT_EQ(ReadFile(dir + "/\xC3\xA9T\xC3\xB6.TXT"), "e");
        EXPECT_EQ(ReadFile(dir + "/\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97"), "b");
    }

    // A name typed on a Windows command line arrives in Unicode and still
    // finds the member's CP437 bytes.
    const std::string other = MakeScratchDir();
    WriteFile(other + "/G.DAT", archive);
    const std::string typed = kWindows ? "\xC3\xA9T\xC3\xB6.TXT" : accented;
    // A second directory keeps the files of the first run out of the listing below, which then
    // proves that /s wrote the named member and not the other one.
    const RunResult s = RunProgram(OrvikPath(), {"G.DAT", "/s", typed}, other);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, Banner() + ExtractingText(accented) + "DONE\n" + Finish());
    EXPECT_EQ(ListDir(other), (std::vector<std::string>{"G.DAT", accented}));
}

TEST(PlatformNames, TheArchiveUnderAnotherSpellingIsNotOverwritten)
{
    // Windows names are case-insensitive: g.dat is the archive there, found
    // by its file identity; on POSIX it is a file of its own.
    const std::string archive = BuildArchive({{"A", "a"}, {"g.dat", "g"}});
    const std::string dir = MakeScratchDir();
    WriteFile(dir + "/G.DAT", archive);
    const RunResult r = RunProgram(OrvikPath(), {"G.DAT", "/n"}, dir);
    // Both systems share this much: A is written first, then g.dat is announced before it is
    // opened, so the refusal on Windows stops a run that has already left A behind.
    const std::string head = Banner() + ExtractingText("A") + "DONE\n" + ExtractingText("g.dat");
    if (kWindows) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, head + Fail("open", "g.dat"));
        EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"A", "G.DAT"}));
    } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, head + "DONE\n" + Finish());
        EXPECT_EQ(ReadFile(dir + "/g.dat"), "g");
    }
    EXPECT_EQ(ReadFile(dir + "/G.DAT"), archive);
}

TEST(PlatformNames, AMemberNeverWritesThroughAHardLink)
{
    const std::string dir = MakeScratchDir();
    WriteFile(dir + "/G.DAT", BuildArchive({{"M", "member"}}));
    WriteFile(dir + "/OTHER", "other");
    // Asserted, because without the link M would simply be created and the checks below would pass
    // with nothing proven.
    ASSERT_TRUE(MakeHardLink(dir + "/OTHER", dir + "/M"));
    const RunResult r = RunProgram(OrvikPath(), {"G.DAT", "/n"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir + "/M"), "member");
    // This is the check that tells: had the bytes gone into the shared file, M would read "member"
    // all the same and OTHER would have changed with it.
    EXPECT_EQ(ReadFile(dir + "/OTHER"), "other");
}

TEST(PlatformNames, AMemberNeverWritesThroughASymbolicLink)
{
    const std::string dir = MakeScratchDir();
    WriteFile(dir + "/G.DAT", BuildArchive({{"M", "member"}}));
    WriteFile(dir + "/OTHER", "other");
    // The target is relative to the directory of the link, so it names the OTHER beside M wherever
    // the scratch directory lies.
    if (!MakeSymbolicLink("OTHER", dir + "/M")) {
        GTEST_SKIP() << "symbolic links cannot be made here (Wine makes none; Windows needs "
                        "developer mode or the privilege)";
    }
    const RunResult r = RunProgram(OrvikPath(), {"G.DAT", "/n"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir + "/M"), "member");
    EXPECT_EQ(ReadFile(dir + "/OTHER"), "other");
}

TEST(PlatformNames, TheBuilderRefusesTheSameNamesInAList)
{
    for (const std::string name : {"CON", "nul.txt", "COM1.DAT", "A."}) {
        const std::string dir = MakeScratchDir();
        WriteFile(dir + "/L", "1 " + name);
        // The listed file is made only where its name is an ordinary one; on Windows the same
        // write could reach a device, or a file A in place of "A.".
        if (!kWindows) {
            WriteFile(dir + "/" + name, "x");
        }
        const RunResult r = RunProgram(OrvikpakPath(), {"N.DAT", "/c", "L"}, dir);
        if (kWindows) {
            EXPECT_EQ(r.status, 1) << name;
            // The word is "pack", not the "open" that a listed file gets when it cannot be opened,
            // so it is the name itself that is refused.
            EXPECT_EQ(r.out, Banner() + Fail("pack", name)) << name;
            EXPECT_EQ(ListDir(dir), std::vector<std::string>{"L"}) << name;
        } else {
            EXPECT_EQ(r.status, 0) << name;
            EXPECT_EQ(ReadFile(dir + "/N.DAT"), BuildArchive({{name, "x"}})) << name;
        }
    }
}
