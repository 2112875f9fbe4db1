// The table builder and the lookup by name.
#include "table.h"

#include "names.h"
#include "orvik/reader.h"

#include <algorithm>
#include <cstring>

bool BuildTable(std::FILE* archive, const char* path, MemberTable* table, orvik::Error* error)
{
    table->entries.clear();
    table->byName.clear();
    // The count is signed: 0x8000 and up mean no entries, so there are at
    // most 32767 and every position fits the index's 16 bits.
    std::int16_t count = 0;
    if (!orvik::ReadEntryCount(archive, path, &count, error)) {
        return false;
    }
    std::vector<TableEntry> shown;
    shown.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    orvik::DirectoryEntry entry{};
    for (int i = 0; i < count; ++i) {
        if (!orvik::ReadEntry(archive, path, &entry, error)) {
            return false;
        }
        if (orvik::CheckBounds(entry, 0, 0) == orvik::Bounds::kNegative ||
            !orvik::IsPlainFileName(entry.name)) {
            continue;
        }
        TableEntry shownEntry{};
        std::memcpy(shownEntry.name, entry.name, sizeof shownEntry.name);
        shownEntry.size = entry.size;
        shownEntry.offset = entry.offset;
        shown.push_back(shownEntry);
    }
    const std::vector<std::uint16_t> first = orvik::IndexFirstOfEachName<std::uint16_t>(
        shown.size(), [&shown](std::uint16_t i) { return shown[i].name; });
    std::vector<bool> kept(shown.size(), false);
    for (const std::uint16_t i : first) {
        kept[i] = true;
    }
    // Positions in the kept entries, which keep their directory order; they
    // are moved down in place, so that the table is never held twice.
    std::vector<std::uint16_t> renumbered(shown.size(), 0);
    std::size_t keptCount = 0;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (kept[i]) {
            renumbered[i] = static_cast<std::uint16_t>(keptCount);
            shown[keptCount++] = shown[i];
        }
    }
    shown.resize(keptCount);
    table->entries.swap(shown);
    table->byName.reserve(table->entries.size());
    for (const std::uint16_t i : first) {
        table->byName.push_back(renumbered[i]);
    }
    return true;
}

int LookUpMember(const MemberTable& table, const char* name)
{
    return static_cast<int>(orvik::LookUpIndexed(
        table.byName, name, [&table](std::uint16_t i) { return table.entries[i].name; }));
}
