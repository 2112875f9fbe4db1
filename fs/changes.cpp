// The changes of a mount given "-o rw": staging, the requests that make
// them, and their commit.
#include "changes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "operations.h"
#include "orvik/format.h"
#include "orvik/writer.h"
#include "served.h"
#include "watch.h"

// The most a member holds: its size field is signed.
static const std::int64_t kLargestMember = INT32_MAX;
// How long a commit that failed waits before it is tried again, and how long
// changes to a file still open for writing wait at least.
static const std::chrono::milliseconds kRetry{1000};
// The piece a member's bytes are staged in, so that no member passes
// through the daemon's memory whole.
static const std::size_t kCopyPiece = std::size_t{1} << 20;

StagedFile::~StagedFile()
{
    if (fd >= 0) {
        close(fd);
    }
}

std::string StagingPathOf(const std::string& archivePath)
{
    const std::size_t slash = archivePath.rfind('/');
    return archivePath.substr(0, slash + 1) + "." + archivePath.substr(slash + 1) + ".orvikfs";
}

bool OpenStaging(Changes* changes)
{
    changes->stagingPath = StagingPathOf(changes->archivePath);
    if (mkdir(changes->stagingPath.c_str(), 0700) != 0) {
        return false;
    }
    changes->directory = open(changes->stagingPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (changes->directory < 0) {
        const int cause = errno;
        static_cast<void>(rmdir(changes->stagingPath.c_str()));
        errno = cause;
        return false;
    }
    return true;
}

void CloseStaging(Changes* changes)
{
    if (changes->directory < 0) {
        return;
    }
    close(changes->directory);
    changes->directory = -1;
    if (changes->byName.empty()) {
        static_cast<void>(rmdir(changes->stagingPath.c_str()));
    }
}

static MountedArchive& Mounted(fuse_req_t req)
{
    return *static_cast<MountedArchive*>(fuse_req_userdata(req));
}

// The member `name` under changes.lock, which the caller holds.
static bool FindNamedLocked(MountedArchive* mounted, const std::string& name, MemberView* view)
{
    *view = MemberView{};
    view->name = name;
    const auto changed = mounted->changes.byName.find(name);
    if (changed != mounted->changes.byName.end()) {
        view->staged = changed->second.staged;
        return view->staged != nullptr;
    }
    view->served = LoadServed(*mounted);
    view->at = LookUpMember(view->served->table, name.c_str());
    if (view->at < 0) {
        view->served.reset();
    }
    return view->at >= 0;
}

bool FindMember(MountedArchive* mounted, fuse_ino_t ino, MemberView* view, bool* known)
{
    std::lock_guard<std::mutex> hold(mounted->changes.lock);
    const auto named = mounted->inodes.names.find(ino);
    *known = ino >= kFirstMemberInode && ino < mounted->inodes.next;
    return named != mounted->inodes.names.end() && FindNamedLocked(mounted, named->second, view);
}

bool FindMemberNamed(MountedArchive* mounted, const char* name, MemberView* view, fuse_ino_t* ino)
{
    std::lock_guard<std::mutex> hold(mounted->changes.lock);
    if (!FindNamedLocked(mounted, name, view)) {
        return false;
    }
    *ino = InodeOfName(&mounted->inodes, name);
    return true;
}

std::int64_t SizeOf(const MemberView& view)
{
    if (view.staged != nullptr) {
        struct stat st;
        return fstat(view.staged->fd, &st) == 0 ? st.st_size : 0;
    }
    return view.served->table.entries[static_cast<std::size_t>(view.at)].size;
}

// The names shown, under changes.lock.
static std::vector<std::pair<std::string, fuse_ino_t>> ListLocked(MountedArchive* mounted)
{
    const Changes& changes = mounted->changes;
    const std::shared_ptr<const ServedArchive> served = LoadServed(*mounted);
    std::vector<std::pair<std::string, fuse_ino_t>> shown;
    for (const TableEntry& entry : served->table.entries) {
        const auto changed = changes.byName.find(entry.name);
        if (changed == changes.byName.end() || changed->second.staged != nullptr) {
            shown.emplace_back(entry.name, 0);
        }
    }
    std::vector<std::pair<std::uint64_t, std::string>> added;
    for (const auto& changed : changes.byName) {
        if (changed.second.staged != nullptr &&
            LookUpMember(served->table, changed.first.c_str()) < 0) {
            added.emplace_back(changed.second.staged->order, changed.first);
        }
    }
    std::sort(added.begin(), added.end());
    for (const auto& name : added) {
        shown.emplace_back(name.second, 0);
    }
    for (auto& name : shown) {
        name.second = InodeOfName(&mounted->inodes, name.first);
    }
    return shown;
}

std::vector<std::pair<std::string, fuse_ino_t>> ListMembers(MountedArchive* mounted)
{
    std::lock_guard<std::mutex> hold(mounted->changes.lock);
    return ListLocked(mounted);
}

// Notes a change, under changes.lock: the quiet interval starts again.
static void NoteChange(Changes* changes)
{
    // The committer, once woken, waits out the interval from the last
    // change by itself: only the first change wakes it, not every write.
    const bool waking = !changes->pending;
    changes->pending = true;
    changes->lastChange = std::chrono::steady_clock::now();
    if (waking) {
        changes->wake.notify_all();
    }
}

// Copies `size` bytes of `from` at `position` to the start of `to`; false,
// with errno set, on a failure.
static bool CopyBytes(int from, std::int64_t position, std::int64_t size, int to)
{
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::int64_t>(size, kCopyPiece)));
    for (std::int64_t done = 0; done < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - done, kCopyPiece));
        const ssize_t got = pread(from, piece.data(), want, static_cast<off_t>(position + done));
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            errno = got == 0 ? EIO : errno;
            return false;
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = pwrite(to, piece.data() + put, static_cast<std::size_t>(got - put),
                                     static_cast<off_t>(done + put));
            if (n < 0 && errno != EINTR) {
                return false;
            }
            put += n > 0 ? n : 0;
        }
        done += got;
    }
    return true;
}

// Stages the member `view` under `name`, its bytes copied unless `empty`,
// under changes.lock; replaces whatever was staged under that name. The
// staged file has the member's name, so that the staging directory left by
// a mount that did not commit is what orvikpak /u takes. Null, with errno
// set, on a failure.
static std::shared_ptr<StagedFile> Stage(Changes* changes, const std::string& name,
                                         const MemberView* view, bool empty)
{
    auto staged = std::make_shared<StagedFile>();
    const std::string& leaf = name;
    // A file staged under this name before is replaced: its readers keep
    // its descriptor.
    static_cast<void>(unlinkat(changes->directory, leaf.c_str(), 0));
    staged->fd =
        openat(changes->directory, leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (staged->fd < 0) {
        return nullptr;
    }
    staged->path = changes->stagingPath + "/" + leaf;
    staged->order = ++changes->nextOrder;
    bool copied = true;
    if (view != nullptr && !empty) {
        if (view->staged != nullptr) {
            copied = CopyBytes(view->staged->fd, 0, SizeOf(*view), staged->fd);
        } else {
            const TableEntry& entry =
                view->served->table.entries[static_cast<std::size_t>(view->at)];
            copied = CopyBytes(view->served->fd, entry.offset, entry.size, staged->fd);
        }
    }
    if (!copied) {
        const int cause = errno;
        static_cast<void>(unlinkat(changes->directory, leaf.c_str(), 0));
        errno = cause;
        return nullptr;
    }
    changes->byName[name].staged = staged;
    return staged;
}

// The staged file of the member of `ino`, staged now (its bytes copied
// unless `empty`) if it is not; null with errno set when there is none.
static std::shared_ptr<StagedFile> StagedOf(MountedArchive* mounted, fuse_ino_t ino, bool empty)
{
    const auto named = mounted->inodes.names.find(ino);
    MemberView view;
    if (named == mounted->inodes.names.end() || !FindNamedLocked(mounted, named->second, &view)) {
        errno = ino >= kFirstMemberInode && ino < mounted->inodes.next ? EIO : ENOENT;
        return nullptr;
    }
    if (view.staged != nullptr) {
        if (empty && ftruncate(view.staged->fd, 0) != 0) {
            return nullptr;
        }
        return view.staged;
    }
    return Stage(&mounted->changes, view.name, &view, empty);
}

// What a new name may be: ENAMETOOLONG past the 12 bytes a name field holds
// with its NUL, EINVAL for a name that is no plain file name; 0 for one
// that may be.
static int CheckName(const char* name)
{
    if (std::strlen(name) >= static_cast<std::size_t>(orvik::kNameFieldSize)) {
        return ENAMETOOLONG;
    }
    return orvik::IsBuildableName(name) ? 0 : EINVAL;
}

struct stat RootAttributes(const MountedArchive& mounted)
{
    struct stat st = {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
    st.st_uid = mounted.owner;
    st.st_gid = mounted.group;
    st.st_blksize = 4096;
    st.st_mtim = LoadServed(mounted)->mtime;
    st.st_atim = st.st_mtim;
    st.st_ctim = st.st_mtim;
    return st;
}

struct stat AttributesOf(const MountedArchive& mounted, const MemberView& view, fuse_ino_t ino)
{
    struct stat st = {};
    st.st_ino = ino;
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_uid = mounted.owner;
    st.st_gid = mounted.group;
    st.st_blksize = 4096;
    struct stat staged;
    if (view.staged != nullptr && fstat(view.staged->fd, &staged) == 0) {
        st.st_size = staged.st_size;
        st.st_mtim = staged.st_mtim;
    } else if (view.served != nullptr) {
        st.st_size = view.served->table.entries[static_cast<std::size_t>(view.at)].size;
        st.st_mtim = view.served->times[static_cast<std::size_t>(view.at)];
    }
    st.st_atim = st.st_mtim;
    st.st_ctim = st.st_mtim;
    st.st_blocks = (st.st_size + 511) / 512;
    return st;
}

// Answers `req` with errno, once `hold` has let changes.lock go.
static void ReplyFailure(fuse_req_t req, std::unique_lock<std::mutex>* hold)
{
    const int cause = errno;
    hold->unlock();
    static_cast<void>(fuse_reply_err(req, cause));
}

void WritableOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    MountedArchive& mounted = Mounted(req);
    std::unique_lock<std::mutex> hold(mounted.changes.lock);
    if (StagedOf(&mounted, ino, (fi->flags & O_TRUNC) != 0) == nullptr) {
        ReplyFailure(req, &hold);
        return;
    }
    ++mounted.changes.writers;
    NoteChange(&mounted.changes);
    hold.unlock();
    fi->fh = kWriting;
    static_cast<void>(fuse_reply_open(req, fi));
}

void WritableCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi)
{
    MountedArchive& mounted = Mounted(req);
    const int refused = parent != FUSE_ROOT_ID ? ENOENT : CheckName(name);
    if (refused != 0) {
        static_cast<void>(fuse_reply_err(req, refused));
        return;
    }
    std::unique_lock<std::mutex> hold(mounted.changes.lock);
    MemberView view;
    const bool exists = FindNamedLocked(&mounted, name, &view);
    if (!exists && ListLocked(&mounted).size() >= kMostMembers) {
        hold.unlock();
        static_cast<void>(fuse_reply_err(req, ENOSPC));
        return;
    }
    const std::shared_ptr<StagedFile> staged = Stage(&mounted.changes, name, nullptr, true);
    if (staged == nullptr) {
        ReplyFailure(req, &hold);
        return;
    }
    ++mounted.changes.writers;
    NoteChange(&mounted.changes);
    fuse_entry_param entry = {};
    entry.ino = InodeOfName(&mounted.inodes, name);
    view = MemberView{};
    view.staged = staged;
    entry.attr = AttributesOf(mounted, view, entry.ino);
    hold.unlock();
    entry.attr_timeout = 0;
    entry.entry_timeout = 0;
    fi->fh = kWriting;
    static_cast<void>(fuse_reply_create(req, &entry, fi));
}

void WritableWrite(fuse_req_t req, fuse_ino_t ino, const char* bytes, std::size_t size, off_t off)
{
    MountedArchive& mounted = Mounted(req);
    if (off < 0 || static_cast<std::int64_t>(size) > kLargestMember - off) {
        static_cast<void>(fuse_reply_err(req, EFBIG));
        return;
    }
    // The write is made under the lock, so that no commit reads the file
    // half written.
    std::unique_lock<std::mutex> hold(mounted.changes.lock);
    const std::shared_ptr<StagedFile> staged = StagedOf(&mounted, ino, false);
    if (staged == nullptr) {
        ReplyFailure(req, &hold);
        return;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            pwrite(staged->fd, bytes + done, size - done, off + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    const int cause = errno;
    NoteChange(&mounted.changes);
    hold.unlock();
    if (done == 0 && size > 0) {
        static_cast<void>(fuse_reply_err(req, cause));
        return;
    }
    static_cast<void>(fuse_reply_write(req, done));
}

void WritableSetAttributes(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int set)
{
    MountedArchive& mounted = Mounted(req);
    if (ino == FUSE_ROOT_ID) {
        const struct stat st = RootAttributes(mounted);
        static_cast<void>(fuse_reply_attr(req, &st, 0));
        return;
    }
    std::unique_lock<std::mutex> hold(mounted.changes.lock);
    if ((set & FUSE_SET_ATTR_SIZE) != 0) {
        if (attr->st_size > kLargestMember) {
            hold.unlock();
            static_cast<void>(fuse_reply_err(req, EFBIG));
            return;
        }
        const std::shared_ptr<StagedFile> staged = StagedOf(&mounted, ino, attr->st_size == 0);
        if (staged == nullptr || ftruncate(staged->fd, attr->st_size) != 0) {
            ReplyFailure(req, &hold);
            return;
        }
        NoteChange(&mounted.changes);
    }
    // Modes, owners and times are taken and not kept: the format has none.
    const auto named = mounted.inodes.names.find(ino);
    MemberView view;
    if (named == mounted.inodes.names.end() || !FindNamedLocked(&mounted, named->second, &view)) {
        hold.unlock();
        static_cast<void>(fuse_reply_err(req, ENOENT));
        return;
    }
    const struct stat st = AttributesOf(mounted, view, ino);
    hold.unlock();
    static_cast<void>(fuse_reply_attr(req, &st, 0));
}

void WritableUnlink(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    MountedArchive& mounted = Mounted(req);
    std::unique_lock<std::mutex> hold(mounted.changes.lock);
    MemberView view;
    if (parent != FUSE_ROOT_ID || !FindNamedLocked(&mounted, name, &view)) {
        hold.unlock();
        static_cast<void>(fuse_reply_err(req, ENOENT));
        return;
    }
    Changes& changes = mounted.changes;
    if (view.staged != nullptr) {
        static_cast<void>(unlink(view.staged->path.c_str()));
    }
    const std::shared_ptr<const ServedArchive> served = LoadServed(mounted);
    if (LookUpMember(served->table, name) >= 0) {
        changes.byName[name].staged.reset();
    } else {
        changes.byName.erase(name);
    }
    const auto numbered = mounted.inodes.byName.find(name);
    if (numbered != mounted.inodes.byName.end()) {
        mounted.inodes.names.erase(numbered->second);
        mounted.inodes.byName.erase(numbered);
    }
    NoteChange(&changes);
    hold.unlock();
    static_cast<void>(fuse_reply_err(req, 0));
}

void WritableRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                    const char* newName, unsigned flags)
{
    MountedArchive& mounted = Mounted(req);
    int refused = parent != FUSE_ROOT_ID || newParent != FUSE_ROOT_ID ? ENOENT : CheckName(newName);
    if (refused == 0 && (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) {
        refused = EINVAL;
    }
    if (refused != 0) {
        static_cast<void>(fuse_reply_err(req, refused));
        return;
    }
    std::unique_lock<std::mutex> hold(mounted.changes.lock);
    MemberView from;
    MemberView to;
    const bool replacing = FindNamedLocked(&mounted, newName, &to);
    if (!FindNamedLocked(&mounted, name, &from) || ((flags & RENAME_NOREPLACE) != 0 && replacing)) {
        hold.unlock();
        static_cast<void>(fuse_reply_err(req, replacing ? EEXIST : ENOENT));
        return;
    }
    Changes& changes = mounted.changes;
    if (std::strcmp(name, newName) != 0) {
        const std::shared_ptr<const ServedArchive> served = LoadServed(mounted);
        std::shared_ptr<StagedFile> moved = from.staged;
        if (moved == nullptr) {
            moved = Stage(&changes, newName, &from, false);
            if (moved == nullptr) {
                ReplyFailure(req, &hold);
                return;
            }
        } else {
            // Over whatever was staged under the new name.
            const std::string path = changes.stagingPath + "/" + newName;
            if (renameat(changes.directory, name, changes.directory, newName) != 0) {
                ReplyFailure(req, &hold);
                return;
            }
            moved->path = path;
            changes.byName[newName].staged = moved;
        }
        if (LookUpMember(served->table, name) >= 0) {
            changes.byName[name].staged.reset();
        } else {
            changes.byName.erase(name);
        }
        // The inode goes with the file; the one it replaces loses its name.
        MemberInodes& inodes = mounted.inodes;
        const fuse_ino_t ino = InodeOfName(&inodes, name);
        const auto replaced = inodes.byName.find(newName);
        if (replaced != inodes.byName.end()) {
            inodes.names.erase(replaced->second);
        }
        inodes.byName.erase(name);
        inodes.byName[newName] = ino;
        inodes.names[ino] = newName;
        NoteChange(&changes);
    }
    hold.unlock();
    static_cast<void>(fuse_reply_err(req, 0));
}

// The errno a failed commit reports.
static int ErrnoOf(const orvik::Error& error)
{
    if (error.systemError != 0) {
        return error.systemError;
    }
    // The format's limits: the 32768th member, bytes past what an offset
    // holds.
    return error.kind == orvik::ErrorKind::kPack ? ENOSPC : EIO;
}

int CommitChanges(MountedArchive* mounted, bool serving)
{
    Changes& changes = mounted->changes;
    std::unique_lock<std::mutex> turn(changes.follow);
    std::unique_lock<std::mutex> held(changes.lock);
    changes.pending = false;
    if (changes.byName.empty()) {
        return 0;
    }
    std::vector<std::pair<std::uint64_t, std::string>> staged;
    std::vector<std::string> removed;
    {
        const std::shared_ptr<const ServedArchive> served = LoadServed(*mounted);
        for (const auto& changed : changes.byName) {
            if (changed.second.staged != nullptr) {
                staged.emplace_back(changed.second.staged->order, changed.first);
            } else if (LookUpMember(served->table, changed.first.c_str()) >= 0) {
                removed.push_back(changed.first);
            }
        }
    }
    // Kept members stay where they are; new ones go last, in the order
    // their names were first staged.
    std::sort(staged.begin(), staged.end());
    std::vector<orvik::MemberSource> members;
    for (const auto& name : staged) {
        members.push_back(
            {name.second.c_str(), changes.byName[name.second].staged->path.c_str(), nullptr, 0});
    }
    std::vector<const char*> names;
    for (const std::string& name : removed) {
        names.push_back(name.c_str());
    }
    orvik::Error error;
    const bool changed =
        (members.empty() && names.empty()) ||
        orvik::ChangeArchive(changes.archivePath.c_str(), members.data(), members.size(),
                             names.data(), names.size(), nullptr, &error);
    const auto forget = [&changes, changed] {
        if (!changed) {
            return;
        }
        for (const auto& at : changes.byName) {
            if (at.second.staged != nullptr) {
                static_cast<void>(unlink(at.second.staged->path.c_str()));
            }
        }
        changes.byName.clear();
    };
    const bool wrote = changed && (!members.empty() || !names.empty());
    if (!wrote || !serving || mounted->watch == nullptr ||
        !FollowPath(mounted->watch, mounted->session, mounted, &held, forget)) {
        if (!held.owns_lock()) {
            held.lock();
        }
        forget();
    }
    if (!held.owns_lock()) {
        held.lock();
    }
    const int result = changed ? 0 : ErrnoOf(error);
    if (result != 0) {
        // Tried again after kRetry, by the committer.
        changes.failed = result;
        changes.pending = true;
        changes.lastChange = std::chrono::steady_clock::now();
        changes.wake.notify_all();
    }
    return result;
}

static void Commit(MountedArchive* mounted)
{
    Changes& changes = mounted->changes;
    std::unique_lock<std::mutex> hold(changes.lock);
    while (!changes.stopping) {
        if (!changes.pending) {
            changes.wake.wait(hold);
            continue;
        }
        // A file still open for writing waits for a quiet interval of at
        // least kRetry, so that "0" commits at every close, not every write.
        const auto quiet = changes.writers > 0 || changes.failed != 0
                               ? std::max(changes.delay, kRetry)
                               : changes.delay;
        const auto due = changes.lastChange + quiet;
        if (std::chrono::steady_clock::now() < due) {
            changes.wake.wait_until(hold, due);
            continue;
        }
        hold.unlock();
        static_cast<void>(CommitChanges(mounted, true));
        hold.lock();
    }
}

void StartCommitter(MountedArchive* mounted)
{
    mounted->changes.committer = std::thread(Commit, mounted);
}

void StopCommitter(MountedArchive* mounted)
{
    Changes& changes = mounted->changes;
    if (!changes.committer.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(changes.lock);
        changes.stopping = true;
        changes.wake.notify_all();
    }
    changes.committer.join();
}

void WritableFsync(fuse_req_t req)
{
    MountedArchive& mounted = Mounted(req);
    // This fsync is told of its own commit's failure: nothing is left to
    // tell the next one.
    const int result = CommitChanges(&mounted, true);
    {
        std::lock_guard<std::mutex> hold(mounted.changes.lock);
        mounted.changes.failed = 0;
    }
    static_cast<void>(fuse_reply_err(req, result));
}

void WritableFlush(fuse_req_t req, fuse_file_info*)
{
    MountedArchive& mounted = Mounted(req);
    int result = 0;
    {
        std::lock_guard<std::mutex> hold(mounted.changes.lock);
        std::swap(result, mounted.changes.failed);
    }
    static_cast<void>(fuse_reply_err(req, result));
}

void WritableRelease(fuse_req_t req, fuse_file_info* fi)
{
    MountedArchive& mounted = Mounted(req);
    if (fi->fh == kWriting) {
        std::lock_guard<std::mutex> hold(mounted.changes.lock);
        --mounted.changes.writers;
        NoteChange(&mounted.changes);
        // The last writer gone may shorten the wait.
        mounted.changes.wake.notify_all();
    }
    static_cast<void>(fuse_reply_err(req, 0));
}
