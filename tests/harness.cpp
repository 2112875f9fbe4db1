/*
 * Runs the built programs for the tests and prepares what they work on: scratch directories,
 * files, links and archive bytes. StartArgv starts a child with its standard output on a pipe;
 * WaitProgram reads that pipe to its end, closes it and then collects the exit status. RunProgram
 * goes through both in one call, while StartProgram leaves the second step to the caller, who owes
 * each Started one WaitProgram to release the pipe and the process. Process and file system
 * helpers exist twice, for Windows and for POSIX, behind the same declarations; on Windows, names
 * pass through Widen on their way to the system. Most setup failures throw std::runtime_error, but
 * the link helpers return false so that a test can react.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include "win32.h"

#include <fcntl.h>
#include <io.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef _WIN32
// The program reads its strings as UTF-8 when they are valid UTF-8 beyond
// ASCII and as CP437 otherwise, and hands them over in CP437 where it can;
// the tests speak to Windows the same way, through Windows' own CP437 tables
// (not the program's), so that a test's bytes mean one name on both systems.
static bool IsUtf8BeyondAscii(const std::string& text)
{
    // Pure ASCII means the same in both encodings, so only text with a high byte needs the test.
    const bool high = std::any_of(text.begin(), text.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    // With MB_ERR_INVALID_CHARS malformed input yields 0. The lone byte 0x82, for example, is not
    // valid UTF-8 and is therefore read as CP437.
    return high && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0) > 0;
}

std::wstring Widen(const std::string& text)
{
    const UINT page = IsUtf8BeyondAscii(text) ? CP_UTF8 : 437;
    // The first call only measures and the second fills. The length is given, so no terminator is
    // counted, and empty text yields 0 and an empty result.
    const int n =
        MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

static std::string Narrow(const std::wstring& wide, UINT page)
{
    BOOL lost = FALSE;
    // For UTF-8 Windows accepts neither this flag nor a pointer for the lost mark. For CP437 the
    // flag keeps Windows from quietly substituting a lookalike character, which would not count as
    // a loss.
    const DWORD flags = page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL* lostFlag = page == CP_UTF8 ? nullptr : &lost;
    const int n = WideCharToMultiByte(page, flags, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, lostFlag);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(page, flags, wide.data(), static_cast<int>(wide.size()), &bytes[0], n,
                        nullptr, lostFlag);
    // An empty string tells the caller that some character has no place in the code page.
    return lost ? std::string() : bytes;
}

std::string NarrowName(const std::wstring& wide)
{
    // CP437 bytes that happen to form valid UTF-8 would come back from Widen as another name, so
    // those names are given in UTF-8. For example, "├⌐" is C3 A9 in CP437, which would be read
    // back as "é".
    const std::string cp437 = Narrow(wide, 437);
    if (!cp437.empty() && !IsUtf8BeyondAscii(cp437)) {
        return cp437;
    }
    return Narrow(wide, CP_UTF8);
}

// Quoted so that CommandLineToArgvW and the C runtime read `arg` back whole.
static std::wstring Quote(const std::wstring& arg)
{
    // An empty argument must be quoted too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote. There n of them become 2n + 1, the odd
        // one escaping the quote, so one backslash and a quote turn into three and a quote; before
        // any other character they stay as they are.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    // Backslashes at the end would stand before the closing quote and escape it, so they are
    // doubled.
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

// CR LF, the console line end of Windows, reads as "\n"; a bare LF would be
// a fault and stays visible.
static std::string ReadLineEnds(const std::string& raw)
{
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // The extra step skips the LF of the pair, which would otherwise be reported as bare. A CR
        // without an LF after it is kept as it is.
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
            out.push_back('\n');
            ++i;
        } else if (raw[i] == '\n') {
            out += "<bare LF>";
        } else {
            out.push_back(raw[i]);
        }
    }
    return out;
}

// Duplicates the handle instead of changing the test process's own one. The caller closes the
// copy; INVALID_HANDLE_VALUE means there was nothing to copy or the copy failed.
static HANDLE Inheritable(HANDLE handle)
{
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        return INVALID_HANDLE_VALUE;
    }
    return copy;
}

// Without a console of its own (DETACHED_PROCESS) the program has nothing to
// clear, like a POSIX program in a new session.
Started StartArgv(const std::vector<std::string>& argv, const std::string& dir)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    // Both pipe ends were created inheritable, but only the write end is meant for the child.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    HANDLE error = Inheritable(GetStdHandle(STD_ERROR_HANDLE));

    std::wstring line;
    for (const std::string& a : argv) {
        // Windows passes a single command line, so each argument is quoted on its own and the
        // child splits the line again.
        line += (line.empty() ? L"" : L" ") + Quote(Widen(a));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = writeEnd;
    startup.hStdError = error;
    PROCESS_INFORMATION process{};
    const std::wstring program = Widen(argv[0]);
    const std::wstring where = Widen(dir);
    // Wine under a parallel ctest now and then refuses a start for a moment;
    // a start is no part of what a test checks, so it is tried again.
    BOOL started = FALSE;
    DWORD refusal = 0;
    // Up to five attempts with 200 ms before each repeat, so a start that keeps failing costs at
    // least 800 ms.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0) {
            Sleep(200);
        }
        started = CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE,
                                 DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr,
                                 where.c_str(), &startup, &process);
        // Fetched at once, because the CloseHandle calls below may overwrite the last error.
        refusal = started ? 0 : GetLastError();
    }
    // The child has its own copy by now. If this one stayed open, WaitProgram would never see the
    // end of the pipe.
    CloseHandle(writeEnd);
    CloseHandle(input);
    if (error != INVALID_HANDLE_VALUE) {
        CloseHandle(error);
    }
    if (!started) {
        CloseHandle(readEnd);
        throw std::runtime_error("cannot start " + argv[0] + ": error " + std::to_string(refusal));
    }
    CloseHandle(process.hThread);
    // The descriptor takes over the pipe handle, so closing it with _close closes the handle as
    // well. The process handle goes into Started and is closed by WaitProgram.
    const int out = _open_osfhandle(reinterpret_cast<intptr_t>(readEnd), _O_RDONLY | _O_BINARY);
    return Started{static_cast<int>(process.dwProcessId), out, process.hProcess};
}

// A timeout of zero only polls, and the handle stays open for WaitProgram.
bool StillRunning(const Started& started)
{
    return WaitForSingleObject(static_cast<HANDLE>(started.process), 0) == WAIT_TIMEOUT;
}

// Drains the pipe before it waits for the process, because a child blocked on a full pipe would
// never end. The loop stops when the last write end is closed, which makes ReadFile fail.
RunResult WaitProgram(Started started)
{
    HANDLE readEnd = reinterpret_cast<HANDLE>(_get_osfhandle(started.out));
    std::string raw;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        raw.append(buffer, got);
    }
    _close(started.out);
    HANDLE process = static_cast<HANDLE>(started.process);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    // Line ends are translated only once everything is collected, since a CR and its LF may arrive
    // in separate reads.
    return RunResult{static_cast<int>(code), ReadLineEnds(raw)};
}

static RunResult Spawn(const std::vector<std::string>& argv, const std::string& dir)
{
    return WaitProgram(StartArgv(argv, dir));
}
#else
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
        // As from a terminal: every signal at its default action and none
        // blocked, whatever the test runner inherited (a shell's background
        // job ignores SIGINT and SIGQUIT); and no core file in the scratch
        // directory from a signal that makes one.
        for (int sig = 1; sig < NSIG; ++sig) {
            // SIGKILL and SIGSTOP cannot be changed; the call just fails for them, which does no
            // harm.
            signal(sig, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // A relative program path is resolved after this change, so it counts from `dir`. The
        // child cannot throw into the test, so a failure here shows as exit status 126 and a
        // failed execv as 127. _exit leaves the output buffers copied from the parent unwritten.
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        // Standard output now refers to the pipe, so both original descriptors can be closed.
        // Standard error stays the test runner's.
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        // execv needs a null pointer at the end of the list. The pointers before it borrow from
        // `argv`, which outlives the call.
        args.push_back(nullptr);
        // Returns only on failure. There is no search through PATH, so the first argument has to
        // be a path.
        execv(args[0], args.data());
        _exit(127);
    }
    // While the parent held a write end, the read in WaitProgram would never report end of file.
    close(pipeFds[1]);
    return Started{pid, pipeFds[0]};
}

bool StillRunning(const Started& started)
{
    int status = 0;
    return waitpid(started.pid, &status, WNOHANG) == 0;
}

// Reads to end of file before it waits, because a child blocked on a full pipe could not end.
RunResult WaitProgram(Started started)
{
    const pid_t pid = started.pid;
    RunResult result{0, {}};
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(started.out, buffer, sizeof buffer);
        // A signal that interrupts the read is no end of output, so the read is repeated. Zero, or
        // any other error, ends the loop.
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
    // Follows the shell's convention: a child ended by SIGINT, signal 2, gives 130.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

#endif

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& dir)
{
    // The program's path serves twice, as the file to start and as the child's argv[0].
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, dir);
}

RunResult RunShell(const std::string& script, const std::string& dir)
{
#ifdef _WIN32
    static_cast<void>(script);
    static_cast<void>(dir);
    throw std::runtime_error("no POSIX shell on Windows: build the test off Windows only");
#else
    // Set in the test process itself; the shell inherits the variables through fork and execv, and
    // they stay set afterwards.
    setenv("ORVIK", OrvikPath().c_str(), 1);
    setenv("ORVIKPAK", OrvikpakPath().c_str(), 1);
    return Spawn({"/bin/sh", "-c", script}, dir);
#endif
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

static std::FILE* OpenFile(const std::string& path, const char* mode)
{
#ifdef _WIN32
    // Widening char by char is enough, because the modes used here are plain ASCII.
    const std::wstring wideMode(mode, mode + std::strlen(mode));
    return _wfopen(Widen(path).c_str(), wideMode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::FILE* out = OpenFile(path, "wb");
    if (out == nullptr) {
        throw std::runtime_error("cannot create " + path);
    }
    // The result is kept so that the file is closed even after a short write. fclose counts as
    // well, since buffered bytes may reach the file only then.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !written) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string ReadFile(const std::string& path)
{
    std::FILE* in = OpenFile(path, "rb");
    if (in == nullptr) {
        throw std::runtime_error("cannot read " + path);
    }
    std::string bytes;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        bytes.append(buffer, got);
    }
    // fread returns 0 both at the end and on an error, so ferror must tell them apart, and it must
    // be asked before the stream is closed.
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

#ifdef _WIN32
// Directories are named scratch root, process id, serial number, which keeps test programs running
// side by side apart.
std::string MakeScratchDir()
{
    static int serial = 0;
    const std::string base =
        std::string(ORVIK_SCRATCH) + "/" + std::to_string(GetCurrentProcessId());
    // These two usually exist already, so their results are ignored. If one is truly missing,
    // creating the numbered directory below fails and throws.
    CreateDirectoryW(Widen(ORVIK_SCRATCH).c_str(), nullptr);
    CreateDirectoryW(Widen(base).c_str(), nullptr);
    // A directory left by an earlier process of the same id is passed over.
    for (;;) {
        const std::string dir = base + "/" + std::to_string(++serial);
        if (CreateDirectoryW(Widen(dir).c_str(), nullptr)) {
            return dir;
        }
        // Only a name already taken leads to the next number; any other error would repeat
        // forever.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            throw std::runtime_error("cannot create " + dir);
        }
    }
}

void SetFileLength(const std::string& path, std::int64_t length)
{
    HANDLE file = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size{};
    size.QuadPart = length;
    // SetEndOfFile cuts or extends at the current position, so the pointer has to be moved first.
    // The chain stops at the first step that fails.
    const bool done = file != INVALID_HANDLE_VALUE &&
                      SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    if (!done) {
        throw std::runtime_error("cannot set the length of " + path);
    }
}

void MakeDir(const std::string& path)
{
    if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) {
        throw std::runtime_error("cannot create " + path);
    }
}

bool MakeSymbolicLink(const std::string& target, const std::string& link)
{
    // Wine answers success and makes nothing, so look for the link itself.
    const DWORD unprivileged = 0x2; // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    // Without the directory flag this makes a link of the file kind.
    CreateSymbolicLinkW(Widen(link).c_str(), Widen(target).c_str(), unprivileged);
    const DWORD attributes = GetFileAttributesW(Widen(link).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool MakeHardLink(const std::string& target, const std::string& link)
{
    return CreateHardLinkW(Widen(link).c_str(), Widen(target).c_str(), nullptr) != 0;
}

bool PathExists(const std::string& path)
{
    // A link is reported itself, not what it leads to.
    return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsPlainFile(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
    const DWORD notPlain =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    // A link carries the reparse point attribute, so it does not count as plain even when it leads
    // to a regular file.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & notPlain) == 0;
}

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(Widen(dir + "/*").c_str(), &found);
    // A directory that cannot be searched gives the same empty list as one with no entries.
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    // FindFirstFileW has already delivered the first entry, so the body runs before the next one
    // is fetched.
    do {
        const std::string name = NarrowName(found.cFileName);
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // The system promises no useful order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}
#else
// The scratch directories of this process's tests.
static std::string ScratchBase()
{
    return std::string(ORVIK_SCRATCH) + "/" + std::to_string(getpid());
}

namespace {
// A test program whose tests all passed takes its scratch directories away
// as it ends, so that a run of the suite leaves no gigabytes behind; one
// with a failure leaves them to be looked at. Never into another file
// system: a mount a test left behind is not emptied.
class ScratchCleanup : public testing::Environment {
  public:
    void TearDown() override
    {
        if (testing::UnitTest::GetInstance()->Passed()) {
            const int status =
                std::system(("rm -rf --one-file-system '" + ScratchBase() + "'").c_str());
            static_cast<void>(status);
        }
    }
};
} // namespace

// Registered while static objects are initialized, so it is in place before the tests run.
// GoogleTest owns the object and deletes it.
static testing::Environment* const gScratchCleanup =
    testing::AddGlobalTestEnvironment(new ScratchCleanup);

std::string MakeScratchDir()
{
    static int serial = 0;
    const std::string base = ScratchBase();
    // Either directory may exist from an earlier call, so the results are not checked; if one is
    // missing, the last mkdir fails and throws.
    mkdir(ORVIK_SCRATCH, 0777);
    mkdir(base.c_str(), 0777);
    const std::string dir = base + "/" + std::to_string(++serial);
    // A directory left by an earlier process with the same id is removed first, so that the new
    // one starts out empty.
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0 || mkdir(dir.c_str(), 0777) != 0) {
        throw std::runtime_error("cannot create " + dir);
    }
    return dir;
}

void SetFileLength(const std::string& path, std::int64_t length)
{
    if (truncate(path.c_str(), static_cast<off_t>(length)) != 0) {
        throw std::runtime_error("cannot set the length of " + path);
    }
}

void MakeDir(const std::string& path)
{
    if (mkdir(path.c_str(), 0777) != 0) {
        throw std::runtime_error("cannot create " + path);
    }
}

bool MakeSymbolicLink(const std::string& target, const std::string& link)
{
    // The target is stored as text and need not exist. A relative one counts from the directory of
    // the link.
    return symlink(target.c_str(), link.c_str()) == 0;
}

bool MakeHardLink(const std::string& target, const std::string& link)
{
    // The leading colons reach the system call, which the parameter `link` would otherwise hide.
    return ::link(target.c_str(), link.c_str()) == 0;
}

bool PathExists(const std::string& path)
{
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone still exists here.
    return lstat(path.c_str(), &st) == 0;
}

bool IsPlainFile(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened reads as an empty list, not as an error.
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
#endif

std::string Le16(std::int16_t value)
{
    // Going through the unsigned type makes the shift well defined for negative values: -2 becomes
    // 0xFFFE and is stored as FE FF.
    const auto bits = static_cast<std::uint16_t>(value);
    return {static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8)};
}

std::string Le32(std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    std::string bytes;
    // Lowest byte first: 0x01020304 becomes 04 03 02 01. The shift binds tighter than the mask.
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<char>(bits >> shift & 0xFF));
    }
    return bytes;
}

std::string Entry(std::int32_t size, const std::string& name, std::int32_t offset, std::int16_t tag,
                  std::int32_t sizeCopy)
{
    // A name of 13 or more characters fills the field and leaves no NUL in it.
    std::string field = name.substr(0, 13);
    field.resize(13, '\0');
    // -1 asks for a copy equal to `size`, so a stored copy of -1 beside another size cannot be
    // made with this helper.
    return Le16(tag) + Le32(sizeCopy == -1 ? size : sizeCopy) + Le32(size) + field + Le32(offset);
}

std::string BuildArchive(const std::vector<Member>& members)
{
    const auto count = static_cast<std::int16_t>(members.size());
    std::string directory = Le16(count);
    std::string data;
    // The first member starts behind the 2-byte count and the 27-byte entries. With two members
    // that is 2 + 54 = 56, and if the first holds 10 bytes, the second starts at 66.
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
    // Unsigned 32-bit arithmetic wraps the same way everywhere, so one seed gives the same bytes
    // on every system.
    std::uint32_t state = seed * 2654435761U + 1;
    for (char& c : bytes) {
        state = state * 1103515245U + 12345U;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<char>(state >> 16 & 0xFF);
    }
    return bytes;
}

std::string PadToScreen(const std::vector<std::string>& lines)
{
    std::string screen;
    for (std::string line : lines) {
        // Works on a copy of the line. resize also cuts a longer line, and it counts bytes, so a
        // character of several bytes takes up more than one of the 79.
        line.resize(79, ' ');
        screen += line + "\n";
    }
    return screen;
}

std::string Banner()
{
    // The blanks at the line ends are part of the expected bytes, so an editor that trims them
    // would change the result. The rule below is 78 dashes, one less than the width of a
    // PadToScreen line.
    return " ╔═╗╦═╗╦ ╦╦╦╔═                                    \n"
           " ║ ║╠╦╝║ ║║╠╩╗       ** Brackenvault v2.0 **                     \n"
           " ╚═╝╩╚═╚═╝╩╩ ╩                                    \n"
           " ╚════════════════╝  by the orvik contributors    \n" +
           std::string(78, '-') + "\n";
}

std::string Finish()
{
    // Opens with the same rule as the banner's last line and ends with an empty line.
    return std::string(78, '-') + "\nBrackenvault v2.0 - by the orvik contributors\n\n";
}
