// orvikfs: mounts a DAT archive as a directory, read-only or writable.
#include <cstring>
#include <iterator>

#include "fatal.h"
#include "mount.h"
#include "platform.h"
#include "screens.h"

static const char* const kUsage[] = {
    " orvikfs <dat file> <mount point> [-f] [-o options]",
    "",
    " <dat file>",
    "            Name of the DAT file you want to mount",
    "",
    " <mount point>",
    "            Directory where its files appear until you unmount it with:",
    "            fusermount3 -u <mount point>",
    "",
    " <option>",
    "     -f     Stay in the foreground; Ctrl-C unmounts",
    "",
    "     -o     Mount with the FUSE options given, separated by commas",
    "            (allow_other, ...); max_threads=N serves the mount from N",
    "            threads, 1 to 64 (default 4); rw lets programs change the",
    "            archive, committed at sync, at unmount and once no change",
    "            has come for commit_delay=SECONDS (default 1; 0 commits at",
    "            every close); passthrough=off takes every write through",
    "            the daemon, as a mount without root's rights does",
    "",
};

// A mount that works prints nothing, like mount(8): only a mistyped command
// line gets the banner, with the usage screen, as the other programs show it.
[[noreturn]] static void ShowUsage()
{
    PrintHeader(kTitle);
    PrintUsage(kUsage, std::size(kUsage));
}

// False for any command line but the two paths with "-f" and "-o OPTIONS"
// (or "-oOPTIONS") among or after them.
static bool ParseCommandLine(int argc, char** argv, MountRequest* request)
{
    int paths = 0;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (std::strcmp(word, "-f") == 0) {
            request->foreground = true;
        } else if (std::strcmp(word, "-o") == 0) {
            if (i + 1 == argc || argv[i + 1][0] == '\0') {
                return false;
            }
            request->options.emplace_back(argv[++i]);
        } else if (std::strncmp(word, "-o", 2) == 0) {
            request->options.emplace_back(word + 2);
        } else if (word[0] == '-' || word[0] == '\0' || paths == 2) {
            return false;
        } else if (paths++ == 0) {
            request->archive = word;
        } else {
            request->mountpoint = word;
        }
    }
    return paths == 2;
}

int main(int argc, char** argv)
{
    PrepareProcess();
    MountRequest request{nullptr, nullptr, false, {}};
    if (!ParseCommandLine(argc, argv, &request)) {
        ShowUsage();
    }
    const int status = ServeArchive(request);
    if (status == kExitUsage) {
        ShowUsage();
    }
    EndProcess(status);
}
