// The bounds rule, extraction, and the archive handle.
#include "orvik/reader.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "fail.h"
#include "files.h"
#include "internal.h"
#include "names.h"
#include "stream.h"

namespace orvik {

bool HasNegativeField(const DirectoryEntry& entry)
{
    return entry.size < 0 || entry.offset < 0;
}

Bounds CheckBounds(const DirectoryEntry& entry, std::int64_t dataStart, std::int64_t length)
{
    if (HasNegativeField(entry)) {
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

static bool ReportStep(const Progress* progress, Step step, const char* member, std::int64_t done,
                       std::int64_t total)
{
    return ReportProgress(progress, ProgressEvent{step, member, done, total, Action::kExtract});
}

std::vector<std::size_t> FindFirstOfEachName(const DirectoryEntry* entries, std::size_t count)
{
    return IndexFirstOfEachName<std::size_t>(count,
                                             [entries](std::size_t i) { return entries[i].name; });
}

// What a member's copy tells its progress callback: the bytes done so far,
// as each piece of the copy lands in the member file.
namespace {
struct ExtractWatch {
    const Progress* progress;
    const char* member;
    std::int64_t done;
    std::int64_t total;
};
} // namespace

static bool CountExtracted(void* context, std::int64_t count)
{
    auto* watch = static_cast<ExtractWatch*>(context);
    watch->done += count;
    return ReportStep(watch->progress, Step::kBytes, watch->member, watch->done, watch->total);
}

namespace {
// The member file being written: unless it is kept, it is closed and
// removed when the holder goes, however the extraction is left (a stop, or
// an exception from the host's callback), since half a member is no member.
class MemberFile {
  public:
    MemberFile(std::FILE* out, const char* name, const char* directory)
        : out_(out), name_(name), directory_(directory)
    {
    }
    ~MemberFile()
    {
        if (out_ != nullptr) {
            const FileId made = GetStreamId(out_);
            CloseReadOnly(out_);
            static_cast<void>(RemoveMemberFile(name_, made, directory_));
        }
    }
    MemberFile(const MemberFile&) = delete;
    MemberFile& operator=(const MemberFile&) = delete;
    std::FILE* Get() const
    {
        return out_;
    }
    // The stream, for a close whose result counts; the file stays.
    std::FILE* Keep()
    {
        return std::exchange(out_, nullptr);
    }

  private:
    std::FILE* out_;
    const char* name_;
    const char* directory_;
};
} // namespace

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
    if (!FitsFileSizeLimit(size)) {
        return Fail(error, ErrorKind::kWrite, outName, EFBIG);
    }
    MemberFile out(CreateMemberFile(outName, keep, keepCount, directory), outName, directory);
    if (out.Get() == nullptr) {
        // The directory is looked at only once the file failed, so that the
        // usual run makes no call more; a directory that is missing is named
        // rather than the member, which is no fault of its own.
        const int cause = errno;
        if (directory != nullptr && !IsDirectory(directory)) {
            return FailSystem(error, ErrorKind::kOpen, directory);
        }
        return Fail(error, ErrorKind::kOpen, outName, cause);
    }
    // The bytes go from file to file, by the kernel's copy where it takes
    // them: the stream's buffer never holds one, so its close loses nothing.
    ExtractWatch counted{progress, outName, 0, size};
    const CopyWatch watch{CountExtracted, &counted};
    CopyOutcome outcome = kCopyStopped;
    if (ReportStep(progress, Step::kBegin, outName, 0, size)) {
        errno = 0;
        outcome = CopyBetween(archive, offset, out.Get(), 0, size, &watch, kWriteBackLater);
    }
    const int cause = errno;
    switch (outcome) {
    case kCopyDone:
        // The end is told once the member is whole and closed.
        if (!CloseFile(out.Keep(), outName, error)) {
            return false;
        }
        static_cast<void>(ReportStep(progress, Step::kEnd, outName, size, size));
        return true;
    case kCopyReadFailed:
        // What was read is in the file, and no byte more.
        return CloseFile(out.Keep(), outName, error) &&
               Fail(error, ErrorKind::kRead, outName, cause);
    case kCopyWriteFailed:
        CloseReadOnly(out.Keep());
        return Fail(error, ErrorKind::kWrite, outName, cause);
    case kCopyStopped:
        break;
    }
    return Fail(error, ErrorKind::kStopped, outName);
}

// What an Archive holds, behind its pointer so that none of it is part of
// the library's ABI.
struct Archive::State {
    std::FILE* stream = nullptr;
    // The files no member is written onto: the archive itself, standard
    // output's file as it was at Open (the record of a program's run), and
    // the one the host spares.
    FileId id{0, 0, false};
    FileId stdoutId{0, 0, false};
    FileId spared{0, 0, false};
    std::string path;
    std::int64_t length = 0;
    std::int16_t count = 0;
    std::vector<DirectoryEntry> entries;
    // Positions in entries sorted by name, the first entry of each name only.
    std::vector<std::uint16_t> byName;
};

Archive::Archive() noexcept = default;

Archive::~Archive()
{
    Close();
}

Archive::Archive(Archive&& other) noexcept = default;

Archive& Archive::operator=(Archive&& other) noexcept
{
    if (this != &other) {
        Close();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Archive::Close()
{
    if (state_ == nullptr) {
        return;
    }
    if (state_->stream != nullptr) {
        CloseReadOnly(state_->stream);
        state_->stream = nullptr;
    }
    state_->entries.clear();
    state_->byName.clear();
    state_->spared = FileId{0, 0, false};
    state_->length = 0;
    state_->count = 0;
}

bool Archive::IsOpen() const
{
    return state_ != nullptr && state_->stream != nullptr;
}

const std::string& Archive::GetPath() const
{
    static const std::string kNoPath;
    return state_ != nullptr ? state_->path : kNoPath;
}

std::int64_t Archive::GetLength() const
{
    return state_ != nullptr ? state_->length : 0;
}

std::int16_t Archive::GetRecordedCount() const
{
    return state_ != nullptr ? state_->count : std::int16_t{0};
}

const std::vector<DirectoryEntry>& Archive::GetEntries() const
{
    static const std::vector<DirectoryEntry> kNoEntries;
    return state_ != nullptr ? state_->entries : kNoEntries;
}

bool Archive::Open(const char* path, Error* error)
{
    return Open(path, nullptr, error);
}

bool Archive::Open(const char* path, const Progress* progress, Error* error)
{
    Close();
    if (state_ == nullptr) {
        state_ = std::make_unique<State>();
    }
    State& state = *state_;
    state.path = path;
    HeldStream stream(OpenArchive(path, progress, error));
    if (stream == nullptr) {
        return false;
    }
    std::int16_t count = 0;
    std::int64_t length = 0;
    bool read = GetStreamLength(stream.get(), &length) || FailSystem(error, ErrorKind::kRead, path);
    read = read && ReadEntryCount(stream.get(), path, &count, error);
    // The count is signed: 0x8000 and up mean no entries, so there are at
    // most 32767 and every position fits the index's 16 bits.
    std::vector<DirectoryEntry> entries(read && count > 0 ? static_cast<std::size_t>(count) : 0U);
    for (std::size_t i = 0; i < entries.size() && read; ++i) {
        read = ReadEntry(stream.get(), path, &entries[i], error);
    }
    if (!read) {
        return false;
    }
    state.byName = IndexFirstOfEachName<std::uint16_t>(
        entries.size(), [&entries](std::uint16_t i) { return entries[i].name; });
    state.id = GetStreamId(stream.get());
    state.stdoutId = GetStdoutId();
    state.stream = stream.release();
    state.length = length;
    state.count = count;
    state.entries = std::move(entries);
    return true;
}

const DirectoryEntry* Archive::Find(const char* name, Error* error) const
{
    const long at =
        state_ == nullptr ? -1 : LookUpIndexed(state_->byName, name, [this](std::uint16_t i) {
            return state_->entries[i].name;
        });
    if (at < 0) {
        Fail(error, ErrorKind::kOpen, name);
        return nullptr;
    }
    return &state_->entries[static_cast<std::size_t>(at)];
}

bool Archive::ReadRange(const DirectoryEntry& entry, std::int64_t from, unsigned char* buffer,
                        std::size_t count, Error* error) const
{
    const auto wanted = static_cast<std::int64_t>(count);
    if (!IsOpen() || entry.size < 0 || entry.offset < 0 || from < 0 || wanted > entry.size - from) {
        return Fail(error, ErrorKind::kRead, entry.name);
    }
    errno = 0;
    if (ReadAt(state_->stream, std::int64_t{entry.offset} + from, buffer, count) != count) {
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
    if (!IsOpen()) {
        return Fail(error, ErrorKind::kRead, entry.name);
    }
    const FileId keep[3] = {state_->id, state_->stdoutId, state_->spared};
    return ExtractMember(state_->stream, entry.name, entry.size, entry.offset, keep, 3, progress,
                         error, directory);
}

bool Archive::Spare(const char* path, Error* error)
{
    const FileId id = GetPathId(path);
    if (!IsOpen() || !id.valid) {
        return FailSystem(error, ErrorKind::kOpen, path);
    }
    state_->spared = id;
    return true;
}

} // namespace orvik
