// The end of every run, the same on every platform.
#include "platform.h"

#include <cstdio>
#include <cstdlib>

void EndProcess(int status)
{
    DiscardPendingReplacement();
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed || std::ferror(stdout) != 0) {
        status = 1;
    }
#ifdef ORVIK_FUZZ
    // The one seam of the fuzz build: a fatal report ends the current input.
    throw ProcessEnd{status};
#else
    std::exit(status);
#endif
}
