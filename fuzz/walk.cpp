// The directory walk: the count, then each 27-byte entry in field order. On
// every input the walk either reads each entry the count promises, exactly
// as the bytes hold it, and stops just after the directory, or it reports
// "Can't read" with the archive's path because the input ends first.
#include <cstdint>
#include <string>

#include "fatal.h"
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
    try {
        Expect(ReadEntryCount(archive, kInputPath) == count, "the count");
        orvik::DirectoryEntry entry{};
        for (int i = 0; i < count; ++i) {
            ReadEntry(archive, kInputPath, &entry);
            CheckEntry(entry, RefEntryAt(data, size, i), i);
            read = i + 1;
        }
        Expect(size >= end, "a walk past the end of the input ended without a report");
        Expect(Tell(archive, kInputPath) == static_cast<std::int64_t>(end),
               "the walk did not stop just after the directory");
        Expect(EndCapture().empty(), "a walk that finished printed something");
    } catch (const ProcessEnd& e) {
        Expect(e.status == kExitError, "a report did not end with status 1");
        Expect(size < end, "a whole directory was reported short");
        Expect(read == (size < 2 ? 0 : static_cast<int>((size - 2) / 27)),
               "the walk stopped before its last whole entry");
        const std::string report = EndCapture();
        if (report != std::string("ERROR: Can't read ") + kInputPath + "\n") {
            Fail("a short directory was reported as: " + report);
        }
    }
    static_cast<void>(std::fclose(archive));
    return 0;
}
