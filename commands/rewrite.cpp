// Rewriting an archive: updating (/u) and deleting (/d).
#include "manage.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fatal.h"
#include "names.h"
#include "orvik/reader.h"
#include "platform.h"
#include "progress.h"
#include "rules.h"

// The directory is read, and written, in large blocks.
static const std::size_t kDirectoryBuffer = 1U << 16U;

// Opens the archive to rewrite it (the writers' lock, held until the new
// archive is in place) and takes its length.
static std::FILE* OpenForRewrite(const char* archivePath, std::int64_t* length)
{
    std::FILE* archive = OpenArchiveForRewrite(archivePath);
    // Members are read at their offsets, never through this buffer.
    static_cast<void>(std::setvbuf(archive, nullptr, _IOFBF, kDirectoryBuffer));
    if (!GetStreamLength(archive, length)) {
        ReadError(archivePath);
    }
    return archive;
}

// The whole directory, in order; no entries for a count of 0 or below.
static std::vector<orvik::DirectoryEntry> ReadAllEntries(std::FILE* archive,
                                                         const char* archivePath)
{
    const std::int16_t count = ReadEntryCount(archive, archivePath);
    std::vector<orvik::DirectoryEntry> entries(count > 0 ? static_cast<std::size_t>(count) : 0U);
    for (orvik::DirectoryEntry& entry : entries) {
        ReadEntry(archive, archivePath, &entry);
    }
    return entries;
}

// ---- update and delete ----------------------------------------------------

namespace {
// One entry of the new archive's directory, and where its bytes come from.
struct Planned {
    orvik::DirectoryEntry entry; // as it will be written; the offset is set last
    std::int32_t oldOffset;      // where a kept member's bytes are now
    const char* verb;            // the progress text's verb, or nullptr for a kept entry
    bool fromFile;               // the bytes are the file of the entry's name
    bool dropped;                // not written at all
};
} // namespace

// The old directory as the plan of an archive that changes nothing.
static std::vector<Planned> PlanFrom(const std::vector<orvik::DirectoryEntry>& entries)
{
    std::vector<Planned> plan;
    plan.reserve(entries.size());
    for (const orvik::DirectoryEntry& e : entries) {
        plan.push_back({e, e.offset, nullptr, false, false});
    }
    return plan;
}

// For each of the `count` names, true when it was given before: it counts
// once.
static std::vector<bool> GivenBefore(const char* const* names, int count)
{
    const std::vector<int> first = orvik::FindRepeats(
        static_cast<std::size_t>(count > 0 ? count : 0), [names](int i) { return names[i]; });
    std::vector<bool> given(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        given[i] = first[i] >= 0;
    }
    return given;
}

// The first `count` entries of the plan by name, only the first entry of
// each name, for FindPlanned.
static std::vector<int> IndexByName(const std::vector<Planned>& plan, std::size_t count)
{
    return orvik::IndexFirstOfEachName<int>(
        count, [&plan](int i) { return plan[static_cast<std::size_t>(i)].entry.name; });
}

// The first entry of the indexed part of the plan named exactly `name`, or
// nullptr.
static Planned* FindPlanned(std::vector<Planned>* plan, const std::vector<int>& index,
                            const char* name)
{
    const long at = orvik::LookUpIndexed(
        index, name, [plan](int i) { return (*plan)[static_cast<std::size_t>(i)].entry.name; });
    return at < 0 ? nullptr : &(*plan)[static_cast<std::size_t>(at)];
}

// Lays the new archive out and checks that it can be written whole: every
// kept member's bytes readable in full, every offset within its field.
static std::int16_t LayOut(std::vector<Planned>* plan, std::int64_t length)
{
    std::size_t count = 0;
    for (const Planned& p : *plan) {
        const orvik::DirectoryEntry& e = p.entry;
        if (p.dropped || p.fromFile) {
            continue;
        }
        // Bytes in the directory are copied as they are.
        const orvik::Bounds bounds = orvik::CheckBounds(e, 0, length);
        if (bounds == orvik::Bounds::kNegative || bounds == orvik::Bounds::kPastEnd) {
            ReadError(e.name);
        }
    }
    for (const Planned& p : *plan) {
        count += p.dropped ? 0U : 1U;
    }
    std::int64_t next = orvik::DirectoryEnd(static_cast<std::int64_t>(count));
    for (Planned& p : *plan) {
        if (p.dropped) {
            continue;
        }
        if (next > orvik::kMaxFieldValue) {
            PackError(p.entry.name);
        }
        p.entry.offset = static_cast<std::int32_t>(next);
        next += p.entry.size;
    }
    return static_cast<std::int16_t>(count);
}

// Each piece a rewrite copies counts into the percentage.
static bool CountCopied(void*, std::int64_t count)
{
    AdvanceCopyProgress(count);
    return true;
}
static const CopyWatch kCountCopied = {CountCopied, nullptr};

// Copies the member's bytes from the old archive or its file to their
// place in the new one.
static void CopyMember(std::FILE* archive, const char* archivePath, const Planned& p,
                       std::FILE* out)
{
    const orvik::DirectoryEntry& e = p.entry;
    CopyOutcome outcome = kCopyDone;
    BeginCopyProgress(e.size);
    if (p.fromFile) {
        // Measured as a regular file; should something else stand there by
        // now, it is not waited on.
        std::FILE* in = OpenRegularFile(e.name, "rb");
        if (in == nullptr) {
            FileError(e.name);
        }
        // Exactly the measured length: a file that shrank since is a failure,
        // and bytes it gained are left out.
        outcome = CopyBetween(in, 0, out, e.offset, e.size, &kCountCopied);
        CloseReadOnly(in);
    } else {
        outcome = CopyBetween(archive, p.oldOffset, out, e.offset, e.size, &kCountCopied);
    }
    EndCopyProgress();
    if (outcome == kCopyReadFailed) {
        ReadError(e.name);
    }
    if (outcome == kCopyWriteFailed) {
        WriteError(archivePath);
    }
}

// Copies the kept members from `first` on whose bytes follow on from each
// other in the old archive, as they do in the new one, in one go (an archive
// the builder laid out is then a few copies, not one per member); returns
// the index after them. Should the copy fail to read, they are copied one by
// one, so that the report names the member whose bytes cannot be read.
static std::size_t CopyKeptStretch(std::FILE* archive, const char* archivePath,
                                   const std::vector<Planned>& plan, std::size_t first,
                                   std::FILE* out)
{
    const Planned& start = plan[first];
    std::int64_t length = start.entry.size;
    std::size_t end = first + 1;
    // An empty member adds no bytes, wherever it pointed.
    while (end < plan.size() && plan[end].verb == nullptr &&
           (plan[end].entry.size == 0 ||
            std::int64_t{plan[end].oldOffset} == std::int64_t{start.oldOffset} + length)) {
        length += plan[end].entry.size;
        ++end;
    }
    // The kept members have no progress line of their own: a long stretch
    // shows its percentage on the line after the last one, and leaves it
    // empty again.
    BeginCopyProgress(length);
    const CopyOutcome outcome =
        CopyBetween(archive, start.oldOffset, out, start.entry.offset, length, &kCountCopied);
    EndCopyProgress();
    if (outcome == kCopyWriteFailed) {
        WriteError(archivePath);
    }
    if (outcome == kCopyReadFailed) {
        for (std::size_t i = first; i < end; ++i) {
            CopyMember(archive, archivePath, plan[i], out);
        }
    }
    return end;
}

// Writes the planned archive to a replacement beside `archivePath` and
// renames it over the old one once it is complete and on disk; `archive`
// is closed then.
static void Rewrite(std::FILE* archive, const char* archivePath, std::vector<Planned>* plan,
                    std::int64_t length)
{
    const std::int16_t count = LayOut(plan, length);
    InstallCleanupHandlers();
    std::FILE* out = CreateReplacement(archivePath);
    if (out == nullptr) {
        WriteError(archivePath);
    }
    static_cast<void>(std::setvbuf(out, nullptr, _IOFBF, kDirectoryBuffer));
    WriteInt(out, count, archivePath);
    for (const Planned& p : *plan) {
        if (!p.dropped) {
            WriteEntry(out, archivePath, p.entry);
        }
    }
    // The members go straight to their places, past what stdio holds.
    if (std::fflush(out) != 0) {
        WriteError(archivePath);
    }
    std::size_t i = 0;
    while (i < plan->size()) {
        const Planned& p = (*plan)[i];
        if (p.verb != nullptr) {
            PrintProgress(p.verb, p.entry.name);
            if (!p.dropped) {
                CopyMember(archive, archivePath, p, out);
            }
            PrintDone();
            ++i;
            continue;
        }
        i = CopyKeptStretch(archive, archivePath, *plan, i, out);
    }
    // The old archive, and its lock, are let go once the new one is in place.
    if (!CommitReplacement(out, archivePath, archive)) {
        WriteError(archivePath);
    }
}

void UpdateMembers(const char* archivePath, const char* const* names, int count)
{
    std::int64_t length = 0;
    std::FILE* archive = OpenForRewrite(archivePath, &length);
    std::vector<Planned> plan = PlanFrom(ReadAllEntries(archive, archivePath));
    const std::size_t oldCount = plan.size();
    const FileId self = GetStreamId(archive);
    const std::vector<bool> given = GivenBefore(names, count);
    const std::vector<int> index = IndexByName(plan, oldCount);
    for (int i = 0; i < count; ++i) {
        const char* name = names[i];
        if (given[static_cast<std::size_t>(i)]) {
            continue;
        }
        // The rules of /c: a name extraction could write back, that fits the
        // name field, of a regular file the size field can hold. The archive
        // itself is no file to pack: it is about to be replaced.
        if (!IsBuildableName(name, std::strlen(name))) {
            PackError(name);
        }
        FileId id{0, 0, false};
        const std::int64_t size = MeasureFile(name, &id);
        if (SameFile(id, self)) {
            PackError(name);
        }
        Planned* found = FindPlanned(&plan, index, name);
        if (found == nullptr) {
            if (plan.size() >= static_cast<std::size_t>(orvik::kMaxEntryCount)) {
                PackError(name);
            }
            orvik::DirectoryEntry entry{};
            entry.tag = orvik::kEntryTag;
            std::memcpy(entry.name, name, std::strlen(name) + 1);
            plan.push_back({entry, 0, "Adding", true, false});
            found = &plan.back();
        } else {
            found->verb = "Updating";
            found->fromFile = true;
        }
        found->entry.sizeCopy = static_cast<std::int32_t>(size);
        found->entry.size = found->entry.sizeCopy;
    }
    Rewrite(archive, archivePath, &plan, length);
}

void DeleteMembers(const char* archivePath, const char* const* names, int count)
{
    std::int64_t length = 0;
    std::FILE* archive = OpenForRewrite(archivePath, &length);
    std::vector<Planned> plan = PlanFrom(ReadAllEntries(archive, archivePath));
    const std::vector<bool> given = GivenBefore(names, count);
    const std::vector<int> index = IndexByName(plan, plan.size());
    for (int i = 0; i < count; ++i) {
        if (given[static_cast<std::size_t>(i)]) {
            continue;
        }
        Planned* found = FindPlanned(&plan, index, names[i]);
        if (found == nullptr) {
            FileError(names[i]);
        }
        found->verb = "Deleting";
        found->dropped = true;
    }
    Rewrite(archive, archivePath, &plan, length);
}
