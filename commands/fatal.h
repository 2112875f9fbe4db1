// The programs' one fatal path: a failure the core returns, or one a command
// finds itself, becomes the single "ERROR:" line of the run, and the process
// ends. Beside it, the core's calls as the commands make them, each ending
// the run on failure; not part of the installed interface.
#pragma once

#include <cstdint>
#include <cstdio>

#include "internal.h"
#include "orvik/archive.h"
#include "platform.h"

// Prints "ERROR: Can't WORD SUBJECT" on standard output (the subject with
// every control byte shown as "?"), after the progress text of the failing
// member already on the line, and ends the process with kExitError.
[[noreturn]] void Fail(const orvik::Error& error);

// Fail with a failure the command found: `name` is the subject.
[[noreturn]] void FileError(const char* name);    // "ERROR: Can't open %s"
[[noreturn]] void ReplaceError(const char* name); // "ERROR: Can't replace %s"
[[noreturn]] void ReadError(const char* name);    // "ERROR: Can't read %s"
[[noreturn]] void WriteError(const char* name);   // "ERROR: Can't write %s"
[[noreturn]] void PackError(const char* name);    // "ERROR: Can't pack %s"

// The core's calls of the same names that end the run on failure; each
// returns what the core's call returns through its pointer.
std::FILE* OpenFileRead(const char* path);
std::FILE* OpenFileWrite(const char* path);
std::FILE* OpenArchive(const char* path);
std::FILE* OpenArchiveForUpdate(const char* path);
std::FILE* OpenArchiveUnlocked(const char* path);
std::FILE* OpenArchiveForRewrite(const char* path);
void CloseFile(std::FILE* stream, const char* path);
std::int64_t GetFileSize(const char* path, FileId* id = nullptr);
void Seek(std::FILE* stream, std::int64_t position, const char* path);
std::int64_t Tell(std::FILE* stream, const char* path);
std::int16_t ReadEntryCount(std::FILE* archive, const char* path);
void ReadEntry(std::FILE* archive, const char* path, orvik::DirectoryEntry* entry);
std::int16_t FindMember(std::FILE* archive, const char* path, const char* name,
                        orvik::DirectoryEntry* entry);
void WriteInt(std::FILE* stream, std::int16_t value, const char* path);
void WriteEntry(std::FILE* archive, const char* path, const orvik::DirectoryEntry& entry);
void WriteListCount(std::FILE* list, std::int16_t count, const char* listPath);
void WriteListName(std::FILE* list, const char* name, const char* listPath);
