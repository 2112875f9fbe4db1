// orvikpak: builds DAT archives, replaces their members in place, and views,
// tests, updates and deletes members.
#include <iterator>

#include "manage.h"
#include "pack.h"
#include "platform.h"
#include "screens.h"

// Maps each option word to one job that builds, changes or inspects an archive. main passes the
// option table to RunCommandLine, which picks the row, checks the argument count and calls the Run
// function with the archive path and the remaining words. A Run function that returns is followed
// by the closing screens and the finished status, so one that needs another status has to end the
// process itself.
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
    "     /v     View the DAT file: the size, offset and name of every member",
    "",
    "     /t     Test the DAT file: check every entry and read every member",
    "",
    "     /u     Update the files ARG1, ARG2, ... in the DAT file with the files of",
    "            the same names in the current directory, whatever their lengths;",
    "            a name the DAT file lacks is added as its last member",
    "",
    "     /d     Delete the files ARG1, ARG2, ... from the DAT file",
    "",
};

static void RunCreate(const char* archive, char* const* args, int)
{
    CreateArchive(archive, args[0]);
}

static void RunReplace(const char* archive, char* const* args, int count)
{
    // Each name is a separate call, made in command-line order, so a name given twice is processed
    // twice.
    for (int i = 0; i < count; ++i) {
        FindAndPack(archive, args[i]);
    }
}

static void RunView(const char* archive, char* const*, int)
{
    ViewArchive(archive);
}

// A problem found is a run that ends with status 1 after the usual screens.
static void RunTest(const char* archive, char* const*, int)
{
    // Returning from here would end the run with kExitFinished, so the failing case prints the
    // separator and footer itself before it exits.
    if (TestArchive(archive) > 0) {
        PrintLine();
        PrintFooter();
        EndProcess(kExitError);
    }
}

static void RunUpdate(const char* archive, char* const* args, int count)
{
    // The whole list goes over in one call, unlike /r, which goes name by name.
    UpdateMembers(archive, args, count);
}

static void RunDelete(const char* archive, char* const* args, int count)
{
    DeleteMembers(archive, args, count);
}

// Both limits count the words after the option. /v and /t allow none, so "orvikpak x.dat /v a"
// gets the usage screen; /c takes exactly one, which RunCreate relies on for args[0].
static const Option kOptions[] = {
    {"/c", 1, 1, RunCreate}, {"/r", 1, -1, RunReplace}, {"/v", 0, 0, RunView},
    {"/t", 0, 0, RunTest},   {"/u", 1, -1, RunUpdate},  {"/d", 1, -1, RunDelete},
};

int main(int argc, char** argv)
{
    PrepareProcess();
    argv = GetArguments(&argc, argv);
    RunCommandLine(argc, argv, kOptions, std::size(kOptions), kUsage, std::size(kUsage));
}
