// The file layer over the operating system: file identity, 64-bit positions,
// positioned reads and writes, locks, member files that never write through
// a link, and the atomic replacement of a file. The core stands on it alone.
// One source file per platform implements it, and files_shared.cpp what is
// the same on all of them.
//
// Nothing here ends the process, prints, or changes a signal's disposition:
// every function reports a failure by its result (false, nullptr or an
// invalid FileId), with errno set by the system call that failed, and
// leaves the report to its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// Which file a path or stream is, by device and inode (or their equivalent),
// so that links and other spellings of one file compare equal.
struct FileId {
    std::uint64_t device;
    std::uint64_t inode;
    bool valid;
};

// Opens a file in binary mode ("rb", "wb" or "r+b"); nullptr on failure.
// "wb" never waits on a FIFO that nobody reads: it is refused.
std::FILE* OpenBinary(const char* path, const char* mode);

// Closes a stream that was only read, or whose writes were each made through
// a call of their own (WriteAt, CopyBetween): its close has nothing to lose,
// so its result says nothing.
void CloseReadOnly(std::FILE* stream);

// A stream closed as CloseReadOnly closes it when its holder goes, however
// the holder's scope is left (a host's callback that throws among them);
// release() hands it on to a close whose result counts.
struct StreamCloser {
    void operator()(std::FILE* stream) const
    {
        CloseReadOnly(stream);
    }
};
using HeldStream = std::unique_ptr<std::FILE, StreamCloser>;

// fwrite, fflush and fclose (0 when it succeeds) for a stream that may lead
// to a pipe or a socket whose reader has gone (a host's stream, or a FIFO
// opened by name), or to a file as long as the file-size limit allows: such
// a write fails with EPIPE or EFBIG and raises no SIGPIPE nor SIGXFSZ. The
// signals are held off the calling thread meanwhile and taken back should
// the write have raised one; no disposition changes. As cheap as the plain
// call while the bytes stay in the stream's buffer, where the platform tells.
// CloseWrittenStream lets go of the stream's lock, as CloseStream does.
std::size_t WriteStream(std::FILE* stream, const void* bytes, std::size_t count);
int FlushStream(std::FILE* stream);
int CloseWrittenStream(std::FILE* stream);

// Flushes and closes a written `stream`, which is closed either way; false
// with the errno of what failed in `cause` (0 when none was told). A flush
// that fails discards what it could not write, and the close may then have
// nothing left to fail on, so the stream's error flag counts too.
bool FinishWrittenStream(std::FILE* stream, int* cause);

// Opens an existing regular file (links followed) in binary mode, "rb" or
// "r+b". What is not one, a FIFO or a device, is looked at without waiting
// for a writer and refused. nullptr on failure.
std::FILE* OpenRegularFile(const char* path, const char* mode);

// The identity of the file a path names, links followed; .valid is false
// when there is no such file.
FileId GetPathId(const char* path);

// The identity of an open stream; .valid is false when it cannot be taken.
FileId GetStreamId(std::FILE* stream);

// The identity of what standard output writes to; .valid is false when it
// cannot be taken.
FileId GetStdoutId();

// True when both identities are valid and name one file.
bool SameFile(FileId a, FileId b);

// True when `id` is the same file as one of the `count` identities in `files`.
bool IsOneOfFiles(FileId id, const FileId* files, std::size_t count);

// True when `stream` is open on a regular file.
bool IsRegularFile(std::FILE* stream);

// True when the file open as `stream` has more than one name (hard links);
// false when it has one or the count cannot be taken.
bool HasOtherLinks(std::FILE* stream);

// Advisory locks on a whole file, held until the stream is closed with
// CloseStream or CloseReadOnly or the process ends, however it ends: a run
// that changes an archive holds an exclusive one, a run that only reads it a
// shared one. They hold off only those who take them too (on Windows they
// cover a range past any byte the file can hold, so that reads and writes
// through other handles go on).
//
// The process keeps a record of the locks it holds and waits for, by the
// file's identity, shared by all its threads: a lock that only this process
// could let go of is refused at once rather than waited for ever (an
// exclusive one of a file the process holds or waits to hold, a shared one
// of a file it holds or waits to hold exclusively). A stream closed with
// std::fclose leaves its record behind, and is refused such locks as if it
// were still open.
//
// On Linux a writer that waits holds a gate, a byte-range lock far past any
// byte of the file, which new readers pass before they take their lock: they
// wait behind it instead of holding it off for as long as readers overlap.
// Runs that take no gate (older ones, other systems) lock as before and are
// held off as before. In a child of fork() the copies of the parent's locked
// descriptors hold no lock, so that the parent's close lets go of it: they
// name the same file still, but every read and write of them fails (EBADF).
// Windows hands no descriptors to a child, and waits for no lock (below).
enum LockKind { kLockShared, kLockExclusive };

// How a lock was asked for: it is held; someone else holds it and the
// platform does not wait with the file open (Windows, which replaces no
// file that is open: the caller closes it, waits a moment and asks again);
// the file system has no such locks; the waiter below gave up; or it is
// refused, since the wait could only end when this process let go of a
// lock of its own (errno EDEADLK).
enum LockOutcome { kLockHeld, kLockBusy, kLockNone, kLockStopped, kLockRefused };

// Who waits for a lock that another holds: `waiting` is called when the
// wait begins and each time it wakes without the lock (a signal whose
// handler returned, on POSIX; each retry, on Windows), and returns false to
// give the wait up. Never called for a lock that is free. A wait behind a
// writer's gate is such a wait. It never throws: the file is open
// meanwhile, and its caller hands a host's exception on once the wait has
// let go of everything.
struct LockWaiter {
    bool (*waiting)(void* context);
    void* context;
};

// Locks the file open as `stream` as `kind`, on POSIX waiting until whoever
// holds it lets it go, or `waiter`, when given, gives up (kLockStopped);
// refused at once (kLockRefused, EDEADLK) where that wait would be on this
// process itself.
LockOutcome LockStream(std::FILE* stream, LockKind kind, const LockWaiter* waiter = nullptr);

// Closes `stream` and lets go of its lock and of the process's record of it.
// False, with errno, when the close failed; the stream is closed either way.
bool CloseStream(std::FILE* stream);

// Opens the regular file `path` as OpenRegularFile does and locks it as
// `kind`, waiting for whoever holds it; should `path` name another file once
// the lock is held (a writer before us renamed a new one into place), that
// one is opened and locked instead. Where the file system has no locks the
// file is opened unlocked. nullptr when it cannot be opened, when
// `waiter`, when given, gives the wait up (errno EINTR), and when the lock is
// refused (EDEADLK), with nothing left open.
std::FILE* OpenLockedFile(const char* path, const char* mode, LockKind kind,
                          const LockWaiter* waiter = nullptr);

// False for a name this platform would not take as a plain file in the
// current directory. Always true on POSIX. On Windows: a device name (CON,
// PRN, AUX, NUL, CONIN$, CONOUT$, CLOCK$, COM0-9, LPT0-9, with any extension,
// in any case), a name ending in "." or a blank, and a name holding a
// character Windows does not allow in file names.
bool IsPlatformFileName(const char* name);

// Creates or truncates the member file `name` in `directory` (the current
// directory when nullptr; a link naming the directory is followed), never
// following or writing through what stands at `name`: a symbolic link, a
// file with other hard links, or anything that is not a regular file is
// removed and a new file created. Refuses (nullptr, nothing changed) a
// directory and a file that is one of the `count` files in `keep`.
std::FILE* CreateMemberFile(const char* name, const FileId* keep, std::size_t count,
                            const char* directory = nullptr);

// Removes the member file `name` in `directory` (nullptr: the current one)
// when it is still the file `id`, made by CreateMemberFile and closed since;
// whatever has taken the name meanwhile stays. False when nothing was removed.
bool RemoveMemberFile(const char* name, FileId id, const char* directory = nullptr);

// True when `path` names a directory, links followed; false with errno set
// (ENOTDIR for what is there but is not one) otherwise.
bool IsDirectory(const char* path);

// Reads up to `count` bytes at the absolute `position` of `stream` without
// moving the stream or touching its buffer. Returns the count read: less
// than asked only at the end of the file or on a read error.
std::size_t ReadAt(std::FILE* stream, std::int64_t position, unsigned char* buffer,
                   std::size_t count);

// Writes `count` bytes at the absolute `position` of `stream`, straight to
// the file and without moving the stream; bytes still in the stream's
// buffer are not written by it. False when not all could be written; a byte
// past the file-size limit (FitsFileSizeLimit) is refused with EFBIG before
// any call could raise a signal for it.
bool WriteAt(std::FILE* stream, std::int64_t position, const unsigned char* bytes,
             std::size_t count);

// True when a file may be `length` bytes long under the process's limit on
// the files it writes (RLIMIT_FSIZE's soft limit on POSIX, where a write past
// it raises SIGXFSZ, which ends a process by default; no limit on Windows).
bool FitsFileSizeLimit(std::int64_t length);

// The length of the file open as `stream`, taken without reading or moving
// it; false when it cannot be taken.
bool GetStreamLength(std::FILE* stream, std::int64_t* length);

// The length of the regular file at `path`, links followed, taken without
// opening it, and its identity when `id` is given; false when there is no
// such file or it is not a regular file, or the platform cannot tell safely
// without opening it.
bool GetRegularFileLength(const char* path, std::int64_t* length, FileId* id = nullptr);

// Absolute positions in 64 bits; false on failure.
bool SeekTo(std::FILE* stream, std::int64_t position);
bool SeekToEnd(std::FILE* stream);
bool TellPosition(std::FILE* stream, std::int64_t* position);

// Replacing a file whole: the new bytes go to a file in the target's
// directory that has no name where the platform can make one (Linux's
// O_TMPFILE), so that nothing is left of it however the process ends; it is
// given a name only once complete and on disk, just before the rename over
// the target. Elsewhere it is a temporary file named from the start, which
// DiscardPendingReplacement removes, and which a host's handler of the
// signals that end the process (on Windows: of Ctrl-C, Ctrl-Break or the
// console window's closing) removes with RemovePendingReplacementOnSignal:
// the programs install such handlers (InstallCleanupHandlers), so that only
// SIGKILL leaves that file behind, and the target is untouched even then.
// What SIGKILL can leave on POSIX, a complete new archive named beside its
// target (killed between the naming and the rename) or a named temporary
// file, the next replacement committed in that directory removes, by any
// process: a writer holds a lock on its file by open file description from
// before the file is named until after the rename, and only a file on which
// that lock can be taken at once, its writer gone, is removed. Where the
// system has no such locks nothing is removed. Windows keeps its named
// temporary file and its console handlers, and removes none of another
// run's.
// Several threads may each replace a file of their own at once (up to 64
// replacements under way in a process).

// Creates the file that will replace `target`, open for reading and writing
// and readable by its owner alone until it is committed. nullptr, nothing
// created, when that fails or when `target` exists and is not a regular file
// (errno then 0), or when the process has too many under way (EAGAIN).
std::FILE* CreateReplacement(const char* target);

// Flushes `stream`, gives it what the user set on `target` (owner and group
// where the process may set them, then extended attributes and ACLs where
// they can be set, then the permission bits, set-id and sticky bits
// included; on Windows it has its folder's ACL, as a new file does) or a new
// file's permission bits when there is no target, puts it on disk and
// renames it over `target`. `old`, the target's stream that holds its lock,
// or nullptr, is closed once the new file is in place (on Windows just
// before, since Windows replaces no file that is open, and the rename is
// tried again for a moment while another run's brief look at the target
// holds it open, unless another writer has put its own file there or changed
// the old one in place since).
// False, with the replacement removed and `target` as it was, on any
// failure.
bool CommitReplacement(std::FILE* stream, const char* target, std::FILE* old);

// Closes `stream`, a replacement that will not be committed, and removes
// its temporary file if it has a name.
void DiscardReplacement(std::FILE* stream);

// Removes the temporary files of every replacement that was not committed.
// EndProcess calls it, so that no failure leaves one behind.
void DiscardPendingReplacement();

// DiscardPendingReplacement for a handler of a signal (on Windows: of a
// console event) that ends the process: it takes no lock and allocates
// nothing, only async-signal-safe calls (a look at each name published and
// the unlink of those that still name their replacement's file). Once a
// replacement is committed it removes nothing, on Windows.
void RemovePendingReplacementOnSignal();

// True once a replacement of this process has been renamed over its target:
// its change is made, so a handler of the signals that end the process lets
// the run go on to report it. Async-signal-safe. On POSIX the rename and
// this becoming true are one for the handler of the thread that commits (the
// signals wait meanwhile); on Windows a handler that reads false after
// RemovePendingReplacementOnSignal has stopped every rename for good.
bool HasCommittedReplacement();

#ifndef _WIN32
// The signals that end a process by default and can be caught, on which the
// replacement above is removed: `*count` of them. Anything else that must not
// outlive the process (a mount) cleans up on the same set.
const int* GetCleanupSignals(std::size_t* count);
#endif

// How a copy between two files ended: every byte copied, the source ended
// early or could not be read, the target could not be written, or the
// watcher asked it to stop.
enum CopyOutcome { kCopyDone, kCopyReadFailed, kCopyWriteFailed, kCopyStopped };

// Who is told how a copy goes: `moved` is called with the count of each
// piece as it is copied, and returns false to stop the copy there. It may
// throw: the copy holds nothing that its unwinding does not let go.
struct CopyWatch {
    bool (*moved)(void* context, std::int64_t count);
    void* context;
};

// Copies `count` bytes at the absolute position `fromPosition` of `from` to
// the absolute position `toPosition` of `to`, straight between the files:
// neither stream moves, and bytes still in their buffers take no part. Uses
// the kernel's own copy (copy_file_range on Linux) where the two positions
// lie at the same place in their pages, and reads and writes through a
// buffer elsewhere and where the kernel refuses. Each piece copied (8 MiB
// at most) is told to `watch`, when given, once it is written. On failure
// errno is the failed call's, or 0 for a source that ended early; a byte
// past the file-size limit is a failed write with EFBIG, refused as WriteAt
// refuses it.
CopyOutcome CopyBetween(std::FILE* from, std::int64_t fromPosition, std::FILE* to,
                        std::int64_t toPosition, std::int64_t count,
                        const CopyWatch* watch = nullptr);

// A file written front to back and synced at its end (a replacement),
// handed to the disk as it grows: the disk writes each stretch while the
// next is copied, so that the sync at the end waits only for the last one,
// not for all of them after the copy. Only advice, taken where the platform
// has it (Linux): it never fails, and a failed write of the file is still
// reported by the sync.
struct WriteBehind {
    std::FILE* stream;
    std::int64_t handed; // the bytes before this are handed to the disk
};

// Tells `behind` that every byte of its file before `end` is written: the
// stretches now complete are handed to the disk.
void HandWrittenToDisk(WriteBehind* behind, std::int64_t end);

// CopyBetween through a buffer of its own, with ReadAt and WriteAt: what the
// kernel's copy falls back to, and the whole of it where there is none.
CopyOutcome CopyThroughBuffer(std::FILE* from, std::int64_t fromPosition, std::FILE* to,
                              std::int64_t toPosition, std::int64_t count,
                              const CopyWatch* watch = nullptr);
