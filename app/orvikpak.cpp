// orvikpak: builds DAT archives and replaces their members in place.
#include <iterator>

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

static const Option kOptions[] = {
    {"/c", 1, 1, RunCreate},
    {"/r", 1, -1, RunReplace},
};

int main(int argc, char** argv)
{
    PrepareProcess();
    argv = GetArguments(&argc, argv);
    RunCommandLine(argc, argv, kOptions, std::size(kOptions), kUsage, std::size(kUsage));
}
