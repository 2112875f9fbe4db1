// What the process layer does the same on every platform: the record of
// the percentage on screen, and the end of every run.
#include "process.h"

#include <cstdio>
#include <cstdlib>

#include "console.h"
#include "files.h"

// The percentage on screen, for WriteStdout to erase; with what each
// platform's MarkProgressPosition keeps for its handler, the one record of
// it (console.h).
static ShownPercentage gShownPercentage{nullptr, nullptr, 0};

void MarkCopyProgress(const ShownPercentage* shown)
{
    gShownPercentage = shown != nullptr ? *shown : ShownPercentage{nullptr, nullptr, 0};
    MarkProgressPosition(shown != nullptr ? shown->columns : 0);
}

void EraseShownPercentage()
{
    const ShownPercentage shown = gShownPercentage;
    if (shown.erase != nullptr) {
        shown.erase(shown.context);
    }
}

void EndProcess(int status)
{
    DiscardPendingReplacement();
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed || std::ferror(stdout) != 0) {
        status = kExitError;
    }
    std::exit(status);
}
