// The threads that serve a mount. The first waits for requests on the
// device; the others wait until a thread calls one of them in: one that
// finds requests queued behind the one it took, or one about to read member
// bytes the archive's page cache lacks while no other thread listens on the
// device. A thread that has served a request goes on reading the device for
// a while before it waits again (on a virtual machine waking a sleeping
// thread costs more than a request, and a program reading file after file
// asks for the next within microseconds of the answer), and for as long as a
// read from the disk is in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <fuse_lowlevel.h>

// How the serving ended: the mount gone (fusermount3 -u), an ending signal,
// the kernel's handshake refused by libfuse, the readiness check failed or
// its word not passed on, or the FUSE device failed; for one serving thread
// also told to stop. The crew's threads end only as kUnmounted, kRefused,
// kDeviceFailed or kStopped; the others are the daemon's.
enum class LoopEnd { kUnmounted, kSignalled, kRefused, kNotReady, kDeviceFailed, kStopped };

// What the crew serves: `fd`, readable while a request waits (the crew makes
// it non-blocking), and the two calls that take a request from it and answer
// it, both given `context`. For a FUSE session, fuse_session_fd,
// fuse_session_receive_buf, and fuse_session_process_buf then
// fuse_session_exited.
struct CrewDevice {
    int fd;
    void* context;
    // Takes the next request into `buffer` (whose memory, if it allocates
    // any, comes from malloc and is freed by the crew): its size, -EINTR or
    // -EAGAIN when there is none to take, 0 when the device is gone, any
    // other negative number for a failure.
    int (*receive)(void* context, fuse_buf* buffer);
    // Answers the request in `buffer`; false once the session has ended.
    bool (*answer)(void* context, const fuse_buf* buffer);
};

// What the threads serving a mount share; a Crew lives, unmoved, from
// StartCrew to StopCrew.
struct Crew {
    CrewDevice device;
    int stop = -1;                 // an eventfd, readable once every thread must end
    int help = -1;                 // an eventfd counting the calls for a waiting thread
    int ended[2] = {-1, -1};       // a pipe each thread writes a byte to as it ends
    std::atomic<int> waiting{0};   // the threads waiting on `help`
    std::atomic<int> listening{0}; // the others on the device or called to it, serving nothing
    std::atomic<bool> firstListening{true}; // the first thread is waiting on the device
    std::atomic<int> onDisk{0};             // the reads that may be waiting for the disk
    std::atomic<bool> stopping{false};
    std::atomic<bool> served{false}; // set by the thread that takes INIT
    // Set once the archive's file system refuses a read that must not wait
    // (RWF_NOWAIT): then only queued requests call a thread in.
    std::atomic<bool> probeRefused{false};
    std::vector<std::thread> threads;
    std::vector<LoopEnd> ends;
};

// Starts `count` threads (at least one) serving `device`; crew->ended[0]
// becomes readable once any of them has ended. False, with no thread
// started and nothing left open, when the device cannot be made
// non-blocking or the crew's descriptors cannot be made.
[[nodiscard]] bool StartCrew(const CrewDevice& device, unsigned count, Crew* crew);

// Tells every thread of `crew` to stop, waits until all have ended (a thread
// serving a request ends once it is answered) and closes the crew's
// descriptors. Returns how they ended together: a refused handshake if the
// thread that took the first request saw one, else the device gone if any
// saw it go, else a failed device, else kStopped.
LoopEnd StopCrew(Crew* crew);

// Before a serving thread reads the bytes `position` to `position + length`
// of `archive`: unless the first thread waits on the device, probes whether
// they are in the page cache and, when they are not, counts a read from the
// disk, calling a waiting thread to the device if none listens there. True
// when the read was counted: EndDiskRead must follow it.
[[nodiscard]] bool CallHelpBeforeDiskRead(Crew* crew, int archive, std::int64_t position,
                                          std::int64_t length);

// Ends the read from the disk that CallHelpBeforeDiskRead counted.
void EndDiskRead(Crew* crew);
