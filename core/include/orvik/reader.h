// Reading an archive: a handle the caller owns, with the whole directory,
// a lookup by name, reads of a member or of any range of it into the
// caller's memory, and extraction of a member to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvik/error.h"
#include "orvik/export.h"
#include "orvik/format.h"
#include "orvik/progress.h"

namespace orvik {

// True for an entry extraction accepts. Deprecated, to go with the next
// SONAME: GetExtractionProblem of check.h answers kNone for the same entries
// and names the reason for the others.
[[deprecated("use GetExtractionProblem (orvik/check.h)")]] ORVIK_API bool
IsExtractable(const DirectoryEntry& entry, std::int64_t length);

// True when the size or the offset of `entry` is negative: its bytes lie
// nowhere, in an archive of any length (CheckBounds says kNegative).
ORVIK_API bool HasNegativeField(const DirectoryEntry& entry);

// The positions of the `count` entries at `entries` that share their name
// (byte for byte) with no lower position: the first entry of each name, the
// one every reader takes for that name; in the order of the names.
ORVIK_API std::vector<std::size_t> FindFirstOfEachName(const DirectoryEntry* entries,
                                                       std::size_t count);

// The bytes of an archive that is no file of its own (a buffer being
// received, a file object of another language), read at positions. `read`
// reads up to `count` bytes at `offset` into `buffer`, sets `*got` to how
// many, fewer only where the bytes end, and returns 0, or the system's error
// number of a failure. `measure`, asked only when the length is not given,
// sets `*length` and returns 0, or an error number. Either may be called
// from several threads at once, as the Archive's const calls are made.
struct ByteReader {
    int (*read)(void* context, std::int64_t offset, unsigned char* buffer, std::size_t count,
                std::size_t* got);
    int (*measure)(void* context, std::int64_t* length);
    void* context;
};

// An archive open for reading, with its directory read whole, and closed
// by its destructor. Open over a file, it holds a shared lock on the
// archive while open (writers of other processes wait for it; it waited for
// any writer before it, and, on Linux, for one that was waiting already). A
// write of the archive by this process while it is open, from any thread,
// is refused at once (kWrite, EDEADLK), as is its Open while this process
// writes the archive (kOpen, EDEADLK): neither could end. In a child of
// fork() that handle holds no lock and its reads fail (kRead, EBADF): the
// child opens its own. Over bytes or a reader it holds no lock. Every read
// is positioned: the const calls may be made from several threads.
class ORVIK_API Archive {
  public:
    Archive() noexcept;
    ~Archive();
    Archive(Archive&& other) noexcept;
    Archive& operator=(Archive&& other) noexcept;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Opens the archive `path` (a regular file, never a
    // FIFO waited on, else kOpen with `path`; its whole directory present,
    // else kRead with `path`) and reads its directory. Closes any archive
    // this handle held first. False, with the handle closed, on failure.
    [[nodiscard]] bool Open(const char* path, Error* error);
    // Open, telling `progress` of a wait for a writer's lock (Step::kWait):
    // when it answers false the wait is given up, kStopped with `path`.
    [[nodiscard]] bool Open(const char* path, const Progress* progress, Error* error);

    // Opens the `length` bytes at `bytes` as an archive named `name` (the
    // subject of its failures, and GetPath), holding no lock: the caller
    // keeps them unchanged until Close. A directory not all there is kRead
    // with `name`. Closes any archive this handle held first; false, with
    // the handle closed, on failure.
    [[nodiscard]] bool OpenBytes(const unsigned char* bytes, std::size_t length, const char* name,
                                 Error* error);
    // OpenBytes over the bytes `reader` reads, `length` of them (negative:
    // asked of reader.measure), kept until Close. A read or a measure that
    // fails is kRead with its error number, with `name` at Open and with the
    // member's name after it; one that throws is so with EIO (ENOMEM for
    // bad_alloc), and what it threw goes no further.
    [[nodiscard]] bool OpenReader(const ByteReader& reader, std::int64_t length, const char* name,
                                  Error* error);

    // Closes the archive, if one is open, and lets its lock go.
    void Close();

    bool IsOpen() const;
    // The path or name given to the last open, kept after Close; empty
    // before.
    const std::string& GetPath() const;
    // The length of the archive when it was opened.
    std::int64_t GetLength() const;
    // The count as recorded: 0x8000 and up (negative) mean no entries.
    std::int16_t GetRecordedCount() const;
    // The entries in directory order, all five fields as stored.
    const std::vector<DirectoryEntry>& GetEntries() const;

    // The first entry named exactly `name`, as `orvik /s` takes it, found in
    // a sorted index without walking the directory; nullptr and kOpen with
    // `name` when there is none.
    const DirectoryEntry* Find(const char* name, Error* error) const;

    // Reads `count` bytes of the member `entry` from byte `from` of it into
    // `buffer`. A range outside the member, or a member whose bytes are not
    // in the archive, is kRead with the member's name, as is a read that
    // ends early or fails (with its errno): never a smaller count.
    [[nodiscard]] bool ReadRange(const DirectoryEntry& entry, std::int64_t from,
                                 unsigned char* buffer, std::size_t count, Error* error) const;

    // The whole member `entry`, in `bytes` (resized to it); as ReadRange.
    [[nodiscard]] bool ReadMember(const DirectoryEntry& entry, std::vector<unsigned char>* bytes,
                                  Error* error) const;

    // Extracts `entry` to the file of its name in the current directory,
    // never through a link nor onto the archive, the file standard output
    // went to when the archive was opened, or a file it spares (Spare). A
    // name that is not plain is kOpen with the name, as is a file that
    // cannot be created; bytes that are not all there are kRead with the
    // name (the file then holds exactly the bytes that exist); a write is
    // kWrite with the name, and a member longer than the process may write a
    // file (RLIMIT_FSIZE) is so with EFBIG before its file is made;
    // `progress` asking to stop is kStopped, the file removed.
    [[nodiscard]] bool Extract(const DirectoryEntry& entry, const Progress* progress,
                               Error* error) const;

    // Extract into the directory `directory` instead of the current one
    // (the current one when nullptr): the member file is made there as
    // Extract makes it, and `directory` itself may be a link. A `directory`
    // that is not there or is not a directory is kOpen with `directory` and
    // the system's error (ENOENT, ENOTDIR), so that a host names what is
    // missing rather than the member.
    [[nodiscard]] bool ExtractTo(const DirectoryEntry& entry, const char* directory,
                                 const Progress* progress, Error* error) const;

    // From now until Close, Extract and ExtractTo never write onto the file
    // now at `path` either: a file the host writes while it extracts, such
    // as a list of the names. A member of that file's name is then kOpen
    // with the member's name. False, kOpen with `path`, when no file is
    // there or no archive is open.
    [[nodiscard]] bool Spare(const char* path, Error* error);

  private:
    struct State;
    // The steps the opens share, kept out of the exported interface.
    friend struct ArchiveOpening;
    std::unique_ptr<State> state_;
};

} // namespace orvik
