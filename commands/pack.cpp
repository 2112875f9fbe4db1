// Building and replacement.
#include "pack.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fatal.h"
#include "platform.h"
#include "progress.h"
#include "rules.h"

// Large enough to report any item of a list in full that could be a file
// name at all.
static const std::size_t kListItemSize = 256;
static const std::size_t kArchiveBuffer = 1U << 16U;

// Copies exactly `size` bytes of `fileName` into `archive` at `position`,
// whatever the file holds by now: a file that shrank since it was measured
// is a failure, and bytes it gained are left out, so a member never spills
// into its neighbour. Each transfer is one read of the file and one write
// straight to its place in the archive, so the archive stream is not moved
// and no bytes wait in a buffer when "DONE" is printed.
static void CopyIn(std::FILE* archive, const char* archivePath, const char* fileName,
                   std::int64_t size, std::int64_t position)
{
    unsigned char buffer[kTransferSize];
    // Measured as a regular file; should something else stand there by now,
    // it is not waited on.
    std::FILE* in = OpenRegularFile(fileName, "rb");
    if (in == nullptr) {
        FileError(fileName);
    }
    // Each transfer is one read of its own; a buffer in between would only
    // copy the bytes once more. Should it be refused, the stream stays
    // buffered and correct.
    static_cast<void>(std::setvbuf(in, nullptr, _IONBF, 0));
    const auto total = static_cast<std::uint64_t>(size);
    const std::uint64_t full = total / kTransferSize;
    const auto last = static_cast<std::size_t>(total % kTransferSize);
    BeginCopyProgress(size);
    for (std::uint64_t i = 0; i <= full; ++i) {
        const std::size_t count = i < full ? kTransferSize : last;
        if (std::fread(buffer, 1, count, in) != count) {
            ReadError(fileName);
        }
        if (!WriteAt(archive, position, buffer, count)) {
            WriteError(archivePath);
        }
        position += static_cast<std::int64_t>(count);
        AdvanceCopyProgress(static_cast<std::int64_t>(count));
    }
    EndCopyProgress();
    CloseReadOnly(in);
}

std::int64_t MeasureFile(const char* fileName, FileId* id)
{
    const std::int64_t size = GetFileSize(fileName, id);
    if (size > orvik::kMaxFieldValue) {
        PackError(fileName);
    }
    return size;
}

void PackFile(std::FILE* archive, const char* archivePath, const char* fileName)
{
    const std::int64_t size = MeasureFile(fileName);
    // What the stream still holds goes before the file's bytes.
    if (std::fflush(archive) != 0) {
        WriteError(archivePath);
    }
    const std::int64_t position = Tell(archive, archivePath);
    CopyIn(archive, archivePath, fileName, size, position);
    Seek(archive, position + size, archivePath);
}

bool IsBuildableName(const char* name, std::size_t length)
{
    return length < static_cast<std::size_t>(orvik::kNameFieldSize) &&
           std::strlen(name) == length && orvik::IsPlainFileName(name);
}

void CreateHeader(std::FILE* archive, const char* archivePath, const char* listPath)
{
    std::FILE* list = OpenFileRead(listPath);
    std::int16_t count = 0;
    if (!orvik::ReadListCount(list, &count)) {
        ReadError(listPath);
    }
    WriteInt(archive, count, archivePath);
    // The archive being built, and the one it replaces, are no files to pack.
    const FileId built[2] = {GetStreamId(archive), GetPathId(archivePath)};
    std::int64_t next = orvik::DirectoryEnd(count);
    char name[kListItemSize];
    for (int i = 0; i < count; ++i) {
        std::size_t length = 0;
        if (!orvik::ReadListItem(list, name, sizeof name, &length)) {
            ReadError(listPath);
        }
        // Every check comes before a field of the entry is written, so an
        // entry is either written whole or not at all; the name is checked
        // before it is used as a path at all.
        if (!IsBuildableName(name, length) || next > orvik::kMaxFieldValue) {
            PackError(name);
        }
        FileId id{0, 0, false};
        const std::int64_t size = MeasureFile(name, &id);
        if (IsOneOfFiles(id, built, 2)) {
            PackError(name);
        }
        orvik::DirectoryEntry entry{};
        entry.tag = orvik::kEntryTag;
        entry.sizeCopy = static_cast<std::int32_t>(size);
        entry.size = entry.sizeCopy;
        std::memcpy(entry.name, name, length + 1);
        entry.offset = static_cast<std::int32_t>(next);
        WriteEntry(archive, archivePath, entry);
        next += size;
    }
    CloseReadOnly(list);
}

void FindAndPack(const char* archivePath, const char* fileName)
{
    std::FILE* archive = OpenArchiveForUpdate(archivePath);
    orvik::DirectoryEntry entry{};
    const std::int16_t count = FindMember(archive, archivePath, fileName, &entry);
    if (GetFileSize(fileName) != entry.size) {
        ReplaceError(fileName);
    }
    // The bytes to overwrite must lie wholly in the data region: never in
    // the count or the directory, never past the end.
    const std::int64_t dataStart = orvik::DirectoryEnd(count);
    std::int64_t end = 0;
    if (!GetStreamLength(archive, &end)) {
        ReadError(archivePath);
    }
    if (entry.offset < dataStart || std::int64_t{entry.offset} + entry.size > end) {
        ReplaceError(fileName);
    }
    PrintProgress("Adding", fileName);
    CopyIn(archive, archivePath, fileName, entry.size, entry.offset);
    // "DONE" only once the bytes have left our buffers.
    CloseFile(archive, archivePath);
    PrintDone();
}

void CreateArchive(const char* archivePath, const char* listPath)
{
    // The list would be lost under the archive built from it.
    if (SameFile(GetPathId(archivePath), GetPathId(listPath))) {
        WriteError(archivePath);
    }
    // An archive that is there is locked against other writers until the new
    // one has taken its place; one we may not read cannot be opened to lock,
    // and is replaced unlocked. One with other hard links is refused, since
    // those names would keep the old bytes.
    std::FILE* old = OpenLockedFile(archivePath, "rb", kLockExclusive);
    if (old != nullptr && HasOtherLinks(old)) {
        WriteError(archivePath);
    }
    InstallCleanupHandlers();
    std::FILE* archive = CreateReplacement(archivePath);
    if (archive == nullptr) {
        WriteError(archivePath);
    }
    // The directory's small fields are written, and read back, in large
    // blocks; the members' bytes do not pass through this buffer.
    static_cast<void>(std::setvbuf(archive, nullptr, _IOFBF, kArchiveBuffer));
    CreateHeader(archive, archivePath, listPath);
    // The seek below writes out the directory stdio still holds, and a seek
    // that fails there is a write that failed, not a read.
    if (std::fflush(archive) != 0) {
        WriteError(archivePath);
    }
    // The members are packed by the names and lengths the directory holds,
    // read back from it: the list is read once, and whatever happens to a
    // file after it was measured, its bytes fill exactly its recorded place.
    // The bytes go straight to their places, so the walk reads the directory
    // from start to end without ever being moved.
    Seek(archive, 0, archivePath);
    const std::int16_t count = ReadEntryCount(archive, archivePath);
    for (int i = 0; i < count; ++i) {
        orvik::DirectoryEntry entry{};
        ReadEntry(archive, archivePath, &entry);
        PrintProgress("Adding", entry.name);
        CopyIn(archive, archivePath, entry.name, entry.size, entry.offset);
        PrintDone();
    }
    if (!CommitReplacement(archive, archivePath, old)) {
        WriteError(archivePath);
    }
}
