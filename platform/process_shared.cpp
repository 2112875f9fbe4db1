// What the process layer does the same on every platform: the end of every
// run.
#include "process.h"

#include <cstdio>
#include <cstdlib>

#include "files.h"

void EndProcess(int status)
{
    DiscardPendingReplacement();
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed || std::ferror(stdout) != 0) {
        status = kExitError;
    }
    std::exit(status);
}
