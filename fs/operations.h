// The FUSE operations over a mounted archive's table: what each request
// of the kernel reads, and the reply it gets.
#pragma once

#include <atomic>
#include <ctime>

#include <sys/types.h>

#include <fuse_lowlevel.h>

#include "table.h"
#include "watch.h"

struct Crew;

// What every operation reads, reached through the session's userdata
// pointer: fixed once the mount is up (but for the marks of cached members,
// which are atomic), so the threads serving it need no lock.
struct MountedArchive {
    MemberTable table;
    int fd; // the archive, open for the whole mount
    uid_t owner;
    gid_t group;
    // The archive as it was when its directory was read: an open that finds
    // it so lets the kernel keep the member's pages.
    off_t size;
    struct timespec mtime;
    struct timespec ctime;
    // The mount was asked for with "-o rw": opens for writing reach the
    // daemon, which refuses them.
    bool writable;
    // The archive's file is watched, and the pages of the marked members
    // dropped at each change of it.
    bool watched;
    mutable CachedMembers cached;
    // Set by Init when the kernel opens members by itself: the first OPEN
    // is answered ENOSYS, and no OPEN or RELEASE comes after it.
    std::atomic<bool> skipOpens;
    // Set by Init when the kernel takes spliced replies.
    std::atomic<bool> spliced;
    // The threads serving the mount, set before any of them starts.
    Crew* crew;
};

// The root is FUSE's inode 1; member i of the table is inode i + 2.
constexpr fuse_ino_t kFirstMemberInode = FUSE_ROOT_ID + 1;

// The operations of a session whose userdata is a MountedArchive: every one
// that would change the directory or a member answers EROFS.
fuse_lowlevel_ops MakeOperations();
