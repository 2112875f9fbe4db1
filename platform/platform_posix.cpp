// POSIX implementation of the platform layer.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "64-bit file positions are required");

// Home, then erase the whole screen.
static const char kClearSequence[] = "\033[H\033[2J";

void PrepareProcess()
{
    // A write past the file-size limit must fail with EFBIG and be reported,
    // and a reader that went away must not end the run before its work is done.
    // Neither can fail for these valid arguments.
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    if (isatty(STDOUT_FILENO) == 1) {
        static_cast<void>(std::setvbuf(stdout, nullptr, _IONBF, 0));
    }
}

void ClearConsole()
{
    const int tty = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        return;
    }
    // The screen is a courtesy: a terminal that refuses it changes nothing.
    const ssize_t written = write(tty, kClearSequence, sizeof kClearSequence - 1);
    static_cast<void>(written);
    close(tty);
}

void WriteConsole(const char* text)
{
    // A failed write sets the stream's error flag, which EndProcess reads.
    static_cast<void>(std::fputs(text, stdout));
}

void EndProcess(int status)
{
    const bool flushed = std::fflush(stdout) == 0;
    if (!flushed || std::ferror(stdout) != 0) {
        status = 1;
    }
    std::exit(status);
}

std::FILE* OpenBinary(const char* path, const char* mode)
{
    return std::fopen(path, mode);
}

static FileId IdOf(const struct stat& st)
{
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  true};
}

FileId GetPathId(const char* path)
{
    struct stat st {};
    if (stat(path, &st) != 0) {
        return FileId{0, 0, false};
    }
    return IdOf(st);
}

FileId GetStreamId(std::FILE* stream)
{
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0) {
        return FileId{0, 0, false};
    }
    return IdOf(st);
}

bool SameFile(FileId a, FileId b)
{
    return a.valid && b.valid && a.device == b.device && a.inode == b.inode;
}

static bool IsKept(const struct stat& st, const FileId* keep, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (SameFile(IdOf(st), keep[i])) {
            return true;
        }
    }
    return false;
}

static std::FILE* StreamOf(int fd)
{
    std::FILE* stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
    }
    return stream;
}

std::FILE* CreateMemberFile(const char* name, const FileId* keep, std::size_t count)
{
    const int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    struct stat st {};
    if (lstat(name, &st) != 0) {
        if (errno != ENOENT) {
            return nullptr;
        }
        const int fd = open(name, create, 0666);
        return fd < 0 ? nullptr : StreamOf(fd);
    }
    if (S_ISDIR(st.st_mode) || IsKept(st, keep, count)) {
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
        // Whatever the link, FIFO, device or shared inode leads to stays as
        // it is: only the name is taken over by a new file.
        if (unlink(name) != 0) {
            return nullptr;
        }
        const int fd = open(name, create, 0666);
        return fd < 0 ? nullptr : StreamOf(fd);
    }
    // An ordinary file is overwritten in place; make sure it is still the
    // file that was looked at before cutting it.
    const int fd = open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink > 1 ||
        opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    return StreamOf(fd);
}

bool SeekTo(std::FILE* stream, std::int64_t position)
{
    return position >= 0 && fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool SeekToEnd(std::FILE* stream)
{
    return fseeko(stream, 0, SEEK_END) == 0;
}

bool TellPosition(std::FILE* stream, std::int64_t* position)
{
    const off_t here = ftello(stream);
    if (here < 0) {
        return false;
    }
    *position = static_cast<std::int64_t>(here);
    return true;
}
