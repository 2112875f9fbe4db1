// Looking at an archive: viewing (/v) and testing (/t).
#include "manage.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fatal.h"
#include "orvik/check.h"
#include "orvik/reader.h"
#include "platform.h"
#include "progress.h"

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
    orvik::Archive archive;
    MustOpenShowingWait(archivePath, &archive);
    // The columns' widths are found first, so that a column widens for all
    // its lines or for none.
    const std::vector<orvik::DirectoryEntry>& entries = archive.GetEntries();
    int sizeWidth = 10;
    int offsetWidth = 10;
    for (const orvik::DirectoryEntry& entry : entries) {
        sizeWidth = std::max(sizeWidth, ColumnWidth(entry.size));
        offsetWidth = std::max(offsetWidth, ColumnWidth(entry.offset));
    }
    char line[64];
    static_cast<void>(std::snprintf(line, sizeof line, "%*s %*s  Name\n", sizeWidth, "Size",
                                    offsetWidth, "Offset"));
    WriteStdout(line);
    // A negative size holds no bytes: the sum counts what the entries can hold.
    std::int64_t total = 0;
    for (const orvik::DirectoryEntry& entry : entries) {
        char shown[orvik::kNameFieldSize + 1];
        orvik::MakePrintableName(entry.name, shown, sizeof shown);
        static_cast<void>(std::snprintf(line, sizeof line, "%*" PRId32 " %*" PRId32 "  %s\n",
                                        sizeWidth, entry.size, offsetWidth, entry.offset, shown));
        WriteStdout(line);
        total += std::max(entry.size, std::int32_t{0});
    }
    const std::int64_t length = archive.GetLength();
    const auto count = static_cast<int>(entries.size());
    archive.Close();
    char last[128];
    static_cast<void>(std::snprintf(
        last, sizeof last, "%d %s, %" PRId64 " %s in members, %" PRId64 " in the archive\n", count,
        Plural(count, "entry", "entries"), total, Plural(total, "byte", "bytes"), length));
    WriteStdout(last);
}

// ---- test -----------------------------------------------------------------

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
static int NoteGap(const orvik::Gap& gap, const char* what)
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
                     const orvik::EntryCheck& check)
{
    const orvik::DirectoryEntry& e = entries[i];
    int notes = 0;
    char text[128];
    if (check.oddTag) {
        static_cast<void>(std::snprintf(text, sizeof text,
                                        "its tag is %d, where the builder writes %d", e.tag,
                                        orvik::kEntryTag));
        notes += PrintNote(text);
    }
    if (check.oddSizeCopy) {
        static_cast<void>(std::snprintf(
            text, sizeof text, "its size is %" PRId32 " but the copy of the size says %" PRId32,
            e.size, e.sizeCopy));
        notes += PrintNote(text);
    }
    if (check.nameTail) {
        notes += PrintNote("bytes other than NUL follow its name in the name field");
    }
    if (check.ahead >= 0) {
        char other[orvik::kNameFieldSize + 1];
        orvik::MakePrintableName(entries[static_cast<std::size_t>(check.ahead)].name, other,
                                 sizeof other);
        static_cast<void>(std::snprintf(text, sizeof text,
                                        "out of directory order: its bytes precede entry %d's (%s)",
                                        check.ahead + 1, other));
        notes += PrintNote(text);
    }
    return notes;
}

namespace {
// The lines of /t, printed as the core's check goes.
struct TestLines {
    const orvik::Archive* archive;
    bool headPrinted;
    std::size_t gap; // the next gap to note
};
} // namespace

// The count's problem and the bytes after the directory, before any entry.
static void PrintTestHead(TestLines* lines, const orvik::CheckReport& report)
{
    lines->headPrinted = true;
    const std::int16_t count = lines->archive->GetRecordedCount();
    if (report.negativeCount) {
        // The count is signed: 0x8000 and up mean no entries, which is all a
        // reader can take from it, and which no builder writes.
        char text[128];
        static_cast<void>(std::snprintf(
            text, sizeof text, "The count is %d (0x%04X): a negative count means no entries\n",
            count, static_cast<unsigned>(static_cast<std::uint16_t>(count))));
        WriteStdout(text);
    }
    for (; lines->gap < report.gaps.size() && report.gaps[lines->gap].after < 0; ++lines->gap) {
        NoteGap(report.gaps[lines->gap], count > 0 ? "the directory" : "the count");
    }
}

// What the check found of one entry, as /t words it.
static void PrintEntryResult(const std::vector<orvik::DirectoryEntry>& entries,
                             const orvik::EntryCheck& check)
{
    char text[128];
    std::strcpy(text, "OK");
    char other[orvik::kNameFieldSize + 1];
    switch (check.problem) {
    case orvik::Problem::kNone:
        break;
    case orvik::Problem::kBadName:
        std::strcpy(text, "its name cannot be a file name");
        break;
    case orvik::Problem::kNegative:
        std::strcpy(text, "negative size or offset");
        break;
    case orvik::Problem::kPastEnd:
        std::strcpy(text, "its bytes run past the end of the archive");
        break;
    case orvik::Problem::kInDirectory:
        std::strcpy(text, "its bytes lie in the count or the directory");
        break;
    case orvik::Problem::kRepeatedName:
        static_cast<void>(
            std::snprintf(text, sizeof text, "name already used by entry %d", check.other + 1));
        break;
    case orvik::Problem::kSharedBytes:
        orvik::MakePrintableName(entries[static_cast<std::size_t>(check.other)].name, other,
                                 sizeof other);
        static_cast<void>(std::snprintf(text, sizeof text, "shares bytes with entry %d (%s)",
                                        check.other + 1, other));
        break;
    case orvik::Problem::kUnreadable:
        std::strcpy(text, "its bytes cannot be read");
        break;
    }
    WriteStdout(text);
    WriteStdout("\n");
}

static bool PrintTestEntry(void* context, const orvik::CheckReport& report, std::size_t i,
                           bool done)
{
    auto* lines = static_cast<TestLines*>(context);
    const std::vector<orvik::DirectoryEntry>& entries = lines->archive->GetEntries();
    if (!lines->headPrinted) {
        PrintTestHead(lines, report);
    }
    if (!done) {
        PrintProgress("Testing", entries[i].name);
        return true;
    }
    PrintEntryResult(entries, report.entries[i]);
    NoteEntry(entries, i, report.entries[i]);
    for (; lines->gap < report.gaps.size() && report.gaps[lines->gap].after == static_cast<int>(i);
         ++lines->gap) {
        NoteGap(report.gaps[lines->gap], "it");
    }
    return true;
}

int TestArchive(const char* archivePath)
{
    // The one table of the run: the repeat and overlap checks need the whole
    // directory, which the count bounds at 32767 entries.
    orvik::Archive archive;
    MustOpenShowingWait(archivePath, &archive);
    orvik::Error error;
    TestLines lines{&archive, false, 0};
    const orvik::CheckWatch watch{PrintTestEntry, &lines};
    const PercentageFeed percentage;
    orvik::CheckReport report;
    MustSucceed(orvik::CheckArchive(archive, &report, &watch, percentage.Get(), &error), error);
    if (!lines.headPrinted) {
        PrintTestHead(&lines, report);
    }
    archive.Close();
    // A sound archive's line has no notes count: it appears when notes do.
    const std::size_t tested = report.entries.size();
    const int problems = report.problems;
    const int notes = report.notes;
    const std::int64_t loose = report.looseBytes;
    char line[160];
    static_cast<void>(std::snprintf(
        line, sizeof line, "%zu %s tested, %d %s found, %" PRId64 " %s in no entry", tested,
        Plural(static_cast<std::int64_t>(tested), "entry", "entries"), problems,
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
