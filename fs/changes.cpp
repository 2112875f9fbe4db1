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
// How long a commit that failed first waits before it is tried again, and
// how long changes to a file still open for writing wait at least.
static const std::chrono::milliseconds kRetry{1000};
// The longest wait between two tries of a commit that keeps failing: a full
// disk or a foreign lock is not worth a rewrite attempt every second.
static const std::chrono::milliseconds kLongestRetry{60000};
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
    // A clean file kept for opens still passed through at a lazy unmount
    // holds bytes the archive has.
    for (auto changed = changes->byName.begin(); changed != changes->byName.end();) {
        const std::shared_ptr<StagedFile>& staged = changed->second.staged;
        if (staged != nullptr && staged->clean) {
            static_cast<void>(unlink(staged->path.c_str()));
            changed = changes->byName.erase(changed);
        } else {
            ++changed;
        }
    }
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

// The staged file of `ino` whose name was removed while it was open, or
// null; under changes.lock.
static std::shared_ptr<StagedFile> OrphanOf(const Changes& changes, fuse_ino_t ino)
{
    const auto orphan = changes.orphans.find(ino);
    return orphan == changes.orphans.end() ? nullptr : orphan->second;
}

bool FindMember(MountedArchive* mounted, fuse_ino_t ino, MemberView* view, bool* known)
{
    std::lock_guard<std::mutex> hold(mounted->changes.lock);
    const auto named = mounted->inodes.names.find(ino);
    *known = ino >= kFirstMemberInode && ino < mounted->inodes.next;
    if (named == mounted->inodes.names.end()) {
        *view = MemberView{};
        view->staged = OrphanOf(mounted->changes, ino);
        return view->staged != nullptr;
    }
    return FindNamedLocked(mounted, named->second, view);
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
    // A copy of a sealed file takes its place in the order too.
    staged->order = view != nullptr && view->staged != nullptr && view->name == name
                        ? view->staged->order
                        : ++changes->nextOrder;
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

// A copy of `from` in an unnamed file of the staging directory, for a
// member removed while open; null with errno set on a failure.
static std::shared_ptr<StagedFile> StageUnnamed(const Changes& changes, const StagedFile& from)
{
    auto staged = std::make_shared<StagedFile>();
    staged->fd = openat(changes.directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    struct stat st;
    if (staged->fd < 0 || fstat(from.fd, &st) != 0 ||
        !CopyBytes(from.fd, 0, st.st_size, staged->fd)) {
        return nullptr;
    }
    staged->order = from.order;
    return staged;
}

// `staged`, emptied when `empty`, about to change where it is: a file the
// kernel passes opens through to keeps its place, sealed or not, since those
// opens write it and no copy. Null with errno set on a failure.
static std::shared_ptr<StagedFile> ChangeInPlace(const std::shared_ptr<StagedFile>& staged,
                                                 bool empty)
{
    if (empty && ftruncate(staged->fd, 0) != 0) {
        return nullptr;
    }
    staged->unseen = staged->unseen || staged->sealed;
    staged->clean = false;
    return staged;
}

// The staged file of the member of `ino`, staged now (its bytes copied
// unless `empty`) if it is not; null with errno set when there is none.
static std::shared_ptr<StagedFile> StagedOf(MountedArchive* mounted, fuse_ino_t ino, bool empty)
{
    const auto named = mounted->inodes.names.find(ino);
    Changes& changes = mounted->changes;
    std::shared_ptr<StagedFile> orphan = OrphanOf(changes, ino);
    if (named == mounted->inodes.names.end() && orphan != nullptr) {
        // A commit still reading it gets its bytes as they were, unless
        // the kernel writes it directly anyway.
        if (orphan->sealed && orphan->passedThrough == 0) {
            orphan = StageUnnamed(changes, *orphan);
            changes.orphans[ino] = orphan;
        }
        return orphan == nullptr ? nullptr : ChangeInPlace(orphan, empty);
    }
    MemberView view;
    if (named == mounted->inodes.names.end() || !FindNamedLocked(mounted, named->second, &view)) {
        errno = ino >= kFirstMemberInode && ino < mounted->inodes.next ? EIO : ENOENT;
        return nullptr;
    }
    if (view.staged != nullptr && (!view.staged->sealed || view.staged->passedThrough > 0)) {
        return ChangeInPlace(view.staged, empty);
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

struct stat MakeAttributes(const MountedArchive& mounted, fuse_ino_t ino, mode_t mode, off_t size,
                           const struct timespec& time)
{
    struct stat st = {};
    st.st_ino = ino;
    st.st_mode = mode;
    st.st_nlink = S_ISDIR(mode) ? 2 : 1;
    st.st_uid = mounted.owner;
    st.st_gid = mounted.group;
    st.st_blksize = 4096;
    st.st_size = size;
    st.st_blocks = (size + 511) / 512;
    st.st_atim = time;
    st.st_mtim = time;
    st.st_ctim = time;
    return st;
}

struct stat RootAttributes(const MountedArchive& mounted)
{
    return MakeAttributes(mounted, FUSE_ROOT_ID, S_IFDIR | 0755, 0, LoadServed(mounted)->mtime);
}

struct stat AttributesOf(const MountedArchive& mounted, const MemberView& view, fuse_ino_t ino)
{
    struct stat staged;
    if (view.staged != nullptr && fstat(view.staged->fd, &staged) == 0) {
        return MakeAttributes(mounted, ino, S_IFREG | 0644, staged.st_size, staged.st_mtim);
    }
    if (view.served != nullptr) {
        const auto at = static_cast<std::size_t>(view.at);
        return MakeAttributes(mounted, ino, S_IFREG | 0644, view.served->table.entries[at].size,
                              view.served->times[at]);
    }
    return MakeAttributes(mounted, ino, S_IFREG | 0644, 0, {});
}

// Counts an open of `ino`, whose staged file is `staged` (null for one of the
// archive's), under changes.lock: the backing id to pass it through with,
// or 0 for an open through the daemon. Passthrough needs a staged file and
// no open of the inode through the daemon; a failure to register the
// backing file takes this open through the daemon, and a refusal of
// passthrough itself (EPERM: no CAP_SYS_ADMIN) every later one too.
static int CountOpen(MountedArchive* mounted, fuse_ino_t ino,
                     const std::shared_ptr<StagedFile>& staged, bool writing)
{
    InodeOpens& opens = mounted->changes.modes[ino];
    int id = 0;
    if (staged != nullptr && opens.cached == 0 && mounted->passthrough.on) {
        if (opens.passedThrough > 0) {
            id = opens.file == staged ? opens.backing : 0;
        } else {
            id = OpenBacking(mounted->passthrough, staged->fd);
            if (id > 0) {
                opens.backing = id;
                opens.file = staged;
            } else if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOTTY) {
                mounted->passthrough.on = false;
            }
        }
    }
    if (id == 0) {
        ++opens.cached;
        return 0;
    }
    ++opens.passedThrough;
    ++staged->passedThrough;
    if (writing) {
        ++staged->passedWriters;
        staged->unseen = true;
        staged->clean = false;
    }
    return id;
}

// Forgets `staged`, the file of `name`, once its bytes are the archive's:
// under changes.lock.
static void ForgetStaged(Changes* changes, const std::string& name,
                         const std::shared_ptr<StagedFile>& staged)
{
    const auto now = changes->byName.find(name);
    if (now != changes->byName.end() && now->second.staged == staged) {
        static_cast<void>(unlink(staged->path.c_str()));
        changes->byName.erase(now);
    }
}

// Counts the release of an open of `ino` that `fh` describes, under
// changes.lock: the last open passed through lets its backing file go, and
// a clean file it kept goes with it.
static void CountRelease(MountedArchive* mounted, fuse_ino_t ino, std::uint64_t fh)
{
    Changes& changes = mounted->changes;
    const auto counted = changes.modes.find(ino);
    if (counted == changes.modes.end()) {
        return;
    }
    InodeOpens& opens = counted->second;
    if ((fh & kPassedThrough) == 0) {
        --opens.cached;
    } else if (opens.file != nullptr) {
        const std::shared_ptr<StagedFile> file = opens.file;
        --opens.passedThrough;
        --file->passedThrough;
        file->passedWriters -= (fh & kOpenKind) == kWriting ? 1 : 0;
        if (opens.passedThrough == 0) {
            CloseBacking(mounted->passthrough, opens.backing);
            opens.file.reset();
        }
        const auto named = mounted->inodes.names.find(ino);
        if (file->passedThrough == 0 && file->clean && named != mounted->inodes.names.end()) {
            ForgetStaged(&changes, named->second, file);
        }
    }
    if (opens.cached <= 0 && opens.passedThrough <= 0) {
        changes.modes.erase(counted);
    }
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
    const std::shared_ptr<StagedFile> staged = StagedOf(&mounted, ino, (fi->flags & O_TRUNC) != 0);
    if (staged == nullptr) {
        ReplyFailure(req, &hold);
        return;
    }
    ++mounted.changes.writers;
    ++mounted.changes.opened[ino];
    const int backing = CountOpen(&mounted, ino, staged, true);
    NoteChange(&mounted.changes);
    hold.unlock();
    fi->fh = kWriting | (backing > 0 ? kPassedThrough : 0);
    SendBackingWithReply(backing);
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
    // A file the kernel passes opens through to is the one every open of
    // its inode must use.
    const std::shared_ptr<StagedFile> staged =
        exists && view.staged != nullptr && view.staged->passedThrough > 0
            ? ChangeInPlace(view.staged, true)
            : Stage(&mounted.changes, name, nullptr, true);
    if (staged == nullptr) {
        ReplyFailure(req, &hold);
        return;
    }
    ++mounted.changes.writers;
    NoteChange(&mounted.changes);
    fuse_entry_param entry = {};
    entry.ino = InodeOfName(&mounted.inodes, name);
    ++mounted.changes.opened[entry.ino];
    const int backing = CountOpen(&mounted, entry.ino, staged, true);
    view = MemberView{};
    view.staged = staged;
    entry.attr = AttributesOf(mounted, view, entry.ino);
    hold.unlock();
    entry.attr_timeout = 0;
    entry.entry_timeout = 0;
    fi->fh = kWriting | (backing > 0 ? kPassedThrough : 0);
    SendBackingWithReply(backing);
    static_cast<void>(fuse_reply_create(req, &entry, fi));
}

void WritableWrite(fuse_req_t req, fuse_ino_t ino, const char* bytes, std::size_t size, off_t off)
{
    MountedArchive& mounted = Mounted(req);
    if (off < 0 || static_cast<std::int64_t>(size) > kLargestMember - off) {
        static_cast<void>(fuse_reply_err(req, EFBIG));
        return;
    }
    // The write is made under the lock, so that no commit seals the file
    // while it is half written, and none is written once sealed.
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
    view.staged = OrphanOf(mounted.changes, ino);
    if (named == mounted.inodes.names.end() ? view.staged == nullptr
                                            : !FindNamedLocked(&mounted, named->second, &view)) {
        hold.unlock();
        static_cast<void>(fuse_reply_err(req, ENOENT));
        return;
    }
    const struct stat st = AttributesOf(mounted, view, ino);
    hold.unlock();
    static_cast<void>(fuse_reply_attr(req, &st, 0));
}

// Keeps `staged`, the file of `name` whose name goes now, for the
// descriptors open on its inode; under changes.lock.
static void KeepWhileOpen(MountedArchive* mounted, const std::string& name,
                          const std::shared_ptr<StagedFile>& staged)
{
    const auto numbered = mounted->inodes.byName.find(name);
    if (numbered != mounted->inodes.byName.end() &&
        mounted->changes.opened.count(numbered->second) != 0) {
        mounted->changes.orphans[numbered->second] = staged;
    }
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
        KeepWhileOpen(&mounted, name, view.staged);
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
            if (to.staged != nullptr && to.staged != moved) {
                KeepWhileOpen(&mounted, newName, to.staged);
            }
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

// Writes `members` into the archive at `path` and removes `names` from it
// in one rewrite, under its exclusive lock: the commit's one use of the
// core. True once done; else *error says what failed.
static bool WriteChanges(const std::string& path, const std::vector<orvik::MemberSource>& members,
                         const std::vector<const char*>& names, orvik::Error* error)
{
    return (members.empty() && names.empty()) ||
           orvik::ChangeArchive(path.c_str(), members.data(), members.size(), names.data(),
                                names.size(), nullptr, error);
}

namespace {

// What one commit writes: the changes staged when it started.
struct Snapshot {
    std::vector<std::pair<std::string, std::shared_ptr<StagedFile>>> staged; // in the order
    std::vector<std::string> removed;
};

} // namespace

// Whether `staged` is for a commit to write: not the archive's bytes
// already, and within what a member holds (a write passed through may have
// gone past it; its close or fsync said EFBIG).
static bool IsCommittable(const StagedFile& staged)
{
    struct stat st;
    return !staged.clean && fstat(staged.fd, &st) == 0 && st.st_size <= kLargestMember;
}

// Whether anything staged is for a commit to write; under changes.lock.
static bool HasWork(const Changes& changes)
{
    for (const auto& changed : changes.byName) {
        if (changed.second.staged == nullptr || IsCommittable(*changed.second.staged)) {
            return true;
        }
    }
    return false;
}

// Takes the changes staged now, under changes.lock, sealing their files.
static Snapshot TakeSnapshot(MountedArchive* mounted)
{
    Changes& changes = mounted->changes;
    Snapshot snapshot;
    const std::shared_ptr<const ServedArchive> served = LoadServed(*mounted);
    for (const auto& changed : changes.byName) {
        if (changed.second.staged != nullptr) {
            StagedFile& staged = *changed.second.staged;
            if (!IsCommittable(staged)) {
                continue;
            }
            staged.sealed = true;
            // Writes passed through go on while the commit reads.
            staged.unseen = staged.passedWriters > 0;
            snapshot.staged.emplace_back(changed.first, changed.second.staged);
        } else if (LookUpMember(served->table, changed.first.c_str()) >= 0) {
            snapshot.removed.push_back(changed.first);
        }
    }
    // Kept members stay where they are; new ones go last, in the order
    // their names were first staged.
    std::sort(snapshot.staged.begin(), snapshot.staged.end(),
              [](const auto& a, const auto& b) { return a.second->order < b.second->order; });
    return snapshot;
}

// Forgets, under changes.lock, the changes of `snapshot` that are written
// (when `committed`) and have not changed since; unseals its files.
static void ForgetCommitted(MountedArchive* mounted, const Snapshot& snapshot, bool committed)
{
    Changes* changes = &mounted->changes;
    const std::shared_ptr<const ServedArchive> served = LoadServed(*mounted);
    for (const auto& taken : snapshot.staged) {
        taken.second->sealed = false;
        if (!committed) {
            continue;
        }
        const auto now = changes->byName.find(taken.first);
        if (now == changes->byName.end()) {
            // Removed while it was written: the archive served holds it now.
            if (LookUpMember(served->table, taken.first.c_str()) >= 0) {
                changes->byName[taken.first].staged.reset();
            }
        } else if (now->second.staged == taken.second && !taken.second->unseen) {
            // A file opens are passed through to stays while they last.
            if (taken.second->passedThrough > 0) {
                taken.second->clean = true;
            } else {
                ForgetStaged(changes, taken.first, taken.second);
            }
        }
    }
    for (const std::string& name : snapshot.removed) {
        const auto now = changes->byName.find(name);
        if (committed && now != changes->byName.end() && now->second.staged == nullptr) {
            changes->byName.erase(now);
        }
    }
    if (HasWork(*changes)) {
        changes->pending = true;
        changes->wake.notify_all();
    }
}

// EFBIG when a staged file holds more than a member may, so that no commit
// takes it; else 0. Under changes.lock.
static int FindOversized(const Changes& changes)
{
    for (const auto& changed : changes.byName) {
        const StagedFile* staged = changed.second.staged.get();
        struct stat st;
        if (staged != nullptr && !staged->clean && fstat(staged->fd, &st) == 0 &&
            st.st_size > kLargestMember) {
            return EFBIG;
        }
    }
    return 0;
}

int CommitChanges(MountedArchive* mounted, bool serving)
{
    Changes& changes = mounted->changes;
    std::unique_lock<std::mutex> turn(changes.follow);
    std::unique_lock<std::mutex> held(changes.lock);
    changes.pending = false;
    if (!HasWork(changes)) {
        // The last commit leaves nothing staged unsaid.
        return serving ? 0 : FindOversized(changes);
    }
    const Snapshot snapshot = TakeSnapshot(mounted);
    held.unlock();
    // Each file read through its descriptor: a change made meanwhile goes to
    // a copy staged under its name, never into what this commit reads.
    std::vector<std::string> paths;
    for (const auto& taken : snapshot.staged) {
        paths.push_back("/proc/self/fd/" + std::to_string(taken.second->fd));
    }
    std::vector<orvik::MemberSource> members;
    for (std::size_t i = 0; i < snapshot.staged.size(); ++i) {
        members.push_back({snapshot.staged[i].first.c_str(), paths[i].c_str(), nullptr, 0});
    }
    std::vector<const char*> names;
    for (const std::string& name : snapshot.removed) {
        names.push_back(name.c_str());
    }
    orvik::Error error;
    const bool changed = WriteChanges(changes.archivePath, members, names, &error);
    held.lock();
    const auto forget = [mounted, &snapshot, changed] {
        ForgetCommitted(mounted, snapshot, changed);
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
    const int result = !changed ? ErrnoOf(error) : serving ? 0 : FindOversized(changes);
    changes.backoff = result == 0                    ? std::chrono::milliseconds{0}
                      : changes.backoff.count() == 0 ? kRetry
                                                     : std::min(2 * changes.backoff, kLongestRetry);
    if (result != 0) {
        // Tried again after changes.backoff, by the committer.
        changes.failed = result;
        changes.pending = true;
        changes.lastChange = std::chrono::steady_clock::now();
        changes.wake.notify_all();
    }
    return result;
}

// When a file open for writing through passthrough was last written, on
// the committer's clock (its writes reach no request, only its time);
// `since` when none was later. Under changes.lock.
static std::chrono::steady_clock::time_point
LastPassedWrite(const Changes& changes, std::chrono::steady_clock::time_point since)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const auto steady = std::chrono::steady_clock::now();
    auto last = since;
    for (const auto& open : changes.modes) {
        struct stat st;
        const StagedFile* file = open.second.file.get();
        if (file == nullptr || file->passedWriters == 0 || fstat(file->fd, &st) != 0) {
            continue;
        }
        const auto ago = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
        last = std::max(last, steady - std::chrono::duration_cast<std::chrono::milliseconds>(ago));
    }
    return last;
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
        const auto quiet = std::max(
            {changes.delay, changes.writers > 0 ? kRetry : changes.delay, changes.backoff});
        const auto due = LastPassedWrite(changes, changes.lastChange) + quiet;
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

// EFBIG when the staged file of `ino` holds more than a member may (a
// write passed through does not ask first), else 0; under changes.lock.
static int CheckStagedSize(MountedArchive* mounted, fuse_ino_t ino)
{
    const auto open = mounted->changes.modes.find(ino);
    struct stat st;
    return open != mounted->changes.modes.end() && open->second.file != nullptr &&
                   fstat(open->second.file->fd, &st) == 0 && st.st_size > kLargestMember
               ? EFBIG
               : 0;
}

void WritableFsync(fuse_req_t req, fuse_ino_t ino)
{
    MountedArchive& mounted = Mounted(req);
    // This fsync is told of its own commit's failure: nothing is left to
    // tell the next one.
    int result = CommitChanges(&mounted, true);
    {
        std::lock_guard<std::mutex> hold(mounted.changes.lock);
        mounted.changes.failed = 0;
        const int size = CheckStagedSize(&mounted, ino);
        result = size != 0 ? size : result;
    }
    static_cast<void>(fuse_reply_err(req, result));
}

void WritableFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    MountedArchive& mounted = Mounted(req);
    int result = 0;
    {
        std::lock_guard<std::mutex> hold(mounted.changes.lock);
        std::swap(result, mounted.changes.failed);
        if ((fi->fh & kPassedThrough) != 0 && (fi->fh & kOpenKind) == kWriting) {
            const int size = CheckStagedSize(&mounted, ino);
            result = size != 0 ? size : result;
        }
    }
    static_cast<void>(fuse_reply_err(req, result));
}

int NoteOpened(MountedArchive* mounted, fuse_ino_t ino, const std::shared_ptr<StagedFile>& staged)
{
    std::lock_guard<std::mutex> hold(mounted->changes.lock);
    if (staged != nullptr) {
        ++mounted->changes.opened[ino];
    }
    return CountOpen(mounted, ino, staged, false);
}

void WritableRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    MountedArchive& mounted = Mounted(req);
    Changes& changes = mounted.changes;
    const std::uint64_t kind = fi->fh & kOpenKind;
    {
        std::lock_guard<std::mutex> hold(changes.lock);
        CountRelease(&mounted, ino, fi->fh);
        const auto open = changes.opened.find(ino);
        if ((kind == kWriting || kind == kStagedReads) && open != changes.opened.end() &&
            --open->second == 0) {
            changes.opened.erase(open);
            changes.orphans.erase(ino);
        }
        if (kind == kWriting) {
            --changes.writers;
            NoteChange(&changes);
            // The last writer gone may shorten the wait.
            changes.wake.notify_all();
        }
    }
    static_cast<void>(fuse_reply_err(req, 0));
}
