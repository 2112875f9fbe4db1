// The FUSE operations over a mounted archive's table: what each request
// of the kernel reads, and the reply it gets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/types.h>

#include <fuse_lowlevel.h>

#include "changes.h"
#include "passthrough.h"
#include "served.h"

struct ArchiveWatch;
struct Crew;

// What every operation reads, reached through the session's userdata
// pointer. The served archive is replaced whole (std::atomic_store) when
// another file is put at the path; a request takes it once
// (std::atomic_load, LoadServed) and holds it to its reply, so that it never
// sees half of a switch nor a file closed under it.
struct MountedArchive {
    std::shared_ptr<const ServedArchive> served;
    // The inodes handed out, by name for the life of the mount (the rule is
    // MemberInodes'), under changes.lock once the mount serves.
    MemberInodes inodes;
    uid_t owner;
    gid_t group;
    // The mount was asked for with "-o rw": it takes changes (changes.h).
    bool writable;
    // The archive is watched: the pages of the marked members are dropped
    // at each change of the served file, and another file put at the path
    // is served.
    bool watched;
    // Set by Init when the kernel opens members by itself: the first OPEN
    // is answered ENOSYS, and no OPEN or RELEASE comes after it.
    std::atomic<bool> skipOpens;
    // Set by Init when the kernel takes spliced replies.
    std::atomic<bool> spliced;
    // The threads serving the mount, set before any of them starts.
    Crew* crew;
    // The session and the watch, for a commit made while serving; the
    // watch is read and cleared under changes.follow.
    fuse_session* session;
    ArchiveWatch* watch;
    // On a mount given "-o rw", what it has taken since the last commit.
    Changes changes;
    // On a mount given "-o rw", whether staged members are opened with
    // passthrough.
    PassthroughState passthrough;
};

// The archive `mounted` serves now.
std::shared_ptr<const ServedArchive> LoadServed(const MountedArchive& mounted);

// The file handle of an open member: its reads go through the page cache,
// or bypass it, or it is open for writing, or for reading a staged member
// (both on a mount given "-o rw", and counted in Changes::opened).
constexpr std::uint64_t kCachedReads = 0;
constexpr std::uint64_t kDirectReads = 1;
constexpr std::uint64_t kWriting = 2;
constexpr std::uint64_t kStagedReads = 3;
// Added to a handle whose open is passed through to its staged file.
constexpr std::uint64_t kPassedThrough = 4;
constexpr std::uint64_t kOpenKind = 3;

// The most entries a directory holds: its count is signed.
constexpr std::size_t kMostMembers = 32767;

// The operations of a session whose userdata is a MountedArchive: every one
// that would change the directory or a member answers EROFS.
fuse_lowlevel_ops MakeOperations();
