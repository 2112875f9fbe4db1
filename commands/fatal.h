// The programs' one fatal path: a failure the core returns, or one a command
// finds itself, becomes the single "ERROR:" line of the run, and the process
// ends. Every call here ends the run; not part of the installed interface.
#pragma once

#include <cstdio>

#include "orvik/error.h"

// Prints "ERROR: Can't WORD SUBJECT" on standard output (the subject with
// every control byte shown as "?"), after the progress text of the failing
// member already on the line, and ends the process with kExitError.
[[noreturn]] void ExitWithError(const orvik::Error& error);

// ExitWithError with a failure the command found: `name` is the subject.
[[noreturn]] void ExitCantOpen(const char* name);    // "ERROR: Can't open %s"
[[noreturn]] void ExitCantReplace(const char* name); // "ERROR: Can't replace %s"
[[noreturn]] void ExitCantRead(const char* name);    // "ERROR: Can't read %s"
[[noreturn]] void ExitCantWrite(const char* name);   // "ERROR: Can't write %s"
[[noreturn]] void ExitCantPack(const char* name);    // "ERROR: Can't pack %s"

// Ends the run with `error` unless `done`.
void MustSucceed(bool done, const orvik::Error& error);

// Opens the regular file `path` for a mount, which holds no lock on it (so
// that it never holds a writer off), a FIFO never waited on; ends the run
// with "Can't open" on failure. Its directory is proved where it is read
// (BuildTable).
std::FILE* MustOpenArchiveUnlocked(const char* path);
