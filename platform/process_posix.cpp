// POSIX implementation of the console and the process: console text, the
// percentage's terminal, the end of a run and the signal handlers that
// clean up after it.
#include "process.h"

#include "console.h"
#include "files.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Home, then erase the whole screen.
static const char kClearSequence[] = "\033[H\033[2J";

// How far the console text has come since its last line end, in columns,
// and whether that is known: a byte outside printable ASCII (a name's CP437
// letter, which a UTF-8 terminal may draw as anything) makes it unknown until
// the next line end. The console is the process's own, so this lives at file
// scope like it.
static std::int64_t gTextColumns = 0;
static bool gTextColumnsKnown = true;

// What a signal handler writes to erase the percentage (or a wait's note) on
// screen, empty when none is: to its first column, blanks over it and over
// the "^C" the
// terminal echoes after it when the user interrupts, and back to its first
// column. Column moves, not backspaces, so that it holds wherever the echo
// left the cursor; the percentage never takes the row's last columns, so the
// echo cannot wrap. Its length is set last and cleared first, so a handler
// never writes half a sequence.
static char gSignalErase[512];
static volatile std::sig_atomic_t gSignalEraseLength = 0;
// What a stop from the terminal draws again when the process goes on: the
// percentage's text on screen, empty when none is. It changes only with
// SIGTSTP blocked, together with the write that puts it on screen.
static char gStopRedraw[256];
static volatile std::sig_atomic_t gStopRedrawLength = 0;
// Standard output is a terminal, found by PrepareProcess.
static bool gTerminalOutput = false;

// A standard stream the caller closed would lend its number to the first
// file opened, and console text would land in the report or a member. Each
// closed one is held by /dev/null; standard output read-only, so that writing
// it fails and the run ends with status 1, as for any output that is lost.
static void HoldStandardStreams()
{
    const int modes[3] = {O_RDONLY, O_RDONLY, O_WRONLY};
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lower numbers are open by now, so this takes `fd` itself.
        if (open("/dev/null", modes[fd]) != fd) {
            std::_Exit(kExitError);
        }
    }
}

void PrepareProcess()
{
    HoldStandardStreams();
    // A write past the file-size limit must fail with EFBIG and be reported,
    // and a reader that went away must not end the run before its work is done.
    // Neither can fail for these valid arguments.
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    if (isatty(STDOUT_FILENO) == 1) {
        static_cast<void>(std::setvbuf(stdout, nullptr, _IONBF, 0));
        gTerminalOutput = true;
    }
}

char** GetArguments(int*, char** argv)
{
    return argv;
}

void ClearConsole()
{
    const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        return;
    }
    // The screen is a courtesy: a terminal that refuses it changes nothing.
    const ssize_t written = write(tty, kClearSequence, sizeof kClearSequence - 1);
    if (written == static_cast<ssize_t>(sizeof kClearSequence - 1)) {
        gTextColumns = 0;
        gTextColumnsKnown = true;
    }
    close(tty);
}

static void FollowConsoleText(const char* text)
{
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\n') {
            gTextColumns = 0;
            gTextColumnsKnown = true;
        } else if (*c >= ' ' && *c <= '~') {
            ++gTextColumns;
        } else {
            gTextColumnsKnown = false;
        }
    }
}

bool IsTerminalOutput()
{
    return gTerminalOutput;
}

void WriteStdout(const char* text)
{
    EraseShownPercentage();
    FollowConsoleText(text);
    // A failed write sets the stream's error flag, which EndProcess reads.
    static_cast<void>(std::fputs(text, stdout));
}

// The terminal's width and the column, from 0, at which the next console
// text lands on its row; false when either cannot be told.
static bool GetTextColumn(int* column, int* width)
{
    winsize size{};
    if (!gTextColumnsKnown || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return false;
    }
    // A text longer than the row wraps onto the next ones.
    *width = size.ws_col;
    *column = static_cast<int>(gTextColumns % size.ws_col);
    // A text that ended at the right edge leaves the cursor waiting there:
    // its next byte starts a new row, and a backspace would not reach it.
    return *column != 0 || gTextColumns == 0;
}

int GetConsoleRoom()
{
    int column = 0;
    int width = 0;
    return GetTextColumn(&column, &width) ? width - column : 0;
}

static void InstallStopHandler();

void MarkProgressPosition(int columns)
{
    gSignalEraseLength = 0;
    int column = 0;
    int width = 0;
    if (columns <= 0 || !GetTextColumn(&column, &width)) {
        return;
    }
    // Only now: a process that never draws one keeps the dispositions it
    // was given (orvikfs, which installs its own to unmount).
    InstallCleanupHandlers();
    InstallStopHandler();
    // The text and the two columns of the echo, never past the row's end.
    int blanks = columns + 2 < width - column ? columns + 2 : width - column;
    int length = std::snprintf(gSignalErase, sizeof gSignalErase, "\033[%dG", column + 1);
    const int room = static_cast<int>(sizeof gSignalErase) - 16;
    for (; blanks > 0 && length > 0 && length < room; --blanks) {
        gSignalErase[length++] = ' ';
    }
    if (length > 0 && length < room) {
        length += std::snprintf(gSignalErase + length,
                                sizeof gSignalErase - static_cast<std::size_t>(length), "\033[%dG",
                                column + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        gSignalEraseLength = length;
    }
}

// Only async-signal-safe calls: one write of the sequence prepared above.
static void EraseCopyProgressOnSignal()
{
    const std::sig_atomic_t length = gSignalEraseLength;
    if (length > 0) {
        const ssize_t written =
            write(STDOUT_FILENO, gSignalErase, static_cast<std::size_t>(length));
        static_cast<void>(written);
    }
}

void WriteTerminalText(const char* text, const char* shown)
{
    // A stop between the write and the record would draw again what was
    // just erased, or leave out what was just drawn: the two are one for
    // the handler. Standard output writes through, so the text has reached
    // the terminal when fputs returns.
    sigset_t stop;
    sigset_t old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    static_cast<void>(pthread_sigmask(SIG_BLOCK, &stop, &old));
    static_cast<void>(std::fputs(text, stdout));
    std::size_t length = 0;
    while (shown[length] != '\0' && length < sizeof gStopRedraw) {
        gStopRedraw[length] = shown[length];
        ++length;
    }
    gStopRedrawLength = static_cast<std::sig_atomic_t>(length);
    static_cast<void>(pthread_sigmask(SIG_SETMASK, &old, nullptr));
}

std::int64_t GetMonotonicMilliseconds()
{
    timespec now{};
    // CLOCK_MONOTONIC is always there; it cannot fail with a valid pointer.
    static_cast<void>(clock_gettime(CLOCK_MONOTONIC, &now));
    return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}
// A signal the process raises on itself by a fault: returning from its
// handler would only meet the fault again.
static bool IsFaultSignal(int sig)
{
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
           sig == SIGSYS || sig == SIGABRT;
}

static void RemovePendingAndDie(int sig)
{
    // Only async-signal-safe calls here. The signal, raised again with its
    // default action and held until the handler returns, then ends the
    // process the way it would have without us, with a core dump where it
    // makes one.
    const int saved = errno;
    // Once the new archive is in place the change is made: the run goes on
    // to report it, and ends as finished.
    if (HasCommittedReplacement() && !IsFaultSignal(sig)) {
        return;
    }
    EraseCopyProgressOnSignal();
    RemovePendingReplacementOnSignal();
    static_cast<void>(std::signal(sig, SIG_DFL));
    static_cast<void>(raise(sig));
    errno = saved;
}

// Ctrl-Z with a percentage on screen: the percentage is erased, as for a
// signal that ends the process, so that the shell's report and prompt start
// where the console text ends; the process then stops as it would have
// without us, and draws the percentage again, where the cursor is, when it
// goes on. Only async-signal-safe calls.
static void StopWithPercentageErased(int sig)
{
    const int saved = errno;
    const std::sig_atomic_t shown = gStopRedrawLength;
    if (shown > 0) {
        EraseCopyProgressOnSignal();
    }
    // The signal raised again with its default action stops the process
    // once it is let through (or not at all, in an orphaned process group,
    // as without us); here it goes on.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    struct sigaction ours {};
    static_cast<void>(sigaction(sig, &byDefault, &ours));
    static_cast<void>(raise(sig));
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, sig);
    static_cast<void>(pthread_sigmask(SIG_UNBLOCK, &stop, nullptr));
    static_cast<void>(pthread_sigmask(SIG_BLOCK, &stop, nullptr));
    static_cast<void>(sigaction(sig, &ours, nullptr));
    if (shown > 0) {
        const ssize_t written = write(STDOUT_FILENO, gStopRedraw, static_cast<std::size_t>(shown));
        static_cast<void>(written);
    }
    errno = saved;
}

static void InstallStopHandler()
{
    struct sigaction old {};
    // Ignored by whoever started us (a shell without job control), it stays
    // ignored; once ours, it stays ours.
    if (sigaction(SIGTSTP, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = StopWithPercentageErased;
    sigemptyset(&action.sa_mask);
    // The run's reads, writes and waits go on after the stop as if there had
    // been none.
    action.sa_flags = SA_RESTART;
    static_cast<void>(sigaction(SIGTSTP, &action, nullptr));
}

void InstallCleanupHandlers()
{
    std::size_t count = 0;
    const int* signals = GetCleanupSignals(&count);
    struct sigaction action {};
    action.sa_handler = RemovePendingAndDie;
    // A handler that lets a committed run go on must not cut its report
    // short with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < count; ++i) {
        sigaddset(&action.sa_mask, signals[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const int sig = signals[i];
        struct sigaction old {};
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            static_cast<void>(sigaction(sig, &action, nullptr));
        }
    }
}
