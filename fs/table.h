// The table a mount serves: the archive's directory read once, reduced to the
// entries that can be shown as files, with a lookup by name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "orvik/error.h"
#include "orvik/format.h"

// One member as the mount shows it: a name extraction would accept, and a
// size and offset that are not negative.
struct TableEntry {
    char name[orvik::kNameFieldSize + 1];
    std::int32_t size;
    std::int32_t offset;
};

// The shown entries in directory order, and the lookup's hash table: for
// each name, its position in `entries` in the slot its hash picks or in the
// first free one after it (kNoMember marks a free slot). The hash is keyed
// by `key`, drawn afresh for every table, so that no archive can be made
// whose names all meet in one run of slots.
struct MemberTable {
    std::vector<TableEntry> entries;
    std::vector<std::uint16_t> slots;
    std::uint32_t key[4];
};

// A free slot: the count is signed, so there are at most 32767 entries and
// no position reaches it.
constexpr std::uint16_t kNoMember = 0xFFFF;

// Reads the directory of `archive` by the core's reader of an archive
// (orvik::Archive::OpenReader), at positions, so that the stream stays where
// it is, and fills `table` with the entries whose name
// orvik::IsPlainFileName accepts and that have no negative field
// (orvik::HasNegativeField); of those that share a name, only the first
// (orvik::FindFirstOfEachName). A directory cut short is kRead with `path`,
// and false. Cheap to call again on the same or a new stream.
[[nodiscard]] bool BuildTable(std::FILE* archive, const char* path, MemberTable* table,
                              orvik::Error* error);

// The position in table.entries of the entry named exactly `name` (byte for
// byte), found through the hash table without walking the entries; -1 when
// there is none.
int LookUpMember(const MemberTable& table, const char* name);
