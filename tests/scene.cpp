/*
 * Builds the texts the programs are expected to print and turns a directory into a map of names
 * and contents, so that tests can compare both with plain equality. The progress lines all come
 * from one padding routine, and snapshots pass each entry through a per-platform Describe. On
 * POSIX systems it also watches a running build for its replacement file, named or not, and mounts
 * a tiny file system for a test to fill.
 */
#include "scene.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>
#ifdef _WIN32
#include "win32.h"
#else
#include <chrono>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#endif

#include "harness.h"

std::string ProgressText(const std::string& verb, const std::string& name)
{
    // A.BIN gets 13 - 5 = 8 blanks in front. The size is compared before subtracting because the
    // unsigned difference would wrap for a longer name, which is printed whole and without
    // padding.
    const std::size_t width = 13;
    return verb + " " + std::string(name.size() < width ? width - name.size() : 0, ' ') + name +
           " ... ";
}

std::string ExtractingText(const std::string& name)
{
    return ProgressText("Extracting", name);
}

std::string ExtractedLine(const std::string& name)
{
    return ExtractingText(name) + "DONE\n";
}

std::string AddingText(const std::string& name)
{
    return ProgressText("Adding", name);
}

std::string AddedLine(const std::string& name)
{
    return AddingText(name) + "DONE\n";
}

std::string Fail(const std::string& what, const std::string& name)
{
    return "ERROR: Can't " + what + " " + name + "\n";
}

#ifdef _WIN32
// A link shows as "<link>": its target is not read back on Windows.
static std::string Describe(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        throw std::runtime_error("cannot stat " + path);
    }
    // Tested before the directory bit, since a link to a directory carries both attributes and
    // would otherwise show as "<dir>".
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return "<link>";
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return "<dir>";
    }
    return ReadFile(path);
}
#else
static std::string Describe(const std::string& path)
{
    struct stat st {};
    // lstat looks at the link itself, so a dangling link is still described instead of failing.
    if (lstat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    if (S_ISREG(st.st_mode)) {
        return ReadFile(path);
    }
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        // readlink does not end its result with a NUL, so the string is built from the returned
        // length; a failure, -1, gives an empty target.
        return "-> " + std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    }
    if (S_ISDIR(st.st_mode)) {
        return "<dir>";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "<fifo>";
    }
    return "<other>";
}
#endif

std::string MakeDirWith(const std::map<std::string, std::string>& files)
{
    const std::string dir = MakeScratchDir();
    for (const auto& [name, bytes] : files) {
        WriteFile(dir + "/" + name, bytes);
    }
    return dir;
}

std::map<std::string, std::string> Snapshot(const std::string& dir, const std::string& skip)
{
    std::map<std::string, std::string> entries;
    for (const std::string& name : ListDir(dir)) {
        if (name != skip) {
            entries[name] = Describe(dir + "/" + name);
        }
    }
    return entries;
}

bool IsShortPrefix(const std::string& part, const std::string& whole)
{
    return part.size() < whole.size() && whole.compare(0, part.size(), part) == 0;
}

#ifdef _WIN32
std::string RealPath(const std::string& path)
{
    wchar_t full[MAX_PATH];
    const DWORD n = GetFullPathNameW(Widen(path).c_str(), MAX_PATH, full, nullptr);
    // When the buffer is too small the call returns the size it needs instead of 0, so both
    // results count as failure.
    if (n == 0 || n >= MAX_PATH) {
        throw std::runtime_error("cannot resolve " + path);
    }
    return NarrowName(full);
}
#else
std::string RealPath(const std::string& path)
{
    // Given a null buffer, realpath allocates the result with malloc, so it must be copied and
    // then released with free.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        throw std::runtime_error("cannot resolve " + path);
    }
    std::string result = resolved;
    std::free(resolved);
    return result;
}
#endif

#ifndef _WIN32
// An unnamed file reads as "DIR/#INODE (deleted)" among a process's files.
static bool HoldsUnnamedFileIn(const std::string& dir, int pid)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    // The links under /proc show resolved paths, so a scratch directory reached through a symbolic
    // link would never match without RealPath.
    const std::string prefix = RealPath(dir) + "/#";
    for (const std::string& fd : ListDir(fds)) {
        char target[PATH_MAX];
        const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        // The process may close a descriptor between the listing and this call; readlink then
        // fails and the entry is passed over.
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

bool ReplacementAppears(const std::string& dir, int pid)
{
    for (int i = 0; i < 1000; ++i) {
        for (const std::string& f : ListDir(dir)) {
            if (f.rfind(".orvikpak-", 0) == 0) {
                return true;
            }
        }
        if (HoldsUnnamedFileIn(dir, pid)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TinyDisk::TinyDisk(const std::string& dir) : path(dir + "/disk")
{
    mkdir(path.c_str(), 0777);
    // Without the right to mount, `mounted` stays false and `path` is just an ordinary directory,
    // so a test must look at the flag before relying on the 64 KiB limit.
    mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") == 0;
}

TinyDisk::~TinyDisk()
{
    if (mounted) {
        // MNT_DETACH takes the mount out of the tree at once, even if a process still has a file
        // open on it.
        umount2(path.c_str(), MNT_DETACH);
    }
}
#endif
