// How the core's functions fill the caller's Error; not installed.
#pragma once

#include "orvik/error.h"

namespace orvik {

// Fills `error`, when given, with `kind`, `subject` and `systemError`, and
// returns false, so that a failing call ends in `return Fail(...)`.
bool Fail(Error* error, ErrorKind kind, const char* subject, int systemError = 0);

// Fail with the errno of the system call that just failed.
bool FailSystem(Error* error, ErrorKind kind, const char* subject);

} // namespace orvik
