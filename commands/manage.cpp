// Viewing, testing, updating and deleting.
#include "manage.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive.h"
#include "platform.h"
#include "progress.h"
#include "rules.h"

// The directory is read, and written, in large blocks.
static const std::size_t kDirectoryBuffer = 1U << 16U;
// How much of a member /t reads at a time.
static const std::size_t kTestBuffer = 1U << 18U;

static const char kViewHeader[] = "      Size     Offset  Name\n";

// Opens the archive for a walk of its directory and takes its length: to
// read it (a shared lock), or to rewrite it (the writers' lock, held until
// the new archive is in place).
static std::FILE* OpenForWalk(const char* archivePath, std::int64_t* length, bool rewrite = false)
{
    std::FILE* archive = rewrite ? OpenArchiveForRewrite(archivePath) : OpenArchive(archivePath);
    // Members are read at their offsets, never through this buffer.
    static_cast<void>(std::setvbuf(archive, nullptr, _IOFBF, kDirectoryBuffer));
    if (!GetStreamLength(archive, length)) {
        ReadError(archivePath);
    }
    return archive;
}

// The whole directory, in order; no entries for a count of 0 or below.
static std::vector<DirectoryEntry> ReadDirectory(std::FILE* archive, const char* archivePath)
{
    const std::int16_t count = ReadEntryCount(archive, archivePath);
    std::vector<DirectoryEntry> entries(count > 0 ? static_cast<std::size_t>(count) : 0U);
    for (DirectoryEntry& entry : entries) {
        ReadEntry(archive, archivePath, &entry);
    }
    return entries;
}

static const char* Plural(std::int64_t n, const char* one, const char* many)
{
    return n == 1 ? one : many;
}

void ViewArchive(const char* archivePath)
{
    std::int64_t length = 0;
    std::FILE* archive = OpenForWalk(archivePath, &length);
    // One entry at a time: memory stays the same for any count.
    const std::int16_t count = ReadEntryCount(archive, archivePath);
    WriteStdout(kViewHeader);
    std::int64_t total = 0;
    DirectoryEntry entry{};
    for (int i = 0; i < count; ++i) {
        ReadEntry(archive, archivePath, &entry);
        char shown[kNameFieldSize + 1];
        MakePrintableName(entry.name, shown, sizeof shown);
        char line[64];
        static_cast<void>(std::snprintf(line, sizeof line, "%10" PRId32 " %10" PRId32 "  %s\n",
                                        entry.size, entry.offset, shown));
        WriteStdout(line);
        total += entry.size;
    }
    // Opened for reading only: the close has nothing to lose.
    static_cast<void>(std::fclose(archive));
    const int entries = count > 0 ? count : 0;
    char line[128];
    static_cast<void>(std::snprintf(
        line, sizeof line, "%d %s, %" PRId64 " %s in members, %" PRId64 " in the archive\n",
        entries, Plural(entries, "entry", "entries"), total, Plural(total, "byte", "bytes"),
        length));
    WriteStdout(line);
}

// ---- test -----------------------------------------------------------------

// A member of at least one byte whose bytes all lie between the directory
// and the end of the archive: the only ones that can share bytes.
static bool HoldsData(const DirectoryEntry& e, std::int64_t dataStart, std::int64_t length)
{
    return e.size > 0 && e.offset >= dataStart && std::int64_t{e.offset} + e.size <= length;
}

// For each entry, the first earlier entry of the same name, or -1.
static std::vector<int> FindRepeatedNames(const std::vector<DirectoryEntry>& entries)
{
    std::vector<int> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = static_cast<int>(i);
    }
    // Stable, so each run of one name begins with its first entry.
    std::stable_sort(order.begin(), order.end(), [&entries](int a, int b) {
        return std::strcmp(entries[static_cast<std::size_t>(a)].name,
                           entries[static_cast<std::size_t>(b)].name) < 0;
    });
    std::vector<int> first(entries.size(), -1);
    for (std::size_t i = 1; i < order.size(); ++i) {
        const auto here = static_cast<std::size_t>(order[i]);
        const auto before = static_cast<std::size_t>(order[i - 1]);
        if (std::strcmp(entries[here].name, entries[before].name) == 0) {
            first[here] = first[before] >= 0 ? first[before] : order[i - 1];
        }
    }
    return first;
}

// For each entry, the first earlier entry whose bytes overlap its own, or
// -1; sets `covered` to the number of data bytes some entry holds.
static std::vector<int> FindSharedBytes(const std::vector<DirectoryEntry>& entries,
                                        std::int64_t dataStart, std::int64_t length,
                                        std::int64_t* covered)
{
    std::vector<int> order;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (HoldsData(entries[i], dataStart, length)) {
            order.push_back(static_cast<int>(i));
        }
    }
    auto at = [&entries](int i) { return entries[static_cast<std::size_t>(i)].offset; };
    auto end = [&entries](int i) {
        const DirectoryEntry& e = entries[static_cast<std::size_t>(i)];
        return std::int64_t{e.offset} + e.size;
    };
    std::stable_sort(order.begin(), order.end(), [&at](int a, int b) { return at(a) < at(b); });
    std::vector<int> shared(entries.size(), -1);
    *covered = 0;
    std::int64_t reached = dataStart;
    for (std::size_t p = 0; p < order.size(); ++p) {
        const int a = order[p];
        *covered += std::max<std::int64_t>(0, end(a) - std::max<std::int64_t>(at(a), reached));
        reached = std::max(reached, end(a));
        // Every later member that begins before this one ends overlaps it;
        // each pair is met once, from the one that begins first.
        for (std::size_t q = p + 1; q < order.size() && at(order[q]) < end(a); ++q) {
            const int b = order[q];
            const auto later = static_cast<std::size_t>(std::max(a, b));
            const int earlier = std::min(a, b);
            if (shared[later] < 0 || earlier < shared[later]) {
                shared[later] = earlier;
            }
        }
    }
    return shared;
}

// Reads the member's bytes; false when they cannot all be read.
static bool ReadMember(std::FILE* archive, const DirectoryEntry& e,
                       std::vector<unsigned char>* buffer)
{
    std::int64_t position = e.offset;
    std::int64_t left = e.size;
    BeginCopyProgress(e.size);
    while (left > 0) {
        const std::size_t want = left < static_cast<std::int64_t>(buffer->size())
                                     ? static_cast<std::size_t>(left)
                                     : buffer->size();
        if (ReadAt(archive, position, buffer->data(), want) != want) {
            EndCopyProgress();
            return false;
        }
        position += static_cast<std::int64_t>(want);
        left -= static_cast<std::int64_t>(want);
        AdvanceCopyProgress(static_cast<std::int64_t>(want));
    }
    EndCopyProgress();
    return true;
}

int TestArchive(const char* archivePath)
{
    std::int64_t length = 0;
    std::FILE* archive = OpenForWalk(archivePath, &length);
    // The one table of the run: the repeat and overlap checks need the whole
    // directory, which the count bounds at 32767 entries.
    const std::vector<DirectoryEntry> entries = ReadDirectory(archive, archivePath);
    const std::int64_t dataStart = DirectoryEnd(static_cast<std::int64_t>(entries.size()));
    const std::vector<int> repeated = FindRepeatedNames(entries);
    std::int64_t covered = 0;
    const std::vector<int> shared = FindSharedBytes(entries, dataStart, length, &covered);
    std::vector<unsigned char> buffer(kTestBuffer);
    int problems = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const DirectoryEntry& e = entries[i];
        PrintProgress("Testing", e.name);
        char text[64] = "OK";
        const std::int64_t end = std::int64_t{e.offset} + e.size;
        // Only an empty member's offset may point anywhere: it has no bytes.
        if (!IsPlainFileName(e.name)) {
            std::strcpy(text, "its name cannot be a file name");
        } else if (e.size < 0 || e.offset < 0) {
            std::strcpy(text, "negative size or offset");
        } else if (e.size > 0 && end > length) {
            std::strcpy(text, "its bytes run past the end of the archive");
        } else if (e.size > 0 && e.offset < dataStart) {
            std::strcpy(text, "its bytes lie in the count or the directory");
        } else if (repeated[i] >= 0) {
            static_cast<void>(
                std::snprintf(text, sizeof text, "name already used by entry %d", repeated[i] + 1));
        } else if (shared[i] >= 0) {
            char other[kNameFieldSize + 1];
            MakePrintableName(entries[static_cast<std::size_t>(shared[i])].name, other,
                              sizeof other);
            static_cast<void>(std::snprintf(text, sizeof text, "shares bytes with entry %d (%s)",
                                            shared[i] + 1, other));
        } else if (!ReadMember(archive, e, &buffer)) {
            std::strcpy(text, "its bytes cannot be read");
        }
        if (std::strcmp(text, "OK") != 0) {
            ++problems;
        }
        WriteStdout(text);
        WriteStdout("\n");
    }
    // Opened for reading only: the close has nothing to lose.
    static_cast<void>(std::fclose(archive));
    const std::int64_t loose = length - std::min(length, dataStart) - covered;
    char line[128];
    static_cast<void>(std::snprintf(
        line, sizeof line, "%zu %s tested, %d %s found, %" PRId64 " %s in no entry\n",
        entries.size(), Plural(static_cast<std::int64_t>(entries.size()), "entry", "entries"),
        problems, Plural(problems, "problem", "problems"), loose, Plural(loose, "byte", "bytes")));
    WriteStdout(line);
    return problems;
}

// ---- update and delete ----------------------------------------------------

namespace {
// One entry of the new archive's directory, and where its bytes come from.
struct Planned {
    DirectoryEntry entry;   // as it will be written; the offset is set last
    std::int32_t oldOffset; // where a kept member's bytes are now
    const char* verb;       // the progress text's verb, or nullptr for a kept entry
    bool fromFile;          // the bytes are the file of the entry's name
    bool dropped;           // not written at all
};
} // namespace

// The old directory as the plan of an archive that changes nothing.
static std::vector<Planned> PlanFrom(const std::vector<DirectoryEntry>& entries)
{
    std::vector<Planned> plan;
    plan.reserve(entries.size());
    for (const DirectoryEntry& e : entries) {
        plan.push_back({e, e.offset, nullptr, false, false});
    }
    return plan;
}

// True when `names[i]` was given before: it counts once.
static bool GivenBefore(const char* const* names, int i)
{
    for (int j = 0; j < i; ++j) {
        if (std::strcmp(names[j], names[i]) == 0) {
            return true;
        }
    }
    return false;
}

// The first entry of the old directory named exactly `name`, or nullptr.
static Planned* FindPlanned(std::vector<Planned>* plan, std::size_t oldCount, const char* name)
{
    for (std::size_t i = 0; i < oldCount; ++i) {
        Planned& p = (*plan)[i];
        if (!p.dropped && std::strcmp(p.entry.name, name) == 0) {
            return &p;
        }
    }
    return nullptr;
}

// Lays the new archive out and checks that it can be written whole: every
// kept member's bytes readable in full, every offset within its field.
static std::int16_t LayOut(std::vector<Planned>* plan, std::int64_t length)
{
    std::size_t count = 0;
    for (const Planned& p : *plan) {
        const DirectoryEntry& e = p.entry;
        if (p.dropped || p.fromFile) {
            continue;
        }
        // An empty member has no bytes to read, wherever it points.
        if (e.size < 0 || e.offset < 0 ||
            (e.size > 0 && std::int64_t{e.offset} + e.size > length)) {
            ReadError(e.name);
        }
    }
    for (const Planned& p : *plan) {
        count += p.dropped ? 0U : 1U;
    }
    std::int64_t next = DirectoryEnd(static_cast<std::int64_t>(count));
    for (Planned& p : *plan) {
        if (p.dropped) {
            continue;
        }
        if (next > kMaxFieldValue) {
            PackError(p.entry.name);
        }
        p.entry.offset = static_cast<std::int32_t>(next);
        next += p.entry.size;
    }
    return static_cast<std::int16_t>(count);
}

// Copies the member's bytes from the old archive or its file to their
// place in the new one.
static void CopyMember(std::FILE* archive, const char* archivePath, const Planned& p,
                       std::FILE* out)
{
    const DirectoryEntry& e = p.entry;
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
        outcome = CopyBetween(in, 0, out, e.offset, e.size);
        // Opened for reading only: the close has nothing to lose.
        static_cast<void>(std::fclose(in));
    } else {
        outcome = CopyBetween(archive, p.oldOffset, out, e.offset, e.size);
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
        CopyBetween(archive, start.oldOffset, out, start.entry.offset, length);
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
    std::FILE* archive = OpenForWalk(archivePath, &length, true);
    std::vector<Planned> plan = PlanFrom(ReadDirectory(archive, archivePath));
    const std::size_t oldCount = plan.size();
    const FileId self = GetStreamId(archive);
    for (int i = 0; i < count; ++i) {
        const char* name = names[i];
        if (GivenBefore(names, i)) {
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
        Planned* found = FindPlanned(&plan, oldCount, name);
        if (found == nullptr) {
            if (plan.size() >= static_cast<std::size_t>(kMaxEntryCount)) {
                PackError(name);
            }
            DirectoryEntry entry{};
            entry.tag = kEntryTag;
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
    std::FILE* archive = OpenForWalk(archivePath, &length, true);
    std::vector<Planned> plan = PlanFrom(ReadDirectory(archive, archivePath));
    for (int i = 0; i < count; ++i) {
        if (GivenBefore(names, i)) {
            continue;
        }
        Planned* found = FindPlanned(&plan, plan.size(), names[i]);
        if (found == nullptr) {
            FileError(names[i]);
        }
        found->verb = "Deleting";
        found->dropped = true;
    }
    Rewrite(archive, archivePath, &plan, length);
}
