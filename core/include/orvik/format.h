// The DAT archive format: a signed 16-bit entry count, then that many 27-byte
// directory entries, then the members' bytes. All integers are little-endian.
// The rules every reader and writer of the format shares: an entry's fields,
// where its bytes may lie, and which names may become files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvik/export.h"

namespace orvik {

// A directory entry's fields, each at its offset in the entry's 27 bytes:
// tag, a copy of the size, the size, the name, the offset.
constexpr int kTagFieldOffset = 0;
constexpr int kTagFieldSize = 2;
constexpr int kSizeCopyFieldOffset = 2;
constexpr int kSizeFieldSize = 4;
constexpr int kSizeFieldOffset = 6;
constexpr int kNameFieldOffset = 10;
constexpr int kNameFieldSize = 13;
constexpr int kOffsetFieldOffset = 23;
constexpr int kOffsetFieldSize = 4;
constexpr int kEntrySize = 27;
static_assert(kSizeCopyFieldOffset == kTagFieldOffset + kTagFieldSize &&
                  kSizeFieldOffset == kSizeCopyFieldOffset + kSizeFieldSize &&
                  kNameFieldOffset == kSizeFieldOffset + kSizeFieldSize &&
                  kOffsetFieldOffset == kNameFieldOffset + kNameFieldSize &&
                  kEntrySize == kOffsetFieldOffset + kOffsetFieldSize,
              "a directory entry's fields follow each other in its 27 bytes");

// The tag the builder writes into every entry; readers skip it.
constexpr std::int16_t kEntryTag = 5;
// The most entries the signed 16-bit count can promise.
constexpr int kMaxEntryCount = 32767;
// The largest size or offset a signed 32-bit field holds.
constexpr std::int64_t kMaxFieldValue = 0x7FFFFFFF;

// The first byte after the count and the directory of `count` entries; 2
// for a count of 0 or below, which promises no entries.
constexpr std::int64_t DirectoryEnd(std::int64_t count)
{
    return 2 + std::int64_t{kEntrySize} * (count > 0 ? count : 0);
}

// One directory entry's fields. The name buffer has one byte more than the
// field, so that a 13-character name is still a C string.
struct DirectoryEntry {
    std::int16_t tag;
    std::int32_t sizeCopy;
    std::int32_t size;
    char name[kNameFieldSize + 1];
    std::int32_t offset;
};

// The fields of the entry whose 27 bytes, as stored, start at `bytes`; the
// name is the field's bytes up to its first NUL.
ORVIK_API void DecodeEntry(const unsigned char* bytes, DirectoryEntry* entry);

// Where an entry's bytes lie: in the data after the directory (or nowhere,
// for an empty member, whose offset may point anywhere), at a negative size
// or offset, past the end of the archive, or in the count or the directory.
enum class Bounds { kInside, kNegative, kPastEnd, kInDirectory };

// The bounds of `entry` in an archive of `length` bytes whose data begins at
// `dataStart` (DirectoryEnd of its count), looked for in the order of
// Bounds: the one rule every reader of the format applies.
ORVIK_API Bounds CheckBounds(const DirectoryEntry& entry, std::int64_t dataStart,
                             std::int64_t length);

// False for a name that must never be used as a path: empty, "." or "..",
// or holding "\", "/", ":" or a control byte (0x01 to 0x1F, 0x7F), and a
// name the platform refuses (the device names of Windows and their like).
ORVIK_API bool IsPlainFileName(const char* name);

// The rules a member's name must meet to be written: a plain file name
// (IsPlainFileName) of 1 to 12 bytes, so that it fits the 13-byte field
// with its terminating NUL and extraction can write it back.
ORVIK_API bool IsBuildableName(const char* name);

// Copies `name` into `out` of `size` bytes (at least 1), cut to size - 1
// bytes and terminated, with every control byte shown as "?": the name as
// the console and the name lists show it.
ORVIK_API void MakePrintableName(const char* name, char* out, std::size_t size);

} // namespace orvik
