// The percentage of a long copy, after the progress text on a terminal; the
// same on every platform.
#include <algorithm>
#include <cstdio>

#include "console.h"
#include "process.h"

// How long a copy runs before its percentage appears, and the least time
// between two drawings of it, in milliseconds.
static const std::int64_t kProgressDelay = 500;
static const std::int64_t kRedrawInterval = 100;
// The percentage takes four columns ("  7%", "100%") and is drawn over and
// erased with backspaces and blanks, which every terminal and the Windows
// console take: the line is left exactly as it was, for "DONE" or an ERROR
// text to follow. Two more columns stay free after it, for the "^C" a
// terminal echoes when the user interrupts, so that the cursor never reaches
// the last column: there a terminal without reverse wrap (xterm) waits to
// wrap, and backspaces from it fall one column short. Where the row has less
// room, nothing is drawn.
static const int kProgressRoom = 6;
static const char kBack[] = "\b\b\b\b";
static const char kErase[] = "\b\b\b\b    \b\b\b\b";

// The state of the one console a process has, and of the one copy a run
// makes at a time, so it lives at file scope like the console itself:
// WriteStdout must erase a percentage that is on screen before any text,
// whoever prints it.
static bool gEnabled = false;
// The copy under way; a total of 0 when there is none, or no terminal.
static std::int64_t gTotal = 0;
static std::int64_t gDone = 0;
static std::int64_t gStart = 0;
// When the percentage was last drawn or found not to fit, 0 before.
static std::int64_t gDrawn = 0;
// The percentage on screen, -1 when none is.
static int gShown = -1;

void EnableCopyProgress()
{
    gEnabled = true;
}

void BeginCopyProgress(std::int64_t total)
{
    EndCopyProgress();
    if (!gEnabled || total <= 0) {
        return;
    }
    gTotal = total;
    gDone = 0;
    gDrawn = 0;
    gStart = GetMonotonicMilliseconds();
}

void AdvanceCopyProgress(std::int64_t count)
{
    if (gTotal == 0) {
        return;
    }
    gDone += count;
    const std::int64_t now = GetMonotonicMilliseconds();
    if (now - gStart < kProgressDelay || (gDrawn != 0 && now - gDrawn < kRedrawInterval)) {
        return;
    }
    const int percent = static_cast<int>(std::min(gDone, gTotal) * 100 / gTotal);
    if (percent == gShown) {
        return;
    }
    if (GetConsoleRoom() < kProgressRoom) {
        // Too narrow a terminal, or one made so since the last drawing; it
        // is looked at again at the pace of the drawings.
        EraseCopyProgress();
        gDrawn = now;
        return;
    }
    if (gShown < 0) {
        MarkCopyProgress(true);
    }
    char text[16];
    static_cast<void>(
        std::snprintf(text, sizeof text, "%s%3d%%", gShown >= 0 ? kBack : "", percent));
    WriteTerminalText(text);
    gShown = percent;
    gDrawn = now;
}

void EraseCopyProgress()
{
    if (gShown < 0) {
        return;
    }
    gShown = -1;
    WriteTerminalText(kErase);
    MarkCopyProgress(false);
}

void EndCopyProgress()
{
    EraseCopyProgress();
    gTotal = 0;
}
