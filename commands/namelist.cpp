// Writing and reading name lists.
#include "namelist.h"

#include <cerrno>
#include <cstring>

#include "files.h"
#include "orvik/format.h"

using orvik::Error;
using orvik::ErrorKind;
using orvik::kNameFieldSize;

static bool FailList(Error* error, const char* listPath, int cause)
{
    if (error != nullptr) {
        *error = Error{ErrorKind::kWrite, listPath, cause};
    }
    return false;
}

static std::FILE* OpenList(const char* path, const char* mode, Error* error)
{
    std::FILE* stream = OpenBinary(path, mode);
    if (stream == nullptr && error != nullptr) {
        *error = Error{ErrorKind::kOpen, path, errno};
    }
    return stream;
}

std::FILE* OpenListToRead(const char* path, Error* error)
{
    return OpenList(path, "rb", error);
}

std::FILE* OpenListToWrite(const char* path, Error* error)
{
    return OpenList(path, "wb", error);
}

bool CloseListFile(std::FILE* list, const char* listPath, Error* error)
{
    int cause = 0;
    return FinishWrittenStream(list, &cause) || FailList(error, listPath, cause);
}

// One line of at most kNameFieldSize bytes, and its CR LF, in one write.
static bool WriteListLine(std::FILE* list, const char* text, const char* listPath, Error* error)
{
    char line[kNameFieldSize + 3];
    const std::size_t length = strnlen(text, kNameFieldSize);
    std::memcpy(line, text, length);
    std::memcpy(line + length, "\r\n", 2);
    if (WriteStream(list, line, length + 2) != length + 2) {
        return FailList(error, listPath, errno);
    }
    return true;
}

bool WriteListCount(std::FILE* list, std::int16_t count, const char* listPath, Error* error)
{
    char line[16];
    static_cast<void>(std::snprintf(line, sizeof line, "%d", count));
    return WriteListLine(list, line, listPath, error);
}

bool WriteListName(std::FILE* list, const char* name, const char* listPath, Error* error)
{
    char shown[kNameFieldSize + 1];
    orvik::MakePrintableName(name, shown, sizeof shown);
    return WriteListLine(list, shown, listPath, error);
}

static const int kCtrlZ = 0x1A;

// A count with more digits than this is out of range whatever follows.
static const std::uint32_t kCountCeiling = 100000U;

// The next byte of the text, EOF at its end. A Ctrl-Z is put back, so that
// every later call also ends there.
static int GetListByte(std::FILE* list)
{
    for (;;) {
        const int c = std::fgetc(list);
        if (c == '\r') {
            continue;
        }
        if (c == kCtrlZ) {
            // The byte just read always goes back.
            static_cast<void>(std::ungetc(c, list));
            return EOF;
        }
        return c;
    }
}

static bool IsListSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f';
}

static bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

// The first byte after any white space, EOF at the end.
static int SkipListSpace(std::FILE* list)
{
    int c = GetListByte(list);
    while (IsListSpace(c)) {
        c = GetListByte(list);
    }
    return c;
}

// The byte-order mark some editors put at the start of a UTF-8 text. A list
// whose first byte begins one and that goes on otherwise has no count.
static bool SkipByteOrderMark(std::FILE* list)
{
    const int c = std::fgetc(list);
    if (c != 0xEF) {
        return c == EOF || std::ungetc(c, list) != EOF;
    }
    return std::fgetc(list) == 0xBB && std::fgetc(list) == 0xBF;
}

bool ReadListCount(std::FILE* list, std::int16_t* count)
{
    if (!SkipByteOrderMark(list)) {
        return false;
    }
    int c = SkipListSpace(list);
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = GetListByte(list);
    }
    if (!IsDigit(c)) {
        return false;
    }
    std::uint32_t value = 0;
    while (IsDigit(c)) {
        if (value < kCountCeiling) {
            value = value * 10U + static_cast<std::uint32_t>(c - '0');
        }
        c = GetListByte(list);
    }
    if (IsListSpace(c)) {
        c = SkipListSpace(list);
    }
    if (c != EOF && std::ungetc(c, list) == EOF) {
        return false;
    }
    if (std::ferror(list) != 0 || value > static_cast<std::uint32_t>(orvik::kMaxEntryCount) ||
        (negative && value != 0)) {
        return false;
    }
    *count = static_cast<std::int16_t>(value);
    return true;
}

bool ReadListItem(std::FILE* list, char* buffer, std::size_t size, std::size_t* length)
{
    int c = SkipListSpace(list);
    std::size_t n = 0;
    while (c != EOF && !IsListSpace(c)) {
        if (n + 1 < size) {
            buffer[n] = static_cast<char>(c);
        }
        ++n;
        c = GetListByte(list);
    }
    buffer[n + 1 < size ? n : size - 1] = '\0';
    *length = n;
    // A read error in the middle of an item must not pass for its end.
    return n > 0 && std::ferror(list) == 0;
}
