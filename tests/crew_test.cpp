// The serving crew over a fake device: a pipe stands for /dev/fuse, each byte
// written to it one request, and the test's own answers stand for libfuse's.
// An answer may stand for a member's read: it has the crew probe a page of a
// file first, as a read does, and holds its thread until the test lets it go.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crew.h"
#include "harness.h"

namespace {

// Requests: 'q' is answered at once; 'a' to 'z' stand for reads of the 26
// pages of the file, far apart, and wait for the test's release.
struct FakeDevice {
    int pipe[2] = {-1, -1};
    int file = -1;
    Crew* crew = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int holding = 0;      // answers waiting for the release
    int counted = 0;      // reads CallHelpBeforeDiskRead counted
    std::string answered; // the requests answered, in order
};

} // namespace

static const long kPage = 4096;
// Far apart, so that no read-ahead of one page brings in another.
static const long kPagesApart = 64;
static const std::chrono::milliseconds kPatience(10000);

static int TakeRequest(void* context, fuse_buf* buffer)
{
    auto* device = static_cast<FakeDevice*>(context);
    if (buffer->mem == nullptr) {
        buffer->mem = std::malloc(1);
    }
    const ssize_t n = read(device->pipe[0], buffer->mem, 1);
    if (n < 0) {
        return -errno;
    }
    buffer->size = static_cast<std::size_t>(n);
    return static_cast<int>(n);
}

static bool AnswerRequest(void* context, const fuse_buf* buffer)
{
    auto* device = static_cast<FakeDevice*>(context);
    const char request = *static_cast<const char*>(buffer->mem);
    if (request != 'q') {
        const std::int64_t at = (request - 'a') * kPagesApart * kPage;
        const bool counted = CallHelpBeforeDiskRead(device->crew, device->file, at, kPage);
        std::unique_lock<std::mutex> held(device->lock);
        device->counted += counted ? 1 : 0;
        ++device->holding;
        device->changed.notify_all();
        device->changed.wait(held, [device] { return device->released; });
        --device->holding;
        held.unlock();
        if (counted) {
            EndDiskRead(device->crew);
        }
    }
    const std::lock_guard<std::mutex> held(device->lock);
    device->answered += request;
    device->changed.notify_all();
    return true;
}

// Waits until `done` holds of the device, or kPatience has passed.
template <typename Done>
static bool AwaitDevice(FakeDevice* device, Done done,
                        std::chrono::milliseconds patience = kPatience)
{
    std::unique_lock<std::mutex> held(device->lock);
    return device->changed.wait_for(held, patience, [&] { return done(*device); });
}

static bool AwaitWaiting(const Crew& crew, int count)
{
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (crew.waiting.load() != count) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

static void Release(FakeDevice* device)
{
    const std::lock_guard<std::mutex> held(device->lock);
    device->released = true;
    device->changed.notify_all();
}

static void Send(const FakeDevice& device, char request)
{
    ASSERT_EQ(write(device.pipe[1], &request, 1), 1);
}

// A crew over a fake device, stopped and closed however its test ends.
struct Rig {
    FakeDevice device;
    Crew crew;
    bool started = false;

    Rig() = default;
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    ~Rig()
    {
        Release(&device);
        if (started) {
            static_cast<void>(StopCrew(&crew));
        }
        for (const int fd : {device.pipe[0], device.pipe[1], device.file}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

// Makes the pipe and a file of pages far apart, all out of the page cache
// but the one of request `cached` (0 for none); then starts `threads`
// threads and waits until all but the first wait for a call.
static void StartRig(Rig* rig, unsigned threads, char cached)
{
    FakeDevice& device = rig->device;
    ASSERT_EQ(pipe2(device.pipe, O_CLOEXEC), 0);
    const std::string dir = MakeScratchDir();
    // Whether the file system tells cached bytes, asked of a file of its
    // own: on some kernels the question starts reading the page asked
    // about, which could land after the pages are dropped below.
    WriteFile(dir + "/PROBE", "x");
    const int probe = open((dir + "/PROBE").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    char byte = 0;
    iovec one = {&byte, 1};
    const bool told = preadv2(probe, &one, 1, 0, RWF_NOWAIT) >= 0 || errno != EOPNOTSUPP;
    close(probe);
    if (!told) {
        GTEST_SKIP() << "the scratch directory's file system cannot tell cached bytes";
    }
    const std::string path = dir + "/ARCHIVE";
    WriteFile(path, std::string(static_cast<std::size_t>(26 * kPagesApart * kPage), 'x'));
    device.file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(device.file, 0);
    ASSERT_EQ(fdatasync(device.file), 0);
    ASSERT_EQ(posix_fadvise(device.file, 0, 0, POSIX_FADV_DONTNEED), 0);
    ASSERT_EQ(posix_fadvise(device.file, 0, 0, POSIX_FADV_RANDOM), 0);
    if (cached != 0) {
        char page[kPage];
        ASSERT_EQ(pread(device.file, page, sizeof page, (cached - 'a') * kPagesApart * kPage),
                  static_cast<ssize_t>(sizeof page));
    }
    device.crew = &rig->crew;
    const CrewDevice fake{device.pipe[0], &device, TakeRequest, AnswerRequest};
    ASSERT_TRUE(StartCrew(fake, threads, &rig->crew));
    rig->started = true;
    ASSERT_TRUE(AwaitWaiting(rig->crew, static_cast<int>(threads) - 1));
}

// While the one thread on the device holds a read, the next request is
// served at once only if that read was one from the disk: it called the
// waiting thread first. A read of cached bytes calls nobody, and the next
// request waits for it.
TEST(Crew, ADiskReadCallsAWaitingThreadToTheDevice)
{
    struct Case {
        const char* what;
        char cached;
    };
    for (const Case& c : {Case{"bytes on the disk", 0}, Case{"cached bytes", 'a'}}) {
        SCOPED_TRACE(c.what);
        Rig rig;
        StartRig(&rig, 2, c.cached);
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        Send(rig.device, 'a');
        ASSERT_TRUE(AwaitDevice(&rig.device, [](const FakeDevice& d) { return d.holding == 1; }));
        Send(rig.device, 'q');
        // Served by the thread called in, or after the held read.
        const bool served = AwaitDevice(
            &rig.device, [](const FakeDevice& d) { return d.answered == "q"; },
            c.cached == 0 ? kPatience : std::chrono::milliseconds(300));
        EXPECT_EQ(served, c.cached == 0);
        EXPECT_EQ(rig.device.counted, c.cached == 0 ? 1 : 0);
        Release(&rig.device);
        EXPECT_TRUE(
            AwaitDevice(&rig.device, [](const FakeDevice& d) { return d.answered.size() == 2; }));
        EXPECT_EQ(StopCrew(&rig.crew), LoopEnd::kStopped);
        rig.started = false;
    }
}

// Reads from the disk call every thread to the device in turn; a stop
// while all four serve ends them all once their answers are sent, none
// left waiting for a call.
TEST(Crew, StopWhileEveryThreadServesEndsThemAll)
{
    Rig rig;
    StartRig(&rig, 4, 0);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    for (const char request : {'a', 'b', 'c', 'd'}) {
        const int before = rig.device.holding;
        Send(rig.device, request);
        ASSERT_TRUE(AwaitDevice(&rig.device, [before](const FakeDevice& d) {
            return d.holding == before + 1;
        })) << request;
    }
    // The last finds no thread left to call, and so counts no read.
    EXPECT_EQ(rig.device.counted, 3);
    EXPECT_EQ(rig.crew.waiting.load(), 0);
    auto stopped = std::async(std::launch::async, [&rig] { return StopCrew(&rig.crew); });
    rig.started = false;
    while (!rig.crew.stopping.load()) {
        std::this_thread::yield();
    }
    Release(&rig.device);
    ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(stopped.get(), LoopEnd::kStopped);
    EXPECT_EQ(rig.device.answered.size(), 4U);
    EXPECT_EQ(rig.crew.waiting.load(), 0);
    EXPECT_TRUE(rig.crew.threads.empty());
}

// The device gone (its other end closed, as an unmount closes /dev/fuse's)
// ends the crew: a word on `ended`, and kUnmounted.
TEST(Crew, EndsWhenTheDeviceGoes)
{
    Rig rig;
    StartRig(&rig, 3, 0);
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    close(rig.device.pipe[1]);
    rig.device.pipe[1] = -1;
    pollfd ended = {rig.crew.ended[0], POLLIN, 0};
    ASSERT_EQ(poll(&ended, 1, 10000), 1);
    EXPECT_EQ(StopCrew(&rig.crew), LoopEnd::kUnmounted);
    rig.started = false;
}
