// Extraction and listing.
#include "extract.h"

#include <cstdio>

#include "fatal.h"
#include "progress.h"
#include "rules.h"

// A list or report that is the archive would be truncated before it is
// read, and one that is standard output's file would be written over by the
// console text.
static std::FILE* CreateNameList(std::FILE* archive, const char* listPath)
{
    const FileId id = GetPathId(listPath);
    if (SameFile(id, GetStreamId(archive)) || SameFile(id, GetStdoutId())) {
        FileError(listPath);
    }
    return OpenFileWrite(listPath);
}

// Moves `count` bytes at `position` of the archive to the member file. A
// short read leaves the file holding exactly the bytes that exist, then is
// reported.
static void Transfer(std::FILE* archive, std::int64_t position, std::FILE* out,
                     unsigned char* buffer, std::size_t count, const char* outName)
{
    const std::size_t got = ReadAt(archive, position, buffer, count);
    if (got > 0 && std::fwrite(buffer, 1, got, out) != got) {
        WriteError(outName);
    }
    if (got != count) {
        CloseFile(out, outName);
        ReadError(outName);
    }
}

void UnpackFile(std::FILE* archive, const char* outName, std::int32_t size, std::int32_t offset,
                const FileId (&keep)[3])
{
    if (!orvik::IsPlainFileName(outName)) {
        FileError(outName);
    }
    if (size < 0 || offset < 0) {
        ReadError(outName);
    }
    unsigned char buffer[kTransferSize];
    std::FILE* out = CreateMemberFile(outName, keep, 3);
    if (out == nullptr) {
        FileError(outName);
    }
    // Each transfer is one write of its own; a buffer in between would only
    // copy the bytes once more. Should it be refused, the stream stays
    // buffered and correct.
    static_cast<void>(std::setvbuf(out, nullptr, _IONBF, 0));

    // The member is read at its own offset with positioned reads, so the
    // walk's stream, and the directory bytes buffered behind it, stay where
    // they are: the walk goes on with the next entry, and the directory is
    // read only once.
    std::int64_t position = offset;
    const std::uint32_t full = static_cast<std::uint32_t>(size) / kTransferSize;
    const std::uint32_t last = static_cast<std::uint32_t>(size) % kTransferSize;
    BeginCopyProgress(size);
    for (std::uint32_t i = 0; i < full; ++i) {
        Transfer(archive, position, out, buffer, kTransferSize, outName);
        position += kTransferSize;
        AdvanceCopyProgress(kTransferSize);
    }
    Transfer(archive, position, out, buffer, last, outName);
    EndCopyProgress();
    CloseFile(out, outName);
}

// Walks the whole directory, extracting every member; with a report, each
// name line is written before its member is copied.
static void ExtractAll(const char* archivePath, const char* reportPath)
{
    std::FILE* archive = OpenArchive(archivePath);
    std::FILE* report = nullptr;
    FileId reportId{0, 0, false};
    if (reportPath != nullptr) {
        report = CreateNameList(archive, reportPath);
        reportId = GetStreamId(report);
    }
    const std::int16_t count = ReadEntryCount(archive, archivePath);
    if (report != nullptr) {
        WriteListCount(report, count, reportPath);
    }
    // The files no member may be written to, the same for the whole run.
    // Standard output sent to a file is the run's record as much as the
    // report is: a member must not mix into it either.
    const FileId keep[3] = {GetStreamId(archive), reportId, GetStdoutId()};
    orvik::DirectoryEntry entry{};
    for (int i = 0; i < count; ++i) {
        ReadEntry(archive, archivePath, &entry);
        if (report != nullptr) {
            WriteListName(report, entry.name, reportPath);
        }
        PrintProgress("Extracting", entry.name);
        UnpackFile(archive, entry.name, entry.size, entry.offset, keep);
        PrintDone();
    }
    CloseReadOnly(archive);
    if (report != nullptr) {
        CloseFile(report, reportPath);
    }
}

void UnpackReport(const char* archivePath, const char* reportPath)
{
    ExtractAll(archivePath, reportPath);
}

void Unpack(const char* archivePath)
{
    ExtractAll(archivePath, nullptr);
}

void FindAndExtract(const char* archivePath, const char* memberName)
{
    std::FILE* archive = OpenArchive(archivePath);
    orvik::DirectoryEntry entry{};
    FindMember(archive, archivePath, memberName, &entry);
    PrintProgress("Extracting", memberName);
    const FileId keep[3] = {GetStreamId(archive), FileId{0, 0, false}, GetStdoutId()};
    UnpackFile(archive, memberName, entry.size, entry.offset, keep);
    PrintDone();
    CloseReadOnly(archive);
}

void UnpackList(const char* archivePath, const char* listPath)
{
    std::FILE* archive = OpenArchive(archivePath);
    std::FILE* list = CreateNameList(archive, listPath);
    const std::int16_t count = ReadEntryCount(archive, archivePath);
    WriteListCount(list, count, listPath);
    WriteStdout("Generating list ... ");
    orvik::DirectoryEntry entry{};
    for (int i = 0; i < count; ++i) {
        ReadEntry(archive, archivePath, &entry);
        WriteListName(list, entry.name, listPath);
    }
    CloseReadOnly(archive);
    // "DONE" only once the list is safely written.
    CloseFile(list, listPath);
    PrintDone();
}
