// The program on a terminal of its own: the screen is cleared on the
// terminal and never in redirected output, and on a terminal each progress
// text is out before its member is copied, "DONE" after.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <regex>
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

// A long copy, made so on any machine: a sparse member (or file to pack)
// of 4 MiB, with strace holding each transfer's call for 10 ms, copies for
// well over a second in 128 transfers.
static const std::int64_t kLong = 4 << 20;
static const char kSlowRead[] = "inject=pread64:delay_exit=10000";
static const char kSlowWrite[] = "inject=pwrite64:delay_exit=10000";
// The whole-archive copies move 256 KiB a call: 16 calls of 50 ms.
static const char kSlowerRead[] = "inject=pread64:delay_exit=50000";
static const char kSlowerWrite[] = "inject=pwrite64:delay_exit=50000";
// The kernel's copy refused, so the copy goes through the buffer, a call a
// piece.
static const char kNoKernelCopy[] = "inject=copy_file_range:error=EXDEV";

static bool CanTrace()
{
    return RunShell("strace -o /dev/null true", "/").status == 0;
}

static std::vector<std::string> Slowed(const char* inject, const std::vector<std::string>& argv,
                                       const char* also = nullptr)
{
    std::vector<std::string> all = {"strace", "-o", "/dev/null", "-e", inject};
    if (also != nullptr) {
        all.insert(all.end(), {"-e", also});
    }
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

// The text a terminal shows after `bytes`: a clear starts over, a backspace
// moves back one column and any other byte is drawn where the cursor is. A
// blank at the end of a line shows as the empty cells after it do, so the
// lines are compared without them (an erased percentage leaves blanks after
// a shorter text such as "OK").
static std::string Screen(const std::string& bytes)
{
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes.compare(i, sizeof kClear - 1, kClear) == 0) {
            lines.assign(1, "");
            column = 0;
            i += sizeof kClear - 2;
        } else if (bytes[i] == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (bytes[i] == '\b') {
            column -= column > 0 ? 1 : 0;
        } else {
            std::string& line = lines.back();
            if (column >= line.size()) {
                line.resize(column + 1, ' ');
            }
            line[column++] = bytes[i];
        }
    }
    std::string text;
    for (const std::string& line : lines) {
        text += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    }
    return text;
}

// The percentages drawn, in order.
static std::vector<int> Percentages(const std::string& terminal)
{
    static const std::regex drawn("[ 0-9]{3}%");
    std::vector<int> seen;
    for (auto it = std::sregex_iterator(terminal.begin(), terminal.end(), drawn);
         it != std::sregex_iterator(); ++it) {
        seen.push_back(std::stoi(it->str()));
    }
    return seen;
}

// A sparse archive: the small member A, then BIG.BIN of kLong zero bytes,
// of which only `present` are in the file.
static void WriteLongArchive(const std::string& path, std::int64_t present)
{
    const std::int32_t data = 2 + 2 * 27;
    WriteFile(path, Le16(2) + Entry(5, "A", data) +
                        Entry(static_cast<std::int32_t>(kLong), "BIG.BIN", data + 5) + "alpha");
    SetFileLength(path, data + 5 + present);
}

TEST(Console, ALongCopyShowsHowFarItHasComeAndLeavesTheLineAsItWas)
{
    if (!CanTrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    struct Case {
        const char* name;
        std::vector<std::string> argv; // run in a directory that holds the fixture
        std::int64_t present;          // bytes of BIG.BIN in G.DAT
        std::string progress;          // the progress text of BIG.BIN
        std::string text;              // the screen's text, as without a percentage
        int status;
    };
    const Case cases[] = {
        {"orvik /n", Slowed(kSlowRead, {OrvikPath(), "G.DAT", "/n"}), kLong,
         ExtractingText("BIG.BIN"),
         Banner() + ExtractedLine("A") + ExtractedLine("BIG.BIN") + Finish(), 0},
        {"orvik /s, cut short", Slowed(kSlowRead, {OrvikPath(), "G.DAT", "/s", "BIG.BIN"}),
         kLong - 100000, ExtractingText("BIG.BIN"),
         Banner() + ExtractingText("BIG.BIN") + Fail("read", "BIG.BIN"), 1},
        {"orvikpak /c", Slowed(kSlowWrite, {OrvikpakPath(), "NEW.DAT", "/c", "LIST.TXT"}), kLong,
         AddingText("BIG.BIN"), Banner() + AddedLine("A") + AddedLine("BIG.BIN") + Finish(), 0},
        {"orvikpak /r", Slowed(kSlowWrite, {OrvikpakPath(), "G.DAT", "/r", "BIG.BIN"}), kLong,
         AddingText("BIG.BIN"), Banner() + AddedLine("BIG.BIN") + Finish(), 0},
        {"orvikpak /t", Slowed(kSlowerRead, {OrvikpakPath(), "G.DAT", "/t"}), kLong,
         ProgressText("Testing", "BIG.BIN"),
         Banner() + ProgressText("Testing", "A") + "OK\n" + ProgressText("Testing", "BIG.BIN") +
             "OK\n2 entries tested, 0 problems found, 0 bytes in no entry\n" + Finish(),
         0},
        {"orvikpak /u",
         Slowed(kSlowerWrite, {OrvikpakPath(), "G.DAT", "/u", "BIG.BIN"}, kNoKernelCopy), kLong,
         ProgressText("Updating", "BIG.BIN"),
         Banner() + ProgressText("Updating", "BIG.BIN") + "DONE\n" + Finish(), 0},
        // The members kept have no line of their own: the percentage stands
        // alone on the next line, which it leaves empty.
        {"orvikpak /d", Slowed(kSlowerWrite, {OrvikpakPath(), "G.DAT", "/d", "A"}, kNoKernelCopy),
         kLong, ProgressText("Deleting", "A") + "DONE\n",
         Banner() + ProgressText("Deleting", "A") + "DONE\n" + Finish(), 0},
    };
    for (const Case& c : cases) {
        const std::string dir = MakeScratchDir();
        WriteLongArchive(dir + "/G.DAT", c.present);
        WriteFile(dir + "/A", "alpha");
        WriteFile(dir + "/BIG.BIN", "");
        SetFileLength(dir + "/BIG.BIN", kLong);
        WriteFile(dir + "/LIST.TXT", "2\r\nA\r\nBIG.BIN\r\n");
        const auto start = std::chrono::steady_clock::now();
        const TerminalRun run = RunOnTerminal(c.argv, dir, "");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(Screen(run.terminal), Screen(kClear + c.text)) << c.name;

        // Drawn right after the progress text, at most ten times a second,
        // never going back.
        const std::vector<int> seen = Percentages(run.terminal);
        EXPECT_GE(seen.size(), 2U) << c.name << ": " << run.terminal;
        EXPECT_LE(static_cast<double>(seen.size()), seconds * 10 + 1) << c.name;
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << c.name;
        if (!seen.empty()) {
            char first[8];
            std::snprintf(first, sizeof first, "%3d%%", seen.front());
            EXPECT_NE(run.terminal.find(c.progress + first), std::string::npos) << c.name;
        }
    }
}

TEST(Console, ALongCopyToAFileAddsNotOneByte)
{
    if (!CanTrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    const std::string dir = MakeScratchDir();
    WriteLongArchive(dir + "/G.DAT", kLong);
    const TerminalRun run =
        RunOnTerminal(Slowed(kSlowRead, {OrvikPath(), "G.DAT", "/n"}), dir, "OUT");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal, kClear);
    EXPECT_EQ(ReadFile(dir + "/OUT"),
              Banner() + ExtractedLine("A") + ExtractedLine("BIG.BIN") + Finish());
}
