// The kernel's FUSE passthrough: a file opened with a backing file has its
// reads and writes made by the kernel on that file, with no request to the
// daemon. libfuse 3.14 does not speak it, so the mount puts its own read and
// writev between libfuse and the device, offers it in the handshake's reply
// when the kernel offers it, and adds a backing file to the replies of the
// opens that ask for one.
#pragma once

#include <atomic>
#include <cstdint>

#include <fuse_lowlevel.h>

// What the handshake settled: whether the daemon wants passthrough (set
// before the session serves), whether the kernel took it, and the device.
struct PassthroughState {
    bool wanted = false;
    std::atomic<bool> on{false};
    int device = -1;
};

// Puts the mount's read and writev between libfuse and the device of
// `session`, which is mounted, for `state`. False when libfuse refuses it:
// then the mount serves as it would without passthrough.
[[nodiscard]] bool TakeDevice(fuse_session* session, PassthroughState* state);

// Registers `fd` (a staged file) with the kernel as a backing file; its id
// (> 0), or 0 with errno set (EPERM without CAP_SYS_ADMIN in the initial
// namespace).
int OpenBacking(const PassthroughState& state, int fd);

// Lets the id OpenBacking gave go; files opened with it keep it.
void CloseBacking(const PassthroughState& state, int id);

// Has the next open or create reply this thread sends carry backing file
// `id`: the kernel then passes that file's reads and writes through.
void SendBackingWithReply(int id);
