// Field readers and writers, opening with fatal reports, the directory walk
// and the member lookup.
#include "archive.h"

#include <cstring>

// A name or path as the console shows it, however long, a piece at a time.
static void WritePrintable(const char* name)
{
    char piece[256];
    std::size_t at = 0;
    while (name[at] != '\0') {
        MakePrintableName(name + at, piece, sizeof piece);
        WriteStdout(piece);
        at += std::strlen(piece);
    }
}

[[noreturn]] static void Fatal(const char* what, const char* name)
{
    // The progress text of the failing member is already on the line; the
    // report completes it.
    WriteStdout("ERROR: Can't ");
    WriteStdout(what);
    WriteStdout(" ");
    WritePrintable(name);
    WriteStdout("\n");
    EndProcess(kExitError);
}

void FileError(const char* name)
{
    Fatal("open", name);
}

void ReplaceError(const char* name)
{
    Fatal("replace", name);
}

void ReadError(const char* name)
{
    Fatal("read", name);
}

void WriteError(const char* name)
{
    Fatal("write", name);
}

void PackError(const char* name)
{
    Fatal("pack", name);
}

static void ReadBytes(std::FILE* stream, unsigned char* bytes, std::size_t count, const char* path)
{
    if (std::fread(bytes, 1, count, stream) != count) {
        ReadError(path);
    }
}

static void WriteBytes(std::FILE* stream, const unsigned char* bytes, std::size_t count,
                       const char* path)
{
    if (std::fwrite(bytes, 1, count, stream) != count) {
        WriteError(path);
    }
}

// A 16-bit field from its two bytes, low byte first.
static std::int16_t Int16Of(const unsigned char (&b)[2])
{
    const unsigned value = static_cast<unsigned>(b[0]) | static_cast<unsigned>(b[1]) << 8U;
    return static_cast<std::int16_t>(value);
}

std::int16_t ReadInt(std::FILE* stream, const char* path)
{
    unsigned char b[2];
    ReadBytes(stream, b, sizeof b, path);
    return Int16Of(b);
}

std::int32_t ReadLong(std::FILE* stream, const char* path)
{
    unsigned char b[4];
    ReadBytes(stream, b, sizeof b, path);
    const std::uint32_t value =
        static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8U |
        static_cast<std::uint32_t>(b[2]) << 16U | static_cast<std::uint32_t>(b[3]) << 24U;
    return static_cast<std::int32_t>(value);
}

char* ReadString(std::FILE* stream, char (&buffer)[kNameFieldSize + 1], const char* path)
{
    unsigned char field[kNameFieldSize];
    ReadBytes(stream, field, sizeof field, path);
    std::memcpy(buffer, field, sizeof field);
    // A field without a NUL holds a 13-character name.
    buffer[kNameFieldSize] = '\0';
    return buffer;
}

void WriteInt(std::FILE* stream, std::int16_t value, const char* path)
{
    const auto bits = static_cast<std::uint16_t>(value);
    const unsigned char b[2] = {static_cast<unsigned char>(bits & 0xFFU),
                                static_cast<unsigned char>(bits >> 8U)};
    WriteBytes(stream, b, sizeof b, path);
}

void WriteLong(std::FILE* stream, std::int32_t value, const char* path)
{
    const auto bits = static_cast<std::uint32_t>(value);
    const unsigned char b[4] = {
        static_cast<unsigned char>(bits & 0xFFU), static_cast<unsigned char>(bits >> 8U & 0xFFU),
        static_cast<unsigned char>(bits >> 16U & 0xFFU), static_cast<unsigned char>(bits >> 24U)};
    WriteBytes(stream, b, sizeof b, path);
}

void WriteNullByte(std::FILE* stream, const char* path)
{
    const unsigned char zero = 0;
    WriteBytes(stream, &zero, 1, path);
}

void WriteString(std::FILE* stream, const char* text, const char* path)
{
    // The field is padded with NUL bytes and written whole.
    unsigned char field[kNameFieldSize] = {};
    std::memcpy(field, text, strnlen(text, kNameFieldSize));
    WriteBytes(stream, field, sizeof field, path);
}

static std::FILE* OpenOrFail(const char* path, const char* mode)
{
    std::FILE* stream = OpenBinary(path, mode);
    if (stream == nullptr) {
        FileError(path);
    }
    return stream;
}

std::FILE* OpenFileRead(const char* path)
{
    return OpenOrFail(path, "rb");
}

std::FILE* OpenFileWrite(const char* path)
{
    return OpenOrFail(path, "wb");
}

std::FILE* OpenFileReadWrite(const char* path)
{
    return OpenOrFail(path, "r+b");
}

// Proves the open `archive` one, as OpenArchive does; ReadError(path) when
// it is not.
static std::FILE* CheckArchive(std::FILE* archive, const char* path)
{
    if (archive == nullptr) {
        FileError(path);
    }
    // The count is read where it lies, so the stream still stands at the
    // start; a directory cut short cannot be followed by any member's bytes,
    // so nothing is lost by refusing it before any work is done.
    unsigned char b[2] = {0, 0};
    std::int64_t length = 0;
    const bool whole = ReadAt(archive, 0, b, sizeof b) == sizeof b &&
                       GetStreamLength(archive, &length) && length >= DirectoryEnd(Int16Of(b));
    if (!whole) {
        // Opened for reading only, or not written yet: the close loses nothing.
        static_cast<void>(std::fclose(archive));
        ReadError(path);
    }
    return archive;
}

std::FILE* OpenArchive(const char* path)
{
    return CheckArchive(OpenLockedFile(path, "rb", kLockShared), path);
}

std::FILE* OpenArchiveForUpdate(const char* path)
{
    return CheckArchive(OpenLockedFile(path, "r+b", kLockExclusive), path);
}

std::FILE* OpenArchiveUnlocked(const char* path)
{
    return CheckArchive(OpenRegularFile(path, "rb"), path);
}

std::FILE* OpenArchiveForRewrite(const char* path)
{
    std::FILE* archive = OpenLockedFile(path, "r+b", kLockExclusive);
    if (archive == nullptr) {
        // What can be read but not written is a file the user kept from
        // being changed; what cannot be opened at all is reported as such.
        std::FILE* readable = OpenRegularFile(path, "rb");
        if (readable != nullptr) {
            static_cast<void>(std::fclose(readable));
            WriteError(path);
        }
        FileError(path);
    }
    if (HasOtherLinks(archive)) {
        static_cast<void>(std::fclose(archive));
        WriteError(path);
    }
    return CheckArchive(archive, path);
}

void CloseFile(std::FILE* stream, const char* path)
{
    // A flush that fails discards what it could not write, and the close
    // after it may then have nothing left to fail on; so the flush and the
    // stream's error flag are checked as well as the close.
    const bool flushed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
    const bool closed = std::fclose(stream) == 0;
    if (!flushed || !closed) {
        WriteError(path);
    }
}

std::int64_t GetFileSize(const char* path, FileId* id)
{
    std::int64_t size = 0;
    // Measured by name where the platform can: a build measures every file
    // before it copies any, and a file that is there but cannot be read is
    // reported when it is copied, before any of it is written.
    if (GetRegularFileLength(path, &size, id)) {
        return size;
    }
    // A directory, FIFO or device has no length to take: as a file to pack
    // it cannot be opened.
    std::FILE* stream = OpenRegularFile(path, "rb");
    if (stream == nullptr) {
        FileError(path);
    }
    if (!GetStreamLength(stream, &size)) {
        ReadError(path);
    }
    if (id != nullptr) {
        *id = GetStreamId(stream);
    }
    // Nothing was written, so the close has nothing to lose.
    static_cast<void>(std::fclose(stream));
    return size;
}

void Seek(std::FILE* stream, std::int64_t position, const char* path)
{
    if (!SeekTo(stream, position)) {
        ReadError(path);
    }
}

std::int64_t Tell(std::FILE* stream, const char* path)
{
    std::int64_t position = 0;
    if (!TellPosition(stream, &position)) {
        ReadError(path);
    }
    return position;
}

std::int16_t ReadEntryCount(std::FILE* archive, const char* path)
{
    // The count is signed: 0x8000 and up mean no entries.
    return ReadInt(archive, path);
}

void ReadEntry(std::FILE* archive, const char* path, DirectoryEntry* entry)
{
    entry->tag = ReadInt(archive, path);
    entry->sizeCopy = ReadLong(archive, path);
    entry->size = ReadLong(archive, path);
    ReadString(archive, entry->name, path);
    entry->offset = ReadLong(archive, path);
}

std::int16_t FindMember(std::FILE* archive, const char* path, const char* name,
                        DirectoryEntry* entry)
{
    const std::int16_t count = ReadEntryCount(archive, path);
    for (int i = 0; i < count; ++i) {
        ReadEntry(archive, path, entry);
        if (std::strcmp(entry->name, name) == 0) {
            return count;
        }
    }
    FileError(name);
}

bool IsPlainFileName(const char* name)
{
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        if (IsControlByte(*c)) {
            return false;
        }
    }
    return std::strpbrk(name, "\\/:") == nullptr && IsPlatformFileName(name);
}

bool IsControlByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x01 && byte <= 0x1F) || byte == 0x7F;
}

void MakePrintableName(const char* name, char* out, std::size_t size)
{
    std::size_t n = 0;
    for (; n + 1 < size && name[n] != '\0'; ++n) {
        out[n] = IsControlByte(name[n]) ? '?' : name[n];
    }
    out[n] = '\0';
}

void WriteEntry(std::FILE* archive, const char* path, const DirectoryEntry& entry)
{
    WriteInt(archive, entry.tag, path);
    WriteLong(archive, entry.sizeCopy, path);
    WriteLong(archive, entry.size, path);
    WriteString(archive, entry.name, path);
    WriteLong(archive, entry.offset, path);
}
