// The FUSE operations over the table, and the life of a mount.
#include "mount.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fuse_lowlevel.h>

#include "fatal.h"
#include "platform.h"
#include "table.h"
#include "watch.h"

struct Crew;

namespace {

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

} // namespace

// The root is FUSE's inode 1; member i of the table is inode i + 2.
static const fuse_ino_t kFirstMemberInode = FUSE_ROOT_ID + 1;
// Nothing in the table ever changes, so the kernel may keep what it learns.
static const double kCacheSeconds = 86400.0;
static const char kMountError[] = "ERROR: Can't mount ";
// The file handle of an open member: whether its reads bypass the page cache.
static const std::uint64_t kCachedReads = 0;
static const std::uint64_t kDirectReads = 1;
// The threads that serve a mount unless "-o max_threads=N" says otherwise,
// and the most it may ask for.
static const unsigned kDefaultThreads = 4;
static const unsigned long kMostThreads = 64;
static const char kThreadsOption[] = "max_threads=";
static const char kServingThreadName[] = "orvikfs serve";
static const char kThreadsRefused[] =
    "orvikfs: max_threads takes a whole number of threads from 1 to 64\n";
// What statfs counts the archive's bytes in: the sector st_blocks counts in.
static const unsigned long kStatBlock = 512;

// The signal that asked the daemon to end, 0 while none has. A handler can
// reach nothing else, so it lives at file scope; the loop reads it only when
// ppoll has returned for a signal.
static volatile std::sig_atomic_t gEndingSignal = 0;

// Every operation ends in one fuse_reply_*; its result is dropped on
// purpose: a reply fails only when the request was interrupted or the mount
// is going away, and there is no one left to tell.
static const MountedArchive& Mounted(fuse_req_t req)
{
    return *static_cast<const MountedArchive*>(fuse_req_userdata(req));
}

// The member of inode `ino`, or nullptr for the root and unknown inodes.
static const TableEntry* MemberOf(const MountedArchive& mounted, fuse_ino_t ino)
{
    if (ino < kFirstMemberInode || ino - kFirstMemberInode >= mounted.table.entries.size()) {
        return nullptr;
    }
    return &mounted.table.entries[ino - kFirstMemberInode];
}

static fuse_ino_t InodeOf(std::size_t index)
{
    return kFirstMemberInode + index;
}

// False for an inode that is neither the root nor a member.
static bool FillAttributes(const MountedArchive& mounted, fuse_ino_t ino, struct stat* st)
{
    *st = {};
    st->st_ino = ino;
    st->st_uid = mounted.owner;
    st->st_gid = mounted.group;
    st->st_atim = mounted.mtime;
    st->st_mtim = mounted.mtime;
    st->st_ctim = mounted.mtime;
    st->st_blksize = 4096;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return true;
    }
    const TableEntry* member = MemberOf(mounted, ino);
    if (member == nullptr) {
        return false;
    }
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = member->size;
    st->st_blocks = (static_cast<off_t>(member->size) + 511) / 512;
    return true;
}

static void FillEntry(const MountedArchive& mounted, fuse_ino_t ino, fuse_entry_param* entry)
{
    *entry = {};
    entry->ino = ino;
    entry->attr_timeout = kCacheSeconds;
    entry->entry_timeout = kCacheSeconds;
    static_cast<void>(FillAttributes(mounted, ino, &entry->attr));
}

// True when every member lies wholly within the archive's `size` bytes.
static bool AllMembersWithin(const MemberTable& table, off_t size)
{
    for (const TableEntry& member : table.entries) {
        if (std::int64_t{member.offset} + member.size > size) {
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
    // changes cannot be watched.
    auto* mounted = static_cast<MountedArchive*>(userdata);
    if ((conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0 && mounted->watched && !mounted->writable &&
        AllMembersWithin(mounted->table, mounted->size)) {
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

static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    const MountedArchive& mounted = Mounted(req);
    // A name longer than the field cannot be in the table.
    const int index =
        parent == FUSE_ROOT_ID && strnlen(name, orvik::kNameFieldSize + 1) <= orvik::kNameFieldSize
            ? LookUpMember(mounted.table, name)
            : -1;
    if (index < 0) {
        static_cast<void>(fuse_reply_err(req, ENOENT));
        return;
    }
    fuse_entry_param entry;
    FillEntry(mounted, InodeOf(static_cast<std::size_t>(index)), &entry);
    static_cast<void>(fuse_reply_entry(req, &entry));
}

static void GetAttributes(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    struct stat st;
    if (!FillAttributes(Mounted(req), ino, &st)) {
        static_cast<void>(fuse_reply_err(req, ENOENT));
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
    const std::size_t count = mounted.table.entries.size() + 2;
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (auto at = static_cast<std::size_t>(off < 0 ? 0 : off); at < count; ++at) {
        const char* name = at == 0 ? "." : at == 1 ? ".." : mounted.table.entries[at - 2].name;
        const fuse_ino_t entryIno = at < 2 ? FUSE_ROOT_ID : InodeOf(at - 2);
        const auto next = static_cast<off_t>(at + 1);
        std::size_t needed = 0;
        if (plus) {
            fuse_entry_param entry;
            FillEntry(mounted, entryIno, &entry);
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

// The directory never changes while it is mounted: the kernel may keep its
// entries across opens and list it again without asking.
static void OpenDirectory(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if (ino != FUSE_ROOT_ID) {
        static_cast<void>(
            fuse_reply_err(req, MemberOf(Mounted(req), ino) != nullptr ? ENOTDIR : ENOENT));
        return;
    }
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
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

static bool SameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when the archive `now` describes has the size and the modification
// and change times it had at mount: no write has reached it since, so pages
// the kernel keeps from an earlier open still hold its bytes.
static bool IsUnchanged(const MountedArchive& mounted, const struct stat& now)
{
    return now.st_size == mounted.size && SameTime(now.st_mtim, mounted.mtime) &&
           SameTime(now.st_ctim, mounted.ctime);
}

static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    const MountedArchive& mounted = Mounted(req);
    const TableEntry* member = MemberOf(mounted, ino);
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
    if (fstat(mounted.fd, &now) != 0) {
        static_cast<void>(fuse_reply_err(req, EIO));
        return;
    }
    // A member running past the end is read as the program asks, so that
    // the bytes before the end arrive before the EIO of the first missing
    // one; the page cache would ask for whole pages and fail them all.
    fi->fh = kCachedReads;
    if (std::int64_t{member->offset} + member->size > now.st_size) {
        fi->direct_io = 1;
        fi->fh = kDirectReads;
    } else if (IsUnchanged(mounted, now)) {
        // Otherwise the kernel drops the member's pages at this open, and
        // reads what the archive holds now.
        fi->keep_cache = 1;
    }
    static_cast<void>(fuse_reply_open(req, fi));
}

[[nodiscard]] static bool CallHelpBeforeDiskRead(Crew* crew, int archive, std::int64_t position,
                                                 std::int64_t length);
static void EndDiskRead(Crew* crew);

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
static void ReplyFromArchive(fuse_req_t req, const MountedArchive& mounted, std::int64_t position,
                             std::size_t count, bool direct)
{
    // One per serving thread, kept from one reply to the next: a request
    // reaches nothing of its thread but this.
    static thread_local ReplyBytes bytes;
    const auto enough = [count, direct](std::size_t got) {
        return got == count || (direct && got > 0);
    };
    bool full = false;
    if (mounted.spliced && count >= kFewestSpliced && MakeRoom(&bytes, count)) {
        const std::size_t got = SpliceFrom(mounted.fd, position, count, &bytes, &full);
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
    const std::size_t got = ReadFrom(mounted.fd, position, count, &bytes);
    if (!enough(got)) {
        static_cast<void>(fuse_reply_err(req, EIO));
        return;
    }
    static_cast<void>(fuse_reply_buf(req, bytes.buffer.data(), got));
}

static void Read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info* fi)
{
    const MountedArchive& mounted = Mounted(req);
    const TableEntry* member = MemberOf(mounted, ino);
    if (member == nullptr) {
        static_cast<void>(fuse_reply_err(req, EBADF));
        return;
    }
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
    const bool direct = fi->fh == kDirectReads;
    if (!direct && mounted.watched) {
        NoteCached(&mounted.cached, static_cast<std::size_t>(ino - kFirstMemberInode));
    }
    // Only a read that bypasses the page cache may stop short, at the end
    // of the archive, and its next read then fails: the kernel takes a
    // short reply to a page-cache read as the end of the file, and shrinks
    // the size it shows to match until the mount is remade.
    const bool fromDisk = CallHelpBeforeDiskRead(mounted.crew, mounted.fd, position, want);
    ReplyFromArchive(req, mounted, position, static_cast<std::size_t>(want), direct);
    if (fromDisk) {
        EndDiskRead(mounted.crew);
    }
}

// df shows the archive's size as it was at mount, full, with no room for
// more.
static void StatFileSystem(fuse_req_t req, fuse_ino_t)
{
    const MountedArchive& mounted = Mounted(req);
    struct statvfs st = {};
    st.f_bsize = kStatBlock;
    st.f_frsize = kStatBlock;
    st.f_blocks = (static_cast<fsblkcnt_t>(mounted.size) + kStatBlock - 1) / kStatBlock;
    st.f_files = mounted.table.entries.size() + 1;
    st.f_namemax = orvik::kNameFieldSize;
    static_cast<void>(fuse_reply_statfs(req, &st));
}

// Everything that would change the directory or a member.
static void ReadOnly(fuse_req_t req)
{
    static_cast<void>(fuse_reply_err(req, EROFS));
}

static void SetInodeAttributes(fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*)
{
    ReadOnly(req);
}

static void MakeNode(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t)
{
    ReadOnly(req);
}

static void MakeDirectory(fuse_req_t req, fuse_ino_t, const char*, mode_t)
{
    ReadOnly(req);
}

static void RemoveName(fuse_req_t req, fuse_ino_t, const char*)
{
    ReadOnly(req);
}

static void MakeSymbolicLink(fuse_req_t req, const char*, fuse_ino_t, const char*)
{
    ReadOnly(req);
}

static void Rename(fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned)
{
    ReadOnly(req);
}

static void MakeLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*)
{
    ReadOnly(req);
}

static void Write(fuse_req_t req, fuse_ino_t, const char*, std::size_t, off_t, fuse_file_info*)
{
    ReadOnly(req);
}

static void SetExtendedAttribute(fuse_req_t req, fuse_ino_t, const char*, const char*, std::size_t,
                                 int)
{
    ReadOnly(req);
}

static void RemoveExtendedAttribute(fuse_req_t req, fuse_ino_t, const char*)
{
    ReadOnly(req);
}

static void Create(fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*)
{
    ReadOnly(req);
}

static void Allocate(fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*)
{
    ReadOnly(req);
}

static fuse_lowlevel_ops MakeOperations()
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
    ops.rmdir = RemoveName;
    ops.symlink = MakeSymbolicLink;
    ops.rename = Rename;
    ops.link = MakeLink;
    ops.write = Write;
    ops.setxattr = SetExtendedAttribute;
    ops.removexattr = RemoveExtendedAttribute;
    ops.create = Create;
    ops.fallocate = Allocate;
    return ops;
}

[[noreturn]] static void MountError(const char* mountpoint)
{
    char printable[4096];
    orvik::MakePrintableName(mountpoint, printable, sizeof printable);
    WriteStdout(kMountError);
    WriteStdout(printable);
    WriteStdout("\n");
    EndProcess(kExitError);
}

// libfuse's arguments: the program name, the options every mount gets, then
// the caller's, which come later and so win.
static bool MakeArguments(const MountRequest& request, fuse_args* args)
{
    char* fixed = nullptr;
    // The source df and /proc/mounts show: the archive's full path when it
    // has one.
    char full[PATH_MAX];
    const char* archive = realpath(request.archive, full) != nullptr ? full : request.archive;
    const std::string source = std::string("fsname=") + archive;
    // auto_unmount: fusermount3 stays beside the daemon and unmounts once the
    // daemon's end of the device is closed, however it ended (SIGKILL and
    // crashes too), so that no dead mount outlives it.
    bool made =
        fuse_opt_add_arg(args, "orvikfs") == 0 &&
        fuse_opt_add_opt(&fixed, "ro,default_permissions,auto_unmount,subtype=orvikfs") == 0 &&
        fuse_opt_add_opt_escaped(&fixed, source.c_str()) == 0 &&
        fuse_opt_add_arg(args, "-o") == 0 && fuse_opt_add_arg(args, fixed) == 0;
    std::free(fixed);
    for (const std::string& option : request.options) {
        made = made && fuse_opt_add_arg(args, "-o") == 0 &&
               fuse_opt_add_arg(args, option.c_str()) == 0;
    }
    return made;
}

namespace {

// What the daemon reads of the options itself: the serving threads
// ("max_threads=N"), and whether the mount is writable ("rw" after any
// "ro"; every mount is made "ro" first).
struct OwnOptions {
    unsigned threads;
    bool writable;
};

// The keys fuse_opt_parse gives TakeOwnOption.
enum OptionKey { kThreadsKey = 1, kReadOnlyKey, kReadWriteKey };

} // namespace

// fuse_opt_parse's call for the options of OwnOptions. "max_threads=N",
// which libfuse does not know, stores N and is dropped (0); a value that is
// not a whole number from 1 to kMostThreads is refused (-1), with a line on
// standard error as libfuse gives for its own options. "ro" and "rw" are
// noted, the last one given being the one libfuse mounts with, and kept
// (1), as is every other argument.
static int TakeOwnOption(void* data, const char* arg, int key, fuse_args*)
{
    auto* own = static_cast<OwnOptions*>(data);
    if (key == kReadOnlyKey || key == kReadWriteKey) {
        own->writable = key == kReadWriteKey;
        return 1;
    }
    if (key != kThreadsKey) {
        return 1;
    }
    const char* digits = arg + sizeof kThreadsOption - 1;
    char* end = nullptr;
    errno = 0;
    const unsigned long threads = std::strtoul(digits, &end, 10);
    if (*digits < '0' || *digits > '9' || *end != '\0' || errno != 0 || threads < 1 ||
        threads > kMostThreads) {
        const ssize_t written = write(STDERR_FILENO, kThreadsRefused, sizeof kThreadsRefused - 1);
        static_cast<void>(written);
        return -1;
    }
    own->threads = static_cast<unsigned>(threads);
    return 0;
}

// Makes `given` absolute in `mountpoint`, as the unmount from "/" and the
// readiness check need it. False when it is not a directory (fusermount3
// would mount over a file or a FIFO too, and leave that mount behind when
// libfuse then fails to use it), or when it is the root of a mount already:
// a second mount would hide the first instead of failing.
static bool FindMountPoint(const char* given, char (&mountpoint)[PATH_MAX])
{
    struct stat self;
    if (realpath(given, mountpoint) == nullptr || stat(mountpoint, &self) != 0 ||
        !S_ISDIR(self.st_mode)) {
        return false;
    }
#ifdef STATX_ATTR_MOUNT_ROOT
    // Linux 5.8 and later say so of any mount, a bind mount within one file
    // system too.
    struct statx where;
    if (statx(AT_FDCWD, mountpoint, 0, STATX_TYPE, &where) == 0 &&
        (where.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (where.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0;
    }
#endif
    // Elsewhere the root of a mount of another file system lies on another
    // device than its parent.
    struct stat parent;
    return stat((std::string(mountpoint) + "/..").c_str(), &parent) == 0 &&
           self.st_dev == parent.st_dev;
}

static sigset_t EndingSignalSet()
{
    std::size_t count = 0;
    const int* signals = GetCleanupSignals(&count);
    sigset_t set;
    sigemptyset(&set);
    for (std::size_t i = 0; i < count; ++i) {
        sigaddset(&set, signals[i]);
    }
    return set;
}

// Blocks every signal that ends the daemon, in this thread and every thread
// it starts, so that one arriving during the mount or a request waits for
// the loop's ppoll. Returns the mask to wait with.
static sigset_t BlockEndingSignals()
{
    const sigset_t set = EndingSignalSet();
    sigset_t waiting;
    static_cast<void>(pthread_sigmask(SIG_BLOCK, &set, &waiting));
    return waiting;
}

static void NoteEndingSignal(int sig)
{
    gEndingSignal = sig;
}

// Every ending signal, unless whoever started us ignores it (nohup), ends the
// loop at its next wait. A crash is not caught: a fault while the signal is
// blocked kills at once, and auto_unmount takes the mount away.
static void CatchEndingSignals()
{
    struct sigaction action {};
    action.sa_handler = NoteEndingSignal;
    action.sa_mask = EndingSignalSet();
    std::size_t count = 0;
    const int* signals = GetCleanupSignals(&count);
    for (std::size_t i = 0; i < count; ++i) {
        struct sigaction old {};
        if (sigaction(signals[i], nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            static_cast<void>(sigaction(signals[i], &action, nullptr));
        }
    }
}

// SIGINT, SIGTERM and SIGHUP are the ways to ask a mount to end, with status
// 0. Any other ending signal, once nothing is left mounted, ends the process
// as it would have without the handler (a core dump where it makes one).
static void EndLikeSignal(int sig)
{
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
        return;
    }
    static_cast<void>(std::signal(sig, SIG_DFL));
    static_cast<void>(raise(sig));
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    static_cast<void>(pthread_sigmask(SIG_UNBLOCK, &only, nullptr));
}

// Writes 'y' to `report` once a statfs of the mount point succeeds, 'n' when
// it fails, and closes it. Every request on a new mount waits in the kernel
// until the daemon has answered INIT, and once INIT is refused (libfuse does
// so when the options and the kernel disagree, after calling the init
// callback, which therefore proves nothing) every request fails with
// ECONNREFUSED; so a statfs that succeeds, served by the loop like any other
// request, proves the handshake done and the mount answering. It runs in a
// thread of its own because the loop must be free to serve it.
static void CheckReady(const std::string& mountpoint, int report)
{
    struct statvfs st;
    const char answer = statvfs(mountpoint.c_str(), &st) == 0 ? 'y' : 'n';
    // A lost answer is a closed pipe, which the loop takes as 'n'.
    const ssize_t written = write(report, &answer, 1);
    static_cast<void>(written);
    close(report);
}

// Standard input, output and error on /dev/null, so that the daemon holds
// no terminal or pipe of whoever started it. False when that fails.
static bool DetachStandardStreams()
{
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return false;
    }
    const bool detached = dup2(null, STDIN_FILENO) == STDIN_FILENO &&
                          dup2(null, STDOUT_FILENO) == STDOUT_FILENO &&
                          dup2(null, STDERR_FILENO) == STDERR_FILENO;
    close(null);
    return detached;
}

namespace {

// How the serving ended: the mount gone (fusermount3 -u), an ending signal,
// the kernel's handshake refused by libfuse, the readiness check failed or
// its word not passed on, or the FUSE device failed; for one serving thread
// also told to stop.
enum class LoopEnd { kUnmounted, kSignalled, kRefused, kNotReady, kDeviceFailed, kStopped };

} // namespace

// What the threads serving a mount share. The first thread waits for
// requests on the device; the others wait on `help` until a thread calls
// one of them in: one that finds requests queued behind the one it took, or
// one about to read member bytes the archive's page cache lacks while no
// other thread listens on the device. A thread that has served a request
// goes on reading the device for kBusySpinNanoseconds before it waits
// again (on a virtual machine waking a sleeping thread costs more than a
// request, and a program reading file after file asks for the next within
// microseconds of the answer), and for as long as a read from the disk is
// in flight.
struct Crew {
    fuse_session* session;
    int device;
    int stop;                      // an eventfd, readable once every thread must end
    int help;                      // an eventfd counting the calls for a waiting thread
    std::atomic<int> waiting{0};   // the threads waiting on `help`
    std::atomic<int> listening{0}; // the others on the device or called to it, serving nothing
    std::atomic<bool> firstListening{true}; // the first thread is waiting on the device
    std::atomic<int> onDisk{0};             // the reads that may be waiting for the disk
    std::atomic<bool> stopping{false};
    std::atomic<bool> served{false}; // set by the thread that takes INIT
    // Set once the archive's file system refuses a read that must not wait
    // (RWF_NOWAIT): then only queued requests call a thread in.
    std::atomic<bool> probeRefused{false};
};

// Calls one thread waiting on `help` to the device; it counts as listening
// from now on, so that a read from the disk made before it arrives calls no
// second one.
static void CallHelp(Crew* crew)
{
    crew->listening.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    const ssize_t written = write(crew->help, &one, sizeof one);
    static_cast<void>(written);
}

namespace {

// Where an archive's byte is: in the page cache, on the disk, or unknown
// (the file system cannot say, or the read failed).
enum class Residence { kCached, kOnDisk, kRefused, kUnknown };

} // namespace

// A read's last byte is probed apart from its first only when the two lie
// on different pages.
static const std::int64_t kProbePage = 4096;

// Whether the byte at `position` of `archive` is in the page cache, found by
// a one-byte read that fails with EAGAIN rather than wait for the disk.
static Residence ByteResidence(int archive, std::int64_t position)
{
    char byte = 0;
    iovec one = {&byte, 1};
    if (preadv2(archive, &one, 1, position, RWF_NOWAIT) >= 0) {
        return Residence::kCached;
    }
    if (errno == EAGAIN) {
        return Residence::kOnDisk;
    }
    // EOPNOTSUPP: the file system (tmpfs, FUSE, ...) does not take the
    // flag; EINVAL and ENOSYS: a kernel older than it.
    return errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS ? Residence::kRefused
                                                                     : Residence::kUnknown;
}

// Before the bytes `position` to `position + length` of the archive are
// read for a reply, unless the first thread waits on the device (and so
// takes the next request): finds whether the range's first or last byte is
// missing from the page cache, and then counts the read as one from the
// disk, which keeps every thread on the device there until it ends, and
// calls a waiting thread in if none is there, since this one may wait for
// the disk while requests for cached bytes or attributes queue behind it.
// A probe of cached bytes costs about half a microsecond, beside the tens
// of microseconds of a request and more of waking a thread; the pages
// between the ends are the ones the kernel reads ahead with the first.
// True when the read was counted: EndDiskRead must follow it.
static bool CallHelpBeforeDiskRead(Crew* crew, int archive, std::int64_t position,
                                   std::int64_t length)
{
    if (crew->firstListening.load(std::memory_order_relaxed) ||
        crew->probeRefused.load(std::memory_order_relaxed) ||
        (crew->listening.load(std::memory_order_relaxed) == 0 &&
         crew->waiting.load(std::memory_order_relaxed) == 0)) {
        return false;
    }
    const std::int64_t last = position + length - 1;
    Residence where = ByteResidence(archive, position);
    if (where == Residence::kCached && last / kProbePage != position / kProbePage) {
        where = ByteResidence(archive, last);
    }
    if (where == Residence::kRefused) {
        crew->probeRefused.store(true, std::memory_order_relaxed);
    }
    if (where != Residence::kOnDisk) {
        return false;
    }
    crew->onDisk.fetch_add(1, std::memory_order_relaxed);
    if (crew->listening.load(std::memory_order_relaxed) == 0 &&
        crew->waiting.load(std::memory_order_relaxed) > 0) {
        CallHelp(crew);
    }
    return true;
}

static void EndDiskRead(Crew* crew)
{
    crew->onDisk.fetch_sub(1, std::memory_order_relaxed);
}

// How long a thread kept on the device by a read from the disk waits for a
// request before it looks whether that read has ended.
static const int kDiskWaitMilliseconds = 2;

// How long a thread that has served a request goes on looking for another.
static const long kBusySpinNanoseconds = 50000;

static long ElapsedNanoseconds(const struct timespec& since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000000000L + (now.tv_nsec - since.tv_nsec);
}

// Waits in `poller` until what the thread waits for (the device, or the
// call for help) is ready (true), or `stop` is (false). A failed wait is
// kDeviceFailed in `end`, and false.
static bool AwaitWork(int poller, int stop, LoopEnd* end)
{
    for (;;) {
        epoll_event ready[2];
        const int count = epoll_wait(poller, ready, 2, -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            *end = LoopEnd::kDeviceFailed;
            return false;
        }
        for (int i = 0; i < count; ++i) {
            if (ready[i].data.fd == stop) {
                return false;
            }
        }
        return true;
    }
}

// Marks the thread (the first one when `first`) as serving a request it
// took (`serving`), or as back on the device.
static void TakeFromDevice(Crew* crew, bool first, bool serving)
{
    if (first) {
        crew->firstListening.store(!serving, std::memory_order_relaxed);
    } else {
        crew->listening.fetch_add(serving ? -1 : 1, std::memory_order_relaxed);
    }
}

// Answers requests from the device as long as they come within
// kBusySpinNanoseconds of each other, or a read from the disk is in flight
// (waiting on the device meanwhile). True when none came in that time;
// false, with `end` set, when the mount went away, libfuse ended the
// session, or the crew is stopping. The thread that takes the first request
// takes INIT: the kernel sends nothing else before INIT is answered.
static bool ServeWhileBusy(Crew* crew, bool first, fuse_buf* buffer, LoopEnd* end)
{
    struct timespec last;
    clock_gettime(CLOCK_MONOTONIC, &last);
    bool answered = false;
    while (!crew->stopping.load(std::memory_order_relaxed)) {
        // An interrupted request (-EINTR) is simply not served, and one
        // another thread took first (-EAGAIN) not this one's; 0 is the
        // mount gone (unmounted, or the connection aborted).
        const int got = fuse_session_receive_buf(crew->session, buffer);
        if (got == -EINTR || got == -EAGAIN) {
            if (ElapsedNanoseconds(last) > kBusySpinNanoseconds) {
                if (crew->onDisk.load(std::memory_order_relaxed) == 0) {
                    return true;
                }
                pollfd ready[2] = {{crew->device, POLLIN, 0}, {crew->stop, POLLIN, 0}};
                static_cast<void>(poll(ready, 2, kDiskWaitMilliseconds));
            }
            answered = false;
            continue;
        }
        if (got <= 0) {
            *end = got == 0 ? LoopEnd::kUnmounted : LoopEnd::kDeviceFailed;
            return false;
        }
        // A request waiting the moment the last was answered is one that
        // came while this thread was busy: another thread may serve the
        // next.
        if (answered && crew->waiting.load(std::memory_order_relaxed) > 0) {
            CallHelp(crew);
        }
        const bool init = !crew->served.exchange(true);
        TakeFromDevice(crew, first, true);
        fuse_session_process_buf(crew->session, buffer);
        TakeFromDevice(crew, first, false);
        // libfuse ends the session when it refuses INIT, and when another
        // thread has seen the mount go away.
        if (fuse_session_exited(crew->session) != 0) {
            *end = init ? LoopEnd::kRefused : LoopEnd::kUnmounted;
            return false;
        }
        answered = true;
        clock_gettime(CLOCK_MONOTONIC, &last);
    }
    return false;
}

// One of the threads serving the mount, the first (`first`) waiting on the
// device and the others on the call for help, each in an epoll of its own
// beside `stop`. The device is non-blocking, so a thread that finds the
// request taken by another goes back to waiting instead of sleeping past
// its stop. Returns how it ended.
static LoopEnd ServeRequests(Crew* crew, bool first)
{
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    epoll_event work = {};
    work.events = EPOLLIN;
    work.data.fd = first ? crew->device : crew->help;
    epoll_event stopping = {};
    stopping.events = EPOLLIN;
    stopping.data.fd = crew->stop;
    if (poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, work.data.fd, &work) != 0 ||
        epoll_ctl(poller, EPOLL_CTL_ADD, crew->stop, &stopping) != 0) {
        if (poller >= 0) {
            close(poller);
        }
        return LoopEnd::kDeviceFailed;
    }
    fuse_buf buffer = {};
    LoopEnd end = LoopEnd::kStopped;
    for (;;) {
        if (!first) {
            crew->waiting.fetch_add(1);
        }
        const bool called = AwaitWork(poller, crew->stop, &end);
        if (!first) {
            crew->waiting.fetch_sub(1);
        }
        if (!called) {
            break;
        }
        if (!first) {
            // The semaphore eventfd hands each call to one thread.
            std::uint64_t calls = 0;
            if (read(crew->help, &calls, sizeof calls) != sizeof calls) {
                continue;
            }
        }
        const bool idle = ServeWhileBusy(crew, first, &buffer, &end);
        // A thread called in listens from its call until it goes back to
        // waiting.
        if (!first) {
            crew->listening.fetch_sub(1, std::memory_order_relaxed);
        }
        if (!idle) {
            break;
        }
    }
    // libfuse allocates the request buffer with malloc, as its own loop
    // frees it.
    std::free(buffer.mem);
    close(poller);
    return end;
}

// How the serving threads ended, together: a refused handshake if the
// thread that answered INIT saw it (the others then saw the session end as
// if the mount had gone), else the mount gone if any saw it go, else a
// failed device.
static LoopEnd CombineEnds(const std::vector<LoopEnd>& ends)
{
    for (const LoopEnd wanted : {LoopEnd::kRefused, LoopEnd::kUnmounted, LoopEnd::kDeviceFailed}) {
        for (const LoopEnd end : ends) {
            if (end == wanted) {
                return end;
            }
        }
    }
    return LoopEnd::kStopped;
}

// Serves the mount from `threads` threads until it goes away, an ending
// signal arrives, or the readiness check answering on `check` fails, then
// stops and joins every thread. The signals stay blocked in the serving
// threads and are taken only here, inside ppoll, which unblocks them and
// waits in one step, so none is missed between a check and a wait. Once the
// mount is ready and `parent` is a pipe to the process that started the
// daemon, the daemon lets go of its standard streams and says 'y' on it, and
// sets `*told`; a parent gone by then was told nothing, and the mount ends
// unready. Closes `parent`.
static LoopEnd ServeMount(fuse_session* session, MountedArchive* mounted, unsigned threads,
                          int check, int parent, const sigset_t& waiting, bool* told)
{
    // Before any thread serves: Init reads whether the archive is watched.
    SizeCachedMembers(&mounted->cached, mounted->table.entries.size());
    ArchiveWatch watch;
    mounted->watched =
        StartWatch(mounted->fd, session, kFirstMemberInode, &mounted->cached, &watch);
    Crew crew;
    mounted->crew = &crew;
    crew.session = session;
    crew.device = fuse_session_fd(session);
    const int flags = fcntl(crew.device, F_GETFL);
    int ended[2] = {-1, -1};
    crew.stop = eventfd(0, EFD_CLOEXEC);
    crew.help = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (flags < 0 || fcntl(crew.device, F_SETFL, flags | O_NONBLOCK) != 0 || crew.stop < 0 ||
        crew.help < 0 || pipe2(ended, O_CLOEXEC) != 0) {
        for (const int fd : {crew.stop, crew.help, parent}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        StopWatch(&watch);
        return LoopEnd::kDeviceFailed;
    }
    std::vector<LoopEnd> ends(threads, LoopEnd::kStopped);
    std::vector<std::thread> threadsServing;
    threadsServing.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threadsServing.emplace_back([&crew, &ends, i, &ended] {
            // What ps -L and top -H show.
            static_cast<void>(pthread_setname_np(pthread_self(), kServingThreadName));
            ends[i] = ServeRequests(&crew, i == 0);
            // The first to end wakes the wait below; a lost byte is a
            // thread that could not say so, which the others' end covers.
            const ssize_t written = write(ended[1], "e", 1);
            static_cast<void>(written);
        });
    }
    LoopEnd end = LoopEnd::kStopped;
    pollfd watched[2] = {{ended[0], POLLIN, 0}, {check, POLLIN, 0}};
    nfds_t count = 2;
    while (end == LoopEnd::kStopped) {
        if (ppoll(watched, count, nullptr, &waiting) < 0) {
            if (errno == EINTR && gEndingSignal == 0) {
                continue;
            }
            end = errno == EINTR ? LoopEnd::kSignalled : LoopEnd::kDeviceFailed;
            break;
        }
        // The threads first: a mount taken away before the check was
        // served fails the check too, and is an unmount all the same.
        if (watched[0].revents != 0) {
            break;
        }
        if (count == 2 && watched[1].revents != 0) {
            // Nothing read (the thread ended without a word) leaves 'n'.
            char answer = 'n';
            const ssize_t got = read(check, &answer, 1);
            static_cast<void>(got);
            count = 1;
            if (answer != 'y') {
                end = LoopEnd::kNotReady;
            } else if (parent >= 0) {
                *told = DetachStandardStreams() && write(parent, "y", 1) == 1;
                close(parent);
                parent = -1;
                if (!*told) {
                    end = LoopEnd::kNotReady;
                }
            }
        }
    }
    if (parent >= 0) {
        close(parent);
    }
    // The watch first, while the threads still serve any read a drop of
    // pages waits for.
    StopWatch(&watch);
    crew.stopping = true;
    const std::uint64_t one = 1;
    const ssize_t written = write(crew.stop, &one, sizeof one);
    static_cast<void>(written);
    for (std::thread& thread : threadsServing) {
        thread.join();
    }
    close(crew.stop);
    close(crew.help);
    close(ended[0]);
    close(ended[1]);
    return end == LoopEnd::kStopped ? CombineEnds(ends) : end;
}

// The process that started the mount, once the daemon `daemon` runs: ends
// with status 0 as soon as the daemon says on `ready` that the mount answers.
// A daemon that ended without saying so either reported why on the standard
// output they share and ended with a status of its own, which this one ends
// with too, or was killed, and then the mount failed.
[[noreturn]] static void AwaitDaemon(pid_t daemon, int ready, const char* mountpoint)
{
    char answer = 0;
    ssize_t got = 0;
    do {
        got = read(ready, &answer, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1) {
        EndProcess(kExitFinished);
    }
    int status = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(daemon, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == daemon && WIFEXITED(status) && WEXITSTATUS(status) != kExitFinished) {
        EndProcess(WEXITSTATUS(status));
    }
    MountError(mountpoint);
}

int ServeArchive(const MountRequest& request)
{
    fuse_args args = {};
    MountedArchive mounted{};
    const fuse_lowlevel_ops ops = MakeOperations();
    fuse_session* session = nullptr;
    OwnOptions own{kDefaultThreads, false};
    // FUSE_OPT_KEY, spelled out: libfuse marks an option without a place
    // to store its value by an offset of -1U.
    static const fuse_opt kOwnOptions[] = {
        {kThreadsOption, static_cast<unsigned long>(~0U), kThreadsKey},
        {"ro", static_cast<unsigned long>(~0U), kReadOnlyKey},
        {"rw", static_cast<unsigned long>(~0U), kReadWriteKey},
        FUSE_OPT_END};
    // The options are part of the command line: a word libfuse refuses is
    // a usage error, found before the archive is looked at.
    if (MakeArguments(request, &args) &&
        fuse_opt_parse(&args, &own, kOwnOptions, TakeOwnOption) == 0) {
        session = fuse_session_new(&args, &ops, sizeof ops, &mounted);
    }
    fuse_opt_free_args(&args);
    if (session == nullptr) {
        return kExitUsage;
    }

    std::FILE* archive = MustOpenArchiveUnlocked(request.archive);
    // Blocked before the mount, so that a signal during it still unmounts.
    const sigset_t waiting = BlockEndingSignals();
    // The directory is read in a thread of its own while this one makes
    // the mount (starts fusermount3 and waits for its answer), so that the
    // two overlap; nothing is served before both are done. The failures
    // are reported in the order of a mount made after the read: the
    // directory's first, then the mount point's.
    orvik::Error error;
    bool built = false;
    struct stat st;
    bool measured = false;
    std::thread reading([archive, &request, &mounted, &error, &built, &st, &measured] {
        built = BuildTable(archive, request.archive, &mounted.table, &error);
        measured = built && fstat(fileno(archive), &st) == 0;
    });
    char mountpoint[PATH_MAX];
    const bool made = FindMountPoint(request.mountpoint, mountpoint) &&
                      fuse_session_mount(session, mountpoint) == 0;
    reading.join();
    if (!measured && made) {
        fuse_session_unmount(session);
    }
    if (!built) {
        ExitWithError(error);
    }
    if (!measured) {
        ExitCantRead(request.archive);
    }
    if (!made) {
        MountError(request.mountpoint);
    }
    mounted.fd = fileno(archive);
    mounted.owner = getuid();
    mounted.group = getgid();
    mounted.size = st.st_size;
    mounted.mtime = st.st_mtim;
    mounted.ctime = st.st_ctim;
    mounted.writable = own.writable;

    int parent = -1;
    if (!request.foreground) {
        // fuse_daemonize would let the caller go before the handshake, so
        // the daemon is forked here and the caller waits for its word.
        int ready[2];
        const pid_t daemon = pipe2(ready, O_CLOEXEC) == 0 ? fork() : -1;
        if (daemon < 0) {
            fuse_session_unmount(session);
            MountError(request.mountpoint);
        }
        if (daemon > 0) {
            close(ready[1]);
            // Here a signal ends the wait as it would any program; the
            // daemon, told nothing, then unmounts.
            static_cast<void>(pthread_sigmask(SIG_SETMASK, &waiting, nullptr));
            AwaitDaemon(daemon, ready[0], request.mountpoint);
        }
        close(ready[0]);
        parent = ready[1];
        // A session of its own, away from the terminal's signals, and no
        // hold on the directory it was started in.
        static_cast<void>(setsid());
        if (chdir("/") != 0) {
            // "/" is always there; where it is not, the daemon stays put.
        }
    }
    CatchEndingSignals();

    int check[2];
    if (pipe2(check, O_CLOEXEC) != 0) {
        fuse_session_unmount(session);
        MountError(request.mountpoint);
    }
    std::thread checker(CheckReady, std::string(mountpoint), check[1]);
    bool told = false;
    const LoopEnd end =
        ServeMount(session, &mounted, own.threads, check[0], parent, waiting, &told);
    fuse_session_unmount(session);
    // Closing the device also ends a readiness check still waiting on it.
    fuse_session_destroy(session);
    checker.join();
    close(check[0]);
    CloseReadOnly(archive);
    // In the foreground a mount that was unmounted or signalled before its
    // check came back still ended as asked; in the background its starter
    // was not told it mounted, so it did not.
    if (end == LoopEnd::kRefused || end == LoopEnd::kNotReady || (!request.foreground && !told)) {
        MountError(request.mountpoint);
    }
    if (end == LoopEnd::kSignalled) {
        EndLikeSignal(gEndingSignal);
    }
    return end == LoopEnd::kDeviceFailed ? kExitError : kExitFinished;
}
