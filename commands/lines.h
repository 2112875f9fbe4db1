// The progress lines of the commands that write archives, printed from the
// core's progress events.
#pragma once

#include "orvik/progress.h"
#include "progress.h"

// "VERB NAME ... " when the work on a member begins and "DONE" when it
// ends ("Adding" for a member added, `updateVerb` for one put in place of
// the member of its name, "Deleting" for one dropped); a stretch of kept
// members shows only its percentage, which every event feeds.
class ProgressLines {
  public:
    explicit ProgressLines(const char* updateVerb = "Updating")
        : updateVerb_(updateVerb), progress_{Report, this}
    {
    }
    ProgressLines(const ProgressLines&) = delete;
    ProgressLines& operator=(const ProgressLines&) = delete;
    const orvik::Progress* Get() const
    {
        return &progress_;
    }

  private:
    static bool Report(void* context, const orvik::ProgressEvent& event);
    PercentageFeed feed_;
    const char* updateVerb_;
    orvik::Progress progress_;
};
