// Checking an archive: the problems of its entries, the notes, and the
// bytes no entry holds.
#include "orvik/check.h"

#include <algorithm>
#include <cstring>

#include "fail.h"
#include "names.h"

namespace orvik {

// How much of a member is read at a time.
static const std::size_t kCheckPiece = 1U << 18U;

// A member of at least one byte whose bytes all lie between the directory
// and the end of the archive: the only ones that can share bytes.
static bool HoldsData(const DirectoryEntry& e, std::int64_t dataStart, std::int64_t length)
{
    return e.size > 0 && CheckBounds(e, dataStart, length) == Bounds::kInside;
}

namespace {
// Where the members lie, as /t judges it.
struct Layout {
    std::vector<int> shared; // per entry, the first earlier entry holding one of its bytes, or -1
    std::vector<int>
        ahead; // per entry, the first earlier entry whose bytes lie after its own, or -1
    std::vector<Gap> gaps; // in directory order of the entries they follow, the directory first
    std::int64_t loose;    // all the bytes no entry holds
};
} // namespace

namespace {
// The members not yet found to share bytes with an earlier one, in the order
// of their offsets, as a tree of the furthest end each stretch of them
// reaches: the members that overlap a given one are found without looking
// at those that do not. A member that holds data ends after its offset and
// before 2^32 (both fields are below 2^31), so an end fits 32 bits and 0
// marks a member taken.
class OpenMembers {
  public:
    explicit OpenMembers(const std::vector<std::uint32_t>& ends) : size_(1)
    {
        while (size_ < ends.size()) {
            size_ *= 2;
        }
        reach_.assign(2 * size_, kGone);
        std::copy(ends.begin(), ends.end(), reach_.begin() + static_cast<std::ptrdiff_t>(size_));
        for (std::size_t n = size_ - 1; n > 0; --n) {
            reach_[n] = std::max(reach_[2 * n], reach_[2 * n + 1]);
        }
    }

    void Remove(std::size_t position)
    {
        std::size_t n = size_ + position;
        reach_[n] = kGone;
        for (n /= 2; n > 0; n /= 2) {
            reach_[n] = std::max(reach_[2 * n], reach_[2 * n + 1]);
        }
    }

    // Calls `take` with, and removes, each member among the first `count`
    // whose bytes end after `begin`.
    template <typename Take> void TakeReaching(std::size_t count, std::uint32_t begin, Take take)
    {
        TakeIn(1, 0, size_, count, begin, take);
    }

  private:
    static constexpr std::uint32_t kGone = 0;

    template <typename Take>
    void TakeIn(std::size_t node, std::size_t from, std::size_t to, std::size_t count,
                std::uint32_t begin, Take& take)
    {
        if (from >= count || reach_[node] <= begin) {
            return;
        }
        if (to - from == 1) {
            take(from);
            Remove(from);
            return;
        }
        const std::size_t middle = from + (to - from) / 2;
        TakeIn(2 * node, from, middle, count, begin, take);
        TakeIn(2 * node + 1, middle, to, count, begin, take);
    }

    std::size_t size_;
    std::vector<std::uint32_t> reach_;
};
} // namespace

// For each member in `order` (the members holding data, by offset), the
// first earlier entry in the directory holding one of its bytes, into
// `shared`. Taken in directory order, each entry claims every later member
// it overlaps that no entry before it claimed; each member is claimed once,
// so even an archive whose members all overlap is checked in n log n.
static void FindSharedBytes(const std::vector<DirectoryEntry>& entries,
                            const std::vector<int>& order, std::vector<int>* shared)
{
    auto begin = [&entries](int i) {
        return static_cast<std::uint32_t>(entries[static_cast<std::size_t>(i)].offset);
    };
    auto end = [&entries, &begin](int i) {
        return begin(i) + static_cast<std::uint32_t>(entries[static_cast<std::size_t>(i)].size);
    };
    // Each entry's place in `order`, -1 for one that holds no data.
    std::vector<int> place(entries.size(), -1);
    std::vector<std::uint32_t> ends;
    ends.reserve(order.size());
    for (std::size_t p = 0; p < order.size(); ++p) {
        place[static_cast<std::size_t>(order[p])] = static_cast<int>(p);
        ends.push_back(end(order[p]));
    }
    OpenMembers open(ends);
    for (std::size_t a = 0; a < entries.size(); ++a) {
        if (place[a] < 0) {
            continue;
        }
        const int here = static_cast<int>(a);
        // Every member still open comes later in the directory than this one.
        open.Remove(static_cast<std::size_t>(place[a]));
        // Those that begin before it ends, and end after it begins.
        const auto count = static_cast<std::size_t>(
            std::lower_bound(order.begin(), order.end(), end(here),
                             [&begin](int i, std::uint32_t at) { return begin(i) < at; }) -
            order.begin());
        open.TakeReaching(count, begin(here), [&](std::size_t q) {
            (*shared)[static_cast<std::size_t>(order[q])] = here;
        });
    }
}

// Finds the overlaps, the members out of directory order and the bytes no
// entry holds among the members whose bytes lie in the data.
static Layout FindLayout(const std::vector<DirectoryEntry>& entries, std::int64_t dataStart,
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
        const DirectoryEntry& e = entries[static_cast<std::size_t>(i)];
        return std::int64_t{e.offset} + e.size;
    };
    std::stable_sort(order.begin(), order.end(), [&at](int a, int b) { return at(a) < at(b); });
    FindSharedBytes(entries, order, &layout.shared);
    // The bytes up to `reached` are the directory's or some member's; a gap
    // after it belongs to the entry that reached there first.
    std::int64_t reached = dataStart;
    int owner = -1;
    auto noteLoose = [&layout, &owner](std::int64_t begin, std::int64_t stop) {
        layout.gaps.push_back(Gap{owner, begin, stop});
        layout.loose += stop - begin;
    };
    for (const int a : order) {
        if (at(a) > reached) {
            noteLoose(reached, at(a));
        }
        if (end(a) > reached) {
            reached = end(a);
            owner = a;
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

static bool ReportStep(const Progress* progress, Step step, const char* member, std::int64_t done,
                       std::int64_t total)
{
    return ReportProgress(progress, ProgressEvent{step, member, done, total, Action::kCheck});
}

// Reads the member's bytes. False in `*read` when they cannot all be read;
// false returned when `progress` asks to stop.
static bool ReadWhole(const Archive& archive, const DirectoryEntry& e,
                      std::vector<unsigned char>* buffer, const Progress* progress, bool* read)
{
    std::int64_t done = 0;
    bool going = ReportStep(progress, Step::kBegin, e.name, 0, e.size);
    *read = true;
    while (going && done < e.size) {
        const std::int64_t left = e.size - done;
        const std::size_t want = left < static_cast<std::int64_t>(buffer->size())
                                     ? static_cast<std::size_t>(left)
                                     : buffer->size();
        if (!archive.ReadRange(e, done, buffer->data(), want, nullptr)) {
            *read = false;
            break;
        }
        done += static_cast<std::int64_t>(want);
        going = ReportStep(progress, Step::kBytes, e.name, done, e.size);
    }
    return ReportStep(progress, Step::kEnd, e.name, done, e.size) && going;
}

// The first problem of `e`'s own fields, in an archive of `length` bytes
// whose data begins at `dataStart`: its name, then its bounds.
static Problem GetFieldProblem(const DirectoryEntry& e, std::int64_t dataStart, std::int64_t length)
{
    if (!IsPlainFileName(e.name)) {
        return Problem::kBadName;
    }
    switch (CheckBounds(e, dataStart, length)) {
    case Bounds::kInside:
        break;
    case Bounds::kNegative:
        return Problem::kNegative;
    case Bounds::kPastEnd:
        return Problem::kPastEnd;
    case Bounds::kInDirectory:
        return Problem::kInDirectory;
    }
    return Problem::kNone;
}

Problem GetExtractionProblem(const DirectoryEntry& entry, std::int64_t length)
{
    // Bytes in the directory are bytes of the archive all the same.
    return GetFieldProblem(entry, 0, length);
}

bool IsExtractable(const DirectoryEntry& entry, std::int64_t length)
{
    return GetExtractionProblem(entry, length) == Problem::kNone;
}

// The notes of entry `i`, counted into the report.
static EntryCheck NoteEntry(const std::vector<DirectoryEntry>& entries, std::size_t i,
                            const Layout& layout)
{
    const DirectoryEntry& e = entries[i];
    EntryCheck check{Problem::kNone,       -1,    e.tag != kEntryTag,
                     e.sizeCopy != e.size, false, layout.ahead[i]};
    // The builder fills the name field up with NUL bytes.
    const std::size_t nameLength = std::strlen(e.name);
    check.nameTail =
        std::any_of(e.name + nameLength, e.name + kNameFieldSize, [](char c) { return c != '\0'; });
    return check;
}

// `name` as the programs print it.
static std::string PrintableName(const char* name)
{
    char shown[kNameFieldSize + 1];
    MakePrintableName(name, shown, sizeof shown);
    return shown;
}

// What /t says of `check`'s problem, `entries` the archive's.
static std::string DescribeProblem(const std::vector<DirectoryEntry>& entries,
                                   const EntryCheck& check)
{
    const std::string other = std::to_string(check.other + 1);
    switch (check.problem) {
    case Problem::kNone:
        break;
    case Problem::kBadName:
        return "its name cannot be a file name";
    case Problem::kNegative:
        return "negative size or offset";
    case Problem::kPastEnd:
        return "its bytes run past the end of the archive";
    case Problem::kInDirectory:
        return "its bytes lie in the count or the directory";
    case Problem::kRepeatedName:
        return "name already used by entry " + other;
    case Problem::kSharedBytes:
        return "shares bytes with entry " + other + " (" +
               PrintableName(entries[static_cast<std::size_t>(check.other)].name) + ")";
    case Problem::kUnreadable:
        return "its bytes cannot be read";
    }
    return "OK";
}

std::vector<std::string> DescribeEntryCheck(const std::vector<DirectoryEntry>& entries,
                                            std::size_t index, const EntryCheck& check)
{
    const DirectoryEntry& e = entries[index];
    std::vector<std::string> words{DescribeProblem(entries, check)};
    if (check.oddTag) {
        words.push_back("its tag is " + std::to_string(e.tag) + ", where the builder writes " +
                        std::to_string(kEntryTag));
    }
    if (check.oddSizeCopy) {
        words.push_back("its size is " + std::to_string(e.size) +
                        " but the copy of the size says " + std::to_string(e.sizeCopy));
    }
    if (check.nameTail) {
        words.emplace_back("bytes other than NUL follow its name in the name field");
    }
    if (check.ahead >= 0) {
        words.push_back("out of directory order: its bytes precede entry " +
                        std::to_string(check.ahead + 1) + "'s (" +
                        PrintableName(entries[static_cast<std::size_t>(check.ahead)].name) + ")");
    }
    return words;
}

bool CheckArchive(const Archive& archive, CheckReport* report, const CheckWatch* watch,
                  const Progress* progress, Error* error)
{
    const std::vector<DirectoryEntry>& entries = archive.GetEntries();
    const std::int64_t length = archive.GetLength();
    const std::int64_t dataStart = DirectoryEnd(static_cast<std::int64_t>(entries.size()));
    const std::vector<int> repeated = FindRepeats(
        entries.size(), [&entries](int i) { return entries[static_cast<std::size_t>(i)].name; });
    Layout layout = FindLayout(entries, dataStart, length);
    *report = CheckReport{};
    report->negativeCount = archive.GetRecordedCount() < 0;
    report->problems = report->negativeCount ? 1 : 0;
    report->gaps = std::move(layout.gaps);
    report->looseBytes = layout.loose;
    report->notes = static_cast<int>(report->gaps.size());
    report->entries.reserve(entries.size());
    std::vector<unsigned char> buffer(kCheckPiece);
    auto told = [watch, report](std::size_t i, bool done) {
        return watch == nullptr || watch->entry == nullptr ||
               watch->entry(watch->context, *report, i, done);
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!told(i, false)) {
            return Fail(error, ErrorKind::kStopped, archive.GetPath().c_str());
        }
        const DirectoryEntry& e = entries[i];
        EntryCheck check = NoteEntry(entries, i, layout);
        check.problem = GetFieldProblem(e, dataStart, length);
        if (check.problem == Problem::kNone && repeated[i] >= 0) {
            check.problem = Problem::kRepeatedName;
            check.other = repeated[i];
        } else if (check.problem == Problem::kNone && layout.shared[i] >= 0) {
            check.problem = Problem::kSharedBytes;
            check.other = layout.shared[i];
        } else if (check.problem == Problem::kNone) {
            bool read = true;
            if (!ReadWhole(archive, e, &buffer, progress, &read)) {
                return Fail(error, ErrorKind::kStopped, archive.GetPath().c_str());
            }
            check.problem = read ? Problem::kNone : Problem::kUnreadable;
        }
        report->problems += check.problem != Problem::kNone ? 1 : 0;
        report->notes += (check.oddTag ? 1 : 0) + (check.oddSizeCopy ? 1 : 0) +
                         (check.nameTail ? 1 : 0) + (check.ahead >= 0 ? 1 : 0);
        report->entries.push_back(check);
        if (!told(i, true)) {
            return Fail(error, ErrorKind::kStopped, archive.GetPath().c_str());
        }
    }
    return true;
}

} // namespace orvik
