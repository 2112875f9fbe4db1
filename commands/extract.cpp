// Extraction and listing.
#include "extract.h"

#include <cstdio>

#include "archive.h"

static void PrintProgress(const char* name)
{
    char shown[kNameFieldSize + 1];
    MakePrintableName(name, shown, sizeof shown);
    char line[64];
    // Names are at most 13 bytes, so the line always fits.
    static_cast<void>(std::snprintf(line, sizeof line, "Extracting %13s ... ", shown));
    WriteConsole(line);
}

static void PrintDone()
{
    WriteConsole("DONE\n");
}

// One line of the name list; its lines end in CR LF wherever it is written,
// since it is a stored format that the builder reads back. A control byte
// is written as "?", so that a name holding a line end is still one line.
static void WriteListLine(std::FILE* list, const char* text, const char* listPath)
{
    char shown[kNameFieldSize + 1];
    MakePrintableName(text, shown, sizeof shown);
    if (std::fputs(shown, list) == EOF || std::fputs("\r\n", list) == EOF) {
        WriteError(listPath);
    }
}

static void WriteListCount(std::FILE* list, std::int16_t count, const char* listPath)
{
    char line[16];
    static_cast<void>(std::snprintf(line, sizeof line, "%d", count));
    WriteListLine(list, line, listPath);
}

// A list or report that is the archive would be truncated before it is
// read, and one that is standard output's file would be written over by the
// console text.
static std::FILE* CreateNameList(std::FILE* archive, const char* listPath)
{
    const FileId id = GetPathId(listPath);
    if (SameFile(id, GetStreamId(archive)) || SameFile(id, GetConsoleId())) {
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
    if (!IsPlainFileName(outName)) {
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

    // The member is read at its own offset on the walk's stream, whose
    // position, and the directory bytes buffered behind it, stay where they
    // are: there is nothing to seek back to, and the directory is not read
    // again after every member.
    std::int64_t position = offset;
    const std::uint32_t full = static_cast<std::uint32_t>(size) / kTransferSize;
    const std::uint32_t last = static_cast<std::uint32_t>(size) % kTransferSize;
    for (std::uint32_t i = 0; i < full; ++i) {
        Transfer(archive, position, out, buffer, kTransferSize, outName);
        position += kTransferSize;
    }
    Transfer(archive, position, out, buffer, last, outName);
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
    // Taken once for the whole run, not once per member. Standard output
    // sent to a file is the run's record as much as the report is: a member
    // must not mix into it either.
    const FileId keep[3] = {GetStreamId(archive), reportId, GetConsoleId()};
    DirectoryEntry entry{};
    for (int i = 0; i < count; ++i) {
        ReadEntry(archive, archivePath, &entry);
        if (report != nullptr) {
            WriteListLine(report, entry.name, reportPath);
        }
        PrintProgress(entry.name);
        UnpackFile(archive, entry.name, entry.size, entry.offset, keep);
        PrintDone();
    }
    static_cast<void>(std::fclose(archive));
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
    DirectoryEntry entry{};
    FindMember(archive, archivePath, memberName, &entry);
    PrintProgress(memberName);
    const FileId keep[3] = {GetStreamId(archive), FileId{0, 0, false}, GetConsoleId()};
    UnpackFile(archive, memberName, entry.size, entry.offset, keep);
    PrintDone();
    static_cast<void>(std::fclose(archive));
}

void UnpackList(const char* archivePath, const char* listPath)
{
    std::FILE* archive = OpenArchive(archivePath);
    std::FILE* list = CreateNameList(archive, listPath);
    const std::int16_t count = ReadEntryCount(archive, archivePath);
    WriteListCount(list, count, listPath);
    WriteConsole("Generating list ... ");
    DirectoryEntry entry{};
    for (int i = 0; i < count; ++i) {
        ReadEntry(archive, archivePath, &entry);
        WriteListLine(list, entry.name, listPath);
    }
    static_cast<void>(std::fclose(archive));
    // "DONE" only once the list is safely written.
    CloseFile(list, listPath);
    PrintDone();
}
