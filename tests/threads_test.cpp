// Many threads reading one archive handle at once, each member and range
// compared with the archive's bytes: on every platform, and under
// ThreadSanitizer in CI.
#include <cstddef>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "orvik/reader.h"

// Builds 40 patterned members into an archive, opens it once, and has eight threads look up and
// read random slices through that one object with no lock. `members` holds the expected bytes and
// is only read once the threads start. Mismatches are tallied per thread and judged after the
// joins.
TEST(Threads, ManyThreadsReadOneHandle)
{
    std::vector<Member> members;
    std::mt19937 random(17);
    for (int i = 0; i < 40; ++i) {
        members.push_back({"M" + std::to_string(i) + ".BIN",
                           Pattern(std::uniform_int_distribution<std::size_t>(0, 70000)(random),
                                   static_cast<unsigned>(i) + 1U)});
    }
    const std::string dir = MakeScratchDir();
    WriteFile(dir + "/T.DAT", BuildArchive(members));
    orvik::Archive archive;
    orvik::Error error;
    ASSERT_TRUE(archive.Open((dir + "/T.DAT").c_str(), &error));

    // One element per thread: distinct ints may be written concurrently without a race.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8U; ++t) {
        // `t` is captured by value because the loop changes it while threads run.
        threads.emplace_back([&archive, &members, &wrong, t] {
            std::mt19937 own(t + 100U);
            for (int round = 0; round < 300; ++round) {
                const auto m = std::uniform_int_distribution<std::size_t>(0, 39)(own);
                const std::string& want = members[m].bytes;
                const orvik::DirectoryEntry* e = archive.Find(members[m].name.c_str(), nullptr);
                const auto from = std::uniform_int_distribution<std::size_t>(0, want.size())(own);
                // Keeps the range inside the member: with 100 bytes and `from` 60, `count` is 0 to
                // 40; `from` at the end leaves 0.
                const auto count =
                    std::uniform_int_distribution<std::size_t>(0, want.size() - from)(own);
                std::vector<unsigned char> got(count);
                if (e == nullptr ||
                    !archive.ReadRange(*e, static_cast<std::int64_t>(from), got.data(), count,
                                       nullptr) ||
                    std::string(got.begin(), got.end()) != want.substr(from, count)) {
                    ++wrong[t];
                }
            }
        });
    }
    // Joining makes every tally visible before the comparison.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}
