// orvik: takes DAT archives apart.
#include <iterator>

#include "extract.h"
#include "platform.h"
#include "screens.h"

// Turns one command line into one unpacking job on an archive. main prepares the process, fetches
// the arguments and hands them with the option table to RunCommandLine, which checks the argument
// count and calls the matching Run function. RunCommandLine ends the process itself, so main has
// nothing after it.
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
    WriteNameList(archive, args[0]);
}

// The argument limits are enforced before a command runs, so RunReport and RunList can use args[0]
// unchecked. "orvik x.dat /n a b" still runs, as -1 lifts the upper limit and RunAll ignores both.
static const Option kOptions[] = {
    {"/a", 1, 1, RunReport},
    {"/n", 0, -1, RunAll},
    {"/s", 1, -1, RunSelected},
    {"/l", 1, 1, RunList},
};

int main(int argc, char** argv)
{
    PrepareProcess();
    argv = GetArguments(&argc, argv);
    RunCommandLine(argc, argv, kOptions, std::size(kOptions), kUsage, std::size(kUsage));
}
