// A host's progress callback that throws, at every event of every call
// that reports progress: the exception reaches the host, and the call
// leaves behind what a false answer at that event leaves (the target as it
// was, nothing beside it, no partial member file), with every descriptor
// closed and the archive's lock free; and a callback that ends its thread
// (pthread_exit, as Python ends a daemon thread at its exit) unwinds the
// call as a throw does, and the process goes on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include "harness.h"
#include "members.h"
#include "stream.h"
#include "orvik/check.h"
#include "orvik/reader.h"
#include "orvik/writer.h"
#include "scene.h"

namespace {
using Files = std::map<std::string, std::string>;

// What the callback throws: the number of the event it threw at.
struct Thrown {
    int at;
};

enum class Answer { kGoOn, kFalse, kThrow, kEndThread };

// The host's callbacks, both kinds: each event is counted, and the one
// numbered `at` (from 1) is answered as `answer` says. At the wait for the
// lock, the other holder lets it go first, so that the wait ends once the
// callback lets it go on.
struct Script {
    Answer answer = Answer::kGoOn;
    int at = 0;
    int seen = 0;
    int holder = -1;

    bool Next()
    {
        if (++seen != at) {
            return true;
        }
        if (answer == Answer::kThrow) {
            throw Thrown{seen};
        }
        if (answer == Answer::kEndThread) {
            pthread_exit(nullptr);
        }
        return answer == Answer::kGoOn;
    }
    static bool Report(void* context, const orvik::ProgressEvent& event)
    {
        auto* self = static_cast<Script*>(context);
        if (event.step == orvik::Step::kWait && self->holder >= 0) {
            close(self->holder);
            self->holder = -1;
        }
        return self->Next();
    }
    static bool Entry(void* context, const orvik::CheckReport&, std::size_t, bool)
    {
        return static_cast<Script*>(context)->Next();
    }
};

// One call, made on the scratch directory `dir` with the host's callbacks.
using Call =
    std::function<bool(const std::string& dir, const orvik::Progress*, Script*, orvik::Error*)>;

struct Scenario {
    const char* name;
    Call call;
    // A rewrite: whatever stops it, the directory is as it was.
    bool atomic;
    // The events of a whole run at least: the wait, and a member or a check
    // told in pieces (the openers tell only the wait).
    int least = 5;
};

// What one run of a call came to and left.
struct Outcome {
    bool returned = false;
    // The call came back to its caller, on its own thread.
    bool finished = false;
    orvik::ErrorKind kind = orvik::ErrorKind::kOpen;
    int thrown = 0;
    int seen = 0;
    bool descriptorsKept = false;
    bool lockFree = false;
    Files files;
};
} // namespace

// Runs `body` on a thread of its own, which `body` may end (pthread_exit),
// and waits for that thread.
static void RunOnThread(std::function<void()> body)
{
    pthread_t thread{};
    const auto routine = [](void* context) -> void* {
        (*static_cast<std::function<void()>*>(context))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, routine, &body), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

static std::size_t CountDescriptors()
{
    return ListDir("/proc/self/fd").size();
}

// True when a new open of `path` takes its exclusive lock at once.
static bool LockIsFree(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return free;
}

// Runs `call` on a fresh copy of `fixture` whose archive G.DAT another
// descriptor holds locked until the call waits for it, with the event
// numbered `at` answered as `answer`.
static Outcome RunScript(const Call& call, const Files& fixture, Answer answer, int at)
{
    const std::string dir = MakeDirWith(fixture);
    const std::string archive = dir + "/G.DAT";
    Script script;
    script.answer = answer;
    script.at = at;
    const orvik::Progress progress{Script::Report, &script};
    Outcome run;
    const std::size_t before = CountDescriptors();
    script.holder = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (script.holder < 0 || flock(script.holder, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot hold " << archive;
        return run;
    }
    orvik::Error error;
    const auto make = [&] {
        run.returned = call(dir, &progress, &script, &error);
        run.kind = error.kind;
        run.finished = true;
    };
    try {
        if (answer == Answer::kEndThread) {
            RunOnThread(make);
        } else {
            make();
        }
    } catch (const Thrown& thrown) {
        run.thrown = thrown.at;
    }
    if (script.holder >= 0) {
        close(script.holder);
        ADD_FAILURE() << "the call never waited for the lock";
    }
    run.seen = script.seen;
    run.descriptorsKept = CountDescriptors() == before;
    run.lockFree = LockIsFree(archive);
    run.files = Snapshot(dir);
    return run;
}

// The member `name` read from the file at `path`, which outlives it.
static orvik::MemberSource FromPath(const char* name, const std::string& path)
{
    return {name, path.c_str(), nullptr, 0};
}

// The call of an opener that tells a wait: the archive opened, and closed.
using Opener = std::FILE* (*)(const char*, const orvik::Progress*, orvik::Error*);
static Call OpenAndClose(Opener open)
{
    return [open](const std::string& dir, const orvik::Progress* p, Script*, orvik::Error* e) {
        std::FILE* archive = open((dir + "/G.DAT").c_str(), p, e);
        return archive != nullptr && std::fclose(archive) == 0;
    };
}

TEST(Unwind, AThrowAtEveryEventOfEveryCallLeavesWhatAFalseLeavesAndReachesTheHost)
{
    // Members long enough to be told in several pieces: a file copied
    // through the buffer (its place in the archive is not that of its
    // pages), bytes from memory in pieces of 1 MiB, and kept stretches.
    const std::string big = Pattern(600000, 1);
    const Bytes memory[] = {{"A.TXT", "alpha, anew"}, {"M.BIN", Pattern(2200000, 2)}, {"E", ""}};
    const std::vector<Bytes> fresh(std::begin(memory), std::end(memory));
    const std::string old = BuildArchive({{"A.TXT", "alpha"},
                                          {"B.BIN", Pattern(600000, 3)},
                                          {"M.BIN", Pattern(2200000, 4)},
                                          {"C", "c"},
                                          {"E", ""}});
    const Files fixture = {{"G.DAT", old}, {"BIG.BIN", big}};
    const std::vector<orvik::MemberSource> sources = FromMemory(fresh);
    const auto archiveOf = [](const std::string& dir) { return dir + "/G.DAT"; };
    const auto openAndFind = [&archiveOf](const std::string& dir, const orvik::Progress* p,
                                          const char* name, orvik::Archive* archive,
                                          orvik::Error* e) {
        return archive->Open(archiveOf(dir).c_str(), p, e) ? archive->Find(name, e) : nullptr;
    };
    const std::vector<Scenario> scenarios = {
        {"BuildArchive",
         [&](const std::string& dir, const orvik::Progress* p, Script*, orvik::Error* e) {
             const std::string bigPath = dir + "/BIG.BIN";
             std::vector<orvik::MemberSource> members = sources;
             members.insert(members.begin() + 1, FromPath("BIG.BIN", bigPath));
             return orvik::BuildArchive(archiveOf(dir).c_str(), members.data(), members.size(), p,
                                        e);
         },
         true},
        {"UpdateArchive",
         [&](const std::string& dir, const orvik::Progress* p, Script*, orvik::Error* e) {
             const std::string bigPath = dir + "/BIG.BIN";
             const orvik::MemberSource members[] = {sources[0], FromPath("X.BIN", bigPath)};
             return orvik::UpdateArchive(archiveOf(dir).c_str(), members, 2, p, e);
         },
         true},
        {"DeleteMembers",
         [&](const std::string& dir, const orvik::Progress* p, Script*, orvik::Error* e) {
             const char* const names[] = {"A.TXT", "C"};
             return orvik::DeleteMembers(archiveOf(dir).c_str(), names, 2, p, e);
         },
         true},
        {"ReplaceMember from memory",
         [&](const std::string& dir, const orvik::Progress* p, Script*, orvik::Error* e) {
             return orvik::ReplaceMember(archiveOf(dir).c_str(), sources[1], p, e);
         },
         false},
        {"ReplaceMember from a file",
         [&](const std::string& dir, const orvik::Progress* p, Script*, orvik::Error* e) {
             const std::string bigPath = dir + "/BIG.BIN";
             return orvik::ReplaceMember(archiveOf(dir).c_str(), FromPath("B.BIN", bigPath), p, e);
         },
         false},
        {"Archive::Open and ExtractTo",
         [&](const std::string& dir, const orvik::Progress* p, Script*, orvik::Error* e) {
             orvik::Archive archive;
             const orvik::DirectoryEntry* entry = openAndFind(dir, p, "M.BIN", &archive, e);
             return entry != nullptr && archive.ExtractTo(*entry, dir.c_str(), p, e);
         },
         false},
        {"OpenArchive", OpenAndClose(orvik::OpenArchive), true, 1},
        {"OpenArchiveForUpdate", OpenAndClose(orvik::OpenArchiveForUpdate), true, 1},
        {"OpenArchiveForRewrite", OpenAndClose(orvik::OpenArchiveForRewrite), true, 1},
        {"Archive::Open and CheckArchive",
         [&](const std::string& dir, const orvik::Progress* p, Script* script, orvik::Error* e) {
             orvik::Archive archive;
             orvik::CheckReport report;
             const orvik::CheckWatch watch{Script::Entry, script};
             return openAndFind(dir, p, "M.BIN", &archive, e) != nullptr &&
                    orvik::CheckArchive(archive, &report, &watch, p, e);
         },
         true},
    };
    for (const Scenario& s : scenarios) {
        const Outcome whole = RunScript(s.call, fixture, Answer::kGoOn, 0);
        ASSERT_TRUE(whole.returned) << s.name;
        EXPECT_GE(whole.seen, s.least) << s.name;
        for (int at = 1; at <= whole.seen; ++at) {
            const Outcome stopped = RunScript(s.call, fixture, Answer::kFalse, at);
            const Outcome thrown = RunScript(s.call, fixture, Answer::kThrow, at);
            const std::string where = std::string(s.name) + ", event " + std::to_string(at) +
                                      " of " + std::to_string(whole.seen);
            EXPECT_EQ(thrown.thrown, at) << where << ": the exception did not reach the host";
            EXPECT_EQ(thrown.seen, at) << where << ": the call went on after the throw";
            EXPECT_TRUE(thrown.descriptorsKept) << where << ": a descriptor left open";
            EXPECT_TRUE(thrown.lockFree) << where << ": the archive is still locked";
            EXPECT_TRUE(thrown.files == stopped.files) << where << ": not what a false leaves";
            const Outcome ended = RunScript(s.call, fixture, Answer::kEndThread, at);
            EXPECT_FALSE(ended.finished) << where << ": the thread went on";
            EXPECT_EQ(ended.seen, at) << where;
            EXPECT_TRUE(ended.descriptorsKept)
                << where << ": a descriptor left by the ended thread";
            EXPECT_TRUE(ended.lockFree) << where << ": the ended thread kept the lock";
            EXPECT_TRUE(ended.files == stopped.files) << where << ": the ended thread left files";
            if (s.atomic) {
                EXPECT_TRUE(thrown.files == fixture) << where << ": the directory changed";
                EXPECT_FALSE(stopped.returned) << where;
                EXPECT_EQ(stopped.kind, orvik::ErrorKind::kStopped) << where;
            }
            EXPECT_TRUE(stopped.descriptorsKept && stopped.lockFree) << where;
        }
    }
}

namespace {
// A reader of bytes in memory that ends its thread at its read numbered
// `endAt` (from 1).
struct EndingReader {
    const std::string* bytes;
    int endAt;
    int reads = 0;

    static int Read(void* context, std::int64_t offset, unsigned char* buffer, std::size_t count,
                    std::size_t* got)
    {
        auto* self = static_cast<EndingReader*>(context);
        if (++self->reads == self->endAt) {
            pthread_exit(nullptr);
        }
        const auto at = static_cast<std::size_t>(offset);
        *got = at < self->bytes->size() ? std::min(count, self->bytes->size() - at) : 0;
        std::copy_n(self->bytes->data() + at, *got, buffer);
        return 0;
    }
};
} // namespace

TEST(Unwind, AReaderThatEndsItsThreadLetsGoOfWhatTheThreadHeld)
{
    const std::string old = BuildArchive({{"A.TXT", "alpha"}, {"B.BIN", Pattern(70000, 3)}});
    const std::string dir = MakeDirWith({{"G.DAT", old}});
    const std::string archive = dir + "/G.DAT";
    // The thread holds the archive open, its shared lock taken, and reads
    // its bytes through the host's reader, which ends the thread at its
    // read numbered `endAt` (0: never).
    const auto run = [&](int endAt, int* reads) {
        EndingReader reader{&old, endAt};
        bool finished = false;
        RunOnThread([&] {
            orvik::Archive held;
            orvik::Archive read;
            orvik::Error error;
            std::vector<unsigned char> bytes;
            const orvik::ByteReader over{EndingReader::Read, nullptr, &reader};
            ASSERT_TRUE(held.Open(archive.c_str(), &error));
            ASSERT_TRUE(read.OpenReader(over, static_cast<std::int64_t>(old.size()), "G", &error));
            for (const orvik::DirectoryEntry& entry : read.GetEntries()) {
                ASSERT_TRUE(read.ReadMember(entry, &bytes, &error));
            }
            finished = true;
        });
        *reads = reader.reads;
        return finished;
    };
    const std::size_t before = CountDescriptors();
    int reads = 0;
    ASSERT_TRUE(run(0, &reads));
    ASSERT_GE(reads, 3);
    for (int at = 1; at <= reads; ++at) {
        int seen = 0;
        EXPECT_FALSE(run(at, &seen)) << "read " << at << ": the thread went on";
        EXPECT_EQ(seen, at);
        EXPECT_EQ(CountDescriptors(), before) << "read " << at;
        EXPECT_TRUE(LockIsFree(archive)) << "read " << at << ": the ended thread kept the lock";
    }
}
