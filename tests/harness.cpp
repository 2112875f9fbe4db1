#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static RunResult Spawn(const std::vector<std::string>& argv, const std::string& dir)
{
    return WaitProgram(StartArgv(argv, dir));
}

Started StartArgv(const std::vector<std::string>& argv, const std::string& dir)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        setsid();
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    return Started{pid, pipeFds[0]};
}

RunResult WaitProgram(Started started)
{
    const pid_t pid = started.pid;
    RunResult result{0, {}};
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(started.out, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        result.out.append(buffer, static_cast<std::size_t>(got));
    }
    close(started.out);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, dir);
}

RunResult RunShell(const std::string& script, const std::string& dir)
{
    setenv("ORVIK", OrvikPath().c_str(), 1);
    setenv("ORVIKPAK", OrvikpakPath().c_str(), 1);
    return Spawn({"/bin/sh", "-c", script}, dir);
}

std::string OrvikPath()
{
    return ORVIK_BIN;
}

std::string OrvikpakPath()
{
    return ORVIKPAK_BIN;
}

Started StartProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartArgv(argv, dir);
}

std::string MakeScratchDir()
{
    static int serial = 0;
    const std::string base = std::string(ORVIK_SCRATCH) + "/" + std::to_string(getpid());
    mkdir(ORVIK_SCRATCH, 0777);
    mkdir(base.c_str(), 0777);
    const std::string dir = base + "/" + std::to_string(++serial);
    std::system(("rm -rf '" + dir + "'").c_str());
    if (mkdir(dir.c_str(), 0777) != 0) {
        throw std::runtime_error("cannot create " + dir);
    }
    return dir;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool PathExists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Le16(std::int16_t value)
{
    const auto bits = static_cast<std::uint16_t>(value);
    return {static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8)};
}

std::string Le32(std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<char>(bits >> shift & 0xFF));
    }
    return bytes;
}

std::string Entry(std::int32_t size, const std::string& name, std::int32_t offset, std::int16_t tag,
                  std::int32_t sizeCopy)
{
    std::string field = name.substr(0, 13);
    field.resize(13, '\0');
    return Le16(tag) + Le32(sizeCopy == -1 ? size : sizeCopy) + Le32(size) + field + Le32(offset);
}

std::string BuildArchive(const std::vector<Member>& members)
{
    const auto count = static_cast<std::int16_t>(members.size());
    std::string directory = Le16(count);
    std::string data;
    std::int32_t offset = 2 + 27 * count;
    for (const Member& m : members) {
        const auto size = static_cast<std::int32_t>(m.bytes.size());
        directory += Entry(size, m.name, offset);
        data += m.bytes;
        offset += size;
    }
    return directory + data;
}

std::string Pattern(std::size_t count, unsigned seed)
{
    std::string bytes(count, '\0');
    std::uint32_t state = seed * 2654435761U + 1;
    for (char& c : bytes) {
        state = state * 1103515245U + 12345U;
        c = static_cast<char>(state >> 16 & 0xFF);
    }
    return bytes;
}

std::string PadToScreen(const std::vector<std::string>& lines)
{
    std::string screen;
    for (std::string line : lines) {
        line.resize(79, ' ');
        screen += line + "\n";
    }
    return screen;
}

std::string Banner()
{
    return " ╔═╗╦═╗╦ ╦╦╦╔═                                    \n"
           " ║ ║╠╦╝║ ║║╠╩╗       ** Brackenvault v2.0 **                     \n"
           " ╚═╝╩╚═╚═╝╩╩ ╩                                    \n"
           " ╚════════════════╝  by the orvik contributors    \n" +
           std::string(78, '-') + "\n";
}

std::string Finish()
{
    return std::string(78, '-') + "\nBrackenvault v2.0 - by the orvik contributors\n\n";
}
