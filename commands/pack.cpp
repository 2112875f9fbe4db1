// Building and replacement, on the core's writing calls.
#include "pack.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fatal.h"
#include "lines.h"
#include "namelist.h"
#include "orvik/writer.h"
#include "platform.h"

// Large enough to report any item of a list in full that could be a file
// name at all.
static const std::size_t kListItemSize = 256;

namespace {
// The names of a name list, as members packed from the files of those
// names, and the list's first problem, which is told only after the
// members read before it have been checked: a list is read item by item.
struct NameList {
    std::vector<std::string> names;
    std::vector<orvik::MemberSource> members;
    bool whole = false;
    orvik::Error problem;
};
} // namespace

// Reads the list `listPath`: its count and as many names.
static void ReadNameList(const char* listPath, NameList* list)
{
    std::FILE* stream = OpenListToRead(listPath, &list->problem);
    if (stream == nullptr) {
        return;
    }
    std::int16_t count = 0;
    bool read = ReadListCount(stream, &count);
    char name[kListItemSize];
    for (int i = 0; i < count && read; ++i) {
        std::size_t length = 0;
        read = ReadListItem(stream, name, sizeof name, &length);
        if (read && std::strlen(name) != length) {
            // A NUL byte in the name: what comes before it is no name to
            // pack.
            list->problem = orvik::Error{orvik::ErrorKind::kPack, name, 0};
            CloseReadOnly(stream);
            return;
        }
        if (read) {
            list->names.emplace_back(name);
        }
    }
    CloseReadOnly(stream);
    if (!read) {
        list->problem = orvik::Error{orvik::ErrorKind::kRead, listPath, 0};
        return;
    }
    list->whole = true;
}

// The members of the names read, once the vector of names stands still.
static void ListMembers(NameList* list)
{
    list->members.clear();
    for (const std::string& n : list->names) {
        list->members.push_back({n.c_str(), n.c_str(), nullptr, 0});
    }
}

void FindAndPack(const char* archivePath, const char* fileName)
{
    const ProgressLines lines("Adding");
    const orvik::MemberSource member{fileName, fileName, nullptr, 0};
    orvik::Error error;
    MustSucceed(orvik::ReplaceMember(archivePath, member, lines.Get(), &error), error);
}

void CreateArchive(const char* archivePath, const char* listPath)
{
    // The list would be lost under the archive built from it.
    if (SameFile(GetPathId(archivePath), GetPathId(listPath))) {
        ExitCantWrite(archivePath);
    }
    NameList list;
    ReadNameList(listPath, &list);
    ListMembers(&list);
    InstallCleanupHandlers();
    orvik::Error error;
    // What is wrong with the archive, or with a member read before the
    // list's problem, is told first.
    if (!list.whole) {
        MustSucceed(
            orvik::CheckBuild(archivePath, list.members.data(), list.members.size(), &error),
            error);
        ExitWithError(list.problem);
    }
    const ProgressLines lines;
    MustSucceed(orvik::BuildArchive(archivePath, list.members.data(), list.members.size(),
                                    lines.Get(), &error),
                error);
}
