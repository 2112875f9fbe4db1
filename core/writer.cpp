// Writing archives: a plan written to a new file beside the target and
// renamed over it, and a member replaced in place.
#include "orvik/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fail.h"
#include "files.h"
#include "internal.h"
#include "stream.h"
#include "writing.h"

namespace orvik {

// The directory is written, and an old one read, in large blocks; members
// go straight to their places, past this buffer.
static const std::size_t kDirectoryBuffer = 1U << 16U;
// A file of one piece at most is copied by one read of its own and one
// write at its place; a longer one goes through CopyBetween: the kernel's
// copy, which moves far larger pieces without passing them through the
// process, where its bytes and their place line up in their pages, else a
// buffer of 256 KiB, whose pieces its percentage and a host's stop still
// follow: through pieces of 32767 bytes, a gigabyte in files of 1 B to
// 8 MiB takes 1.4 times as long to build.
static const std::size_t kFilePiece = 32767;
// Bytes in memory are written a piece at a time, each told to the host.
static const std::size_t kMemoryPiece = 1U << 20U;

namespace {
// The progress of one member's bytes, told to the host's callback and, for
// a member of a new archive written at `position`, to the new archive's
// write-behind.
class MemberProgress {
  public:
    MemberProgress(const Progress* progress, const char* member, Action action, std::int64_t total)
        : progress_(progress), member_(member), action_(action), total_(total)
    {
    }
    MemberProgress(const Progress* progress, const char* member, Action action, std::int64_t total,
                   WriteBehind* behind, std::int64_t position)
        : progress_(progress), member_(member), action_(action), total_(total), behind_(behind),
          position_(position)
    {
    }
    bool Begin()
    {
        return ReportStep(Step::kBegin);
    }
    // False when the host asks to stop.
    bool Advance(std::int64_t count)
    {
        done_ += count;
        if (behind_ != nullptr) {
            HandWrittenToDisk(behind_, position_ + done_);
        }
        return ReportStep(Step::kBytes);
    }
    bool End()
    {
        return ReportStep(Step::kEnd);
    }
    static bool Moved(void* context, std::int64_t count)
    {
        return static_cast<MemberProgress*>(context)->Advance(count);
    }

  private:
    bool ReportStep(Step step) const
    {
        return ReportProgress(progress_, ProgressEvent{step, member_, done_, total_, action_});
    }
    const Progress* progress_;
    const char* member_;
    Action action_;
    std::int64_t total_;
    WriteBehind* behind_ = nullptr;
    std::int64_t position_ = 0;
    std::int64_t done_ = 0;
};

// The new archive beside its target, and the old one, whose stream holds
// the lock; both let go on destruction unless committed.
class NewArchive {
  public:
    explicit NewArchive(const char* target) : target_(target)
    {
    }
    ~NewArchive()
    {
        if (out_ != nullptr) {
            DiscardReplacement(out_);
        }
        if (old_ != nullptr) {
            CloseReadOnly(old_);
        }
    }
    NewArchive(const NewArchive&) = delete;
    NewArchive& operator=(const NewArchive&) = delete;
    void HoldOld(std::FILE* old)
    {
        old_ = old;
    }
    std::FILE* GetOld() const
    {
        return old_;
    }
    std::FILE* GetOut() const
    {
        return out_;
    }
    WriteBehind* GetWriteBehind()
    {
        return &behind_;
    }
    bool Create(Error* error)
    {
        out_ = CreateReplacement(target_);
        if (out_ == nullptr) {
            return FailSystem(error, ErrorKind::kWrite, target_);
        }
        // Should a larger buffer be refused, the stream stays correct.
        static_cast<void>(std::setvbuf(out_, nullptr, _IOFBF, kDirectoryBuffer));
        behind_ = WriteBehind{out_, 0};
        return true;
    }
    bool Commit(Error* error)
    {
        std::FILE* out = out_;
        std::FILE* old = old_;
        out_ = nullptr;
        old_ = nullptr;
        return CommitReplacement(out, target_, old) ||
               FailSystem(error, ErrorKind::kWrite, target_);
    }

  private:
    const char* target_;
    std::FILE* out_ = nullptr;
    std::FILE* old_ = nullptr;
    WriteBehind behind_{nullptr, 0};
};
} // namespace

// What a copy's outcome means for the member: a read of `source`, a write of
// `outPath`, or the host's stop.
static bool Outcome(CopyOutcome outcome, int cause, const char* source, const char* outPath,
                    const char* member, Error* error)
{
    switch (outcome) {
    case kCopyDone:
        return true;
    case kCopyReadFailed:
        return Fail(error, ErrorKind::kRead, source, cause);
    case kCopyWriteFailed:
        return Fail(error, ErrorKind::kWrite, outPath, cause);
    case kCopyStopped:
        break;
    }
    return Fail(error, ErrorKind::kStopped, member);
}

// Copies a small file by reads of its own, each written at once at its
// place: the stream holds nothing between them.
static CopyOutcome CopySmallFile(std::FILE* in, std::FILE* out, std::int64_t position,
                                 std::int64_t size, MemberProgress* progress)
{
    static_cast<void>(std::setvbuf(in, nullptr, _IONBF, 0));
    unsigned char buffer[kFilePiece];
    auto left = static_cast<std::size_t>(size);
    while (left > 0) {
        const std::size_t count = left < kFilePiece ? left : kFilePiece;
        if (std::fread(buffer, 1, count, in) != count) {
            return kCopyReadFailed;
        }
        if (!WriteAt(out, position, buffer, count)) {
            return kCopyWriteFailed;
        }
        position += static_cast<std::int64_t>(count);
        left -= count;
        if (!progress->Advance(static_cast<std::int64_t>(count))) {
            return kCopyStopped;
        }
    }
    return kCopyDone;
}

// Writes exactly `size` bytes of the member's source at `position` of `out`
// (`outPath` in reports): its file's first `size` bytes, whatever it holds
// by now (one that shrank is kRead with its path, bytes it gained are left
// out), or its memory.
static bool WriteMemberBytes(const MemberSource& member, std::int64_t size, std::FILE* out,
                             std::int64_t position, const char* outPath, MemberProgress* progress,
                             Error* error)
{
    if (member.path == nullptr) {
        std::size_t done = 0;
        const auto total = static_cast<std::size_t>(size);
        while (done < total) {
            const std::size_t count = total - done < kMemoryPiece ? total - done : kMemoryPiece;
            if (!WriteAt(out, position + static_cast<std::int64_t>(done), member.bytes + done,
                         count)) {
                return FailSystem(error, ErrorKind::kWrite, outPath);
            }
            done += count;
            if (!progress->Advance(static_cast<std::int64_t>(count))) {
                return Fail(error, ErrorKind::kStopped, member.name);
            }
        }
        return true;
    }
    // Measured as a regular file; should something else stand there by now,
    // it is not waited on.
    const HeldStream in(OpenRegularFile(member.path, "rb"));
    if (in == nullptr) {
        return FailSystem(error, ErrorKind::kOpen, member.path);
    }
    errno = 0;
    CopyOutcome outcome = kCopyDone;
    if (size <= static_cast<std::int64_t>(kFilePiece)) {
        outcome = CopySmallFile(in.get(), out, position, size, progress);
    } else {
        const CopyWatch watch{MemberProgress::Moved, progress};
        outcome = CopyBetween(in.get(), 0, out, position, size, &watch);
    }
    return Outcome(outcome, outcome == kCopyDone ? 0 : errno, member.path, outPath, member.name,
                   error);
}

bool WriteMemberAt(const MemberSource& member, std::int64_t size, std::FILE* out,
                   std::int64_t position, const char* outPath, Error* error)
{
    MemberProgress progress(nullptr, member.name, Action::kAdd, size);
    return WriteMemberBytes(member, size, out, position, outPath, &progress, error);
}

// Copies `length` bytes at `from` of the old archive `archive` to `to` of
// the new one, `target`, told to the host as the kept bytes of `name`. When `unreadable` is
// given, an old archive that cannot be read is not reported but told there.
static bool CopyKeptBytes(std::FILE* archive, std::int64_t from, NewArchive* target,
                          std::int64_t to, std::int64_t length, const char* name,
                          const char* archivePath, const Progress* progress, bool* unreadable,
                          Error* error)
{
    MemberProgress told(progress, name, Action::kKeep, length, target->GetWriteBehind(), to);
    if (!told.Begin()) {
        return Fail(error, ErrorKind::kStopped, name);
    }
    const CopyWatch watch{MemberProgress::Moved, &told};
    errno = 0;
    const CopyOutcome outcome = CopyBetween(archive, from, target->GetOut(), to, length, &watch);
    if (outcome == kCopyReadFailed && unreadable != nullptr) {
        *unreadable = true;
        return false;
    }
    return Outcome(outcome, errno, name, archivePath, name, error) &&
           (told.End() || Fail(error, ErrorKind::kStopped, name));
}

// Copies the kept members from `first` on whose bytes follow on from each
// other in the old archive, as they do in the new one, in one go (an archive
// the builder laid out is then a few copies, not one per member); sets
// `*end` to the index after them. Should the copy fail to read, they are
// copied one by one, so that the report names the member whose bytes cannot
// be read.
static bool CopyKeptStretch(std::FILE* archive, const std::vector<Planned>& plan, std::size_t first,
                            NewArchive* target, const char* archivePath, const Progress* progress,
                            std::size_t* end, Error* error)
{
    const Planned& start = plan[first];
    std::int64_t length = start.entry.size;
    std::size_t after = first + 1;
    // An empty member adds no bytes, wherever it pointed.
    while (after < plan.size() && plan[after].source == Source::kKept &&
           (plan[after].entry.size == 0 ||
            std::int64_t{plan[after].oldOffset} == std::int64_t{start.oldOffset} + length)) {
        length += plan[after].entry.size;
        ++after;
    }
    *end = after;
    bool unreadable = false;
    if (CopyKeptBytes(archive, start.oldOffset, target, start.entry.offset, length,
                      start.entry.name, archivePath, progress, &unreadable, error)) {
        return true;
    }
    if (!unreadable) {
        return false;
    }
    for (std::size_t i = first; i < after; ++i) {
        const DirectoryEntry& e = plan[i].entry;
        if (!CopyKeptBytes(archive, plan[i].oldOffset, target, e.offset, e.size, e.name,
                           archivePath, progress, nullptr, error)) {
            return false;
        }
    }
    return true;
}

// Tells `progress` the bytes of all the members of `plan`, and of those kept
// from the old archive (Step::kPlan); its answer.
static bool TellPlan(const std::vector<Planned>& plan, const char* archivePath,
                     const Progress* progress)
{
    std::int64_t total = 0;
    std::int64_t kept = 0;
    for (const Planned& p : plan) {
        total += p.source == Source::kDropped ? 0 : p.entry.size;
        kept += p.source == Source::kKept ? p.entry.size : 0;
    }
    return ReportProgress(progress,
                          ProgressEvent{Step::kPlan, archivePath, kept, total, Action::kUpdate});
}

// Writes the count and the directory of the plan, then every member's bytes
// at its place, from its source or the old archive `archive`.
static bool WritePlan(NewArchive* target, std::FILE* archive, const std::vector<Planned>& plan,
                      std::int16_t count, const char* archivePath, const Progress* progress,
                      Error* error)
{
    if (!TellPlan(plan, archivePath, progress)) {
        return Fail(error, ErrorKind::kStopped, archivePath);
    }
    std::FILE* out = target->GetOut();
    bool written = WriteInt(out, count, archivePath, error);
    for (std::size_t i = 0; i < plan.size() && written; ++i) {
        if (plan[i].source != Source::kDropped) {
            written = WriteEntry(out, archivePath, plan[i].entry, error);
        }
    }
    // The members go straight to their places, past what stdio holds.
    if (!written) {
        return false;
    }
    if (FlushStream(out) != 0) {
        return FailSystem(error, ErrorKind::kWrite, archivePath);
    }
    std::size_t i = 0;
    while (i < plan.size()) {
        const Planned& p = plan[i];
        if (p.source == Source::kKept) {
            if (!CopyKeptStretch(archive, plan, i, target, archivePath, progress, &i, error)) {
                return false;
            }
            continue;
        }
        const std::int64_t total = p.source == Source::kDropped ? 0 : p.entry.size;
        MemberProgress member(progress, p.entry.name, p.action, total, target->GetWriteBehind(),
                              p.entry.offset);
        if (!member.Begin()) {
            return Fail(error, ErrorKind::kStopped, p.entry.name);
        }
        if (p.source != Source::kDropped &&
            !WriteMemberBytes(*p.member, p.entry.size, out, p.entry.offset, archivePath, &member,
                              error)) {
            return false;
        }
        if (!member.End()) {
            return Fail(error, ErrorKind::kStopped, p.entry.name);
        }
        ++i;
    }
    return true;
}

// The length of the archive the laid-out `plan` makes: the end of its last
// member's bytes, or of the directory of its `count` entries.
static std::int64_t PlannedLength(const std::vector<Planned>& plan, std::int64_t count)
{
    std::int64_t end = DirectoryEnd(count);
    for (auto p = plan.rbegin(); p != plan.rend(); ++p) {
        if (p->source != Source::kDropped) {
            return std::max(end, std::int64_t{p->entry.offset} + p->entry.size);
        }
    }
    return end;
}

// Refuses a new archive longer than the process may write a file (kWrite
// with `archivePath` and EFBIG), before anything is written to it.
static bool CheckFileSizeLimit(const std::vector<Planned>& plan, std::int64_t count,
                               const char* archivePath, Error* error)
{
    return FitsFileSizeLimit(PlannedLength(plan, count)) ||
           Fail(error, ErrorKind::kWrite, archivePath, EFBIG);
}

// BuildArchive, or only its checks when `write` is false.
static bool Build(const char* archivePath, const MemberSource* members, std::size_t count,
                  const Progress* progress, bool write, Error* error)
{
    NewArchive target(archivePath);
    // An archive that is there is locked against other writers until the new
    // one has taken its place; one we may not read cannot be opened to lock,
    // and is replaced unlocked. One with other hard links is refused, since
    // those names would keep the old bytes.
    bool stopped = false;
    target.HoldOld(
        OpenLockedFile(archivePath, "rb", kLockExclusive, progress, Action::kUpdate, &stopped));
    if (stopped) {
        return Fail(error, ErrorKind::kStopped, archivePath);
    }
    // Refused, since this process holds the archive itself.
    if (target.GetOld() == nullptr && errno == EDEADLK) {
        return FailSystem(error, ErrorKind::kWrite, archivePath);
    }
    if (target.GetOld() != nullptr && HasOtherLinks(target.GetOld())) {
        return Fail(error, ErrorKind::kWrite, archivePath);
    }
    if (!target.Create(error)) {
        return false;
    }
    // The archive being built, and the one it replaces, are no files to pack.
    const FileId built[2] = {GetStreamId(target.GetOut()), GetPathId(archivePath)};
    std::vector<Planned> plan;
    if (!PlanBuild(members, count, built, 2, &plan, error) ||
        !CheckFileSizeLimit(plan, static_cast<std::int64_t>(count), archivePath, error)) {
        return false;
    }
    if (!write) {
        return true;
    }
    return WritePlan(&target, nullptr, plan, static_cast<std::int16_t>(count), archivePath,
                     progress, error) &&
           target.Commit(error);
}

bool BuildArchive(const char* archivePath, const MemberSource* members, std::size_t count,
                  const Progress* progress, Error* error)
{
    return Build(archivePath, members, count, progress, true, error);
}

bool CheckBuild(const char* archivePath, const MemberSource* members, std::size_t count,
                Error* error)
{
    return Build(archivePath, members, count, nullptr, false, error);
}

// Opens the archive to rewrite it, with the writers' lock held by `target`
// until the new archive is in place, and reads its length and directory.
static bool ReadForRewrite(const char* archivePath, const Progress* progress, NewArchive* target,
                           std::int64_t* length, std::vector<DirectoryEntry>* entries, Error* error)
{
    std::FILE* archive = OpenArchiveForRewrite(archivePath, progress, error);
    if (archive == nullptr) {
        return false;
    }
    target->HoldOld(archive);
    // Members are read at their offsets, never through this buffer.
    static_cast<void>(std::setvbuf(archive, nullptr, _IOFBF, kDirectoryBuffer));
    if (!GetStreamLength(archive, length)) {
        return FailSystem(error, ErrorKind::kRead, archivePath);
    }
    std::int16_t count = 0;
    if (!ReadEntryCount(archive, archivePath, &count, error)) {
        return false;
    }
    entries->resize(count > 0 ? static_cast<std::size_t>(count) : 0U);
    for (DirectoryEntry& entry : *entries) {
        if (!ReadEntry(archive, archivePath, &entry, error)) {
            return false;
        }
    }
    return true;
}

bool ChangeArchive(const char* archivePath, const MemberSource* members, std::size_t count,
                   const char* const* names, std::size_t nameCount, const Progress* progress,
                   Error* error)
{
    NewArchive target(archivePath);
    std::int64_t length = 0;
    std::vector<DirectoryEntry> entries;
    std::vector<Planned> planned;
    std::int16_t newCount = 0;
    return ReadForRewrite(archivePath, progress, &target, &length, &entries, error) &&
           PlanChange(entries, members, count, GetStreamId(target.GetOld()), names, nameCount,
                      &planned, error) &&
           LayOut(&planned, length, &newCount, error) &&
           CheckFileSizeLimit(planned, newCount, archivePath, error) && target.Create(error) &&
           WritePlan(&target, target.GetOld(), planned, newCount, archivePath, progress, error) &&
           target.Commit(error);
}

bool UpdateArchive(const char* archivePath, const MemberSource* members, std::size_t count,
                   const Progress* progress, Error* error)
{
    return ChangeArchive(archivePath, members, count, nullptr, 0, progress, error);
}

bool DeleteMembers(const char* archivePath, const char* const* names, std::size_t count,
                   const Progress* progress, Error* error)
{
    return ChangeArchive(archivePath, nullptr, 0, names, count, progress, error);
}

bool ReplaceMember(const char* archivePath, const MemberSource& member, const Progress* progress,
                   Error* error)
{
    HeldStream archive(OpenArchiveForUpdate(archivePath, progress, error));
    if (archive == nullptr) {
        return false;
    }
    DirectoryEntry entry{};
    std::int16_t count = 0;
    std::int64_t size = 0;
    std::int64_t end = 0;
    bool ready = FindMember(archive.get(), archivePath, member.name, &entry, &count, error);
    if (member.path == nullptr) {
        size = static_cast<std::int64_t>(member.size);
    } else {
        ready = ready && GetFileSize(member.path, &size, error);
    }
    ready = ready && (size == entry.size || Fail(error, ErrorKind::kReplace, member.name));
    ready = ready && (GetStreamLength(archive.get(), &end) ||
                      FailSystem(error, ErrorKind::kRead, archivePath));
    // The bytes to overwrite must lie wholly in the data region: never in
    // the count or the directory, never past the end.
    const std::int64_t last = std::int64_t{entry.offset} + entry.size;
    ready = ready && (CheckBounds(entry, DirectoryEnd(count), end) == Bounds::kInside ||
                      Fail(error, ErrorKind::kReplace, member.name));
    // A member lying past the process's file-size limit cannot be written
    // there, although the archive grows by no byte.
    ready = ready && (entry.size == 0 || FitsFileSizeLimit(last) ||
                      Fail(error, ErrorKind::kWrite, archivePath, EFBIG));
    MemberProgress progressOf(progress, member.name, Action::kUpdate, size);
    ready = ready && (progressOf.Begin() || Fail(error, ErrorKind::kStopped, member.name));
    ready = ready && WriteMemberBytes(member, size, archive.get(), entry.offset, archivePath,
                                      &progressOf, error);
    // The end is told only once the bytes have left our buffers; the member
    // is replaced by then, whatever the host answers.
    if (!ready || !CloseFile(archive.release(), archivePath, error)) {
        return false;
    }
    static_cast<void>(progressOf.End());
    return true;
}

void RemovePendingFilesOnSignal()
{
    RemovePendingReplacementOnSignal();
}

} // namespace orvik
