// What a mount serves at one moment: one archive file, its table, and the
// inode and the time each member shows. A mount serves one such state at a
// time and replaces it whole when another archive is put at its path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include <fuse_lowlevel.h>

#include "table.h"

// One bit per entry of a served table, set once the kernel may hold pages
// of its member.
struct CachedMembers {
    std::vector<std::atomic<std::uint64_t>> words;
};

// Room for `count` members, none marked.
void SizeCachedMembers(CachedMembers* cached, std::size_t count);

// Marks entry `index` as maybe cached. Called before its bytes are read
// from the archive, so that a change the watch sees after this call drops
// the pages those bytes fill.
void NoteCached(CachedMembers* cached, std::size_t index);

// True when entry `index` is marked.
bool IsMarked(const CachedMembers& cached, std::size_t index);

// Fixed once made, but for the marks of cached members (atomic), so that
// the threads serving it need no lock; the file stays open while any of them
// holds the state.
struct ServedArchive {
    MemberTable table;
    std::FILE* file = nullptr;
    int fd = -1;
    // The file as it was when its directory was read: an open that finds it
    // so lets the kernel keep the member's pages.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec mtime = {};
    struct timespec ctime = {};
    // Per entry of the table: its inode, and the time it shows (the
    // modification time of the archive in which the mount first saw its
    // bytes as they are).
    std::vector<fuse_ino_t> inodes;
    std::vector<struct timespec> times;
    // Per inode number from kFirstMemberInode on: its position in the table,
    // -1 for a member this archive lacks.
    std::vector<std::int32_t> positions;
    mutable CachedMembers cached;

    ServedArchive() = default;
    ServedArchive(const ServedArchive&) = delete;
    ServedArchive& operator=(const ServedArchive&) = delete;
    ~ServedArchive();
};

// The root is FUSE's inode 1; members take the numbers after it.
constexpr fuse_ino_t kFirstMemberInode = FUSE_ROOT_ID + 1;

// A member keeps its inode by its name while the archives served hold it
// (FollowPath lets go of the names gone, so the maps hold what is shown,
// and the numbers only grow, by one for each name handed one): the first
// archive's members take kFirstMemberInode on in directory order, and a name
// first seen in a later archive takes the next unused number. So a
// descriptor open on a member reads that member's bytes in whichever archive
// is served, and fails once the served archive lacks it.
// On a mount given "-o rw" a rename takes the inode to the new name, and a
// name removed loses its inode: created again, it takes a new one.
struct MemberInodes {
    std::unordered_map<std::string, fuse_ino_t> byName;
    std::unordered_map<fuse_ino_t, std::string> names;
    fuse_ino_t next = kFirstMemberInode;
};

// The inode of `name`, handed out now if it has none.
fuse_ino_t InodeOfName(MemberInodes* inodes, const std::string& name);

// The state serving `table` from `file` (which it closes), whose fstat is
// `st`; each member shows the time of `previous` where `same` (per entry of
// the table, or empty) says its bytes are those `previous` served, and
// st.st_mtim otherwise. Inodes come from `inodes`, which takes new names.
std::shared_ptr<ServedArchive> MakeServed(std::FILE* file, MemberTable&& table,
                                          const struct stat& st, const ServedArchive* previous,
                                          const std::vector<bool>& same, MemberInodes* inodes);

// True when `a` and `b` are the same moment.
bool SameTime(const struct timespec& a, const struct timespec& b);

// The position in served.table.entries of inode `ino`; -1 for the root, a
// member the served archive lacks, and an inode never handed out.
int PositionOf(const ServedArchive& served, fuse_ino_t ino);
