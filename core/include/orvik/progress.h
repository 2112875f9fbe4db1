// How a long operation tells the host how far it has come, and how the host
// asks it to stop: through a callback the host passes, never through output.
#pragma once

#include <cstdint>

namespace orvik {

// What an event tells: a member's bytes begin, more of them are done, or
// all of them are.
enum class Step { kBegin, kBytes, kEnd };

struct ProgressEvent {
    Step step;
    // The member whose bytes these are.
    const char* member;
    // Bytes of the member done so far, and its length.
    std::int64_t done;
    std::int64_t total;
};

// The host's callback and its context. `report` returns false to ask the
// operation to stop: it then returns kStopped, and leaves behind no file it
// was writing.
struct Progress {
    bool (*report)(void* context, const ProgressEvent& event);
    void* context;
};

} // namespace orvik
