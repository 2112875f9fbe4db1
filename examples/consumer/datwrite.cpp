// datwrite ARCHIVE: what another program does to write archives with the
// orvik library. It builds ARCHIVE from bytes in memory, updates a member
// and adds one, and deletes one with a callback that stops the deletion,
// telling each member's progress on one line as it goes; a name that cannot
// be packed and the stop are values like any other, told on one line, and
// the program goes on. Last it shows the directory as it then stands.
#include <cstdio>
#include <cstring>
#include <string>

#include <orvik/reader.h>
#include <orvik/writer.h>

static const char* ActionWord(orvik::Action action)
{
    switch (action) {
    case orvik::Action::kAdd:
        return "add";
    case orvik::Action::kUpdate:
        return "update";
    case orvik::Action::kDelete:
        return "delete";
    case orvik::Action::kKeep:
        return "keep";
    case orvik::Action::kExtract:
    case orvik::Action::kCheck:
        break;
    }
    return "read";
}

// Tells where each member begins and ends; the counts in between depend on
// the pieces the library moves, so they are left out, and so is every other
// step (a wait for another program's lock on the archive, which only a busy
// archive shows, the plan of a write, and any step a later library adds).
// `context` says whether a deletion is to be stopped.
static bool Show(void* context, const orvik::ProgressEvent& event)
{
    if (event.step != orvik::Step::kBegin && event.step != orvik::Step::kEnd) {
        return true;
    }
    std::printf("%s %s %s %lld\n", event.step == orvik::Step::kBegin ? "begin" : "end",
                ActionWord(event.action), event.member, static_cast<long long>(event.total));
    const bool stopDeletion = context != nullptr;
    return !(stopDeletion && event.action == orvik::Action::kDelete);
}

// The host's own words for a failure.
static void Tell(const orvik::Error& error)
{
    std::printf("can't %s %s", orvik::GetKindWord(error.kind), error.subject.c_str());
    if (error.systemError != 0) {
        std::printf(" (%s)", std::strerror(error.systemError));
    }
    std::printf("\n");
}

// A member whose bytes are the text `bytes`.
static orvik::MemberSource Text(const char* name, const char* bytes)
{
    return {name, nullptr, reinterpret_cast<const unsigned char*>(bytes), std::strlen(bytes)};
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::printf("usage: datwrite ARCHIVE\n");
        return 2;
    }
    const char* path = argv[1];
    const orvik::Progress show{Show, nullptr};
    int stop = 0;
    const orvik::Progress stopping{Show, &stop};
    orvik::Error error;
    int unexpected = 0;

    const orvik::MemberSource built[] = {Text("HELLO.TXT", "hello\n"), Text("EMPTY", "")};
    if (orvik::BuildArchive(path, built, 2, &show, &error)) {
        std::printf("built %s\n", path);
    } else {
        Tell(error);
        ++unexpected;
    }
    const orvik::MemberSource bad = Text("BAD/NAME", "x");
    if (!orvik::UpdateArchive(path, &bad, 1, &show, &error)) {
        Tell(error);
    }
    const orvik::MemberSource changed[] = {Text("HELLO.TXT", "hello, world\n"),
                                           Text("NOTE.TXT", "note\n")};
    if (orvik::UpdateArchive(path, changed, 2, &show, &error)) {
        std::printf("updated %s\n", path);
    } else {
        Tell(error);
        ++unexpected;
    }
    const char* const dropped[] = {"EMPTY"};
    if (!orvik::DeleteMembers(path, dropped, 1, &stopping, &error)) {
        Tell(error);
    }

    orvik::Archive archive;
    if (!archive.Open(path, &error)) {
        Tell(error);
        return 1;
    }
    for (const orvik::DirectoryEntry& entry : archive.GetEntries()) {
        std::printf("%s %d %d\n", entry.name, static_cast<int>(entry.size),
                    static_cast<int>(entry.offset));
    }
    const bool written = std::fflush(stdout) == 0;
    return written && unexpected == 0 ? 0 : 1;
}
