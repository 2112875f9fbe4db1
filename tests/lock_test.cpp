// One writer at a time: a run that changes an archive waits for the one
// that holds it and then changes what that one left, and readers share it
// but wait for a writer. The test holds the lock itself, through the
// library, as another run would.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "platform.h"
#include "scene.h"

using Files = std::map<std::string, std::string>;

static const std::string kArchive = BuildArchive({{"A", "a"}, {"M", "mmmm"}, {"S", "s"}});
static const Files kFiles = {{"G.DAT", kArchive}, {"N1", "n1"}, {"M", "MMMM"}};

// Long enough for a run that does not wait to have ended, under Wine too.
static void Pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

static Started StartOrvikpak(const std::string& dir, const std::string& option,
                             const std::string& name = "")
{
    std::vector<std::string> args = {"G.DAT", option};
    if (!name.empty()) {
        args.push_back(name);
    }
    return StartProgram(OrvikpakPath(), args, dir);
}

TEST(Lock, EveryRunWaitsForTheWriterThatHoldsTheArchive)
{
    const std::string dir = MakeDirWith(kFiles);
    MakeDir(dir + "/x");
    std::FILE* held = OpenLockedFile((dir + "/G.DAT").c_str(), "rb", kLockExclusive);
    ASSERT_NE(held, nullptr);
    std::vector<std::pair<std::string, Started>> runs;
    runs.emplace_back("/u", StartOrvikpak(dir, "/u", "N1"));
    runs.emplace_back("/d", StartOrvikpak(dir, "/d", "S"));
    runs.emplace_back("/r", StartOrvikpak(dir, "/r", "M"));
    runs.emplace_back("/v", StartOrvikpak(dir, "/v"));
    runs.emplace_back("/t", StartOrvikpak(dir, "/t"));
    runs.emplace_back("orvik /n", StartProgram(OrvikPath(), {"../G.DAT", "/n"}, dir + "/x"));
    Pause();
    for (const auto& [name, run] : runs) {
        EXPECT_TRUE(StillRunning(run)) << name << " did not wait";
    }
    EXPECT_EQ(ReadFile(dir + "/G.DAT"), kArchive);
    EXPECT_EQ(ListDir(dir + "/x"), std::vector<std::string>{});
    ASSERT_EQ(std::fclose(held), 0);
    std::map<std::string, bool> done;
    for (const auto& [name, run] : runs) {
        const RunResult r = WaitProgram(run);
        done[name] = r.status == 0;
#ifdef _WIN32
        // Windows renames over no file that is open, so a rewrite lets its
        // lock go just before the rename; another run that gets in first
        // may make it refuse, and say so, but never lose a change unsaid.
        if (r.status != 0 && (name == "/u" || name == "/d")) {
            const std::string refused = Fail("write", "G.DAT");
            EXPECT_EQ(r.status, 1) << name;
            EXPECT_TRUE(r.out.size() > refused.size() &&
                        r.out.compare(r.out.size() - refused.size(), refused.size(), refused) == 0)
                << name << ": " << r.out;
            continue;
        }
#endif
        EXPECT_EQ(r.status, 0) << name << ": " << r.out;
    }
    // Every change made, each on the one before it, whatever their order;
    // the extraction read one whole archive among them.
    std::vector<Member> members = {{"A", "a"}, {"M", done["/r"] ? "MMMM" : "mmmm"}};
    if (!done["/d"]) {
        members.push_back({"S", "s"});
    }
    if (done["/u"]) {
        members.push_back({"N1", "n1"});
    }
    EXPECT_EQ(ReadFile(dir + "/G.DAT"), BuildArchive(members));
    EXPECT_EQ(ReadFile(dir + "/x/A"), "a");
    const std::string m = ReadFile(dir + "/x/M");
    EXPECT_TRUE(m == "mmmm" || m == "MMMM") << m;
}

TEST(Lock, ReadersShareTheArchiveAndHoldWritersOff)
{
    const std::string dir = MakeDirWith(kFiles);
    std::FILE* held = OpenLockedFile((dir + "/G.DAT").c_str(), "rb", kLockShared);
    ASSERT_NE(held, nullptr);
    const RunResult view = RunProgram(OrvikpakPath(), {"G.DAT", "/v"}, dir);
    EXPECT_EQ(view.status, 0) << view.out;
    const Started update = StartOrvikpak(dir, "/u", "N1");
    Pause();
    EXPECT_TRUE(StillRunning(update));
    ASSERT_EQ(std::fclose(held), 0);
    EXPECT_EQ(WaitProgram(update).status, 0);
    EXPECT_EQ(ReadFile(dir + "/G.DAT"),
              BuildArchive({{"A", "a"}, {"M", "mmmm"}, {"S", "s"}, {"N1", "n1"}}));
}
