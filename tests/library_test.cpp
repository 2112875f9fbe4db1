// The library's public building operations, called in-process the way a
// consumer of the installed library calls them.
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "orvik/writer.h"

// Where `got` first parts from `want`, for a failure message: a dump of two
// 64 KiB archives says nothing.
static std::string Compare(const std::string& got, const std::string& want)
{
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        ++at;
    }
    if (at == got.size() && at == want.size()) {
        return "the same";
    }
    return std::to_string(got.size()) + " bytes, not " + std::to_string(want.size()) +
           ", first different at byte " + std::to_string(at);
}

TEST(Library, BuildArchiveBuildsWhatOrvikpakBuilds)
{
    // Empty, one transfer exactly, one byte over it, and a small file last:
    // a copy left anywhere but just after a member's bytes puts the next
    // member in the wrong place.
    const std::vector<Member> members = {{"EMPTY", ""},
                                         {"FULL.BIN", Pattern(32767, 21)},
                                         {"OVER.BIN", Pattern(32768, 22)},
                                         {"A.TXT", "small"}};
    std::string list = std::to_string(members.size()) + "\r\n";
    const std::string dir = MakeScratchDir();
    std::vector<std::string> paths;
    for (const Member& m : members) {
        WriteFile(dir + "/" + m.name, m.bytes);
        paths.push_back(dir + "/" + m.name);
        list += m.name + "\r\n";
    }
    WriteFile(dir + "/L.TXT", list);
    std::vector<orvik::MemberSource> sources;
    for (std::size_t i = 0; i < members.size(); ++i) {
        sources.push_back({members[i].name.c_str(), paths[i].c_str(), nullptr, 0});
    }
    const std::string expected = BuildArchive(members);

    orvik::Error error;
    ASSERT_TRUE(orvik::BuildArchive((dir + "/P.DAT").c_str(), sources.data(), sources.size(),
                                    nullptr, &error))
        << error.subject;
    EXPECT_EQ(Compare(ReadFile(dir + "/P.DAT"), expected), "the same");

    const RunResult r = RunProgram(OrvikpakPath(), {"N.DAT", "/c", "L.TXT"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Compare(ReadFile(dir + "/N.DAT"), expected), "the same");
}
