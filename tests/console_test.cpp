// The program on a terminal of its own: the screen is cleared on the
// terminal and never in redirected output, and on a terminal each progress
// text is out before its member is copied, "DONE" after.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "scene.h"

static const char kClear[] = "\033[H\033[2J";

namespace {
struct TerminalRun {
    int status;
    std::string terminal; // every byte that reached the terminal
};
} // namespace

// Runs `argv` (looked up in PATH) in `dir` with a new pseudo-terminal as its controlling
// terminal, standard input and error; standard output goes to the terminal
// too, or to `outFile` when one is named. The terminal is raw, so its bytes
// are the program's own.
static TerminalRun RunOnTerminal(const std::vector<std::string>& argv, const std::string& dir,
                                 const std::string& outFile)
{
    termios raw{};
    cfmakeraw(&raw);
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return {-1, ""};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        if (!outFile.empty()) {
            const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(out, 1);
        }
        close(master);
        close(slave);
        // LeakSanitizer cannot run under ptrace, should strace be the program.
        const char* asan = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The slave stays open here, so reading never fails while the child
    // lives; once it has ended, what is left is drained.
    TerminalRun run{-1, ""};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ended = false;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        const int ready = poll(&p, 1, ended ? 0 : 50);
        if (ready > 0) {
            char buffer[4096];
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0) {
                run.terminal.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
        }
        if (ended) {
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            ended = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not end";
            break;
        }
    }
    close(master);
    close(slave);
    return run;
}

static const std::string kBig = Pattern(40000, 5);
static const std::string kTwo = BuildArchive({{"A", "alpha"}, {"M", kBig}});
static const std::string kLines = ExtractedLine("A") + ExtractedLine("M");

TEST(Console, RedirectedOutputHoldsOnlyText)
{
    const std::string dir = MakeScratchDir();
    WriteFile(dir + "/G.DAT", kTwo);
    const TerminalRun run = RunOnTerminal({OrvikPath(), "G.DAT", "/n"}, dir, "OUT");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal, kClear);
    EXPECT_EQ(ReadFile(dir + "/OUT"), Banner() + kLines + Finish());
    EXPECT_EQ(ReadFile(dir + "/M"), kBig);
}

TEST(Console, TheTerminalIsClearedBeforeTheBanner)
{
    const std::string dir = MakeScratchDir();
    WriteFile(dir + "/G.DAT", kTwo);
    const TerminalRun run = RunOnTerminal({OrvikPath(), "G.DAT", "/n"}, dir, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal, kClear + Banner() + kLines + Finish());
}

// The text of a strace line's first string argument.
static std::string Quoted(const std::string& line)
{
    const std::size_t open = line.find('"');
    const std::size_t close = line.find("\", ", open + 1);
    if (open == std::string::npos || close == std::string::npos) {
        return "";
    }
    return line.substr(open + 1, close - open - 1);
}

TEST(Console, ProgressReachesTheTerminalAroundEachCopy)
{
    if (RunShell("strace -o /dev/null true", "/").status != 0) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    const std::string dir = MakeScratchDir();
    WriteFile(dir + "/G.DAT", kTwo);
    const TerminalRun run = RunOnTerminal({"strace", "-o", "LOG", "-s", "256", "-e",
                                           "trace=openat,write", OrvikPath(), "G.DAT", "/n"},
                                          dir, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal, kClear + Banner() + kLines + Finish());

    // What reached the terminal and the member files, in order: each
    // progress text in a write of its own before the member is opened, and
    // "DONE" after its last byte.
    std::vector<std::string> events;
    std::map<std::string, std::string> memberOf; // fd -> member name
    const std::string log = ReadFile(dir + "/LOG");
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        end = end == std::string::npos ? log.size() : end;
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        const std::string text = Quoted(line);
        if (line.rfind("write(1, ", 0) == 0) {
            if (text.rfind("Extracting", 0) == 0 || text.rfind("DONE", 0) == 0) {
                events.push_back(text);
            }
        } else if (line.rfind("openat(", 0) == 0 && (text == "A" || text == "M")) {
            events.push_back("open " + text);
            memberOf[line.substr(line.rfind("= ") + 2)] = text;
        } else if (line.rfind("write(", 0) == 0) {
            const std::string fd = line.substr(6, line.find(',') - 6);
            if (memberOf.count(fd) != 0) {
                events.push_back("copy " + memberOf[fd]);
            }
        }
    }
    const std::vector<std::string> expected = {ExtractingText("A"),
                                               "open A",
                                               "copy A",
                                               "DONE\\n",
                                               ExtractingText("M"),
                                               "open M",
                                               "copy M",
                                               "copy M",
                                               "DONE\\n"};
    EXPECT_EQ(events, expected) << log;
}
