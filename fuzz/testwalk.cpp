// The test walk of orvikpak /t: on every input whose directory is whole, it
// prints for each entry exactly the verdict an independent reading of the
// bytes gives, then the count line, and returns the number of problems.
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

// Every verdict, the count line, and the number of problems, found by
// comparing each entry with every earlier one.
static std::string Expected(const std::vector<RefEntry>& entries, std::size_t size, int* problems)
{
    const std::int64_t length = static_cast<std::int64_t>(size);
    const std::int64_t data = 2 + 27 * static_cast<std::int64_t>(entries.size());
    const auto holds = [&](const RefEntry& e) {
        return e.size > 0 && e.offset >= data && std::int64_t{e.offset} + e.size <= length;
    };
    std::vector<bool> owned(size, false);
    std::string text;
    *problems = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RefEntry& e = entries[i];
        const std::int64_t end = std::int64_t{e.offset} + e.size;
        std::string verdict = "OK";
        int repeat = -1;
        int shared = -1;
        for (std::size_t j = 0; j < i; ++j) {
            const RefEntry& o = entries[j];
            if (repeat < 0 && o.name == e.name) {
                repeat = static_cast<int>(j);
            }
            if (shared < 0 && holds(e) && holds(o) && o.offset < end &&
                e.offset < std::int64_t{o.offset} + o.size) {
                shared = static_cast<int>(j);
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
        if (holds(e)) {
            std::fill(owned.begin() + e.offset, owned.begin() + end, true);
        }
        *problems += verdict == "OK" ? 0 : 1;
        const std::string shown = RefShown(e.name);
        text += "Testing " + std::string(shown.size() < 13 ? 13 - shown.size() : 0, ' ') + shown +
                " ... " + verdict + "\n";
    }
    const std::int64_t loose =
        std::count(owned.begin() + std::min<std::int64_t>(data, length), owned.end(), false);
    return text + Counted(static_cast<long long>(entries.size()), "entry", "entries") +
           " tested, " + Counted(*problems, "problem", "problems") + " found, " +
           Counted(loose, "byte", "bytes") + " in no entry\n";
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
    const std::string expected = Expected(entries, size, &problems);

    // The walk opens the archive by name, as the program does: the input's
    // own descriptor, under /proc.
    std::FILE* input = OpenInput(data, size);
    const std::string path = "/proc/self/fd/" + std::to_string(fileno(input));
    BeginCapture();
    try {
        const int found = TestArchive(path.c_str());
        Expect(found == problems, "the walk counted another number of problems");
    } catch (const ProcessEnd&) {
        Fail("the walk of a whole directory ended with a report: " + EndCapture());
    }
    const std::string got = EndCapture();
    if (got != expected) {
        Fail("the walk printed:\n" + got + "where its reading calls for:\n" + expected);
    }
    static_cast<void>(std::fclose(input));
    return 0;
}
