/* Generates the benchmark's data: one shape as a DAT archive, as the same
 * files in a directory, and as the name list the builder reads.
 *
 *   gen SHAPE SCALE SEED ARCHIVE [DIRECTORY LIST]
 *
 * SHAPE is A (20000 members of 1 KiB), B (4 members of 256 MiB), C (2000
 * members, 5% empty, the rest log-uniform from 1 B to 8 MiB), M (one member
 * of 1 MiB) or G (one member of 1 GiB). SCALE multiplies the counts of A and
 * C and the member sizes of B and G; M stays 1 MiB so that memory is
 * compared against a fixed baseline. The bytes come from a seeded
 * xoshiro256** stream, so they do not compress and a seed always gives the
 * same files. The archive is laid out exactly as the builder lays it out
 * (tag 5, both sizes, members back to back in directory order), so the
 * builder's output can be compared with it byte for byte. Without DIRECTORY
 * only the archive is written. */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kNameField = 13, kEntrySize = 27, kChunk = 1 << 20 };

struct Rng {
    uint64_t s[4];
};

static uint64_t Rotl(uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

static uint64_t Next(struct Rng* r)
{
    const uint64_t result = Rotl(r->s[1] * 5, 7) * 9;
    const uint64_t t = r->s[1] << 17;
    r->s[2] ^= r->s[0];
    r->s[3] ^= r->s[1];
    r->s[1] ^= r->s[2];
    r->s[0] ^= r->s[3];
    r->s[2] ^= t;
    r->s[3] = Rotl(r->s[3], 45);
    return result;
}

static void Seed(struct Rng* r, uint64_t seed)
{
    /* splitmix64 spreads one number over the whole state */
    for (int i = 0; i < 4; ++i) {
        uint64_t z = (seed += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        r->s[i] = z ^ (z >> 31);
    }
}

/* uniform in [0, 1) */
static double Uniform(struct Rng* r)
{
    return (double)(Next(r) >> 11) * (1.0 / 9007199254740992.0);
}

static void Die(const char* what, const char* path)
{
    fprintf(stderr, "gen: %s %s: %s\n", what, path, strerror(errno));
    exit(1);
}

static void WriteAll(int fd, const unsigned char* bytes, size_t count, const char* path)
{
    while (count > 0) {
        const ssize_t n = write(fd, bytes, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Die("cannot write", path);
        }
        bytes += n;
        count -= (size_t)n;
    }
}

static void PutLe(unsigned char* p, uint32_t v, int width)
{
    for (int i = 0; i < width; ++i) {
        p[i] = (unsigned char)(v >> (8 * i));
    }
}

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 7) {
        fprintf(stderr, "usage: gen SHAPE SCALE SEED ARCHIVE [DIRECTORY LIST]\n");
        return 2;
    }
    const char shape = argv[1][0];
    const double scale = strtod(argv[2], NULL);
    const uint64_t seed = strtoull(argv[3], NULL, 10);
    const char* archivePath = argv[4];
    const char* dirPath = argc == 7 ? argv[5] : NULL;
    const char* listPath = argc == 7 ? argv[6] : NULL;
    if (!(scale > 0) || strchr("ABCMG", shape) == NULL || argv[1][1] != '\0') {
        fprintf(stderr, "gen: bad shape or scale\n");
        return 2;
    }

    struct Rng rng;
    Seed(&rng, seed * 31 + (uint64_t)shape);

    long count = 0;
    switch (shape) {
    case 'A':
        count = lround(20000 * scale);
        count = count < 10 ? 10 : count;
        break;
    case 'B':
        count = 4;
        break;
    case 'C':
        count = lround(2000 * scale);
        count = count < 20 ? 20 : count;
        break;
    default:
        count = 1;
        break;
    }
    if (count > 32767) {
        fprintf(stderr, "gen: too many members for a DAT archive\n");
        return 2;
    }
    uint32_t* sizes = malloc((size_t)count * sizeof *sizes);
    if (sizes == NULL) {
        return 1;
    }
    for (long i = 0; i < count; ++i) {
        double size = 0;
        switch (shape) {
        case 'A':
            size = 1024;
            break;
        case 'B':
            size = fmax(4096, round(256.0 * 1048576 * scale));
            break;
        case 'C':
            if (Uniform(&rng) < 0.05) {
                size = 0;
            } else {
                size = floor(exp(Uniform(&rng) * log(8.0 * 1048576)));
            }
            break;
        case 'M':
            size = 1048576;
            break;
        default:
            size = fmax(2 * 1048576, round(1024.0 * 1048576 * scale));
            break;
        }
        sizes[i] = (uint32_t)size;
    }

    /* the directory first: every offset is known before any data is written */
    const size_t dirSize = 2 + (size_t)count * kEntrySize;
    unsigned char* dir = calloc(dirSize, 1);
    unsigned char* chunk = malloc(kChunk);
    if (dir == NULL || chunk == NULL) {
        return 1;
    }
    char(*names)[kNameField + 1] = calloc((size_t)count, sizeof *names);
    if (names == NULL) {
        return 1;
    }
    PutLe(dir, (uint32_t)count, 2);
    uint64_t next = dirSize;
    for (long i = 0; i < count; ++i) {
        snprintf(names[i], sizeof names[i], "%c%05ld.BIN", shape, i);
        unsigned char* e = dir + 2 + (size_t)i * kEntrySize;
        PutLe(e, 5, 2);
        PutLe(e + 2, sizes[i], 4);
        PutLe(e + 6, sizes[i], 4);
        memcpy(e + 10, names[i], strlen(names[i]));
        PutLe(e + 23, (uint32_t)next, 4);
        next += sizes[i];
        if (next > INT32_MAX) {
            fprintf(stderr, "gen: the archive would pass 2 GiB, which its offsets cannot hold\n");
            return 2;
        }
    }

    const int archive = open(archivePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (archive < 0) {
        Die("cannot create", archivePath);
    }
    WriteAll(archive, dir, dirSize, archivePath);

    if (dirPath != NULL && mkdir(dirPath, 0755) != 0 && errno != EEXIST) {
        Die("cannot create", dirPath);
    }
    FILE* list = NULL;
    if (listPath != NULL) {
        list = fopen(listPath, "wb");
        if (list == NULL) {
            Die("cannot create", listPath);
        }
        fprintf(list, "%ld\r\n", count);
    }
    char path[4096];
    for (long i = 0; i < count; ++i) {
        int member = -1;
        if (dirPath != NULL) {
            snprintf(path, sizeof path, "%s/%s", dirPath, names[i]);
            member = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (member < 0) {
                Die("cannot create", path);
            }
        }
        if (list != NULL) {
            fprintf(list, "%s\r\n", names[i]);
        }
        uint64_t left = sizes[i];
        while (left > 0) {
            const size_t n = left < kChunk ? (size_t)left : kChunk;
            for (size_t j = 0; j < n; j += 8) {
                const uint64_t word = Next(&rng);
                memcpy(chunk + j, &word, n - j < 8 ? n - j : 8);
            }
            WriteAll(archive, chunk, n, archivePath);
            if (member >= 0) {
                WriteAll(member, chunk, n, path);
            }
            left -= n;
        }
        if (member >= 0 && close(member) != 0) {
            Die("cannot close", path);
        }
    }
    if (close(archive) != 0) {
        Die("cannot close", archivePath);
    }
    if (list != NULL && fclose(list) != 0) {
        Die("cannot close", listPath);
    }
    printf("%ld members, %llu bytes\n", count, (unsigned long long)next);
    free(names);
    free(chunk);
    free(dir);
    free(sizes);
    return 0;
}
