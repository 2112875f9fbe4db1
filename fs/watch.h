// Keeping the kernel's cached pages of members true to the archive: a mark
// per member whose pages the kernel may hold, and a thread that watches the
// archive's own file and, at every change, has the kernel drop the pages of
// the marked members.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <fuse_lowlevel.h>

// One bit per member, set once the kernel may hold pages of it.
struct CachedMembers {
    std::vector<std::atomic<std::uint64_t>> words;
};

// Room for `count` members, none marked.
void SizeCachedMembers(CachedMembers* cached, std::size_t count);

// Marks member `index` as maybe cached. Called before its bytes are read
// from the archive, so that a change the watch sees after this call drops
// the pages those bytes fill.
void NoteCached(CachedMembers* cached, std::size_t index);

// The watch of one mount: its inotify instance, the eventfd that tells it
// to end, and its thread.
struct ArchiveWatch {
    int inotify = -1;
    int stop = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// Starts the thread of `watch`: it waits for writes, truncations and
// allocations of the file `archive` is open on (the very file, whatever name
// it has now), and after each clears the marks in `cached` and asks the
// kernel through `session` to drop the pages of every member that was
// marked (member i is inode firstInode + i). False, with nothing started,
// when no watch can be made (inotify refused, its limits reached).
[[nodiscard]] bool StartWatch(int archive, fuse_session* session, fuse_ino_t firstInode,
                              CachedMembers* cached, ArchiveWatch* watch);

// Ends the thread of `watch` and waits for it; nothing when none was
// started. While the mount is up the serving threads must still run, since
// the kernel may make a drop wait for a read in flight.
void StopWatch(ArchiveWatch* watch);
