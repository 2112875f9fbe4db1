// How the core's functions answer their caller: the Error they fill and
// the progress they tell; not installed.
#pragma once

#include "orvik/error.h"
#include "orvik/progress.h"

namespace orvik {

// Fills `error`, when given, with `kind`, `subject` and `systemError`, and
// returns false, so that a failing call ends in `return Fail(...)`.
bool Fail(Error* error, ErrorKind kind, const char* subject, int systemError = 0);

// Fail with the errno of the system call that just failed.
bool FailSystem(Error* error, ErrorKind kind, const char* subject);

// Tells `progress` of `event`, when there is a callback: its answer, true
// (go on) when there is none.
bool ReportProgress(const Progress* progress, const ProgressEvent& event);

} // namespace orvik
