// What a test of the core in-process looks at in its host: the bytes
// written to standard output's descriptor, and every signal's disposition.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Standard output's descriptor pointed at a file of its own for the life of
// the object, so that any byte the core writes there, through stdio or not,
// is counted; the test's own output goes on once it is put back.
class WatchStdout {
  public:
    explicit WatchStdout(const std::string& path)
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~WatchStdout()
    {
        Restore();
    }
    WatchStdout(const WatchStdout&) = delete;
    WatchStdout& operator=(const WatchStdout&) = delete;
    // The bytes written to the descriptor meanwhile.
    std::int64_t Restore()
    {
        if (saved_ < 0) {
            return written_;
        }
        std::fflush(stdout);
        struct stat st {};
        written_ = fstat(STDOUT_FILENO, &st) == 0 ? st.st_size : -1;
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        return written_;
    }

  private:
    int saved_ = -1;
    std::int64_t written_ = 0;
};

// The handler of every signal, as the process has them.
inline std::vector<std::uintptr_t> Dispositions()
{
    std::vector<std::uintptr_t> handlers;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        handlers.push_back(sigaction(sig, nullptr, &now) == 0
                               ? reinterpret_cast<std::uintptr_t>(now.sa_handler)
                               : 0U);
    }
    return handlers;
}
