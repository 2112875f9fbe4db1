// The one fatal path of the programs, and the core's calls that end on it.
#include "fatal.h"

#include <cstring>

// A name or path as the console shows it, however long, a piece at a time.
static void WritePrintable(const char* name)
{
    // Each pass shows at most 255 bytes and a terminator, so a name of any length fits through
    // this one buffer; an empty name prints nothing.
    char piece[256];
    std::size_t at = 0;
    while (name[at] != '\0') {
        orvik::MakePrintableName(name + at, piece, sizeof piece);
        WriteStdout(piece);
        // The length of the output serves as the step through the input. This holds because a
        // control byte becomes a single "?", one byte out for one byte in; a longer or shorter
        // replacement would skip or repeat part of the name.
        at += std::strlen(piece);
    }
}

void Fail(const orvik::Error& error)
{
    // The progress text of the failing member is already on the line; the
    // report completes it.
    WriteStdout("ERROR: Can't ");
    WriteStdout(orvik::GetKindWord(error.kind));
    WriteStdout(" ");
    // The subject may be a name taken from an archive or the command line, so its control bytes
    // are replaced before they reach the console.
    WritePrintable(error.subject.c_str());
    WriteStdout("\n");
    EndProcess(kExitError);
}

[[noreturn]] static void FailWith(orvik::ErrorKind kind, const char* name)
{
    // A failure found by a command takes the form of a core error, so that both kinds print
    // through Fail.
    orvik::Error error;
    error.kind = kind;
    error.subject = name;
    Fail(error);
}

void FileError(const char* name)
{
    FailWith(orvik::ErrorKind::kOpen, name);
}

void ReplaceError(const char* name)
{
    FailWith(orvik::ErrorKind::kReplace, name);
}

void ReadError(const char* name)
{
    FailWith(orvik::ErrorKind::kRead, name);
}

void WriteError(const char* name)
{
    FailWith(orvik::ErrorKind::kWrite, name);
}

void PackError(const char* name)
{
    FailWith(orvik::ErrorKind::kPack, name);
}

// The stream a core call opened, or the end of the run.
static std::FILE* Opened(std::FILE* stream, const orvik::Error& error)
{
    // `error` refers to the caller's object, so it holds what the core wrote whichever argument
    // was evaluated first; a copy could be taken before the core's call filled it.
    if (stream == nullptr) {
        Fail(error);
    }
    return stream;
}

// The counterpart of Opened for calls that return bool: it comes back only on success, so a
// wrapper can return its out value right after it.
static void Must(bool done, const orvik::Error& error)
{
    if (!done) {
        Fail(error);
    }
}

std::FILE* OpenFileRead(const char* path)
{
    orvik::Error error;
    return Opened(orvik::OpenFileRead(path, &error), error);
}

std::FILE* OpenFileWrite(const char* path)
{
    orvik::Error error;
    return Opened(orvik::OpenFileWrite(path, &error), error);
}

std::FILE* OpenArchive(const char* path)
{
    orvik::Error error;
    return Opened(orvik::OpenArchive(path, &error), error);
}

std::FILE* OpenArchiveForUpdate(const char* path)
{
    orvik::Error error;
    return Opened(orvik::OpenArchiveForUpdate(path, &error), error);
}

std::FILE* OpenArchiveUnlocked(const char* path)
{
    orvik::Error error;
    return Opened(orvik::OpenArchiveUnlocked(path, &error), error);
}

std::FILE* OpenArchiveForRewrite(const char* path)
{
    orvik::Error error;
    return Opened(orvik::OpenArchiveForRewrite(path, &error), error);
}

void CloseFile(std::FILE* stream, const char* path)
{
    orvik::Error error;
    // WriteNameList prints "DONE" after this returns, so a failed close has to end the run here.
    Must(orvik::CloseFile(stream, path, &error), error);
}

std::int64_t GetFileSize(const char* path, FileId* id)
{
    orvik::Error error;
    std::int64_t size = 0;
    Must(orvik::GetFileSize(path, &size, &error, id), error);
    return size;
}

void Seek(std::FILE* stream, std::int64_t position, const char* path)
{
    orvik::Error error;
    Must(orvik::Seek(stream, position, path, &error), error);
}

std::int64_t Tell(std::FILE* stream, const char* path)
{
    orvik::Error error;
    std::int64_t position = 0;
    Must(orvik::Tell(stream, path, &position, &error), error);
    return position;
}

std::int16_t ReadEntryCount(std::FILE* archive, const char* path)
{
    orvik::Error error;
    std::int16_t count = 0;
    Must(orvik::ReadEntryCount(archive, path, &count, &error), error);
    // A negative count is returned like any other; a caller's loop from 0 then runs no times, for
    // example with -1.
    return count;
}

void ReadEntry(std::FILE* archive, const char* path, orvik::DirectoryEntry* entry)
{
    orvik::Error error;
    // Takes no index: consecutive calls walk the directory from the stream's position, so a second
    // walk must seek back first, as ViewArchive does.
    Must(orvik::ReadEntry(archive, path, entry, &error), error);
}

std::int16_t FindMember(std::FILE* archive, const char* path, const char* name,
                        orvik::DirectoryEntry* entry)
{
    orvik::Error error;
    std::int16_t count = 0;
    // A missing name counts as a failure too, so returning means the member was found.
    Must(orvik::FindMember(archive, path, name, entry, &count, &error), error);
    return count;
}

void WriteInt(std::FILE* stream, std::int16_t value, const char* path)
{
    orvik::Error error;
    Must(orvik::WriteInt(stream, value, path, &error), error);
}

void WriteEntry(std::FILE* archive, const char* path, const orvik::DirectoryEntry& entry)
{
    orvik::Error error;
    Must(orvik::WriteEntry(archive, path, entry, &error), error);
}

void WriteListCount(std::FILE* list, std::int16_t count, const char* listPath)
{
    orvik::Error error;
    Must(orvik::WriteListCount(list, count, listPath, &error), error);
}

void WriteListName(std::FILE* list, const char* name, const char* listPath)
{
    orvik::Error error;
    Must(orvik::WriteListName(list, name, listPath, &error), error);
}
