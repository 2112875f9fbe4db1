// Windows implementation of the file layer.
//
// The program's strings are bytes, as on POSIX. Windows opens files by wide
// names, so every name and path is turned into one here: member names are
// DOS names, whose bytes are CP437, and a command line typed today may hold
// characters CP437 lacks, which GetArguments passes on in UTF-8. A string is
// therefore read as UTF-8 when it is valid UTF-8 beyond ASCII, and as CP437
// otherwise (a DOS name that happens to be valid UTF-8 is two or more box or
// accent characters in a row, which names do not hold).
#include "files.h"
#include "held_locks.h"

#include "windows_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "win32.h"

#include <fcntl.h>
#include <io.h>

// Unicode of the CP437 bytes 0x80 to 0xFF; the bytes below are ASCII.
const wchar_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The names Windows takes for a device in any directory, whatever follows
// the first dot. COM and LPT are followed by a digit, or by a superscript
// one, two or three, which Windows counts as digits here.
static const wchar_t* const kDeviceNames[] = {L"CON",    L"PRN",     L"AUX",   L"NUL",
                                              L"CONIN$", L"CONOUT$", L"CLOCK$"};
static const wchar_t kNumberedDevices[][4] = {L"COM", L"LPT"};
static const wchar_t kDeviceDigits[] = L"0123456789\u00B9\u00B2\u00B3";
// Characters Windows does not allow in a file name, control characters aside.
static const wchar_t kForbidden[] = L"<>:\"/\\|?*";

// The temporary files of the replacements under way, one slot each, so that
// several threads may each replace a file of their own. The console control
// handler runs on a thread of its own and must find them, so they live at
// file scope; they change only under the lock, so the handler never sees
// half a name, nor removes a file that was just renamed.
namespace {
struct PendingFile {
    bool taken;
    int fd;
    wchar_t path[MAX_PATH + 32];
};
} // namespace
static const std::size_t kPendingSlots = 64;
static PendingFile gPending[kPendingSlots];
static SRWLOCK gPendingLock = SRWLOCK_INIT;

static const wchar_t kPendingPrefix[] = L".orvikpak-";
static const wchar_t kPendingLetters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";

bool IsUtf8BeyondAscii(const char* text, std::size_t length)
{
    bool high = false;
    for (std::size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80U) {
            high = true;
        }
    }
    return high && length <= INT_MAX &&
           MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(length),
                               nullptr, 0) > 0;
}

std::wstring WideOf(const char* text)
{
    const std::size_t length = std::strlen(text);
    if (IsUtf8BeyondAscii(text, length)) {
        const int n = static_cast<int>(length);
        const int units = MultiByteToWideChar(CP_UTF8, 0, text, n, nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(units), L'\0');
        static_cast<void>(MultiByteToWideChar(CP_UTF8, 0, text, n, &wide[0], units));
        return wide;
    }
    std::wstring wide;
    wide.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        wide.push_back(byte < 0x80U ? static_cast<wchar_t>(byte) : kCp437High[byte - 0x80U]);
    }
    return wide;
}

// Removes the slot's file and lets the slot go; under the lock.
static void ReleaseSlot(PendingFile* slot)
{
    if (slot->path[0] != L'\0') {
        // Nothing more can be done about a file that will not go.
        static_cast<void>(DeleteFileW(slot->path));
        slot->path[0] = L'\0';
    }
    slot->taken = false;
    slot->fd = -1;
}

void DiscardPendingReplacement()
{
    AcquireSRWLockExclusive(&gPendingLock);
    for (PendingFile& slot : gPending) {
        if (slot.taken) {
            ReleaseSlot(&slot);
        }
    }
    ReleaseSRWLockExclusive(&gPendingLock);
}

// The slot of the replacement open as `fd`, or nullptr; under the lock.
static PendingFile* FindSlot(int fd)
{
    for (PendingFile& slot : gPending) {
        if (slot.taken && slot.fd == fd) {
            return &slot;
        }
    }
    return nullptr;
}

// The slot of the replacement open as `stream`, told apart from its
// descriptor's number, which is free for another thread's file once the
// stream is closed; nullptr when there is none.
static PendingFile* DetachSlot(std::FILE* stream)
{
    AcquireSRWLockExclusive(&gPendingLock);
    PendingFile* slot = FindSlot(_fileno(stream));
    if (slot != nullptr) {
        slot->fd = -1;
    }
    ReleaseSRWLockExclusive(&gPendingLock);
    return slot;
}

// Removes the slot's file, if any, and lets it go.
static void DiscardSlot(PendingFile* slot)
{
    AcquireSRWLockExclusive(&gPendingLock);
    if (slot != nullptr) {
        ReleaseSlot(slot);
    }
    ReleaseSRWLockExclusive(&gPendingLock);
}

void DiscardReplacement(std::FILE* stream)
{
    PendingFile* slot = DetachSlot(stream);
    CloseReadOnly(stream);
    DiscardSlot(slot);
}

// A replacement has been renamed over its target (HasCommittedReplacement);
// set under gPendingLock, with the rename.
static volatile LONG gCommitted = 0;

bool HasCommittedReplacement()
{
    return InterlockedCompareExchange(&gCommitted, 0, 0) != 0;
}

void RemovePendingReplacementOnSignal()
{
    // The console event's handler runs on a thread of its own: the lock is
    // taken and kept, so that no thread renames anything after its file is
    // gone; the handler ends the process next. After a rename the change is
    // made, and the run is let go on to report it.
    AcquireSRWLockExclusive(&gPendingLock);
    if (HasCommittedReplacement()) {
        ReleaseSRWLockExclusive(&gPendingLock);
        return;
    }
    for (PendingFile& slot : gPending) {
        if (slot.taken) {
            ReleaseSlot(&slot);
        }
    }
}

std::FILE* OpenBinary(const char* path, const char* mode)
{
    std::wstring wideMode;
    for (const char* m = mode; *m != '\0'; ++m) {
        wideMode.push_back(static_cast<wchar_t>(*m));
    }
    // Not inherited ("N"), as on POSIX: a child that held an archive's
    // handle would hold its lock too.
    wideMode.push_back(L'N');
    return _wfopen(WideOf(path).c_str(), wideMode.c_str());
}

std::FILE* OpenRegularFile(const char* path, const char* mode)
{
    // A named pipe's open does not wait; a console, a pipe or a device is
    // refused once it is open.
    std::FILE* stream = OpenBinary(path, mode);
    if (stream != nullptr && !IsRegularFile(stream)) {
        static_cast<void>(std::fclose(stream));
        return nullptr;
    }
    return stream;
}

static FileId IdOf(const BY_HANDLE_FILE_INFORMATION& info)
{
    const std::uint64_t index =
        static_cast<std::uint64_t>(info.nFileIndexHigh) << 32U | info.nFileIndexLow;
    return FileId{info.dwVolumeSerialNumber, index, true};
}

static FileId IdOfHandle(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &info) == 0) {
        return FileId{0, 0, false};
    }
    return IdOf(info);
}

FileId GetPathId(const char* path)
{
    // No access asked: the identity of a file that is open elsewhere, or
    // that this user may not read, can still be taken. Links are followed.
    HANDLE file =
        CreateFileW(WideOf(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const FileId id = IdOfHandle(file);
    if (file != INVALID_HANDLE_VALUE) {
        static_cast<void>(CloseHandle(file));
    }
    return id;
}

FileId GetStreamId(std::FILE* stream)
{
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    return IdOfHandle(handle == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle));
}

// The identity, length and last write of the file open as `stream`.
static bool GetStreamInformation(std::FILE* stream, BY_HANDLE_FILE_INFORMATION* info)
{
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    return handle != -1 && GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), info) != 0;
}

// True when `path` still names the file `before` describes, of the same
// length and written last at the same time.
static bool IsUnchanged(const std::wstring& path, const BY_HANDLE_FILE_INFORMATION& before)
{
    HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION now{};
    const bool taken = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &now) != 0;
    if (file != INVALID_HANDLE_VALUE) {
        static_cast<void>(CloseHandle(file));
    }
    return taken && SameFile(IdOf(now), IdOf(before)) &&
           now.nFileSizeHigh == before.nFileSizeHigh && now.nFileSizeLow == before.nFileSizeLow &&
           CompareFileTime(&now.ftLastWriteTime, &before.ftLastWriteTime) == 0;
}

FileId GetStdoutId()
{
    // Only a disk file has an identity to compare; a console or a pipe is
    // never a member's file.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE || GetFileType(out) != FILE_TYPE_DISK) {
        return FileId{0, 0, false};
    }
    return IdOfHandle(out);
}

bool IsRegularFile(std::FILE* stream)
{
    const intptr_t raw = _get_osfhandle(_fileno(stream));
    if (raw == -1) {
        return false;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    // A console, a pipe or a device is no disk file; nor is a directory.
    return GetFileType(handle) == FILE_TYPE_DISK &&
           GetFileInformationByHandle(handle, &info) != 0 &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool HasOtherLinks(std::FILE* stream)
{
    const intptr_t raw = _get_osfhandle(_fileno(stream));
    BY_HANDLE_FILE_INFORMATION info{};
    return raw != -1 && GetFileInformationByHandle(reinterpret_cast<HANDLE>(raw), &info) != 0 &&
           info.nNumberOfLinks > 1;
}

// Windows' locks are mandatory for the bytes they cover: the one byte locked
// lies past any a file can hold, so the lock holds off only other lockers.
static const DWORD kLockOffsetHigh = 0x7FFFFFFFU;
static const DWORD kLockOffsetLow = 0xFFFFFFF0U;

// No gate: Windows never waits for a lock with the file open, and a writer
// that asks again is as likely as a reader to get it.
LockOutcome TakeLock(std::FILE* stream, LockKind kind, const LockWaiter*, bool)
{
    const intptr_t raw = _get_osfhandle(_fileno(stream));
    if (raw == -1) {
        return kLockNone;
    }
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    // Never waited for with the file open: a writer could not rename its
    // new archive over a file we hold. OpenLockedFile asks the waiter.
    const DWORD flags =
        LOCKFILE_FAIL_IMMEDIATELY | (kind == kLockExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(reinterpret_cast<HANDLE>(raw), flags, 0, 1, 0, &at) != 0) {
        return kLockHeld;
    }
    return GetLastError() == ERROR_LOCK_VIOLATION ? kLockBusy : kLockNone;
}

static std::wstring UpperAscii(std::wstring text)
{
    for (wchar_t& c : text) {
        if (c >= L'a' && c <= L'z') {
            c = static_cast<wchar_t>(c - L'a' + L'A');
        }
    }
    return text;
}

static bool IsDeviceName(const std::wstring& name)
{
    // Windows looks for a device in the part before the first dot, blanks at
    // its end ignored: "con .txt" is the console.
    std::wstring base = name.substr(0, name.find(L'.'));
    while (!base.empty() && base.back() == L' ') {
        base.pop_back();
    }
    base = UpperAscii(base);
    for (const wchar_t* device : kDeviceNames) {
        if (base == device) {
            return true;
        }
    }
    for (const wchar_t* prefix : kNumberedDevices) {
        if (base.size() == 4 && base.compare(0, 3, prefix) == 0 &&
            std::wcschr(kDeviceDigits, base[3]) != nullptr) {
            return true;
        }
    }
    return false;
}

bool IsPlatformFileName(const char* name)
{
    const std::wstring wide = WideOf(name);
    if (wide.empty()) {
        return false;
    }
    for (const wchar_t c : wide) {
        if (c < 0x20 || std::wcschr(kForbidden, c) != nullptr) {
            return false;
        }
    }
    // Windows drops trailing dots and blanks, so "A.TXT." would be A.TXT.
    if (wide.back() == L'.' || wide.back() == L' ') {
        return false;
    }
    return !IsDeviceName(wide);
}

static std::FILE* StreamOf(HANDLE file)
{
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        static_cast<void>(CloseHandle(file));
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) {
        static_cast<void>(_close(fd));
    }
    return stream;
}

static std::FILE* CreateNewFile(const std::wstring& name)
{
    // Fails when anything stands at the name, a link included.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : StreamOf(file);
}

// The path of the member file `name` in `directory`, or of `name` itself
// for the current directory. Each part is read on its own, since a
// directory typed in UTF-8 may hold a member name in CP437.
static std::wstring MemberPath(const char* name, const char* directory)
{
    if (directory == nullptr) {
        return WideOf(name);
    }
    std::wstring path = WideOf(directory);
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') {
        path.push_back(L'\\');
    }
    return path + WideOf(name);
}

std::FILE* CreateMemberFile(const char* name, const FileId* keep, std::size_t count,
                            const char* directory)
{
    const std::wstring wide = MemberPath(name, directory);
    // The name itself is opened, never what a symbolic link or a junction
    // leads to.
    const DWORD linkItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
    HANDLE there = CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, linkItself, nullptr);
    if (there == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? CreateNewFile(wide) : nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(there, &info) == 0 || IsOneOfFiles(IdOf(info), keep, count)) {
        static_cast<void>(CloseHandle(there));
        return nullptr;
    }
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        static_cast<void>(CloseHandle(there));
        return nullptr;
    }
    if (link || info.nNumberOfLinks > 1 || GetFileType(there) != FILE_TYPE_DISK) {
        // Whatever the link or the shared file leads to stays as it is: only
        // the name is taken over by a new file.
        FILE_DISPOSITION_INFO dispose{};
        dispose.DeleteFile = TRUE;
        const bool removed =
            SetFileInformationByHandle(there, FileDispositionInfo, &dispose, sizeof dispose) != 0;
        static_cast<void>(CloseHandle(there));
        return removed ? CreateNewFile(wide) : nullptr;
    }
    static_cast<void>(CloseHandle(there));
    // An ordinary file is overwritten in place; make sure it is still the
    // file that was looked at before cutting it.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION opened{};
    if (GetFileInformationByHandle(file, &opened) == 0 ||
        (opened.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) !=
            0 ||
        opened.nNumberOfLinks > 1 || !SameFile(IdOf(opened), IdOf(info)) ||
        SetEndOfFile(file) == 0) {
        static_cast<void>(CloseHandle(file));
        return nullptr;
    }
    return StreamOf(file);
}

bool RemoveMemberFile(const char* name, FileId id, const char* directory)
{
    // The name itself is opened, never what it may lead to by now.
    const std::wstring wide = MemberPath(name, directory);
    HANDLE there = CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (there == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    const bool removed =
        GetFileInformationByHandle(there, &info) != 0 && SameFile(IdOf(info), id) &&
        SetFileInformationByHandle(there, FileDispositionInfo, &dispose, sizeof dispose) != 0;
    static_cast<void>(CloseHandle(there));
    return removed;
}

bool IsDirectory(const char* path)
{
    const DWORD attributes = GetFileAttributesW(WideOf(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = ENOENT;
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

static HANDLE HandleOf(std::FILE* stream)
{
    const intptr_t raw = _get_osfhandle(_fileno(stream));
    return raw == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(raw);
}

static bool MoveHandleTo(HANDLE handle, std::int64_t position)
{
    LARGE_INTEGER to{};
    to.QuadPart = position;
    return SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) != 0;
}

static bool HandlePosition(HANDLE handle, std::int64_t* position)
{
    const LARGE_INTEGER zero{};
    LARGE_INTEGER here{};
    if (SetFilePointerEx(handle, zero, &here, FILE_CURRENT) == 0) {
        return false;
    }
    *position = here.QuadPart;
    return true;
}

// Each read and write names its position (an OVERLAPPED offset), so that
// threads reading one handle at once never read from one another's place.
// A synchronous handle's file pointer still follows every call, and the
// stream's buffer stands on it: it is taken before and put back after, under
// one lock, so that no call takes a pointer another has moved. The calls at
// positions take turns, and the stream never sees its pointer move.
static SRWLOCK gPositionedLock = SRWLOCK_INIT;

// ReadFile of `count` bytes at `position` through `handle` into `into`,
// or, when it is nullptr, WriteFile of them from `from`, as far as it goes;
// the count moved.
static std::size_t MoveAt(HANDLE handle, std::int64_t position, unsigned char* into,
                          const unsigned char* from, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t at = position + static_cast<std::int64_t>(done);
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at) & 0xFFFFFFFFU);
        where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32U);
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(count - done, 1U << 30U));
        DWORD n = 0;
        const BOOL moved = into != nullptr ? ReadFile(handle, into + done, piece, &n, &where)
                                           : WriteFile(handle, from + done, piece, &n, &where);
        if (moved == 0 || n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

// MoveAt with the stream's file pointer kept; false when the pointer could
// not be taken or put back, since a stream left elsewhere would misread
// what follows.
static bool MoveAtKeepingPointer(std::FILE* stream, std::int64_t position, unsigned char* into,
                                 const unsigned char* from, std::size_t count, std::size_t* done)
{
    HANDLE handle = HandleOf(stream);
    *done = 0;
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    AcquireSRWLockExclusive(&gPositionedLock);
    std::int64_t resume = 0;
    bool kept = HandlePosition(handle, &resume);
    if (kept) {
        *done = MoveAt(handle, position, into, from, count);
        kept = MoveHandleTo(handle, resume);
    }
    ReleaseSRWLockExclusive(&gPositionedLock);
    return kept;
}

std::size_t ReadAt(std::FILE* stream, std::int64_t position, unsigned char* buffer,
                   std::size_t count)
{
    std::size_t got = 0;
    if (count == 0 || !MoveAtKeepingPointer(stream, position, buffer, nullptr, count, &got)) {
        return 0;
    }
    return got;
}

bool WriteAt(std::FILE* stream, std::int64_t position, const unsigned char* bytes,
             std::size_t count)
{
    std::size_t done = 0;
    return count == 0 ||
           (MoveAtKeepingPointer(stream, position, nullptr, bytes, count, &done) && done == count);
}

// Windows has no SIGPIPE: a write to a pipe whose reader has gone fails.
std::size_t WriteStream(std::FILE* stream, const void* bytes, std::size_t count)
{
    return std::fwrite(bytes, 1, count, stream);
}

int FlushStream(std::FILE* stream)
{
    return std::fflush(stream);
}

int CloseWrittenStream(std::FILE* stream)
{
    ForgetLock(stream);
    return std::fclose(stream);
}

bool FitsFileSizeLimit(std::int64_t)
{
    // Windows sets no limit on the length of the files a process writes.
    return true;
}

bool GetStreamLength(std::FILE* stream, std::int64_t* length)
{
    LARGE_INTEGER size{};
    if (IsRegularFile(stream) && GetFileSizeEx(HandleOf(stream), &size) != 0) {
        *length = size.QuadPart;
        return true;
    }
    return SeekToEnd(stream) && TellPosition(stream, length);
}

bool GetRegularFileLength(const char*, std::int64_t*, FileId*)
{
    // Device names such as NUL and links make a measure by name unsafe here;
    // the file is measured open instead.
    return false;
}

bool SeekTo(std::FILE* stream, std::int64_t position)
{
    return position >= 0 && _fseeki64(stream, position, SEEK_SET) == 0;
}

bool SeekToEnd(std::FILE* stream)
{
    return _fseeki64(stream, 0, SEEK_END) == 0;
}

bool TellPosition(std::FILE* stream, std::int64_t* position)
{
    const std::int64_t here = _ftelli64(stream);
    if (here < 0) {
        return false;
    }
    *position = here;
    return true;
}

// How often, and how far apart, a rename over a target that another run
// holds open for a moment is tried: two seconds in all.
static const int kRenameAttempts = 100;
static const DWORD kRenameRetryMilliseconds = 20;

// A name for the temporary file; CREATE_NEW tells whether it is free.
static void NamePending(wchar_t* path, std::size_t at, unsigned attempt)
{
    LARGE_INTEGER now{};
    static_cast<void>(QueryPerformanceCounter(&now));
    std::uint64_t seed = static_cast<std::uint64_t>(now.QuadPart) ^
                         (std::uint64_t{GetCurrentProcessId()} << 32U) ^ attempt * 2654435761U ^
                         reinterpret_cast<std::uintptr_t>(path);
    std::memcpy(path + at, kPendingPrefix, sizeof kPendingPrefix);
    at += sizeof kPendingPrefix / sizeof kPendingPrefix[0] - 1;
    for (int i = 0; i < 6; ++i) {
        path[at++] = kPendingLetters[seed % 36U];
        seed /= 36U;
    }
    path[at] = L'\0';
}

std::FILE* CreateReplacement(const char* target)
{
    const std::wstring wide = WideOf(target);
    // A link, device or directory is never replaced by a plain file.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                           FILE_ATTRIBUTE_DEVICE)) != 0) {
            errno = 0;
            return nullptr;
        }
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        errno = EACCES;
        return nullptr;
    }
    const std::size_t cut = wide.find_last_of(L"/\\:");
    const std::size_t dirLength = cut == std::wstring::npos ? 0 : cut + 1;
    const std::size_t room = sizeof gPending[0].path / sizeof gPending[0].path[0];
    if (dirLength + sizeof kPendingPrefix / sizeof kPendingPrefix[0] + 6 >= room) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    AcquireSRWLockExclusive(&gPendingLock);
    PendingFile* slot = nullptr;
    for (PendingFile& candidate : gPending) {
        if (!candidate.taken) {
            slot = &candidate;
            break;
        }
    }
    if (slot != nullptr) {
        slot->taken = true;
        slot->fd = -1;
        std::memcpy(slot->path, wide.data(), dirLength * sizeof(wchar_t));
        for (unsigned attempt = 0; attempt < 100U && file == INVALID_HANDLE_VALUE; ++attempt) {
            NamePending(slot->path, dirLength, attempt);
            // Shared for deletion: a fatal report ends the process with the
            // stream still open, and DiscardPendingReplacement must remove it even so.
            file = CreateFileW(slot->path, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
                break;
            }
        }
        if (file == INVALID_HANDLE_VALUE) {
            slot->path[0] = L'\0';
            ReleaseSlot(slot);
        }
    }
    ReleaseSRWLockExclusive(&gPendingLock);
    if (file == INVALID_HANDLE_VALUE) {
        errno = slot == nullptr ? EAGAIN : EACCES;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    std::FILE* stream = fd < 0 ? nullptr : _fdopen(fd, "w+b");
    AcquireSRWLockExclusive(&gPendingLock);
    if (stream == nullptr) {
        if (fd < 0) {
            static_cast<void>(CloseHandle(file));
        } else {
            static_cast<void>(_close(fd));
        }
        ReleaseSlot(slot);
    } else {
        slot->fd = fd;
    }
    ReleaseSRWLockExclusive(&gPendingLock);
    return stream;
}

bool CommitReplacement(std::FILE* stream, const char* target, std::FILE* old)
{
    PendingFile* slot = DetachSlot(stream);
    // The rename must not make bytes visible that may not be on the disk.
    const bool flushed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
    const bool committed = slot != nullptr && flushed && _commit(_fileno(stream)) == 0;
    int cause = committed ? 0 : errno;
    const bool closed = std::fclose(stream) == 0;
    if (!closed && cause == 0) {
        cause = errno;
    }
    // Windows replaces no file that is open, so the old archive, and its
    // lock, go first.
    BY_HANDLE_FILE_INFORMATION oldInfo{};
    const bool hadOld = old != nullptr && GetStreamInformation(old, &oldInfo);
    if (old != nullptr) {
        CloseReadOnly(old);
    }
    if (!committed || !closed) {
        DiscardSlot(slot);
        errno = cause;
        return false;
    }
    // Plain rename refuses an existing target on Windows. Another run that
    // asks for the lock opens the target for a moment, and so does one that
    // takes its identity: the rename is tried again for a while then.
    const std::wstring wide = WideOf(target);
    bool renamed = false;
    for (int attempt = 0; attempt < kRenameAttempts && !renamed; ++attempt) {
        if (attempt > 0) {
            Sleep(kRenameRetryMilliseconds);
        }
        // A writer that took the lock in the instant it was free may have
        // put its own archive in place by now, or changed the old one in
        // place: that is not ours to replace with a change of what it was.
        if (hadOld && !IsUnchanged(wide, oldInfo)) {
            break;
        }
        AcquireSRWLockExclusive(&gPendingLock);
        renamed = MoveFileExW(slot->path, wide.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        const DWORD error = renamed ? ERROR_SUCCESS : GetLastError();
        if (renamed) {
            slot->path[0] = L'\0';
            ReleaseSlot(slot);
            static_cast<void>(InterlockedExchange(&gCommitted, 1));
        }
        ReleaseSRWLockExclusive(&gPendingLock);
        if (!renamed && error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
            break;
        }
    }
    if (!renamed) {
        DiscardSlot(slot);
        errno = EACCES;
    }
    return renamed;
}

// Windows has no copy between two open files at given positions.
CopyOutcome CopyBetween(std::FILE* from, std::int64_t fromPosition, std::FILE* to,
                        std::int64_t toPosition, std::int64_t count, const CopyWatch* watch)
{
    return CopyThroughBuffer(from, fromPosition, to, toPosition, count, watch);
}

// Windows has no call that starts the writing of a range of a file early;
// the flush at the commit writes it all.
void HandWrittenToDisk(WriteBehind* behind, std::int64_t end)
{
    static_cast<void>(behind);
    static_cast<void>(end);
}
