// The core's writing calls made in-process, as another program makes them:
// the archives they write, byte for byte; every refusal, full disk and stop
// from the callback as a value, with the target exactly as it was, nothing
// beside it, nothing on the host's standard output, no exit, and every
// signal's disposition unchanged.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "host.h"
#include "members.h"
#include "namelist.h"
#include "orvik/reader.h"
#include "orvik/writer.h"
#include "scene.h"
#include "stream.h"
#include "writing.h"

namespace {
// What a core call made in a child process came to, and what it did to
// the child: the call's result, bytes on standard output's descriptor,
// whether the child's atexit handler ran, and whether every signal's
// disposition is as before.
struct Called {
    bool returned = false;
    orvik::Error error;
    std::int64_t written = -1;
    bool exited = false;
    bool handlersKept = false;
    bool finished = false; // the child came back from the call
};

// The events of a progress callback, and where it asks to stop.
struct Recorder {
    std::vector<orvik::ProgressEvent> events;
    std::vector<std::string> members;
    // Stop at the `stopAt`-th event (from 1) of the member `stopMember`
    // whose step is `stopStep`; 0 for never.
    std::string stopMember;
    orvik::Step stopStep = orvik::Step::kBytes;
    int stopAt = 0;
    int seen = 0;
    static bool Report(void* context, const orvik::ProgressEvent& event)
    {
        auto* r = static_cast<Recorder*>(context);
        r->events.push_back(event);
        r->members.emplace_back(event.member);
        return !(event.step == r->stopStep && r->stopMember == event.member &&
                 ++r->seen == r->stopAt);
    }
    orvik::Progress Get()
    {
        return orvik::Progress{Report, this};
    }
};
} // namespace

static std::string gExitMark;

static void MarkExit()
{
    WriteFile(gExitMark, "exit");
}

// Runs `call` in a child process whose current directory is `dir`, and
// tells what it returned and did. The child ends with _exit, so its atexit
// handler runs only if the core ends the process itself.
static Called CallInChild(const std::string& dir, const std::function<bool(orvik::Error*)>& call,
                          const std::function<void()>& prepare = nullptr)
{
    const std::string result = dir + "/../result-" + std::to_string(getpid());
    const std::string mark = dir + "/../exit-" + std::to_string(getpid());
    std::remove(mark.c_str());
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        gExitMark = mark;
        std::atexit(MarkExit);
        if (chdir(dir.c_str()) != 0) {
            _exit(3);
        }
        if (prepare) {
            prepare();
        }
        const std::vector<std::uintptr_t> handlers = Dispositions();
        orvik::Error error;
        bool returned = false;
        std::int64_t written = 0;
        {
            WatchStdout watch(result + ".out");
            returned = call(&error);
            written = watch.Restore();
        }
        const std::string text =
            std::string(returned ? "1" : "0") + " " + std::to_string(static_cast<int>(error.kind)) +
            " " + std::to_string(error.systemError) + " " + std::to_string(written) + " " +
            (Dispositions() == handlers ? "1" : "0") + " " + error.subject;
        WriteFile(result, text);
        _exit(0);
    }
    Called called;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return called;
    }
    called.exited = PathExists(mark);
    // A child ended by a signal wrote no result.
    const std::string text = PathExists(result) ? ReadFile(result) : std::string();
    int returned = 0;
    int kind = 0;
    int kept = 0;
    long long written = -1;
    int consumed = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        std::sscanf(text.c_str(), "%d %d %d %lld %d %n", &returned, &kind,
                    &called.error.systemError, &written, &kept, &consumed) == 5) {
        called.finished = true;
        called.returned = returned != 0;
        called.error.kind = static_cast<orvik::ErrorKind>(kind);
        called.error.subject = text.substr(static_cast<std::size_t>(consumed));
        called.written = written;
        called.handlersKept = kept != 0;
    }
    std::remove(result.c_str());
    std::remove((result + ".out").c_str());
    return called;
}

// A member read from the file of its name.
static orvik::MemberSource FromFile(const char* name)
{
    return {name, name, nullptr, 0};
}

TEST(CoreWrite, BuildsFromFilesAndFromMemory)
{
    // An empty member, one of exactly one piece, bytes in memory longer
    // than a piece, a file long enough for CopyBetween, and a name
    // given twice, which the archive then holds twice.
    const std::string kernel = Pattern((8U << 20U) + 5U, 2);
    const std::string dir = MakeDirWith({{"A.TXT", "alpha"}, {"KERNEL.BIN", kernel}});
    const std::vector<Bytes> memory = {{"EMPTY", ""},
                                       {"FULL.BIN", Pattern(32767, 3)},
                                       {"M.BIN", Pattern((1U << 20U) + 3U, 4)},
                                       {"A.TXT", "again"}};
    std::vector<orvik::MemberSource> members = FromMemory(memory);
    members.insert(members.begin() + 1, FromFile("A.TXT"));
    members.insert(members.begin() + 3, FromFile("KERNEL.BIN"));
    Recorder recorder;
    const orvik::Progress progress = recorder.Get();
    const Called c = CallInChild(dir, [&](orvik::Error* error) {
        return orvik::BuildArchive("N.DAT", members.data(), members.size(), &progress, error);
    });
    ASSERT_TRUE(c.finished);
    EXPECT_TRUE(c.returned) << orvik::GetKindWord(c.error.kind) << " " << c.error.subject;
    EXPECT_EQ(c.written, 0);
    EXPECT_FALSE(c.exited);
    EXPECT_TRUE(c.handlersKept);
    const std::string expected = BuildArchive({{"EMPTY", ""},
                                               {"A.TXT", "alpha"},
                                               {"FULL.BIN", memory[1].bytes},
                                               {"KERNEL.BIN", kernel},
                                               {"M.BIN", memory[2].bytes},
                                               {"A.TXT", "again"}});
    EXPECT_TRUE(ReadFile(dir + "/N.DAT") == expected) << "the archive differs";
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"A.TXT", "KERNEL.BIN", "N.DAT"}));
}

TEST(CoreWrite, ProgressTellsEachMemberWithWhatIsDoneWithIt)
{
    const std::string dir = MakeScratchDir();
    const std::string big = Pattern(300000, 5);
    WriteFile(dir + "/G.DAT", BuildArchive({{"A.TXT", "alpha"}, {"B.BIN", big}, {"C", "c"}}));
    // C is updated, D added, A kept: A and B are one stretch.
    const std::vector<Bytes> memory = {{"C", "sea"}, {"D.TXT", Pattern(70000, 6)}};
    const std::vector<orvik::MemberSource> members = FromMemory(memory);
    Recorder recorder;
    const orvik::Progress progress = recorder.Get();
    const std::string path = dir + "/G.DAT";
    orvik::Error error;
    ASSERT_TRUE(
        orvik::UpdateArchive(path.c_str(), members.data(), members.size(), &progress, &error))
        << error.subject;
    struct Told {
        std::string member;
        orvik::Action action;
        std::int64_t total;
    };
    std::vector<Told> begun;
    std::int64_t done = 0;
    for (std::size_t i = 0; i < recorder.events.size(); ++i) {
        const orvik::ProgressEvent& e = recorder.events[i];
        if (e.step == orvik::Step::kBegin) {
            begun.push_back({recorder.members[i], e.action, e.total});
            done = 0;
        }
        EXPECT_GE(e.done, done) << "the count never goes back";
        done = e.done;
        if (e.step == orvik::Step::kEnd) {
            EXPECT_EQ(e.done, e.total) << recorder.members[i];
        }
    }
    ASSERT_EQ(begun.size(), 3U);
    EXPECT_EQ(begun[0].member, "A.TXT");
    EXPECT_EQ(begun[0].action, orvik::Action::kKeep);
    EXPECT_EQ(begun[0].total, 5 + 300000);
    EXPECT_EQ(begun[1].member, "C");
    EXPECT_EQ(begun[1].action, orvik::Action::kUpdate);
    EXPECT_EQ(begun[2].member, "D.TXT");
    EXPECT_EQ(begun[2].action, orvik::Action::kAdd);
    EXPECT_EQ(begun[2].total, 70000);
    EXPECT_EQ(recorder.events.back().step, orvik::Step::kEnd);

    // A dropped member has no bytes: its begin and end tell 0.
    Recorder dropping;
    const orvik::Progress dropProgress = dropping.Get();
    const char* const names[] = {"C"};
    ASSERT_TRUE(orvik::DeleteMembers(path.c_str(), names, 1, &dropProgress, &error));
    std::vector<orvik::ProgressEvent> ofC;
    for (std::size_t i = 0; i < dropping.events.size(); ++i) {
        if (dropping.members[i] == "C") {
            ofC.push_back(dropping.events[i]);
        }
    }
    ASSERT_EQ(ofC.size(), 2U);
    EXPECT_EQ(ofC[0].step, orvik::Step::kBegin);
    EXPECT_EQ(ofC[1].step, orvik::Step::kEnd);
    for (const orvik::ProgressEvent& e : ofC) {
        EXPECT_EQ(e.action, orvik::Action::kDelete);
        EXPECT_EQ(e.total, 0);
    }
    EXPECT_EQ(ReadFile(path),
              BuildArchive({{"A.TXT", "alpha"}, {"B.BIN", big}, {"D.TXT", memory[1].bytes}}));
}

namespace {
// A change of an archive and the archive it must leave.
struct Change {
    const char* name;
    std::string before;
    std::function<bool(const char* path, orvik::Error*)> call;
    std::string after;
};
} // namespace

TEST(CoreWrite, UpdateDeleteAndReplaceWriteTheBytesExpected)
{
    const std::string big = Pattern(100000, 7);
    const std::string three = BuildArchive({{"A.TXT", "alpha"}, {"B.BIN", big}, {"C", "c"}});
    // Kept members that do not sit back to back: the second after a gap,
    // the third before the first. Each must be copied from where it is.
    const std::string scattered =
        Le16(3) + Entry(4, "X", 87) + Entry(3, "Y", 94) + Entry(2, "Z", 83) + "zz--xxxx---yyy";
    // Two entries of one name: only the first is changed or dropped.
    const std::string twice = BuildArchive({{"D", "first"}, {"E", "e"}, {"D", "second"}});
    const std::vector<Bytes> news = {{"B.BIN", "short"}, {"N.TXT", "new"}, {"B.BIN", "never"}};
    const std::vector<orvik::MemberSource> newMembers = FromMemory(news);
    const std::vector<Bytes> zed = {{"N", "new"}};
    const std::vector<orvik::MemberSource> zedMembers = FromMemory(zed);
    const std::vector<Bytes> dee = {{"D", "one"}};
    const std::vector<orvik::MemberSource> deeMembers = FromMemory(dee);
    const std::string sameLength = Pattern(100000, 8);
    const orvik::MemberSource replacement{"B.BIN", nullptr,
                                          reinterpret_cast<const unsigned char*>(sameLength.data()),
                                          sameLength.size()};
    const orvik::MemberSource fromFile = FromFile("C");
    const std::vector<Change> changes = {
        {"update and add, a name given twice counting once", three,
         [&](const char* path, orvik::Error* e) {
             return orvik::UpdateArchive(path, newMembers.data(), newMembers.size(), nullptr, e);
         },
         BuildArchive({{"A.TXT", "alpha"}, {"B.BIN", "short"}, {"C", "c"}, {"N.TXT", "new"}})},
        {"delete two, one named twice", three,
         [](const char* path, orvik::Error* e) {
             const char* const names[] = {"A.TXT", "C", "A.TXT"};
             return orvik::DeleteMembers(path, names, 3, nullptr, e);
         },
         BuildArchive({{"B.BIN", big}})},
        {"kept members out of order, with gaps", scattered,
         [&](const char* path, orvik::Error* e) {
             return orvik::UpdateArchive(path, zedMembers.data(), 1, nullptr, e);
         },
         BuildArchive({{"X", "xxxx"}, {"Y", "yyy"}, {"Z", "zz"}, {"N", "new"}})},
        {"update of a name held twice", twice,
         [&](const char* path, orvik::Error* e) {
             return orvik::UpdateArchive(path, deeMembers.data(), 1, nullptr, e);
         },
         BuildArchive({{"D", "one"}, {"E", "e"}, {"D", "second"}})},
        {"delete of a name held twice", twice,
         [](const char* path, orvik::Error* e) {
             const char* const names[] = {"D"};
             return orvik::DeleteMembers(path, names, 1, nullptr, e);
         },
         BuildArchive({{"E", "e"}, {"D", "second"}})},
        {"replace in place from memory", three,
         [&](const char* path, orvik::Error* e) {
             return orvik::ReplaceMember(path, replacement, nullptr, e);
         },
         BuildArchive({{"A.TXT", "alpha"}, {"B.BIN", sameLength}, {"C", "c"}})},
        {"replace in place from a file", three,
         [&](const char* path, orvik::Error* e) {
             return orvik::ReplaceMember(path, fromFile, nullptr, e);
         },
         BuildArchive({{"A.TXT", "alpha"}, {"B.BIN", big}, {"C", "C"}})},
    };
    for (const Change& c : changes) {
        const std::string dir = MakeDirWith({{"G.DAT", c.before}, {"C", "C"}});
        const Called called =
            CallInChild(dir, [&c](orvik::Error* error) { return c.call("G.DAT", error); });
        ASSERT_TRUE(called.finished) << c.name;
        EXPECT_TRUE(called.returned) << c.name << ": " << called.error.subject;
        EXPECT_EQ(ReadFile(dir + "/G.DAT"), c.after) << c.name;
        EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"C", "G.DAT"})) << c.name;
        EXPECT_EQ(called.written, 0) << c.name;
    }
}

namespace {
// A call that must be refused before it writes anything.
struct Refusal {
    const char* name;
    std::function<bool(orvik::Error*)> call;
    orvik::ErrorKind kind;
    std::string subject;
    bool system; // a system error number comes with it
};
} // namespace

TEST(CoreWrite, EachRefusalIsAValueAndChangesNothing)
{
    const std::string old = BuildArchive({{"A.TXT", "alpha"}, {"B.BIN", Pattern(1000, 2)}});
    // The directory holds one entry whose bytes run past the end.
    const std::string cut = Le16(2) + Entry(5, "A.TXT", 56) + Entry(50, "PAST", 61) + "alpha";
    // Every entry the count can promise, all of them empty.
    std::vector<Member> empties(32767, Member{"E", ""});
    const std::string full = BuildArchive(empties);
    const std::vector<std::pair<std::string, std::string>> archives = {
        {"G.DAT", old}, {"CUT.DAT", cut}, {"FULL.DAT", full}, {"SHORT.DAT", old.substr(0, 20)}};

    static const unsigned char kByte = 0;
    const auto memory = [](const char* name, std::size_t size) {
        return orvik::MemberSource{name, nullptr, &kByte, size};
    };
    const auto build = [](std::vector<orvik::MemberSource> members) {
        return [members](orvik::Error* e) {
            return orvik::BuildArchive("G.DAT", members.data(), members.size(), nullptr, e);
        };
    };
    const auto update = [](const char* path, std::vector<orvik::MemberSource> members) {
        return [path, members](orvik::Error* e) {
            return orvik::UpdateArchive(path, members.data(), members.size(), nullptr, e);
        };
    };
    const auto replace = [](orvik::MemberSource member) {
        return
            [member](orvik::Error* e) { return orvik::ReplaceMember("G.DAT", member, nullptr, e); };
    };
    const std::vector<orvik::MemberSource> tooMany(32768, memory("E", 0));
    using orvik::ErrorKind;
    const std::vector<Refusal> refusals = {
        {"build: a name with a slash", build({memory("A/B", 1)}), ErrorKind::kPack, "A/B", false},
        {"build: 13 bytes of name", build({memory("ABCDEFGH.TXTX", 1)}), ErrorKind::kPack,
         "ABCDEFGH.TXTX", false},
        {"build: an empty name", build({memory("", 1)}), ErrorKind::kPack, "", false},
        {"build: a file not there", build({memory("A.TXT", 1), FromFile("NONE")}), ErrorKind::kOpen,
         "NONE", true},
        {"build: a directory as a file", build({FromFile("SUB")}), ErrorKind::kOpen, "SUB", false},
        {"build: the target as a member", build({FromFile("G.DAT")}), ErrorKind::kPack, "G.DAT",
         false},
        {"build: longer than a size field", build({memory("BIG", 0x80000000U)}), ErrorKind::kPack,
         "BIG", false},
        {"build: an offset past its field", build({memory("HUGE", 0x7FFFFFFF), memory("NEXT", 0)}),
         ErrorKind::kPack, "NEXT", false},
        {"build: more members than the count holds",
         [&tooMany](orvik::Error* e) {
             return orvik::BuildArchive("G.DAT", tooMany.data(), tooMany.size(), nullptr, e);
         },
         ErrorKind::kPack, "E", false},
        {"build: a target that is a directory",
         [](orvik::Error* e) {
             const orvik::MemberSource m = {"A", nullptr, &kByte, 1};
             return orvik::BuildArchive("SUB", &m, 1, nullptr, e);
         },
         ErrorKind::kWrite, "SUB", false},
        {"build: a target with another name", build({memory("A", 1)}), ErrorKind::kWrite, "G.DAT",
         false},
        {"update: no archive", update("NONE.DAT", {memory("A", 1)}), ErrorKind::kOpen, "NONE.DAT",
         true},
        {"update: a cut directory", update("SHORT.DAT", {memory("A", 1)}), ErrorKind::kRead,
         "SHORT.DAT", false},
        {"update: a kept member past the end", update("CUT.DAT", {memory("A.TXT", 1)}),
         ErrorKind::kRead, "PAST", false},
        {"update: a name with a colon", update("G.DAT", {memory("A:B", 1)}), ErrorKind::kPack,
         "A:B", false},
        {"update: a file not there", update("G.DAT", {FromFile("NONE")}), ErrorKind::kOpen, "NONE",
         true},
        {"update: the archive as a member", update("G.DAT", {FromFile("G.DAT")}), ErrorKind::kPack,
         "G.DAT", false},
        {"update: one entry too many", update("FULL.DAT", {memory("NEW", 1)}), ErrorKind::kPack,
         "NEW", false},
        {"delete: a name not there",
         [](orvik::Error* e) {
             const char* const names[] = {"A.TXT", "NONE"};
             return orvik::DeleteMembers("G.DAT", names, 2, nullptr, e);
         },
         ErrorKind::kOpen, "NONE", false},
        {"replace: a name not there", replace(memory("NONE", 5)), ErrorKind::kOpen, "NONE", false},
        {"replace: another length", replace(memory("A.TXT", 6)), ErrorKind::kReplace, "A.TXT",
         false},
        {"replace: a file not there", replace(FromFile("B.BIN")), ErrorKind::kOpen, "B.BIN", true},
        {"replace: bytes past the end",
         [](orvik::Error* e) {
             const orvik::MemberSource m = {"PAST", nullptr, &kByte, 50};
             return orvik::ReplaceMember("CUT.DAT", m, nullptr, e);
         },
         ErrorKind::kReplace, "PAST", false},
    };
    for (const Refusal& r : refusals) {
        const std::string dir = MakeScratchDir();
        for (const auto& [name, bytes] : archives) {
            WriteFile(dir + "/" + name, bytes);
        }
        MakeDir(dir + "/SUB");
        if (std::string(r.name) == "build: a target with another name") {
            ASSERT_TRUE(MakeHardLink(dir + "/G.DAT", dir + "/OTHER.DAT"));
        }
        const std::map<std::string, std::string> before = Snapshot(dir);
        const Called c = CallInChild(dir, r.call);
        ASSERT_TRUE(c.finished) << r.name;
        EXPECT_FALSE(c.returned) << r.name;
        EXPECT_EQ(c.error.kind, r.kind) << r.name << ": " << orvik::GetKindWord(c.error.kind);
        EXPECT_EQ(c.error.subject, r.subject) << r.name;
        EXPECT_EQ(c.error.systemError != 0, r.system) << r.name << ": " << c.error.systemError;
        EXPECT_EQ(c.written, 0) << r.name;
        EXPECT_FALSE(c.exited) << r.name;
        EXPECT_TRUE(c.handlersKept) << r.name;
        EXPECT_TRUE(Snapshot(dir) == before) << r.name << ": the directory changed";
    }
}

TEST(CoreWrite, AStopFromTheCallbackLeavesTheTargetAsItWas)
{
    const std::string big = Pattern(9U << 20U, 3);
    const std::string old = BuildArchive({{"A.TXT", "alpha"}, {"B.BIN", big}, {"C", "c"}});
    const std::vector<Bytes> memory = {{"M.BIN", Pattern(3U << 20U, 4)}, {"C", "sea"}};
    const std::vector<orvik::MemberSource> members = FromMemory(memory);
    std::vector<orvik::MemberSource> withFile = members;
    withFile.insert(withFile.begin(), FromFile("BIG.BIN"));
    struct Stop {
        const char* name;
        orvik::Step step;
        int at;
        std::function<bool(const orvik::Progress*, orvik::Error*)> call;
        std::string member;
    };
    const auto build = [&withFile](const orvik::Progress* p, orvik::Error* e) {
        return orvik::BuildArchive("G.DAT", withFile.data(), withFile.size(), p, e);
    };
    const auto update = [&members](const orvik::Progress* p, orvik::Error* e) {
        return orvik::UpdateArchive("G.DAT", members.data(), members.size(), p, e);
    };
    const std::vector<Stop> stops = {
        {"build, amid the copy of a long file", orvik::Step::kBytes, 1, build, "BIG.BIN"},
        {"build, amid bytes from memory", orvik::Step::kBytes, 2, build, "M.BIN"},
        {"build, at the end of the last member", orvik::Step::kEnd, 1, build, "C"},
        {"update, amid the kept members", orvik::Step::kBegin, 1, update, "A.TXT"},
        {"update, amid a member added", orvik::Step::kBytes, 2, update, "M.BIN"},
        {"delete, at the member dropped", orvik::Step::kBegin, 1,
         [](const orvik::Progress* p, orvik::Error* e) {
             const char* const names[] = {"C"};
             return orvik::DeleteMembers("G.DAT", names, 1, p, e);
         },
         "C"},
    };
    for (const Stop& s : stops) {
        const std::string dir = MakeDirWith({{"G.DAT", old}, {"BIG.BIN", big}});
        Recorder recorder;
        recorder.stopMember = s.member;
        recorder.stopAt = s.at;
        recorder.stopStep = s.step;
        const orvik::Progress progress = recorder.Get();
        const Called c =
            CallInChild(dir, [&](orvik::Error* error) { return s.call(&progress, error); });
        ASSERT_TRUE(c.finished) << s.name;
        EXPECT_FALSE(c.returned) << s.name;
        EXPECT_EQ(c.error.kind, orvik::ErrorKind::kStopped) << s.name;
        EXPECT_EQ(c.error.subject, s.member) << s.name;
        EXPECT_TRUE(ReadFile(dir + "/G.DAT") == old) << s.name << ": the archive changed";
        EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"BIG.BIN", "G.DAT"})) << s.name;
        EXPECT_EQ(c.written, 0) << s.name;
        EXPECT_FALSE(c.exited) << s.name;
        EXPECT_TRUE(c.handlersKept) << s.name;
    }
}

TEST(CoreWrite, AFileThatShrinksAfterItIsMeasuredIsAReadErrorOfItsPath)
{
    // The callback cuts S.BIN once the call has measured it, just before
    // its bytes are read; PREV.BIN, read before it, leaves its bytes in any
    // buffer a short read would not fill. A file that grows instead gives
    // the bytes it had when measured.
    const std::string prev = Pattern(32767, 12);
    const std::string old = BuildArchive({{"S.BIN", Pattern(30000, 13)}});
    struct Cut {
        const char* name;
        std::size_t size;
        std::size_t after; // its length once cut or grown
        bool replace;      // ReplaceMember in G.DAT, else a build of PREV.BIN and S.BIN
    };
    const Cut cuts[] = {
        {"a file of less than a piece, halved", 30000, 15000, false},
        {"a file of one piece, one byte short", 32767, 32766, false},
        {"a long file, halved", 100000, 50000, false},
        {"a file replaced in place, halved", 30000, 15000, true},
        {"a file that grows", 30000, 40000, false},
    };
    for (const Cut& k : cuts) {
        const std::string grown = Pattern(std::max(k.size, k.after), 14);
        const std::string dir =
            MakeDirWith({{"PREV.BIN", prev}, {"S.BIN", grown.substr(0, k.size)}, {"G.DAT", old}});
        // What S.BIN becomes at its kBegin.
        struct Shrink {
            std::string bytes;
        } shrink{grown.substr(0, k.after)};
        const auto cutAtBegin = [](void* context, const orvik::ProgressEvent& event) {
            if (event.step == orvik::Step::kBegin && std::string(event.member) == "S.BIN") {
                WriteFile("S.BIN", static_cast<Shrink*>(context)->bytes);
            }
            return true;
        };
        const orvik::Progress progress{cutAtBegin, &shrink};
        const orvik::MemberSource members[] = {FromFile("PREV.BIN"), FromFile("S.BIN")};
        const Called c = CallInChild(dir, [&](orvik::Error* error) {
            return k.replace ? orvik::ReplaceMember("G.DAT", members[1], &progress, error)
                             : orvik::BuildArchive("N.DAT", members, 2, &progress, error);
        });
        ASSERT_TRUE(c.finished) << k.name;
        EXPECT_TRUE(ReadFile(dir + "/G.DAT") == old) << k.name << ": the archive changed";
        EXPECT_EQ(c.written, 0) << k.name;
        if (k.after > k.size) {
            EXPECT_TRUE(c.returned) << k.name << ": " << c.error.subject;
            EXPECT_TRUE(ReadFile(dir + "/N.DAT") ==
                        BuildArchive({{"PREV.BIN", prev}, {"S.BIN", grown.substr(0, k.size)}}))
                << k.name << ": the archive differs";
            continue;
        }
        EXPECT_FALSE(c.returned) << k.name;
        EXPECT_EQ(c.error.kind, orvik::ErrorKind::kRead) << k.name;
        EXPECT_EQ(c.error.subject, "S.BIN") << k.name;
        EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"G.DAT", "PREV.BIN", "S.BIN"})) << k.name;
    }
}

TEST(CoreWrite, AnOffsetOfTheLargestFieldValueIsPlannedAndOnePastIsRefused)
{
    // NEXT, empty, follows HUGE in a new archive of two entries, whose
    // directory ends at 56: HUGE's size puts NEXT's offset at 2^31 - 1, the
    // most a field holds, or one past it. A build plans it; an update of an
    // archive holding HUGE alone adds it, and the layout places it.
    const std::int64_t fits = orvik::kMaxFieldValue - orvik::DirectoryEnd(2);
    const struct {
        const char* name;
        std::int64_t hugeSize;
        bool update;
    } cases[] = {{"build, at the last offset", fits, false},
                 {"build, one past it", fits + 1, false},
                 {"update, at the last offset", fits, true},
                 {"update, one past it", fits + 1, true}};
    for (const auto& k : cases) {
        static const unsigned char kByte = 0;
        const orvik::MemberSource next = {"NEXT", nullptr, &kByte, 0};
        const orvik::MemberSource members[] = {
            {"HUGE", nullptr, &kByte, static_cast<std::size_t>(k.hugeSize)}, next};
        std::vector<orvik::Planned> plan;
        orvik::Error error;
        bool planned = false;
        if (k.update) {
            const auto size = static_cast<std::int32_t>(k.hugeSize);
            const orvik::DirectoryEntry huge{5, size, size, "HUGE",
                                             static_cast<std::int32_t>(orvik::DirectoryEnd(1))};
            std::int16_t count = 0;
            planned = orvik::PlanUpdate({huge}, &next, 1, FileId{0, 0, false}, &plan, &error) &&
                      orvik::LayOut(&plan, orvik::DirectoryEnd(1) + k.hugeSize, &count, &error);
        } else {
            planned = orvik::PlanBuild(members, 2, nullptr, 0, &plan, &error);
        }
        if (k.hugeSize == fits) {
            ASSERT_TRUE(planned) << k.name << ": " << error.subject;
            ASSERT_EQ(plan.size(), 2U) << k.name;
            EXPECT_EQ(plan[1].entry.offset, orvik::kMaxFieldValue) << k.name;
        } else {
            EXPECT_FALSE(planned) << k.name;
            EXPECT_EQ(error.kind, orvik::ErrorKind::kPack) << k.name;
            EXPECT_EQ(error.subject, "NEXT") << k.name;
        }
    }
}

TEST(CoreWrite, AKeptMemberThatCannotBeReadIsTheOneNamed)
{
    // Kept members that follow on from each other are copied in one go; the
    // callback cuts the old archive at its first event, inside one of them,
    // and the report names that member, not the first of the stretch.
    const std::string old = BuildArchive(
        {{"A", "alpha"}, {"B", Pattern(100000, 15)}, {"C", Pattern(100000, 16)}, {"D", "d"}});
    const std::size_t b = 2 + 4 * 27 + 5; // where B's bytes begin
    const std::vector<Bytes> memory = {{"N", "new"}};
    const std::vector<orvik::MemberSource> members = FromMemory(memory);
    const struct {
        const char* name;
        std::size_t cut; // the old archive's length once cut
        bool drop;       // A is deleted, else N added
        const char* member;
    } cases[] = {
        {"an update, cut inside the second", b + 50000, false, "B"},
        {"an update, cut inside the third", b + 150000, false, "C"},
        {"an update, cut before the last byte", b + 200000, false, "D"},
        {"a delete of the first, cut inside the third", b + 150000, true, "C"},
    };
    for (const auto& k : cases) {
        const std::string dir = MakeDirWith({{"G.DAT", old}});
        struct Cut {
            std::string bytes;
            bool done;
        } cut{old.substr(0, k.cut), false};
        const auto cutOnce = [](void* context, const orvik::ProgressEvent&) {
            auto* c = static_cast<Cut*>(context);
            if (!c->done) {
                WriteFile("G.DAT", c->bytes);
                c->done = true;
            }
            return true;
        };
        const orvik::Progress progress{cutOnce, &cut};
        const Called c = CallInChild(dir, [&](orvik::Error* error) {
            const char* const names[] = {"A"};
            return k.drop ? orvik::DeleteMembers("G.DAT", names, 1, &progress, error)
                          : orvik::UpdateArchive("G.DAT", members.data(), 1, &progress, error);
        });
        ASSERT_TRUE(c.finished) << k.name;
        EXPECT_FALSE(c.returned) << k.name;
        EXPECT_EQ(c.error.kind, orvik::ErrorKind::kRead) << k.name;
        EXPECT_EQ(c.error.subject, k.member) << k.name;
        EXPECT_TRUE(ReadFile(dir + "/G.DAT") == cut.bytes) << k.name << ": the archive changed";
        EXPECT_EQ(ListDir(dir), std::vector<std::string>{"G.DAT"}) << k.name;
    }
}

static std::size_t CountDescriptors()
{
    return ListDir("/proc/self/fd").size();
}

TEST(CoreWrite, AWaitForAnotherRunsLockIsToldAndStopsWhenAsked)
{
    const std::string old = BuildArchive({{"A.TXT", "alpha"}, {"C", "c"}});
    const std::vector<Bytes> memory = {{"A.TXT", "ALPHA"}};
    const std::vector<orvik::MemberSource> members = FromMemory(memory);
    struct Wait {
        const char* name;
        std::function<bool(const orvik::Progress*, orvik::Error*)> call;
        orvik::Action action;
    };
    const std::vector<Wait> waits = {
        {"Archive::Open",
         [](const orvik::Progress* p, orvik::Error* e) {
             orvik::Archive archive;
             return archive.Open("G.DAT", p, e);
         },
         orvik::Action::kExtract},
        {"BuildArchive",
         [&members](const orvik::Progress* p, orvik::Error* e) {
             return orvik::BuildArchive("G.DAT", members.data(), members.size(), p, e);
         },
         orvik::Action::kUpdate},
        {"UpdateArchive",
         [&members](const orvik::Progress* p, orvik::Error* e) {
             return orvik::UpdateArchive("G.DAT", members.data(), members.size(), p, e);
         },
         orvik::Action::kUpdate},
        {"DeleteMembers",
         [](const orvik::Progress* p, orvik::Error* e) {
             const char* const names[] = {"C"};
             return orvik::DeleteMembers("G.DAT", names, 1, p, e);
         },
         orvik::Action::kUpdate},
        {"ReplaceMember",
         [&members](const orvik::Progress* p, orvik::Error* e) {
             return orvik::ReplaceMember("G.DAT", members[0], p, e);
         },
         orvik::Action::kUpdate},
    };
    // A writer waits for a reader's shared hold too; a reader only for a
    // writer's.
    std::vector<std::pair<const Wait*, int>> rows;
    for (const Wait& w : waits) {
        rows.emplace_back(&w, LOCK_EX);
        if (w.action != orvik::Action::kExtract) {
            rows.emplace_back(&w, LOCK_SH);
        }
    }
    for (const auto& row : rows) {
        const Wait& w = *row.first;
        const int held = row.second;
        const std::string name =
            std::string(w.name) + (held == LOCK_SH ? ", a reader holding" : "");
        const std::string dir = MakeDirWith({{"G.DAT", old}});
        Recorder recorder;
        recorder.stopMember = "G.DAT";
        recorder.stopStep = orvik::Step::kWait;
        recorder.stopAt = 1;
        const orvik::Progress progress = recorder.Get();
        const Called c = CallInChild(dir, [&](orvik::Error* error) {
            // Another open of the archive holds it, as another run would.
            const int holder = open("G.DAT", O_RDONLY | O_CLOEXEC);
            if (holder < 0 || flock(holder, held) != 0) {
                return true;
            }
            const std::size_t before = CountDescriptors();
            const bool returned = w.call(&progress, error);
            if (CountDescriptors() != before) {
                error->subject += " (a descriptor left open)";
            }
            // What the child recorded goes back through the subject.
            error->subject += " " + std::to_string(recorder.events.size());
            if (!recorder.events.empty()) {
                error->subject += " " + std::to_string(static_cast<int>(recorder.events[0].action));
            }
            return returned;
        });
        ASSERT_TRUE(c.finished) << name;
        EXPECT_FALSE(c.returned) << name;
        EXPECT_EQ(c.error.kind, orvik::ErrorKind::kStopped) << name;
        EXPECT_EQ(c.error.subject, "G.DAT 1 " + std::to_string(static_cast<int>(w.action)))
            << name << ": one kWait event, of the archive";
        EXPECT_TRUE(ReadFile(dir + "/G.DAT") == old) << name << ": the archive changed";
        EXPECT_EQ(ListDir(dir), std::vector<std::string>{"G.DAT"}) << name;
        EXPECT_EQ(c.written, 0) << name;
        EXPECT_TRUE(c.handlersKept) << name;
    }
}

TEST(CoreWrite, AFullDiskIsAWriteErrorOfTheTarget)
{
    // Bytes from memory, a file copied a piece at a time, one CopyBetween
    // copies, and an update whose new archive does not fit beside the old.
    const std::string kernel = Pattern(8U << 20U, 5);
    const std::string small = Pattern(100000, 6);
    const std::vector<Bytes> memory = {{"M.BIN", Pattern(100000, 7)}};
    const std::vector<orvik::MemberSource> fromMemory = FromMemory(memory);
    const std::vector<orvik::MemberSource> fromSmall = {FromFile("SMALL.BIN")};
    const std::vector<orvik::MemberSource> fromKernel = {FromFile("KERNEL.BIN")};
    const std::vector<Bytes> one = {{"X", "x"}};
    const std::vector<orvik::MemberSource> oneMember = FromMemory(one);
    const std::string old = BuildArchive({{"A.BIN", Pattern(40000, 8)}});
    struct Case {
        const char* name;
        const std::vector<orvik::MemberSource>* members;
        bool update;
    };
    const Case cases[] = {{"memory", &fromMemory, false},
                          {"a file", &fromSmall, false},
                          {"a long file", &fromKernel, false},
                          {"an update", &oneMember, true}};
    for (const Case& k : cases) {
        const std::string dir = MakeDirWith({{"SMALL.BIN", small}, {"KERNEL.BIN", kernel}});
        const TinyDisk disk(dir);
        if (!disk.mounted) {
            GTEST_SKIP() << "cannot mount a 64k tmpfs here (needs root and mount rights)";
        }
        WriteFile(disk.path + "/N.DAT", old);
        const Called c = CallInChild(dir, [&k](orvik::Error* error) {
            return k.update ? orvik::UpdateArchive("disk/N.DAT", k.members->data(),
                                                   k.members->size(), nullptr, error)
                            : orvik::BuildArchive("disk/N.DAT", k.members->data(),
                                                  k.members->size(), nullptr, error);
        });
        ASSERT_TRUE(c.finished) << k.name;
        EXPECT_FALSE(c.returned) << k.name;
        EXPECT_EQ(c.error.kind, orvik::ErrorKind::kWrite) << k.name;
        EXPECT_EQ(c.error.subject, "disk/N.DAT") << k.name;
        EXPECT_EQ(c.error.systemError, ENOSPC) << k.name;
        EXPECT_EQ(ListDir(disk.path), std::vector<std::string>{"N.DAT"}) << k.name;
        EXPECT_TRUE(ReadFile(disk.path + "/N.DAT") == old) << k.name;
        EXPECT_EQ(c.written, 0) << k.name;
        EXPECT_FALSE(c.exited) << k.name;
        EXPECT_TRUE(c.handlersKept) << k.name;
    }
}

// The bytes in memory of a member "PAD" that, put before one other member,
// puts that member's bytes at the start of the archive's second page, where
// they line up with its file's: the kernel then copies them.
static const std::string kPad(4096 - 2 - 2 * 27, '-');

static orvik::MemberSource Pad()
{
    return {"PAD", nullptr, reinterpret_cast<const unsigned char*>(kPad.data()), kPad.size()};
}

TEST(CoreWrite, TheKernelsCopyMeetsAFullDiskAndAFileSizeLimit)
{
    // The file and the new archive on one file system, so that the kernel
    // copies between them: a disk with room for the file but not for a
    // copy, and a limit on the length of a file the process writes (whose
    // signal the host ignores, as the programs do).
    const std::string kernel = Pattern(9U << 20U, 11);
    const std::string dir = MakeScratchDir();
    const std::string disk = dir + "/disk";
    MakeDir(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=12m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
    }
    WriteFile(disk + "/KERNEL.BIN", kernel);
    const orvik::MemberSource members[] = {Pad(), {"KERNEL.BIN", "disk/KERNEL.BIN", nullptr, 0}};
    const auto build = [&members](orvik::Error* error) {
        return orvik::BuildArchive("disk/N.DAT", members, 2, nullptr, error);
    };
    const Called full = CallInChild(dir, build);
    struct rlimit limit = {1U << 20U, 1U << 20U};
    const Called limited = CallInChild(dir, build, [&limit] {
        std::signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    umount2(disk.c_str(), MNT_DETACH);
    for (const auto& [c, errorNumber] : {std::pair<Called, int>{full, ENOSPC}, {limited, EFBIG}}) {
        ASSERT_TRUE(c.finished) << errorNumber;
        EXPECT_FALSE(c.returned) << errorNumber;
        EXPECT_EQ(c.error.kind, orvik::ErrorKind::kWrite) << errorNumber;
        EXPECT_EQ(c.error.subject, "disk/N.DAT") << errorNumber;
        EXPECT_EQ(c.error.systemError, errorNumber);
        EXPECT_EQ(c.written, 0) << errorNumber;
        EXPECT_TRUE(c.handlersKept) << errorNumber;
    }
}

// Sets the soft limit on the length of a file the process writes.
static void LimitFileSize(rlim_t bytes)
{
    struct rlimit limit {};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

TEST(CoreWrite, AFileSizeLimitIsAWriteErrorAndNeverEndsTheHost)
{
    // A host that leaves SIGXFSZ as it is, under a limit of 1 MiB: what would
    // pass it is refused before a byte is written, where its length is
    // known; and where the limit falls during the call (the callback lowers
    // it at the member's first event), at the write, by each way a member is
    // written: bytes from memory, the kernel's copy of a file whose pages
    // line up with the archive's, and the buffered copy of one whose pages
    // do not.
    const std::string big = Pattern(4U << 20U, 12);
    const std::string old = BuildArchive({{"A.TXT", "alpha"}, {"B.BIN", Pattern(3U << 20U, 13)}});
    const std::vector<Bytes> memory = {{"M.BIN", big}, {"B.BIN", Pattern(3U << 20U, 14)}};
    const std::vector<orvik::MemberSource> inMemory = FromMemory(memory);
    const orvik::MemberSource aligned[] = {Pad(), FromFile("BIG.BIN")};
    const orvik::MemberSource unaligned[] = {FromFile("BIG.BIN")};
    struct Lowering {
        static bool Report(void*, const orvik::ProgressEvent& event)
        {
            if (event.step == orvik::Step::kBegin && std::string(event.member) != "PAD") {
                LimitFileSize(1U << 20U);
            }
            return true;
        }
    };
    const orvik::Progress lowering{Lowering::Report, nullptr};
    // Where the limit is known before the call, no member is begun: a
    // callback that would stop the call at its first event never hears one.
    const orvik::Progress stopping{[](void*, const orvik::ProgressEvent&) { return false; },
                                   nullptr};
    struct Case {
        const char* name;
        std::function<bool(orvik::Error*)> call;
        bool known; // the limit is set before the call
        const char* subject;
        bool untouched = true; // the directory as it was
    };
    const auto extract = [](const orvik::Progress* progress) {
        return [progress](orvik::Error* e) {
            orvik::Archive archive;
            const orvik::DirectoryEntry* entry =
                archive.Open("G.DAT", e) ? archive.Find("B.BIN", e) : nullptr;
            return entry != nullptr && archive.ExtractTo(*entry, nullptr, progress, e);
        };
    };
    const std::vector<Case> cases = {
        {"build from memory",
         [&](orvik::Error* e) {
             return orvik::BuildArchive("G.DAT", &inMemory[0], 1, &stopping, e);
         },
         true, "G.DAT"},
        {"update with a file",
         [&](orvik::Error* e) { return orvik::UpdateArchive("G.DAT", unaligned, 1, &stopping, e); },
         true, "G.DAT"},
        {"replace a member past the limit",
         [&](orvik::Error* e) { return orvik::ReplaceMember("G.DAT", inMemory[1], &stopping, e); },
         true, "G.DAT"},
        {"extract a member longer than the limit", extract(&stopping), true, "B.BIN"},
        {"build from memory, the limit lowered",
         [&](orvik::Error* e) {
             return orvik::BuildArchive("G.DAT", &inMemory[0], 1, &lowering, e);
         },
         false, "G.DAT"},
        {"build by the kernel's copy, the limit lowered",
         [&](orvik::Error* e) { return orvik::BuildArchive("G.DAT", aligned, 2, &lowering, e); },
         false, "G.DAT"},
        {"build by the buffered copy, the limit lowered",
         [&](orvik::Error* e) { return orvik::BuildArchive("G.DAT", unaligned, 1, &lowering, e); },
         false, "G.DAT"},
        {"extract, the limit lowered", extract(&lowering), false, "B.BIN", false},
        // Through stdio, whose length the core does not plan: at the write.
        {"a name list",
         [](orvik::Error* e) {
             std::FILE* list = OpenListToWrite("L", e);
             bool written = list != nullptr && WriteListCount(list, 30000, "L", e);
             for (int i = 0; i < 200000 && written; ++i) {
                 written = WriteListName(list, "NAME.TXT", "L", e);
             }
             orvik::Error closing;
             return list != nullptr && CloseListFile(list, "L", &closing) && written;
         },
         true, "L", false},
    };
    for (const Case& k : cases) {
        const std::string dir = MakeDirWith({{"G.DAT", old}, {"BIG.BIN", big}});
        const std::map<std::string, std::string> before = Snapshot(dir);
        const Called c = CallInChild(dir, k.call, [&k] {
            if (k.known) {
                LimitFileSize(1U << 20U);
            }
        });
        ASSERT_TRUE(c.finished) << k.name << ": the host was ended";
        EXPECT_FALSE(c.returned) << k.name;
        EXPECT_EQ(c.error.kind, orvik::ErrorKind::kWrite) << k.name;
        EXPECT_EQ(c.error.systemError, EFBIG) << k.name;
        EXPECT_EQ(c.error.subject, k.subject) << k.name;
        EXPECT_EQ(ReadFile(dir + "/G.DAT"), old) << k.name << ": the archive changed";
        if (k.untouched) {
            EXPECT_TRUE(Snapshot(dir) == before) << k.name << ": the directory changed";
        }
        EXPECT_EQ(c.written, 0) << k.name;
        EXPECT_TRUE(c.handlersKept) << k.name;
    }
}

TEST(CoreWrite, AWriteToAPipeWhoseReaderIsGoneIsAWriteErrorNeverASignal)
{
    // A FIFO opened by name while read, whose reader then goes: the host
    // leaves SIGPIPE as it is, so the signal would end it. The bytes fail
    // as they leave the stream's buffer: at the close, or amid the writes.
    struct Case {
        const char* name;
        std::function<bool(std::FILE*, orvik::Error*)> write;
    };
    const orvik::DirectoryEntry entry{orvik::kEntryTag, 1, 1, "A.TXT", 29};
    const std::vector<Case> cases = {
        {"a name list, failing at its close",
         [](std::FILE* list, orvik::Error* e) {
             return WriteListCount(list, 1, "L", e) && WriteListName(list, "A.TXT", "L", e);
         }},
        {"a long name list, failing amid its names",
         [](std::FILE* list, orvik::Error* e) {
             bool written = WriteListCount(list, 30000, "L", e);
             for (int i = 0; i < 30000 && written; ++i) {
                 written = WriteListName(list, "NAME.TXT", "L", e);
             }
             return written;
         }},
        {"directory entries",
         [&entry](std::FILE* list, orvik::Error* e) {
             bool written = orvik::WriteInt(list, 30000, "L", e);
             for (int i = 0; i < 30000 && written; ++i) {
                 written = orvik::WriteEntry(list, "L", entry, e);
             }
             return written;
         }},
    };
    for (const Case& k : cases) {
        const std::string dir = MakeScratchDir();
        ASSERT_EQ(mkfifo((dir + "/L").c_str(), 0600), 0);
        const Called c = CallInChild(dir, [&k](orvik::Error* error) {
            sigset_t maskBefore;
            pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
            const int reader = open("L", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            std::FILE* list = OpenListToWrite("L", error);
            close(reader);
            if (list == nullptr) {
                return true;
            }
            const bool written = k.write(list, error);
            orvik::Error closing;
            const bool closed = CloseListFile(list, "L", &closing);
            if (written) {
                *error = closing;
            }
            // What the child's signals came to goes back through the subject.
            sigset_t maskAfter;
            sigset_t pending;
            pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                error->subject += " (SIGPIPE pending)";
            }
            if (sigismember(&maskAfter, SIGPIPE) != sigismember(&maskBefore, SIGPIPE)) {
                error->subject += " (SIGPIPE's mask changed)";
            }
            return written && closed;
        });
        ASSERT_TRUE(c.finished) << k.name << ": the host was ended";
        EXPECT_FALSE(c.returned) << k.name;
        EXPECT_EQ(c.error.kind, orvik::ErrorKind::kWrite) << k.name;
        EXPECT_EQ(c.error.systemError, EPIPE) << k.name;
        EXPECT_EQ(c.error.subject, "L") << k.name;
        EXPECT_TRUE(c.handlersKept) << k.name;
    }
}

// Binds a socket of the local domain at `path`; its descriptor, or -1.
static int BindSocket(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(CoreWrite, ASocketIsNeverWrittenTo)
{
    // A socket standing where the new archive, a member file or a name list
    // goes: the first two are files the core makes or checks itself, and a
    // socket cannot be opened as a file, so no write can reach one.
    const std::string dir = MakeDirWith({{"G.DAT", BuildArchive({{"S", "member"}})}});
    const std::string socketPath = RealPath(dir) + "/S";
    const int listening = BindSocket(socketPath);
    ASSERT_GE(listening, 0) << socketPath;
    const std::vector<Bytes> memory = {{"A", "a"}};
    const std::vector<orvik::MemberSource> members = FromMemory(memory);
    orvik::Error error;
    EXPECT_FALSE(orvik::BuildArchive(socketPath.c_str(), members.data(), 1, nullptr, &error));
    EXPECT_EQ(error.kind, orvik::ErrorKind::kWrite);
    EXPECT_EQ(error.subject, socketPath);
    EXPECT_EQ(OpenListToWrite(socketPath.c_str(), &error), nullptr);
    EXPECT_EQ(error.kind, orvik::ErrorKind::kOpen);
    EXPECT_EQ(error.systemError, ENXIO);
    EXPECT_EQ(Snapshot(dir).at("S"), "<other>") << "the socket was replaced";
    // A member of the socket's name takes the name over with a file.
    orvik::Archive archive;
    ASSERT_TRUE(archive.Open((dir + "/G.DAT").c_str(), &error));
    EXPECT_TRUE(archive.ExtractTo(archive.GetEntries()[0], dir.c_str(), nullptr, &error));
    EXPECT_EQ(Snapshot(dir).at("S"), "member");
    close(listening);
}

// With $ORVIK_CORE_WRITE_RESULT set, builds an archive from PAD and the file
// BIG.BIN in the current directory and writes what came back there: run by
// the next test alone, under strace.
TEST(CoreWrite, BuildUnderInjectedFaults)
{
    const char* result = std::getenv("ORVIK_CORE_WRITE_RESULT");
    if (result == nullptr) {
        return;
    }
    const orvik::MemberSource members[] = {Pad(), FromFile("BIG.BIN")};
    orvik::Error error;
    const bool built = orvik::BuildArchive("N.DAT", members, 2, nullptr, &error);
    WriteFile(result, std::string(built ? "built" : "failed") + " " +
                          orvik::GetKindWord(error.kind) + " " + error.subject + " " +
                          std::to_string(error.systemError));
}

TEST(CoreWrite, AFileThatFailsToReadIsAReadErrorOfItsPathWithItsErrno)
{
    if (RunShell("strace -o /dev/null true", "/").status != 0) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // A file of one piece fails in its read(2); a longer one in the
    // kernel's copy (copy_file_range(2)), where its place lines up, and
    // then in the buffered copy's pread(2).
    const struct {
        std::size_t size;
        const char* calls;
    } cases[] = {{30000, "read"},
                 {100000, "copy_file_range,pread64"},
                 {9U << 20U, "copy_file_range,pread64"}};
    for (const auto& k : cases) {
        const std::string dir = MakeDirWith({{"BIG.BIN", Pattern(k.size, 9)}, {"N.DAT", "old"}});
        const std::string calls = k.calls;
        const RunResult r =
            RunShell("export ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\"; "
                     "ORVIK_CORE_WRITE_RESULT=RESULT strace -o /dev/null -P \"$PWD/BIG.BIN\" "
                     "-e trace=" +
                         calls + " -e inject=" + calls + ":error=EIO '" + std::string(self) +
                         "' --gtest_filter=CoreWrite.BuildUnderInjectedFaults",
                     dir);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(ReadFile(dir + "/RESULT"), "failed read BIG.BIN " + std::to_string(EIO))
            << k.calls;
        EXPECT_EQ(ReadFile(dir + "/N.DAT"), "old") << k.calls;
        EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"BIG.BIN", "N.DAT", "RESULT"}))
            << k.calls;
    }
}

// The pending temporary files, for the handler below.
static std::string gPendingDir;

// The files the process holds open under a temporary name of a write, as
// /proc shows them (the directory itself cannot be listed here).
static int CountNamedFiles()
{
    int count = 0;
    for (const std::string& fd : ListDir("/proc/self/fd")) {
        char link[4096] = {};
        const std::string path = "/proc/self/fd/" + fd;
        if (readlink(path.c_str(), link, sizeof link - 1) > 0 &&
            std::string(link).find(gPendingDir + "/.orvikpak-") == 0 &&
            std::string(link).find("(deleted)") == std::string::npos) {
            ++count;
        }
    }
    return count;
}

// A host's handler of a signal that ends it: the named temporary files of
// every write under way go, then the host ends.
static void RemoveAndEnd(int)
{
    orvik::RemovePendingFilesOnSignal();
    _exit(0);
}

// With $ORVIK_CORE_PENDING_DIR set, two threads build A.DAT and B.DAT
// there; once both are under way, the names beside them are written to
// PENDING and SIGTERM ends the process through RemoveAndEnd. Run by the
// next test alone, under strace, which makes the directory refuse files
// without a name, as some file systems do.
TEST(CoreWrite, PendingFilesUnderASignal)
{
    const char* dir = std::getenv("ORVIK_CORE_PENDING_DIR");
    if (dir == nullptr) {
        return;
    }
    gPendingDir = dir;
    std::signal(SIGTERM, RemoveAndEnd);
    const std::vector<Bytes> bytes = {{"ONE", Pattern(1000, 1)}};
    const std::vector<orvik::MemberSource> members = FromMemory(bytes);
    std::atomic<int> arrived{0};
    const auto meet = [](void* context, const orvik::ProgressEvent& event) {
        auto* count = static_cast<std::atomic<int>*>(context);
        // Each build stops at its first member, once it has made its file.
        if (event.step != orvik::Step::kBegin) {
            return true;
        }
        if (count->fetch_add(1) == 1) {
            WriteFile(gPendingDir + "/../PENDING", std::to_string(CountNamedFiles()) + " pending");
            kill(getpid(), SIGTERM);
        }
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    };
    const orvik::Progress progress{meet, &arrived};
    const auto build = [&](const std::string& name) {
        orvik::Error error;
        static_cast<void>(orvik::BuildArchive((gPendingDir + "/" + name).c_str(), members.data(),
                                              members.size(), &progress, &error));
    };
    std::thread a(build, "A.DAT");
    std::thread b(build, "B.DAT");
    a.join();
    b.join();
}

TEST(CoreWrite, ASignalsHandlerRemovesEveryNamedTemporaryFile)
{
    if (RunShell("strace -o /dev/null true", "/").status != 0) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string work = MakeScratchDir();
    const std::string dir = RealPath(work) + "/in";
    MakeDir(dir);
    WriteFile(dir + "/A.DAT", "old a");
    WriteFile(dir + "/B.DAT", "old b");
    // The directory's own opens fail: the one that asks for a file without
    // a name in it, and the one that would flush it after a rename.
    const RunResult r =
        RunShell("export ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\"; "
                 "ORVIK_CORE_PENDING_DIR='" +
                     dir + "' strace -f -o /dev/null -P '" + dir + "' -P '" + dir +
                     "/' -e trace=openat -e inject=openat:error=EOPNOTSUPP '" + std::string(self) +
                     "' --gtest_filter=CoreWrite.PendingFilesUnderASignal",
                 work);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(work + "/PENDING"), "2 pending");
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"A.DAT", "B.DAT"}));
    EXPECT_EQ(ReadFile(dir + "/A.DAT"), "old a");
    EXPECT_EQ(ReadFile(dir + "/B.DAT"), "old b");
}

namespace {
// One change: members from memory and names to remove, made on `before`.
struct ChangeCase {
    const char* what;
    std::string before;
    std::vector<Bytes> members;
    std::vector<const char*> names;
};
} // namespace

// How many times a file is renamed onto `name` in `dir` while `body` runs.
static int CountRenamesOnto(const std::string& dir, const std::string& name,
                            const std::function<void()>& body)
{
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO), 0);
    body();
    int renames = 0;
    alignas(inotify_event) char buffer[4096];
    ssize_t got = 0;
    while ((got = read(watch, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            inotify_event event{};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* named = buffer + at + static_cast<ssize_t>(sizeof event);
            renames += event.len > 0 && name == named ? 1 : 0;
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    close(watch);
    return renames;
}

TEST(CoreWrite, AChangeAndARemovalAreOneRewriteOfWhatUpdateThenDeleteMake)
{
    const std::string abc =
        BuildArchive({{"A.TXT", "alpha"}, {"B.BIN", Pattern(300000, 3)}, {"C", "c"}, {"D", ""}});
    // A repeated name: each call takes its first entry.
    const std::string twice =
        BuildArchive({{"A.TXT", "one"}, {"B", "bee"}, {"A.TXT", "second"}, {"C", "sea"}});
    const std::vector<ChangeCase> cases = {
        {"a change, an addition and removals",
         abc,
         {{"B.BIN", Pattern(1000, 4)}, {"N.TXT", "new"}},
         {"A.TXT", "D"}},
        {"a name changed and removed is gone", abc, {{"C", "changed"}, {"N", "n"}}, {"C"}},
        {"a name added and removed is not added", abc, {{"N.TXT", "new"}}, {"N.TXT", "A.TXT"}},
        {"a name removed twice counts once", abc, {}, {"C", "C"}},
        {"no removals", abc, {{"A.TXT", "ALPHA"}}, {}},
        {"the first of a repeated name", twice, {{"A.TXT", "1"}}, {"A.TXT"}},
        {"removed, then the second of its name changed", twice, {{"C", "C"}}, {"A.TXT", "B"}},
    };
    for (const ChangeCase& c : cases) {
        const std::vector<orvik::MemberSource> members = FromMemory(c.members);
        orvik::Error error;
        // UpdateArchive, then DeleteMembers.
        const std::string twoDir = MakeDirWith({{"G.DAT", c.before}});
        const std::string twoPath = twoDir + "/G.DAT";
        ASSERT_TRUE(
            orvik::UpdateArchive(twoPath.c_str(), members.data(), members.size(), nullptr, &error))
            << c.what;
        ASSERT_TRUE(c.names.empty() || orvik::DeleteMembers(twoPath.c_str(), c.names.data(),
                                                            c.names.size(), nullptr, &error))
            << c.what;
        const std::string dir = MakeDirWith({{"G.DAT", c.before}});
        const std::string path = dir + "/G.DAT";
        Recorder recorder;
        const orvik::Progress progress = recorder.Get();
        bool changed = false;
        const int renames = CountRenamesOnto(dir, "G.DAT", [&] {
            changed = orvik::ChangeArchive(path.c_str(), members.data(), members.size(),
                                           c.names.data(), c.names.size(), &progress, &error);
        });
        ASSERT_TRUE(changed) << c.what << ": " << error.subject;
        EXPECT_TRUE(ReadFile(path) == ReadFile(twoPath)) << c.what;
        EXPECT_EQ(renames, 1) << c.what;
        EXPECT_EQ(std::count_if(
                      recorder.events.begin(), recorder.events.end(),
                      [](const orvik::ProgressEvent& e) { return e.step == orvik::Step::kPlan; }),
                  1)
            << c.what;
        // The plan, told first, has the new archive's member bytes in all.
        const std::string made = ReadFile(path);
        const auto entries =
            static_cast<unsigned char>(made[0]) | static_cast<unsigned char>(made[1]) << 8U;
        ASSERT_FALSE(recorder.events.empty()) << c.what;
        EXPECT_EQ(recorder.events[0].step, orvik::Step::kPlan) << c.what;
        EXPECT_EQ(recorder.events[0].total,
                  static_cast<std::int64_t>(made.size()) - orvik::DirectoryEnd(entries))
            << c.what;
        EXPECT_EQ(ListDir(dir), std::vector<std::string>{"G.DAT"}) << c.what;
    }
}

TEST(CoreWrite, AChangeIsRefusedAsAnUpdateThenForANameTheArchiveLacks)
{
    const std::string before = BuildArchive({{"A.TXT", "alpha"}, {"B", "bee"}});
    const std::string dir = MakeDirWith({{"G.DAT", before}});
    const std::string path = dir + "/G.DAT";
    const std::vector<Bytes> fresh = {{"N.TXT", "new"}};
    const std::vector<orvik::MemberSource> members = FromMemory(fresh);
    const orvik::MemberSource unbuildable[] = {{"BAD/NAME", nullptr, nullptr, 0}};
    const char* const lacking[] = {"B", "MISSING"};
    const char* const some[] = {"B"};
    struct Refusal {
        const orvik::MemberSource* members;
        std::size_t count;
        const char* const* names;
        std::size_t nameCount;
        orvik::ErrorKind kind;
        const char* subject;
    };
    const Refusal refusals[] = {
        {members.data(), 1, lacking, 2, orvik::ErrorKind::kOpen, "MISSING"},
        {unbuildable, 1, some, 1, orvik::ErrorKind::kPack, "BAD/NAME"},
    };
    for (const Refusal& r : refusals) {
        Recorder recorder;
        const orvik::Progress progress = recorder.Get();
        orvik::Error error;
        EXPECT_FALSE(orvik::ChangeArchive(path.c_str(), r.members, r.count, r.names, r.nameCount,
                                          &progress, &error));
        EXPECT_EQ(error.kind, r.kind);
        EXPECT_EQ(error.subject, r.subject);
        EXPECT_TRUE(recorder.events.empty()) << r.subject << ": told before it was refused";
        EXPECT_TRUE(ReadFile(path) == before) << r.subject;
        EXPECT_EQ(ListDir(dir), std::vector<std::string>{"G.DAT"}) << r.subject;
    }

    // A removed member's bytes are never read: one past the end goes.
    std::string cut = BuildArchive({{"A.TXT", "alpha"}, {"GONE", "gone"}});
    cut.resize(cut.size() - 2);
    WriteFile(path, cut);
    orvik::Error error;
    const char* const gone[] = {"GONE"};
    EXPECT_FALSE(orvik::UpdateArchive(path.c_str(), members.data(), 1, nullptr, &error));
    ASSERT_TRUE(orvik::ChangeArchive(path.c_str(), members.data(), 1, gone, 1, nullptr, &error))
        << error.subject;
    EXPECT_TRUE(ReadFile(path) == BuildArchive({{"A.TXT", "alpha"}, {"N.TXT", "new"}}));
}

TEST(CoreWrite, AChangeAtTheLargestCountAddsWhereItRemoves)
{
    std::vector<Member> full;
    for (int i = 0; i < orvik::kMaxEntryCount; ++i) {
        full.push_back({"M" + std::to_string(i), ""});
    }
    const std::string before = BuildArchive(full);
    const std::string dir = MakeDirWith({{"G.DAT", before}});
    const std::string path = dir + "/G.DAT";
    const std::vector<Bytes> fresh = {{"N.TXT", "new"}};
    const std::vector<orvik::MemberSource> members = FromMemory(fresh);
    const char* const names[] = {"M7"};
    orvik::Error error;
    EXPECT_FALSE(
        orvik::ChangeArchive(path.c_str(), members.data(), 1, nullptr, 0, nullptr, &error));
    EXPECT_EQ(error.kind, orvik::ErrorKind::kPack);
    EXPECT_EQ(error.subject, "N.TXT");
    ASSERT_TRUE(orvik::ChangeArchive(path.c_str(), members.data(), 1, names, 1, nullptr, &error))
        << error.subject;
    full.erase(full.begin() + 7);
    full.push_back({"N.TXT", "new"});
    const std::string after = BuildArchive(full);
    EXPECT_TRUE(ReadFile(path) == after);

    // A member added only to be removed takes no room either: the archive
    // stays as it was, and is rewritten.
    const std::vector<Bytes> passing = {{"P.TXT", "passing"}};
    const std::vector<orvik::MemberSource> through = FromMemory(passing);
    const char* const itself[] = {"P.TXT", "P.TXT"};
    ASSERT_TRUE(orvik::ChangeArchive(path.c_str(), through.data(), 1, itself, 2, nullptr, &error))
        << error.subject;
    EXPECT_TRUE(ReadFile(path) == after);
}

// What a killed writer leaves beside an archive (its complete new archive,
// named, whose rename never came) the next rewrite in that directory
// removes; a file whose writer lives (it holds the file locked), and
// anything of such a name that is no lone regular file, stays.
TEST(CoreWrite, ARewriteRemovesWhatKilledWritersLeftAndNothingElse)
{
    const std::string old = BuildArchive({{"A.TXT", "alpha"}});
    const std::string dir = MakeDirWith({{"G.DAT", old},
                                         {"OTHER.DAT", old},
                                         {".orvikpak-k1lled", old},
                                         {".orvikpak-Xy09ab", "named from the start"},
                                         {".orvikpak-alive1", old},
                                         {".orvikpak-linked", "kept"},
                                         {".orvikpak-toolong1", "not one of ours"},
                                         {".orvikpak-short", "not one of ours"},
                                         {"PRECIOUS", "kept"}});
    ASSERT_EQ(symlink("PRECIOUS", (dir + "/.orvikpak-symlnk").c_str()), 0);
    ASSERT_EQ(link((dir + "/.orvikpak-linked").c_str(), (dir + "/LINKED").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/.orvikpak-a1rdir").c_str(), 0700), 0);
    // A writer that lives holds its file locked, wherever on it the mark is.
    const int alive = open((dir + "/.orvikpak-alive1").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(alive, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(alive, F_OFD_SETLK, &whole), 0);
    const std::vector<std::string> before = ListDir(dir);
    const std::vector<Bytes> fresh = {{"N.TXT", "new"}};
    const std::vector<orvik::MemberSource> members = FromMemory(fresh);
    orvik::Error error;
    // A rewrite that fails removes nothing; one of another archive in the
    // directory removes them as one of this archive does.
    const orvik::MemberSource bad[] = {{"BAD/NAME", nullptr, nullptr, 0}};
    EXPECT_FALSE(orvik::UpdateArchive((dir + "/G.DAT").c_str(), bad, 1, nullptr, &error));
    EXPECT_EQ(ListDir(dir), before);
    ASSERT_TRUE(
        orvik::UpdateArchive((dir + "/OTHER.DAT").c_str(), members.data(), 1, nullptr, &error));
    EXPECT_EQ(ListDir(dir),
              (std::vector<std::string>{".orvikpak-a1rdir", ".orvikpak-alive1", ".orvikpak-linked",
                                        ".orvikpak-short", ".orvikpak-symlnk", ".orvikpak-toolong1",
                                        "G.DAT", "LINKED", "OTHER.DAT", "PRECIOUS"}));
    EXPECT_EQ(ReadFile(dir + "/.orvikpak-alive1"), old);
    EXPECT_EQ(ReadFile(dir + "/PRECIOUS"), "kept");
    // Once its writer is gone, it goes too.
    close(alive);
    ASSERT_TRUE(orvik::UpdateArchive((dir + "/G.DAT").c_str(), members.data(), 1, nullptr, &error));
    EXPECT_EQ(ListDir(dir),
              (std::vector<std::string>{".orvikpak-a1rdir", ".orvikpak-linked", ".orvikpak-short",
                                        ".orvikpak-symlnk", ".orvikpak-toolong1", "G.DAT", "LINKED",
                                        "OTHER.DAT", "PRECIOUS"}));
}
