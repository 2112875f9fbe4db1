// The one fatal path of the programs.
#include "fatal.h"

#include <cerrno>
#include <cstring>

#include "orvik/format.h"
#include "platform.h"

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

void ExitWithError(const orvik::Error& error)
{
    // The progress text of the failing member is already on the line; the
    // report completes it.
    WriteStdout("ERROR: Can't ");
    WriteStdout(orvik::GetKindWord(error.kind));
    WriteStdout(" ");
    WritePrintable(error.subject.c_str());
    WriteStdout("\n");
    EndProcess(kExitError);
}

[[noreturn]] static void FailWith(orvik::ErrorKind kind, const char* name)
{
    orvik::Error error;
    error.kind = kind;
    error.subject = name;
    ExitWithError(error);
}

void ExitCantOpen(const char* name)
{
    FailWith(orvik::ErrorKind::kOpen, name);
}

void ExitCantReplace(const char* name)
{
    FailWith(orvik::ErrorKind::kReplace, name);
}

void ExitCantRead(const char* name)
{
    FailWith(orvik::ErrorKind::kRead, name);
}

void ExitCantWrite(const char* name)
{
    FailWith(orvik::ErrorKind::kWrite, name);
}

void ExitCantPack(const char* name)
{
    FailWith(orvik::ErrorKind::kPack, name);
}

void MustSucceed(bool done, const orvik::Error& error)
{
    if (!done) {
        ExitWithError(error);
    }
}

std::FILE* MustOpenArchiveUnlocked(const char* path)
{
    std::FILE* archive = OpenRegularFile(path, "rb");
    MustSucceed(archive != nullptr, orvik::Error{orvik::ErrorKind::kOpen, path, errno});
    return archive;
}
