// What the file layer does the same on every platform: file identities
// compared, locked opens, and the buffered copy between two files.
#include "files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <memory>

bool SameFile(FileId a, FileId b)
{
    return a.valid && b.valid && a.device == b.device && a.inode == b.inode;
}

bool IsOneOfFiles(FileId id, const FileId* files, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (SameFile(id, files[i])) {
            return true;
        }
    }
    return false;
}

void CloseReadOnly(std::FILE* stream)
{
    static_cast<void>(std::fclose(stream));
}

// How long a run that finds the lock taken waits before it asks again,
// where the platform does not wait for it.
static const std::chrono::milliseconds kLockRetry(20);

std::FILE* OpenLockedFile(const char* path, const char* mode, LockKind kind,
                          const LockWaiter* waiter)
{
    for (;;) {
        std::FILE* stream = OpenRegularFile(path, mode);
        if (stream == nullptr) {
            return nullptr;
        }
        const LockOutcome lock = LockStream(stream, kind, waiter);
        if (lock == kLockNone ||
            (lock == kLockHeld && SameFile(GetPathId(path), GetStreamId(stream)))) {
            return stream;
        }
        // Taken by another run, or the file we waited on was replaced
        // meanwhile and its bytes are no longer the archive.
        CloseReadOnly(stream);
        // Where the platform does not wait, the waiter is asked at each try.
        if (lock == kLockStopped ||
            (lock == kLockBusy && waiter != nullptr && !waiter->waiting(waiter->context))) {
            errno = EINTR;
            return nullptr;
        }
        if (lock == kLockBusy) {
            std::this_thread::sleep_for(kLockRetry);
        }
    }
}

// Large enough that a copy of a big archive is a few hundred reads and
// writes per megabyte at most; small enough to stay out of memory's way.
static const std::size_t kCopyBuffer = 1U << 18U;
// A copy no longer than this goes through a buffer on the stack, so that
// each of 20000 small members costs no allocation.
static const std::size_t kSmallCopy = 4096;

CopyOutcome CopyThroughBuffer(std::FILE* from, std::int64_t fromPosition, std::FILE* to,
                              std::int64_t toPosition, std::int64_t count, const CopyWatch* watch)
{
    if (count <= 0) {
        return kCopyDone;
    }
    // No bigger than the copy, and not cleared: a small member's copy costs
    // no more than its bytes, and only bytes read ever leave the buffer.
    const std::size_t size = count < static_cast<std::int64_t>(kCopyBuffer)
                                 ? static_cast<std::size_t>(count)
                                 : kCopyBuffer;
    unsigned char small[kSmallCopy];
    std::unique_ptr<unsigned char[]> large;
    unsigned char* buffer = small;
    if (size > kSmallCopy) {
        large.reset(new unsigned char[size]);
        buffer = large.get();
    }
    while (count > 0) {
        const std::size_t want =
            count < static_cast<std::int64_t>(size) ? static_cast<std::size_t>(count) : size;
        // A source that merely ends leaves errno 0, whatever came before.
        errno = 0;
        const std::size_t got = ReadAt(from, fromPosition, buffer, want);
        // What was read is written even when the read fell short, so that the
        // target holds every byte that exists before the failure is told.
        if (got > 0 && !WriteAt(to, toPosition, buffer, got)) {
            return kCopyWriteFailed;
        }
        if (got != want) {
            return kCopyReadFailed;
        }
        fromPosition += static_cast<std::int64_t>(got);
        toPosition += static_cast<std::int64_t>(got);
        count -= static_cast<std::int64_t>(got);
        if (watch != nullptr && !watch->moved(watch->context, static_cast<std::int64_t>(got))) {
            return kCopyStopped;
        }
    }
    return kCopyDone;
}
