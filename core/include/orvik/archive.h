// The DAT archive format, and reading and writing its fields, its directory
// and its name lists.
//
// An archive is a signed 16-bit entry count, then that many 27-byte directory
// entries, then the members' bytes. All integers are little-endian.
//
// Every function that can fail returns false (or nullptr) and fills the
// caller's Error, which may be nullptr when the caller does not need it;
// none ends the process, prints, or keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "orvik/error.h"
#include "orvik/export.h"
#include "orvik/progress.h"

namespace orvik {

// A directory entry's fields, in the order ReadEntry and WriteEntry know:
// tag, a copy of the size, the size, the name, the offset.
constexpr int kTagFieldSize = 2;
constexpr int kSizeFieldSize = 4;
constexpr int kNameFieldSize = 13;
constexpr int kOffsetFieldSize = 4;
constexpr int kEntrySize = 27;
static_assert(kTagFieldSize + 2 * kSizeFieldSize + kNameFieldSize + kOffsetFieldSize == kEntrySize,
              "a directory entry is 27 bytes");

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

// One directory entry, read into locals and acted on before the next one.
// The name buffer has one byte more than the field, so that a 13-character
// name is still a C string.
struct DirectoryEntry {
    std::int16_t tag;
    std::int32_t sizeCopy;
    std::int32_t size;
    char name[kNameFieldSize + 1];
    std::int32_t offset;
};

// Field readers. A stream that ends before the field does is kRead with
// `path`.
[[nodiscard]] ORVIK_API bool ReadInt(std::FILE* stream, const char* path, std::int16_t* value,
                                     Error* error);
[[nodiscard]] ORVIK_API bool ReadLong(std::FILE* stream, const char* path, std::int32_t* value,
                                      Error* error);
// Fills `buffer` with the raw 13-byte name field and terminates it.
[[nodiscard]] ORVIK_API bool ReadString(std::FILE* stream, const char* path,
                                        char (&buffer)[kNameFieldSize + 1], Error* error);

// Field writers. A failed write is kWrite with `path`.
[[nodiscard]] ORVIK_API bool WriteInt(std::FILE* stream, std::int16_t value, const char* path,
                                      Error* error);
[[nodiscard]] ORVIK_API bool WriteLong(std::FILE* stream, std::int32_t value, const char* path,
                                       Error* error);
// Writes `text` and NUL bytes up to 13 bytes in all; `text` has at most 13.
[[nodiscard]] ORVIK_API bool WriteString(std::FILE* stream, const char* text, const char* path,
                                         Error* error);

// Opens a file in binary mode for reading, or creates or truncates it for
// writing; nullptr and kOpen with the path as given on failure.
[[nodiscard]] ORVIK_API std::FILE* OpenFileRead(const char* path, Error* error);
[[nodiscard]] ORVIK_API std::FILE* OpenFileWrite(const char* path, Error* error);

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
[[nodiscard]] ORVIK_API std::FILE* OpenArchive(const char* path, Error* error);
[[nodiscard]] ORVIK_API std::FILE* OpenArchive(const char* path, const Progress* progress,
                                               Error* error);
[[nodiscard]] ORVIK_API std::FILE* OpenArchiveForUpdate(const char* path, Error* error);
[[nodiscard]] ORVIK_API std::FILE* OpenArchiveForUpdate(const char* path, const Progress* progress,
                                                        Error* error);
[[nodiscard]] ORVIK_API std::FILE* OpenArchiveUnlocked(const char* path, Error* error);

// Opens the archive `path` as OpenArchiveForUpdate does, for a run that
// replaces it whole with CommitReplacement: one the user could open but not
// write is kWrite with `path`, as is one with other hard links, which would
// go on naming the old bytes.
[[nodiscard]] ORVIK_API std::FILE* OpenArchiveForRewrite(const char* path, Error* error);
[[nodiscard]] ORVIK_API std::FILE* OpenArchiveForRewrite(const char* path, const Progress* progress,
                                                         Error* error);

// Flushes and closes `stream`; a failure of either is kWrite with `path`.
// The stream is closed either way.
[[nodiscard]] ORVIK_API bool CloseFile(std::FILE* stream, const char* path, Error* error);

// Moves `stream` to the absolute `position`; failure is kRead with `path`.
[[nodiscard]] ORVIK_API bool Seek(std::FILE* stream, std::int64_t position, const char* path,
                                  Error* error);
// The current position of `stream`; failure is kRead with `path`.
[[nodiscard]] ORVIK_API bool Tell(std::FILE* stream, const char* path, std::int64_t* position,
                                  Error* error);

// Directory walk from the current position of `archive`: the count, then
// each entry in field order. A short read is kRead with the archive's path.
[[nodiscard]] ORVIK_API bool ReadEntryCount(std::FILE* archive, const char* path,
                                            std::int16_t* count, Error* error);
[[nodiscard]] ORVIK_API bool ReadEntry(std::FILE* archive, const char* path, DirectoryEntry* entry,
                                       Error* error);
// The fields of the entry whose 27 bytes, as stored, start at `bytes`: what
// ReadEntry reads, for a caller that reads many entries at a time.
ORVIK_API void DecodeEntry(const unsigned char* bytes, DirectoryEntry* entry);

// Member lookup: reads the count and walks the directory from the current
// position of `archive` (its start, for a stream just opened), and stops
// just after the first entry named exactly `name`, setting `count` to the
// count read. No match is kOpen with `name`.
[[nodiscard]] ORVIK_API bool FindMember(std::FILE* archive, const char* path, const char* name,
                                        DirectoryEntry* entry, std::int16_t* count, Error* error);

// Writes one directory entry in field order (27 bytes); kWrite with `path`
// on failure.
[[nodiscard]] ORVIK_API bool WriteEntry(std::FILE* archive, const char* path,
                                        const DirectoryEntry& entry, Error* error);

// False for a name that must never be used as a path: empty, "." or "..",
// or holding "\", "/", ":" or a control byte, and a name the platform refuses
// (IsPlatformFileName: the device names of Windows and their like).
ORVIK_API bool IsPlainFileName(const char* name);

// True for the bytes no name may hold, since a terminal would act on them:
// 0x01 to 0x1F and 0x7F (0x00 ends a name).
ORVIK_API bool IsControlByte(char c);

// Copies `name` into `out` of `size` bytes (at least 1), cut to size - 1
// bytes and terminated, with every control byte shown as "?": the name as
// the console and the name lists show it.
ORVIK_API void MakePrintableName(const char* name, char* out, std::size_t size);

// Name lists, written: the count in decimal on the first line, then one
// line per name, each control byte written as "?" so that a name holding a
// line end is still one line. Every line ends in CR LF wherever the list is
// written, since it is a stored format that the builder reads back. A
// failure is kWrite with `listPath`.
[[nodiscard]] ORVIK_API bool WriteListCount(std::FILE* list, std::int16_t count,
                                            const char* listPath, Error* error);
[[nodiscard]] ORVIK_API bool WriteListName(std::FILE* list, const char* name, const char* listPath,
                                           Error* error);

// Name lists, read as text: any run of blanks, tabs, line feeds, vertical
// tabs or form feeds separates two items, every CR byte is dropped (so CR LF
// and LF line ends read alike) and a Ctrl-Z byte ends the list.

// Reads the count that begins a list as "%d " does, after a UTF-8
// byte-order mark if the list starts with one: white space, an optional
// sign, decimal digits, then any white space; what follows the digits
// without white space begins the first name. False when no number can be
// read or it lies outside 0 to 32767.
[[nodiscard]] ORVIK_API bool ReadListCount(std::FILE* list, std::int16_t* count);

// Reads the next item into `buffer` of `size` bytes (at least 1), cut to
// size - 1 bytes and terminated, and sets `length` to the item's whole
// length, NUL bytes included. False when the list holds no further item or
// cannot be read.
[[nodiscard]] ORVIK_API bool ReadListItem(std::FILE* list, char* buffer, std::size_t size,
                                          std::size_t* length);

} // namespace orvik
