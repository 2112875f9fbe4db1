// datpack ARCHIVE LIST [NAME...]: builds ARCHIVE from a name list through
// the orvik library, deletes the members NAME... from it again (printing
// their progress lines), then prints its directory, one "NAME SIZE OFFSET"
// line per entry.
#include <cstdio>

#include <orvik/fatal.h>
#include <orvik/manage.h>
#include <orvik/pack.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: datpack ARCHIVE LIST [NAME...]\n", stderr);
        return 2;
    }
    const char* path = argv[1];
    const char* listPath = argv[2];

    std::FILE* archive = OpenFileWrite(path);
    CreateHeader(archive, path, listPath);
    std::FILE* list = OpenFileRead(listPath);
    std::int16_t count = 0;
    if (!orvik::ReadListCount(list, &count)) {
        ReadError(listPath);
    }
    for (int i = 0; i < count; ++i) {
        char name[orvik::kNameFieldSize + 1];
        std::size_t length = 0;
        if (!orvik::ReadListItem(list, name, sizeof name, &length)) {
            ReadError(listPath);
        }
        PackFile(archive, path, name);
    }
    static_cast<void>(std::fclose(list));
    CloseFile(archive, path);

    if (argc > 3) {
        DeleteMembers(path, argv + 3, argc - 3);
    }

    archive = OpenFileRead(path);
    count = ReadEntryCount(archive, path);
    for (int i = 0; i < count; ++i) {
        orvik::DirectoryEntry entry{};
        ReadEntry(archive, path, &entry);
        std::printf("%s %d %d\n", entry.name, static_cast<int>(entry.size),
                    static_cast<int>(entry.offset));
    }
    static_cast<void>(std::fclose(archive));
    return std::fflush(stdout) == 0 ? 0 : 1;
}
