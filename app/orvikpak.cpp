// orvikpak: builds DAT archives and replaces their members in place.
#include <cstring>

#include "pack.h"
#include "platform.h"
#include "screens.h"

static const char* const kUsage[] = {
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
};

[[noreturn]] static void PrintHelp()
{
    PrintUsage(kUsage, sizeof kUsage / sizeof kUsage[0]);
}

static void RunCreate(const char* archive, char* const* args, int)
{
    CreateArchive(archive, args[0]);
}

static void RunReplace(const char* archive, char* const* args, int count)
{
    for (int i = 0; i < count; ++i) {
        FindAndPack(archive, args[i]);
    }
}

namespace {
struct Option {
    const char* word;
    int minArgs;
    int maxArgs; // -1: any number
    void (*run)(const char* archive, char* const* args, int count);
};
} // namespace

static const Option kOptions[] = {
    {"/c", 1, 1, RunCreate},
    {"/r", 1, -1, RunReplace},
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
