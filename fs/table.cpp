// The table builder and the lookup by name.
#include "table.h"

#include <algorithm>
#include <cstring>

static bool NameLess(const TableEntry& a, const TableEntry& b)
{
    return std::strcmp(a.name, b.name) < 0;
}

void BuildTable(std::FILE* archive, const char* path, MemberTable* table)
{
    table->entries.clear();
    table->byName.clear();
    // The count is signed: 0x8000 and up mean no entries, so there are at
    // most 32767 and every position fits the index's 16 bits.
    const std::int16_t count = ReadEntryCount(archive, path);
    std::vector<TableEntry> shown;
    shown.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    orvik::DirectoryEntry entry{};
    for (int i = 0; i < count; ++i) {
        ReadEntry(archive, path, &entry);
        if (entry.size < 0 || entry.offset < 0 || !orvik::IsPlainFileName(entry.name)) {
            continue;
        }
        TableEntry shownEntry{};
        std::memcpy(shownEntry.name, entry.name, sizeof shownEntry.name);
        shownEntry.size = entry.size;
        shownEntry.offset = entry.offset;
        shown.push_back(shownEntry);
    }
    // A stable sort keeps the entries of one name in directory order, so the
    // first of each run is the one /s would extract.
    std::vector<std::uint16_t> order(shown.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = static_cast<std::uint16_t>(i);
    }
    std::stable_sort(order.begin(), order.end(), [&shown](std::uint16_t a, std::uint16_t b) {
        return NameLess(shown[a], shown[b]);
    });
    std::vector<bool> kept(shown.size(), false);
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i == 0 || NameLess(shown[order[i - 1]], shown[order[i]])) {
            kept[order[i]] = true;
        }
    }
    // Positions in the kept entries, which keep their directory order.
    std::vector<std::uint16_t> renumbered(shown.size(), 0);
    table->entries.reserve(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (kept[i]) {
            renumbered[i] = static_cast<std::uint16_t>(table->entries.size());
            table->entries.push_back(shown[i]);
        }
    }
    table->byName.reserve(table->entries.size());
    for (const std::uint16_t i : order) {
        if (kept[i]) {
            table->byName.push_back(renumbered[i]);
        }
    }
}

int LookUpMember(const MemberTable& table, const char* name)
{
    const auto at = std::lower_bound(table.byName.begin(), table.byName.end(), name,
                                     [&table](std::uint16_t i, const char* wanted) {
                                         return std::strcmp(table.entries[i].name, wanted) < 0;
                                     });
    if (at == table.byName.end() || std::strcmp(table.entries[*at].name, name) != 0) {
        return -1;
    }
    return *at;
}
