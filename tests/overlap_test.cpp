// Which earlier entry holds some of a member's bytes, as /t reports it,
// against the plain definition tried pair by pair, on layouts drawn at
// random and on the largest archive whose members all share their bytes.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "orvik/check.h"
#include "orvik/reader.h"

namespace {
struct Span {
    std::int32_t size;
    std::int32_t offset;
};
} // namespace

// Checks the archive of `spans` (each named after its place, so that no
// name repeats) after `data` bytes of data, and returns each entry's first
// problem's `other` where the problem is shared bytes, -1 elsewhere.
static std::vector<int> SharedOf(const std::string& dir, const std::vector<Span>& spans,
                                 std::size_t data)
{
    std::string bytes = Le16(static_cast<std::int16_t>(spans.size()));
    for (std::size_t i = 0; i < spans.size(); ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "M%05u", static_cast<unsigned>(i % 100000U));
        bytes += Entry(spans[i].size, name, spans[i].offset);
    }
    bytes += std::string(data, 'x');
    WriteFile(dir + "/O.DAT", bytes);
    orvik::Archive archive;
    EXPECT_TRUE(archive.Open((dir + "/O.DAT").c_str(), nullptr));
    orvik::CheckReport report;
    EXPECT_TRUE(orvik::CheckArchive(archive, &report, nullptr, nullptr, nullptr));
    std::vector<int> shared;
    for (const orvik::EntryCheck& check : report.entries) {
        shared.push_back(check.problem == orvik::Problem::kSharedBytes ? check.other : -1);
    }
    return shared;
}

TEST(Overlap, TheFirstEarlierEntryHoldingAByteIsNamedOnRandomLayouts)
{
    const std::string dir = MakeScratchDir();
    std::mt19937 random(20261224);
    for (int round = 0; round < 200; ++round) {
        const int count = 1 + static_cast<int>(random() % 40);
        const std::int64_t dataStart = 2 + 27 * std::int64_t{count};
        const int data = 1 + static_cast<int>(random() % 120);
        std::vector<Span> spans;
        for (int i = 0; i < count; ++i) {
            // Sizes of 0 and members past the end are among them: neither
            // shares bytes, nor do bytes in the directory.
            const auto size = static_cast<std::int32_t>(random() % 30);
            const auto offset = static_cast<std::int32_t>(
                static_cast<std::int64_t>(random() % static_cast<unsigned>(data + 20)) + dataStart -
                10);
            spans.push_back({size, offset});
        }
        const std::int64_t length = dataStart + data;
        auto holds = [&](const Span& s) {
            return s.size > 0 && s.offset >= dataStart && std::int64_t{s.offset} + s.size <= length;
        };
        std::vector<int> expected(spans.size(), -1);
        for (std::size_t i = 0; i < spans.size(); ++i) {
            for (std::size_t j = 0; j < i && expected[i] < 0; ++j) {
                const Span& a = spans[j];
                const Span& b = spans[i];
                if (holds(a) && holds(b) && a.offset < std::int64_t{b.offset} + b.size &&
                    b.offset < std::int64_t{a.offset} + a.size) {
                    expected[i] = static_cast<int>(j);
                }
            }
        }
        ASSERT_EQ(SharedOf(dir, spans, static_cast<std::size_t>(data)), expected)
            << "round " << round;
    }
}

TEST(Overlap, EveryMemberOfTheLargestArchiveSharingOneByteNamesTheFirst)
{
    const std::string dir = MakeScratchDir();
    const int count = 32767;
    const std::int32_t dataStart = 2 + 27 * count;
    // Every member begins at the first byte of the data, with one to seven
    // bytes: every pair overlaps, which a search pair by pair would try
    // half a billion times.
    std::vector<Span> spans;
    for (int i = 0; i < count; ++i) {
        spans.push_back({1 + i % 7, dataStart});
    }
    std::vector<int> expected(spans.size(), 0);
    expected[0] = -1;
    EXPECT_EQ(SharedOf(dir, spans, 16), expected);
}
