// The core's stream toolkit: opening an archive as a stream, the directory
// walk on it, the member lookup and the entry writer. Every call returns
// false (or nullptr) and fills the caller's Error, which may be nullptr; for
// the core's sources and the tests, never installed nor exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "orvik/error.h"
#include "orvik/format.h"
#include "orvik/progress.h"

namespace orvik {

// Writes the 16-bit `value`, low byte first; kWrite with `path` on failure.
[[nodiscard]] bool WriteInt(std::FILE* stream, std::int16_t value, const char* path, Error* error);

// Opens the archive `path`, for reading or (ForUpdate) for reading and
// writing, and proves it one before the caller creates or truncates
// anything: a regular file (links followed, a FIFO never waited on), else
// kOpen with `path`; holding its count and the whole directory the count
// promises (2 + 27 * count bytes; 2 for a count of 0 or below), else kRead
// with `path`. The stream stands at the start. OpenArchive holds a shared
// lock on it, and ForUpdate an exclusive one, until the stream is closed
// (OpenLockedFile: each waits for a writer that holds it, then opens what it
// left in place); Unlocked takes none, and so never holds a writer off nor
// waits for one. A lock that this process holds itself, so that the wait
// could never end, is refused: kOpen with EDEADLK (kWrite for ForUpdate and
// ForRewrite). Close a locked stream with CloseFile, which lets the
// process's record of the lock go too. nullptr on failure, nothing left
// open. Those given a `progress` tell it of their wait for the lock
// (Step::kWait), and give the wait up when it answers false: kStopped with
// `path`.
[[nodiscard]] std::FILE* OpenArchive(const char* path, Error* error);
[[nodiscard]] std::FILE* OpenArchive(const char* path, const Progress* progress, Error* error);
[[nodiscard]] std::FILE* OpenArchiveForUpdate(const char* path, Error* error);
[[nodiscard]] std::FILE* OpenArchiveForUpdate(const char* path, const Progress* progress,
                                              Error* error);
[[nodiscard]] std::FILE* OpenArchiveUnlocked(const char* path, Error* error);
// OpenArchive without the proof, for the Archive handle, whose read of the
// count and the directory proves it.
[[nodiscard]] std::FILE* OpenArchiveUnproved(const char* path, const Progress* progress,
                                             Error* error);

// Opens the archive `path` as OpenArchiveForUpdate does, for a run that
// replaces it whole with CommitReplacement: one the user could open but not
// write is kWrite with `path`, as is one with other hard links, which would
// go on naming the old bytes.
[[nodiscard]] std::FILE* OpenArchiveForRewrite(const char* path, Error* error);
[[nodiscard]] std::FILE* OpenArchiveForRewrite(const char* path, const Progress* progress,
                                               Error* error);

// Flushes and closes `stream`; a failure of either is kWrite with `path`.
// The stream is closed either way.
[[nodiscard]] bool CloseFile(std::FILE* stream, const char* path, Error* error);

// Directory walk from the current position of `archive`: the count, then
// each entry in field order. A short read is kRead with the archive's path.
[[nodiscard]] bool ReadEntryCount(std::FILE* archive, const char* path, std::int16_t* count,
                                  Error* error);
[[nodiscard]] bool ReadEntry(std::FILE* archive, const char* path, DirectoryEntry* entry,
                             Error* error);
// Member lookup: reads the count and walks the directory from the current
// position of `archive` (its start, for a stream just opened), and stops
// just after the first entry named exactly `name`, setting `count` to the
// count read. No match is kOpen with `name`.
[[nodiscard]] bool FindMember(std::FILE* archive, const char* path, const char* name,
                              DirectoryEntry* entry, std::int16_t* count, Error* error);

// Writes one directory entry in field order (27 bytes); kWrite with `path`
// on failure.
[[nodiscard]] bool WriteEntry(std::FILE* archive, const char* path, const DirectoryEntry& entry,
                              Error* error);

} // namespace orvik
