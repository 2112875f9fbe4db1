// The watch of the archive under a mount: in-place writes of the served
// file, and other files put at its path.
#include "watch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "files.h"
#include "orvik/error.h"

// What a change of the served file's bytes raises: write, pwrite,
// copy_file_range, truncate and fallocate raise IN_MODIFY; IN_CLOSE_WRITE
// also covers a program that wrote through a shared mapping, which raises
// nothing, once it closes the file. A queue that overflowed (IN_Q_OVERFLOW,
// raised whatever the mask) lost events, and counts as every change.
static const std::uint32_t kChanges = IN_MODIFY | IN_CLOSE_WRITE;
// What puts another file at the path: a rename onto it (every rewrite of
// the archive, mv), or a file created there and then written and closed.
static const std::uint32_t kEntryChanges = IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE;
static const unsigned kBitsPerWord = 64;
static const char kWatchThreadName[] = "orvikfs watch";
// How many bytes of members the kernel may hold a switch compares with the
// new archive to keep their pages; past it, their pages are dropped.
static const std::int64_t kMostCompared = std::int64_t{64} << 20;

// Clears every mark of `served` and drops the pages of each member that
// had one. A member read again during the sweep is marked again, and the
// next change drops it again. A drop the kernel refuses (a member it has
// forgotten, a mount going away) leaves nothing to drop.
static void DropCachedPages(fuse_session* session, const ServedArchive& served,
                            const std::atomic<bool>& stopping)
{
    CachedMembers& cached = served.cached;
    for (std::size_t w = 0; w < cached.words.size() && !stopping.load(); ++w) {
        std::uint64_t bits = cached.words[w].exchange(0);
        while (bits != 0) {
            const auto bit = static_cast<unsigned>(__builtin_ctzll(bits));
            bits &= bits - 1;
            const fuse_ino_t ino = served.inodes[w * kBitsPerWord + bit];
            static_cast<void>(fuse_lowlevel_notify_inval_inode(session, ino, 0, 0));
        }
    }
}

namespace {

// What the events read at once asked for.
struct Seen {
    bool modified = false; // the served file was written in place
    bool closed = false;   // the served file was closed after being opened for writing
    bool replaced = false; // the path's directory entry changed
};

} // namespace

// Reads every event queued on the watch's inotify instance.
static Seen TakeEvents(const ArchiveWatch& watch)
{
    alignas(inotify_event) char events[4096];
    Seen seen;
    for (;;) {
        const ssize_t got = read(watch.inotify, events, sizeof events);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return seen;
        }
        for (ssize_t at = 0; at < got;) {
            inotify_event event;
            std::memcpy(&event, events + at, sizeof event);
            const char* name = events + at + sizeof event;
            at += static_cast<ssize_t>(sizeof event + event.len);
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                seen.modified = seen.replaced = true;
            } else if (event.wd == watch.fileWatch) {
                seen.modified = seen.modified || (event.mask & IN_MODIFY) != 0;
                seen.closed = seen.closed || (event.mask & IN_CLOSE_WRITE) != 0;
            } else if (event.wd == watch.directoryWatch && event.len > 0 && watch.name == name) {
                seen.replaced = true;
            }
        }
    }
}

// True when the `size` bytes at `a` of the file `fa` are those at `b` of
// `fb`, reading no more than `*budget` bytes of each (which it lowers).
static bool SameBytes(int fa, std::int64_t a, int fb, std::int64_t b, std::int64_t size,
                      std::int64_t* budget)
{
    if (size > *budget) {
        return false;
    }
    *budget -= size;
    static const std::size_t kPiece = 65536;
    std::vector<char> one(kPiece);
    std::vector<char> two(kPiece);
    for (std::int64_t done = 0; done < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - done, kPiece));
        if (pread(fa, one.data(), want, static_cast<off_t>(a + done)) !=
                static_cast<ssize_t>(want) ||
            pread(fb, two.data(), want, static_cast<off_t>(b + done)) !=
                static_cast<ssize_t>(want) ||
            std::memcmp(one.data(), two.data(), want) != 0) {
            return false;
        }
        done += static_cast<std::int64_t>(want);
    }
    return true;
}

// The archive now at the watch's path, opened as the mount opens its
// archive and its directory read, or nullptr when the path names the
// served file still (unless it was written in place), or names nothing that can be served (gone,
// not a regular file, a directory cut short: the next event tries again). `st` is the file's fstat.
static std::FILE* OpenReplacement(const ArchiveWatch& watch, const ServedArchive& current,
                                  MemberTable* table, struct stat* st)
{
    std::FILE* file = OpenRegularFile(watch.path.c_str(), "rb");
    if (file == nullptr) {
        return nullptr;
    }
    orvik::Error error;
    if (fstat(fileno(file), st) != 0 ||
        (st->st_dev == current.device && st->st_ino == current.inode && !watch.written) ||
        !BuildTable(file, watch.path.c_str(), table, &error)) {
        CloseReadOnly(file);
        return nullptr;
    }
    return file;
}

// Lets the names `old` served and `now` lacks, and no change holds, go from
// the mount's inodes, under changes.lock: so the inodes hold the names
// shown, not every name any archive at the path ever had. Such a name that
// comes back takes a new inode; a descriptor open on the old one reads EIO.
static void ForgetGoneNames(MountedArchive* mounted, const ServedArchive& old,
                            const ServedArchive& now)
{
    MemberInodes& inodes = mounted->inodes;
    for (const TableEntry& entry : old.table.entries) {
        const auto numbered = inodes.byName.find(entry.name);
        if (numbered != inodes.byName.end() && LookUpMember(now.table, entry.name) < 0 &&
            mounted->changes.byName.count(entry.name) == 0) {
            inodes.names.erase(numbered->second);
            inodes.byName.erase(numbered);
        }
    }
}

bool FollowPath(ArchiveWatch* watch, fuse_session* session, MountedArchive* mounted,
                std::unique_lock<std::mutex>* held, const std::function<void()>& published)
{
    std::unique_lock<std::mutex> turn(mounted->changes.follow, std::defer_lock);
    if (held == nullptr) {
        turn.lock();
    }
    std::shared_ptr<const ServedArchive> old = LoadServed(*mounted);
    MemberTable table;
    struct stat st;
    std::FILE* file = OpenReplacement(*watch, *old, &table, &st);
    if (file == nullptr) {
        return false;
    }
    std::vector<bool> same(table.entries.size(), false);
    std::int64_t budget = kMostCompared;
    // Read again after a write in place: the old bytes are gone, and the
    // pages kept since the write's drop hold the new ones where the entry
    // still spans them.
    const bool inPlace = st.st_dev == old->device && st.st_ino == old->inode;
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        const TableEntry& now = table.entries[i];
        const int before = LookUpMember(old->table, now.name);
        if (before < 0) {
            continue;
        }
        const auto b = static_cast<std::size_t>(before);
        const TableEntry& then = old->table.entries[b];
        same[i] = then.size == now.size && IsMarked(old->cached, b) &&
                  (inPlace ? then.offset == now.offset
                           : SameBytes(old->fd, then.offset, fileno(file), now.offset, now.size,
                                       &budget));
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fileno(file));
    const int fileWatch = inotify_add_watch(watch->inotify, self.c_str(), kChanges);
    std::unique_lock<std::mutex> changes(mounted->changes.lock, std::defer_lock);
    if (held == nullptr) {
        changes.lock();
    }
    std::shared_ptr<const ServedArchive> served =
        MakeServed(file, std::move(table), st, old.get(), same, &mounted->inodes);
    ForgetGoneNames(mounted, *old, *served);
    std::atomic_store(&mounted->served, served);
    if (published) {
        published();
    }
    if (held != nullptr) {
        held->unlock();
    } else {
        changes.unlock();
    }
    if (watch->fileWatch >= 0 && watch->fileWatch != fileWatch) {
        static_cast<void>(inotify_rm_watch(watch->inotify, watch->fileWatch));
    }
    watch->fileWatch = fileWatch;
    watch->written = false;
    watch->seenSize = served->size;
    watch->seenMtime = served->mtime;
    // Every request that took the old archive has answered before its
    // members are forgotten: a read still in flight would otherwise fill the
    // pages with its bytes after the drop.
    while (old.use_count() > 1 && !watch->stopping.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (std::size_t b = 0; b < old->table.entries.size() && !watch->stopping.load(); ++b) {
        const char* name = old->table.entries[b].name;
        const fuse_ino_t ino = old->inodes[b];
        const int now = LookUpMember(served->table, name);
        // A commit's own switch may be made inside an fsync of the root,
        // which holds the directory's lock that the kernel's drop of an
        // entry waits for: there a writable mount's entries, kept a second,
        // lapse by themselves.
        if (now < 0 && held == nullptr) {
            static_cast<void>(
                fuse_lowlevel_notify_inval_entry(session, FUSE_ROOT_ID, name, std::strlen(name)));
        }
        if (now >= 0 && same[static_cast<std::size_t>(now)]) {
            if (IsMarked(old->cached, b)) {
                NoteCached(&served->cached, static_cast<std::size_t>(now));
            }
        } else {
            static_cast<void>(fuse_lowlevel_notify_inval_inode(session, ino, 0, 0));
        }
    }
    static_cast<void>(fuse_lowlevel_notify_inval_inode(session, FUSE_ROOT_ID, 0, 0));
    return true;
}

// Notes the size and modification time of the served file `fd`; true when
// they differ from those noted before (or cannot be had). Not its change
// time: the file a rename replaces loses its name, which changes that.
static bool NoteLook(ArchiveWatch* watch, int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return true;
    }
    const bool moved = st.st_size != watch->seenSize || !SameTime(st.st_mtim, watch->seenMtime);
    watch->seenSize = st.st_size;
    watch->seenMtime = st.st_mtim;
    return moved;
}

static void Watch(ArchiveWatch* watch, fuse_session* session, MountedArchive* mounted)
{
    // What ps -L and top -H show.
    static_cast<void>(pthread_setname_np(pthread_self(), kWatchThreadName));
    // A file put at the path between the mount's open and the watch.
    static_cast<void>(FollowPath(watch, session, mounted, nullptr, {}));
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
        // A write of the served file is swept before a replacement is
        // looked at: the replacement keeps pages whose bytes it holds as the
        // served file holds them now.
        // A commit switches the served file and its watch under
        // changes.follow, so the events are read and the file looked at
        // under it too.
        std::unique_lock<std::mutex> turn(mounted->changes.follow);
        const Seen seen = TakeEvents(*watch);
        watch->written = watch->written || seen.modified;
        // Its writer closing it (orvikpak /r, cp over it) may have left
        // another directory: read it again then, not at every write.
        const bool reread = seen.closed && watch->written;
        if (seen.modified || seen.closed) {
            // Let go before FollowPath, which waits for every holder of the
            // served state but itself.
            const std::shared_ptr<const ServedArchive> served = LoadServed(*mounted);
            const bool moved = NoteLook(watch, served->fd);
            if (seen.modified || moved) {
                DropCachedPages(session, *served, watch->stopping);
            }
        }
        turn.unlock();
        if (seen.replaced || reread) {
            static_cast<void>(FollowPath(watch, session, mounted, nullptr, {}));
        }
    }
}

// Closes what StartWatch opened.
static void CloseWatch(ArchiveWatch* watch)
{
    for (int* fd : {&watch->inotify, &watch->stop, &watch->directory}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    watch->fileWatch = watch->directoryWatch = -1;
}

bool StartWatch(const char* path, fuse_session* session, MountedArchive* mounted,
                ArchiveWatch* watch)
{
    const std::string whole = path;
    const std::size_t slash = whole.rfind('/');
    if (slash == std::string::npos || slash + 1 == whole.size()) {
        return false;
    }
    watch->path = whole;
    watch->name = whole.substr(slash + 1);
    const std::string parent = slash == 0 ? "/" : whole.substr(0, slash);
    watch->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    watch->stop = eventfd(0, EFD_CLOEXEC);
    watch->directory = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // A descriptor's link names the file it is open on, even once that file
    // has been renamed over or unlinked.
    const std::string file = "/proc/self/fd/" + std::to_string(LoadServed(*mounted)->fd);
    const std::string directory = "/proc/self/fd/" + std::to_string(watch->directory);
    if (watch->inotify < 0 || watch->stop < 0 || watch->directory < 0 ||
        (watch->fileWatch = inotify_add_watch(watch->inotify, file.c_str(), kChanges)) < 0 ||
        (watch->directoryWatch = inotify_add_watch(watch->inotify, directory.c_str(),
                                                   kEntryChanges | IN_ONLYDIR)) < 0) {
        CloseWatch(watch);
        return false;
    }
    const std::shared_ptr<const ServedArchive> served = LoadServed(*mounted);
    watch->seenSize = served->size;
    watch->seenMtime = served->mtime;
    watch->thread = std::thread(Watch, watch, session, mounted);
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
    CloseWatch(watch);
}
