// How the library reports a failure: every call that can fail returns false
// (or nullptr) and fills an Error the caller passes, which says what failed,
// on which file or member, and the system's error number where there is one.
// The library never ends the process, prints or throws; what to make of a
// failure is the caller's.
#pragma once

#include <string>

#include "orvik/export.h"

namespace orvik {

// What failed. The programs turn each into their words: "Can't open",
// "Can't read", "Can't write", "Can't pack", "Can't replace".
enum class ErrorKind {
    kOpen,    // a file or a member is not there, or is not what it must be
    kRead,    // bytes that must be there could not be read
    kWrite,   // bytes could not be written, or a file may not be changed
    kPack,    // a file cannot become a member
    kReplace, // a member cannot be replaced in place
    kStopped, // the host's progress callback asked the operation to stop
};

struct Error {
    ErrorKind kind = ErrorKind::kOpen;
    // The path or the member's name the failure concerns, as it was given.
    std::string subject;
    // errno (on Windows the C library's errno too) where a system call
    // failed; 0 where the bytes themselves are at fault.
    int systemError = 0;
};

// The programs' verb for `kind`: "open", "read", "write", "pack", "replace"
// (and "go on, stopped at" for kStopped, which the programs never meet), so
// that "can't %s %s" with the subject reads true for every kind.
ORVIK_API const char* GetKindWord(ErrorKind kind);

} // namespace orvik
