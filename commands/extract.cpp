// Extraction and listing.
#include "extract.h"

#include <cstdio>

#include "fatal.h"
#include "internal.h"
#include "progress.h"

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

void UnpackFile(std::FILE* archive, const char* outName, std::int32_t size, std::int32_t offset,
                const FileId (&keep)[3])
{
    const PercentageFeed percentage;
    orvik::Error error;
    if (!orvik::ExtractMember(archive, outName, size, offset, keep, 3, percentage.Get(), &error)) {
        Fail(error);
    }
}

// Walks the whole directory, extracting every member; with a report, each
// name line is written before its member is copied.
static void ExtractAll(const char* archivePath, const char* reportPath)
{
    std::FILE* archive = OpenArchiveShowingWait(archivePath);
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
    std::FILE* archive = OpenArchiveShowingWait(archivePath);
    orvik::DirectoryEntry entry{};
    FindMember(archive, archivePath, memberName, &entry);
    PrintProgress("Extracting", memberName);
    const FileId keep[3] = {GetStreamId(archive), FileId{0, 0, false}, GetStdoutId()};
    UnpackFile(archive, memberName, entry.size, entry.offset, keep);
    PrintDone();
    CloseReadOnly(archive);
}

void WriteNameList(const char* archivePath, const char* listPath)
{
    std::FILE* archive = OpenArchiveShowingWait(archivePath);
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
