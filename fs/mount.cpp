// The life of a mount: the options, the mount point, the signals that end
// it, the daemon and its word to the process that started it.
#include "mount.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fuse_lowlevel.h>

#include "crew.h"
#include "fatal.h"
#include "operations.h"
#include "platform.h"
#include "served.h"
#include "table.h"
#include "watch.h"

static const char kMountError[] = "ERROR: Can't mount ";
// The threads that serve a mount unless "-o max_threads=N" says otherwise,
// and the most it may ask for.
static const unsigned kDefaultThreads = 4;
static const unsigned long kMostThreads = 64;
static const char kThreadsOption[] = "max_threads=";
static const char kThreadsRefused[] =
    "orvikfs: max_threads takes a whole number of threads from 1 to 64\n";
static const char kDelayOption[] = "commit_delay=";
static const char kDelayRefused[] =
    "orvikfs: commit_delay takes a whole number of seconds from 0 to 86400\n";
static const unsigned long kLongestDelay = 86400;
static const char kStagingInUse[] = "orvikfs: changes are staged in %s already (by another "
                                    "mount, or left by one that ended before it committed "
                                    "them): commit them with orvikpak /u, or remove it\n";
// Set in the environment, the mount watches nothing, as when inotify's
// limits are reached.
static const char kUnwatched[] = "ORVIKFS_UNWATCHED";
static const char kCommitFailed[] =
    "orvikfs: can't commit the changes to %s (%s): they are kept in %s\n";

// The signal that asked the daemon to end, 0 while none has. A handler can
// reach nothing else, so it lives at file scope; the loop reads it only when
// ppoll has returned for a signal.
static volatile std::sig_atomic_t gEndingSignal = 0;

[[noreturn]] static void MountError(const char* mountpoint)
{
    char printable[4096];
    orvik::MakePrintableName(mountpoint, printable, sizeof printable);
    WriteStdout(kMountError);
    WriteStdout(printable);
    WriteStdout("\n");
    EndProcess(kExitError);
}

// libfuse's arguments: the program name, the options every mount gets, then
// the caller's, which come later and so win.
static bool MakeArguments(const MountRequest& request, fuse_args* args)
{
    char* fixed = nullptr;
    // The source df and /proc/mounts show: the archive's full path when it
    // has one.
    char full[PATH_MAX];
    const char* archive = realpath(request.archive, full) != nullptr ? full : request.archive;
    const std::string source = std::string("fsname=") + archive;
    // auto_unmount: fusermount3 stays beside the daemon and unmounts once the
    // daemon's end of the device is closed, however it ended (SIGKILL and
    // crashes too), so that no dead mount outlives it.
    bool made =
        fuse_opt_add_arg(args, "orvikfs") == 0 &&
        fuse_opt_add_opt(&fixed, "ro,default_permissions,auto_unmount,subtype=orvikfs") == 0 &&
        fuse_opt_add_opt_escaped(&fixed, source.c_str()) == 0 &&
        fuse_opt_add_arg(args, "-o") == 0 && fuse_opt_add_arg(args, fixed) == 0;
    std::free(fixed);
    for (const std::string& option : request.options) {
        made = made && fuse_opt_add_arg(args, "-o") == 0 &&
               fuse_opt_add_arg(args, option.c_str()) == 0;
    }
    return made;
}

namespace {

// What the daemon reads of the options itself: the serving threads
// ("max_threads=N"), and whether the mount is writable ("rw" after any
// "ro"; every mount is made "ro" first).
struct OwnOptions {
    unsigned threads;
    bool writable;
    // "commit_delay=SECONDS": the quiet interval before a commit.
    unsigned long delay;
    // "passthrough=off": staged members are never opened with passthrough.
    bool passthrough;
};

// The keys fuse_opt_parse gives TakeOwnOption.
enum OptionKey {
    kThreadsKey = 1,
    kReadOnlyKey,
    kReadWriteKey,
    kDelayKey,
    kPassthroughKey,
    kNoPassthroughKey
};

} // namespace

// fuse_opt_parse's call for the options of OwnOptions. "max_threads=N",
// which libfuse does not know, stores N and is dropped (0); a value that is
// not a whole number from 1 to kMostThreads is refused (-1), with a line on
// standard error as libfuse gives for its own options. "ro" and "rw" are
// noted, the last one given being the one libfuse mounts with, and kept
// (1), as is every other argument.
static int TakeOwnOption(void* data, const char* arg, int key, fuse_args*)
{
    auto* own = static_cast<OwnOptions*>(data);
    if (key == kReadOnlyKey || key == kReadWriteKey) {
        own->writable = key == kReadWriteKey;
        return 1;
    }
    if (key == kPassthroughKey || key == kNoPassthroughKey) {
        own->passthrough = key == kPassthroughKey;
        return 0;
    }
    if (key == kDelayKey) {
        const char* digits = arg + sizeof kDelayOption - 1;
        char* end = nullptr;
        errno = 0;
        const unsigned long delay = std::strtoul(digits, &end, 10);
        if (*digits < '0' || *digits > '9' || *end != '\0' || errno != 0 || delay > kLongestDelay) {
            const ssize_t written = write(STDERR_FILENO, kDelayRefused, sizeof kDelayRefused - 1);
            static_cast<void>(written);
            return -1;
        }
        own->delay = delay;
        return 0;
    }
    if (key != kThreadsKey) {
        return 1;
    }
    const char* digits = arg + sizeof kThreadsOption - 1;
    char* end = nullptr;
    errno = 0;
    const unsigned long threads = std::strtoul(digits, &end, 10);
    if (*digits < '0' || *digits > '9' || *end != '\0' || errno != 0 || threads < 1 ||
        threads > kMostThreads) {
        const ssize_t written = write(STDERR_FILENO, kThreadsRefused, sizeof kThreadsRefused - 1);
        static_cast<void>(written);
        return -1;
    }
    own->threads = static_cast<unsigned>(threads);
    return 0;
}

// Makes `given` absolute in `mountpoint`, as the unmount from "/" and the
// readiness check need it. False when it is not a directory (fusermount3
// would mount over a file or a FIFO too, and leave that mount behind when
// libfuse then fails to use it), or when it is the root of a mount already:
// a second mount would hide the first instead of failing.
static bool FindMountPoint(const char* given, char (&mountpoint)[PATH_MAX])
{
    struct stat self;
    if (realpath(given, mountpoint) == nullptr || stat(mountpoint, &self) != 0 ||
        !S_ISDIR(self.st_mode)) {
        return false;
    }
#ifdef STATX_ATTR_MOUNT_ROOT
    // Linux 5.8 and later say so of any mount, a bind mount within one file
    // system too.
    struct statx where;
    if (statx(AT_FDCWD, mountpoint, 0, STATX_TYPE, &where) == 0 &&
        (where.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (where.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0;
    }
#endif
    // Elsewhere the root of a mount of another file system lies on another
    // device than its parent.
    struct stat parent;
    return stat((std::string(mountpoint) + "/..").c_str(), &parent) == 0 &&
           self.st_dev == parent.st_dev;
}

// `given` made absolute by its directory's real path, its last part kept as
// it is (a symbolic link there stays the name watched); `given` itself when
// its directory has no real path.
static std::string AbsolutePath(const char* given)
{
    const std::string whole = given;
    const std::size_t slash = whole.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : whole.substr(0, slash + 1);
    char real[PATH_MAX];
    if (realpath(directory.c_str(), real) == nullptr) {
        return whole;
    }
    const std::string root = real;
    return (root == "/" ? "" : root) + "/" +
           whole.substr(slash == std::string::npos ? 0 : slash + 1);
}

static sigset_t EndingSignalSet()
{
    std::size_t count = 0;
    const int* signals = GetCleanupSignals(&count);
    sigset_t set;
    sigemptyset(&set);
    for (std::size_t i = 0; i < count; ++i) {
        sigaddset(&set, signals[i]);
    }
    return set;
}

// Blocks every signal that ends the daemon, in this thread and every thread
// it starts, so that one arriving during the mount or a request waits for
// the loop's ppoll. Returns the mask to wait with.
static sigset_t BlockEndingSignals()
{
    const sigset_t set = EndingSignalSet();
    sigset_t waiting;
    static_cast<void>(pthread_sigmask(SIG_BLOCK, &set, &waiting));
    return waiting;
}

static void NoteEndingSignal(int sig)
{
    gEndingSignal = sig;
}

// Every ending signal, unless whoever started us ignores it (nohup), ends the
// loop at its next wait. A crash is not caught: a fault while the signal is
// blocked kills at once, and auto_unmount takes the mount away.
static void CatchEndingSignals()
{
    struct sigaction action {};
    action.sa_handler = NoteEndingSignal;
    action.sa_mask = EndingSignalSet();
    std::size_t count = 0;
    const int* signals = GetCleanupSignals(&count);
    for (std::size_t i = 0; i < count; ++i) {
        struct sigaction old {};
        if (sigaction(signals[i], nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            static_cast<void>(sigaction(signals[i], &action, nullptr));
        }
    }
}

// SIGINT, SIGTERM and SIGHUP are the ways to ask a mount to end, with status
// 0. Any other ending signal, once nothing is left mounted, ends the process
// as it would have without the handler (a core dump where it makes one).
static void EndLikeSignal(int sig)
{
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
        return;
    }
    static_cast<void>(std::signal(sig, SIG_DFL));
    static_cast<void>(raise(sig));
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    static_cast<void>(pthread_sigmask(SIG_UNBLOCK, &only, nullptr));
}

// Writes 'y' to `report` once a statfs of the mount point succeeds, 'n' when
// it fails, and closes it. Every request on a new mount waits in the kernel
// until the daemon has answered INIT, and once INIT is refused (libfuse does
// so when the options and the kernel disagree, after calling the init
// callback, which therefore proves nothing) every request fails with
// ECONNREFUSED; so a statfs that succeeds, served by the loop like any other
// request, proves the handshake done and the mount answering. It runs in a
// thread of its own because the loop must be free to serve it, and the
// statfs itself is made by a child holding none of the daemon's descriptors:
// a caller whose request the daemon has read waits for the answer in the
// kernel, deaf even to SIGKILL, until the device closes, so a thread of the
// daemon killed there would hold the device open, and the daemon alive, for
// good. The child's wait ends when the daemon's device closes.
static void CheckReady(const std::string& mountpoint, int report)
{
    const char* path = mountpoint.c_str();
    const pid_t child = fork();
    if (child == 0) {
        // Only calls safe in a child of a process with threads, until _exit.
        if (report > 0) {
            static_cast<void>(close_range(0, static_cast<unsigned>(report) - 1, 0));
        }
        static_cast<void>(close_range(static_cast<unsigned>(report) + 1, ~0U, 0));
        struct statvfs st;
        const char answer = statvfs(path, &st) == 0 ? 'y' : 'n';
        // A lost answer is a closed pipe, which the loop takes as 'n'.
        const ssize_t written = write(report, &answer, 1);
        static_cast<void>(written);
        _exit(0);
    }
    close(report);
    if (child > 0) {
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// Standard input, output and error on /dev/null, so that the daemon holds
// no terminal or pipe of whoever started it. False when that fails.
static bool DetachStandardStreams()
{
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return false;
    }
    const bool detached = dup2(null, STDIN_FILENO) == STDIN_FILENO &&
                          dup2(null, STDOUT_FILENO) == STDOUT_FILENO &&
                          dup2(null, STDERR_FILENO) == STDERR_FILENO;
    close(null);
    return detached;
}

// The crew's calls on a FUSE session.
static int ReceiveRequest(void* session, fuse_buf* buffer)
{
    return fuse_session_receive_buf(static_cast<fuse_session*>(session), buffer);
}

static bool AnswerRequest(void* session, const fuse_buf* buffer)
{
    auto* served = static_cast<fuse_session*>(session);
    fuse_session_process_buf(served, buffer);
    return fuse_session_exited(served) == 0;
}

// Serves the mount from `threads` threads until it goes away, an ending
// signal arrives, or the readiness check answering on `check` fails, then
// stops and joins every thread. The signals stay blocked in the serving
// threads and are taken only here, inside ppoll, which unblocks them and
// waits in one step, so none is missed between a check and a wait. Once the
// mount is ready and `parent` is a pipe to the process that started the
// daemon, the daemon lets go of its standard streams and says 'y' on it, and
// sets `*told`; a parent gone by then was told nothing, and the mount ends
// unready. The archive at `path` (absolute) is watched. Closes `parent`.
static LoopEnd ServeMount(fuse_session* session, MountedArchive* mounted, const std::string& path,
                          unsigned threads, int check, int parent, const sigset_t& waiting,
                          bool* told)
{
    // Before any thread serves: Init reads whether the archive is watched.
    // The tests take the path of a mount whose inotify limits are reached
    // through kUnwatched.
    ArchiveWatch watch;
    mounted->watched =
        std::getenv(kUnwatched) == nullptr && StartWatch(path.c_str(), session, mounted, &watch);
    mounted->session = session;
    // Unwatched, a writable mount still serves what its own commits write:
    // following the path needs only the path.
    if (!mounted->watched) {
        watch.path = path;
    }
    mounted->watch = mounted->watched || mounted->writable ? &watch : nullptr;
    Crew crew;
    mounted->crew = &crew;
    const CrewDevice device{fuse_session_fd(session), session, ReceiveRequest, AnswerRequest};
    if (!StartCrew(device, threads, &crew)) {
        if (parent >= 0) {
            close(parent);
        }
        StopWatch(&watch);
        mounted->watch = nullptr;
        return LoopEnd::kDeviceFailed;
    }
    if (mounted->writable) {
        StartCommitter(mounted);
    }
    LoopEnd end = LoopEnd::kStopped;
    pollfd watched[2] = {{crew.ended[0], POLLIN, 0}, {check, POLLIN, 0}};
    nfds_t count = 2;
    while (end == LoopEnd::kStopped) {
        if (ppoll(watched, count, nullptr, &waiting) < 0) {
            if (errno == EINTR && gEndingSignal == 0) {
                continue;
            }
            end = errno == EINTR ? LoopEnd::kSignalled : LoopEnd::kDeviceFailed;
            break;
        }
        // The threads first: a mount taken away before the check was
        // served fails the check too, and is an unmount all the same.
        if (watched[0].revents != 0) {
            break;
        }
        if (count == 2 && watched[1].revents != 0) {
            // Nothing read (the thread ended without a word) leaves 'n'.
            char answer = 'n';
            const ssize_t got = read(check, &answer, 1);
            static_cast<void>(got);
            count = 1;
            if (answer != 'y') {
                end = LoopEnd::kNotReady;
            } else if (parent >= 0) {
                *told = DetachStandardStreams() && write(parent, "y", 1) == 1;
                close(parent);
                parent = -1;
                if (!*told) {
                    end = LoopEnd::kNotReady;
                }
            }
        }
    }
    if (parent >= 0) {
        close(parent);
    }
    // The committer and the watch first, while the threads still serve any
    // read a drop of pages waits for.
    StopCommitter(mounted);
    {
        // An fsync served meanwhile commits without switching: the commit
        // reads the watch under this lock.
        std::lock_guard<std::mutex> turn(mounted->changes.follow);
        mounted->watch = nullptr;
    }
    StopWatch(&watch);
    const LoopEnd crewEnd = StopCrew(&crew);
    return end == LoopEnd::kStopped ? crewEnd : end;
}

// The process that started the mount, once the daemon `daemon` runs: ends
// with status 0 as soon as the daemon says on `ready` that the mount answers.
// A daemon that ended without saying so either reported why on the standard
// output they share and ended with a status of its own, which this one ends
// with too, or was killed, and then the mount failed.
[[noreturn]] static void AwaitDaemon(pid_t daemon, int ready, const char* mountpoint)
{
    char answer = 0;
    ssize_t got = 0;
    do {
        got = read(ready, &answer, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1) {
        EndProcess(kExitFinished);
    }
    int status = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(daemon, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited == daemon && WIFEXITED(status) && WEXITSTATUS(status) != kExitFinished) {
        EndProcess(WEXITSTATUS(status));
    }
    MountError(mountpoint);
}

int ServeArchive(const MountRequest& request)
{
    fuse_args args = {};
    MountedArchive mounted{};
    const fuse_lowlevel_ops ops = MakeOperations();
    fuse_session* session = nullptr;
    OwnOptions own{kDefaultThreads, false, 1, true};
    // FUSE_OPT_KEY, spelled out: libfuse marks an option without a place
    // to store its value by an offset of -1U.
    static const fuse_opt kOwnOptions[] = {
        {kThreadsOption, static_cast<unsigned long>(~0U), kThreadsKey},
        {kDelayOption, static_cast<unsigned long>(~0U), kDelayKey},
        {"ro", static_cast<unsigned long>(~0U), kReadOnlyKey},
        {"rw", static_cast<unsigned long>(~0U), kReadWriteKey},
        {"passthrough=on", static_cast<unsigned long>(~0U), kPassthroughKey},
        {"passthrough=off", static_cast<unsigned long>(~0U), kNoPassthroughKey},
        FUSE_OPT_END};
    // The options are part of the command line: a word libfuse refuses is
    // a usage error, found before the archive is looked at.
    if (MakeArguments(request, &args) &&
        fuse_opt_parse(&args, &own, kOwnOptions, TakeOwnOption) == 0) {
        session = fuse_session_new(&args, &ops, sizeof ops, &mounted);
    }
    fuse_opt_free_args(&args);
    if (session == nullptr) {
        return kExitUsage;
    }

    std::FILE* archive = MustOpenArchiveUnlocked(request.archive);
    // Blocked before the mount, so that a signal during it still unmounts.
    const sigset_t waiting = BlockEndingSignals();
    // The directory is read in a thread of its own while this one makes
    // the mount (starts fusermount3 and waits for its answer), so that the
    // two overlap; nothing is served before both are done. The failures
    // are reported in the order of a mount made after the read: the
    // directory's first, then the mount point's.
    orvik::Error error;
    MemberTable table;
    bool built = false;
    struct stat st;
    bool measured = false;
    std::thread reading([archive, &request, &table, &error, &built, &st, &measured] {
        built = BuildTable(archive, request.archive, &table, &error);
        measured = built && fstat(fileno(archive), &st) == 0;
    });
    char mountpoint[PATH_MAX];
    const bool made = FindMountPoint(request.mountpoint, mountpoint) &&
                      fuse_session_mount(session, mountpoint) == 0;
    reading.join();
    if (!measured && made) {
        fuse_session_unmount(session);
    }
    if (!built) {
        ExitWithError(error);
    }
    if (!measured) {
        ExitCantRead(request.archive);
    }
    if (!made) {
        MountError(request.mountpoint);
    }
    mounted.served = MakeServed(archive, std::move(table), st, nullptr, {}, &mounted.inodes);
    mounted.owner = getuid();
    mounted.group = getgid();
    mounted.writable = own.writable;
    // Before the daemon leaves the directory it was started in.
    const std::string path = AbsolutePath(request.archive);
    mounted.changes.archivePath = path;
    mounted.changes.delay = std::chrono::seconds(own.delay);
    if (own.writable && !OpenStaging(&mounted.changes)) {
        fuse_session_unmount(session);
        static_cast<void>(std::fprintf(stderr, kStagingInUse, mounted.changes.stagingPath.c_str()));
        MountError(request.mountpoint);
    }
    // Writes passed through by the kernel reach the staged files with no
    // request: the copy in costs about what a copy to the disk does. Where
    // libfuse will not let the daemon read and write the device itself,
    // every write comes through the daemon.
    mounted.passthrough.wanted = own.writable && own.passthrough;
    if (mounted.passthrough.wanted && !TakeDevice(session, &mounted.passthrough)) {
        mounted.passthrough.wanted = false;
    }

    int parent = -1;
    if (!request.foreground) {
        // fuse_daemonize would let the caller go before the handshake, so
        // the daemon is forked here and the caller waits for its word.
        int ready[2];
        const pid_t daemon = pipe2(ready, O_CLOEXEC) == 0 ? fork() : -1;
        if (daemon < 0) {
            fuse_session_unmount(session);
            MountError(request.mountpoint);
        }
        if (daemon > 0) {
            close(ready[1]);
            // Here a signal ends the wait as it would any program; the
            // daemon, told nothing, then unmounts.
            static_cast<void>(pthread_sigmask(SIG_SETMASK, &waiting, nullptr));
            AwaitDaemon(daemon, ready[0], request.mountpoint);
        }
        close(ready[0]);
        parent = ready[1];
        // A session of its own, away from the terminal's signals, and no
        // hold on the directory it was started in.
        static_cast<void>(setsid());
        if (chdir("/") != 0) {
            // "/" is always there; where it is not, the daemon stays put.
        }
    }
    CatchEndingSignals();

    int check[2];
    if (pipe2(check, O_CLOEXEC) != 0) {
        fuse_session_unmount(session);
        MountError(request.mountpoint);
    }
    std::thread checker(CheckReady, std::string(mountpoint), check[1]);
    bool told = false;
    const LoopEnd end =
        ServeMount(session, &mounted, path, own.threads, check[0], parent, waiting, &told);
    fuse_session_unmount(session);
    // Closing the device also ends a readiness check still waiting on it.
    fuse_session_destroy(session);
    checker.join();
    close(check[0]);
    // The changes still staged, with the mount gone: a failure keeps them,
    // and says where.
    const int committed = own.writable ? CommitChanges(&mounted, false) : 0;
    if (committed != 0) {
        static_cast<void>(std::fprintf(stderr, kCommitFailed, path.c_str(),
                                       std::strerror(committed),
                                       mounted.changes.stagingPath.c_str()));
    }
    CloseStaging(&mounted.changes);
    mounted.served.reset();
    // In the foreground a mount that was unmounted or signalled before its
    // check came back still ended as asked; in the background its starter
    // was not told it mounted, so it did not.
    if (end == LoopEnd::kRefused || end == LoopEnd::kNotReady || (!request.foreground && !told)) {
        MountError(request.mountpoint);
    }
    if (end == LoopEnd::kSignalled) {
        EndLikeSignal(gEndingSignal);
    }
    return end == LoopEnd::kDeviceFailed || committed != 0 ? kExitError : kExitFinished;
}
