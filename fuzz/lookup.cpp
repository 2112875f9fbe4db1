// The member lookup. Each name of the first entries is looked up, and so is
// a name taken from the input's last bytes (a name that is usually missing):
// the lookup must stop just after the first entry of exactly that name, or
// report the name as missing ("Can't open NAME") when no whole entry holds
// it, or "Can't read" with the archive's path when the directory ends before
// a match or its promised end.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files.h"
#include "stream.h"
#include "support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    PrepareHarness(false);
    return 0;
}

// The first index in [0, count) whose entry is named `name`, or -1; `whole`
// tells whether every entry up to that one (or every entry) is in the input.
static int RefFind(const std::uint8_t* data, std::size_t size, const std::string& name, bool* whole)
{
    const std::int16_t count = RefCount(data, size);
    *whole = size >= 2;
    for (int i = 0; i < count; ++i) {
        const RefEntry e = RefEntryAt(data, size, i);
        if (!e.present) {
            *whole = false;
            return -1;
        }
        if (e.name == name) {
            return i;
        }
    }
    return -1;
}

static void LookUp(std::FILE* archive, const std::uint8_t* data, std::size_t size,
                   const std::string& name)
{
    bool whole = false;
    const int want = RefFind(data, size, name, &whole);
    std::rewind(archive);
    orvik::DirectoryEntry entry{};
    BeginCapture();
    orvik::Error error;
    std::int16_t count = 0;
    const bool found = orvik::FindMember(archive, kInputPath, name.c_str(), &entry, &count, &error);
    Expect(EndCapture().empty(), "a lookup printed something");
    if (found) {
        if (want < 0) {
            Fail("found a member that is not there: " + name);
        }
        const RefEntry ref = RefEntryAt(data, size, want);
        if (entry.name != ref.name || entry.size != ref.size || entry.offset != ref.offset) {
            Fail("the lookup did not yield the first entry named " + name);
        }
        std::int64_t at = 0;
        Expect(TellPosition(archive, &at) && at == 2 + 27 * (want + 1),
               "the lookup did not stop just after its entry");
        return;
    }
    if (want >= 0) {
        Fail("the lookup missed the entry named " + name);
    }
    const bool missing = error.kind == orvik::ErrorKind::kOpen && error.subject == name;
    const bool cut = error.kind == orvik::ErrorKind::kRead && error.subject == kInputPath;
    if (whole ? !missing : !cut) {
        Fail("the lookup of " + name + " returned: " + Reported(error));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> names;
    const std::int16_t count = RefCount(data, size);
    for (int i = 0; i < count && i < 4; ++i) {
        const RefEntry e = RefEntryAt(data, size, i);
        if (e.present) {
            names.push_back(e.name);
        }
    }
    const std::size_t tail = size < 13 ? size : 13;
    const char* last = reinterpret_cast<const char*>(data + size - tail);
    names.emplace_back(last, strnlen(last, tail));
    // One stream serves every lookup of the input, rewound before each.
    std::FILE* archive = OpenInput(data, size);
    for (const std::string& name : names) {
        LookUp(archive, data, size, name);
    }
    static_cast<void>(std::fclose(archive));
    return 0;
}
