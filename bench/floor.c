/* The least work an extractor of DAT archives can do with a 32767-byte
 * transfer: read the whole directory at once, then for each member create
 * its file, seek to the member and move it through one buffer with plain
 * read and write calls. It trusts its input and checks only that every call
 * did what was asked, so it measures the floor, not a usable tool.
 *
 *   floor ARCHIVE        (members are written to the current directory) */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kEntrySize = 27, kTransfer = 32767 };

static uint32_t Le(const unsigned char* p, int width)
{
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) {
        v = v << 8 | p[i];
    }
    return v;
}

static void Fail(const char* what)
{
    perror(what);
    exit(1);
}

static void Move(int in, int out, unsigned char* buffer, size_t count)
{
    if (read(in, buffer, count) != (ssize_t)count) {
        Fail("read");
    }
    if (write(out, buffer, count) != (ssize_t)count) {
        Fail("write");
    }
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: floor ARCHIVE\n");
        return 2;
    }
    const int archive = open(argv[1], O_RDONLY);
    unsigned char head[2];
    if (archive < 0 || read(archive, head, 2) != 2) {
        Fail(argv[1]);
    }
    const int16_t count = (int16_t)Le(head, 2);
    const size_t dirSize = count > 0 ? (size_t)count * kEntrySize : 0;
    unsigned char* dir = malloc(dirSize + 1);
    static unsigned char buffer[kTransfer];
    if (dir == NULL || read(archive, dir, dirSize) != (ssize_t)dirSize) {
        Fail("directory");
    }
    for (size_t i = 0; i < dirSize; i += kEntrySize) {
        const unsigned char* e = dir + i;
        char name[14] = {0};
        memcpy(name, e + 10, 13);
        const uint32_t size = Le(e + 6, 4);
        const int out = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0 || lseek(archive, (off_t)Le(e + 23, 4), SEEK_SET) < 0) {
            Fail(name);
        }
        for (uint32_t n = size / kTransfer; n > 0; --n) {
            Move(archive, out, buffer, kTransfer);
        }
        if (size % kTransfer != 0) {
            Move(archive, out, buffer, size % kTransfer);
        }
        if (close(out) != 0) {
            Fail(name);
        }
    }
    free(dir);
    return 0;
}
