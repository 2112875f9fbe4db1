// Rewriting an archive: updating (/u) and deleting (/d), on the core's
// writing calls.
#include <cstddef>
#include <vector>

#include "fatal.h"
#include "lines.h"
#include "manage.h"
#include "orvik/writer.h"
#include "platform.h"

void UpdateMembers(const char* archivePath, const char* const* names, int count)
{
    // Each name is also the file, in the current directory, of its bytes.
    std::vector<orvik::MemberSource> members;
    for (int i = 0; i < count; ++i) {
        members.push_back({names[i], names[i], nullptr, 0});
    }
    InstallCleanupHandlers();
    const ProgressLines lines;
    orvik::Error error;
    if (!orvik::UpdateArchive(archivePath, members.data(), members.size(), lines.Get(), &error)) {
        ExitWithError(error);
    }
}

void DeleteMembers(const char* archivePath, const char* const* names, int count)
{
    InstallCleanupHandlers();
    const ProgressLines lines;
    orvik::Error error;
    if (!orvik::DeleteMembers(archivePath, names, count > 0 ? static_cast<std::size_t>(count) : 0U,
                              lines.Get(), &error)) {
        ExitWithError(error);
    }
}
