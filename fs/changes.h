// The changes a mount given "-o rw" takes: each member written, created or
// renamed is kept as a file of its own in a staging directory beside the
// archive (created 0700), each name removed is noted, and all of them are
// committed together through the core's update and delete, on whatever
// archive is at the path then, at fsync, after a quiet interval and at
// unmount.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include <fuse_lowlevel.h>

// The bytes of one member as the mount shows them until they are committed:
// a file of the staging directory, open for reading and writing.
struct StagedFile {
    int fd = -1;
    std::string path;
    std::uint64_t order = 0; // when its name was first staged: new names go last, in this order
    // A commit is reading it: a change is made to a copy staged in its place
    // (under Changes::lock), and the commit's bytes stay as they were.
    bool sealed = false;
    // The kernel's opens of it through passthrough, those for writing
    // among them: their writes reach it with no request to the daemon.
    int passedThrough = 0;
    int passedWriters = 0;
    // It may have been written since the last commit began reading it, so
    // that commit holds none of it for sure.
    bool unseen = false;
    // Its bytes are the archive's; it stays only for the opens passed
    // through to it, and goes at the last one's release.
    bool clean = false;

    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();
};

// What the mount shows for a changed name: its staged bytes, or nothing
// (a removed member) when `staged` is null.
struct Change {
    std::shared_ptr<StagedFile> staged;
};

// How the kernel has an inode open: through the daemon or its page cache
// (`cached`), or passed through to one backing file. The kernel allows one
// way at a time, and one backing file, so every open takes the way the
// live ones took.
struct InodeOpens {
    int cached = 0;
    int passedThrough = 0;
    int backing = 0;
    std::shared_ptr<StagedFile> file;
};

struct Changes {
    // Guards everything below and the mount's inodes. A request takes it
    // before it takes the served archive, never while it holds one: the
    // switch to another archive waits for every holder of the old one.
    std::mutex lock;
    std::map<std::string, Change> byName;
    std::uint64_t nextOrder = 0;
    int directory = -1;      // the staging directory
    std::string stagingPath; // its path, as the commit gives the core
    std::string archivePath; // the archive, absolute
    // The errno of the last commit that failed, told to the next fsync or
    // close, then forgotten; the staged changes stay for the next commit.
    int failed = 0;
    // How long the committer waits before it tries a failed commit again:
    // doubled at each failure up to a minute, none once one succeeds.
    std::chrono::milliseconds backoff{0};
    // The quiet interval after the last change before a commit.
    std::chrono::milliseconds delay{1000};
    std::chrono::steady_clock::time_point lastChange;
    bool pending = false;
    bool stopping = false;
    int writers = 0; // members open for writing
    // The descriptors open on each inode through the daemon, and the staged
    // files of those whose names were removed meanwhile: as on any file
    // system, such a descriptor reads and writes on, and its bytes go when
    // it closes.
    std::map<fuse_ino_t, int> opened;
    std::map<fuse_ino_t, std::shared_ptr<StagedFile>> orphans;
    std::map<fuse_ino_t, InodeOpens> modes;
    std::condition_variable wake;
    std::thread committer;
    // Serializes commits with the watch's switches (taken before `lock`).
    std::mutex follow;
};

// The staging directory of the archive at `archivePath` (absolute): its
// directory's entry ".NAME.orvikfs".
std::string StagingPathOf(const std::string& archivePath);

// Makes the staging directory of `changes->archivePath` (0700) and opens it.
// False, with errno set, when it cannot be made or is there already (left
// by a mount that did not commit, or in use by another).
[[nodiscard]] bool OpenStaging(Changes* changes);

// Removes the staging directory once nothing is staged in it.
void CloseStaging(Changes* changes);

struct MountedArchive;
struct ServedArchive;

// A member as a request on a mount given "-o rw" sees it: its staged bytes,
// or else entry `at` of the served archive.
struct MemberView {
    std::string name;
    std::shared_ptr<StagedFile> staged;
    std::shared_ptr<const ServedArchive> served;
    int at = -1;
};

// Finds the member of inode `ino` (a staged one removed while open too);
// false for the root, a member removed (then *known is set: a descriptor
// opened before reads EIO) and an inode never handed out.
[[nodiscard]] bool FindMember(MountedArchive* mounted, fuse_ino_t ino, MemberView* view,
                              bool* known);

// Finds the member named `name` and its inode; false when there is none.
[[nodiscard]] bool FindMemberNamed(MountedArchive* mounted, const char* name, MemberView* view,
                                   fuse_ino_t* ino);

// The size `view` shows: its staged file's, or its entry's.
std::int64_t SizeOf(const MemberView& view);

// The attributes every file of a mount shows: `ino`, `mode` (a directory
// with two links, a file with one), the mount's owner and group, `size`, and
// `time` as all three times.
struct stat MakeAttributes(const MountedArchive& mounted, fuse_ino_t ino, mode_t mode, off_t size,
                           const struct timespec& time);

// The root's attributes on a mount given "-o rw": mode 0755.
struct stat RootAttributes(const MountedArchive& mounted);

// The attributes of the member `view` of inode `ino` on a mount given
// "-o rw": mode 0644, its staged file's size and time, or its entry's.
struct stat AttributesOf(const MountedArchive& mounted, const MemberView& view, fuse_ino_t ino);

// Every member shown, in the order a listing gives them: the served
// archive's in directory order, those staged under new names last, in the
// order they were created.
std::vector<std::pair<std::string, fuse_ino_t>> ListMembers(MountedArchive* mounted);

// Commits the changes staged when it starts as one rewrite of the archive
// at the path (the core's ChangeArchive: the members staged, the names
// removed), under its exclusive lock, and, while `serving`, serves the
// archive it wrote; changes made meanwhile stay for the next commit. 0, or
// the errno of the failure (the changes then stay staged).
int CommitChanges(MountedArchive* mounted, bool serving);

// Starts the thread that commits once changes have been quiet for
// changes.delay; StopCommitter ends it (committing nothing).
void StartCommitter(MountedArchive* mounted);
void StopCommitter(MountedArchive* mounted);

// The requests that change a mount given "-o rw", each answering as
// orvikfs(1) says.
void WritableOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void WritableCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                    fuse_file_info* fi);
void WritableWrite(fuse_req_t req, fuse_ino_t ino, const char* bytes, std::size_t size, off_t off);
void WritableSetAttributes(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int set);
void WritableUnlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void WritableRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                    const char* newName, unsigned flags);
void WritableFsync(fuse_req_t req, fuse_ino_t ino);
void WritableFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void WritableRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);

// Counts a descriptor opened for reading on the member of `ino`, whose
// staged file is `staged` (null for one of the archive's); its release goes
// through WritableRelease. The backing id its reply is to carry, or 0 for
// an open through the daemon.
int NoteOpened(MountedArchive* mounted, fuse_ino_t ino, const std::shared_ptr<StagedFile>& staged);
