// The bounds rule, extraction, and the archive handle.
#include "orvik/reader.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "fail.h"
#include "files.h"
#include "internal.h"
#include "names.h"

namespace orvik {

// How many bytes of a member extraction moves at a time: each transfer is
// one read of the archive and one write of the member file.
static const std::size_t kExtractPiece = 32767;

Bounds CheckBounds(const DirectoryEntry& entry, std::int64_t dataStart, std::int64_t length)
{
    if (entry.size < 0 || entry.offset < 0) {
        return Bounds::kNegative;
    }
    // Only an empty member's offset may point anywhere: it has no bytes.
    if (entry.size > 0 && std::int64_t{entry.offset} + entry.size > length) {
        return Bounds::kPastEnd;
    }
    if (entry.size > 0 && entry.offset < dataStart) {
        return Bounds::kInDirectory;
    }
    return Bounds::kInside;
}

bool IsExtractable(const DirectoryEntry& entry, std::int64_t length)
{
    // Bytes in the directory are bytes of the archive all the same.
    const Bounds bounds = CheckBounds(entry, 0, length);
    return IsPlainFileName(entry.name) && bounds == Bounds::kInside;
}

static bool Tell(const Progress* progress, Step step, const char* member, std::int64_t done,
                 std::int64_t total)
{
    return progress == nullptr || progress->report == nullptr ||
           progress->report(progress->context,
                            ProgressEvent{step, member, done, total, Action::kExtract});
}

// Moves `count` bytes at `position` of the archive to the member file. A
// short read leaves the file holding exactly the bytes that exist, then is
// reported; `out` is closed on failure.
static bool Transfer(std::FILE* archive, std::int64_t position, std::FILE* out,
                     unsigned char* buffer, std::size_t count, const char* outName, Error* error)
{
    errno = 0;
    const std::size_t got = ReadAt(archive, position, buffer, count);
    const int cause = errno;
    if (got > 0 && std::fwrite(buffer, 1, got, out) != got) {
        FailSystem(error, ErrorKind::kWrite, outName);
        CloseReadOnly(out);
        return false;
    }
    if (got != count) {
        return CloseFile(out, outName, error) && Fail(error, ErrorKind::kRead, outName, cause);
    }
    return true;
}

bool ExtractMember(std::FILE* archive, const char* outName, std::int32_t size, std::int32_t offset,
                   const FileId* keep, std::size_t keepCount, const Progress* progress,
                   Error* error, const char* directory)
{
    if (!IsPlainFileName(outName)) {
        return Fail(error, ErrorKind::kOpen, outName);
    }
    if (size < 0 || offset < 0) {
        return Fail(error, ErrorKind::kRead, outName);
    }
    std::FILE* out = CreateMemberFile(outName, keep, keepCount, directory);
    if (out == nullptr) {
        // The directory is looked at only once the file failed, so that the
        // usual run makes no call more; a directory that is missing is named
        // rather than the member, which is no fault of its own.
        const int cause = errno;
        if (directory != nullptr && !IsDirectory(directory)) {
            return FailSystem(error, ErrorKind::kOpen, directory);
        }
        return Fail(error, ErrorKind::kOpen, outName, cause);
    }
    const FileId made = GetStreamId(out);
    // Each transfer is one write of its own; a buffer in between would only
    // copy the bytes once more. Should it be refused, the stream stays
    // buffered and correct.
    static_cast<void>(std::setvbuf(out, nullptr, _IONBF, 0));
    unsigned char buffer[kExtractPiece];
    std::int64_t position = offset;
    std::int64_t done = 0;
    const std::uint32_t full = static_cast<std::uint32_t>(size) / kExtractPiece;
    const std::uint32_t last = static_cast<std::uint32_t>(size) % kExtractPiece;
    bool going = Tell(progress, Step::kBegin, outName, 0, size);
    for (std::uint32_t i = 0; i < full && going; ++i) {
        if (!Transfer(archive, position, out, buffer, kExtractPiece, outName, error)) {
            return false;
        }
        position += static_cast<std::int64_t>(kExtractPiece);
        done += static_cast<std::int64_t>(kExtractPiece);
        going = Tell(progress, Step::kBytes, outName, done, size);
    }
    if (going && !Transfer(archive, position, out, buffer, last, outName, error)) {
        return false;
    }
    if (!going) {
        CloseReadOnly(out);
        // Half a member is no member: what was begun goes.
        static_cast<void>(RemoveMemberFile(outName, made, directory));
        return Fail(error, ErrorKind::kStopped, outName);
    }
    static_cast<void>(Tell(progress, Step::kEnd, outName, size, size));
    return CloseFile(out, outName, error);
}

Archive::~Archive()
{
    Close();
}

Archive::Archive(Archive&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), path_(std::move(other.path_)),
      length_(other.length_), count_(other.count_), entries_(std::move(other.entries_)),
      byName_(std::move(other.byName_))
{
}

Archive& Archive::operator=(Archive&& other) noexcept
{
    if (this != &other) {
        Close();
        stream_ = std::exchange(other.stream_, nullptr);
        path_ = std::move(other.path_);
        length_ = other.length_;
        count_ = other.count_;
        entries_ = std::move(other.entries_);
        byName_ = std::move(other.byName_);
    }
    return *this;
}

void Archive::Close()
{
    if (stream_ != nullptr) {
        CloseReadOnly(stream_);
        stream_ = nullptr;
    }
    entries_.clear();
    byName_.clear();
    length_ = 0;
    count_ = 0;
}

bool Archive::Open(const char* path, Error* error)
{
    Close();
    path_ = path;
    std::FILE* stream = OpenArchive(path, error);
    if (stream == nullptr) {
        return false;
    }
    std::int16_t count = 0;
    std::int64_t length = 0;
    bool read = GetStreamLength(stream, &length) || FailSystem(error, ErrorKind::kRead, path);
    read = read && ReadEntryCount(stream, path, &count, error);
    // The count is signed: 0x8000 and up mean no entries, so there are at
    // most 32767 and every position fits the index's 16 bits.
    std::vector<DirectoryEntry> entries(read && count > 0 ? static_cast<std::size_t>(count) : 0U);
    for (std::size_t i = 0; i < entries.size() && read; ++i) {
        read = ReadEntry(stream, path, &entries[i], error);
    }
    if (!read) {
        CloseReadOnly(stream);
        return false;
    }
    stream_ = stream;
    length_ = length;
    count_ = count;
    entries_ = std::move(entries);
    byName_ = IndexFirstOfEachName<std::uint16_t>(
        entries_.size(), [this](std::uint16_t i) { return entries_[i].name; });
    return true;
}

const DirectoryEntry* Archive::Find(const char* name, Error* error) const
{
    const long at =
        LookUpIndexed(byName_, name, [this](std::uint16_t i) { return entries_[i].name; });
    if (at < 0) {
        Fail(error, ErrorKind::kOpen, name);
        return nullptr;
    }
    return &entries_[static_cast<std::size_t>(at)];
}

bool Archive::ReadRange(const DirectoryEntry& entry, std::int64_t from, unsigned char* buffer,
                        std::size_t count, Error* error) const
{
    const auto wanted = static_cast<std::int64_t>(count);
    if (stream_ == nullptr || entry.size < 0 || entry.offset < 0 || from < 0 ||
        wanted > entry.size - from) {
        return Fail(error, ErrorKind::kRead, entry.name);
    }
    errno = 0;
    if (ReadAt(stream_, std::int64_t{entry.offset} + from, buffer, count) != count) {
        return Fail(error, ErrorKind::kRead, entry.name, errno);
    }
    return true;
}

bool Archive::ReadMember(const DirectoryEntry& entry, std::vector<unsigned char>* bytes,
                         Error* error) const
{
    if (entry.size < 0) {
        return Fail(error, ErrorKind::kRead, entry.name);
    }
    bytes->resize(static_cast<std::size_t>(entry.size));
    return ReadRange(entry, 0, bytes->data(), bytes->size(), error);
}

bool Archive::Extract(const DirectoryEntry& entry, const Progress* progress, Error* error) const
{
    return ExtractTo(entry, nullptr, progress, error);
}

bool Archive::ExtractTo(const DirectoryEntry& entry, const char* directory,
                        const Progress* progress, Error* error) const
{
    if (stream_ == nullptr) {
        return Fail(error, ErrorKind::kRead, entry.name);
    }
    const FileId keep[2] = {GetStreamId(stream_), GetStdoutId()};
    return ExtractMember(stream_, entry.name, entry.size, entry.offset, keep, 2, progress, error,
                         directory);
}

} // namespace orvik
