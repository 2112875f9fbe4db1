// The serving crew: its threads, the calls that bring a waiting one to the
// device, and the page-cache probes before a read from the disk.
#include "crew.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

static const char kServingThreadName[] = "orvikfs serve";

// Calls one thread waiting on `help` to the device; it counts as listening
// from now on, so that a read from the disk made before it arrives calls no
// second one.
static void CallHelp(Crew* crew)
{
    crew->listening.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    const ssize_t written = write(crew->help, &one, sizeof one);
    static_cast<void>(written);
}

namespace {

// Where an archive's byte is: in the page cache, on the disk, or unknown
// (the file system cannot say, or the read failed).
enum class Residence { kCached, kOnDisk, kRefused, kUnknown };

} // namespace

// A read's last byte is probed apart from its first only when the two lie
// on different pages.
static const std::int64_t kProbePage = 4096;

// Whether the byte at `position` of `archive` is in the page cache, found by
// a one-byte read that fails with EAGAIN rather than wait for the disk.
static Residence ByteResidence(int archive, std::int64_t position)
{
    char byte = 0;
    iovec one = {&byte, 1};
    if (preadv2(archive, &one, 1, position, RWF_NOWAIT) >= 0) {
        return Residence::kCached;
    }
    if (errno == EAGAIN) {
        return Residence::kOnDisk;
    }
    // EOPNOTSUPP: the file system (tmpfs, FUSE, ...) does not take the
    // flag; EINVAL and ENOSYS: a kernel older than it.
    return errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS ? Residence::kRefused
                                                                     : Residence::kUnknown;
}

// A first thread waiting on the device takes the next request itself. A
// counted read keeps every thread on the device there until it ends, since
// this one may wait for the disk while requests for cached bytes or
// attributes queue behind it. A probe of cached bytes costs about half a
// microsecond, beside the tens of microseconds of a request and more of
// waking a thread; only the range's first and last byte are probed, since
// the pages between them are the ones the kernel reads ahead with the first.
bool CallHelpBeforeDiskRead(Crew* crew, int archive, std::int64_t position, std::int64_t length)
{
    if (crew->firstListening.load(std::memory_order_relaxed) ||
        crew->probeRefused.load(std::memory_order_relaxed) ||
        (crew->listening.load(std::memory_order_relaxed) == 0 &&
         crew->waiting.load(std::memory_order_relaxed) == 0)) {
        return false;
    }
    const std::int64_t last = position + length - 1;
    Residence where = ByteResidence(archive, position);
    if (where == Residence::kCached && last / kProbePage != position / kProbePage) {
        where = ByteResidence(archive, last);
    }
    if (where == Residence::kRefused) {
        crew->probeRefused.store(true, std::memory_order_relaxed);
    }
    if (where != Residence::kOnDisk) {
        return false;
    }
    crew->onDisk.fetch_add(1, std::memory_order_relaxed);
    if (crew->listening.load(std::memory_order_relaxed) == 0 &&
        crew->waiting.load(std::memory_order_relaxed) > 0) {
        CallHelp(crew);
    }
    return true;
}

void EndDiskRead(Crew* crew)
{
    crew->onDisk.fetch_sub(1, std::memory_order_relaxed);
}

// How long a thread kept on the device by a read from the disk waits for a
// request before it looks whether that read has ended.
static const int kDiskWaitMilliseconds = 2;

// How long a thread that has served a request goes on looking for another.
static const long kBusySpinNanoseconds = 50000;

static long ElapsedNanoseconds(const struct timespec& since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000000000L + (now.tv_nsec - since.tv_nsec);
}

// Waits in `poller` until what the thread waits for (the device, or the
// call for help) is ready (true), or `stop` is (false). A failed wait is
// kDeviceFailed in `end`, and false.
static bool AwaitWork(int poller, int stop, LoopEnd* end)
{
    for (;;) {
        epoll_event ready[2];
        const int count = epoll_wait(poller, ready, 2, -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            *end = LoopEnd::kDeviceFailed;
            return false;
        }
        for (int i = 0; i < count; ++i) {
            if (ready[i].data.fd == stop) {
                return false;
            }
        }
        return true;
    }
}

// Marks the thread (the first one when `first`) as serving a request it
// took (`serving`), or as back on the device.
static void TakeFromDevice(Crew* crew, bool first, bool serving)
{
    if (first) {
        crew->firstListening.store(!serving, std::memory_order_relaxed);
    } else {
        crew->listening.fetch_add(serving ? -1 : 1, std::memory_order_relaxed);
    }
}

// Answers requests from the device as long as they come within
// kBusySpinNanoseconds of each other, or a read from the disk is in flight
// (waiting on the device meanwhile). True when none came in that time;
// false, with `end` set, when the mount went away, libfuse ended the
// session, or the crew is stopping. The thread that takes the first request
// takes INIT: the kernel sends nothing else before INIT is answered.
static bool ServeWhileBusy(Crew* crew, bool first, fuse_buf* buffer, LoopEnd* end)
{
    struct timespec last;
    clock_gettime(CLOCK_MONOTONIC, &last);
    bool answered = false;
    while (!crew->stopping.load(std::memory_order_relaxed)) {
        // An interrupted request (-EINTR) is simply not served, and one
        // another thread took first (-EAGAIN) not this one's; 0 is the
        // mount gone (unmounted, or the connection aborted).
        const int got = crew->device.receive(crew->device.context, buffer);
        if (got == -EINTR || got == -EAGAIN) {
            if (ElapsedNanoseconds(last) > kBusySpinNanoseconds) {
                if (crew->onDisk.load(std::memory_order_relaxed) == 0) {
                    return true;
                }
                pollfd ready[2] = {{crew->device.fd, POLLIN, 0}, {crew->stop, POLLIN, 0}};
                static_cast<void>(poll(ready, 2, kDiskWaitMilliseconds));
            }
            answered = false;
            continue;
        }
        if (got <= 0) {
            *end = got == 0 ? LoopEnd::kUnmounted : LoopEnd::kDeviceFailed;
            return false;
        }
        // A request waiting the moment the last was answered is one that
        // came while this thread was busy: another thread may serve the
        // next.
        if (answered && crew->waiting.load(std::memory_order_relaxed) > 0) {
            CallHelp(crew);
        }
        const bool init = !crew->served.exchange(true);
        TakeFromDevice(crew, first, true);
        const bool going = crew->device.answer(crew->device.context, buffer);
        TakeFromDevice(crew, first, false);
        // libfuse ends the session when it refuses INIT, and when another
        // thread has seen the mount go away.
        if (!going) {
            *end = init ? LoopEnd::kRefused : LoopEnd::kUnmounted;
            return false;
        }
        answered = true;
        clock_gettime(CLOCK_MONOTONIC, &last);
    }
    return false;
}

// One of the threads serving the mount, the first (`first`) waiting on the
// device and the others on the call for help, each in an epoll of its own
// beside `stop`. The device is non-blocking, so a thread that finds the
// request taken by another goes back to waiting instead of sleeping past
// its stop. Returns how it ended.
static LoopEnd ServeRequests(Crew* crew, bool first)
{
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    epoll_event work = {};
    work.events = EPOLLIN;
    work.data.fd = first ? crew->device.fd : crew->help;
    epoll_event stopping = {};
    stopping.events = EPOLLIN;
    stopping.data.fd = crew->stop;
    if (poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, work.data.fd, &work) != 0 ||
        epoll_ctl(poller, EPOLL_CTL_ADD, crew->stop, &stopping) != 0) {
        if (poller >= 0) {
            close(poller);
        }
        return LoopEnd::kDeviceFailed;
    }
    fuse_buf buffer = {};
    LoopEnd end = LoopEnd::kStopped;
    for (;;) {
        if (!first) {
            crew->waiting.fetch_add(1);
        }
        const bool called = AwaitWork(poller, crew->stop, &end);
        if (!first) {
            crew->waiting.fetch_sub(1);
        }
        if (!called) {
            break;
        }
        if (!first) {
            // The semaphore eventfd hands each call to one thread.
            std::uint64_t calls = 0;
            if (read(crew->help, &calls, sizeof calls) != sizeof calls) {
                continue;
            }
        }
        const bool idle = ServeWhileBusy(crew, first, &buffer, &end);
        // A thread called in listens from its call until it goes back to
        // waiting.
        if (!first) {
            crew->listening.fetch_sub(1, std::memory_order_relaxed);
        }
        if (!idle) {
            break;
        }
    }
    // The device allocates the request buffer with malloc, as libfuse's
    // own loop frees it.
    std::free(buffer.mem);
    close(poller);
    return end;
}

// How the serving threads ended, together: a refused handshake if the
// thread that answered INIT saw it (the others then saw the session end as
// if the mount had gone), else the mount gone if any saw it go, else a
// failed device.
static LoopEnd CombineEnds(const std::vector<LoopEnd>& ends)
{
    for (const LoopEnd wanted : {LoopEnd::kRefused, LoopEnd::kUnmounted, LoopEnd::kDeviceFailed}) {
        for (const LoopEnd end : ends) {
            if (end == wanted) {
                return end;
            }
        }
    }
    return LoopEnd::kStopped;
}

bool StartCrew(const CrewDevice& device, unsigned count, Crew* crew)
{
    crew->device = device;
    const int flags = fcntl(device.fd, F_GETFL);
    crew->stop = eventfd(0, EFD_CLOEXEC);
    crew->help = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (flags < 0 || fcntl(device.fd, F_SETFL, flags | O_NONBLOCK) != 0 || crew->stop < 0 ||
        crew->help < 0 || pipe2(crew->ended, O_CLOEXEC) != 0) {
        for (int* fd : {&crew->stop, &crew->help, &crew->ended[0], &crew->ended[1]}) {
            if (*fd >= 0) {
                close(*fd);
            }
            *fd = -1;
        }
        return false;
    }
    crew->ends.assign(count, LoopEnd::kStopped);
    crew->threads.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        crew->threads.emplace_back([crew, i] {
            // What ps -L and top -H show.
            static_cast<void>(pthread_setname_np(pthread_self(), kServingThreadName));
            crew->ends[i] = ServeRequests(crew, i == 0);
            // The first to end wakes whoever waits on `ended`; a lost byte
            // is a thread that could not say so, which the others' end
            // covers.
            const ssize_t written = write(crew->ended[1], "e", 1);
            static_cast<void>(written);
        });
    }
    return true;
}

LoopEnd StopCrew(Crew* crew)
{
    crew->stopping = true;
    const std::uint64_t one = 1;
    const ssize_t written = write(crew->stop, &one, sizeof one);
    static_cast<void>(written);
    for (std::thread& thread : crew->threads) {
        thread.join();
    }
    crew->threads.clear();
    for (int* fd : {&crew->stop, &crew->help, &crew->ended[0], &crew->ended[1]}) {
        close(*fd);
        *fd = -1;
    }
    return CombineEnds(crew->ends);
}
