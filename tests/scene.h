// Helpers of the hostile-input, write-fault and console tests: the progress
// texts the program prints, and what a directory holds, links and special
// files included, without ever opening one of them.
#pragma once

#include <map>
#include <string>

// "Extracting %13s ... " for `name`.
std::string ExtractingText(const std::string& name);
// The whole progress line of a member that was written.
std::string ExtractedLine(const std::string& name);

// Every entry of `dir` but `skip`, by name: a regular file as its bytes, a
// symbolic link as "-> TARGET", a directory as "<dir>", a FIFO as "<fifo>",
// anything else as "<other>".
std::map<std::string, std::string> Snapshot(const std::string& dir, const std::string& skip = "");

// True when `part` is a strict prefix of `whole`: what a failing write may
// leave behind.
bool IsShortPrefix(const std::string& part, const std::string& whole);

// An absolute path with no symbolic links in it, as strace -P wants.
std::string RealPath(const std::string& path);
