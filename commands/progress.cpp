// Progress lines.
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "console.h"
#include "fatal.h"
#include "platform.h"

// Long enough for any name a command shows in full.
static const std::size_t kShownName = 256;

void PrintProgress(const char* verb, const char* name)
{
    char shown[kShownName];
    orvik::MakePrintableName(name, shown, sizeof shown);
    char line[kShownName + 64];
    static_cast<void>(std::snprintf(line, sizeof line, "%s %13s ... ", verb, shown));
    WriteStdout(line);
}

void PrintDone()
{
    WriteStdout("DONE\n");
}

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

Percentage::~Percentage()
{
    Erase();
}

void Percentage::Begin(std::int64_t total)
{
    End();
    // Whoever's percentage is on screen, it is not this copy's.
    EraseShownPercentage();
    if (!IsTerminalOutput() || total <= 0) {
        return;
    }
    total_ = total;
    done_ = 0;
    drawn_ = 0;
    start_ = GetMonotonicMilliseconds();
}

void Percentage::Advance(std::int64_t count)
{
    if (total_ == 0) {
        return;
    }
    done_ += count;
    const std::int64_t now = GetMonotonicMilliseconds();
    if (now - start_ < kProgressDelay || (drawn_ != 0 && now - drawn_ < kRedrawInterval)) {
        return;
    }
    const int percent = static_cast<int>(std::min(done_, total_) * 100 / total_);
    if (percent == shown_) {
        return;
    }
    if (GetConsoleRoom() < kProgressRoom) {
        // Too narrow a terminal, or one made so since the last drawing; it
        // is looked at again at the pace of the drawings.
        Erase();
        drawn_ = now;
        return;
    }
    if (shown_ < 0) {
        const ShownPercentage shown{EraseShown, this, 4};
        MarkCopyProgress(&shown);
    }
    char text[16];
    static_cast<void>(
        std::snprintf(text, sizeof text, "%s%3d%%", shown_ >= 0 ? kBack : "", percent));
    WriteTerminalText(text, text + (shown_ >= 0 ? sizeof kBack - 1 : 0));
    shown_ = percent;
    drawn_ = now;
}

void Percentage::End()
{
    Erase();
    total_ = 0;
}

void Percentage::Erase()
{
    if (shown_ < 0) {
        return;
    }
    shown_ = -1;
    WriteTerminalText(kErase, "");
    MarkCopyProgress(nullptr);
}

void Percentage::EraseShown(void* context)
{
    static_cast<Percentage*>(context)->Erase();
}

// The note of a wait, and the one for a path whose letters the terminal
// may draw wider or narrower than a column each, or that leaves no room.
static const char kWaitingFor[] = "Waiting for %s, in use by another program ... ";
static const char kWaiting[] = "Waiting for another program ... ";
// The note never takes the row's last two columns, kept for the "^C" echo
// as the percentage keeps them.
static const int kEchoRoom = 2;

WaitNote::~WaitNote()
{
    Erase();
}

static bool IsPlainText(const char* text)
{
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < ' ' || *c > '~') {
            return false;
        }
    }
    return true;
}

void WaitNote::Show(const char* path)
{
    // Told again each time the wait wakes; the note stays as it is.
    if (shown_ > 0 || !IsTerminalOutput()) {
        return;
    }
    EraseShownPercentage();
    char text[kShownName + 64];
    int length = -1;
    if (IsPlainText(path) && std::strlen(path) < kShownName) {
        length = std::snprintf(text, sizeof text, kWaitingFor, path);
    }
    const int room = GetConsoleRoom() - kEchoRoom;
    if (length < 0 || length > room) {
        length = std::snprintf(text, sizeof text, "%s", kWaiting);
    }
    if (length <= 0 || length > room) {
        return;
    }
    const ShownPercentage shown{EraseShown, this, length};
    MarkCopyProgress(&shown);
    WriteTerminalText(text, text);
    shown_ = length;
}

void WaitNote::Erase()
{
    if (shown_ == 0) {
        return;
    }
    const std::string back(static_cast<std::size_t>(shown_), '\b');
    const std::string erase = back + std::string(static_cast<std::size_t>(shown_), ' ') + back;
    shown_ = 0;
    WriteTerminalText(erase.c_str(), "");
    MarkCopyProgress(nullptr);
}

void WaitNote::EraseShown(void* context)
{
    static_cast<WaitNote*>(context)->Erase();
}

bool WaitNote::Report(void* context, const orvik::ProgressEvent& event)
{
    if (event.step == orvik::Step::kWait) {
        static_cast<WaitNote*>(context)->Show(event.member);
    }
    return true;
}

void MustOpenShowingWait(const char* path, orvik::Archive* archive)
{
    // Not const: its callback changes it.
    WaitNote note;
    orvik::Error error;
    MustSucceed(archive->Open(path, note.Get(), &error), error);
}

bool PercentageFeed::Report(void* context, const orvik::ProgressEvent& event)
{
    auto* feed = static_cast<const PercentageFeed*>(context);
    switch (event.step) {
    case orvik::Step::kBegin:
        feed->done_ = 0;
        feed->percentage_.Begin(event.total);
        break;
    case orvik::Step::kBytes:
        feed->percentage_.Advance(event.done - feed->done_);
        feed->done_ = event.done;
        break;
    case orvik::Step::kEnd:
        feed->percentage_.End();
        break;
    case orvik::Step::kWait:
        feed->note_.Show(event.member);
        break;
    case orvik::Step::kPlan:
        // Each member's percentage is drawn on its own line.
        break;
    }
    return true;
}
