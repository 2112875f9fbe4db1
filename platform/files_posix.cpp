// POSIX implementation of the file layer.
#include "files.h"
#include "held_locks.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <ctime>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#define ORVIK_STDIO_EXT 1
#endif
#ifdef __linux__
#include <sys/xattr.h>
#endif

static_assert(sizeof(off_t) == 8, "64-bit file positions are required");

// The replacements under way in the process, one slot each, so that
// several threads may each replace a file of their own. A handler of a
// signal walks the table, so it is a fixed one of atomics: a slot is taken
// by one thread, which alone writes its name and then publishes it
// (kSlotNamed); the handler removes a published name only while it still
// names the slot's own file, so a name taken by someone else, or one
// renamed over its target already, is never removed.
namespace {
enum SlotState { kSlotFree, kSlotTaken, kSlotNamed };
struct PendingFile {
    std::atomic<int> state;
    std::atomic<int> fd;
    std::atomic<dev_t> device;
    std::atomic<ino_t> inode;
    char path[PATH_MAX];
};
} // namespace

static const std::size_t kPendingSlots = 64;
static PendingFile gPending[kPendingSlots];

// A replacement has been renamed over its target (HasCommittedReplacement):
// set by whichever thread commits, read by a signal's handler on any, so a
// lock-free atomic rather than a plain flag.
static std::atomic<bool> gCommitted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads it");

static const char kPendingPattern[] = ".orvikpak-XXXXXX";
// Every signal that ends the process by default and can be caught: the
// interruptions, the timers and limits, and the crashes. SIGPIPE and SIGXFSZ
// are ignored for the whole run instead.
static const int kCleanupSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                      SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR,  SIGSYS,
                                      SIGTRAP, SIGSEGV,   SIGBUS,  SIGILL,  SIGFPE,  SIGABRT};

const int* GetCleanupSignals(std::size_t* count)
{
    *count = sizeof kCleanupSignals / sizeof kCleanupSignals[0];
    return kCleanupSignals;
}

static sigset_t CleanupSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kCleanupSignals) {
        sigaddset(&set, sig);
    }
    return set;
}

// Signals stay blocked from here to UnblockCleanupSignals, so that the name
// and the file it names change together.
static sigset_t BlockCleanupSignals()
{
    const sigset_t set = CleanupSignalSet();
    sigset_t old;
    sigprocmask(SIG_BLOCK, &set, &old);
    return old;
}

static void UnblockCleanupSignals(const sigset_t& old)
{
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Removes the slot's name if it still names the slot's file: async-signal-
// safe (lstat and unlink).
static void RemoveSlotName(PendingFile& slot)
{
    if (slot.state.load(std::memory_order_acquire) != kSlotNamed) {
        return;
    }
    struct stat st {};
    if (lstat(slot.path, &st) == 0 && st.st_ino == slot.inode.load() &&
        st.st_dev == slot.device.load()) {
        static_cast<void>(unlink(slot.path));
    }
}

bool HasCommittedReplacement()
{
    return gCommitted.load();
}

void RemovePendingReplacementOnSignal()
{
    for (PendingFile& slot : gPending) {
        RemoveSlotName(slot);
    }
}

// Lets the slot go, its name removed first if it has one.
static void ReleaseSlot(PendingFile* slot)
{
    const sigset_t old = BlockCleanupSignals();
    // Nothing more can be done about a file that will not go.
    RemoveSlotName(*slot);
    slot->fd.store(-1);
    slot->state.store(kSlotFree, std::memory_order_release);
    UnblockCleanupSignals(old);
}

void DiscardPendingReplacement()
{
    for (PendingFile& slot : gPending) {
        if (slot.state.load(std::memory_order_acquire) != kSlotFree) {
            ReleaseSlot(&slot);
        }
    }
}

// A free slot, taken for the replacement open as `fd`; nullptr when every
// one is taken.
static PendingFile* TakeSlot()
{
    for (PendingFile& slot : gPending) {
        int expected = kSlotFree;
        if (slot.state.compare_exchange_strong(expected, kSlotTaken)) {
            slot.fd.store(-1);
            return &slot;
        }
    }
    return nullptr;
}

// The slot of the replacement open as `fd`, or nullptr.
static PendingFile* FindSlot(int fd)
{
    for (PendingFile& slot : gPending) {
        if (slot.state.load(std::memory_order_acquire) != kSlotFree && slot.fd.load() == fd) {
            return &slot;
        }
    }
    return nullptr;
}

// Publishes the name now in `slot->path` as that of the file open as `fd`.
static void PublishName(PendingFile* slot, int fd)
{
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        slot->device.store(st.st_dev);
        slot->inode.store(st.st_ino);
    }
    slot->state.store(kSlotNamed, std::memory_order_release);
}

void DiscardReplacement(std::FILE* stream)
{
    // Its descriptor's number is free for another thread's file once closed.
    PendingFile* slot = FindSlot(fileno(stream));
    if (slot != nullptr) {
        slot->fd.store(-1);
    }
    CloseReadOnly(stream);
    if (slot != nullptr) {
        ReleaseSlot(slot);
    }
}

std::FILE* OpenBinary(const char* path, const char* mode)
{
    if (std::strcmp(mode, "wb") != 0) {
        return std::fopen(path, mode);
    }
    // A FIFO that nobody reads is refused (ENXIO) instead of waited on; one
    // that is read, like any other file, is written as usual.
    const int fd =
        open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    std::FILE* stream = nullptr;
    if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        stream = fdopen(fd, mode);
    }
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}

std::FILE* OpenRegularFile(const char* path, const char* mode)
{
    // Without O_NONBLOCK the open of a FIFO waits for a writer.
    const int access = std::strcmp(mode, "r+b") == 0 ? O_RDWR : O_RDONLY;
    const int fd = open(path, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // O_NONBLOCK means nothing to a regular file, so it may stay set.
    struct stat st {};
    const bool measured = fstat(fd, &st) == 0;
    if (!measured || !S_ISREG(st.st_mode)) {
        // No system error when the file is there but is no file of bytes.
        const int cause = measured ? 0 : errno;
        close(fd);
        errno = cause;
        return nullptr;
    }
    std::FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}

static FileId IdOf(const struct stat& st)
{
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  true};
}

FileId GetPathId(const char* path)
{
    struct stat st {};
    if (stat(path, &st) != 0) {
        return FileId{0, 0, false};
    }
    return IdOf(st);
}

static FileId IdOfDescriptor(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return FileId{0, 0, false};
    }
    return IdOf(st);
}

FileId GetStreamId(std::FILE* stream)
{
    return IdOfDescriptor(fileno(stream));
}

FileId GetStdoutId()
{
    return IdOfDescriptor(STDOUT_FILENO);
}

bool IsRegularFile(std::FILE* stream)
{
    struct stat st {};
    return fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

bool HasOtherLinks(std::FILE* stream)
{
    struct stat st {};
    return fstat(fileno(stream), &st) == 0 && st.st_nlink > 1;
}

// Waits in the blocking `take` (0, or -1 with errno) for as long as a signal
// whose handler returns wakes it and `waiter`, when given, goes on: such a
// signal is the caller's way of being asked to stop.
// True unless `waiter`, told of a wait, gives it up.
static bool GoesOn(const LockWaiter* waiter)
{
    return waiter == nullptr || waiter->waiting(waiter->context);
}

template <typename Take> static LockOutcome WaitIn(Take take, const LockWaiter* waiter)
{
    int result = 0;
    while ((result = take()) != 0 && errno == EINTR) {
        if (!GoesOn(waiter)) {
            return kLockStopped;
        }
    }
    return result == 0 ? kLockHeld : kLockNone;
}

#ifdef F_OFD_SETLKW
// The gate of a file's waiting writer: one byte far past any an archive can
// hold, locked by open file description, so that it never meets the whole
// file's flock() nor anyone's data.
static const off_t kGateOffset = static_cast<off_t>(1) << 62U;
// The mark of a live writer on its new archive, the byte after the gate's,
// locked the same way: held from before the file has a name of its own
// until it has the target's, so that a later writer tells a file left by a
// writer that was killed (SIGKILL between the naming and the rename) from
// one being written.
static const off_t kWriterMarkOffset = kGateOffset + 1;

// Locks (or lets go, F_UNLCK) the byte at `offset` of the file open as
// `fd`, by open file description; 0, or -1 with errno.
static int SetByteLock(int fd, off_t offset, short type, bool wait)
{
    struct flock byte {};
    byte.l_type = type;
    byte.l_whence = SEEK_SET;
    byte.l_start = offset;
    byte.l_len = 1;
    return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &byte);
}

static int SetGate(int fd, short type, bool wait)
{
    return SetByteLock(fd, kGateOffset, type, wait);
}

// A descriptor of its own on the file open as `stream`, open for writing,
// which a gate held needs; -1 when the user may not write the file.
static int OpenGateDescriptor(std::FILE* stream)
{
    char self[64];
    static_cast<void>(std::snprintf(self, sizeof self, "/proc/self/fd/%d", fileno(stream)));
    return open(self, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

namespace {
// The gate held by a writer while it waits for `stream`'s lock, on the
// stream's own descriptor when it may write, else on one of its own (a
// writer that may not write the file holds none); let go on destruction.
class WriterGate {
  public:
    explicit WriterGate(std::FILE* stream) : stream_(stream)
    {
        const int fd = fileno(stream);
        const int flags = fcntl(fd, F_GETFL);
        own_ = flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
        fd_ = own_ ? fd : OpenLockGate(stream, &OpenGateDescriptor);
    }
    ~WriterGate()
    {
        if (own_) {
            static_cast<void>(SetGate(fd_, F_UNLCK, false));
        } else if (fd_ >= 0) {
            CloseLockGate(stream_);
        }
    }
    WriterGate(const WriterGate&) = delete;
    WriterGate& operator=(const WriterGate&) = delete;
    // Takes the gate if no other writer holds it. True too where there is
    // no gate to take (a file system without such locks).
    bool TryTake() const
    {
        return fd_ < 0 || SetGate(fd_, F_WRLCK, false) == 0 || (errno != EAGAIN && errno != EACCES);
    }
    // Waits for the gate behind the writers that wait before this one;
    // false when `waiter` gives up.
    bool Wait(const LockWaiter* waiter) const
    {
        const int fd = fd_;
        return WaitIn([fd] { return SetGate(fd, F_WRLCK, true); }, waiter) != kLockStopped;
    }

  private:
    std::FILE* stream_;
    bool own_ = false;
    int fd_ = -1;
};
} // namespace

// Waits behind the gate of a writer that waits for the file open as `fd`,
// telling `waiter` as a wait for the lock itself; false when it gives up.
static bool PassGate(int fd, const LockWaiter* waiter)
{
    if (SetGate(fd, F_RDLCK, false) != 0) {
        // Anything but a writer at the gate is a file system without it.
        if (errno != EAGAIN && errno != EACCES) {
            return true;
        }
        if (!GoesOn(waiter)) {
            return false;
        }
        const LockOutcome passed = WaitIn([fd] { return SetGate(fd, F_RDLCK, true); }, waiter);
        if (passed != kLockHeld) {
            return passed != kLockStopped;
        }
    }
    static_cast<void>(SetGate(fd, F_UNLCK, false));
    return true;
}
#endif

LockOutcome TakeLock(std::FILE* stream, LockKind kind, const LockWaiter* waiter, bool throughGate)
{
    const int fd = fileno(stream);
    const int operation = kind == kLockExclusive ? LOCK_EX : LOCK_SH;
#ifdef F_OFD_SETLKW
    if (kind == kLockShared && throughGate && !PassGate(fd, waiter)) {
        return kLockStopped;
    }
#else
    static_cast<void>(throughGate);
#endif
    // A free lock is taken by this one call, and the waiter hears only of a
    // wait.
    int result = 0;
    do {
        result = flock(fd, operation | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return kLockHeld;
    }
    if (errno != EWOULDBLOCK) {
        return kLockNone;
    }
#ifdef F_OFD_SETLKW
    if (kind == kLockExclusive) {
        // Taken before the host hears of the wait, where no other writer
        // holds it: a reader that comes after that word waits behind it.
        WriterGate gate(stream);
        const bool taken = gate.TryTake();
        if (!GoesOn(waiter) || (!taken && !gate.Wait(waiter))) {
            return kLockStopped;
        }
        return WaitIn([fd, operation] { return flock(fd, operation); }, waiter);
    }
#endif
    if (!GoesOn(waiter)) {
        return kLockStopped;
    }
    return WaitIn([fd, operation] { return flock(fd, operation); }, waiter);
}

void DetachLockedDescriptor(int fd)
{
    // The number stays taken, so that the child's stream never reaches a
    // file the child opens later; it names the same file, for whoever asks
    // which, but reads and writes of it fail.
    int detached = -1;
#ifdef O_PATH
    char self[32] = "/proc/self/fd/";
    std::size_t at = std::strlen(self);
    char digits[16];
    std::size_t count = 0;
    for (unsigned n = static_cast<unsigned>(fd); count == 0 || n != 0; n /= 10U) {
        digits[count++] = static_cast<char>('0' + n % 10U);
    }
    while (count > 0) {
        self[at++] = digits[--count];
    }
    self[at] = '\0';
    detached = open(self, O_PATH | O_CLOEXEC);
#endif
    if (detached < 0) {
        detached = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (detached < 0) {
        return;
    }
    const int flags = fcntl(fd, F_GETFD);
    if (dup2(detached, fd) == fd && flags != -1) {
        static_cast<void>(fcntl(fd, F_SETFD, flags));
    }
    close(detached);
}

bool IsPlatformFileName(const char*)
{
    return true;
}

static std::FILE* StreamOf(int fd)
{
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}

// CreateMemberFile relative to the directory descriptor `dir` (AT_FDCWD
// for the current directory).
static std::FILE* CreateMemberFileAt(int dir, const char* name, const FileId* keep,
                                     std::size_t count)
{
    const int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    // Into an empty directory, the usual case, the exclusive create succeeds
    // at once: a new file cannot be a link, the archive or the report. In
    // the current directory the stream is opened as such by fopen ("x" is
    // O_EXCL, which follows no link; "e" is close-on-exec), one open call
    // per member.
    std::FILE* fresh = nullptr;
    if (dir == AT_FDCWD) {
        fresh = std::fopen(name, "wbxe");
    } else {
        const int fd = openat(dir, name, create, 0666);
        fresh = fd < 0 ? nullptr : StreamOf(fd);
    }
    if (fresh != nullptr) {
        return fresh;
    }
    struct stat st {};
    if (errno != EEXIST || fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return nullptr;
    }
    if (S_ISDIR(st.st_mode) || IsOneOfFiles(IdOf(st), keep, count)) {
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        // Whatever the link, FIFO, device or shared inode leads to stays as
        // it is: only the name is taken over by a new file.
        if (unlinkat(dir, name, 0) != 0) {
            return nullptr;
        }
        const int fd = openat(dir, name, create, 0666);
        return fd < 0 ? nullptr : StreamOf(fd);
    }
    // An ordinary file is overwritten in place; make sure it is still the
    // file that was looked at before cutting it.
    const int fd = openat(dir, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink > 1 ||
        opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    return StreamOf(fd);
}

// A descriptor of `directory` (links followed), AT_FDCWD for nullptr, -1
// when it cannot be opened. Every name in it is then looked up from the one
// directory, whatever happens to the path meanwhile.
static int OpenDirectory(const char* directory)
{
    return directory == nullptr ? AT_FDCWD : open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

static void CloseDirectory(int dir)
{
    if (dir != AT_FDCWD) {
        const int cause = errno;
        close(dir);
        errno = cause;
    }
}

std::FILE* CreateMemberFile(const char* name, const FileId* keep, std::size_t count,
                            const char* directory)
{
    const int dir = OpenDirectory(directory);
    if (dir == -1) {
        return nullptr;
    }
    std::FILE* stream = CreateMemberFileAt(dir, name, keep, count);
    CloseDirectory(dir);
    return stream;
}

bool RemoveMemberFile(const char* name, FileId id, const char* directory)
{
    const int dir = OpenDirectory(directory);
    if (dir == -1) {
        return false;
    }
    struct stat st {};
    const bool removed = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         SameFile(IdOf(st), id) && unlinkat(dir, name, 0) == 0;
    CloseDirectory(dir);
    return removed;
}

bool IsDirectory(const char* path)
{
    struct stat st {};
    if (stat(path, &st) != 0) {
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

// The signals a write can raise on its own thread: a pipe or socket whose
// reader has gone, and a write past the file-size limit (its write fails
// all the same, with EPIPE or EFBIG).
static const int kWriteSignals[] = {SIGPIPE, SIGXFSZ};

namespace {
// The write signals held off the calling thread for the holder's life; one
// the writes meanwhile raised is taken back before they are let through,
// unless it was pending already, when it stays for whoever it was meant for.
class WriteSignalHold {
  public:
    WriteSignalHold()
    {
        sigemptyset(&held_);
        for (const int sig : kWriteSignals) {
            sigaddset(&held_, sig);
        }
        pthread_sigmask(SIG_BLOCK, &held_, &old_);
        if (sigpending(&before_) != 0) {
            before_ = held_;
        }
    }
    ~WriteSignalHold()
    {
        const int cause = errno;
        sigset_t pending;
        if (sigpending(&pending) == 0) {
            for (const int sig : kWriteSignals) {
                if (sigismember(&pending, sig) == 1 && sigismember(&before_, sig) != 1) {
                    sigset_t one;
                    sigemptyset(&one);
                    sigaddset(&one, sig);
                    const struct timespec now = {0, 0};
                    static_cast<void>(sigtimedwait(&one, nullptr, &now));
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = cause;
    }
    WriteSignalHold(const WriteSignalHold&) = delete;
    WriteSignalHold& operator=(const WriteSignalHold&) = delete;

  private:
    sigset_t held_;
    sigset_t old_;
    sigset_t before_;
};
} // namespace

// True when `count` more bytes (0 for a flush or a close) may reach the
// file from `stream`'s buffer now; always, where stdio does not tell.
static bool MayWriteThrough(std::FILE* stream, std::size_t count)
{
#ifdef ORVIK_STDIO_EXT
    // A line-buffered stream writes at each line end; a buffer not yet made
    // has a size of 0.
    const std::size_t pending = __fpending(stream);
    return __flbf(stream) != 0 ||
           (count == 0 ? pending > 0 : pending + count >= __fbufsize(stream));
#else
    static_cast<void>(stream);
    static_cast<void>(count);
    return true;
#endif
}

std::size_t WriteStream(std::FILE* stream, const void* bytes, std::size_t count)
{
    if (!MayWriteThrough(stream, count)) {
        return std::fwrite(bytes, 1, count, stream);
    }
    const WriteSignalHold held;
    return std::fwrite(bytes, 1, count, stream);
}

int FlushStream(std::FILE* stream)
{
    if (!MayWriteThrough(stream, 0)) {
        return std::fflush(stream);
    }
    const WriteSignalHold held;
    return std::fflush(stream);
}

int CloseWrittenStream(std::FILE* stream)
{
    ForgetLock(stream);
    if (!MayWriteThrough(stream, 0)) {
        return std::fclose(stream);
    }
    const WriteSignalHold held;
    return std::fclose(stream);
}

std::size_t ReadAt(std::FILE* stream, std::int64_t position, unsigned char* buffer,
                   std::size_t count)
{
    const int fd = fileno(stream);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = pread(fd, buffer + got, count - got, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
        position += n;
    }
    return got;
}

// The soft limit on the length of a file the process writes; INT64_MAX for
// none.
static std::int64_t GetFileSizeLimit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(INT64_MAX)) {
        return INT64_MAX;
    }
    return static_cast<std::int64_t>(limit.rlim_cur);
}

bool FitsFileSizeLimit(std::int64_t length)
{
    return length <= GetFileSizeLimit();
}

// The bytes of a write of `count` at `position` that the limit lets through,
// or 0 with errno EFBIG when it lets none: the kernel cuts a write that
// crosses the limit short, but signals one that begins at it.
static std::size_t WithinLimit(std::int64_t position, std::size_t count, std::int64_t limit)
{
    if (position >= limit) {
        errno = EFBIG;
        return 0;
    }
    const std::int64_t room = limit - position;
    return room < static_cast<std::int64_t>(count) ? static_cast<std::size_t>(room) : count;
}

bool WriteAt(std::FILE* stream, std::int64_t position, const unsigned char* bytes,
             std::size_t count)
{
    const int fd = fileno(stream);
    const std::int64_t limit = GetFileSizeLimit();
    std::size_t done = 0;
    while (done < count) {
        const std::size_t most = WithinLimit(position, count - done, limit);
        if (most == 0) {
            return false;
        }
        const ssize_t n = pwrite(fd, bytes + done, most, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
        position += n;
    }
    return true;
}

bool GetStreamLength(std::FILE* stream, std::int64_t* length)
{
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0) {
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        *length = static_cast<std::int64_t>(st.st_size);
        return true;
    }
    // Whatever else can be measured is measured by its end.
    return SeekToEnd(stream) && TellPosition(stream, length);
}

bool GetRegularFileLength(const char* path, std::int64_t* length, FileId* id)
{
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    *length = static_cast<std::int64_t>(st.st_size);
    if (id != nullptr) {
        *id = IdOf(st);
    }
    return true;
}

bool SeekTo(std::FILE* stream, std::int64_t position)
{
    return position >= 0 && fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool SeekToEnd(std::FILE* stream)
{
    return fseeko(stream, 0, SEEK_END) == 0;
}

bool TellPosition(std::FILE* stream, std::int64_t* position)
{
    const off_t here = ftello(stream);
    if (here < 0) {
        return false;
    }
    *position = static_cast<std::int64_t>(here);
    return true;
}

// The process's umask, read where the kernel shows it (Linux 4.7 and
// later), since asking umask(2) means setting it, for a moment, for every
// thread of the host; elsewhere it is asked all the same.
static mode_t GetUmask()
{
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[4096];
        const ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        text[got > 0 ? got : 0] = '\0';
        const char* line = std::strstr(text, "\nUmask:");
        unsigned mask = 0;
        if (line != nullptr && std::sscanf(line + 7, "%o", &mask) == 1) {
            return static_cast<mode_t>(mask & 0777U);
        }
    }
#ifdef __EMSCRIPTEN__
    // Emscripten's umask(2) answers 0777 whatever was set, and its file
    // systems apply no mask: a new file gets the common one.
    return 022;
#else
    const mode_t mask = umask(0);
    static_cast<void>(umask(mask));
    return mask;
#endif
}

static mode_t NewFileMode()
{
    return 0666 & ~GetUmask();
}

// The directory part of `path`, its final slash included; empty for a name
// in the current directory.
static std::size_t DirectoryLength(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

// Marks the file open as `fd` as that of a writer that lives, for as long
// as its open file description is open. False only when another writer's
// removal of abandoned files holds the mark (it is about to remove the
// file); true also where the system has no such locks, and then no removal
// takes any file for abandoned.
static bool MarkWriter(int fd)
{
#ifdef F_OFD_SETLK
    return SetByteLock(fd, kWriterMarkOffset, F_WRLCK, false) == 0 ||
           (errno != EAGAIN && errno != EACCES);
#else
    static_cast<void>(fd);
    return true;
#endif
}

// True for a name a replacement is given beside its target.
static bool IsReplacementName(const char* name)
{
    const std::size_t stem = sizeof kPendingPattern - 7;
    return std::strncmp(name, kPendingPattern, stem) == 0 &&
           std::strlen(name) == sizeof kPendingPattern - 1;
}

// Removes from the directory open as `dir` every replacement's file whose
// writer is gone: a regular file of a replacement's name, of one link, on
// whose mark a lock is taken at once; a file whose writer lives holds its
// mark, and one that cannot be opened is left.
static void RemoveAbandonedReplacements(int dir)
{
#ifdef F_OFD_SETLK
    const int listed = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    DIR* listing = listed < 0 ? nullptr : fdopendir(listed);
    if (listing == nullptr) {
        if (listed >= 0) {
            close(listed);
        }
        return;
    }
    for (const dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        if (!IsReplacementName(entry->d_name)) {
            continue;
        }
        const int fd =
            openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat opened {};
        struct stat named {};
        // The name must still be the file whose mark was taken.
        if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
            SetByteLock(fd, kWriterMarkOffset, F_RDLCK, false) == 0 &&
            fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_ino == opened.st_ino && named.st_dev == opened.st_dev) {
            static_cast<void>(unlinkat(dir, entry->d_name, 0));
        }
        close(fd);
    }
    closedir(listing);
#else
    static_cast<void>(dir);
#endif
}

// A new file of a free name beside `target` (its directory part
// `dirLength` bytes long), in `slot->path`, published with it, and marked as
// its writer's; a file that another writer's removal of abandoned ones took
// before the mark is given up for another name. -1, with errno, when none
// is made.
static int CreateNamedFile(PendingFile* slot, const char* target, std::size_t dirLength)
{
    for (unsigned attempt = 0; attempt < 100U; ++attempt) {
        // The file and its published name come together: the signals that
        // remove it wait meanwhile, on this thread.
        const sigset_t old = BlockCleanupSignals();
        std::memcpy(slot->path, target, dirLength);
        std::memcpy(slot->path + dirLength, kPendingPattern, sizeof kPendingPattern);
        const int fd = mkostemp(slot->path, O_CLOEXEC);
        if (fd >= 0) {
            PublishName(slot, fd);
        }
        UnblockCleanupSignals(old);
        struct stat opened {};
        struct stat named {};
        if (fd < 0 ||
            (MarkWriter(fd) && fstat(fd, &opened) == 0 && lstat(slot->path, &named) == 0 &&
             named.st_ino == opened.st_ino && named.st_dev == opened.st_dev)) {
            return fd;
        }
        // That removal unlinks the name, if it has not yet.
        slot->state.store(kSlotTaken, std::memory_order_release);
        close(fd);
    }
    errno = EEXIST;
    return -1;
}

#ifdef O_TMPFILE
// A file without a name in the directory of `target`, or -1 where the file
// system or the kernel makes none (EOPNOTSUPP, EISDIR, EINVAL and their
// like), or where it could not be named later: naming it goes through
// /proc/self/fd, which needs no privilege.
static int CreateUnnamedFile(const char* target)
{
    char directory[PATH_MAX];
    const std::size_t length = DirectoryLength(target);
    if (length >= sizeof directory) {
        return -1;
    }
    if (length == 0) {
        std::strcpy(directory, ".");
    } else {
        std::memcpy(directory, target, length);
        directory[length] = '\0';
    }
    const int fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    char self[64];
    static_cast<void>(std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd));
    if (access(self, F_OK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
#endif

std::FILE* CreateReplacement(const char* target)
{
    struct stat st {};
    // A link, device or directory is never replaced by a plain file.
    if (lstat(target, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            errno = 0;
            return nullptr;
        }
    } else if (errno != ENOENT) {
        return nullptr;
    }
    const std::size_t dirLength = DirectoryLength(target);
    if (dirLength + sizeof kPendingPattern > PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    PendingFile* slot = TakeSlot();
    if (slot == nullptr) {
        errno = EAGAIN;
        return nullptr;
    }
    int fd = -1;
#ifdef O_TMPFILE
    fd = CreateUnnamedFile(target);
#endif
    if (fd < 0) {
        fd = CreateNamedFile(slot, target, dirLength);
    }
    if (fd < 0) {
        const int cause = errno;
        ReleaseSlot(slot);
        errno = cause;
        return nullptr;
    }
    slot->fd.store(fd);
    std::FILE* stream = fdopen(fd, "w+b");
    if (stream == nullptr) {
        const int cause = errno;
        close(fd);
        ReleaseSlot(slot);
        errno = cause;
    }
    return stream;
}

#ifdef __linux__
// Copies every extended attribute of `from` that `fd` takes (user.* notes,
// system.posix_acl_access, security.* where we are allowed); one that is
// refused (a namespace we may not set, a file system without it) is left
// out, since the archive's bytes matter more than its notes.
static void CopyExtendedAttributes(const char* from, int fd)
{
    ssize_t size = llistxattr(from, nullptr, 0);
    if (size <= 0) {
        return;
    }
    std::vector<char> names(static_cast<std::size_t>(size));
    size = llistxattr(from, names.data(), names.size());
    if (size <= 0) {
        return;
    }
    std::vector<char> value;
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);
         at += std::strlen(&names[at]) + 1) {
        const char* name = &names[at];
        const ssize_t length = lgetxattr(from, name, nullptr, 0);
        if (length < 0) {
            continue;
        }
        value.resize(static_cast<std::size_t>(length) + 1);
        const ssize_t got = lgetxattr(from, name, value.data(), value.size());
        if (got >= 0) {
            static_cast<void>(fsetxattr(fd, name, value.data(), static_cast<std::size_t>(got), 0));
        }
    }
}
#endif

// Gives the new file what the user set on the old one. The owner goes
// first, since a change of owner clears the set-id bits; the bits go last,
// once the ACL has set what it sets of them, and after every byte is written,
// since a write by anyone but root clears them too.
static bool TakeAttributes(int fd, const char* target)
{
    struct stat st {};
    if (lstat(target, &st) != 0) {
        return errno == ENOENT && fchmod(fd, NewFileMode()) == 0;
    }
    // The old owner keeps the archive when we may give it to them, else at
    // least its group when we are in it; when neither, it is ours like any
    // new file.
    if (fchown(fd, st.st_uid, st.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // Ours it stays.
    }
#ifdef __linux__
    CopyExtendedAttributes(target, fd);
#endif
    return fchmod(fd, st.st_mode & 07777) == 0;
}

// Gives the unnamed file `fd` a free name beside `target`, in
// `slot->path`, published before it is made, so that a signal at any moment
// finds it. False when it cannot be named.
static bool NameUnnamedFile(PendingFile* slot, int fd, const char* target)
{
    char self[64];
    static_cast<void>(std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd));
    const std::size_t dirLength = DirectoryLength(target);
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t seed = static_cast<std::uint64_t>(getpid()) << 32U ^
                         static_cast<std::uint64_t>(std::time(nullptr)) ^
                         reinterpret_cast<std::uintptr_t>(slot);
    for (unsigned attempt = 0; attempt < 100U; ++attempt) {
        slot->state.store(kSlotTaken, std::memory_order_release);
        std::memcpy(slot->path, target, dirLength);
        std::memcpy(slot->path + dirLength, kPendingPattern, sizeof kPendingPattern);
        char* x = slot->path + dirLength + sizeof kPendingPattern - 7;
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        std::uint64_t bits = seed >> 16U;
        for (int i = 0; i < 6; ++i) {
            x[i] = kLetters[bits % 36U];
            bits /= 36U;
        }
        PublishName(slot, fd);
        if (linkat(AT_FDCWD, self, AT_FDCWD, slot->path, AT_SYMLINK_FOLLOW) == 0) {
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    slot->state.store(kSlotTaken, std::memory_order_release);
    return false;
}

bool CommitReplacement(std::FILE* stream, const char* target, std::FILE* old)
{
    // A flush that fails discards what it could not write, so it is checked
    // as well as the close; the rename must not make bytes visible that may
    // not be on the disk.
    const int fd = fileno(stream);
    PendingFile* slot = FindSlot(fd);
    if (slot != nullptr) {
        slot->fd.store(-1);
    }
    const bool flushed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
    struct stat st {};
    const bool unnamed = fstat(fd, &st) == 0 && st.st_nlink == 0;
    bool ready = slot != nullptr && flushed && TakeAttributes(fd, target) && fsync(fd) == 0;
    // The mark is taken before the file has a name, and held by a copy of
    // the descriptor that outlives the stream until the rename is done.
    ready = ready && (!unnamed || MarkWriter(fd));
    const int mark = ready ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    ready = ready && mark >= 0;
    if (ready && unnamed) {
        ready = NameUnnamedFile(slot, fd, target);
    }
    int cause = ready ? 0 : errno;
    const bool closed = std::fclose(stream) == 0;
    if (!closed && cause == 0) {
        cause = errno;
    }
    // Once renamed, the name is the target's: the slot's file has no other
    // name left to remove.
    // A signal handled between the rename and the record would take a made
    // change for one not made: the two are one for the handler.
    const sigset_t held = BlockCleanupSignals();
    const bool renamed = ready && closed && rename(slot->path, target) == 0;
    if (renamed) {
        gCommitted.store(true);
    }
    UnblockCleanupSignals(held);
    if (!renamed && cause == 0) {
        cause = errno;
    }
    if (slot != nullptr) {
        ReleaseSlot(slot);
    }
    if (mark >= 0) {
        close(mark);
    }
    // The lock is let go only now, so that whoever waits on it finds the new
    // archive in place.
    if (old != nullptr) {
        CloseReadOnly(old);
    }
    if (!renamed) {
        errno = cause;
        return false;
    }
    // The new name should reach the disk too, with the removal of what
    // killed writers left; the bytes already have, and a directory that
    // cannot be synced leaves nothing to report.
    char directory[PATH_MAX];
    const std::size_t dirLength = DirectoryLength(target);
    if (dirLength == 0) {
        std::strcpy(directory, ".");
    } else {
        std::memcpy(directory, target, dirLength);
        directory[dirLength] = '\0';
    }
    const int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        RemoveAbandonedReplacements(dir);
        static_cast<void>(fsync(dir));
        close(dir);
    }
    return true;
}

#ifdef __linux__
// The kernel's copy goes in pieces of this size, so that its watcher, and
// a write-behind through it, follow it closely.
static const std::int64_t kCopyPiece = 1LL << 23U;
// A replacement is handed to the disk in stretches of this size: on a
// virtual disk, stretches of 1 and 2 MiB made /c of 1000 files of 1 MiB
// take 1.6 times as long as 8 MiB, 32 and 64 MiB up to 1.2 times; 4 and
// 16 MiB were alike within the spread.
static const std::int64_t kWriteStretch = 1LL << 23U;
#endif

void HandWrittenToDisk(WriteBehind* behind, std::int64_t end)
{
#ifdef __linux__
    // Only the writing is started, never waited for here: a wait would
    // report a failed write of the pages to this open file once, and the
    // sync at the end, which must report it, would then not see it.
    // Writes started meanwhile count with the dirty pages the kernel holds
    // the writer to, so they stay bounded without a wait.
    const int fd = fileno(behind->stream);
    while (end - behind->handed >= kWriteStretch) {
        static_cast<void>(sync_file_range(fd, static_cast<off_t>(behind->handed),
                                          static_cast<off_t>(kWriteStretch),
                                          SYNC_FILE_RANGE_WRITE));
        behind->handed += kWriteStretch;
    }
#else
    static_cast<void>(behind);
    static_cast<void>(end);
#endif
}

CopyOutcome CopyBetween(std::FILE* from, std::int64_t fromPosition, std::FILE* to,
                        std::int64_t toPosition, std::int64_t count, const CopyWatch* watch)
{
#ifdef __linux__
    const int in = fileno(from);
    const int out = fileno(to);
    auto inAt = static_cast<off_t>(fromPosition);
    auto outAt = static_cast<off_t>(toPosition);
    // Where the two positions do not lie at the same place in their pages,
    // the kernel's copy can share no block and splices every page in two
    // pieces: it takes nearly twice as long as a read and a write through a
    // buffer of 256 KiB (measured on ext4), so the buffer takes that copy.
    const auto page = static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
    if (page <= 0 || (fromPosition - toPosition) % page != 0) {
        return CopyThroughBuffer(from, fromPosition, to, toPosition, count, watch);
    }
    const std::int64_t limit = GetFileSizeLimit();
    while (count > 0) {
        const std::size_t want = WithinLimit(
            outAt, static_cast<std::size_t>(count < kCopyPiece ? count : kCopyPiece), limit);
        if (want == 0) {
            return kCopyWriteFailed;
        }
        const ssize_t n = copy_file_range(in, &inAt, out, &outAt, want, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
            return kCopyWriteFailed;
        }
        if (n <= 0) {
            // Refused (another file system, an old kernel, a file system
            // without it: EXDEV, ENOSYS, EINVAL, EOPNOTSUPP), failed in a way
            // that does not say which side failed (EIO), or ended early (some
            // file systems copy nothing rather than refuse): the buffered
            // copy goes on from here and tells a failed read from a write.
            break;
        }
        count -= n;
        if (watch != nullptr && !watch->moved(watch->context, n)) {
            return kCopyStopped;
        }
    }
    return CopyThroughBuffer(from, inAt, to, outAt, count, watch);
#else
    return CopyThroughBuffer(from, fromPosition, to, toPosition, count, watch);
#endif
}
