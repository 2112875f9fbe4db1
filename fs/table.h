// The table a mount serves: the archive's directory read once, reduced to the
// entries that can be shown as files, with a lookup by name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "orvik/archive.h"

// One member as the mount shows it: a name extraction would accept, and a
// size and offset that are not negative.
struct TableEntry {
    char name[orvik::kNameFieldSize + 1];
    std::int32_t size;
    std::int32_t offset;
};

// The shown entries in directory order, and their positions in `entries`
// sorted by name (byte for byte), which the lookup searches.
struct MemberTable {
    std::vector<TableEntry> entries;
    std::vector<std::uint16_t> byName;
};

// Walks the directory of `archive` from its start (ReadEntryCount, then
// ReadEntry for each entry the count promises) and fills `table` with the
// entries whose name orvik::IsPlainFileName accepts and whose size and offset are
// not negative; of the entries that share a name only the first is kept. A
// directory cut short is kRead with `path`, and false.
[[nodiscard]] bool BuildTable(std::FILE* archive, const char* path, MemberTable* table,
                              orvik::Error* error);

// The position in table.entries of the entry named exactly `name`, found in
// the sorted index without walking the table; -1 when there is none.
int LookUpMember(const MemberTable& table, const char* name);
