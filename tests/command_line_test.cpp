// The command line: which words run a command and which show the usage screen.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

// Checks the orvik command line by running the real program in scratch directories and comparing
// its exit status, whole output and files left behind. Usage() holds the expected help text, which
// the bad-command test looks for right after Banner(). The last test measures the same screen row
// by row, so a changed help line must be changed here as well as in the program.
static std::string Usage()
{
    const std::vector<std::string> lines = {
        " orvik <dat file> <option> [arg1 arg2 ...]",
        "",
        " <dat file>",
        "            Name of the DAT file you want to process",
        "",
        " <option>",
        "     /a     Extract all files from the DAT file and generate a report with the",
        "            name specified in ARG1",
        "",
        "     /n     Extract all files from the DAT file and skip the report creation",
        "",
        "     /s     Extract only the files specified in ARG1, ARG2, ... No report is",
        "            generated",
        "",
        "     /l     Extract the list of files contained in the DAT file and save it in",
        "            the file specified in ARG1",
        "",
    };
    return PadToScreen(lines);
}

TEST(CommandLine, BadCommandLinesShowTheUsageScreen)
{
    // "/a" and "/l" are refused with no argument and with two, "/s" with none. Options match whole
    // and by case, so "/A", "/ab" and "a" fail too.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"G.DAT"},
        {"G.DAT", "/A", "R.TXT"},
        {"G.DAT", "/x"},
        {"G.DAT", "/ab", "R.TXT"},
        {"G.DAT", "a", "R.TXT"},
        {"G.DAT", "/a"},
        {"G.DAT", "/a", "R1", "R2"},
        {"G.DAT", "/l"},
        {"G.DAT", "/l", "L1", "L2"},
        {"G.DAT", "/s"},
        {"G.DAT", ""},
    };
    for (const auto& args : cases) {
        const std::string dir = MakeScratchDir();
        // A valid archive is there, so a refusal comes from the words alone, and any file
        // extracted would show in ListDir.
        WriteFile(dir + "/G.DAT", BuildArchive({{"A", "a"}}));
        const RunResult r = RunProgram(OrvikPath(), args, dir);
        // Brackets keep an empty argument visible in a failure message, as " []".
        std::string line;
        for (const std::string& a : args) {
            line += " [" + a + "]";
        }
        EXPECT_EQ(r.status, 2) << line;
        EXPECT_EQ(r.out, Banner() + Usage()) << line;
        EXPECT_EQ(ListDir(dir), std::vector<std::string>{"G.DAT"}) << line;
    }
}

TEST(CommandLine, ExtraArgumentsOfSlashNAreIgnored)
{
    const std::string dir = MakeScratchDir();
    WriteFile(dir + "/G.DAT", BuildArchive({{"A", "a"}}));
    const RunResult r = RunProgram(OrvikPath(), {"G.DAT", "/n", "B", "C"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Banner() + "Extracting             A ... DONE\n" + Finish());
    EXPECT_EQ(ReadFile(dir + "/A"), "a");
}

TEST(CommandLine, ScreenRowsHaveTheirWidthsInColumns)
{
    const RunResult r = RunProgram(OrvikPath(), {}, MakeScratchDir());
    std::vector<std::size_t> widths;
    std::size_t columns = 0;
    // For example, E2 95 94 adds one column: E2 counts, while 95 and 94 masked with C0 give 80.
    for (const char ch : r.out) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            widths.push_back(columns);
            columns = 0;
        } else if ((c & 0xC0) != 0x80) {
            ++columns; // a UTF-8 sequence is one column
        }
    }
    const std::vector<std::size_t> head = {50, 65, 50, 50, 78};
    // Stops here on a wrong count, since begin() + 5 below needs five rows; 17 is the number of
    // strings in Usage().
    ASSERT_EQ(widths.size(), head.size() + 17);
    EXPECT_EQ(std::vector<std::size_t>(widths.begin(), widths.begin() + 5), head);
    for (std::size_t i = 5; i < widths.size(); ++i) {
        EXPECT_EQ(widths[i], 79U) << "usage line " << i - 4;
    }
}
