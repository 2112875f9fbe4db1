// Viewing, testing, updating and deleting.
#include "manage.h"

#include <algorithm>
#include <cinttypes>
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
// How much of a member /t reads at a time.
static const std::size_t kTestBuffer = 1U << 18U;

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

// The whole directory, in order; no entries for a count of 0 or below. Sets
// `countRead`, when given, to the count as recorded.
static std::vector<orvik::DirectoryEntry> ReadDirectory(std::FILE* archive, const char* archivePath,
                                                        std::int16_t* countRead = nullptr)
{
    const std::int16_t count = ReadEntryCount(archive, archivePath);
    if (countRead != nullptr) {
        *countRead = count;
    }
    std::vector<orvik::DirectoryEntry> entries(count > 0 ? static_cast<std::size_t>(count) : 0U);
    for (orvik::DirectoryEntry& entry : entries) {
        ReadEntry(archive, archivePath, &entry);
    }
    return entries;
}

static const char* Plural(std::int64_t n, const char* one, const char* many)
{
    return n == 1 ? one : many;
}

// The width of a /v column: 10, as the header has it, or 11 for the values
// from -2147483648 to -1000000000, which only a damaged entry holds.
static int ColumnWidth(std::int32_t value)
{
    return value <= -1000000000 ? 11 : 10;
}

void ViewArchive(const char* archivePath)
{
    std::int64_t length = 0;
    std::FILE* archive = OpenForWalk(archivePath, &length);
    // One entry at a time, in two walks: the first finds the columns' widths,
    // so that memory stays the same for any count and a column widens for
    // all its lines or for none.
    const std::int16_t count = ReadEntryCount(archive, archivePath);
    int sizeWidth = 10;
    int offsetWidth = 10;
    orvik::DirectoryEntry entry{};
    for (int i = 0; i < count; ++i) {
        ReadEntry(archive, archivePath, &entry);
        sizeWidth = std::max(sizeWidth, ColumnWidth(entry.size));
        offsetWidth = std::max(offsetWidth, ColumnWidth(entry.offset));
    }
    Seek(archive, orvik::DirectoryEnd(0), archivePath);
    char line[64];
    static_cast<void>(std::snprintf(line, sizeof line, "%*s %*s  Name\n", sizeWidth, "Size",
                                    offsetWidth, "Offset"));
    WriteStdout(line);
    // A negative size holds no bytes: the sum counts what the entries can hold.
    std::int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        ReadEntry(archive, archivePath, &entry);
        char shown[orvik::kNameFieldSize + 1];
        orvik::MakePrintableName(entry.name, shown, sizeof shown);
        static_cast<void>(std::snprintf(line, sizeof line, "%*" PRId32 " %*" PRId32 "  %s\n",
                                        sizeWidth, entry.size, offsetWidth, entry.offset, shown));
        WriteStdout(line);
        total += std::max(entry.size, std::int32_t{0});
    }
    CloseReadOnly(archive);
    const int entries = count > 0 ? count : 0;
    char last[128];
    static_cast<void>(std::snprintf(
        last, sizeof last, "%d %s, %" PRId64 " %s in members, %" PRId64 " in the archive\n",
        entries, Plural(entries, "entry", "entries"), total, Plural(total, "byte", "bytes"),
        length));
    WriteStdout(last);
}

// ---- test -----------------------------------------------------------------

// The indices 0 to count - 1 in the order of the names `nameOf` gives them;
// stable, so that each run of one name begins with its first index.
template <typename NameOf> static std::vector<int> SortByName(std::size_t count, NameOf nameOf)
{
    std::vector<int> order(count);
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = static_cast<int>(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&nameOf](int a, int b) { return std::strcmp(nameOf(a), nameOf(b)) < 0; });
    return order;
}

// For each of the `count` names `nameOf` gives, the first earlier index of
// the same name, or -1.
template <typename NameOf> static std::vector<int> FindRepeats(std::size_t count, NameOf nameOf)
{
    const std::vector<int> order = SortByName(count, nameOf);
    std::vector<int> first(count, -1);
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (std::strcmp(nameOf(order[i]), nameOf(order[i - 1])) == 0) {
            const int before = first[static_cast<std::size_t>(order[i - 1])];
            first[static_cast<std::size_t>(order[i])] = before >= 0 ? before : order[i - 1];
        }
    }
    return first;
}

// A member of at least one byte whose bytes all lie between the directory
// and the end of the archive: the only ones that can share bytes.
static bool HoldsData(const orvik::DirectoryEntry& e, std::int64_t dataStart, std::int64_t length)
{
    return e.size > 0 && orvik::CheckBounds(e, dataStart, length) == orvik::Bounds::kInside;
}

namespace {
// Bytes that no entry holds, from `begin` up to `end`, which follow the
// bytes of entry `after` (-1: the directory's).
struct Gap {
    int after;
    std::int64_t begin;
    std::int64_t end;
};

// Where the members lie, as /t judges it.
struct Layout {
    std::vector<int> shared; // per entry, the first earlier entry holding one of its bytes, or -1
    std::vector<int>
        ahead; // per entry, the first earlier entry whose bytes lie after its own, or -1
    std::vector<Gap> gaps; // in directory order of the entries they follow, the directory first
    std::int64_t loose;    // all the bytes no entry holds
};
} // namespace

// Finds the overlaps, the members out of directory order and the bytes no
// entry holds among the members whose bytes lie in the data.
static Layout FindLayout(const std::vector<orvik::DirectoryEntry>& entries, std::int64_t dataStart,
                         std::int64_t length)
{
    Layout layout{
        std::vector<int>(entries.size(), -1), std::vector<int>(entries.size(), -1), {}, 0};
    std::vector<int> order;
    // In directory order, the entries whose bytes lie after all earlier ones':
    // their offsets ascend, and the first earlier entry that lies after an
    // entry's bytes is always one of them.
    std::vector<int> records;
    auto at = [&entries](int i) { return entries[static_cast<std::size_t>(i)].offset; };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!HoldsData(entries[i], dataStart, length)) {
            continue;
        }
        const int here = static_cast<int>(i);
        order.push_back(here);
        const auto after = std::upper_bound(records.begin(), records.end(), at(here),
                                            [&at](std::int32_t x, int r) { return x < at(r); });
        if (after != records.end()) {
            layout.ahead[i] = *after;
        } else if (records.empty() || at(here) > at(records.back())) {
            records.push_back(here);
        }
    }
    auto end = [&entries](int i) {
        const orvik::DirectoryEntry& e = entries[static_cast<std::size_t>(i)];
        return std::int64_t{e.offset} + e.size;
    };
    std::stable_sort(order.begin(), order.end(), [&at](int a, int b) { return at(a) < at(b); });
    // The bytes up to `reached` are the directory's or some member's; a gap
    // after it belongs to the entry that reached there first.
    std::int64_t reached = dataStart;
    int owner = -1;
    auto noteLoose = [&layout, &owner](std::int64_t begin, std::int64_t stop) {
        layout.gaps.push_back(Gap{owner, begin, stop});
        layout.loose += stop - begin;
    };
    for (std::size_t p = 0; p < order.size(); ++p) {
        const int a = order[p];
        if (at(a) > reached) {
            noteLoose(reached, at(a));
        }
        if (end(a) > reached) {
            reached = end(a);
            owner = a;
        }
        // Every later member that begins before this one ends overlaps it;
        // each pair is met once, from the one that begins first.
        for (std::size_t q = p + 1; q < order.size() && at(order[q]) < end(a); ++q) {
            const int b = order[q];
            const auto later = static_cast<std::size_t>(std::max(a, b));
            const int earlier = std::min(a, b);
            if (layout.shared[later] < 0 || earlier < layout.shared[later]) {
                layout.shared[later] = earlier;
            }
        }
    }
    if (length > reached) {
        noteLoose(reached, length);
    }
    // Each entry is followed by one gap at most: the next member begins past
    // the bytes it reached.
    std::sort(layout.gaps.begin(), layout.gaps.end(),
              [](const Gap& a, const Gap& b) { return a.after < b.after; });
    return layout;
}

// Reads the member's bytes; false when they cannot all be read.
static bool ReadMember(std::FILE* archive, const orvik::DirectoryEntry& e,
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

// The notes: what the format allows but the builder never writes, under the
// entry it concerns.
static const char kNote[] = "  note: ";

// Prints the note `text` on a line of its own; returns 1, to count it.
static int PrintNote(const char* text)
{
    WriteStdout(kNote);
    WriteStdout(text);
    WriteStdout("\n");
    return 1;
}

// Notes the bytes of `gap`, which lie after `what`; returns 1, to count it.
static int NoteGap(const Gap& gap, const char* what)
{
    char text[128];
    const std::int64_t bytes = gap.end - gap.begin;
    if (bytes == 1) {
        static_cast<void>(std::snprintf(text, sizeof text,
                                        "1 byte in no entry after %s (offset %" PRId64 ")", what,
                                        gap.begin));
    } else {
        static_cast<void>(std::snprintf(text, sizeof text,
                                        "%" PRId64 " bytes in no entry after %s (offsets %" PRId64
                                        " to %" PRId64 ")",
                                        bytes, what, gap.begin, gap.end - 1));
    }
    return PrintNote(text);
}

// Notes what is unusual about entry `i`; returns the number of notes printed.
static int NoteEntry(const std::vector<orvik::DirectoryEntry>& entries, std::size_t i,
                     const Layout& layout)
{
    const orvik::DirectoryEntry& e = entries[i];
    int notes = 0;
    char text[128];
    if (e.tag != orvik::kEntryTag) {
        static_cast<void>(std::snprintf(text, sizeof text,
                                        "its tag is %d, where the builder writes %d", e.tag,
                                        orvik::kEntryTag));
        notes += PrintNote(text);
    }
    if (e.sizeCopy != e.size) {
        static_cast<void>(std::snprintf(
            text, sizeof text, "its size is %" PRId32 " but the copy of the size says %" PRId32,
            e.size, e.sizeCopy));
        notes += PrintNote(text);
    }
    // The builder fills the name field up with NUL bytes.
    const std::size_t nameLength = std::strlen(e.name);
    if (std::any_of(e.name + nameLength, e.name + orvik::kNameFieldSize,
                    [](char c) { return c != '\0'; })) {
        notes += PrintNote("bytes other than NUL follow its name in the name field");
    }
    if (layout.ahead[i] >= 0) {
        char other[orvik::kNameFieldSize + 1];
        orvik::MakePrintableName(entries[static_cast<std::size_t>(layout.ahead[i])].name, other,
                                 sizeof other);
        static_cast<void>(std::snprintf(text, sizeof text,
                                        "out of directory order: its bytes precede entry %d's (%s)",
                                        layout.ahead[i] + 1, other));
        notes += PrintNote(text);
    }
    return notes;
}

int TestArchive(const char* archivePath)
{
    std::int64_t length = 0;
    std::FILE* archive = OpenForWalk(archivePath, &length);
    // The one table of the run: the repeat and overlap checks need the whole
    // directory, which the count bounds at 32767 entries.
    std::int16_t count = 0;
    const std::vector<orvik::DirectoryEntry> entries = ReadDirectory(archive, archivePath, &count);
    const std::int64_t dataStart = orvik::DirectoryEnd(static_cast<std::int64_t>(entries.size()));
    const std::vector<int> repeated = FindRepeats(
        entries.size(), [&entries](int i) { return entries[static_cast<std::size_t>(i)].name; });
    const Layout layout = FindLayout(entries, dataStart, length);
    std::vector<unsigned char> buffer(kTestBuffer);
    int problems = 0;
    int notes = 0;
    char text[128];
    if (count < 0) {
        // The count is signed: 0x8000 and up mean no entries, which is all a
        // reader can take from it, and which no builder writes.
        static_cast<void>(std::snprintf(
            text, sizeof text, "The count is %d (0x%04X): a negative count means no entries\n",
            count, static_cast<unsigned>(static_cast<std::uint16_t>(count))));
        WriteStdout(text);
        ++problems;
    }
    std::size_t gap = 0;
    for (; gap < layout.gaps.size() && layout.gaps[gap].after < 0; ++gap) {
        notes += NoteGap(layout.gaps[gap], count > 0 ? "the directory" : "the count");
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const orvik::DirectoryEntry& e = entries[i];
        PrintProgress("Testing", e.name);
        std::strcpy(text, "OK");
        const orvik::Bounds bounds = orvik::CheckBounds(e, dataStart, length);
        if (!orvik::IsPlainFileName(e.name)) {
            std::strcpy(text, "its name cannot be a file name");
        } else if (bounds == orvik::Bounds::kNegative) {
            std::strcpy(text, "negative size or offset");
        } else if (bounds == orvik::Bounds::kPastEnd) {
            std::strcpy(text, "its bytes run past the end of the archive");
        } else if (bounds == orvik::Bounds::kInDirectory) {
            std::strcpy(text, "its bytes lie in the count or the directory");
        } else if (repeated[i] >= 0) {
            static_cast<void>(
                std::snprintf(text, sizeof text, "name already used by entry %d", repeated[i] + 1));
        } else if (layout.shared[i] >= 0) {
            char other[orvik::kNameFieldSize + 1];
            orvik::MakePrintableName(entries[static_cast<std::size_t>(layout.shared[i])].name,
                                     other, sizeof other);
            static_cast<void>(std::snprintf(text, sizeof text, "shares bytes with entry %d (%s)",
                                            layout.shared[i] + 1, other));
        } else if (!ReadMember(archive, e, &buffer)) {
            std::strcpy(text, "its bytes cannot be read");
        }
        if (std::strcmp(text, "OK") != 0) {
            ++problems;
        }
        WriteStdout(text);
        WriteStdout("\n");
        notes += NoteEntry(entries, i, layout);
        for (; gap < layout.gaps.size() && layout.gaps[gap].after == static_cast<int>(i); ++gap) {
            notes += NoteGap(layout.gaps[gap], "it");
        }
    }
    CloseReadOnly(archive);
    // A sound archive's line has no notes count: it appears when notes do.
    const std::int64_t loose = layout.loose;
    char line[160];
    static_cast<void>(std::snprintf(
        line, sizeof line, "%zu %s tested, %d %s found, %" PRId64 " %s in no entry", entries.size(),
        Plural(static_cast<std::int64_t>(entries.size()), "entry", "entries"), problems,
        Plural(problems, "problem", "problems"), loose, Plural(loose, "byte", "bytes")));
    WriteStdout(line);
    if (notes > 0) {
        static_cast<void>(
            std::snprintf(line, sizeof line, ", %d %s", notes, Plural(notes, "note", "notes")));
        WriteStdout(line);
    }
    WriteStdout("\n");
    return problems;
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
    const std::vector<int> first = FindRepeats(static_cast<std::size_t>(count > 0 ? count : 0),
                                               [names](int i) { return names[i]; });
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
    std::FILE* archive = OpenForWalk(archivePath, &length, true);
    std::vector<Planned> plan = PlanFrom(ReadDirectory(archive, archivePath));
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
    std::FILE* archive = OpenForWalk(archivePath, &length, true);
    std::vector<Planned> plan = PlanFrom(ReadDirectory(archive, archivePath));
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
