// Two threads of one host writing two archives at once through the core, on
// every platform: each new archive is under way while the other is, and
// both are named and put in place at the same moment.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "members.h"
#include "orvik/writer.h"

TEST(Threads, TwoThreadsWriteTwoArchivesAtOnce)
{
    // Each thread waits at the end of its last member for the other to
    // reach its own, so that both new archives are under way together and
    // are named and renamed at the same moment.
    const std::string dir = MakeScratchDir();
    const std::vector<Bytes> first = {{"ONE.BIN", Pattern(500000, 1)}, {"TWO", "2"}};
    const std::vector<Bytes> second = {{"THREE.BIN", Pattern(300000, 2)}, {"FOUR", "4"}};
    const std::vector<orvik::MemberSource> a = FromMemory(first);
    const std::vector<orvik::MemberSource> b = FromMemory(second);
    struct Meeting {
        std::atomic<int>* arrived;
        int round;
        const char* last;
    };
    const auto meet = [](void* context, const orvik::ProgressEvent& event) {
        auto* m = static_cast<Meeting*>(context);
        if (event.step == orvik::Step::kEnd && std::strcmp(event.member, m->last) == 0) {
            m->arrived->fetch_add(1);
            while (m->arrived->load() < 2 * m->round) {
                std::this_thread::yield();
            }
        }
        return true;
    };
    std::atomic<int> arrived{0};
    for (int round = 1; round <= 20; ++round) {
        const std::string pathA = dir + "/A.DAT";
        const std::string pathB = dir + "/B.DAT";
        Meeting ma{&arrived, round, "TWO"};
        Meeting mb{&arrived, round, "FOUR"};
        const orvik::Progress pa{meet, &ma};
        const orvik::Progress pb{meet, &mb};
        orvik::Error ea;
        orvik::Error eb;
        bool builtA = false;
        bool builtB = false;
        // Even rounds update what the odd ones built.
        std::thread ta([&] {
            builtA = round % 2 == 1
                         ? orvik::BuildArchive(pathA.c_str(), a.data(), a.size(), &pa, &ea)
                         : orvik::UpdateArchive(pathA.c_str(), a.data(), a.size(), &pa, &ea);
        });
        std::thread tb([&] {
            builtB = round % 2 == 1
                         ? orvik::BuildArchive(pathB.c_str(), b.data(), b.size(), &pb, &eb)
                         : orvik::UpdateArchive(pathB.c_str(), b.data(), b.size(), &pb, &eb);
        });
        ta.join();
        tb.join();
        ASSERT_TRUE(builtA) << round << ": " << ea.subject;
        ASSERT_TRUE(builtB) << round << ": " << eb.subject;
        EXPECT_TRUE(ReadFile(pathA) == BuildArchive({{"ONE.BIN", first[0].bytes}, {"TWO", "2"}}))
            << round;
        EXPECT_TRUE(ReadFile(pathB) ==
                    BuildArchive({{"THREE.BIN", second[0].bytes}, {"FOUR", "4"}}))
            << round;
        EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"A.DAT", "B.DAT"})) << round;
    }
}
