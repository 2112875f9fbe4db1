// The program on a terminal of its own: the screen is cleared on the
// terminal and never in redirected output, and on a terminal each progress
// text is out before its member is copied, "DONE" after; the percentage of a
// long copy leaves the screen as the plain text at any width, and a signal
// erases it.
#include <algorithm>
#include <cctype>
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
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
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
    std::size_t actedAt;  // how many of them had when the setup's action was done
    std::string dir;      // where it ran
};

// The terminal a run gets: its width, and what is done once `after` has
// reached it (by default once the first percentage is on screen): a byte
// typed (Ctrl-C, on a terminal that echoes it as "^C" and turns it into
// SIGINT, as a user's does), a signal sent to the program, or the terminal
// resized to `resize` columns.
struct TerminalSetup {
    unsigned short width = 80;
    char typed = 0;
    int signal = 0;
    unsigned short resize = 0;
    std::string after = "%";
    // The program runs as a shell's job: in a process group of its own in
    // the foreground, under a parent that writes kStoppedReport when it
    // stops, as a shell does, and continues it a moment later, as fg does.
    bool job = false;
    // Or a descriptor closed, letting the lock it holds go.
    int release = -1;
};

const char kStoppedReport[] = "\n[1]+  Stopped\n";

// A program running on a pseudo-terminal of its own.
struct OnTerminal {
    pid_t pid = -1;
    int master = -1;
    int slave = -1;
    TerminalSetup setup;
    bool acted = false;
    bool ended = false;
    TerminalRun run{-1, "", 0, ""};
};
} // namespace

// In the child that is to run the program: from here on its parent acts as
// the shell of a job (TerminalSetup::job) and never returns; the caller goes
// on as the job, in the terminal's foreground process group.
static void RunAsJob()
{
    const pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        // Taken from the background, which the terminal would stop us for.
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(STDIN_FILENO, getpid());
        signal(SIGTTOU, SIG_DFL);
        return;
    }
    for (;;) {
        int status = 0;
        if (waitpid(job, &status, WUNTRACED) != job) {
            _exit(125);
        }
        if (WIFSTOPPED(status)) {
            if (write(STDOUT_FILENO, kStoppedReport, sizeof kStoppedReport - 1) < 0) {
                _exit(125);
            }
            usleep(100000);
            kill(-job, SIGCONT);
            continue;
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}

// Starts `argv` (looked up in PATH) in `dir` with a new pseudo-terminal of
// `setup.width` columns as its controlling terminal, standard input and
// error; standard output goes to the terminal too, or to `outFile` when one
// is named. The terminal is raw, so its bytes are the program's own.
static OnTerminal StartOnTerminal(const std::vector<std::string>& argv, const std::string& dir,
                                  const std::string& outFile, const TerminalSetup& setup)
{
    termios mode{};
    cfmakeraw(&mode);
    if (setup.typed != 0) {
        mode.c_lflag |= ISIG | ECHO | ECHOCTL;
        mode.c_cc[VINTR] = '\x03';
        mode.c_cc[VQUIT] = '\x1C';
        mode.c_cc[VSUSP] = '\x1A';
    }
    winsize size{};
    size.ws_col = setup.width;
    size.ws_row = 24;
    OnTerminal started;
    started.setup = setup;
    if (openpty(&started.master, &started.slave, nullptr, &mode, &size) != 0) {
        ADD_FAILURE() << "openpty failed";
        started.ended = true;
        return started;
    }
    started.pid = fork();
    if (started.pid == 0) {
        setsid();
        ioctl(started.slave, TIOCSCTTY, 0);
        dup2(started.slave, 0);
        dup2(started.slave, 1);
        dup2(started.slave, 2);
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        if (!outFile.empty()) {
            const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(out, 1);
        }
        close(started.master);
        close(started.slave);
        if (setup.job) {
            RunAsJob();
        }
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
    return started;
}

// Collects what the programs write until every one has ended, typing or
// signalling as each one's setup says.
static void AwaitTerminals(std::vector<OnTerminal>* runs)
{
    // The slaves stay open here, so reading never fails while a child lives;
    // once it has ended, what is left is drained.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::vector<pollfd> open;
        for (const OnTerminal& t : *runs) {
            open.push_back({t.master, POLLIN, 0});
        }
        const bool ending =
            std::all_of(runs->begin(), runs->end(), [](const OnTerminal& t) { return t.ended; });
        const int ready = poll(open.data(), open.size(), ending ? 0 : 20);
        bool read = false;
        for (std::size_t i = 0; i < runs->size() && ready > 0; ++i) {
            OnTerminal& t = (*runs)[i];
            char buffer[4096];
            if ((open[i].revents & POLLIN) == 0) {
                continue;
            }
            const ssize_t got = ::read(t.master, buffer, sizeof buffer);
            if (got > 0) {
                t.run.terminal.append(buffer, static_cast<std::size_t>(got));
                read = true;
            }
        }
        if (ending && !read) {
            break;
        }
        for (OnTerminal& t : *runs) {
            if (!t.acted &&
                (t.setup.typed != 0 || t.setup.signal != 0 || t.setup.resize != 0 ||
                 t.setup.release >= 0) &&
                t.run.terminal.find(t.setup.after) != std::string::npos) {
                t.acted = true;
                t.run.actedAt = t.run.terminal.size();
                if (t.setup.release >= 0) {
                    close(t.setup.release);
                } else if (t.setup.typed != 0) {
                    EXPECT_EQ(write(t.master, &t.setup.typed, 1), 1);
                } else if (t.setup.signal != 0) {
                    kill(-t.pid, t.setup.signal);
                } else {
                    winsize size{};
                    size.ws_col = t.setup.resize;
                    size.ws_row = 24;
                    EXPECT_EQ(ioctl(t.master, TIOCSWINSZ, &size), 0);
                }
            }
            int status = 0;
            if (t.ended || waitpid(t.pid, &status, WNOHANG) != t.pid) {
                continue;
            }
            t.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            t.ended = true;
        }
        if (!ending && std::chrono::steady_clock::now() > deadline) {
            for (OnTerminal& t : *runs) {
                if (!t.ended) {
                    kill(t.pid, SIGKILL);
                    waitpid(t.pid, nullptr, 0);
                    t.ended = true;
                    ADD_FAILURE() << "the program did not end";
                }
            }
        }
    }
    for (OnTerminal& t : *runs) {
        close(t.master);
        close(t.slave);
    }
}

// Runs `argv` on a terminal of its own, as StartOnTerminal starts it.
static TerminalRun RunOnTerminal(const std::vector<std::string>& argv, const std::string& dir,
                                 const std::string& outFile, const TerminalSetup& setup = {})
{
    std::vector<OnTerminal> runs = {StartOnTerminal(argv, dir, outFile, setup)};
    AwaitTerminals(&runs);
    return runs[0].run;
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
    const TerminalRun run =
        RunOnTerminal({"strace", "-o", "LOG", "-s", "256", "-e",
                       "trace=openat,write,pwrite64,copy_file_range", OrvikPath(), "G.DAT", "/n"},
                      dir, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal, kClear + Banner() + kLines + Finish());

    // What reached the terminal and the member files, in order: each
    // progress text in a write of its own before the member is opened, and
    // "DONE" after its last byte, which the kernel's copy moves in one call
    // (or the buffered copy, where it is refused, in pwrite calls).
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
        } else if (line.rfind("write(", 0) == 0 || line.rfind("pwrite64(", 0) == 0 ||
                   line.rfind("copy_file_range(", 0) == 0) {
            // The file written is the first argument, or the third of a copy.
            std::size_t at = line.find('(') + 1;
            if (line.rfind("copy_file_range(", 0) == 0) {
                at = line.find(", ", line.find(", ", at) + 2) + 2;
            }
            const std::string fd = line.substr(at, line.find(',', at) - at);
            if (memberOf.count(fd) != 0) {
                events.push_back("copy " + memberOf[fd]);
            }
        }
    }
    const std::vector<std::string> expected = {ExtractingText("A"), "open A", "copy A", "DONE\\n",
                                               ExtractingText("M"), "open M", "copy M", "DONE\\n"};
    EXPECT_EQ(events, expected) << log;
}

// A long copy, made so on any machine: a sparse member (or file to pack)
// of 4 MiB, with strace holding each transfer's call.
static const std::int64_t kLong = 4 << 20;
// Every long copy moves 256 KiB a call: 16 calls of 50 ms.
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

// The screen a terminal without reverse wrap (as xterm is) shows after
// `bytes`, `width` columns wide and as many rows as it takes, each row
// without the blanks at its end. A byte drawn in the last column leaves the
// cursor there, waiting to wrap: the next one starts the next row, and a
// backspace goes back to the column before the last; a backspace in the
// first column stays there. It takes the bytes the programs send: text (a
// UTF-8 character takes one cell), '\b', '\r', '\n' (which the terminal's
// line discipline makes "\r\n"), the clear sequence and ESC [ n G, the move
// to column n; anything else fails the test. When `resizeAt` is given, the
// terminal is widened to `resized` columns before that byte, as xterm is:
// the rows drawn keep their text.
static std::string VtScreen(const std::string& bytes, int width,
                            std::size_t resizeAt = std::string::npos, int resized = 0)
{
    auto columns = static_cast<std::size_t>(width);
    std::vector<std::vector<std::string>> rows(1);
    std::size_t row = 0;
    std::size_t column = 0;
    bool waiting = false; // drawn in the last column, not wrapped yet
    std::string* last = nullptr;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (i == resizeAt) {
            columns = static_cast<std::size_t>(resized);
            waiting = false;
        }
        if (bytes.compare(i, sizeof kClear - 1, kClear) == 0) {
            rows.assign(1, {});
            row = column = 0;
            waiting = false;
            last = nullptr;
            i += sizeof kClear - 2;
        } else if (byte == 0x1B) {
            std::size_t end = i + 2;
            while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) {
                ++end;
            }
            if (bytes.compare(i, 2, "\033[") != 0 || end >= bytes.size() || bytes[end] != 'G' ||
                end == i + 2) {
                ADD_FAILURE() << "a sequence the model does not know at byte " << i;
                return "";
            }
            const std::size_t to = std::stoul(bytes.substr(i + 2, end - i - 2));
            column = std::min(std::max<std::size_t>(to, 1), columns) - 1;
            waiting = false;
            i = end;
        } else if (byte == '\n') {
            ++row;
            column = 0;
            waiting = false;
        } else if (byte == '\r') {
            column = 0;
            waiting = false;
        } else if (byte == '\b') {
            column -= column > 0 ? 1 : 0;
            waiting = false;
        } else if (byte >= 0x80 && byte < 0xC0 && last != nullptr) {
            last->push_back(bytes[i]);
        } else if (byte < 0x20 || byte == 0x7F) {
            ADD_FAILURE() << "a control byte the model does not know at byte " << i;
            return "";
        } else {
            if (waiting) {
                ++row;
                column = 0;
                waiting = false;
            }
            if (rows.size() <= row) {
                rows.resize(row + 1);
            }
            rows[row].resize(columns, " ");
            last = &rows[row][column];
            *last = std::string(1, bytes[i]);
            waiting = column + 1 == columns;
            column += waiting ? 0 : 1;
        }
    }
    std::string screen;
    for (const std::vector<std::string>& cells : rows) {
        std::string line;
        for (const std::string& cell : cells) {
            line += cell;
        }
        screen += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    }
    return screen.substr(0, screen.find_last_not_of('\n') + 1) + "\n";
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

// A sparse archive: the small member A, then `big` (BIG.BIN) of kLong zero
// bytes, of which only `present` are in the file.
static void WriteLongArchive(const std::string& path, std::int64_t present,
                             const std::string& big = "BIG.BIN")
{
    const std::int32_t data = 2 + 2 * 27;
    WriteFile(path, Le16(2) + Entry(5, "A", data) +
                        Entry(static_cast<std::int32_t>(kLong), big, data + 5) + "alpha");
    SetFileLength(path, data + 5 + present);
}

// A scratch directory with the long-copy fixture: G.DAT as WriteLongArchive
// makes it, the files A and BIG.BIN, and LIST.TXT, which names them.
static std::string MakeLongCopyDir(std::int64_t present)
{
    const std::string dir = MakeScratchDir();
    WriteLongArchive(dir + "/G.DAT", present);
    WriteFile(dir + "/A", "alpha");
    WriteFile(dir + "/BIG.BIN", "");
    SetFileLength(dir + "/BIG.BIN", kLong);
    WriteFile(dir + "/LIST.TXT", "2\r\nA\r\nBIG.BIN\r\n");
    return dir;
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
        {"orvik /n", Slowed(kSlowerRead, {OrvikPath(), "G.DAT", "/n"}), kLong,
         ExtractingText("BIG.BIN"),
         Banner() + ExtractedLine("A") + ExtractedLine("BIG.BIN") + Finish(), 0},
        {"orvik /s, cut short", Slowed(kSlowerRead, {OrvikPath(), "G.DAT", "/s", "BIG.BIN"}),
         kLong - 100000, ExtractingText("BIG.BIN"),
         Banner() + ExtractingText("BIG.BIN") + Fail("read", "BIG.BIN"), 1},
        {"orvikpak /c",
         Slowed(kSlowerWrite, {OrvikpakPath(), "NEW.DAT", "/c", "LIST.TXT"}, kNoKernelCopy), kLong,
         AddingText("BIG.BIN"), Banner() + AddedLine("A") + AddedLine("BIG.BIN") + Finish(), 0},
        {"orvikpak /r",
         Slowed(kSlowerWrite, {OrvikpakPath(), "G.DAT", "/r", "BIG.BIN"}, kNoKernelCopy), kLong,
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
        const std::string dir = MakeLongCopyDir(c.present);
        const auto start = std::chrono::steady_clock::now();
        const TerminalRun run = RunOnTerminal(c.argv, dir, "");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(VtScreen(run.terminal, 80), VtScreen(kClear + c.text, 80)) << c.name;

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
        RunOnTerminal(Slowed(kSlowerRead, {OrvikPath(), "G.DAT", "/n"}), dir, "OUT");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal, kClear);
    EXPECT_EQ(ReadFile(dir + "/OUT"),
              Banner() + ExtractedLine("A") + ExtractedLine("BIG.BIN") + Finish());
}

// Many runs at once, each on a terminal of its own and in a scratch
// directory with the long-copy fixture.
static std::vector<TerminalRun> RunEachOnTerminal(const std::vector<std::string>& argv,
                                                  const std::vector<TerminalSetup>& setups)
{
    std::vector<OnTerminal> runs;
    std::vector<std::string> dirs;
    for (const TerminalSetup& setup : setups) {
        dirs.push_back(MakeLongCopyDir(kLong));
        runs.push_back(StartOnTerminal(argv, dirs.back(), "", setup));
    }
    AwaitTerminals(&runs);
    std::vector<TerminalRun> results;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        results.push_back(runs[i].run);
        results.back().dir = dirs[i];
    }
    return results;
}

TEST(Console, TheModelTerminalWrapsAsXtermDoes)
{
    // What a faulty percentage did at the right edge: drawn into the last
    // column, its backspaces fall one short; past it, they cannot get back.
    EXPECT_EQ(VtScreen("abcd  7%\b\b\b\b    \b\b\b\bDONE", 8), "abcDONE%\n");
    EXPECT_EQ(VtScreen("abcde  7%\b\b\b\b    \b\b\b\bDONE", 8), "abcde  7\nDONE\n");
    EXPECT_EQ(VtScreen("abcdefgh\nij\033[2Gk", 8), "abcdefgh\nik\n");
    EXPECT_EQ(VtScreen("abcdefghi", 8), "abcdefgh\ni\n");
    EXPECT_EQ(VtScreen(std::string("x") + kClear + "\xE2\x95\x94y", 8), "\xE2\x95\x94y\n");
}

TEST(Console, APercentageNeverSpoilsTheScreenAtAnyWidth)
{
    if (!CanTrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    struct Case {
        const char* name;
        std::vector<std::string> argv; // run in a directory holding the long-copy fixture
        std::size_t column;            // of the percentage, at a width that holds the line
        std::string text;              // the screen's text, as without a percentage
    };
    const Case cases[] = {
        {"orvik /n", Slowed(kSlowerRead, {OrvikPath(), "G.DAT", "/n"}),
         ExtractingText("BIG.BIN").size(),
         Banner() + ExtractedLine("A") + ExtractedLine("BIG.BIN") + Finish()},
        {"orvikpak /c",
         Slowed(kSlowerWrite, {OrvikpakPath(), "NEW.DAT", "/c", "LIST.TXT"}, kNoKernelCopy),
         AddingText("BIG.BIN").size(), Banner() + AddedLine("A") + AddedLine("BIG.BIN") + Finish()},
        {"orvikpak /t", Slowed(kSlowerRead, {OrvikpakPath(), "G.DAT", "/t"}),
         ProgressText("Testing", "BIG.BIN").size(),
         Banner() + ProgressText("Testing", "A") + "OK\n" + ProgressText("Testing", "BIG.BIN") +
             "OK\n2 entries tested, 0 problems found, 0 bytes in no entry\n" + Finish()},
        // The members kept have no line: the percentage begins a line.
        {"orvikpak /d", Slowed(kSlowerWrite, {OrvikpakPath(), "G.DAT", "/d", "A"}, kNoKernelCopy),
         0, Banner() + ProgressText("Deleting", "A") + "DONE\n" + Finish()},
    };
    const int narrowest = 20;
    const int widest = 80;
    std::vector<TerminalSetup> setups;
    for (int width = narrowest; width <= widest; ++width) {
        setups.push_back({static_cast<unsigned short>(width), 0, 0});
    }
    for (const Case& c : cases) {
        const std::vector<TerminalRun> runs = RunEachOnTerminal(c.argv, setups);
        for (int width = narrowest; width <= widest; ++width) {
            const TerminalRun& run = runs[static_cast<std::size_t>(width - narrowest)];
            EXPECT_EQ(run.status, 0) << c.name << " at " << width;
            EXPECT_EQ(VtScreen(run.terminal, width), VtScreen(kClear + c.text, width))
                << c.name << " at " << width << " columns";
            // Drawn wherever its four columns and two for an echoed "^C" fit
            // on the row before its last column, and nowhere else.
            const std::size_t column = c.column % static_cast<std::size_t>(width);
            const bool room =
                (column != 0 || c.column == 0) && column + 6 <= static_cast<std::size_t>(width);
            EXPECT_EQ(!Percentages(run.terminal).empty(), room)
                << c.name << " at " << width << " columns: " << run.terminal;
        }
    }
}

TEST(Console, ASignalErasesThePercentageBeforeTheRunEnds)
{
    if (!CanTrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // Ctrl-C at the narrowest width that draws the percentage and at a wide
    // one, and a signal from elsewhere, which nothing echoes.
    const std::string upTo = Banner() + AddedLine("A") + AddingText("BIG.BIN");
    const std::vector<TerminalSetup> setups = {
        {static_cast<unsigned short>(AddingText("BIG.BIN").size() + 6), '\x03', 0},
        {80, '\x03', 0},
        {80, 0, SIGTERM},
        {80, '\x1C', 0}, // Ctrl-\, SIGQUIT
    };
    const std::vector<int> statuses = {128 + SIGINT, 128 + SIGINT, 128 + SIGTERM, 128 + SIGQUIT};
    const std::vector<TerminalRun> runs = RunEachOnTerminal(
        Slowed(kSlowerWrite, {OrvikpakPath(), "NEW.DAT", "/c", "LIST.TXT"}, kNoKernelCopy), setups);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const int width = setups[i].width;
        const std::string screen = VtScreen(runs[i].terminal, width);
        EXPECT_EQ(runs[i].status, statuses[i]) << width;
        EXPECT_FALSE(Percentages(runs[i].terminal).empty()) << width;
        // The progress text, and at most the echo of the key after it.
        const std::string echo = setups[i].typed == '\x03' ? "^C" : "^\\";
        EXPECT_TRUE(screen == VtScreen(kClear + upTo, width) ||
                    (setups[i].typed != 0 && screen == VtScreen(kClear + upTo + echo, width)))
            << screen;
        // No archive and no temporary file; SIGQUIT may leave a core dump.
        std::vector<std::string> left = ListDir(runs[i].dir);
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [](const std::string& n) { return n.rfind("core", 0) == 0; }),
                   left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"A", "BIG.BIN", "G.DAT", "LIST.TXT"})) << width;
    }
}

TEST(Console, CtrlZErasesThePercentageAndTheRunGoesOnAsIfNeverStopped)
{
    if (!CanTrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    struct Case {
        const char* name;
        const char* inject;
        const char* also; // a second injection, or nullptr
        std::vector<std::string> argv;
        std::string in;   // where it runs, under the long-copy fixture's directory
        std::string upTo; // the console text when the percentage is drawn
        std::string rest; // the text after it
    };
    const Case cases[] = {
        {"orvikpak /c",
         kSlowerWrite,
         kNoKernelCopy,
         {OrvikpakPath(), "NEW.DAT", "/c", "LIST.TXT"},
         "",
         Banner() + AddedLine("A") + AddingText("BIG.BIN"),
         "DONE\n" + Finish()},
        {"orvik /n",
         kSlowerRead,
         nullptr,
         {OrvikPath(), "../G.DAT", "/n"},
         "/x",
         Banner() + ExtractedLine("A") + ExtractingText("BIG.BIN"),
         "DONE\n" + Finish()},
    };
    for (const Case& c : cases) {
        // strace -DD traces from a process group of its own, so that Ctrl-Z
        // stops the program alone, as it would without strace.
        std::vector<std::string> slowed = Slowed(c.inject, c.argv, c.also);
        slowed.insert(slowed.begin() + 1, "-DD");
        TerminalSetup stop;
        stop.typed = '\x1A';
        stop.job = true;
        const std::string dir = MakeLongCopyDir(kLong);
        MakeDir(dir + "/x");
        const TerminalRun run = RunOnTerminal(slowed, dir + c.in, "", stop);
        const std::string unstoppedDir = MakeLongCopyDir(kLong);
        MakeDir(unstoppedDir + "/x");
        const TerminalRun unstopped = RunOnTerminal(c.argv, unstoppedDir + c.in, "");
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(unstopped.status, 0) << c.name;

        // Erased before the process stopped, and so before the shell's
        // report: the screen then shows the console text alone, and at most
        // the echo of the key.
        const std::size_t report = run.terminal.find(kStoppedReport);
        ASSERT_NE(report, std::string::npos) << c.name << ": the program never stopped";
        const std::string before = run.terminal.substr(0, report);
        const std::string screen = VtScreen(before, 80);
        EXPECT_TRUE(screen == VtScreen(kClear + c.upTo, 80) ||
                    screen == VtScreen(kClear + c.upTo + "^Z", 80))
            << c.name << ": " << screen;
        // Drawn again first thing once continued, as it was, where the
        // shell left the cursor; and then on to the end.
        const std::vector<int> shown = Percentages(before);
        ASSERT_FALSE(shown.empty()) << c.name;
        char last[8];
        std::snprintf(last, sizeof last, "%3d%%", shown.back());
        const std::size_t resumed = report + sizeof kStoppedReport - 1;
        EXPECT_EQ(run.terminal.substr(resumed, 4), last) << c.name;
        const std::vector<int> all = Percentages(run.terminal);
        EXPECT_TRUE(std::is_sorted(all.begin(), all.end())) << c.name;
        const std::string echo = screen == VtScreen(kClear + c.upTo, 80) ? "" : "^Z";
        EXPECT_EQ(VtScreen(run.terminal, 80),
                  VtScreen(kClear + c.upTo + echo + kStoppedReport + c.rest, 80))
            << c.name;
        EXPECT_EQ(VtScreen(unstopped.terminal, 80), VtScreen(kClear + c.upTo + c.rest, 80))
            << c.name;
        // The same files as a run never stopped.
        for (const std::string& where : {std::string(), std::string("/x")}) {
            const std::vector<std::string> names = ListDir(dir + where);
            EXPECT_EQ(names, ListDir(unstoppedDir + where)) << c.name;
            for (const std::string& name : names) {
                if (name != "x") {
                    EXPECT_TRUE(ReadFile(dir + where + "/" + name) ==
                                ReadFile(unstoppedDir + where + "/" + name))
                        << c.name << ": " << name;
                }
            }
        }
    }
}

namespace {
// A case on a real terminal: tmux, in a window of `width` columns.
struct TmuxCase {
    const char* name;
    std::vector<std::string> argv; // run in a directory holding the long-copy fixture
    int width;
    bool interrupt;   // Ctrl-C typed once a percentage shows
    std::string text; // the screen's text, as without a percentage
};
} // namespace

// Runs every case at once, each in a tmux server of its own and a shell
// that prints "#STATUS" after the program; returns each pane's rows as
// VtScreen gives them.
static std::vector<std::string> RunInTmux(const std::vector<TmuxCase>& cases)
{
    // LeakSanitizer cannot run under ptrace; each server passes its
    // environment on to its window.
    std::string script = "unset TMUX; export ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"\n";
    std::vector<std::string> dirs;
    for (const TmuxCase& c : cases) {
        const std::string dir = MakeLongCopyDir(kLong);
        dirs.push_back(dir);
        std::string command;
        for (const std::string& a : c.argv) {
            command += " " + a;
        }
        const std::string tmux = "tmux -S " + dir + "/socket ";
        script += "(" + tmux + "new-session -d -x " + std::to_string(c.width) + " -y 80 \"cd " +
                  dir + " && trap : INT &&" + command + "; printf '\\n#%s' \\$?; " + tmux +
                  "wait-for -S done; sleep 60\"\n";
        if (c.interrupt) {
            script += "for i in $(seq 600); do " + tmux +
                      "capture-pane -p | grep -q % && break; sleep 0.05; done\n" + tmux +
                      "send-keys C-c\n";
        }
        script += "timeout 60 " + tmux + "wait-for done\n" + tmux + "capture-pane -p > " + dir +
                  "/pane\n" + tmux + "kill-server) &\n";
    }
    script += "wait\n";
    EXPECT_EQ(RunShell(script, "/").status, 0) << script;
    std::vector<std::string> panes;
    for (const std::string& dir : dirs) {
        panes.push_back(VtScreen(ReadFile(dir + "/pane"), 200));
    }
    return panes;
}

TEST(Console, TmuxShowsThePlainScreenAndACleanInterrupt)
{
    if (!CanTrace() || RunShell("tmux -V", "/").status != 0) {
        GTEST_SKIP() << "strace or tmux is missing";
    }
    const std::string added = Banner() + AddedLine("A") + AddedLine("BIG.BIN") + Finish();
    const auto pack =
        Slowed(kSlowerWrite, {OrvikpakPath(), "NEW.DAT", "/c", "LIST.TXT"}, kNoKernelCopy);
    const std::vector<TmuxCase> cases = {
        {"orvikpak /c", pack, 28, false, added + "\n#0"},
        {"orvikpak /c", pack, 29, false, added + "\n#0"},
        {"orvikpak /c", pack, 80, false, added + "\n#0"},
        {"orvikpak /t", Slowed(kSlowerRead, {OrvikpakPath(), "G.DAT", "/t"}), 30, false,
         Banner() + ProgressText("Testing", "A") + "OK\n" + ProgressText("Testing", "BIG.BIN") +
             "OK\n2 entries tested, 0 problems found, 0 bytes in no entry\n" + Finish() + "\n#0"},
        {"orvik /n", Slowed(kSlowerRead, {OrvikPath(), "G.DAT", "/n"}), 33, false,
         Banner() + ExtractedLine("A") + ExtractedLine("BIG.BIN") + Finish() + "\n#0"},
        {"Ctrl-C", pack, 31, true, Banner() + AddedLine("A") + AddingText("BIG.BIN")},
        {"Ctrl-C", pack, 80, true, Banner() + AddedLine("A") + AddingText("BIG.BIN")},
    };
    const std::vector<std::string> panes = RunInTmux(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TmuxCase& c = cases[i];
        const std::string plain = VtScreen(kClear + c.text, c.width);
        if (!c.interrupt) {
            EXPECT_EQ(panes[i], plain) << c.name << " at " << c.width;
            continue;
        }
        // The progress text, at most the "^C" tmux echoed, and the shell's
        // line after the program ended by SIGINT.
        const std::string status = "\n#" + std::to_string(128 + SIGINT);
        EXPECT_TRUE(panes[i] == VtScreen(kClear + c.text + status, c.width) ||
                    panes[i] == VtScreen(kClear + c.text + "^C" + status, c.width))
            << c.name << " at " << c.width << ":\n"
            << panes[i];
    }
}

TEST(Console, APercentageFollowsAResize)
{
    if (!CanTrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // Too narrow for the percentage until the terminal is widened, while
    // BIG.BIN is copied.
    const std::string before = Banner() + AddedLine("A") + AddingText("BIG.BIN");
    const std::string text = Banner() + AddedLine("A") + AddedLine("BIG.BIN") + Finish();
    const int narrow = static_cast<int>(AddingText("BIG.BIN").size()) + 5;
    TerminalSetup setup{static_cast<unsigned short>(narrow), 0, 0, 80, AddingText("BIG.BIN")};
    const TerminalRun run = RunOnTerminal(
        Slowed(kSlowerWrite, {OrvikpakPath(), "NEW.DAT", "/c", "LIST.TXT"}, kNoKernelCopy),
        MakeLongCopyDir(kLong), "", setup);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Percentages(run.terminal.substr(0, run.actedAt)).empty()) << run.terminal;
    EXPECT_FALSE(Percentages(run.terminal.substr(run.actedAt)).empty()) << run.terminal;
    EXPECT_EQ(VtScreen(run.terminal, narrow, run.actedAt, 80),
              VtScreen(kClear + text, narrow, sizeof kClear - 1 + before.size(), 80));
}

TEST(Console, NoPercentageFollowsANameTheTerminalMayDrawWider)
{
    if (!CanTrace()) {
        GTEST_SKIP() << "strace is missing or cannot trace here";
    }
    // A CP437 letter, which a UTF-8 terminal draws as it likes: the column
    // the line has reached is not known, so nothing is drawn after it.
    const std::string name = "B\x90G.BIN";
    const std::string dir = MakeScratchDir();
    WriteLongArchive(dir + "/G.DAT", kLong, name);
    const TerminalRun run =
        RunOnTerminal(Slowed(kSlowerRead, {OrvikPath(), "G.DAT", "/n"}), dir, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal,
              kClear + Banner() + ExtractedLine("A") + ExtractedLine(name) + Finish());
    EXPECT_EQ(ReadFile(dir + "/" + name).size(), static_cast<std::size_t>(kLong));
}

// The archive locked as a writer locks it, by a descriptor no program
// started inherits; -1 when it cannot be.
static int LockArchive(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(Console, AWaitForAnotherProgramsLockIsShownUntilTheLockIsTaken)
{
    const std::string note = "Waiting for G.DAT, in use by another program ... ";
    const std::string back(note.size(), '\b');
    const std::string erase = back + std::string(note.size(), ' ') + back;
    const std::map<std::string, std::string> files = {
        {"G.DAT", kTwo}, {"A", "new"}, {"M", kBig}, {"L.TXT", "1\r\nA\r\n"}};
    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {OrvikPath(), {"/n"}},
        {OrvikPath(), {"/a", "R.TXT"}},
        {OrvikPath(), {"/s", "A", "M"}},
        {OrvikPath(), {"/l", "N.TXT"}},
        {OrvikpakPath(), {"/c", "L.TXT"}},
        {OrvikpakPath(), {"/r", "M"}},
        {OrvikpakPath(), {"/v"}},
        {OrvikpakPath(), {"/t"}},
        {OrvikpakPath(), {"/u", "A"}},
        {OrvikpakPath(), {"/d", "A"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {c.program, "G.DAT"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string label = c.program.substr(c.program.rfind('/') + 1) + " " + c.args[0];
        // The same run with the lock free, on a terminal and into a pipe.
        const std::string freeDir = MakeDirWith(files);
        const TerminalRun unlocked = RunOnTerminal(argv, freeDir, "");
        ASSERT_EQ(unlocked.status, 0) << label;
        const std::string screen = std::string(kClear) + Banner();
        ASSERT_EQ(unlocked.terminal.rfind(screen, 0), 0U) << label;
        const std::string body = unlocked.terminal.substr(screen.size());
        const std::string pipedDir = MakeDirWith(files);
        const RunResult piped =
            RunProgram(c.program, std::vector<std::string>(argv.begin() + 1, argv.end()), pipedDir);

        // The note comes once and is erased before the next text, or by the
        // time the run has the lock; the files end up as without the wait.
        const std::string dir = MakeDirWith(files);
        TerminalSetup setup;
        setup.release = LockArchive(dir + "/G.DAT");
        ASSERT_GE(setup.release, 0) << label;
        setup.after = note;
        const TerminalRun run = RunOnTerminal(argv, dir, "", setup);
        EXPECT_EQ(run.status, 0) << label;
        EXPECT_EQ(run.terminal, screen + note + erase + body) << label;
        EXPECT_EQ(Snapshot(dir), Snapshot(freeDir)) << label;

        // A pipe gets not a byte more.
        const std::string quietDir = MakeDirWith(files);
        const int lock = LockArchive(quietDir + "/G.DAT");
        ASSERT_GE(lock, 0) << label;
        const Started started = StartProgram(
            c.program, std::vector<std::string>(argv.begin() + 1, argv.end()), quietDir);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(StillRunning(started)) << label << ": it waits for the lock";
        close(lock);
        const RunResult quiet = WaitProgram(started);
        EXPECT_EQ(quiet.status, 0) << label;
        EXPECT_EQ(quiet.out, piped.out) << label;
        EXPECT_EQ(Snapshot(quietDir), Snapshot(pipedDir)) << label;
    }
}
