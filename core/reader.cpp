// The bounds rule, extraction, and the archive handle.
#include "orvik/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "fail.h"
#include "files.h"
#include "internal.h"
#include "names.h"
#include "stream.h"
#include "unwind.h"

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

// ExtractMember with the bytes brought by `copy`, called as CopyBetween is
// with the member file as its target at 0.
template <typename Copy>
static bool ExtractWith(Copy copy, const char* outName, std::int32_t size, std::int32_t offset,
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
    ExtractWatch counted{progress, outName, 0, size};
    const CopyWatch watch{CountExtracted, &counted};
    CopyOutcome outcome = kCopyStopped;
    if (ReportStep(progress, Step::kBegin, outName, 0, size)) {
        errno = 0;
        outcome = copy(offset, out.Get(), size, &watch);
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

// The bytes go from file to file, by the kernel's copy where it takes them:
// the stream's buffer never holds one, so its close loses nothing.
static CopyOutcome CopyFromFile(std::FILE* archive, std::int64_t offset, std::FILE* out,
                                std::int64_t size, const CopyWatch* watch)
{
    return CopyBetween(archive, offset, out, 0, size, watch);
}

bool ExtractMember(std::FILE* archive, const char* outName, std::int32_t size, std::int32_t offset,
                   const FileId* keep, std::size_t keepCount, const Progress* progress,
                   Error* error, const char* directory)
{
    auto copy = [archive](std::int64_t from, std::FILE* out, std::int64_t count,
                          const CopyWatch* watch) {
        return CopyFromFile(archive, from, out, count, watch);
    };
    return ExtractWith(copy, outName, size, offset, keep, keepCount, progress, error, directory);
}

namespace {
// Where an open archive's bytes are: the file, holding its lock; else the
// host's memory; else the host's reader.
struct Origin {
    std::FILE* stream = nullptr;
    const unsigned char* bytes = nullptr;
    ByteReader reader{nullptr, nullptr, nullptr};
    std::int64_t length = 0;
};
} // namespace

// What an Archive holds, behind its pointer so that none of it is part of
// the library's ABI.
struct Archive::State {
    bool open = false;
    Origin source;
    // The files no member is written onto: the archive itself, standard
    // output's file as it was at Open (the record of a program's run), and
    // the one the host spares.
    FileId id{0, 0, false};
    FileId stdoutId{0, 0, false};
    FileId spared{0, 0, false};
    std::string path;
    std::int16_t count = 0;
    std::vector<DirectoryEntry> entries;
    // Positions in entries sorted by name, the first entry of each name
    // only: sorted at the first Find, by whichever thread makes it, since a
    // listing or an extraction of every member needs none.
    mutable std::mutex indexing;
    mutable bool indexed = false;
    mutable std::vector<std::uint16_t> byName;
};

// The host's reader, asked for up to `count` bytes at `position`: the count
// read, with `*cause` the error number of a failure (0 when the bytes end).
// Nothing it throws goes further: the core's callers hold no handler; a
// thread that ends inside it (pthread_exit) unwinds through, letting go of
// what it holds.
static std::size_t ReadFromReader(const ByteReader& reader, std::int64_t position,
                                  unsigned char* buffer, std::size_t count, int* cause)
{
    std::size_t done = 0;
    try {
        while (done < count) {
            std::size_t got = 0;
            const int status =
                reader.read(reader.context, position + static_cast<std::int64_t>(done),
                            buffer + done, count - done, &got);
            if (status != 0 || got > count - done) {
                *cause = status != 0 ? status : EIO;
                return done;
            }
            if (got == 0) {
                return done;
            }
            done += got;
        }
    } catch (const ForcedUnwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        *cause = ENOMEM;
    } catch (...) {
        *cause = EIO;
    }
    return done;
}

// Reads up to `count` bytes at `position` of `source`: the count read, fewer
// only where its bytes end or at a failure, whose error number is `*cause`
// (0 at the end).
static std::size_t ReadArchiveAt(const Origin& source, std::int64_t position, unsigned char* buffer,
                                 std::size_t count, int* cause)
{
    *cause = 0;
    if (source.stream != nullptr) {
        errno = 0;
        const std::size_t got = ReadAt(source.stream, position, buffer, count);
        *cause = got < count ? errno : 0;
        return got;
    }
    if (source.bytes != nullptr) {
        const std::int64_t left = position < source.length ? source.length - position : 0;
        const std::size_t got =
            left < static_cast<std::int64_t>(count) ? static_cast<std::size_t>(left) : count;
        if (got > 0) {
            std::memcpy(buffer, source.bytes + position, got);
        }
        return got;
    }
    return ReadFromReader(source.reader, position, buffer, count, cause);
}

// How much of a member one read of the host's bytes takes while it is
// extracted.
static const std::size_t kExtractPiece = 1U << 18U;

// CopyBetween from the host's bytes: each piece read is written, and only
// bytes read are ever written.
static CopyOutcome CopyFromHost(const Origin& source, std::int64_t offset, std::FILE* out,
                                std::int64_t size, const CopyWatch* watch)
{
    std::vector<unsigned char> piece(size < static_cast<std::int64_t>(kExtractPiece)
                                         ? static_cast<std::size_t>(size)
                                         : kExtractPiece);
    for (std::int64_t done = 0; done < size;) {
        const std::int64_t left = size - done;
        const std::size_t want = left < static_cast<std::int64_t>(piece.size())
                                     ? static_cast<std::size_t>(left)
                                     : piece.size();
        int cause = 0;
        const std::size_t got = ReadArchiveAt(source, offset + done, piece.data(), want, &cause);
        if (got > 0 && !WriteAt(out, done, piece.data(), got)) {
            return kCopyWriteFailed;
        }
        if (got != want) {
            errno = cause;
            return kCopyReadFailed;
        }
        done += static_cast<std::int64_t>(got);
        if (!watch->moved(watch->context, static_cast<std::int64_t>(got))) {
            return kCopyStopped;
        }
    }
    return kCopyDone;
}

// How many entries one read of the directory takes: a few reads of 54 KiB
// for the largest directory instead of one per entry.
static const std::size_t kEntriesPerRead = 2048;

// Reads the count and the directory of `source`, named `name`, into
// `count` and `entries`, never a byte past the directory: a directory cut
// short is kRead with `name`, with the error number of a read that failed.
static bool ReadDirectory(const Origin& source, const char* name, std::int16_t* count,
                          std::vector<DirectoryEntry>* entries, Error* error)
{
    unsigned char b[2];
    int cause = 0;
    if (ReadArchiveAt(source, 0, b, sizeof b, &cause) != sizeof b) {
        return Fail(error, ErrorKind::kRead, name, cause);
    }
    *count =
        static_cast<std::int16_t>(static_cast<unsigned>(b[0]) | static_cast<unsigned>(b[1]) << 8U);
    if (source.length < DirectoryEnd(*count)) {
        return Fail(error, ErrorKind::kRead, name);
    }
    // The count is signed: 0x8000 and up mean no entries.
    const std::size_t total = *count > 0 ? static_cast<std::size_t>(*count) : 0;
    entries->assign(total, DirectoryEntry{});
    std::vector<unsigned char> piece(std::min(total, kEntriesPerRead) * kEntrySize);
    for (std::size_t done = 0; done < total;) {
        const std::size_t many = std::min(total - done, kEntriesPerRead);
        const std::size_t bytes = many * kEntrySize;
        const std::int64_t from = DirectoryEnd(static_cast<std::int64_t>(done));
        if (ReadArchiveAt(source, from, piece.data(), bytes, &cause) != bytes) {
            return Fail(error, ErrorKind::kRead, name, cause);
        }
        for (std::size_t i = 0; i < many; ++i) {
            DecodeEntry(piece.data() + i * kEntrySize, &(*entries)[done + i]);
        }
        done += many;
    }
    return true;
}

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
    if (state_->source.stream != nullptr) {
        CloseReadOnly(state_->source.stream);
    }
    State& state = *state_;
    state.open = false;
    state.source = Origin{};
    state.id = FileId{0, 0, false};
    state.stdoutId = FileId{0, 0, false};
    state.spared = FileId{0, 0, false};
    state.count = 0;
    state.entries.clear();
    state.indexed = false;
    state.byName.clear();
}

bool Archive::IsOpen() const
{
    return state_ != nullptr && state_->open;
}

const std::string& Archive::GetPath() const
{
    static const std::string kNoPath;
    return state_ != nullptr ? state_->path : kNoPath;
}

std::int64_t Archive::GetLength() const
{
    return state_ != nullptr ? state_->source.length : 0;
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

// What every open of an Archive does before and after it puts its bytes in
// place.
struct ArchiveOpening {
    // Closes `archive`, names the archive about to be opened `name`, and
    // returns the state to put its bytes in.
    static Archive::State& Begin(Archive* archive, const char* name)
    {
        archive->Close();
        if (archive->state_ == nullptr) {
            archive->state_ = std::make_unique<Archive::State>();
        }
        archive->state_->path = name != nullptr ? name : "";
        return *archive->state_;
    }

    // Reads the directory of the bytes put in place; on failure closes
    // `archive` and returns false (kRead with its name).
    static bool Take(Archive* archive, Error* error)
    {
        Archive::State& state = *archive->state_;
        if (!ReadDirectory(state.source, state.path.c_str(), &state.count, &state.entries, error)) {
            archive->Close();
            return false;
        }
        state.stdoutId = GetStdoutId();
        state.open = true;
        return true;
    }
};

bool Archive::Open(const char* path, const Progress* progress, Error* error)
{
    State& state = ArchiveOpening::Begin(this, path);
    HeldStream stream(OpenArchiveUnproved(path, progress, error));
    if (stream == nullptr) {
        return false;
    }
    Origin& source = state.source;
    if (!GetStreamLength(stream.get(), &source.length)) {
        return FailSystem(error, ErrorKind::kRead, path);
    }
    source.stream = stream.release();
    state.id = GetStreamId(source.stream);
    return ArchiveOpening::Take(this, error);
}

bool Archive::OpenBytes(const unsigned char* bytes, std::size_t length, const char* name,
                        Error* error)
{
    // An empty buffer may come with no pointer: it reads nothing.
    static const unsigned char kNothing = 0;
    Origin& source = ArchiveOpening::Begin(this, name).source;
    source.bytes = bytes != nullptr ? bytes : &kNothing;
    source.length = static_cast<std::int64_t>(length);
    return ArchiveOpening::Take(this, error);
}

// The length `reader` tells: 0, or the error number of its failure.
static int MeasureReader(const ByteReader& reader, std::int64_t* length)
{
    try {
        const int cause = reader.measure(reader.context, length);
        return cause != 0 || *length >= 0 ? cause : EINVAL;
    } catch (const ForcedUnwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

bool Archive::OpenReader(const ByteReader& reader, std::int64_t length, const char* name,
                         Error* error)
{
    State& state = ArchiveOpening::Begin(this, name);
    int cause = 0;
    if (reader.read == nullptr || (length < 0 && reader.measure == nullptr)) {
        cause = EINVAL;
    } else if (length < 0) {
        cause = MeasureReader(reader, &length);
    }
    if (cause != 0) {
        return Fail(error, ErrorKind::kRead, name, cause);
    }
    state.source.reader = reader;
    state.source.length = length;
    return ArchiveOpening::Take(this, error);
}

const DirectoryEntry* Archive::Find(const char* name, Error* error) const
{
    long at = -1;
    if (state_ != nullptr) {
        const State& state = *state_;
        const auto nameOf = [&state](std::uint16_t i) { return state.entries[i].name; };
        {
            const std::lock_guard<std::mutex> hold(state.indexing);
            if (!state.indexed) {
                // There are at most 32767 entries: every position fits 16 bits.
                state.byName = IndexFirstOfEachName<std::uint16_t>(state.entries.size(), nameOf);
                state.indexed = true;
            }
        }
        at = LookUpIndexed(state.byName, name, nameOf);
    }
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
    int cause = 0;
    if (ReadArchiveAt(state_->source, std::int64_t{entry.offset} + from, buffer, count, &cause) !=
        count) {
        return Fail(error, ErrorKind::kRead, entry.name, cause);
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
    const Origin& source = state_->source;
    auto copy = [&source](std::int64_t from, std::FILE* out, std::int64_t count,
                          const CopyWatch* watch) {
        return source.stream != nullptr ? CopyFromFile(source.stream, from, out, count, watch)
                                        : CopyFromHost(source, from, out, count, watch);
    };
    return ExtractWith(copy, entry.name, entry.size, entry.offset, keep, 3, progress, error,
                       directory);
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
