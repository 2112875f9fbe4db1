// The rules every file packed into an archive passes, whether a whole
// archive is built from a list or one is rewritten with new members; not
// part of the installed interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

// How many bytes of a member extraction and building move at a time.
constexpr int kTransferSize = 32767;

// True for a name that extraction could write back and that fits the name
// field: at most 12 bytes (an 8.3 name, which always leaves the field a
// terminating NUL), `length` of them with no NUL among them.
bool IsBuildableName(const char* name, std::size_t length);

// The length of the regular file `fileName` (GetFileSize), and its identity
// when `id` is given. A length the size field cannot hold is
// PackError(fileName), before anything of the file is written. Does not
// return on failure.
std::int64_t MeasureFile(const char* fileName, FileId* id = nullptr);
