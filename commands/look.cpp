// Looking at an archive: viewing (/v) and testing (/t).
#include "manage.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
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

// What the check found of entry `i`, as the core words it: its problem
// ("OK" for none) on its line, then each note on a line of its own.
static void PrintEntryResult(const std::vector<orvik::DirectoryEntry>& entries, std::size_t i,
                             const orvik::EntryCheck& check)
{
    const std::vector<std::string> words = orvik::DescribeEntryCheck(entries, i, check);
    WriteStdout(words[0].c_str());
    WriteStdout("\n");
    for (std::size_t n = 1; n < words.size(); ++n) {
        PrintNote(words[n].c_str());
    }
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
    PrintEntryResult(entries, i, report.entries[i]);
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
