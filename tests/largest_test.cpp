// The largest inputs the format allows: a count of 32767, and members that
// all share one offset. The run is bounded by the count alone: one line per
// entry, one report when the directory is missing, never a loop.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "scene.h"

static RunResult RunIn(const std::string& dir, const std::string& archive,
                       const std::vector<std::string>& args)
{
    WriteFile(dir + "/G.DAT", archive);
    std::vector<std::string> argv{"G.DAT"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(OrvikPath(), argv, dir);
}

TEST(Largest, CountOf32767WithoutItsDirectory)
{
    // The count promises 884,709 bytes of directory and the file ends at
    // once, or after two empty members: one report before anything is
    // made, whether the directory is to be walked, listed or searched.
    const std::string two = Le16(32767) + Entry(0, "A", 2 + 27 * 32767) + Entry(0, "B", 0);
    const std::string bare = Le16(32767);
    struct Case {
        const char* name;
        std::string archive;
        std::vector<std::string> args;
        std::string body;
        std::vector<std::string> files;
    };
    const std::string report = Fail("read", "G.DAT");
    const std::vector<Case> cases = {
        {"/s, the count alone", bare, {"/s", "A"}, report, {"G.DAT"}},
        {"/a, two entries", two, {"/a", "L"}, report, {"G.DAT"}},
        {"/s, two entries", two, {"/s", "B", "C"}, report, {"G.DAT"}},
        {"/l, two entries", two, {"/l", "L"}, report, {"G.DAT"}},
    };
    for (const Case& c : cases) {
        const std::string dir = MakeScratchDir();
        const RunResult r = RunIn(dir, c.archive, c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, Banner() + c.body) << c.name;
        EXPECT_EQ(ListDir(dir), c.files) << c.name;
    }
}

TEST(Largest, MembersThatAllShareOneOffset)
{
    // Entries that all name the same 7 bytes under ten names: 32767 of
    // them, the most there can be, for the list, and 2000 for extraction;
    // and three that all start at offset 0 and take in the whole archive,
    // count and directory too.
    const std::string shared = "shared\n";
    const auto sharing = [&shared](int count, std::string* progress) {
        std::string archive = Le16(static_cast<std::int16_t>(count));
        for (int i = 0; i < count; ++i) {
            const std::string name = "M" + std::to_string(i % 10);
            archive += Entry(7, name, 2 + 27 * count);
            *progress += ExtractedLine(name);
        }
        return archive + shared;
    };
    std::string progress;
    const std::string many = sharing(2000, &progress);
    std::string unused;
    const std::string most = sharing(32767, &unused);
    std::string overlap = Le16(3);
    const std::int32_t length = 2 + 27 * 3;
    for (const char* name : {"X", "Y", "Z"}) {
        overlap += Entry(length, name, 0);
    }

    {
        const std::string dir = MakeScratchDir();
        const RunResult r = RunIn(dir, many, {"/n"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == Banner() + progress + Finish())
            << "output of " << r.out.size() << " bytes, not "
            << (Banner() + progress + Finish()).size();
        const std::vector<std::string> files = ListDir(dir);
        EXPECT_EQ(files.size(), 11U);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(ReadFile(dir + "/M" + std::to_string(i)), shared);
        }
    }
    {
        const std::string dir = MakeScratchDir();
        const RunResult r = RunIn(dir, most, {"/l", "L"});
        EXPECT_EQ(r.status, 0);
        std::string list = "32767\r\n";
        for (int i = 0; i < 32767; ++i) {
            list += "M" + std::to_string(i % 10) + "\r\n";
        }
        EXPECT_TRUE(ReadFile(dir + "/L") == list);
    }
    {
        const std::string dir = MakeScratchDir();
        const RunResult r = RunIn(dir, overlap, {"/n"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, Banner() + ExtractedLine("X") + ExtractedLine("Y") + ExtractedLine("Z") +
                             Finish());
        for (const char* name : {"X", "Y", "Z"}) {
            EXPECT_EQ(ReadFile(dir + "/" + name), overlap) << name;
        }
    }
}
