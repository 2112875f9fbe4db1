// Writing archives: building one from members, updating, adding and
// deleting members, and replacing a member's bytes in place.
//
// Every call checks all it can before it writes anything, and changes the
// target atomically: the new archive is written beside it, readable by its
// owner alone, flushed, given the old archive's owner, attributes and mode,
// put on disk and renamed over the old one, and the directory is flushed.
// On any failure, and when the host's progress callback asks to stop
// (kStopped), the target is exactly as it was and nothing is left beside it.
// A writer holds an exclusive lock on the archive from before it reads the
// old one until the new one is in place, so runs that meet wait in turn and
// the second applies its change to the first one's result; the progress is
// told of such a wait (Step::kWait), and stops it as it stops the writing.
// On Linux a writer that waits holds back readers that come after it, so
// overlapping readers cannot keep it out. A write of an archive this process
// holds open (an Archive) or is writing already,
// on any thread, from a progress callback too, is refused at once, kWrite
// with EDEADLK: that wait would never end.
//
// The exception is ReplaceMember, which overwrites the member's bytes where
// they lie: a failure while it writes leaves the member new up to a piece
// and old after it, and the same call made again completes it.
#pragma once

#include <cstddef>

#include "orvik/error.h"
#include "orvik/export.h"
#include "orvik/format.h"
#include "orvik/progress.h"

namespace orvik {

// One member to write: its name, and where its bytes come from, either the
// regular file at `path` (read when its turn comes; its length is taken
// when the call checks its members, and exactly that many bytes are
// copied: a file that shrank since is kRead with its path, bytes it gained
// are left out) or, when `path` is nullptr, the `size` bytes at `bytes`,
// which the caller keeps alive and unchanged for the call.
struct MemberSource {
    const char* name;
    const char* path;
    const unsigned char* bytes;
    std::size_t size;
};

// Builds the archive `archivePath` from the `count` `members`, laid out back
// to back in the order given, replacing any archive there. Refused before
// anything is written, member by member in order: the 32768th member, a
// name that is not buildable, a member longer than a size field holds or
// whose offset would be past what one holds, and a file that is the target
// itself (each kPack with the member's name); a file that is not there or
// is not a regular file (kOpen with its path, and the errno where there is
// one) or cannot be measured (kRead with its path). Before the members: a
// target that is not a regular file, has other hard links, or beside which
// no file can be made (kWrite with `archivePath`). A name may be given
// twice: the archive then holds both, as the builder always has. A file of
// 8 MiB and up is copied by the kernel where it can (copy_file_range on
// Linux, where its place in the archive lines up with its pages); a failed
// write of the new archive, a full disk among them, is kWrite with
// `archivePath` and the errno, and a new archive longer than the process
// may write a file (RLIMIT_FSIZE) is so with EFBIG before anything is
// written (and at the write, should the limit fall meanwhile).
[[nodiscard]] ORVIK_API bool BuildArchive(const char* archivePath, const MemberSource* members,
                                          std::size_t count, const Progress* progress,
                                          Error* error);

// BuildArchive's refusals, all of them, with the lock taken and the new
// archive's file made and removed again as BuildArchive makes them: true
// when BuildArchive would go on to write. For a host that has more to check
// of its own before a build, and reports it after these.
[[nodiscard]] ORVIK_API bool CheckBuild(const char* archivePath, const MemberSource* members,
                                        std::size_t count, Error* error);

// Rewrites the archive `archivePath` with each of the `count` `members`
// replacing the bytes of the first entry of its name, whatever their
// length, or added as a new last entry; a name given twice counts once, the
// first time. Every other entry keeps its fields but its offset, and the
// members are laid out back to back in directory order. Refused before
// anything is written as BuildArchive refuses, and for an archive that
// cannot be opened or read (kOpen or kRead with `archivePath`), that the
// user may not write or that has other hard links (kWrite with
// `archivePath`), or a kept member whose bytes are not all in it (kRead
// with its name).
[[nodiscard]] ORVIK_API bool UpdateArchive(const char* archivePath, const MemberSource* members,
                                           std::size_t count, const Progress* progress,
                                           Error* error);

// Rewrites the archive `archivePath` without the first entry of each of the
// `count` `names`, as UpdateArchive does; a name the archive lacks is kOpen
// with the name, before anything is written.
[[nodiscard]] ORVIK_API bool DeleteMembers(const char* archivePath, const char* const* names,
                                           std::size_t count, const Progress* progress,
                                           Error* error);

// UpdateArchive with the `count` `members`, then DeleteMembers with the
// `nameCount` `names`, in one rewrite under one lock: the archive is
// exactly the one those two calls make in turn, and a kill at any moment
// leaves the old one or that one, never the one between. Refused before
// anything is written as UpdateArchive refuses, then for a name that the
// updated archive lacks (kOpen with the name). A removed entry's bytes are
// never read, and its room counts for a member added (one added only to
// be removed takes none): the 32768th entry is that of the new archive.
// With no names it is UpdateArchive, with no members DeleteMembers.
[[nodiscard]] ORVIK_API bool ChangeArchive(const char* archivePath, const MemberSource* members,
                                           std::size_t count, const char* const* names,
                                           std::size_t nameCount, const Progress* progress,
                                           Error* error);

// Overwrites, in place, the bytes of the first member named `member.name`
// in the archive `archivePath` with the member's new bytes, which must have
// its length, and whose bytes must lie wholly after the directory and
// inside the archive (else kReplace with the name). The directory is not
// touched. An archive that cannot be opened or whose directory is cut is
// kOpen or kRead with `archivePath`, a name it lacks kOpen with the name, a
// file that is not there kOpen with its path, a member lying past the
// process's file-size limit kWrite with `archivePath` and EFBIG; the progress
// is kUpdate, and its end is told once the bytes are written and the archive
// closed.
[[nodiscard]] ORVIK_API bool ReplaceMember(const char* archivePath, const MemberSource& member,
                                           const Progress* progress, Error* error);

// For a host's handler of a signal that ends the process: removes the
// named temporary file of every write under way, in any thread, where the
// platform has to name it (on Linux the new archive has no name until just
// before its rename; what a kill leaves of it in that instant, or of a
// file named from the start, the next rewrite in its directory removes,
// once its writer is gone, on POSIX). On
// POSIX it is async-signal-safe: it takes no lock and allocates nothing. On
// Windows, for a console control handler, which runs on a thread of its
// own, it takes the writers' lock and keeps it, so that no write renames a
// file into place after its temporary file is gone. Several
// threads may write archives at once, each to a target of its own (up to 64
// at a time; one more is kWrite with EAGAIN); two writes of one target wait
// for each other on its lock.
ORVIK_API void RemovePendingFilesOnSignal();

} // namespace orvik
