// Extraction and listing.
#include "extract.h"

#include <cstdio>

#include "fatal.h"
#include "namelist.h"
#include "orvik/reader.h"
#include "platform.h"
#include "progress.h"

// A list or report that is the archive would be truncated before it is
// read, and one that is standard output's file would be written over by the
// console text.
static std::FILE* MustCreateNameList(const orvik::Archive& archive, const char* listPath)
{
    const FileId id = GetPathId(listPath);
    if (SameFile(id, GetPathId(archive.GetPath().c_str())) || SameFile(id, GetStdoutId())) {
        ExitCantOpen(listPath);
    }
    orvik::Error error;
    std::FILE* list = OpenListToWrite(listPath, &error);
    MustSucceed(list != nullptr, error);
    return list;
}

// Extracts `entry` to the file of its name in the current directory, never
// onto the archive, standard output's file or a file the archive spares,
// with its progress line. Ends the run on failure.
static void MustExtract(const orvik::Archive& archive, const orvik::DirectoryEntry& entry)
{
    PrintProgress("Extracting", entry.name);
    const PercentageFeed percentage;
    orvik::Error error;
    MustSucceed(archive.Extract(entry, percentage.Get(), &error), error);
    PrintDone();
}

// The whole directory, extracting every member; with a report, each name
// line is written before its member is copied.
static void ExtractAll(const char* archivePath, const char* reportPath)
{
    orvik::Archive archive;
    MustOpenShowingWait(archivePath, &archive);
    std::FILE* report = nullptr;
    orvik::Error error;
    if (reportPath != nullptr) {
        report = MustCreateNameList(archive, reportPath);
        MustSucceed(archive.Spare(reportPath, &error), error);
        MustSucceed(WriteListCount(report, archive.GetRecordedCount(), reportPath, &error), error);
    }
    for (const orvik::DirectoryEntry& entry : archive.GetEntries()) {
        if (report != nullptr) {
            MustSucceed(WriteListName(report, entry.name, reportPath, &error), error);
        }
        MustExtract(archive, entry);
    }
    archive.Close();
    if (report != nullptr) {
        MustSucceed(CloseListFile(report, reportPath, &error), error);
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
    orvik::Archive archive;
    MustOpenShowingWait(archivePath, &archive);
    orvik::Error error;
    const orvik::DirectoryEntry* entry = archive.Find(memberName, &error);
    MustSucceed(entry != nullptr, error);
    MustExtract(archive, *entry);
}

void WriteNameList(const char* archivePath, const char* listPath)
{
    orvik::Archive archive;
    MustOpenShowingWait(archivePath, &archive);
    std::FILE* list = MustCreateNameList(archive, listPath);
    orvik::Error error;
    MustSucceed(WriteListCount(list, archive.GetRecordedCount(), listPath, &error), error);
    WriteStdout("Generating list ... ");
    for (const orvik::DirectoryEntry& entry : archive.GetEntries()) {
        MustSucceed(WriteListName(list, entry.name, listPath, &error), error);
    }
    archive.Close();
    // "DONE" only once the list is safely written.
    MustSucceed(CloseListFile(list, listPath, &error), error);
    PrintDone();
}
