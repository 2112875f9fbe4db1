// One writer at a time: a run that changes an archive waits for the one
// that holds it and then changes what that one left, and readers share it
// but wait for a writer, and new readers wait behind a writer that waits.
// The test holds the lock itself, through the library, as another run
// would. A lock that only this process could let go of is refused at once.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "harness.h"
#include "stream.h"
#include "orvik/reader.h"
#include "orvik/writer.h"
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
    ASSERT_TRUE(CloseStream(held));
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
    ASSERT_TRUE(CloseStream(held));
    EXPECT_EQ(WaitProgram(update).status, 0);
    EXPECT_EQ(ReadFile(dir + "/G.DAT"),
              BuildArchive({{"A", "a"}, {"M", "mmmm"}, {"S", "s"}, {"N1", "n1"}}));
}

namespace {
// A write of G.DAT by this process, made with `progress` (nullptr: none).
struct WriteCall {
    const char* name;
    std::function<bool(const char* path, const orvik::Progress* progress, orvik::Error* error)>
        call;
};
} // namespace

static const unsigned char kNew[] = {'n', '1', 'M', 'M'};

static const std::vector<WriteCall>& WriteCalls()
{
    static const std::vector<WriteCall> calls = {
        {"update",
         [](const char* path, const orvik::Progress* progress, orvik::Error* error) {
             const orvik::MemberSource n1{"N1", nullptr, kNew, 2};
             return orvik::UpdateArchive(path, &n1, 1, progress, error);
         }},
        {"build",
         [](const char* path, const orvik::Progress* progress, orvik::Error* error) {
             const orvik::MemberSource n1{"N1", nullptr, kNew, 2};
             return orvik::BuildArchive(path, &n1, 1, progress, error);
         }},
        {"delete",
         [](const char* path, const orvik::Progress* progress, orvik::Error* error) {
             const char* const names[] = {"S"};
             return orvik::DeleteMembers(path, names, 1, progress, error);
         }},
        {"replace",
         [](const char* path, const orvik::Progress* progress, orvik::Error* error) {
             const orvik::MemberSource m{"M", nullptr, kNew, 4};
             return orvik::ReplaceMember(path, m, progress, error);
         }},
    };
    return calls;
}

// A host that gives up any wait for a lock: a call that would wait fails
// as kStopped instead of hanging the test.
static const orvik::Progress kGiveUpWaits{
    [](void*, const orvik::ProgressEvent& event) { return event.step != orvik::Step::kWait; },
    nullptr};

// `call` made on this thread, then on another one, each with what it
// returned and the error it gave.
static std::vector<std::pair<bool, orvik::Error>>
OnBothThreads(const std::function<bool(orvik::Error*)>& call)
{
    std::vector<std::pair<bool, orvik::Error>> results(2);
    results[0].first = call(&results[0].second);
    std::thread other([&] { results[1].first = call(&results[1].second); });
    other.join();
    return results;
}

TEST(Lock, AWriteOfAnArchiveThisProcessHoldsIsRefusedAtOnceUntilItsLastHolderCloses)
{
    const std::string dir = MakeDirWith(kFiles);
    const std::string path = dir + "/G.DAT";
    orvik::Error error;
    orvik::Archive first;
    ASSERT_TRUE(first.Open(path.c_str(), &error)) << error.subject;
    orvik::Archive second;
    ASSERT_TRUE(second.Open(path.c_str(), &error)) << error.subject;
    // The streams the core hands out are let go of by the core's close.
    std::FILE* stream = orvik::OpenArchive(path.c_str(), &error);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(orvik::CloseFile(stream, path.c_str(), &error));
    first.Close();
    const std::map<std::string, std::string> before = Snapshot(dir);
    for (const WriteCall& write : WriteCalls()) {
        const auto results = OnBothThreads(
            [&](orvik::Error* e) { return write.call(path.c_str(), &kGiveUpWaits, e); });
        for (std::size_t i = 0; i < results.size(); ++i) {
            const auto& [written, e] = results[i];
            EXPECT_FALSE(written) << write.name << " on thread " << i;
            EXPECT_EQ(e.kind, orvik::ErrorKind::kWrite) << write.name << " on thread " << i;
            EXPECT_EQ(e.subject, path) << write.name;
            EXPECT_EQ(e.systemError, EDEADLK) << write.name << " on thread " << i;
        }
    }
    EXPECT_EQ(Snapshot(dir), before);
    second.Close();
    ASSERT_TRUE(WriteCalls().front().call(path.c_str(), nullptr, &error)) << error.subject;
    EXPECT_EQ(ReadFile(path), BuildArchive({{"A", "a"}, {"M", "mmmm"}, {"S", "s"}, {"N1", "n1"}}));
}

TEST(Lock, AnOpenOrAWriteOfAnArchiveThisProcessIsWritingIsRefusedAtOnce)
{
    for (const WriteCall& write : WriteCalls()) {
        const std::string dir = MakeDirWith(kFiles);
        const std::string path = dir + "/G.DAT";
        // At the first event the archive is held exclusively, whatever the call.
        struct Inside {
            std::string path;
            bool asked = false;
            std::vector<std::pair<bool, orvik::Error>> opens;
            std::vector<std::pair<bool, orvik::Error>> writes;
        } inside;
        inside.path = path;
        const orvik::Progress progress{
            [](void* context, const orvik::ProgressEvent&) {
                auto* in = static_cast<Inside*>(context);
                if (!in->asked) {
                    in->asked = true;
                    in->opens = OnBothThreads([&](orvik::Error* e) {
                        orvik::Archive archive;
                        return archive.Open(in->path.c_str(), &kGiveUpWaits, e);
                    });
                    in->writes = OnBothThreads([&](orvik::Error* e) {
                        return WriteCalls().front().call(in->path.c_str(), &kGiveUpWaits, e);
                    });
                }
                return true;
            },
            &inside};
        orvik::Error error;
        ASSERT_TRUE(write.call(path.c_str(), &progress, &error)) << write.name << error.subject;
        ASSERT_TRUE(inside.asked) << write.name;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_FALSE(inside.opens[i].first) << write.name << " on thread " << i;
            EXPECT_EQ(inside.opens[i].second.kind, orvik::ErrorKind::kOpen) << write.name;
            EXPECT_EQ(inside.opens[i].second.systemError, EDEADLK) << write.name;
            EXPECT_FALSE(inside.writes[i].first) << write.name << " on thread " << i;
            EXPECT_EQ(inside.writes[i].second.kind, orvik::ErrorKind::kWrite) << write.name;
            EXPECT_EQ(inside.writes[i].second.systemError, EDEADLK) << write.name;
        }
        // Done, it holds the archive no more.
        orvik::Archive after;
        EXPECT_TRUE(after.Open(path.c_str(), &error)) << write.name << ": " << error.systemError;
        EXPECT_EQ(after.Find("N1", &error) != nullptr,
                  write.name != std::string("delete") && write.name != std::string("replace"))
            << write.name;
    }
}

#ifndef _WIN32
// One byte from `fd`, waited for up to 20 seconds; '\0' at its end or then.
static char ReadByte(int fd)
{
    for (int tenths = 0; tenths < 200; ++tenths) {
        char c = 0;
        const ssize_t got = read(fd, &c, 1);
        if (got == 1) {
            return c;
        }
        if (got == 0 || errno != EAGAIN) {
            return '\0';
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return '\0';
}

// Waits for the next word on `fd`; false at its end.
static bool AwaitWord(int fd)
{
    char c = 0;
    return read(fd, &c, 1) == 1;
}

static void WriteByte(int fd, char c)
{
    ASSERT_EQ(write(fd, &c, 1), 1);
}

namespace {
// Two pipes to a child process: the word to it, and what it tells back
// (read without blocking, so that a child that never tells fails the test).
struct Child {
    pid_t pid = -1;
    int word = -1;
    int told = -1;
};
} // namespace

// Forks a child that runs `body(word, told)` and ends.
static Child StartChild(const std::function<void(int word, int told)>& body)
{
    int toChild[2];
    int fromChild[2];
    Child child;
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
        return child;
    }
    child.pid = fork();
    if (child.pid == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        body(toChild[0], fromChild[1]);
        _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    child.word = toChild[1];
    child.told = fromChild[0];
    static_cast<void>(fcntl(child.told, F_SETFL, O_NONBLOCK));
    return child;
}

static void EndChild(const Child& child)
{
    close(child.word);
    close(child.told);
    int status = 0;
    EXPECT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Lock, AChildForkedWhileAnArchiveIsOpenHoldsOffNoWriterAndReadsNothingThroughItsCopy)
{
    const std::string dir = MakeDirWith(kFiles);
    const std::string path = dir + "/G.DAT";
    orvik::Error error;
    orvik::Archive archive;
    ASSERT_TRUE(archive.Open(path.c_str(), &error));
    const orvik::DirectoryEntry a = *archive.Find("A", &error);
    const Child child = StartChild([&](int word, int told) {
        WriteByte(told, 'r');
        if (!AwaitWord(word)) {
            return;
        }
        // Its copy names the archive but reads nothing of it; an open of its
        // own sees the archive as the parent left it.
        std::vector<unsigned char> bytes;
        orvik::Error readError;
        const bool read = archive.ReadMember(a, &bytes, &readError);
        orvik::Archive again;
        orvik::Error openError;
        const bool reopened = again.Open(path.c_str(), &openError);
        const bool changed = reopened && again.Find("N1", &openError) != nullptr;
        WriteByte(told, !read && readError.kind == orvik::ErrorKind::kRead &&
                                readError.systemError == EBADF && changed
                            ? 'y'
                            : 'n');
    });
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(ReadByte(child.told), 'r');
    archive.Close();
    // The child lives on with its copy, and the writer neither waits for it
    // nor is refused.
    EXPECT_TRUE(WriteCalls().front().call(path.c_str(), &kGiveUpWaits, &error))
        << static_cast<int>(error.kind) << " " << error.systemError;
    WriteByte(child.word, 'g');
    EXPECT_EQ(ReadByte(child.told), 'y');
    EndChild(child);
}
#endif

#ifdef __linux__
// A reader in a child process, forked at once: told 'g' it opens the archive
// and tells 'n' when it holds the member N1, 'o' when not, 's' when it gave
// up a wait for the lock (`giveUpWaits`); it holds the archive for `holdMs`
// milliseconds, or until told again when that is negative.
static Child StartReader(const std::string& path, bool giveUpWaits, int holdMs)
{
    return StartChild([=](int word, int told) {
        if (!AwaitWord(word)) {
            return;
        }
        orvik::Archive archive;
        orvik::Error error;
        if (!archive.Open(path.c_str(), giveUpWaits ? &kGiveUpWaits : nullptr, &error)) {
            WriteByte(told, error.kind == orvik::ErrorKind::kStopped ? 's' : 'x');
            return;
        }
        WriteByte(told, archive.Find("N1", &error) != nullptr ? 'n' : 'o');
        if (holdMs < 0) {
            static_cast<void>(AwaitWord(word));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        }
    });
}

TEST(Lock, ReadersThatComeAfterAWaitingWriterWaitBehindItAndCanGiveUp)
{
    const std::string dir = MakeDirWith(kFiles);
    const std::string path = dir + "/G.DAT";
    // Forked before the writer's thread starts.
    const Child first = StartReader(path, false, -1);
    const Child quitter = StartReader(path, true, 0);
    std::vector<Child> later;
    for (int i = 0; i < 3; ++i) {
        later.push_back(StartReader(path, false, 300));
    }
    WriteByte(first.word, 'g');
    ASSERT_EQ(ReadByte(first.told), 'o');
    // The writer tells of its wait once, when it begins.
    struct Heard {
        std::promise<void> waiting;
        bool told = false;
    } heard;
    const orvik::Progress progress{[](void* context, const orvik::ProgressEvent& event) {
                                       auto* h = static_cast<Heard*>(context);
                                       if (event.step == orvik::Step::kWait && !h->told) {
                                           h->told = true;
                                           h->waiting.set_value();
                                       }
                                       return true;
                                   },
                                   &heard};
    bool written = false;
    orvik::Error error;
    std::thread writer(
        [&] { written = WriteCalls().front().call(path.c_str(), &progress, &error); });
    const bool writerWaits =
        heard.waiting.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(writerWaits);
    if (writerWaits) {
        // Readers that come now would share the first one's lock and, one
        // overlapping the next, hold the writer off for as long as they come.
        WriteByte(quitter.word, 'g');
        EXPECT_EQ(ReadByte(quitter.told), 's');
        for (const Child& reader : later) {
            WriteByte(reader.word, 'g');
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    WriteByte(first.word, 'g');
    writer.join();
    EXPECT_TRUE(written) << error.systemError;
    for (const Child& reader : later) {
        if (writerWaits) {
            EXPECT_EQ(ReadByte(reader.told), 'n');
        }
        EndChild(reader);
    }
    EndChild(quitter);
    EndChild(first);
}
#endif
