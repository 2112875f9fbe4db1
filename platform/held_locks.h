// The process's record of the locks it holds or waits for, kept by
// files_shared.cpp for the platform's own lock code: the one place that
// knows which archives this process holds, so that a lock that could only
// be granted once this same process let go of its own is refused, not
// waited for. Not for the rooms above the platform.
#pragma once

#include <cstdio>

#include "files.h"

// What the record says of a lock asked for: it would wait on this process
// itself; no lock of this process is on the file; or the process holds it
// shared already (a reader of this process passes no gate of a writer that
// waits for that very lock).
enum LockClaim { kClaimRefused, kClaimFirst, kClaimAlreadyShared };

// Records `stream`, open on the file `id`, as holding or waiting for `kind`,
// unless the process holds or waits for an exclusive lock on that file, or
// `kind` is exclusive and it holds or waits for any lock on it
// (kClaimRefused, nothing recorded). May allocate: refused, errno ENOMEM,
// when it cannot.
LockClaim ClaimLock(std::FILE* stream, FileId id, LockKind kind);

// Takes `stream`'s record away, with its gate; nothing when it has none.
void ForgetLock(std::FILE* stream);

// The platform's taking of the lock ClaimLock recorded: as LockStream, and
// through the gate of a waiting writer unless `throughGate` is false.
LockOutcome TakeLock(std::FILE* stream, LockKind kind, const LockWaiter* waiter, bool throughGate);

#ifndef _WIN32
// Opens, with `open`, the descriptor that holds a waiting writer's gate for
// `stream`, and records it, both while no fork() can come between: a child
// never holds a gate that nobody of its own will let go. -1 when `open`
// fails or `stream` is not recorded.
int OpenLockGate(std::FILE* stream, int (*open)(std::FILE* stream));

// Closes the gate OpenLockGate opened for `stream`, if it is still open.
void CloseLockGate(std::FILE* stream);

// In a child of fork(): makes the descriptor `fd`, which the parent locked,
// hold no lock, as the parent's copy alone should. Only async-signal-safe
// calls.
void DetachLockedDescriptor(int fd);
#endif
