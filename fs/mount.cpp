// The FUSE operations over the table, and the life of a mount.
#include "mount.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fuse_lowlevel.h>

#include "archive.h"
#include "table.h"

namespace {

// What every operation reads, reached through the session's userdata
// pointer: fixed once the mount is up, so the operations need no lock.
struct MountedArchive {
    MemberTable table;
    int fd; // the archive, open for the whole mount
    uid_t owner;
    gid_t group;
    struct timespec mtime;
};

} // namespace

// The root is FUSE's inode 1; member i of the table is inode i + 2.
static const fuse_ino_t kFirstMemberInode = FUSE_ROOT_ID + 1;
// Nothing in the table ever changes, so the kernel may keep what it learns.
static const double kCacheSeconds = 86400.0;
static const char kMountError[] = "ERROR: Can't mount ";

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

static void Init(void*, fuse_conn_info* conn)
{
    // Member bytes go from the archive to the kernel through a pipe when
    // the kernel takes spliced replies, never through this process.
    if ((conn->capable & FUSE_CAP_SPLICE_WRITE) != 0) {
        conn->want |= FUSE_CAP_SPLICE_WRITE;
    }
}

static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    const MountedArchive& mounted = Mounted(req);
    // A name longer than the field cannot be in the table.
    const int index = parent == FUSE_ROOT_ID && strnlen(name, kNameFieldSize + 1) <= kNameFieldSize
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

static void ReadDir(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*)
{
    ReadDirectory(req, ino, size, off, false);
}

static void ReadDirPlus(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
                        fuse_file_info*)
{
    ReadDirectory(req, ino, size, off, true);
}

static bool ArchiveLength(const MountedArchive& mounted, std::int64_t* length)
{
    struct stat st;
    if (fstat(mounted.fd, &st) != 0) {
        return false;
    }
    *length = st.st_size;
    return true;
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
    std::int64_t length = 0;
    if (!ArchiveLength(mounted, &length)) {
        static_cast<void>(fuse_reply_err(req, EIO));
        return;
    }
    // A member running past the end is read as the program asks, so that
    // the bytes before the end arrive before the EIO of the first missing
    // one; the page cache would ask for whole pages and fail them all.
    if (std::int64_t{member->offset} + member->size > length) {
        fi->direct_io = 1;
    }
    static_cast<void>(fuse_reply_open(req, fi));
}

static void Read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off, fuse_file_info*)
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
    std::int64_t length = 0;
    if (!ArchiveLength(mounted, &length) || position >= length) {
        // Never zeros for bytes the archive does not hold.
        static_cast<void>(fuse_reply_err(req, EIO));
        return;
    }
    if (position + want > length) {
        want = length - position;
    }
    fuse_bufvec bytes = {};
    bytes.count = 1;
    bytes.buf[0].size = static_cast<std::size_t>(want);
    bytes.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    bytes.buf[0].fd = mounted.fd;
    bytes.buf[0].pos = position;
    static_cast<void>(fuse_reply_data(req, &bytes, FUSE_BUF_SPLICE_MOVE));
}

static void StatFileSystem(fuse_req_t req, fuse_ino_t)
{
    struct statvfs st = {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_files = Mounted(req).table.entries.size() + 1;
    st.f_namemax = kNameFieldSize;
    static_cast<void>(fuse_reply_statfs(req, &st));
}

// Everything that would change the directory or a member.
static void ReadOnly(fuse_req_t req)
{
    static_cast<void>(fuse_reply_err(req, EROFS));
}

static void SetAttributes(fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*)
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

static void SetAttribute(fuse_req_t req, fuse_ino_t, const char*, const char*, std::size_t, int)
{
    ReadOnly(req);
}

static void RemoveAttribute(fuse_req_t req, fuse_ino_t, const char*)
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
    ops.readdir = ReadDir;
    ops.readdirplus = ReadDirPlus;
    ops.open = Open;
    ops.read = Read;
    ops.statfs = StatFileSystem;
    ops.setattr = SetAttributes;
    ops.mknod = MakeNode;
    ops.mkdir = MakeDirectory;
    ops.unlink = RemoveName;
    ops.rmdir = RemoveName;
    ops.symlink = MakeSymbolicLink;
    ops.rename = Rename;
    ops.link = MakeLink;
    ops.write = Write;
    ops.setxattr = SetAttribute;
    ops.removexattr = RemoveAttribute;
    ops.create = Create;
    ops.fallocate = Allocate;
    return ops;
}

[[noreturn]] static void MountError(const char* mountpoint)
{
    char printable[4096];
    MakePrintableName(mountpoint, printable, sizeof printable);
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
    bool made = fuse_opt_add_arg(args, "orvikfs") == 0 &&
                fuse_opt_add_opt(&fixed, "ro,default_permissions,subtype=orvikfs") == 0 &&
                fuse_opt_add_opt_escaped(&fixed, source.c_str()) == 0 &&
                fuse_opt_add_arg(args, "-o") == 0 && fuse_opt_add_arg(args, fixed) == 0;
    std::free(fixed);
    for (const std::string& option : request.options) {
        made = made && fuse_opt_add_arg(args, "-o") == 0 &&
               fuse_opt_add_arg(args, option.c_str()) == 0;
    }
    return made;
}

int ServeArchive(const MountRequest& request)
{
    fuse_args args = {};
    MountedArchive mounted{};
    const fuse_lowlevel_ops ops = MakeOperations();
    fuse_session* session = nullptr;
    // The options are part of the command line: a word libfuse refuses is
    // a usage error, found before the archive is looked at.
    if (MakeArguments(request, &args)) {
        session = fuse_session_new(&args, &ops, sizeof ops, &mounted);
    }
    fuse_opt_free_args(&args);
    if (session == nullptr) {
        return kExitUsage;
    }

    std::FILE* archive = OpenArchiveUnlocked(request.archive);
    BuildTable(archive, request.archive, &mounted.table);
    struct stat st;
    if (fstat(fileno(archive), &st) != 0) {
        ReadError(request.archive);
    }
    mounted.fd = fileno(archive);
    mounted.owner = getuid();
    mounted.group = getgid();
    mounted.mtime = st.st_mtim;

    // Handlers first, so that a signal during the mount still unmounts.
    if (fuse_set_signal_handlers(session) != 0) {
        MountError(request.mountpoint);
    }
    // The daemon moves to "/", and its unmount after a signal must still
    // find the mount point.
    // Only a directory: fusermount3 would mount over a file or a FIFO too,
    // and leave that mount behind when libfuse then fails to use it.
    char mountpoint[PATH_MAX];
    struct stat where;
    if (realpath(request.mountpoint, mountpoint) == nullptr || stat(mountpoint, &where) != 0 ||
        !S_ISDIR(where.st_mode) || fuse_session_mount(session, mountpoint) != 0) {
        MountError(request.mountpoint);
    }
    if (fuse_daemonize(request.foreground ? 1 : 0) != 0) {
        fuse_session_unmount(session);
        MountError(request.mountpoint);
    }
    const int served = fuse_session_loop(session);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    // Nothing was written to the archive, so its close has nothing to lose.
    static_cast<void>(std::fclose(archive));
    // A signal ends the loop with its number; only a failure of the FUSE
    // device itself is negative.
    return served < 0 ? kExitError : kExitFinished;
}
