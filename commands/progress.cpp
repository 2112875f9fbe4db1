// Progress lines.
#include "progress.h"

#include <cstdio>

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

bool PercentageFeed::Report(void* context, const orvik::ProgressEvent& event)
{
    auto* feed = static_cast<PercentageFeed*>(context);
    switch (event.step) {
    case orvik::Step::kBegin:
        feed->done_ = 0;
        BeginCopyProgress(event.total);
        break;
    case orvik::Step::kBytes:
        AdvanceCopyProgress(event.done - feed->done_);
        feed->done_ = event.done;
        break;
    case orvik::Step::kEnd:
        EndCopyProgress();
        break;
    }
    return true;
}
