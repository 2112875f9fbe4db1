// The mount's own read and writev on the FUSE device, which add passthrough
// to what libfuse 3.14 sends: the handshake's offer and the backing file of
// an open.
#include "passthrough.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "operations.h"

// The protocol's words for passthrough (protocol 7.40), which Debian 12's
// kernel headers and libfuse predate: the kernel's fuse.h spells them so.
static const std::uint32_t kOpcodeInit = 26;
static const std::uint32_t kOpcodeOpen = 14;
static const std::uint32_t kOpcodeCreate = 35;
static const std::uint32_t kInitExtended = 1U << 30;   // FUSE_INIT_EXT: flags2 counts
static const std::uint32_t kWritebackCache = 1U << 16; // FUSE_WRITEBACK_CACHE
static const std::uint32_t kPassthroughHigh = 1U << 5; // FUSE_PASSTHROUGH, bit 37, in flags2
static const std::uint32_t kOpenPassthrough = 1U << 7; // FOPEN_PASSTHROUGH
// Where the fields lie: the request's header (40 bytes), then for INIT
// fuse_init_in; the reply's header (16 bytes), then fuse_init_out (64 bytes
// as libfuse sends it for minor 23 and later) or, at the end of an open's
// or a create's reply, fuse_open_out (16 bytes).
static const std::size_t kInHeader = 40;
static const std::size_t kOutHeader = 16;
static const std::size_t kInitInFlags = 12;
static const std::size_t kInitInFlags2 = 16;
static const std::size_t kInitOutSize = 64;
static const std::size_t kInitOutFlags = 12;
static const std::size_t kInitOutFlags2 = 32;
static const std::size_t kInitOutStackDepth = 36;
static const std::size_t kOpenOutSize = 16;
static const std::size_t kOpenOutFlags = 8;
static const std::size_t kOpenOutBacking = 12;
// A backing file is no stacked file system's: the mount is one level above
// the staging directory's.
static const std::uint32_t kStackDepth = 1;

namespace {

// struct fuse_backing_map, the argument of FUSE_DEV_IOC_BACKING_OPEN.
struct BackingMap {
    std::int32_t fd;
    std::uint32_t flags;
    std::uint64_t padding;
};

// The request a serving thread read last, which it is answering: libfuse
// reads and answers a request in one thread.
struct Answering {
    std::uint64_t unique = 0;
    std::uint32_t opcode = 0;
    int backing = 0; // the backing id for the open's reply, 0 for none
};

} // namespace

static const unsigned long kBackingOpen = _IOW(229, 1, BackingMap);
static const unsigned long kBackingClose = _IOW(229, 2, std::uint32_t);

static thread_local Answering tAnswering;

static std::uint32_t Load32(const void* bytes, std::size_t at)
{
    std::uint32_t value = 0;
    std::memcpy(&value, static_cast<const char*>(bytes) + at, sizeof value);
    return value;
}

static std::uint64_t Load64(const void* bytes, std::size_t at)
{
    std::uint64_t value = 0;
    std::memcpy(&value, static_cast<const char*>(bytes) + at, sizeof value);
    return value;
}

static void Store32(void* bytes, std::size_t at, std::uint32_t value)
{
    std::memcpy(static_cast<char*>(bytes) + at, &value, sizeof value);
}

static PassthroughState& StateOf(void* userdata)
{
    return static_cast<MountedArchive*>(userdata)->passthrough;
}

// Reads a request, noting what this thread will answer; in the handshake,
// whether the kernel offers passthrough.
static ssize_t ReadRequest(int fd, void* buffer, std::size_t size, void* userdata)
{
    const ssize_t got = read(fd, buffer, size);
    if (got < static_cast<ssize_t>(kInHeader)) {
        return got;
    }
    tAnswering = Answering{Load64(buffer, 8), Load32(buffer, 4), 0};
    if (tAnswering.opcode == kOpcodeInit &&
        got >= static_cast<ssize_t>(kInHeader + kInitInFlags2 + 4)) {
        const std::uint32_t flags = Load32(buffer, kInHeader + kInitInFlags);
        const std::uint32_t high =
            (flags & kInitExtended) != 0 ? Load32(buffer, kInHeader + kInitInFlags2) : 0;
        if ((high & kPassthroughHigh) == 0) {
            StateOf(userdata).wanted = false;
        }
    }
    return got;
}

// Sends a reply; the handshake's with passthrough asked for, an open's with
// the backing file this thread was given.
static ssize_t WriteReply(int fd, iovec* iov, int count, void* userdata)
{
    PassthroughState& state = StateOf(userdata);
    const Answering answering = tAnswering;
    tAnswering.backing = 0;
    if (count < 2 || iov[0].iov_len != kOutHeader ||
        Load64(iov[0].iov_base, 8) != answering.unique ||
        static_cast<std::int32_t>(Load32(iov[0].iov_base, 4)) != 0) {
        return writev(fd, iov, count);
    }
    std::vector<iovec> sent(iov, iov + count);
    const auto last = static_cast<std::size_t>(count - 1);
    std::vector<char> patched;
    bool negotiating = false;
    if (answering.opcode == kOpcodeInit && state.wanted && iov[1].iov_len == kInitOutSize &&
        (Load32(iov[1].iov_base, kInitOutFlags) & kWritebackCache) == 0) {
        const auto* bytes = static_cast<const char*>(iov[1].iov_base);
        patched.assign(bytes, bytes + kInitOutSize);
        Store32(patched.data(), kInitOutFlags,
                Load32(patched.data(), kInitOutFlags) | kInitExtended);
        Store32(patched.data(), kInitOutFlags2,
                Load32(patched.data(), kInitOutFlags2) | kPassthroughHigh);
        Store32(patched.data(), kInitOutStackDepth, kStackDepth);
        sent[1] = {patched.data(), patched.size()};
        negotiating = true;
    } else if (answering.backing > 0 &&
               (answering.opcode == kOpcodeOpen || answering.opcode == kOpcodeCreate) &&
               iov[last].iov_len >= kOpenOutSize) {
        const auto* bytes = static_cast<const char*>(iov[last].iov_base);
        patched.assign(bytes, bytes + iov[last].iov_len);
        const std::size_t open = patched.size() - kOpenOutSize;
        Store32(patched.data(), open + kOpenOutFlags,
                Load32(patched.data(), open + kOpenOutFlags) | kOpenPassthrough);
        Store32(patched.data(), open + kOpenOutBacking,
                static_cast<std::uint32_t>(answering.backing));
        sent[last] = {patched.data(), patched.size()};
    }
    const ssize_t written = writev(fd, sent.data(), count);
    if (negotiating && written >= 0) {
        state.on = true;
    }
    return written;
}

// Sends a reply spliced from a pipe, as libfuse does without hooks: only
// member bytes are spliced, and no such reply needs a word changed. Without
// this hook libfuse would copy them instead.
static ssize_t SpliceReply(int from, off_t* fromOffset, int to, off_t* toOffset, std::size_t size,
                           unsigned int flags, void* /*userdata*/)
{
    return splice(from, fromOffset, to, toOffset, size, flags);
}

bool TakeDevice(fuse_session* session, PassthroughState* state)
{
    fuse_custom_io io = {};
    io.read = ReadRequest;
    io.writev = WriteReply;
    io.splice_send = SpliceReply;
    state->device = fuse_session_fd(session);
    return fuse_session_custom_io(session, &io, state->device) == 0;
}

int OpenBacking(const PassthroughState& state, int fd)
{
    BackingMap map = {fd, 0, 0};
    const int id = ioctl(state.device, kBackingOpen, &map);
    if (id > 0) {
        return id;
    }
    if (id == 0) {
        errno = EIO;
    }
    return 0;
}

void CloseBacking(const PassthroughState& state, int id)
{
    auto closing = static_cast<std::uint32_t>(id);
    static_cast<void>(ioctl(state.device, kBackingClose, &closing));
}

void SendBackingWithReply(int id)
{
    tAnswering.backing = id;
}
