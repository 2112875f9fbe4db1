// The FUSE operations over the table: attributes, listings, opens and the
// replies of member bytes, spliced from the archive where the kernel takes
// them.
#include "operations.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "crew.h"
#include "orvik/reader.h"

// The kernel may keep what it learns: the watch tells it what to forget when
// the served archive changes.
static const double kCacheSeconds = 86400.0;
// What statfs counts the archive's bytes in: the sector st_blocks counts in.
static const unsigned long kStatBlock = 512;

// Every operation ends in one fuse_reply_*; its result is dropped on
// purpose: a reply fails only when the request was interrupted or the mount
// is going away, and there is no one left to tell.
static const MountedArchive& Mounted(fuse_req_t req)
{
    return *static_cast<const MountedArchive*>(fuse_req_userdata(req));
}

static MountedArchive* Changing(fuse_req_t req)
{
    return static_cast<MountedArchive*>(fuse_req_userdata(req));
}

// How long the kernel may keep what it learns on a mount given "-o rw",
// whose members change under it at each commit.
static const double kChangingSeconds = 1.0;

std::shared_ptr<const ServedArchive> LoadServed(const MountedArchive& mounted)
{
    return std::atomic_load(&mounted.served);
}

// The member of inode `ino`, or nullptr for the root and for inodes the
// served archive lacks.
static const TableEntry* MemberOf(const ServedArchive& served, fuse_ino_t ino)
{
    const int at = PositionOf(served, ino);
    return at < 0 ? nullptr : &served.table.entries[static_cast<std::size_t>(at)];
}

// False for an inode that is neither the root nor a member.
static bool FillAttributes(const MountedArchive& mounted, const ServedArchive& served,
                           fuse_ino_t ino, struct stat* st)
{
    if (ino == FUSE_ROOT_ID) {
        *st = MakeAttributes(mounted, ino, S_IFDIR | 0555, 0, served.mtime);
        return true;
    }
    const int at = PositionOf(served, ino);
    if (at < 0) {
        return false;
    }
    const auto position = static_cast<std::size_t>(at);
    *st = MakeAttributes(mounted, ino, S_IFREG | 0444, served.table.entries[position].size,
                         served.times[position]);
    return true;
}

static void FillEntry(const MountedArchive& mounted, const ServedArchive& served, fuse_ino_t ino,
                      fuse_entry_param* entry)
{
    *entry = {};
    entry->ino = ino;
    entry->attr_timeout = kCacheSeconds;
    entry->entry_timeout = kCacheSeconds;
    static_cast<void>(FillAttributes(mounted, served, ino, &entry->attr));
}

// True when the bytes of `member` run past the end of an archive of
// `length` bytes.
static bool RunsPastEnd(const TableEntry& member, off_t length)
{
    orvik::DirectoryEntry entry{};
    entry.size = member.size;
    entry.offset = member.offset;
    return orvik::CheckBounds(entry, 0, length) == orvik::Bounds::kPastEnd;
}

// True when every member lies wholly within the archive's `size` bytes.
static bool AllMembersWithin(const MemberTable& table, off_t size)
{
    for (const TableEntry& member : table.entries) {
        if (RunsPastEnd(member, size)) {
            return false;
        }
    }
    return true;
}

static void Init(void* userdata, fuse_conn_info* conn)
{
    // Since every member is read-only and its pages are dropped whenever
    // the archive changes, an open has nothing to check or decide: the
    // kernel may open members without asking, and keep their pages from one
    // open to the next. Not on a mount given "rw", where only the daemon
    // refuses opens for writing, nor when a member runs past the end, which
    // its opens must read past the page cache; nor when the archive's
    // changes cannot be watched. An archive served later with a member past
    // its end has that member's page reads fail whole, with EIO.
    auto* mounted = static_cast<MountedArchive*>(userdata);
    const std::shared_ptr<const ServedArchive> served = LoadServed(*mounted);
    if ((conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0 && mounted->watched && !mounted->writable &&
        AllMembersWithin(served->table, served->size)) {
        conn->want |= FUSE_CAP_NO_OPEN_SUPPORT;
        mounted->skipOpens = true;
    }
    // Member bytes go from the archive to the kernel through a pipe when
    // the kernel takes spliced replies, never through this process.
    if ((conn->capable & FUSE_CAP_SPLICE_WRITE) != 0) {
        conn->want |= FUSE_CAP_SPLICE_WRITE;
        mounted->spliced = true;
    }
    // Every listing comes with the attributes (the table holds them, and
    // the kernel keeps them for a day), so that opening or listing a member
    // after any listing asks nothing more; by default the kernel would ask
    // for them only with the first part of a listing, and then look up
    // every member on its own, each lookup under the directory's lock.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
}

static void FillChangingEntry(MountedArchive* mounted, const MemberView& view, fuse_ino_t ino,
                              fuse_entry_param* entry)
{
    *entry = {};
    entry->ino = ino;
    entry->attr_timeout = kChangingSeconds;
    entry->entry_timeout = kChangingSeconds;
    entry->attr = AttributesOf(*mounted, view, ino);
}

static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (Mounted(req).writable) {
        MemberView view;
        fuse_ino_t ino = 0;
        if (parent != FUSE_ROOT_ID || !FindMemberNamed(Changing(req), name, &view, &ino)) {
            static_cast<void>(fuse_reply_err(req, ENOENT));
            return;
        }
        fuse_entry_param entry;
        FillChangingEntry(Changing(req), view, ino, &entry);
        static_cast<void>(fuse_reply_entry(req, &entry));
        return;
    }
    const MountedArchive& mounted = Mounted(req);
    const std::shared_ptr<const ServedArchive> served = LoadServed(mounted);
    const int index = parent == FUSE_ROOT_ID ? LookUpMember(served->table, name) : -1;
    if (index < 0) {
        static_cast<void>(fuse_reply_err(req, ENOENT));
        return;
    }
    fuse_entry_param entry;
    FillEntry(mounted, *served, served->inodes[static_cast<std::size_t>(index)], &entry);
    static_cast<void>(fuse_reply_entry(req, &entry));
}

static void GetAttributes(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    struct stat st;
    if (Mounted(req).writable) {
        MemberView view;
        bool known = false;
        if (ino == FUSE_ROOT_ID) {
            st = RootAttributes(Mounted(req));
        } else if (FindMember(Changing(req), ino, &view, &known)) {
            st = AttributesOf(Mounted(req), view, ino);
        } else {
            static_cast<void>(fuse_reply_err(req, known ? EIO : ENOENT));
            return;
        }
        static_cast<void>(fuse_reply_attr(req, &st, kChangingSeconds));
        return;
    }
    const MountedArchive& mounted = Mounted(req);
    const std::shared_ptr<const ServedArchive> served = LoadServed(mounted);
    if (!FillAttributes(mounted, *served, ino, &st)) {
        // A member the served archive lacks now, asked of through a
        // descriptor opened before: its reads fail with EIO too, and a read
        // asks for the attributes first.
        const bool gone =
            ino >= kFirstMemberInode && ino - kFirstMemberInode < served->positions.size();
        static_cast<void>(fuse_reply_err(req, gone ? EIO : ENOENT));
        return;
    }
    static_cast<void>(fuse_reply_attr(req, &st, kCacheSeconds));
}

// The entries of the root at directory offset `off`: "." is 0, ".." is 1,
// member i is i + 2; each entry's own offset is that of the next one.
static void ReadDirectory(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, bool plus)
{
    if (ino != FUSE_ROOT_ID) {
        static_cast<void>(fuse_reply_err(req, ENOTDIR));
        return;
    }
    const MountedArchive& mounted = Mounted(req);
    // On a mount given "-o rw", the members shown now, each found under the
    // changes' lock, which is never taken while the served archive is held.
    std::vector<std::pair<std::string, fuse_ino_t>> changing;
    std::shared_ptr<const ServedArchive> served;
    if (mounted.writable) {
        changing = ListMembers(Changing(req));
    } else {
        served = LoadServed(mounted);
    }
    const std::size_t count =
        (mounted.writable ? changing.size() : served->table.entries.size()) + 2;
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (auto at = static_cast<std::size_t>(off < 0 ? 0 : off); at < count; ++at) {
        const char* name = at == 0            ? "."
                           : at == 1          ? ".."
                           : mounted.writable ? changing[at - 2].first.c_str()
                                              : served->table.entries[at - 2].name;
        const fuse_ino_t entryIno = at < 2             ? FUSE_ROOT_ID
                                    : mounted.writable ? changing[at - 2].second
                                                       : served->inodes[at - 2];
        const auto next = static_cast<off_t>(at + 1);
        std::size_t needed = 0;
        if (plus) {
            fuse_entry_param entry;
            MemberView view;
            bool known = false;
            if (!mounted.writable) {
                FillEntry(mounted, *served, entryIno, &entry);
            } else if (at < 2) {
                entry = {};
                entry.ino = FUSE_ROOT_ID;
                entry.attr = RootAttributes(mounted);
            } else if (FindMember(Changing(req), entryIno, &view, &known)) {
                FillChangingEntry(Changing(req), view, entryIno, &entry);
            } else {
                continue;
            }
            needed =
                fuse_add_direntry_plus(req, buffer.data() + used, size - used, name, &entry, next);
        } else {
            struct stat st = {};
            st.st_ino = entryIno;
            st.st_mode = at < 2 ? S_IFDIR : S_IFREG;
            needed = fuse_add_direntry(req, buffer.data() + used, size - used, name, &st, next);
        }
        if (needed > size - used) {
            break;
        }
        used += needed;
    }
    static_cast<void>(fuse_reply_buf(req, buffer.data(), used));
}

// The kernel may keep the directory's entries across opens and list it
// again without asking: the watch drops them when the served archive
// changes.
static void OpenDirectory(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if (ino != FUSE_ROOT_ID) {
        static_cast<void>(fuse_reply_err(
            req, MemberOf(*LoadServed(Mounted(req)), ino) != nullptr ? ENOTDIR : ENOENT));
        return;
    }
    // Not where the listing changes at every create, rename and unlink.
    fi->cache_readdir = Mounted(req).writable ? 0 : 1;
    fi->keep_cache = fi->cache_readdir;
    static_cast<void>(fuse_reply_open(req, fi));
}

static void ReadDir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*)
{
    ReadDirectory(req, ino, size, off, false);
}

static void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
                        fuse_file_info*)
{
    ReadDirectory(req, ino, size, off, true);
}

// True when the archive `now` describes has the size and the modification
// and change times it had at mount: no write has reached it since, so pages
// the kernel keeps from an earlier open still hold its bytes.
static bool IsUnchanged(const ServedArchive& served, const struct stat& now)
{
    return now.st_size == served.size && SameTime(now.st_mtim, served.mtime) &&
           SameTime(now.st_ctim, served.ctime);
}

// Opens `member` of `served` (nullptr for the root and inodes it lacks),
// counted in the changes of `counting` on a mount given "-o rw".
static void OpenServed(fuse_req_t req, fuse_ino_t ino, const ServedArchive& served,
                       const TableEntry* member, fuse_file_info* fi, MountedArchive* counting)
{
    const MountedArchive& mounted = Mounted(req);
    if (member == nullptr) {
        static_cast<void>(fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT));
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) {
        static_cast<void>(fuse_reply_err(req, EROFS));
        return;
    }
    // The kernel takes ENOSYS as "open every file by yourself from now
    // on", keeping the pages of each.
    if (mounted.skipOpens) {
        static_cast<void>(fuse_reply_err(req, ENOSYS));
        return;
    }
    struct stat now;
    if (fstat(served.fd, &now) != 0) {
        static_cast<void>(fuse_reply_err(req, EIO));
        return;
    }
    // A member running past the end is read as the program asks, so that
    // the bytes before the end arrive before the EIO of the first missing
    // one; the page cache would ask for whole pages and fail them all.
    fi->fh = kCachedReads;
    if (RunsPastEnd(*member, now.st_size)) {
        fi->direct_io = 1;
        fi->fh = kDirectReads;
    } else if (IsUnchanged(served, now)) {
        // Otherwise the kernel drops the member's pages at this open, and
        // reads what the archive holds now.
        fi->keep_cache = 1;
    }
    if (counting != nullptr) {
        static_cast<void>(NoteOpened(counting, ino, nullptr));
    }
    static_cast<void>(fuse_reply_open(req, fi));
}

static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if (Mounted(req).writable) {
        if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0) {
            WritableOpen(req, ino, fi);
            return;
        }
        MemberView view;
        bool known = false;
        if (!FindMember(Changing(req), ino, &view, &known)) {
            static_cast<void>(fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT));
            return;
        }
        // The kernel's pages of a staged member hold what it wrote there,
        // unless writes passed through it have bypassed them.
        if (view.staged != nullptr) {
            const int backing = NoteOpened(Changing(req), ino, view.staged);
            fi->fh = kStagedReads | (backing > 0 ? kPassedThrough : 0);
            fi->keep_cache = Mounted(req).passthrough.on ? 0 : 1;
            SendBackingWithReply(backing);
            static_cast<void>(fuse_reply_open(req, fi));
            return;
        }
        OpenServed(req, ino, *view.served,
                   &view.served->table.entries[static_cast<std::size_t>(view.at)], fi,
                   Changing(req));
        return;
    }
    const std::shared_ptr<const ServedArchive> served = LoadServed(Mounted(req));
    OpenServed(req, ino, *served, MemberOf(*served, ino), fi, nullptr);
}

namespace {

// Where one serving thread puts the bytes of a reply before it sends them,
// so that it knows how many came: a pipe they are spliced into from the
// archive (its capacity in `room`), or, for a small reply, where the
// kernel takes no spliced replies or the pipe cannot hold them, a buffer
// they are read into. libfuse would send a short splice as it came.
struct ReplyBytes {
    int pipe[2] = {-1, -1};
    std::size_t room = 0;
    std::vector<char> buffer;

    ReplyBytes() = default;
    ReplyBytes(const ReplyBytes&) = delete;
    ReplyBytes& operator=(const ReplyBytes&) = delete;
    ~ReplyBytes();
};

} // namespace

// Closes the pipe of `bytes`, with whatever it still holds.
static void ClosePipe(ReplyBytes* bytes)
{
    for (int& end : bytes->pipe) {
        if (end >= 0) {
            close(end);
            end = -1;
        }
    }
    bytes->room = 0;
}

ReplyBytes::~ReplyBytes()
{
    ClosePipe(this);
}

// Makes the pipe of `bytes` (an empty one) able to take `count` bytes
// spliced from anywhere in a file: they touch at most count / page + 2
// pages, and a splice takes a slot of the pipe for each. False when no pipe
// that large can be had (unprivileged, past /proc/sys/fs/pipe-max-size).
static bool MakeRoom(ReplyBytes* bytes, std::size_t count)
{
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t needed = count + 2 * page;
    if (bytes->room >= needed) {
        return true;
    }
    // Non-blocking: a pipe that fills up fails the splice instead of
    // holding the thread for good.
    if (bytes->pipe[0] < 0 && pipe2(bytes->pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        bytes->pipe[0] = bytes->pipe[1] = -1;
        return false;
    }
    const int room =
        needed > INT_MAX ? -1 : fcntl(bytes->pipe[0], F_SETPIPE_SZ, static_cast<int>(needed));
    if (room < 0) {
        return false;
    }
    bytes->room = static_cast<std::size_t>(room);
    return bytes->room >= needed;
}

// Splices up to `count` bytes of `archive` at `position` into the pipe of
// `bytes`; returns how many it holds, stopping at the end of the file or
// at a failure. Sets *full when the pipe could take no more.
static std::size_t SpliceFrom(int archive, std::int64_t position, std::size_t count,
                              ReplyBytes* bytes, bool* full)
{
    auto from = static_cast<loff_t>(position);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = splice(archive, &from, bytes->pipe[1], nullptr, count - got,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        *full = n < 0 && errno == EAGAIN;
        break;
    }
    return got;
}

// Reads up to `count` bytes of `archive` at `position` into the buffer of
// `bytes`; returns how many it holds, stopping at the end of the file or at
// a failure.
static std::size_t ReadFrom(int archive, std::int64_t position, std::size_t count,
                            ReplyBytes* bytes)
{
    bytes->buffer.resize(count);
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = pread(archive, bytes->buffer.data() + got, count - got,
                                static_cast<off_t>(position) + static_cast<off_t>(got));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    return got;
}

// A smaller reply costs less copied than spliced (libfuse copies it too).
static const std::size_t kFewestSpliced = 8192;

// Answers `req` with the `count` bytes of the archive at `position`, as
// many as arrive when they are read past the page cache (`direct`) and at
// least one does; any other count, fewer bytes than the member holds
// there, whatever moved in the archive meanwhile, is EIO. Never zeros for
// bytes the archive does not hold.
static void ReplyFromArchive(fuse_req_t req, const MountedArchive& mounted, int archive,
                             std::int64_t position, std::size_t count, bool direct)
{
    // One per serving thread, kept from one reply to the next: a request
    // reaches nothing of its thread but this.
    static thread_local ReplyBytes bytes;
    const auto enough = [count, direct](std::size_t got) {
        return got == count || (direct && got > 0);
    };
    bool full = false;
    if (mounted.spliced && count >= kFewestSpliced && MakeRoom(&bytes, count)) {
        const std::size_t got = SpliceFrom(archive, position, count, &bytes, &full);
        if (enough(got) && !full) {
            fuse_bufvec spliced = {};
            spliced.count = 1;
            spliced.buf[0].size = got;
            spliced.buf[0].flags = FUSE_BUF_IS_FD;
            spliced.buf[0].fd = bytes.pipe[0];
            static_cast<void>(fuse_reply_data(req, &spliced, FUSE_BUF_SPLICE_MOVE));
            // libfuse may fail before it takes the bytes; they must not
            // begin the next reply.
            int left = 0;
            if (ioctl(bytes.pipe[0], FIONREAD, &left) != 0 || left != 0) {
                ClosePipe(&bytes);
            }
            return;
        }
        ClosePipe(&bytes);
        if (!full) {
            static_cast<void>(fuse_reply_err(req, EIO));
            return;
        }
    }
    // A small reply, no pipe, or one that filled up (never seen where the
    // pipe could be sized).
    const std::size_t got = ReadFrom(archive, position, count, &bytes);
    if (!enough(got)) {
        static_cast<void>(fuse_reply_err(req, EIO));
        return;
    }
    static_cast<void>(fuse_reply_buf(req, bytes.buffer.data(), got));
}

// Reads a staged member's bytes on a mount given "-o rw".
static void ReadStaged(fuse_req_t req, const StagedFile& staged, std::size_t size, off_t off)
{
    struct stat st;
    if (fstat(staged.fd, &st) != 0) {
        static_cast<void>(fuse_reply_err(req, EIO));
        return;
    }
    if (off < 0 || off >= st.st_size) {
        static_cast<void>(fuse_reply_buf(req, nullptr, 0));
        return;
    }
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(st.st_size - off, static_cast<std::int64_t>(size)));
    ReplyFromArchive(req, Mounted(req), staged.fd, off, want, false);
}

static void Read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi)
{
    const MountedArchive& mounted = Mounted(req);
    std::shared_ptr<const ServedArchive> served;
    int at = -1;
    if (mounted.writable) {
        MemberView view;
        bool known = false;
        if (FindMember(Changing(req), ino, &view, &known) && view.staged != nullptr) {
            ReadStaged(req, *view.staged, size, off);
            return;
        }
        served = view.served;
        at = view.at;
    } else {
        served = LoadServed(mounted);
        at = PositionOf(*served, ino);
    }
    // A member gone from the served archive, read through a descriptor
    // opened before.
    if (at < 0) {
        static_cast<void>(fuse_reply_err(req, EIO));
        return;
    }
    const TableEntry* member = &served->table.entries[static_cast<std::size_t>(at)];
    if (off < 0 || off >= member->size) {
        static_cast<void>(fuse_reply_buf(req, nullptr, 0));
        return;
    }
    // Positions in 64 bits: an offset near 2 GiB plus a size near 2 GiB.
    std::int64_t want = member->size - off;
    if (want > static_cast<std::int64_t>(size)) {
        want = static_cast<std::int64_t>(size);
    }
    const std::int64_t position = std::int64_t{member->offset} + off;
    const bool direct = (fi->fh & kOpenKind) == kDirectReads;
    if (!direct && mounted.watched) {
        NoteCached(&served->cached, static_cast<std::size_t>(at));
    }
    // Only a read that bypasses the page cache may stop short, at the end
    // of the archive, and its next read then fails: the kernel takes a
    // short reply to a page-cache read as the end of the file, and shrinks
    // the size it shows to match until the mount is remade.
    const bool fromDisk = CallHelpBeforeDiskRead(mounted.crew, served->fd, position, want);
    ReplyFromArchive(req, mounted, served->fd, position, static_cast<std::size_t>(want), direct);
    if (fromDisk) {
        EndDiskRead(mounted.crew);
    }
}

// df shows the served archive's size as it was when it was first served,
// full, with no room for more.
static void StatFileSystem(fuse_req_t req, fuse_ino_t)
{
    const std::shared_ptr<const ServedArchive> served = LoadServed(Mounted(req));
    struct statvfs st = {};
    st.f_bsize = kStatBlock;
    st.f_frsize = kStatBlock;
    st.f_blocks = (static_cast<fsblkcnt_t>(served->size) + kStatBlock - 1) / kStatBlock;
    st.f_files = served->table.entries.size() + 1;
    st.f_namemax = orvik::kNameFieldSize;
    // A writable mount has the room its staging directory's file system
    // has, up to what the archive's offsets still reach, and the members
    // its count still holds: programs that look before they write find it.
    struct statvfs staging;
    const MountedArchive& mounted = Mounted(req);
    if (mounted.writable && statvfs(mounted.changes.stagingPath.c_str(), &staging) == 0) {
        const auto reach = static_cast<fsblkcnt_t>(
            std::max<off_t>(0, off_t{INT32_MAX} - served->size) / static_cast<off_t>(kStatBlock));
        const fsblkcnt_t room =
            staging.f_bavail / kStatBlock * static_cast<fsblkcnt_t>(staging.f_frsize) +
            staging.f_bavail % kStatBlock * static_cast<fsblkcnt_t>(staging.f_frsize) / kStatBlock;
        st.f_bfree = std::min(reach, room);
        st.f_bavail = st.f_bfree;
        st.f_blocks += st.f_bfree;
        st.f_ffree = kMostMembers - std::min(kMostMembers, served->table.entries.size());
        st.f_favail = st.f_ffree;
        st.f_files = served->table.entries.size() + st.f_ffree + 1;
    }
    static_cast<void>(fuse_reply_statfs(req, &st));
}

// Everything that would change the directory or a member.
static void ReadOnly(fuse_req_t req)
{
    static_cast<void>(fuse_reply_err(req, EROFS));
}

static void SetInodeAttributes(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int set,
                               fuse_file_info*)
{
    if (Mounted(req).writable) {
        WritableSetAttributes(req, ino, attr, set);
        return;
    }
    ReadOnly(req);
}

// What the format cannot hold: a directory, a link, a device or a FIFO.
static void Unheld(fuse_req_t req)
{
    static_cast<void>(fuse_reply_err(req, Mounted(req).writable ? EPERM : EROFS));
}

static void MakeNode(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t)
{
    Unheld(req);
}

static void MakeDirectory(fuse_req_t req, fuse_ino_t, const char*, mode_t)
{
    Unheld(req);
}

static void RemoveName(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (Mounted(req).writable) {
        WritableUnlink(req, parent, name);
        return;
    }
    ReadOnly(req);
}

static void RemoveDirectory(fuse_req_t req, fuse_ino_t, const char*)
{
    static_cast<void>(fuse_reply_err(req, Mounted(req).writable ? ENOTDIR : EROFS));
}

static void MakeSymbolicLink(fuse_req_t req, const char*, fuse_ino_t, const char*)
{
    Unheld(req);
}

static void Rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                   const char* newName, unsigned flags)
{
    if (Mounted(req).writable) {
        WritableRename(req, parent, name, newParent, newName, flags);
        return;
    }
    ReadOnly(req);
}

static void MakeLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*)
{
    Unheld(req);
}

static void Write(fuse_req_t req, fuse_ino_t ino, const char* bytes, std::size_t size, off_t off,
                  fuse_file_info*)
{
    if (Mounted(req).writable) {
        WritableWrite(req, ino, bytes, size, off);
        return;
    }
    ReadOnly(req);
}

// Members have no extended attributes to keep: ENOTSUP, which cp, rsync
// and editors take as "none here", on a mount given "-o rw".
static void SetExtendedAttribute(fuse_req_t req, fuse_ino_t, const char*, const char*, std::size_t,
                                 int)
{
    static_cast<void>(fuse_reply_err(req, Mounted(req).writable ? ENOTSUP : EROFS));
}

static void RemoveExtendedAttribute(fuse_req_t req, fuse_ino_t, const char*)
{
    static_cast<void>(fuse_reply_err(req, Mounted(req).writable ? ENOTSUP : EROFS));
}

static void Create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                   fuse_file_info* fi)
{
    if (Mounted(req).writable) {
        WritableCreate(req, parent, name, mode, fi);
        return;
    }
    ReadOnly(req);
}

static void Allocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*)
{
    static_cast<void>(fuse_reply_err(req, Mounted(req).writable ? EOPNOTSUPP : EROFS));
}

// A read-only mount has nothing to flush or put on disk: ENOSYS, after which
// the kernel asks no more.
static void Flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if (Mounted(req).writable) {
        WritableFlush(req, ino, fi);
        return;
    }
    static_cast<void>(fuse_reply_err(req, ENOSYS));
}

static void Release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if (Mounted(req).writable) {
        WritableRelease(req, ino, fi);
        return;
    }
    static_cast<void>(fuse_reply_err(req, 0));
}

static void Fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*)
{
    if (Mounted(req).writable) {
        WritableFsync(req, ino);
        return;
    }
    static_cast<void>(fuse_reply_err(req, ENOSYS));
}

fuse_lowlevel_ops MakeOperations()
{
    fuse_lowlevel_ops ops = {};
    ops.init = Init;
    ops.lookup = Lookup;
    ops.getattr = GetAttributes;
    ops.opendir = OpenDirectory;
    ops.readdir = ReadDir;
    ops.readdirplus = ReadDirPlus;
    ops.open = Open;
    ops.read = Read;
    ops.statfs = StatFileSystem;
    ops.setattr = SetInodeAttributes;
    ops.mknod = MakeNode;
    ops.mkdir = MakeDirectory;
    ops.unlink = RemoveName;
    ops.rmdir = RemoveDirectory;
    ops.symlink = MakeSymbolicLink;
    ops.rename = Rename;
    ops.link = MakeLink;
    ops.write = Write;
    ops.setxattr = SetExtendedAttribute;
    ops.removexattr = RemoveExtendedAttribute;
    ops.create = Create;
    ops.fallocate = Allocate;
    ops.flush = Flush;
    ops.release = Release;
    ops.fsync = Fsync;
    ops.fsyncdir = Fsync;
    return ops;
}
