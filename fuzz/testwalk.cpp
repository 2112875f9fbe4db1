// The test walk of orvikpak /t: on every input whose directory is whole, it
// prints for each entry exactly the verdict and the notes an independent
// reading of the bytes gives, then the count line, and returns the number of problems.
// An input whose directory is cut is refused by OpenArchive before the walk;
// the walk harness and the tests cover that report, so such inputs are
// skipped here.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fatal.h"
#include "manage.h"
#include "support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    PrepareHarness(false);
    return 0;
}

static std::string Counted(long long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A little-endian field of the entry `index`, whose 27 bytes are present.
static std::uint32_t FieldAt(const std::uint8_t* data, int index, int at, int bytes)
{
    const std::size_t start =
        2 + 27 * static_cast<std::size_t>(index) + static_cast<std::size_t>(at);
    std::uint32_t value = 0;
    for (int b = bytes - 1; b >= 0; --b) {
        value = value << 8U | data[start + static_cast<std::size_t>(b)];
    }
    return value;
}

static std::string NoteLine(const std::string& text)
{
    return "  note: " + text + "\n";
}

// The note of the `end - begin` bytes no entry holds from `begin` on.
static std::string GapNote(std::int64_t begin, std::int64_t end, const std::string& after)
{
    const std::int64_t bytes = end - begin;
    if (bytes == 1) {
        return NoteLine("1 byte in no entry after " + after + " (offset " + std::to_string(begin) +
                        ")");
    }
    return NoteLine(std::to_string(bytes) + " bytes in no entry after " + after + " (offsets " +
                    std::to_string(begin) + " to " + std::to_string(end - 1) + ")");
}

// Every verdict and note, the count line, and the number of problems, found
// by comparing each entry with every earlier one and each byte with every
// entry.
static std::string Expected(const std::uint8_t* bytes, std::int16_t count,
                            const std::vector<RefEntry>& entries, std::size_t size, int* problems)
{
    const std::int64_t length = static_cast<std::int64_t>(size);
    const std::int64_t data = 2 + 27 * static_cast<std::int64_t>(entries.size());
    const auto holds = [&](const RefEntry& e) {
        return e.size > 0 && e.offset >= data && std::int64_t{e.offset} + e.size <= length;
    };
    const auto ends = [](const RefEntry& e) { return std::int64_t{e.offset} + e.size; };
    std::vector<bool> owned(size, false);
    for (const RefEntry& e : entries) {
        if (holds(e)) {
            std::fill(owned.begin() + e.offset, owned.begin() + ends(e), true);
        }
    }
    // Each run of bytes no entry holds, by where it begins.
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
    for (std::int64_t at = std::min(data, length); at < length; ++at) {
        if (owned[static_cast<std::size_t>(at)]) {
            continue;
        }
        std::int64_t stop = at;
        while (stop < length && !owned[static_cast<std::size_t>(stop)]) {
            ++stop;
        }
        gaps.emplace_back(at, stop);
        at = stop;
    }
    // The entry a gap follows: of the entries ending where it begins, the
    // one with the lowest offset, the first of those in the directory; -1
    // for the directory's (or the count's) end.
    const auto follows = [&](std::int64_t begin) {
        int owner = -1;
        for (std::size_t j = 0; j < entries.size(); ++j) {
            const RefEntry& o = entries[j];
            if (holds(o) && ends(o) == begin &&
                (owner < 0 || o.offset < entries[static_cast<std::size_t>(owner)].offset)) {
                owner = static_cast<int>(j);
            }
        }
        return owner;
    };
    std::string text;
    *problems = 0;
    int notes = 0;
    if (count < 0) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "The count is %d (0x%04X): a negative count means no entries\n", count,
                      static_cast<unsigned>(static_cast<std::uint16_t>(count)));
        text += line;
        ++*problems;
    }
    for (const auto& gap : gaps) {
        if (follows(gap.first) < 0) {
            text += GapNote(gap.first, gap.second, count > 0 ? "the directory" : "the count");
            ++notes;
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RefEntry& e = entries[i];
        const std::int64_t end = ends(e);
        std::string verdict = "OK";
        int repeat = -1;
        int shared = -1;
        int ahead = -1;
        for (std::size_t j = 0; j < i; ++j) {
            const RefEntry& o = entries[j];
            if (repeat < 0 && o.name == e.name) {
                repeat = static_cast<int>(j);
            }
            if (shared < 0 && holds(e) && holds(o) && o.offset < end &&
                e.offset < std::int64_t{o.offset} + o.size) {
                shared = static_cast<int>(j);
            }
            if (ahead < 0 && holds(e) && holds(o) && o.offset > e.offset) {
                ahead = static_cast<int>(j);
            }
        }
        if (!RefPlain(e.name)) {
            verdict = "its name cannot be a file name";
        } else if (e.size < 0 || e.offset < 0) {
            verdict = "negative size or offset";
        } else if (e.size > 0 && end > length) {
            verdict = "its bytes run past the end of the archive";
        } else if (e.size > 0 && e.offset < data) {
            verdict = "its bytes lie in the count or the directory";
        } else if (repeat >= 0) {
            verdict = "name already used by entry " + std::to_string(repeat + 1);
        } else if (shared >= 0) {
            verdict = "shares bytes with entry " + std::to_string(shared + 1) + " (" +
                      RefShown(entries[static_cast<std::size_t>(shared)].name) + ")";
        }
        *problems += verdict == "OK" ? 0 : 1;
        const std::string shown = RefShown(e.name);
        text += "Testing " + std::string(shown.size() < 13 ? 13 - shown.size() : 0, ' ') + shown +
                " ... " + verdict + "\n";
        const int index = static_cast<int>(i);
        const auto tag = static_cast<std::int16_t>(FieldAt(bytes, index, 0, 2));
        const auto sizeCopy = static_cast<std::int32_t>(FieldAt(bytes, index, 2, 4));
        if (tag != 5) {
            text += NoteLine("its tag is " + std::to_string(tag) + ", where the builder writes 5");
            ++notes;
        }
        if (sizeCopy != e.size) {
            text += NoteLine("its size is " + std::to_string(e.size) +
                             " but the copy of the size says " + std::to_string(sizeCopy));
            ++notes;
        }
        for (std::size_t b = e.name.size() + 1; b < 13; ++b) {
            if (bytes[2 + 27 * i + 10 + b] != 0) {
                text += NoteLine("bytes other than NUL follow its name in the name field");
                ++notes;
                break;
            }
        }
        if (ahead >= 0) {
            text += NoteLine("out of directory order: its bytes precede entry " +
                             std::to_string(ahead + 1) + "'s (" +
                             RefShown(entries[static_cast<std::size_t>(ahead)].name) + ")");
            ++notes;
        }
        for (const auto& gap : gaps) {
            if (follows(gap.first) == index) {
                text += GapNote(gap.first, gap.second, "it");
                ++notes;
            }
        }
    }
    std::int64_t loose = 0;
    for (const auto& gap : gaps) {
        loose += gap.second - gap.first;
    }
    return text + Counted(static_cast<long long>(entries.size()), "entry", "entries") +
           " tested, " + Counted(*problems, "problem", "problems") + " found, " +
           Counted(loose, "byte", "bytes") + " in no entry" +
           (notes > 0 ? ", " + Counted(notes, "note", "notes") : "") + "\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::int16_t count = RefCount(data, size);
    const std::size_t whole = 2 + 27 * static_cast<std::size_t>(count > 0 ? count : 0);
    if (size < 2 || size < whole) {
        return 0;
    }
    std::vector<RefEntry> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back(RefEntryAt(data, size, i));
    }
    int problems = 0;
    const std::string expected = Expected(data, count, entries, size, &problems);

    // The walk opens the archive by name, as the program does: the input's
    // own descriptor, under /proc.
    std::FILE* input = OpenInput(data, size);
    const std::string path = "/proc/self/fd/" + std::to_string(fileno(input));
    // A report would end the process here, which libFuzzer reports as a
    // finding: the walk of a whole directory never ends with one.
    BeginCapture();
    const int found = TestArchive(path.c_str());
    Expect(found == problems, "the walk counted another number of problems");
    const std::string got = EndCapture();
    if (got != expected) {
        Fail("the walk printed:\n" + got + "where its reading calls for:\n" + expected);
    }
    static_cast<void>(std::fclose(input));
    return 0;
}
