// What is the same on every platform: file identities compared, and the
// end of every run.
#include "platform.h"

#include <cstdio>
#include <cstdlib>

bool SameFile(FileId a, FileId b)
{
    return a.valid && b.valid && a.device == b.device && a.inode == b.inode;
}

bool IsOneOfFiles(FileId id, const FileId* files, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (SameFile(id, files[i])) {
            return true;
        }
    }
    return false;
}

void EndProcess(int status)
{
    DiscardPendingReplacement();
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed || std::ferror(stdout) != 0) {
        status = kExitError;
    }
#ifdef ORVIK_FUZZ
    // The one seam of the fuzz build: a fatal report ends the current input.
    throw ProcessEnd{status};
#else
    std::exit(status);
#endif
}
