// The table a mount serves. On every input the builder either reads the
// whole directory the count promises and shows exactly the entries of a
// plain name and non-negative size and offset, the first of each name, in
// directory order, each found by its name and nothing else found; or the
// input ends first and the report is "Can't read" with the archive's path.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "table.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    PrepareHarness(false);
    return 0;
}

static void CheckTable(const MemberTable& table, const std::uint8_t* data, std::size_t size)
{
    std::vector<RefEntry> want;
    std::map<std::string, int> first;
    std::vector<std::string> names;
    const std::int16_t count = RefCount(data, size);
    for (int i = 0; i < count; ++i) {
        const RefEntry e = RefEntryAt(data, size, i);
        names.push_back(e.name);
        if (e.size >= 0 && e.offset >= 0 && RefPlain(e.name) && first.count(e.name) == 0) {
            first[e.name] = static_cast<int>(want.size());
            want.push_back(e);
        }
    }
    Expect(table.entries.size() == want.size(), "the table shows another number of entries");
    std::size_t used = 0;
    for (const std::uint16_t slot : table.slots) {
        used += slot != kNoMember ? 1 : 0;
    }
    Expect(used == want.size(), "the hash table holds another number of entries");
    for (std::size_t i = 0; i < want.size(); ++i) {
        const TableEntry& got = table.entries[i];
        if (want[i].name != got.name || got.size != want[i].size || got.offset != want[i].offset) {
            Fail("entry " + std::to_string(i) + " of the table is not the one it should show");
        }
    }
    // The name from the input's last bytes is usually in no entry.
    const std::size_t tail = size < 13 ? size : 13;
    const char* last = reinterpret_cast<const char*>(data + size - tail);
    names.emplace_back(last, strnlen(last, tail));
    names.emplace_back("");
    for (const std::string& name : names) {
        const auto it = first.find(name);
        const int expected = it == first.end() ? -1 : it->second;
        if (LookUpMember(table, name.c_str()) != expected) {
            Fail("the lookup of \"" + name + "\" found another entry");
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* archive = OpenInput(data, size);
    const std::int16_t count = RefCount(data, size);
    const std::size_t end = 2 + 27 * static_cast<std::size_t>(count > 0 ? count : 0);
    MemberTable table;
    BeginCapture();
    orvik::Error error;
    const bool built = BuildTable(archive, kInputPath, &table, &error);
    Expect(EndCapture().empty(), "building the table printed something");
    if (built) {
        Expect(size >= end, "a directory cut short built a table");
        CheckTable(table, data, size);
    } else {
        Expect(size < end, "a whole directory was found short");
        if (error.kind != orvik::ErrorKind::kRead || error.subject != kInputPath) {
            Fail("a short directory was returned as: " + Reported(error));
        }
    }
    static_cast<void>(std::fclose(archive));
    return 0;
}
