// The words of the kinds, and the one way the core fills an Error and tells
// the host's progress.
#include "orvik/error.h"

#include <cerrno>

#include "fail.h"

namespace orvik {

const char* GetKindWord(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::kOpen:
        return "open";
    case ErrorKind::kRead:
        return "read";
    case ErrorKind::kWrite:
        return "write";
    case ErrorKind::kPack:
        return "pack";
    case ErrorKind::kReplace:
        return "replace";
    case ErrorKind::kStopped:
        // The host asked for the stop: nothing failed to finish.
        return "go on, stopped at";
    }
    return "use";
}

bool Fail(Error* error, ErrorKind kind, const char* subject, int systemError)
{
    if (error != nullptr) {
        error->kind = kind;
        // Copies the characters, so `subject` must not be null here.
        error->subject = subject;
        error->systemError = systemError;
    }
    return false;
}

bool FailSystem(Error* error, ErrorKind kind, const char* subject)
{
    // errno is read before Fail runs, whose string copy may allocate and change it.
    return Fail(error, kind, subject, errno);
}

bool ReportProgress(const Progress* progress, const ProgressEvent& event)
{
    return progress == nullptr || progress->report == nullptr ||
           progress->report(progress->context, event);
}

} // namespace orvik
