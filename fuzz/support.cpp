/*
 * Backs the harnesses with in-memory files and a second decoder of the archive layout.
 * PrepareHarness has to run first, because BeginCapture and EndCapture measure, truncate and read
 * descriptor 1 as a seekable file. A failed setup or capture call ends in Fail, which aborts, so
 * callers have no error to check. The Ref functions work from raw bytes and names alone, without
 * calling the code under test.
 */
#include "support.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

void PrepareHarness(bool scratch)
{
    const int out = memfd_create("stdout", 0);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
        Fail("cannot capture standard output");
    }
    close(out);
    if (!scratch) {
        return;
    }
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the X's in place, so the pattern must be writable, and chdir then uses the
    // finished name.
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/orvik-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr || chdir(pattern.c_str()) != 0) {
        Fail("cannot make a scratch directory");
    }
}

std::FILE* OpenInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = memfd_create("input", 0);
    if (fd < 0) {
        Fail("memfd_create failed");
    }
    // write may take fewer bytes than asked, so the loop resumes at `done`; a result of 0 counts
    // as failure and cannot spin forever.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(fd, data + done, size - done);
        if (wrote <= 0) {
            Fail("cannot fill the input file");
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Writing left the offset at the end, where a reader would find nothing.
    if (lseek(fd, 0, SEEK_SET) != 0) {
        Fail("cannot rewind the input file");
    }
    // From here the stream owns the descriptor, and fclose releases both.
    std::FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        Fail("fdopen failed");
    }
    return stream;
}

// Most inputs print nothing, so the captured file is only touched when
// something was written to it.
static long CapturedLength()
{
    if (std::fflush(stdout) != 0) {
        Fail("cannot flush the captured output");
    }
    const long length = std::ftell(stdout);
    if (length < 0) {
        Fail("cannot measure the captured output");
    }
    return length;
}

void BeginCapture()
{
    // Both steps are needed: truncating alone keeps the old position, and the next write would
    // leave a gap of zeros before it.
    if (CapturedLength() > 0 &&
        (ftruncate(STDOUT_FILENO, 0) != 0 || std::fseek(stdout, 0, SEEK_SET) != 0)) {
        Fail("cannot reset the captured output");
    }
}

std::string EndCapture()
{
    // pread leaves the file position alone, so the next BeginCapture still sees this text and
    // clears it.
    std::string text(static_cast<std::size_t>(CapturedLength()), '\0');
    if (!text.empty() &&
        pread(STDOUT_FILENO, &text[0], text.size(), 0) != static_cast<ssize_t>(text.size())) {
        Fail("cannot read the captured output");
    }
    return text;
}

void Fail(const std::string& what)
{
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::abort();
}

static std::uint32_t Le(const std::uint8_t* p, int width)
{
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8U | p[i];
    }
    return value;
}

std::int16_t RefCount(const std::uint8_t* data, std::size_t size)
{
    // A count of FF FF becomes -1, so loops up to it run zero times.
    return size < 2 ? 0 : static_cast<std::int16_t>(Le(data, 2));
}

RefEntry RefEntryAt(const std::uint8_t* data, std::size_t size, int index)
{
    // Entry 1 starts at 2 + 27 = 29 and is present only if the input has at least 56 bytes.
    const std::size_t start = 2 + 27 * static_cast<std::size_t>(index);
    if (start + 27 > size) {
        return RefEntry{false, 0, {}, 0};
    }
    const std::uint8_t* e = data + start;
    const char* field = reinterpret_cast<const char*>(e + 10);
    return RefEntry{true, static_cast<std::int32_t>(Le(e + 6, 4)),
                    std::string(field, strnlen(field, 13)),
                    static_cast<std::int32_t>(Le(e + 23, 4))};
}

std::string RefBytes(const std::uint8_t* data, std::size_t size, std::int64_t offset,
                     std::int64_t count)
{
    if (offset < 0 || count <= 0 || static_cast<std::uint64_t>(offset) >= size) {
        return {};
    }
    // The check above keeps this from wrapping; with 100 bytes, offset 90 and count 20, 10 are
    // returned.
    const std::uint64_t available = size - static_cast<std::uint64_t>(offset);
    const std::uint64_t take = static_cast<std::uint64_t>(count) < available
                                   ? static_cast<std::uint64_t>(count)
                                   : available;
    return std::string(reinterpret_cast<const char*>(data) + offset,
                       static_cast<std::size_t>(take));
}

std::string ReadWholeFile(const char* name, bool* exists)
{
    std::string bytes;
    std::FILE* f = std::fopen(name, "rb");
    *exists = f != nullptr;
    if (f == nullptr) {
        return bytes;
    }
    char chunk[65536];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, f);
        bytes.append(chunk, got);
        if (got < sizeof chunk) {
            break;
        }
    }
    static_cast<void>(std::fclose(f));
    return bytes;
}

std::string RefShown(const std::string& name)
{
    std::string shown = name;
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x01 && byte <= 0x1F) || byte == 0x7F) {
            c = '?';
        }
    }
    return shown;
}

bool RefPlain(const std::string& name)
{
    // Comparing with the shown form rejects control bytes, while a literal "?" passes unchanged.
    return !name.empty() && name != "." && name != ".." && RefShown(name) == name &&
           name.find_first_of("\\/:") == std::string::npos;
}

std::string Reported(const orvik::Error& error)
{
    return std::string("ERROR: Can't ") + orvik::GetKindWord(error.kind) + " " +
           RefShown(error.subject) + "\n";
}
