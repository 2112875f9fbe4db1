// read_member core|pread ARCHIVE NAME: reads the member NAME of ARCHIVE into
// memory, through the library (orvik::Archive::ReadMember) or with a plain
// pread(2) loop over the same bytes at the offset the directory gives, and
// prints a checksum of them, so that neither read can be left out.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <orvik/reader.h>

static unsigned Sum(const std::vector<unsigned char>& bytes)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 4096) {
        sum = sum * 31U + bytes[i];
    }
    return sum;
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: read_member core|pread ARCHIVE NAME\n", stderr);
        return 2;
    }
    orvik::Archive archive;
    orvik::Error error;
    const orvik::DirectoryEntry* entry = nullptr;
    if (!archive.Open(argv[2], &error) || (entry = archive.Find(argv[3], &error)) == nullptr) {
        std::fprintf(stderr, "can't %s %s\n", orvik::GetKindWord(error.kind),
                     error.subject.c_str());
        return 1;
    }
    std::vector<unsigned char> bytes;
    if (std::strcmp(argv[1], "core") == 0) {
        if (!archive.ReadMember(*entry, &bytes, &error)) {
            std::fprintf(stderr, "can't read %s\n", error.subject.c_str());
            return 1;
        }
    } else {
        const int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
        bytes.resize(static_cast<std::size_t>(entry->size));
        std::size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(entry->offset) + static_cast<off_t>(done));
            if (n <= 0) {
                return 1;
            }
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    }
    std::printf("%zu %u\n", bytes.size(), Sum(bytes));
    return 0;
}
