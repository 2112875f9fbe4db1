// Keeping the kernel's cache true to the archive at the mount's path: a
// thread that watches the served file and the directory entry of the path.
// A write into the served file drops the pages of every member the kernel
// may hold, and its writer's close has the directory read again; another file put at the path
// (renamed there, created, written and closed) becomes the served archive, and the kernel forgets
// what it knew of every member that changed with it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <ctime>
#include <string>
#include <thread>

#include <sys/types.h>

#include <fuse_lowlevel.h>

#include "operations.h"
#include "served.h"

// The watch of one mount: its inotify instance and its two watches (the
// served file, the directory holding the path), the eventfd that tells it to
// end, and its thread. The served archive is switched, and the fields below
// changed, only under the mount's changes.follow: by this thread, or by a
// commit.
struct ArchiveWatch {
    int inotify = -1;
    int stop = -1;
    int directory = -1; // the directory of the path, O_PATH
    int fileWatch = -1;
    int directoryWatch = -1;
    std::string name; // the path's last part, as the directory's events name it
    std::string path; // the archive's path, absolute
    // The served file's size and modification time when the watch last
    // looked: a close after writing that finds them so wrote nothing (a
    // rewrite opens the archive for writing to lock it, then renames another
    // file over it).
    off_t seenSize = 0;
    struct timespec seenMtime = {};
    // The served file was written in place since its directory was read:
    // the next close after writing reads it again.
    bool written = false;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// Starts the thread of `watch` over `mounted`, whose archive was opened as
// `path` (absolute) and whose first members took their inodes in directory
// order (mounted->inodes). False, with nothing started, when no watch can be made (inotify
// refused, its limits reached, the directory unreachable).
[[nodiscard]] bool StartWatch(const char* path, fuse_session* session, MountedArchive* mounted,
                              ArchiveWatch* watch);

// Serves the archive now at the watch's path in place of `mounted`'s, if it
// is another or the served one written in place; true when it switched. Entries whose bytes the
// kernel may hold and that the new archive holds alike keep their pages and their time; the kernel
// is told to forget every other member, the names the new archive lacks, and the listing. `held`,
// when given, holds mounted->changes.lock (and its caller mounted->changes.follow): `published`
// then runs under it right after the switch, and it is let go before the kernel is told.
bool FollowPath(ArchiveWatch* watch, fuse_session* session, MountedArchive* mounted,
                std::unique_lock<std::mutex>* held, const std::function<void()>& published);

// Ends the thread of `watch` and waits for it; nothing when none was
// started. While the mount is up the serving threads must still run, since
// the kernel may make a drop wait for a read in flight.
void StopWatch(ArchiveWatch* watch);
