// Checking an archive as `orvikpak /t` does: every entry's first problem,
// what the format allows but the builder never writes (the notes), and the
// bytes that belong to no entry, returned instead of printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvik/error.h"
#include "orvik/export.h"
#include "orvik/progress.h"
#include "orvik/reader.h"

namespace orvik {

// An entry's first problem, in the order they are looked for.
enum class Problem {
    kNone,
    kBadName,      // its name cannot be a file name (IsPlainFileName)
    kNegative,     // a negative size or offset
    kPastEnd,      // its bytes run past the end of the archive
    kInDirectory,  // its bytes lie in the count or the directory
    kRepeatedName, // an earlier entry has its name (`other`)
    kSharedBytes,  // an earlier entry (`other`) holds some of its bytes
    kUnreadable,   // its bytes cannot be read
};

// The problem that keeps extraction from `entry` in an archive of `length`
// bytes, the first of kBadName, kNegative and kPastEnd, or kNone for one
// extraction accepts. Bytes in the directory are extracted as they are.
ORVIK_API Problem GetExtractionProblem(const DirectoryEntry& entry, std::int64_t length);

// Bytes that no entry holds, from `begin` up to `end`, which follow the
// bytes of entry `after` (-1: those of the count and the directory).
struct Gap {
    int after;
    std::int64_t begin;
    std::int64_t end;
};

// What was found of one entry.
struct EntryCheck {
    Problem problem;
    int other; // the earlier entry a problem names, from 0, or -1
    // The notes: a tag other than kEntryTag, a size copy unlike the size,
    // bytes other than NUL after the name in its field, and the first
    // earlier entry whose bytes lie after this one's (out of directory
    // order), or -1.
    bool oddTag;
    bool oddSizeCopy;
    bool nameTail;
    int ahead;
};

struct CheckReport {
    // The count is negative: 0x8000 and up mean no entries, which no
    // builder writes. A problem of its own.
    bool negativeCount = false;
    std::vector<EntryCheck> entries;
    // In the order of the entries they follow, those after the directory
    // first; each is a note.
    std::vector<Gap> gaps;
    std::int64_t looseBytes = 0;
    int problems = 0;
    int notes = 0;
};

// What `orvikpak /t` prints of entry `index` of `entries`, which the check
// found as `check`: its problem's words first ("OK" for none), then each of
// its notes', in the order /t prints them, every name in them as
// MakePrintableName shows it.
ORVIK_API std::vector<std::string> DescribeEntryCheck(const std::vector<DirectoryEntry>& entries,
                                                      std::size_t index, const EntryCheck& check);

// Told as the check goes: before entry `index` is checked (`done` false),
// when the report already holds everything but the entries' checks, and
// once it is (`done` true). Returns false to stop the check.
struct CheckWatch {
    bool (*entry)(void* context, const CheckReport& report, std::size_t index, bool done);
    void* context;
};

// Checks every entry of `archive` and reads every sound member's bytes
// once, with `progress` told of each member's reading, and fills `report`.
// A member whose bytes cannot be read is its problem, not a failure: the
// only failure is a stop asked by `watch` or `progress` (kStopped with the
// archive's path).
[[nodiscard]] ORVIK_API bool CheckArchive(const Archive& archive, CheckReport* report,
                                          const CheckWatch* watch, const Progress* progress,
                                          Error* error);

} // namespace orvik
