// datread ARCHIVE... [-- NAME...]: what another program does with the
// orvik library. For each ARCHIVE it prints the directory, one "NAME SIZE
// OFFSET" line per entry, then each NAME's bytes read into memory; an
// archive or a member that is not there is a value like any other, told on
// one line, and the program goes on with the next.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <orvik/reader.h>

// The host's own words for a failure.
static void Tell(const orvik::Error& error)
{
    std::printf("can't %s %s", orvik::GetKindWord(error.kind), error.subject.c_str());
    if (error.systemError != 0) {
        std::printf(" (%s)", std::strerror(error.systemError));
    }
    std::printf("\n");
}

int main(int argc, char** argv)
{
    std::vector<const char*> archives;
    std::vector<const char*> names;
    bool inNames = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            inNames = true;
        } else {
            (inNames ? names : archives).push_back(argv[i]);
        }
    }
    int failures = 0;
    for (const char* path : archives) {
        orvik::Archive archive;
        orvik::Error error;
        if (!archive.Open(path, &error)) {
            Tell(error);
            ++failures;
            continue;
        }
        for (const orvik::DirectoryEntry& entry : archive.GetEntries()) {
            std::printf("%s %d %d\n", entry.name, static_cast<int>(entry.size),
                        static_cast<int>(entry.offset));
        }
        for (const char* name : names) {
            const orvik::DirectoryEntry* entry = archive.Find(name, &error);
            std::vector<unsigned char> bytes;
            if (entry == nullptr || !archive.ReadMember(*entry, &bytes, &error)) {
                Tell(error);
                ++failures;
                continue;
            }
            std::printf("%s: %s\n", name, std::string(bytes.begin(), bytes.end()).c_str());
        }
    }
    const bool written = std::fflush(stdout) == 0;
    return written && failures == 0 ? 0 : 1;
}
