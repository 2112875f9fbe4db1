// What the file layer does the same on every platform: file identities
// compared, locked opens, and the buffered copy between two files.
#include "files.h"

#include "held_locks.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <io.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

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

// The locks this process holds or waits for, one record per stream. A
// shared lock may be recorded many times over for one file, an exclusive
// one alone.
namespace {
struct HeldLock {
    std::FILE* stream;
    int fd;
    FileId id;
    LockKind kind;
    // The descriptor on which a waiting writer holds the gate, or -1.
    int gate;
};
} // namespace

static int FileDescriptorOf(std::FILE* stream)
{
#ifdef _WIN32
    return _fileno(stream);
#else
    return fileno(stream);
#endif
}

// Never destroyed: a host's thread may still take or let go of a lock
// while the process exits and runs its static destructors (a Python daemon
// thread inside a build, say), and must not find the list freed.
static std::mutex gHeldMutex;
static std::vector<HeldLock>& gHeld = *new std::vector<HeldLock>;

#ifndef _WIN32
static void HoldForFork()
{
    gHeldMutex.lock();
}

static void LetGoAfterFork()
{
    gHeldMutex.unlock();
}

// The child's copies of the parent's descriptors share the parent's locks,
// which would outlive the parent's close for as long as the child lives:
// each is made to hold none, and the child holds nothing.
static void ForgetInChild()
{
    for (const HeldLock& held : gHeld) {
        DetachLockedDescriptor(held.fd);
        if (held.gate >= 0) {
            close(held.gate);
        }
    }
    gHeld.clear();
    gHeldMutex.unlock();
}
#endif

LockClaim ClaimLock(std::FILE* stream, FileId id, LockKind kind)
{
#ifndef _WIN32
    static std::once_flag forks;
    std::call_once(forks, [] {
        static_cast<void>(pthread_atfork(&HoldForFork, &LetGoAfterFork, &ForgetInChild));
    });
#endif
    const std::lock_guard<std::mutex> hold(gHeldMutex);
    LockClaim claim = kClaimFirst;
    for (const HeldLock& held : gHeld) {
        if (SameFile(held.id, id)) {
            if (kind == kLockExclusive || held.kind == kLockExclusive) {
                errno = EDEADLK;
                return kClaimRefused;
            }
            claim = kClaimAlreadyShared;
        }
    }
    try {
        gHeld.push_back(HeldLock{stream, FileDescriptorOf(stream), id, kind, -1});
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return kClaimRefused;
    }
    return claim;
}

void ForgetLock(std::FILE* stream)
{
    const std::lock_guard<std::mutex> hold(gHeldMutex);
    for (auto held = gHeld.begin(); held != gHeld.end(); ++held) {
        if (held->stream == stream) {
#ifndef _WIN32
            if (held->gate >= 0) {
                close(held->gate);
            }
#endif
            gHeld.erase(held);
            return;
        }
    }
}

#ifndef _WIN32
int OpenLockGate(std::FILE* stream, int (*open)(std::FILE* stream))
{
    const std::lock_guard<std::mutex> hold(gHeldMutex);
    for (HeldLock& held : gHeld) {
        if (held.stream == stream) {
            held.gate = open(stream);
            return held.gate;
        }
    }
    return -1;
}

void CloseLockGate(std::FILE* stream)
{
    const std::lock_guard<std::mutex> hold(gHeldMutex);
    for (HeldLock& held : gHeld) {
        if (held.stream == stream && held.gate >= 0) {
            close(held.gate);
            held.gate = -1;
        }
    }
}
#endif

LockOutcome LockStream(std::FILE* stream, LockKind kind, const LockWaiter* waiter)
{
    // A file whose identity cannot be taken cannot be matched against the
    // record either; its lock is taken as the system gives it.
    const FileId id = GetStreamId(stream);
    if (!id.valid) {
        return TakeLock(stream, kind, waiter, true);
    }
    const LockClaim claim = ClaimLock(stream, id, kind);
    if (claim == kClaimRefused) {
        return kLockRefused;
    }
    const LockOutcome outcome = TakeLock(stream, kind, waiter, claim == kClaimFirst);
    if (outcome != kLockHeld) {
        const int cause = errno;
        ForgetLock(stream);
        errno = cause;
    }
    return outcome;
}

bool CloseStream(std::FILE* stream)
{
    ForgetLock(stream);
    return std::fclose(stream) == 0;
}

void CloseReadOnly(std::FILE* stream)
{
    static_cast<void>(CloseStream(stream));
}

// How long a run that finds the lock taken waits before it asks again,
// where the platform does not wait for it.
static const std::chrono::milliseconds kLockRetry(20);

std::FILE* OpenLockedFile(const char* path, const char* mode, LockKind kind,
                          const LockWaiter* waiter)
{
    for (;;) {
        // Held, so that a thread the waiter ends (pthread_exit) closes it and
        // its record as it unwinds.
        HeldStream stream(OpenRegularFile(path, mode));
        if (stream == nullptr) {
            return nullptr;
        }
        const LockOutcome lock = LockStream(stream.get(), kind, waiter);
        if (lock == kLockRefused) {
            const int cause = errno;
            stream.reset();
            errno = cause;
            return nullptr;
        }
        if (lock == kLockNone ||
            (lock == kLockHeld && SameFile(GetPathId(path), GetStreamId(stream.get())))) {
            return stream.release();
        }
        // Taken by another run, or the file we waited on was replaced
        // meanwhile and its bytes are no longer the archive.
        stream.reset();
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

bool FinishWrittenStream(std::FILE* stream, int* cause)
{
    errno = 0;
    const bool flushed = FlushStream(stream) == 0 && std::ferror(stream) == 0;
    const int flushCause = errno;
    const bool closed = CloseWrittenStream(stream) == 0;
    *cause = flushed ? errno : flushCause;
    return flushed && closed;
}
