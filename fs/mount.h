// Serving an archive's table as a read-only directory through the FUSE
// kernel interface (libfuse's low-level API).
#pragma once

#include <string>
#include <vector>

// What a mount is asked to do: the archive, where to mount it, whether to
// stay in the foreground, and the words of every "-o" given, in order.
struct MountRequest {
    const char* archive;
    const char* mountpoint;
    bool foreground;
    std::vector<std::string> options;
};

// Checks the archive as OpenArchive does, reads its directory into the table,
// mounts it (with auto_unmount, so that fusermount3 takes the mount away
// however the daemon ends) and serves it, and each archive put at its path
// after it, until it is unmounted (fusermount3 -u) or a signal of
// GetCleanupSignals arrives; then unmounts and returns kExitFinished, or, for a signal other than
// SIGINT, SIGTERM and SIGHUP, ends the process by that signal. Without `foreground` it returns in a
// background process of its own, and the one that started it ends with kExitFinished once the mount
// has answered a request. Returns kExitUsage, having mounted nothing, when libfuse refuses the
// options (it says why on standard error). An archive that is not one does not return (ExitCantOpen
// or ExitCantRead); a mount point that is not a directory, is the root of a mount already, or
// cannot be mounted on or whose mount does not come up (the kernel's handshake refused) is "ERROR:
// Can't mount MOUNTPOINT", status kExitError, with nothing left mounted, and does not return
// either.
int ServeArchive(const MountRequest& request);
