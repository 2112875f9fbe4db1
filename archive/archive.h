// The DAT archive format and the file access every command goes through.
//
// An archive is a signed 16-bit entry count, then that many 27-byte directory
// entries, then the members' bytes. All integers are little-endian.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform.h"

// A directory entry's fields, in the order ReadEntry and WriteEntry know:
// tag, a copy of the size, the size, the name, the offset.
constexpr int kTagFieldSize = 2;
constexpr int kSizeFieldSize = 4;
constexpr int kNameFieldSize = 13;
constexpr int kOffsetFieldSize = 4;
constexpr int kEntrySize = 27;
static_assert(kTagFieldSize + 2 * kSizeFieldSize + kNameFieldSize + kOffsetFieldSize == kEntrySize,
              "a directory entry is 27 bytes");

constexpr int kTransferSize = 32767;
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

// Fatal reports: print one line to standard output and end the process with
// kExitError. They never return.
[[noreturn]] void FileError(const char* name);    // "ERROR: Can't open %s"
[[noreturn]] void ReplaceError(const char* name); // "ERROR: Can't replace %s"
[[noreturn]] void ReadError(const char* name);    // "ERROR: Can't read %s"
[[noreturn]] void WriteError(const char* name);   // "ERROR: Can't write %s"
[[noreturn]] void PackError(const char* name);    // "ERROR: Can't pack %s"

// Field readers. `path` names the stream in the report of a short read; they
// do not return when the stream ends before the field does.
std::int16_t ReadInt(std::FILE* stream, const char* path);
std::int32_t ReadLong(std::FILE* stream, const char* path);
// Fills `buffer` with the raw 13-byte name field and terminates it.
char* ReadString(std::FILE* stream, char (&buffer)[kNameFieldSize + 1], const char* path);

// Field writers. `path` names the stream in the report of a failed write;
// they do not return on failure.
void WriteInt(std::FILE* stream, std::int16_t value, const char* path);
void WriteLong(std::FILE* stream, std::int32_t value, const char* path);
void WriteNullByte(std::FILE* stream, const char* path);
// Writes `text` and NUL bytes up to 13 bytes in all; `text` has at most 13.
void WriteString(std::FILE* stream, const char* text, const char* path);

// Open operations, all binary. They do not return on failure (FileError with
// the path as given).
std::FILE* OpenFileRead(const char* path);
std::FILE* OpenFileWrite(const char* path);
std::FILE* OpenFileReadWrite(const char* path);

// Opens the archive `path`, for reading or (ForUpdate) for reading and
// writing, and proves it one before the caller creates or truncates
// anything: a regular file (links followed, a FIFO never waited on), else
// FileError(path); holding its count and the whole directory the count
// promises (2 + 27 * count bytes; 2 for a count of 0 or below), else
// ReadError(path). The stream stands at the start. Does not return on
// failure. OpenArchive holds a shared lock on it, and ForUpdate an exclusive
// one, until the stream is closed (OpenLockedFile: each waits for a writer
// that holds it, then opens what it left in place); Unlocked takes none, and
// so never holds a writer off nor waits for one.
std::FILE* OpenArchive(const char* path);
std::FILE* OpenArchiveForUpdate(const char* path);
std::FILE* OpenArchiveUnlocked(const char* path);

// Opens the archive `path` as OpenArchiveForUpdate does, for a run that
// replaces it whole with CommitReplacement: one the user could open but not
// write is WriteError(path), as is one with other hard links, which would
// go on naming the old bytes.
std::FILE* OpenArchiveForRewrite(const char* path);

// Flushes and closes `stream`; a failure of either is WriteError(path).
void CloseFile(std::FILE* stream, const char* path);

// The length of the regular file at `path`, links followed, and its identity
// when `id` is given. What is not there or not a regular file is
// FileError(path), found without waiting on a FIFO; a length that cannot be
// taken is ReadError(path).
std::int64_t GetFileSize(const char* path, FileId* id = nullptr);

// Moves `stream` to the absolute `position`; failure is ReadError(path).
void Seek(std::FILE* stream, std::int64_t position, const char* path);
// The current position of `stream`; failure is ReadError(path).
std::int64_t Tell(std::FILE* stream, const char* path);

// Directory walk: the count, then each entry in field order. A short read is
// ReadError(path) with the archive's path.
std::int16_t ReadEntryCount(std::FILE* archive, const char* path);
void ReadEntry(std::FILE* archive, const char* path, DirectoryEntry* entry);

// Member lookup: reads the count and walks the directory from the current
// position of `archive` (its start, for a stream just opened), and stops
// just after the first entry named exactly `name`. Returns the count. No
// match is FileError(name); it does not return then.
std::int16_t FindMember(std::FILE* archive, const char* path, const char* name,
                        DirectoryEntry* entry);

// False for a name that must never be used as a path: empty, "." or "..",
// or holding "\", "/", ":" or a control byte, and a name the platform refuses
// (IsPlatformFileName: the device names of Windows and their like).
bool IsPlainFileName(const char* name);

// True for the bytes no name may hold, since a terminal would act on them:
// 0x01 to 0x1F and 0x7F (0x00 ends a name).
bool IsControlByte(char c);

// Copies `name` into `out` of `size` bytes (at least 1), cut to size - 1
// bytes and terminated, with every control byte shown as "?": the name as
// the console and the name lists show it.
void MakePrintableName(const char* name, char* out, std::size_t size);

// Writes one directory entry in field order (27 bytes). Does not return on
// failure (WriteError(path)).
void WriteEntry(std::FILE* archive, const char* path, const DirectoryEntry& entry);

// Name lists, written: the count in decimal on the first line, then one
// line per name, each control byte written as "?" so that a name holding a
// line end is still one line. Every line ends in CR LF wherever the list is
// written, since it is a stored format that the builder reads back. A
// failure is WriteError(listPath); they do not return then.
void WriteListCount(std::FILE* list, std::int16_t count, const char* listPath);
void WriteListName(std::FILE* list, const char* name, const char* listPath);

// Name lists, read as text: any run of blanks, tabs, line feeds, vertical
// tabs or form feeds separates two items, every CR byte is dropped (so CR LF
// and LF line ends read alike) and a Ctrl-Z byte ends the list. These
// readers report instead of ending the process, so that they can be driven
// from memory.

// Reads the count that begins a list as "%d " does, after a UTF-8
// byte-order mark if the list starts with one: white space, an optional
// sign, decimal digits, then any white space; what follows the digits
// without white space begins the first name. False when no number can be
// read or it lies outside 0 to 32767.
bool ReadListCount(std::FILE* list, std::int16_t* count);

// Reads the next item into `buffer` of `size` bytes (at least 1), cut to
// size - 1 bytes and terminated, and sets `length` to the item's whole
// length, NUL bytes included. False when the list holds no further item or
// cannot be read.
bool ReadListItem(std::FILE* list, char* buffer, std::size_t size, std::size_t* length);
