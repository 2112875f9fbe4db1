// orvik: takes DAT archives apart.
#include <cstring>

#include "extract.h"
#include "platform.h"
#include "screens.h"

static const char* const kUsage[] = {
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

[[noreturn]] static void PrintHelp()
{
    PrintUsage(kUsage, sizeof kUsage / sizeof kUsage[0]);
}

static void RunReport(const char* archive, char* const* args, int)
{
    UnpackReport(archive, args[0]);
}

static void RunAll(const char* archive, char* const*, int)
{
    Unpack(archive);
}

static void RunSelected(const char* archive, char* const* args, int count)
{
    for (int i = 0; i < count; ++i) {
        FindAndExtract(archive, args[i]);
    }
}

static void RunList(const char* archive, char* const* args, int)
{
    UnpackList(archive, args[0]);
}

namespace {
struct Option {
    const char* word;
    int minArgs;
    int maxArgs; // -1: any number, the extra ones ignored
    void (*run)(const char* archive, char* const* args, int count);
};
} // namespace

static const Option kOptions[] = {
    {"/a", 1, 1, RunReport},
    {"/n", 0, -1, RunAll},
    {"/s", 1, -1, RunSelected},
    {"/l", 1, 1, RunList},
};

int main(int argc, char** argv)
{
    PrepareProcess();
    PrintHeader(kTitle);
    if (argc < 3) {
        PrintHelp();
    }
    const int count = argc - 3;
    for (const Option& option : kOptions) {
        if (std::strcmp(argv[2], option.word) != 0) {
            continue;
        }
        if (count < option.minArgs || (option.maxArgs >= 0 && count > option.maxArgs)) {
            PrintHelp();
        }
        option.run(argv[1], argv + 3, count);
        PrintLine();
        PrintFooter();
        EndProcess(0);
    }
    PrintHelp();
}
