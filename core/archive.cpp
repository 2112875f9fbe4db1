// The entry's fields, opening an archive, the directory walk and the member
// lookup.
#include "stream.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include "fail.h"
#include "files.h"
#include "internal.h"
#include "unwind.h"

namespace orvik {

// A short read at the end of the stream is the bytes' fault, not the
// system's.
static bool ReadBytes(std::FILE* stream, unsigned char* bytes, std::size_t count, const char* path,
                      Error* error)
{
    if (std::fread(bytes, 1, count, stream) != count) {
        return Fail(error, ErrorKind::kRead, path, std::ferror(stream) != 0 ? errno : 0);
    }
    return true;
}

static bool WriteBytes(std::FILE* stream, const unsigned char* bytes, std::size_t count,
                       const char* path, Error* error)
{
    if (WriteStream(stream, bytes, count) != count) {
        return FailSystem(error, ErrorKind::kWrite, path);
    }
    return true;
}

// A 16-bit field from its two bytes at `b`, low byte first.
static std::int16_t Int16At(const unsigned char* b)
{
    const unsigned value = static_cast<unsigned>(b[0]) | static_cast<unsigned>(b[1]) << 8U;
    return static_cast<std::int16_t>(value);
}

static bool ReadInt16(std::FILE* stream, const char* path, std::int16_t* value, Error* error)
{
    unsigned char b[2];
    if (!ReadBytes(stream, b, sizeof b, path, error)) {
        return false;
    }
    *value = Int16At(b);
    return true;
}

// A 32-bit field from its four bytes at `b`, low byte first.
static std::int32_t Int32At(const unsigned char* b)
{
    const std::uint32_t bits =
        static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8U |
        static_cast<std::uint32_t>(b[2]) << 16U | static_cast<std::uint32_t>(b[3]) << 24U;
    return static_cast<std::int32_t>(bits);
}

// The name field at `field`, NUL-terminated in `buffer`.
static void NameOf(const unsigned char* field, char (&buffer)[kNameFieldSize + 1])
{
    std::memcpy(buffer, field, kNameFieldSize);
    // A field without a NUL holds a 13-character name.
    buffer[kNameFieldSize] = '\0';
}

// The bytes of a 16-bit field at `b`, low byte first.
static void PutInt16(std::int16_t value, unsigned char* b)
{
    const auto bits = static_cast<std::uint16_t>(value);
    b[0] = static_cast<unsigned char>(bits & 0xFFU);
    b[1] = static_cast<unsigned char>(bits >> 8U);
}

// The bytes of a 32-bit field at `b`, low byte first.
static void PutInt32(std::int32_t value, unsigned char* b)
{
    const auto bits = static_cast<std::uint32_t>(value);
    b[0] = static_cast<unsigned char>(bits & 0xFFU);
    b[1] = static_cast<unsigned char>(bits >> 8U & 0xFFU);
    b[2] = static_cast<unsigned char>(bits >> 16U & 0xFFU);
    b[3] = static_cast<unsigned char>(bits >> 24U);
}

// The name field of `text` at `field`, padded with NUL bytes.
static void PutName(const char* text, unsigned char* field)
{
    const std::size_t length = strnlen(text, kNameFieldSize);
    std::memcpy(field, text, length);
    std::memset(field + length, 0, kNameFieldSize - length);
}

bool WriteInt(std::FILE* stream, std::int16_t value, const char* path, Error* error)
{
    unsigned char b[2];
    PutInt16(value, b);
    return WriteBytes(stream, b, sizeof b, path, error);
}

namespace {

// The host's progress as the file layer's waiter for a lock.
class LockWait {
  public:
    LockWait(const Progress* progress, const char* path, Action action)
        : progress_(progress), path_(path), action_(action)
    {
    }
    const LockWaiter* Get() const
    {
        return progress_ != nullptr && progress_->report != nullptr ? &waiter_ : nullptr;
    }
    bool IsStopped() const
    {
        return stopped_;
    }
    // Throws what the host's callback threw, if it did.
    void RethrowCaught() const
    {
        if (thrown_) {
            std::rethrow_exception(thrown_);
        }
    }

  private:
    // The file layer holds the file open while it waits: what the host
    // throws is caught here, the wait given up as for a false answer, and
    // thrown again once nothing is held.
    static bool Waiting(void* context)
    {
        auto* self = static_cast<LockWait*>(context);
        const ProgressEvent event{Step::kWait, self->path_, 0, 0, self->action_};
        try {
            self->stopped_ = !self->progress_->report(self->progress_->context, event);
        } catch (const ForcedUnwind&) {
            // A thread that ends here cannot wait to be let go: it unwinds
            // through the file layer, which closes what it opened.
            throw;
        } catch (...) {
            self->thrown_ = std::current_exception();
            self->stopped_ = true;
        }
        return !self->stopped_;
    }

    const Progress* progress_;
    const char* path_;
    Action action_;
    LockWaiter waiter_{&LockWait::Waiting, this};
    bool stopped_ = false;
    std::exception_ptr thrown_;
};

} // namespace

std::FILE* OpenLockedFile(const char* path, const char* mode, LockKind kind,
                          const Progress* progress, Action action, bool* stopped)
{
    LockWait wait(progress, path, action);
    HeldStream stream(OpenLockedFile(path, mode, kind, wait.Get()));
    *stopped = wait.IsStopped();
    wait.RethrowCaught();
    return stream.release();
}

// The archive `path` opened and locked as `kind` for `progress`; a failure
// to open is kOpen, a wait given up kStopped, both with `path`.
static std::FILE* OpenLockedArchive(const char* path, const char* mode, LockKind kind,
                                    const Progress* progress, Action action, Error* error)
{
    bool stopped = false;
    std::FILE* archive = OpenLockedFile(path, mode, kind, progress, action, &stopped);
    if (archive == nullptr) {
        if (stopped) {
            Fail(error, ErrorKind::kStopped, path);
        } else if (errno == EDEADLK && kind == kLockExclusive) {
            // Refused: this process holds the archive itself.
            FailSystem(error, ErrorKind::kWrite, path);
        } else {
            FailSystem(error, ErrorKind::kOpen, path);
        }
    }
    return archive;
}

// Proves the open `archive` one, as OpenArchive does; closes it and returns
// nullptr when it is not. nullptr stays nullptr: its opener told why.
static std::FILE* ProveArchive(std::FILE* archive, const char* path, Error* error)
{
    if (archive == nullptr) {
        return nullptr;
    }
    // The count is read where it lies, so the stream still stands at the
    // start; a directory cut short cannot be followed by any member's bytes,
    // so nothing is lost by refusing it before any work is done.
    unsigned char b[2] = {0, 0};
    std::int64_t length = 0;
    errno = 0;
    const bool whole = ReadAt(archive, 0, b, sizeof b) == sizeof b &&
                       GetStreamLength(archive, &length) && length >= DirectoryEnd(Int16At(b));
    if (!whole) {
        Fail(error, ErrorKind::kRead, path, errno);
        CloseReadOnly(archive);
        return nullptr;
    }
    return archive;
}

std::FILE* OpenArchive(const char* path, Error* error)
{
    return OpenArchive(path, nullptr, error);
}

std::FILE* OpenArchive(const char* path, const Progress* progress, Error* error)
{
    return ProveArchive(
        OpenLockedArchive(path, "rb", kLockShared, progress, Action::kExtract, error), path, error);
}

std::FILE* OpenArchiveUnproved(const char* path, const Progress* progress, Error* error)
{
    return OpenLockedArchive(path, "rb", kLockShared, progress, Action::kExtract, error);
}

std::FILE* OpenArchiveForUpdate(const char* path, Error* error)
{
    return OpenArchiveForUpdate(path, nullptr, error);
}

// Fails the open of `path` to change it, which failed with `cause`: what can
// be read but not written is a file the user kept from being changed (kWrite);
// what cannot be opened at all is reported as such (kOpen).
static void FailOpenToChange(const char* path, int cause, Error* error)
{
    std::FILE* readable = OpenRegularFile(path, "rb");
    if (readable != nullptr) {
        CloseReadOnly(readable);
        Fail(error, ErrorKind::kWrite, path, cause);
    } else {
        Fail(error, ErrorKind::kOpen, path, cause);
    }
}

std::FILE* OpenArchiveForUpdate(const char* path, const Progress* progress, Error* error)
{
    std::FILE* archive =
        OpenLockedArchive(path, "r+b", kLockExclusive, progress, Action::kUpdate, error);
    if (archive == nullptr && error != nullptr && error->kind == ErrorKind::kOpen) {
        FailOpenToChange(path, error->systemError, error);
    }
    return ProveArchive(archive, path, error);
}

std::FILE* OpenArchiveUnlocked(const char* path, Error* error)
{
    std::FILE* archive = OpenRegularFile(path, "rb");
    if (archive == nullptr) {
        FailSystem(error, ErrorKind::kOpen, path);
        return nullptr;
    }
    return ProveArchive(archive, path, error);
}

std::FILE* OpenArchiveForRewrite(const char* path, Error* error)
{
    return OpenArchiveForRewrite(path, nullptr, error);
}

std::FILE* OpenArchiveForRewrite(const char* path, const Progress* progress, Error* error)
{
    bool stopped = false;
    std::FILE* archive =
        OpenLockedFile(path, "r+b", kLockExclusive, progress, Action::kUpdate, &stopped);
    if (stopped) {
        Fail(error, ErrorKind::kStopped, path);
        return nullptr;
    }
    if (archive == nullptr) {
        FailOpenToChange(path, errno, error);
        return nullptr;
    }
    if (HasOtherLinks(archive)) {
        CloseReadOnly(archive);
        Fail(error, ErrorKind::kWrite, path);
        return nullptr;
    }
    return ProveArchive(archive, path, error);
}

bool CloseFile(std::FILE* stream, const char* path, Error* error)
{
    int cause = 0;
    return FinishWrittenStream(stream, &cause) || Fail(error, ErrorKind::kWrite, path, cause);
}

bool GetFileSize(const char* path, std::int64_t* size, Error* error, FileId* id)
{
    // Measured by name where the platform can: a build measures every file
    // before it copies any, and a file that is there but cannot be read is
    // reported when it is copied, before any of it is written.
    if (GetRegularFileLength(path, size, id)) {
        return true;
    }
    // A directory, FIFO or device has no length to take: as a file to pack
    // it cannot be opened.
    std::FILE* stream = OpenRegularFile(path, "rb");
    if (stream == nullptr) {
        return FailSystem(error, ErrorKind::kOpen, path);
    }
    const bool measured = GetStreamLength(stream, size);
    const int cause = errno;
    if (measured && id != nullptr) {
        *id = GetStreamId(stream);
    }
    CloseReadOnly(stream);
    return measured || Fail(error, ErrorKind::kRead, path, cause);
}

bool ReadEntryCount(std::FILE* archive, const char* path, std::int16_t* count, Error* error)
{
    // The count is signed: 0x8000 and up mean no entries.
    return ReadInt16(archive, path, count, error);
}

bool ReadEntry(std::FILE* archive, const char* path, DirectoryEntry* entry, Error* error)
{
    // One read of the whole entry: a walk of 32767 entries is a good part
    // of a listing's time, and an entry cut short fails the same either way.
    unsigned char b[kEntrySize];
    if (!ReadBytes(archive, b, sizeof b, path, error)) {
        return false;
    }
    DecodeEntry(b, entry);
    return true;
}

void DecodeEntry(const unsigned char* bytes, DirectoryEntry* entry)
{
    entry->tag = Int16At(bytes + kTagFieldOffset);
    entry->sizeCopy = Int32At(bytes + kSizeCopyFieldOffset);
    entry->size = Int32At(bytes + kSizeFieldOffset);
    NameOf(bytes + kNameFieldOffset, entry->name);
    entry->offset = Int32At(bytes + kOffsetFieldOffset);
}

bool FindMember(std::FILE* archive, const char* path, const char* name, DirectoryEntry* entry,
                std::int16_t* count, Error* error)
{
    if (!ReadEntryCount(archive, path, count, error)) {
        return false;
    }
    for (int i = 0; i < *count; ++i) {
        if (!ReadEntry(archive, path, entry, error)) {
            return false;
        }
        if (std::strcmp(entry->name, name) == 0) {
            return true;
        }
    }
    return Fail(error, ErrorKind::kOpen, name);
}

// The bytes no name may hold, since a terminal would act on them (0x00
// ends a name).
static bool IsControlByte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x01 && byte <= 0x1F) || byte == 0x7F;
}

bool IsPlainFileName(const char* name)
{
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return false;
    }
    for (const char* c = name; *c != '\0'; ++c) {
        if (IsControlByte(*c)) {
            return false;
        }
    }
    return std::strpbrk(name, "\\/:") == nullptr && IsPlatformFileName(name);
}

void MakePrintableName(const char* name, char* out, std::size_t size)
{
    std::size_t n = 0;
    for (; n + 1 < size && name[n] != '\0'; ++n) {
        out[n] = IsControlByte(name[n]) ? '?' : name[n];
    }
    out[n] = '\0';
}

// The 27 bytes of `entry` at `bytes`, in field order.
static void EncodeEntry(const DirectoryEntry& entry, unsigned char* bytes)
{
    PutInt16(entry.tag, bytes + kTagFieldOffset);
    PutInt32(entry.sizeCopy, bytes + kSizeCopyFieldOffset);
    PutInt32(entry.size, bytes + kSizeFieldOffset);
    PutName(entry.name, bytes + kNameFieldOffset);
    PutInt32(entry.offset, bytes + kOffsetFieldOffset);
}

bool WriteEntry(std::FILE* archive, const char* path, const DirectoryEntry& entry, Error* error)
{
    // One write of the whole entry, as one read reads it.
    unsigned char b[kEntrySize];
    EncodeEntry(entry, b);
    return WriteBytes(archive, b, sizeof b, path, error);
}

} // namespace orvik
