// Banner, separator, usage screen and footer.
#include "screens.h"

#include <cstring>
#include <string>

#include "platform.h"

// Draws the fixed screens and drives a whole run between them. RunCommandLine prints the header,
// looks up the option word, checks its argument count and runs the command, then prints the
// separator and footer and ends the process. Every mismatch leads to PrintUsage, which also ends
// the process, so no code after a call to it runs.
const char* const kTitle = "Brackenvault v2.0";

static const int kUsageWidth = 79;
static const int kSeparatorWidth = 78;

// The logo is 15 columns wide on rows 1 to 3 and 18 on row 4; every row
// starts with a blank. The credit fills the 27 columns row 4 gives it.
static const char* const kLogo[4] = {
    " ╔═╗╦═╗╦ ╦╦╦╔═  ",
    " ║ ║╠╦╝║ ║║╠╩╗  ",
    " ╚═╝╩╚═╚═╝╩╩ ╩  ",
    " ╚════════════════╝",
};
static const char kBannerCredit[] = "by the orvik contributors  ";
static const char kFooterCredit[] = " - by the orvik contributors";
static const char kRowBlanks[] = "                                  "; // 34

void PrintHeader(const char* title)
{
    // Clearing has to come first, or it would wipe the banner.
    ClearConsole();
    std::string rows;
    rows.append(kLogo[0]).append(kRowBlanks).append("\n");
    rows.append(kLogo[1]).append("     ** ").append(title).append(" **");
    rows.append(21, ' ').append("\n");
    rows.append(kLogo[2]).append(kRowBlanks).append("\n");
    rows.append(kLogo[3]).append("  ").append(kBannerCredit).append("  \n");
    WriteStdout(rows.c_str());
    PrintLine();
}

void PrintLine()
{
    const std::string line = std::string(kSeparatorWidth, '-') + "\n";
    WriteStdout(line.c_str());
}

void PrintFooter()
{
    const std::string footer = std::string(kTitle) + kFooterCredit + "\n\n";
    WriteStdout(footer.c_str());
}

void PrintUsage(const char* const* lines, std::size_t count)
{
    std::string screen;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = lines[i];
        // resize cuts as well as pads: an empty line becomes 79 blanks, and a line longer than 79
        // bytes would lose its end.
        line.resize(kUsageWidth, ' ');
        screen.append(line).append("\n");
    }
    WriteStdout(screen.c_str());
    EndProcess(kExitUsage);
}

void RunCommandLine(int argc, char** argv, const Option* options, std::size_t optionCount,
                    const char* const* usage, std::size_t usageLines)
{
    // The banner comes first, before any argument is looked at.
    PrintHeader(kTitle);
    // The program name, archive and option word make three, so "orvik x.dat" (argc 2) stops here
    // and argv[2] is present below.
    if (argc < 3) {
        PrintUsage(usage, usageLines);
    }
    const int count = argc - 3;
    for (std::size_t i = 0; i < optionCount; ++i) {
        const Option& option = options[i];
        if (std::strcmp(argv[2], option.word) != 0) {
            continue;
        }
        // A negative maxArgs skips the upper check. For "orvik x.dat /s a b", argc is 5 and count
        // 2, which passes limits of 1 and -1.
        if (count < option.minArgs || (option.maxArgs >= 0 && count > option.maxArgs)) {
            PrintUsage(usage, usageLines);
        }
        // The command may end the process itself, in which case the closing screens below are not
        // printed here.
        option.run(argv[1], argv + 3, count);
        PrintLine();
        PrintFooter();
        EndProcess(kExitFinished);
    }
    // Reached only when no row's word equals argv[2]; the comparison is case-sensitive, so "/A"
    // ends up here.
    PrintUsage(usage, usageLines);
}
