// The library's public building operations, called in-process the way a
// consumer of the installed library calls them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifdef _WIN32
#include <direct.h>
#else
#include <unistd.h>
#endif

#include "fatal.h"
#include "harness.h"
#include "pack.h"

namespace {
// Files named in a list are read from the current directory: the test
// process works in `dir` for the life of this object.
class WorkIn {
  public:
    explicit WorkIn(const std::string& dir) : old_(Current())
    {
        if (!Change(dir)) {
            throw std::runtime_error("cannot change to " + dir);
        }
    }
    // The old directory was there a moment ago; a destructor cannot throw.
    ~WorkIn()
    {
        static_cast<void>(Change(old_));
    }
    WorkIn(const WorkIn&) = delete;
    WorkIn& operator=(const WorkIn&) = delete;

  private:
    static std::string Current()
    {
#ifdef _WIN32
        wchar_t* here = _wgetcwd(nullptr, 0);
        const std::string path = here == nullptr ? std::string() : NarrowName(here);
#else
        char* here = getcwd(nullptr, 0);
        const std::string path = here == nullptr ? std::string() : here;
#endif
        std::free(here);
        if (path.empty()) {
            throw std::runtime_error("cannot read the current directory");
        }
        return path;
    }
    static bool Change(const std::string& dir)
    {
#ifdef _WIN32
        return _wchdir(Widen(dir).c_str()) == 0;
#else
        return chdir(dir.c_str()) == 0;
#endif
    }
    std::string old_;
};
} // namespace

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

TEST(Library, CreateHeaderThenPackFileBuildWhatOrvikpakBuilds)
{
    // Empty, one transfer exactly, one byte over it, and a small file last:
    // a stream left anywhere but just after a member's bytes puts the next
    // member, or the bytes written after the last, in the wrong place.
    const std::vector<Member> members = {{"EMPTY", ""},
                                         {"FULL.BIN", Pattern(32767, 21)},
                                         {"OVER.BIN", Pattern(32768, 22)},
                                         {"A.TXT", "small"}};
    std::string list = std::to_string(members.size()) + "\r\n";
    const std::string dir = MakeScratchDir();
    for (const Member& m : members) {
        WriteFile(dir + "/" + m.name, m.bytes);
        list += m.name + "\r\n";
    }
    WriteFile(dir + "/L.TXT", list);
    const std::string expected = BuildArchive(members);
    const std::string tail = "bytes after the last member";

    {
        const WorkIn work(dir);
        std::FILE* archive = OpenFileWrite("P.DAT");
        CreateHeader(archive, "P.DAT", "L.TXT");
        std::int64_t end =
            2 + std::int64_t{orvik::kEntrySize} * static_cast<std::int64_t>(members.size());
        for (const Member& m : members) {
            PackFile(archive, "P.DAT", m.name.c_str());
            end += static_cast<std::int64_t>(m.bytes.size());
            EXPECT_EQ(Tell(archive, "P.DAT"), end) << "after " << m.name;
        }
        ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), archive), tail.size());
        CloseFile(archive, "P.DAT");
    }
    EXPECT_EQ(Compare(ReadFile(dir + "/P.DAT"), expected + tail), "the same");

    const RunResult r = RunProgram(OrvikpakPath(), {"N.DAT", "/c", "L.TXT"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Compare(ReadFile(dir + "/N.DAT"), expected), "the same");
}
