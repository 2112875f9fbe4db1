// The table builder and the lookup by name.
#include "table.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iterator>
#include <random>

#include "files.h"
#include "orvik/reader.h"

// Four bytes of a padded name as one word of its hash, low byte first.
static std::uint32_t Uint32Of(const unsigned char* b)
{
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8U |
           static_cast<std::uint32_t>(b[2]) << 16U | static_cast<std::uint32_t>(b[3]) << 24U;
}

// A name as the table holds it: its bytes, then NUL bytes up to 16, of
// which the first 14 are compared.
using PaddedName = unsigned char[16];

static void PadName(const char* name, std::size_t length, PaddedName& padded)
{
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, name, length);
}

// The slot where the search for `padded` begins. The name is four 32-bit
// words, hashed by NH (the hash UMAC is built on): for a key drawn at
// random two names collide with a chance of about 2^-32 however they were
// chosen.
static std::size_t FirstSlot(const MemberTable& table, const PaddedName& padded)
{
    std::uint32_t word[4];
    for (std::size_t i = 0; i < 4; ++i) {
        word[i] = Uint32Of(padded + 4 * i) + table.key[i];
    }
    std::uint64_t hash = std::uint64_t{word[0]} * word[1] + std::uint64_t{word[2]} * word[3];
    // NH's low bits are weak and names differ in a few bytes: a bijective
    // mix (MurmurHash3's finaliser) spreads every bit over the high ones,
    // which pick the slot, and keeps NH's bound on collisions.
    hash ^= hash >> 33U;
    hash *= 0xFF51AFD7ED558CCDULL;
    hash ^= hash >> 33U;
    // The hash's high half scaled to the number of slots, without a division.
    return static_cast<std::size_t>(((hash >> 32U) * table.slots.size()) >> 32U);
}

// The slot that holds the name `padded`, or the free slot where its search
// ended. Every name in the table is padded with NUL bytes too, so that
// comparing the whole field is comparing the names byte for byte.
static std::size_t FindSlot(const MemberTable& table, const PaddedName& padded)
{
    const std::size_t count = table.slots.size();
    std::size_t at = FirstSlot(table, padded);
    while (table.slots[at] != kNoMember && std::memcmp(table.entries[table.slots[at]].name, padded,
                                                       sizeof(TableEntry::name)) != 0) {
        at = at + 1 == count ? 0 : at + 1;
    }
    return at;
}

// A fresh key for the table's hash; where the system has no source of
// random numbers, one from the clock, which still differs from run to run.
static void DrawKey(MemberTable* table)
{
    try {
        std::random_device source;
        for (std::uint32_t& k : table->key) {
            k = source();
        }
    } catch (const std::exception&) {
        const auto now =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::seed_seq sequence{static_cast<std::uint32_t>(now),
                               static_cast<std::uint32_t>(now >> 32U)};
        sequence.generate(std::begin(table->key), std::end(table->key));
    }
}

// The mount's own descriptor as the core reads an archive: at positions,
// so that the stream never moves.
static int ReadStream(void* context, std::int64_t offset, unsigned char* buffer, std::size_t count,
                      std::size_t* got)
{
    errno = 0;
    *got = ReadAt(static_cast<std::FILE*>(context), offset, buffer, count);
    return *got < count ? errno : 0;
}

static int MeasureStream(void* context, std::int64_t* length)
{
    return GetStreamLength(static_cast<std::FILE*>(context), length) ? 0 : errno;
}

bool BuildTable(std::FILE* archive, const char* path, MemberTable* table, orvik::Error* error)
{
    table->entries.clear();
    table->slots.clear();
    // The core reads and proves the directory, holding no lock of its own.
    orvik::Archive read;
    if (!read.OpenReader(orvik::ByteReader{ReadStream, MeasureStream, archive}, -1, path, error)) {
        return false;
    }
    const std::vector<orvik::DirectoryEntry>& entries = read.GetEntries();
    const std::size_t total = entries.size();
    if (total == 0) {
        return true;
    }
    // The entries that can be shown, in directory order; of those that
    // share a name, the first is the one shown.
    std::vector<orvik::DirectoryEntry> shown;
    shown.reserve(total);
    for (const orvik::DirectoryEntry& entry : entries) {
        if (!orvik::HasNegativeField(entry) && orvik::IsPlainFileName(entry.name)) {
            shown.push_back(entry);
        }
    }
    std::vector<bool> first(shown.size(), false);
    for (const std::size_t at : orvik::FindFirstOfEachName(shown.data(), shown.size())) {
        first[at] = true;
    }
    DrawKey(table);
    table->entries.reserve(shown.size());
    // Half as many slots again as entries: searches stay short, and one
    // slot is always free, which ends every search.
    table->slots.assign(total + total / 2 + 1, kNoMember);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (!first[i]) {
            continue;
        }
        // NUL bytes after the name, whatever the field held there.
        PaddedName padded;
        PadName(shown[i].name, std::strlen(shown[i].name), padded);
        table->slots[FindSlot(*table, padded)] = static_cast<std::uint16_t>(table->entries.size());
        TableEntry member{};
        std::memcpy(member.name, padded, sizeof member.name);
        member.size = shown[i].size;
        member.offset = shown[i].offset;
        table->entries.push_back(member);
    }
    return true;
}

int LookUpMember(const MemberTable& table, const char* name)
{
    const std::size_t length = strnlen(name, orvik::kNameFieldSize + 1);
    if (length > static_cast<std::size_t>(orvik::kNameFieldSize) || table.slots.empty()) {
        return -1;
    }
    PaddedName padded;
    PadName(name, length, padded);
    const std::uint16_t at = table.slots[FindSlot(table, padded)];
    return at == kNoMember ? -1 : static_cast<int>(at);
}
