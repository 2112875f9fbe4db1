// The directory walk: the count, then each 27-byte entry in field order. On
// every input the walk either reads each entry the count promises, exactly
// as the bytes hold it, and stops just after the directory, or it reports
// kRead with the archive's path because the input ends first; it prints
// nothing either way.
#include <cstdint>
#include <string>

#include "files.h"
#include "stream.h"
#include "support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    PrepareHarness(false);
    return 0;
}

static void CheckEntry(const orvik::DirectoryEntry& got, const RefEntry& want, int index)
{
    if (!want.present) {
        Fail("entry " + std::to_string(index) + " was read past the end of the input");
    }
    if (got.size != want.size || got.offset != want.offset || want.name != got.name) {
        Fail("entry " + std::to_string(index) + " was not read as the bytes hold it");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* archive = OpenInput(data, size);
    const std::int16_t count = RefCount(data, size);
    // How far the count promises the directory to reach.
    const std::size_t end = 2 + 27 * static_cast<std::size_t>(count > 0 ? count : 0);
    int read = 0;
    BeginCapture();
    orvik::Error error;
    std::int16_t got = 0;
    bool whole = orvik::ReadEntryCount(archive, kInputPath, &got, &error);
    Expect(!whole || got == count, "the count");
    orvik::DirectoryEntry entry{};
    for (int i = 0; i < count && whole; ++i) {
        whole = orvik::ReadEntry(archive, kInputPath, &entry, &error);
        if (whole) {
            CheckEntry(entry, RefEntryAt(data, size, i), i);
            read = i + 1;
        }
    }
    Expect(EndCapture().empty(), "the walk printed something");
    if (whole) {
        Expect(size >= end, "a walk past the end of the input ended without a failure");
        std::int64_t at = 0;
        Expect(TellPosition(archive, &at) && at == static_cast<std::int64_t>(end),
               "the walk did not stop just after the directory");
    } else {
        Expect(size < end, "a whole directory was found short");
        Expect(read == (size < 2 ? 0 : static_cast<int>((size - 2) / 27)),
               "the walk stopped before its last whole entry");
        if (error.kind != orvik::ErrorKind::kRead || error.subject != kInputPath) {
            Fail("a short directory was returned as: " + Reported(error));
        }
    }
    static_cast<void>(std::fclose(archive));
    return 0;
}
