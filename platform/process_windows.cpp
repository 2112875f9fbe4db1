// Windows implementation of the console and the process.
#include "process.h"

#include "console.h"
#include "files.h"
#include "windows_text.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

// What a process ended by Ctrl-C or Ctrl-Break reports on Windows.
static const UINT kInterruptedStatus = 0xC000013AU;

// The console control handler runs on a thread of its own while the main
// thread may be drawing: every write to the console holds this lock, and the
// handler takes it for good before it erases the percentage and ends the
// process. It waits for the lock this long at most (a console whose output
// is paused holds a write), then ends the process all the same.
static SRWLOCK gConsoleLock = SRWLOCK_INIT;
static const unsigned kConsoleLockTries = 100U;
// The column the console text had reached after its last write, -1 while
// it is unknown, and where the percentage on screen begins, if one is.
static int gTextColumn = -1;
static COORD gProgressAt{0, 0};
static bool gProgressMarked = false;
// The blanks that cover it.
static wchar_t gProgressBlanks[256];
static DWORD gProgressColumns = 0;
// Standard output is a console, found by PrepareProcess.
static bool gTerminalOutput = false;

static BOOL WINAPI RemovePendingAndDie(DWORD event);

static bool Cp437ByteOf(wchar_t c, char* byte)
{
    if (c < 0x80) {
        *byte = static_cast<char>(c);
        return true;
    }
    for (unsigned i = 0; i < 128U; ++i) {
        if (kCp437High[i] == c) {
            *byte = static_cast<char>(0x80U + i);
            return true;
        }
    }
    return false;
}

static char* BytesOf(const wchar_t* wide)
{
    std::string bytes;
    bool cp437 = true;
    for (const wchar_t* c = wide; *c != L'\0' && cp437; ++c) {
        char byte = 0;
        cp437 = Cp437ByteOf(*c, &byte);
        bytes.push_back(byte);
    }
    // CP437 bytes that would read back as UTF-8 go in UTF-8 themselves.
    if (!cp437 || IsUtf8BeyondAscii(bytes.data(), bytes.size())) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
        bytes.assign(size > 0 ? static_cast<std::size_t>(size) : 1U, '\0');
        static_cast<void>(
            WideCharToMultiByte(CP_UTF8, 0, wide, -1, &bytes[0], size, nullptr, nullptr));
        bytes.resize(std::strlen(bytes.c_str()));
    }
    // The arguments live as long as the process, like the ones they replace.
    char* copy = new char[bytes.size() + 1];
    std::memcpy(copy, bytes.c_str(), bytes.size() + 1);
    return copy;
}

void PrepareProcess()
{
    // A drive without a disk gives an open error, not a dialog box.
    static_cast<void>(SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX));
    // Line ends are written by WriteStdout itself; text mode would add a CR
    // before every LF of the banner and the progress lines once more.
    static_cast<void>(_setmode(_fileno(stdout), _O_BINARY));
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0) {
        static_cast<void>(std::setvbuf(stdout, nullptr, _IONBF, 0));
        gTerminalOutput = true;
        // A percentage on screen is erased when Ctrl-C ends the run.
        InstallCleanupHandlers();
    }
}

char** GetArguments(int* argc, char** argv)
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count < 1) {
        return argv;
    }
    char** args = new char*[static_cast<std::size_t>(count) + 1];
    for (int i = 0; i < count; ++i) {
        args[i] = BytesOf(wide[i]);
    }
    args[count] = nullptr;
    static_cast<void>(LocalFree(wide));
    *argc = count;
    return args;
}

void ClearConsole()
{
    // The console itself, whatever standard output was redirected to; a
    // process without one (a pipe's writer, a service) has nothing to clear.
    HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        return;
    }
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(console, &info) != 0) {
        const COORD home{0, 0};
        const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
        DWORD done = 0;
        // The screen is a courtesy: a console that refuses it changes nothing.
        static_cast<void>(FillConsoleOutputCharacterW(console, L' ', cells, home, &done));
        static_cast<void>(
            FillConsoleOutputAttribute(console, info.wAttributes, cells, home, &done));
        static_cast<void>(SetConsoleCursorPosition(console, home));
        gTextColumn = 0;
    }
    static_cast<void>(CloseHandle(console));
}

// The console shows UTF-16 whatever its code page: the banner's box
// characters and the names' CP437 letters both appear as drawn. Returns how
// many bytes of `text` reached the console: all of them, or those before
// the first character it refused.
static std::size_t WriteToConsole(HANDLE console, const char* text)
{
    const std::size_t length = std::strlen(text);
    const bool utf8 = IsUtf8BeyondAscii(text, length);
    // Each unit of `wide` with the offset of the byte its character starts at.
    std::wstring wide;
    std::vector<std::size_t> from;
    for (std::size_t i = 0; i < length;) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t n = 1;
        if (utf8 && byte >= 0xC0U) {
            n = byte >= 0xF0U ? 4 : byte >= 0xE0U ? 3 : 2;
        }
        if (byte == '\n') {
            wide.push_back(L'\r');
            from.push_back(i);
        }
        if (n > 1) {
            // Valid UTF-8, checked above: one character, one or two units.
            wchar_t units[2];
            const int got =
                MultiByteToWideChar(CP_UTF8, 0, text + i, static_cast<int>(n), units, 2);
            for (int u = 0; u < got; ++u) {
                wide.push_back(units[u]);
                from.push_back(i);
            }
        } else {
            wide.push_back(byte < 0x80U ? static_cast<wchar_t>(byte) : kCp437High[byte - 0x80U]);
            from.push_back(i);
        }
        i += n;
    }
    std::size_t at = 0;
    while (at < wide.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - at, 4096U));
        DWORD written = 0;
        if (WriteConsoleW(console, wide.data() + at, chunk, &written, nullptr) == 0 ||
            written == 0) {
            return from[at];
        }
        at += written;
    }
    return length;
}

bool IsTerminalOutput()
{
    return gTerminalOutput;
}

void WriteStdout(const char* text)
{
    EraseShownPercentage();
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode) != 0) {
        AcquireSRWLockExclusive(&gConsoleLock);
        text += WriteToConsole(out, text);
        CONSOLE_SCREEN_BUFFER_INFO info{};
        gTextColumn = GetConsoleScreenBufferInfo(out, &info) != 0 ? info.dwCursorPosition.X : -1;
        ReleaseSRWLockExclusive(&gConsoleLock);
    }
    // A pipe or a file gets the same bytes as on POSIX with CR LF line ends,
    // and so does whatever a console refused, from the first character it
    // refused on; a failure sets the stream's error flag, which EndProcess
    // reads.
    for (const char* line = text; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
        static_cast<void>(std::fwrite(line, 1, length, stdout));
        if (end == nullptr) {
            break;
        }
        static_cast<void>(std::fwrite("\r\n", 1, 2, stdout));
        line = end + 1;
    }
}

void WriteTerminalText(const char* text, const char*)
{
    // Only ever called with a console on standard output. Windows stops no
    // process from the console, so what is shown need not be kept.
    AcquireSRWLockExclusive(&gConsoleLock);
    static_cast<void>(WriteToConsole(GetStdHandle(STD_OUTPUT_HANDLE), text));
    ReleaseSRWLockExclusive(&gConsoleLock);
}

int GetConsoleRoom()
{
    // The console tells where its cursor is, whatever the text held; a text
    // that filled its row has moved the cursor to the next one already, or,
    // where the console waits to wrap, left it in the last column.
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (gTextColumn < 0 ||
        GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) == 0 ||
        info.dwSize.X <= gTextColumn) {
        return 0;
    }
    return info.dwSize.X - gTextColumn;
}

void MarkProgressPosition(int columns)
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    AcquireSRWLockExclusive(&gConsoleLock);
    gProgressMarked =
        columns > 0 && GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) != 0;
    gProgressAt = info.dwCursorPosition;
    gProgressColumns = 0;
    while (columns > 0 && gProgressColumns < sizeof gProgressBlanks / sizeof gProgressBlanks[0]) {
        gProgressBlanks[gProgressColumns++] = L' ';
        --columns;
    }
    ReleaseSRWLockExclusive(&gConsoleLock);
}

// Blanks over the percentage, by its position: the handler cannot tell how
// far a drawing it interrupted had come. The caller holds the console lock.
static void EraseCopyProgressOnEvent()
{
    if (!gProgressMarked) {
        return;
    }
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    static_cast<void>(SetConsoleCursorPosition(out, gProgressAt));
    static_cast<void>(WriteConsoleW(out, gProgressBlanks, gProgressColumns, &written, nullptr));
    static_cast<void>(SetConsoleCursorPosition(out, gProgressAt));
}

std::int64_t GetMonotonicMilliseconds()
{
    // A tick of 10 to 16 ms is fine enough for half a second and a tenth.
    return static_cast<std::int64_t>(GetTickCount64());
}

// Ctrl-C, Ctrl-Break and a closed console window end the process the way
// they would have without us, only the temporary file removed first. The
// process ends here, not through exit(), as a POSIX process ended by a
// signal does: the main thread may be inside the C runtime's locks. Once the
// new archive is in place the change is made: the run goes on to report it
// and ends as finished (a closed window's process ends when it does, or
// when the system no longer waits).
static BOOL WINAPI RemovePendingAndDie(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    // The replacement's lock stays taken, so that no rename follows.
    RemovePendingReplacementOnSignal();
    if (HasCommittedReplacement()) {
        if (event == CTRL_CLOSE_EVENT) {
            Sleep(INFINITE);
        }
        return TRUE;
    }
    // Held to the end, so that the main thread draws no more.
    bool locked = false;
    for (unsigned i = 0; i < kConsoleLockTries && !locked; ++i) {
        locked = TryAcquireSRWLockExclusive(&gConsoleLock) != 0;
        if (!locked) {
            Sleep(10);
        }
    }
    if (locked) {
        EraseCopyProgressOnEvent();
    }
    static_cast<void>(TerminateProcess(GetCurrentProcess(), kInterruptedStatus));
    return TRUE;
}

void InstallCleanupHandlers()
{
    static_cast<void>(SetConsoleCtrlHandler(RemovePendingAndDie, TRUE));
}
