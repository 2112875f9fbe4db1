// Helpers of the end-to-end tests: the progress texts and reports the
// programs print, and what a directory holds, links and special files
// included, without ever opening one of them.
#pragma once

#include <map>
#include <string>

// "VERB %13s ... " for `name`: the progress text before a member or file
// is copied, padded as the programs pad it.
std::string ProgressText(const std::string& verb, const std::string& name);
// "Extracting %13s ... ", and the whole line of a member that was written.
std::string ExtractingText(const std::string& name);
std::string ExtractedLine(const std::string& name);
// "Adding %13s ... ", and the whole line of a file that was packed.
std::string AddingText(const std::string& name);
std::string AddedLine(const std::string& name);

// A fatal report: "ERROR: Can't WHAT NAME\n".
std::string Fail(const std::string& what, const std::string& name);

// A new scratch directory holding `files`, each name with its bytes.
std::string MakeDirWith(const std::map<std::string, std::string>& files);

// Every entry of `dir` but `skip`, by name: a regular file as its bytes, a
// symbolic link as "-> TARGET", a directory as "<dir>", a FIFO as "<fifo>",
// anything else as "<other>".
std::map<std::string, std::string> Snapshot(const std::string& dir, const std::string& skip = "");

// True when `part` is a strict prefix of `whole`: what a failing write may
// leave behind.
bool IsShortPrefix(const std::string& part, const std::string& whole);

// An absolute path with no symbolic links in it, as strace -P wants.
std::string RealPath(const std::string& path);

#ifndef _WIN32
// Waits up to ten seconds for the replacement that process `pid` writes in
// `dir`: a named temporary file ".orvikpak-*" there, or a file without a
// name that the process holds open in it. False when none appears.
bool ReplacementAppears(const std::string& dir, int pid);

// A file system of 64 KiB (a tmpfs, which needs root) mounted at DIR/disk
// for one case, and gone when the case ends; `mounted` is false where it
// cannot be made.
struct TinyDisk {
    std::string path;
    bool mounted = false;
    explicit TinyDisk(const std::string& dir);
    ~TinyDisk();
    TinyDisk(const TinyDisk&) = delete;
    TinyDisk& operator=(const TinyDisk&) = delete;
};
#endif
