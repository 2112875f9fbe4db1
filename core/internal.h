// The core's calls that take the file layer's identities: for the rooms of
// this tree (the programs' layer), not installed nor exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "files.h"
#include "orvik/error.h"
#include "orvik/progress.h"

namespace orvik {

// The length of the regular file at `path`, links followed, and its identity
// when `id` is given. What is not there or not a regular file is kOpen with
// `path`, found without waiting on a FIFO; a length that cannot be taken is
// kRead with `path`.
[[nodiscard]] bool GetFileSize(const char* path, std::int64_t* size, Error* error,
                               FileId* id = nullptr);

// Copies the member of `size` bytes at `offset` of `archive` into the file
// `outName` in `directory` (the current one when nullptr), created as
// CreateMemberFile creates it: never through a link, never onto one of the
// `keepCount` files in `keep`. Reads at positions only, so the stream and
// any directory bytes it buffers stay where they are. A name that is not
// plain is kOpen with `outName`, as is a file that cannot be created; a
// `directory` that is not there or is not one is kOpen with `directory`; a
// negative size or offset, or bytes that end early, are kRead with
// `outName` (the file then holds exactly the bytes that exist); a write is
// kWrite with `outName`, as is a member longer than the file-size limit
// (EFBIG, before the file is made); `progress` asking to stop is kStopped,
// and the file is removed then, as it is when `progress` throws.
[[nodiscard]] bool ExtractMember(std::FILE* archive, const char* outName, std::int32_t size,
                                 std::int32_t offset, const FileId* keep, std::size_t keepCount,
                                 const Progress* progress, Error* error,
                                 const char* directory = nullptr);

// OpenLockedFile for a call made for a host: while it waits for the lock
// that another run holds, `progress` (when given) is told kWait with `path`
// and `action`, and a false answer gives the wait up, returning nullptr with
// `*stopped` set (false otherwise) and nothing left open; what it throws is
// thrown on once nothing is left open.
[[nodiscard]] std::FILE* OpenLockedFile(const char* path, const char* mode, LockKind kind,
                                        const Progress* progress, Action action, bool* stopped);

} // namespace orvik
