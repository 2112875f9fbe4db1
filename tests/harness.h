// Helpers of the end-to-end tests: scratch directories, files, archives
// built from bytes, and the built programs run in a session of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RunResult {
    int status;      // exit status, or 128 + signal number
    std::string out; // every byte written to standard output; on Windows
                     // each CR LF reads as "\n" and a bare LF as "<bare LF>"
};

// Runs `program` with `args` in directory `dir`, in a new session (so it has
// no controlling terminal and never clears the screen of whoever runs the
// tests), with standard input from /dev/null. On Windows: without a console,
// standard input from NUL.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir);

// Runs `script` with /bin/sh -c in `dir`, in a new session; the programs
// are reachable as $ORVIK and $ORVIKPAK. There is no /bin/sh on Windows: the
// tests that need one are built on POSIX systems only (tests/CMakeLists.txt).
RunResult RunShell(const std::string& script, const std::string& dir);

#ifdef _WIN32
// Test strings as Windows names and back, read as the programs read theirs:
// UTF-8 when valid beyond ASCII, else CP437; a name goes back to CP437 when
// it can. Paths handed to the harness follow the same rule.
std::wstring Widen(const std::string& text);
std::string NarrowName(const std::wstring& wide);
#endif

// The built programs.
std::string OrvikPath();
std::string OrvikpakPath();

// A program started by StartProgram, still running: its process id and the
// read end of its standard output.
struct Started {
    int pid;
    int out;
#ifdef _WIN32
    void* process; // the handle that WaitProgram waits on
#endif
};

// Starts `program` as RunProgram does, without waiting for it.
Started StartProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir);
Started StartArgv(const std::vector<std::string>& argv, const std::string& dir);

// Reads everything the program writes to standard output, then waits for it.
RunResult WaitProgram(Started started);

// True while the started program has not ended; it is not waited for.
bool StillRunning(const Started& started);

// A new empty directory of its own for one test case.
std::string MakeScratchDir();

void WriteFile(const std::string& path, const std::string& bytes);
// Cuts or extends (with zero bytes, sparse where the system can) the file.
void SetFileLength(const std::string& path, std::int64_t length);
void MakeDir(const std::string& path);
// False when the link cannot be made: Wine makes no symbolic links, and
// Windows makes them only in developer mode or with the privilege.
bool MakeSymbolicLink(const std::string& target, const std::string& link);
bool MakeHardLink(const std::string& target, const std::string& link);
std::string ReadFile(const std::string& path);
bool PathExists(const std::string& path);
// True for a regular file; a link is not followed.
bool IsPlainFile(const std::string& path);
// Names in `dir`, sorted; "." and ".." left out.
std::vector<std::string> ListDir(const std::string& dir);

// Little-endian fields.
std::string Le16(std::int16_t value);
std::string Le32(std::int32_t value);

// One raw directory entry; `name` is padded with NUL bytes (or cut) to 13.
std::string Entry(std::int32_t size, const std::string& name, std::int32_t offset,
                  std::int16_t tag = 5, std::int32_t sizeCopy = -1);

struct Member {
    std::string name;
    std::string bytes;
};

// An archive laid out as the builder does: count, directory, then the
// members back to back in directory order.
std::string BuildArchive(const std::vector<Member>& members);

// `count` bytes of a fixed, seeded pattern.
std::string Pattern(std::size_t count, unsigned seed = 1);

// The lines of a usage screen, each padded with blanks to 79 columns.
std::string PadToScreen(const std::vector<std::string>& lines);

// What every run prints before its work, and after it when it finished.
std::string Banner();
std::string Finish();
