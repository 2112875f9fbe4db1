// The watch of the archive under a mount, and the marks of cached members.
#include "watch.h"

#include <cerrno>
#include <string>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

// What a change of the archive's bytes raises: write, pwrite, copy_file_range,
// truncate and fallocate raise IN_MODIFY; IN_CLOSE_WRITE also covers a
// program that wrote through a shared mapping, which raises nothing, once
// it closes the file. A queue that overflowed (IN_Q_OVERFLOW, raised
// whatever the mask) lost events, and counts as a change too.
static const std::uint32_t kChanges = IN_MODIFY | IN_CLOSE_WRITE;
static const unsigned kBitsPerWord = 64;
static const char kWatchThreadName[] = "orvikfs watch";

void SizeCachedMembers(CachedMembers* cached, std::size_t count)
{
    cached->words =
        std::vector<std::atomic<std::uint64_t>>((count + kBitsPerWord - 1) / kBitsPerWord);
}

void NoteCached(CachedMembers* cached, std::size_t index)
{
    std::atomic<std::uint64_t>& word = cached->words[index / kBitsPerWord];
    const std::uint64_t bit = std::uint64_t{1} << (index % kBitsPerWord);
    // Most reads find the bit set already: a load is cheaper than a locked
    // write of the line every serving thread touches.
    if ((word.load() & bit) == 0) {
        word.fetch_or(bit);
    }
}

// Clears every mark and drops the pages of each member that had one. A
// member read again during the sweep is marked again, and the next change
// drops it again. A drop the kernel refuses (a member it has forgotten, a
// mount going away) leaves nothing to drop.
static void DropCachedPages(fuse_session* session, fuse_ino_t firstInode, CachedMembers* cached,
                            const std::atomic<bool>& stopping)
{
    for (std::size_t w = 0; w < cached->words.size() && !stopping.load(); ++w) {
        std::uint64_t bits = cached->words[w].exchange(0);
        while (bits != 0) {
            const auto bit = static_cast<unsigned>(__builtin_ctzll(bits));
            bits &= bits - 1;
            const fuse_ino_t ino = firstInode + w * kBitsPerWord + bit;
            static_cast<void>(fuse_lowlevel_notify_inval_inode(session, ino, 0, 0));
        }
    }
}

// Reads every event queued on `inotify`; true when any was read.
static bool TakeEvents(int inotify)
{
    alignas(inotify_event) char events[4096];
    bool any = false;
    for (;;) {
        const ssize_t got = read(inotify, events, sizeof events);
        if (got > 0) {
            any = true;
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return any;
    }
}

static void Watch(ArchiveWatch* watch, fuse_session* session, fuse_ino_t firstInode,
                  CachedMembers* cached)
{
    // What ps -L and top -H show.
    static_cast<void>(pthread_setname_np(pthread_self(), kWatchThreadName));
    pollfd ready[2] = {{watch->inotify, POLLIN, 0}, {watch->stop, POLLIN, 0}};
    while (!watch->stopping.load()) {
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Never seen; without a way to wait, the marks stay as they are
            // and no page is dropped again.
            return;
        }
        if (ready[1].revents != 0) {
            return;
        }
        // Every event read before the sweep: a write after this read raises
        // another, and another sweep follows.
        if (TakeEvents(watch->inotify)) {
            DropCachedPages(session, firstInode, cached, watch->stopping);
        }
    }
}

bool StartWatch(int archive, fuse_session* session, fuse_ino_t firstInode, CachedMembers* cached,
                ArchiveWatch* watch)
{
    watch->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    watch->stop = eventfd(0, EFD_CLOEXEC);
    // The descriptor's link names the file it is open on, even once that
    // file has been renamed over or unlinked.
    const std::string self = "/proc/self/fd/" + std::to_string(archive);
    if (watch->inotify < 0 || watch->stop < 0 ||
        inotify_add_watch(watch->inotify, self.c_str(), kChanges) < 0) {
        for (int* fd : {&watch->inotify, &watch->stop}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
        return false;
    }
    watch->thread = std::thread(Watch, watch, session, firstInode, cached);
    return true;
}

void StopWatch(ArchiveWatch* watch)
{
    if (!watch->thread.joinable()) {
        return;
    }
    watch->stopping = true;
    const std::uint64_t one = 1;
    const ssize_t written = write(watch->stop, &one, sizeof one);
    static_cast<void>(written);
    watch->thread.join();
    close(watch->inotify);
    close(watch->stop);
    watch->inotify = -1;
    watch->stop = -1;
}
