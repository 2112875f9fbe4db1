// The table a mount serves, built from directory bytes: which entries it
// shows, in which order, and the lookup by name.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "table.h"

// The table of `bytes`, read from a temporary file as a mount reads it.
static MemberTable TableOf(const std::string& bytes)
{
    const std::string path = MakeScratchDir() + "/T.DAT";
    WriteFile(path, bytes);
    std::FILE* archive = std::fopen(path.c_str(), "rb");
    EXPECT_NE(archive, nullptr);
    MemberTable table;
    orvik::Error error;
    EXPECT_TRUE(BuildTable(archive, path.c_str(), &table, &error)) << error.subject;
    static_cast<void>(std::fclose(archive));
    return table;
}

static std::string Describe(const MemberTable& table)
{
    std::string text;
    for (const TableEntry& e : table.entries) {
        text += std::string(e.name) + " " + std::to_string(e.size) + " " +
                std::to_string(e.offset) + "\n";
    }
    return text;
}

TEST(Table, ShowsThePlainFirstEntriesInDirectoryOrder)
{
    const std::vector<std::string> entries = {
        Entry(3, "B.TXT", 400),
        Entry(1, "", 400),
        Entry(1, ".", 400),
        Entry(1, "..", 400),
        Entry(1, "a/b", 400),
        Entry(1, "a\\b", 400),
        Entry(1, "c:d", 400),
        Entry(1, std::string("x\x01y"), 400),
        Entry(1, std::string("z\x7f"), 400),
        Entry(-1, "NEG.SIZ", 400),
        Entry(1, "NEG.OFF", -5),
        Entry(9, "B.TXT", 500),
        Entry(0, "EMPTY", 0),
        Entry(7, "ABCDEFGHIJKLM", 2000000000),
        Entry(2, "A.TXT", 401),
        Entry(1, "NEG.SIZ", 402),
    };
    std::string bytes = Le16(static_cast<std::int16_t>(entries.size()));
    for (const std::string& e : entries) {
        bytes += e;
    }
    const MemberTable table = TableOf(bytes);
    // A refused or negative entry does not hide a later one of its name.
    EXPECT_EQ(Describe(table), "B.TXT 3 400\n"
                               "EMPTY 0 0\n"
                               "ABCDEFGHIJKLM 7 2000000000\n"
                               "A.TXT 2 401\n"
                               "NEG.SIZ 1 402\n");
    for (std::size_t i = 0; i < table.entries.size(); ++i) {
        EXPECT_EQ(LookUpMember(table, table.entries[i].name), static_cast<int>(i));
    }
    for (const char* missing : {"", ".", "a/b", "NEG.OFF", "A.TX", "A.TXTX", "b.txt", "ZZZ"}) {
        EXPECT_EQ(LookUpMember(table, missing), -1) << missing;
    }
}

TEST(Table, CountsOfNoEntries)
{
    for (const std::int16_t count : {std::int16_t{0}, std::int16_t{-1}, std::int16_t{-32768}}) {
        const MemberTable table = TableOf(Le16(count) + Entry(1, "A", 0));
        EXPECT_TRUE(table.entries.empty()) << count;
        EXPECT_EQ(LookUpMember(table, "A"), -1) << count;
    }
}

// The largest directory there is: every name found at its own position,
// which a 16-bit index must still reach.
TEST(Table, LargestDirectoryFindsEveryName)
{
    const int count = 32767;
    std::string bytes = Le16(static_cast<std::int16_t>(count));
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        // Out of sorted order, so the index has work to do.
        names.push_back("M" + std::to_string((i * 7919) % count) + ".BIN");
        bytes += Entry(i, names.back(), i);
    }
    const MemberTable table = TableOf(bytes);
    ASSERT_EQ(table.entries.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(LookUpMember(table, names[static_cast<std::size_t>(i)].c_str()), i);
        ASSERT_EQ(table.entries[static_cast<std::size_t>(i)].size, i);
    }
}

// Repeated names among the most entries there are: each name is found at
// its first entry, whatever hides behind it, and one name given by every
// entry is one member.
TEST(Table, LargestDirectoryKeepsTheFirstOfEachName)
{
    const int count = 32767;
    std::string repeated = Le16(static_cast<std::int16_t>(count));
    std::string same = repeated;
    for (int i = 0; i < count; ++i) {
        // Every name three times, the later ones spread through the rest.
        repeated += Entry(i, "R" + std::to_string((i * 7919) % (count / 3 + 1)), i);
        same += Entry(i, "SAME", i);
    }
    const MemberTable table = TableOf(repeated);
    ASSERT_EQ(table.entries.size(), static_cast<std::size_t>(count / 3 + 1));
    std::vector<int> firstOf(count / 3 + 1, -1);
    std::size_t shown = 0;
    for (int i = 0; i < count; ++i) {
        const int name = (i * 7919) % (count / 3 + 1);
        if (firstOf[static_cast<std::size_t>(name)] >= 0) {
            continue;
        }
        firstOf[static_cast<std::size_t>(name)] = i;
        const TableEntry& entry = table.entries[shown];
        ASSERT_EQ(entry.size, i);
        ASSERT_EQ(LookUpMember(table, entry.name), static_cast<int>(shown));
        ++shown;
    }
    const MemberTable one = TableOf(same);
    EXPECT_EQ(Describe(one), "SAME 0 0\n");
    EXPECT_EQ(LookUpMember(one, "SAME"), 0);
    EXPECT_EQ(LookUpMember(one, "SAM"), -1);
}

// The directory is read many entries at a time: one cut short anywhere, at
// the end of a read or within one, is "Can't read" with the archive's path,
// and leaves no table.
TEST(Table, DirectoryCutShortIsAReadError)
{
    const int count = 5000;
    std::string bytes = Le16(static_cast<std::int16_t>(count));
    for (int i = 0; i < count; ++i) {
        bytes += Entry(1, "M" + std::to_string(i), 0);
    }
    const std::string path = MakeScratchDir() + "/T.DAT";
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{28},
          std::size_t{2 + 27 * 2048}, std::size_t{2 + 27 * 2048 + 13}, std::size_t{2 + 27 * 4096},
          bytes.size() - 1}) {
        WriteFile(path, bytes.substr(0, length));
        std::FILE* archive = std::fopen(path.c_str(), "rb");
        ASSERT_NE(archive, nullptr);
        MemberTable table;
        table.entries.push_back(TableEntry{"OLD", 1, 0});
        orvik::Error error;
        EXPECT_FALSE(BuildTable(archive, path.c_str(), &table, &error)) << length;
        EXPECT_EQ(error.kind, orvik::ErrorKind::kRead) << length;
        EXPECT_EQ(error.subject, path) << length;
        EXPECT_EQ(error.systemError, 0) << length;
        EXPECT_TRUE(table.entries.empty()) << length;
        EXPECT_EQ(LookUpMember(table, "M0"), -1) << length;
        static_cast<void>(std::fclose(archive));
    }
    EXPECT_EQ(TableOf(bytes).entries.size(), static_cast<std::size_t>(count));
}

// Every search of the hash table ends at a free slot: in tables of one to
// a few members, no name that is not there is found. A search that never
// ends fails the test after ten seconds, and spins on in its own thread,
// over a table left for it, until the test program ends.
TEST(Table, EverySearchForAMissingNameEnds)
{
    for (int count = 1; count <= 4; ++count) {
        std::string bytes = Le16(static_cast<std::int16_t>(count));
        for (int i = 0; i < count; ++i) {
            bytes += Entry(1, "M" + std::to_string(i), 0);
        }
        auto* table = new MemberTable(TableOf(bytes));
        auto found = std::make_shared<std::atomic<int>>(-2);
        std::thread search([table, found] {
            int any = -1;
            for (const char* missing : {"", "M", "MISSING", "M9", "m0", "M0M"}) {
                any = std::max(any, LookUpMember(*table, missing));
            }
            *found = any;
        });
        for (int i = 0; i < 10000 && *found == -2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (*found == -2) {
            search.detach();
            ADD_FAILURE() << count << " members: a search for a missing name never ended";
            return;
        }
        search.join();
        EXPECT_EQ(*found, -1) << count << " members";
        delete table;
    }
}
