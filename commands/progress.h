// The progress lines the commands print on standard output, one per member:
// "VERB %13s ... " before its work, then "DONE" or the ERROR text that
// completes the line.
#pragma once

#include <cstdint>

#include "orvik/progress.h"

// Prints "VERB %13s ... " with `name` right-aligned in 13 columns, each
// control byte shown as "?".
void PrintProgress(const char* verb, const char* name);

// Completes a progress line: "DONE" and a line end.
void PrintDone();

// The percentage of the long copies a core call makes, fed by the events of
// its progress callback: one object per call that reports, since the events
// count bytes done and the percentage counts bytes added.
class PercentageFeed {
  public:
    PercentageFeed() : progress_{Report, this}
    {
    }
    PercentageFeed(const PercentageFeed&) = delete;
    PercentageFeed& operator=(const PercentageFeed&) = delete;
    const orvik::Progress* Get() const
    {
        return &progress_;
    }

  private:
    static bool Report(void* context, const orvik::ProgressEvent& event);
    orvik::Progress progress_;
    std::int64_t done_ = 0;
};
