// Each member's checks and copy, walked as "/n" walks them: for every entry,
// ExtractMember into a scratch directory. A member that is reported done holds
// exactly its recorded bytes; one that runs past the end holds exactly the
// bytes that exist and is reported; a refused name, a negative size or
// offset, or the run's report as a member leaves every file as it was.
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

#include "internal.h"
#include "stream.h"
#include "support.h"

static const char kReport[] = "REPORT.TXT";
static const char kReportBytes[] = "1\r\nREPORT.TXT\r\n";

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    PrepareHarness(true);
    std::FILE* report = std::fopen(kReport, "wb");
    Expect(report != nullptr && std::fputs(kReportBytes, report) >= 0 && std::fclose(report) == 0,
           "cannot write the report");
    return 0;
}

// What the failing member `e` must have printed and left behind: `want` is
// what the input holds of its recorded bytes.
static void CheckRefused(const RefEntry& e, const std::string& report, bool existed,
                         const std::string& before, const std::string& want)
{
    bool exists = false;
    const std::string now = ReadWholeFile(e.name.c_str(), &exists);
    // The checks come in this order: the name, the size and offset, then
    // the file, which must not be the run's report.
    const bool negative = e.size < 0 || e.offset < 0;
    const bool open = !RefPlain(e.name) || (!negative && e.name == kReport);
    if (report != (open ? "ERROR: Can't open " : "ERROR: Can't read ") + RefShown(e.name) + "\n") {
        Fail("member " + e.name + " was reported as: " + report);
    }
    if (!RefPlain(e.name)) {
        return;
    }
    if (negative) {
        Expect(exists == existed && now == before, "a negative size or offset touched its file");
    } else if (e.name == kReport) {
        Expect(now == kReportBytes, "the report was written as a member");
    } else {
        Expect(static_cast<std::int64_t>(want.size()) < e.size,
               "a whole member was reported short");
        Expect(exists && now == want, "a short member does not hold exactly the bytes that exist");
    }
}

// Extracts entry `index` as "/n" does; false when it failed, as "/n" would
// then end.
static bool ExtractEntry(std::FILE* archive, const std::uint8_t* data, std::size_t size, int index,
                         const FileId& report)
{
    const RefEntry e = RefEntryAt(data, size, index);
    // What a member that must leave its file alone finds there.
    bool existed = false;
    const std::string before = RefPlain(e.name) && (e.size < 0 || e.offset < 0)
                                   ? ReadWholeFile(e.name.c_str(), &existed)
                                   : std::string();
    const std::string want = RefBytes(data, size, e.offset, e.size);
    const FileId keep[3] = {GetStreamId(archive), report, GetStdoutId()};
    BeginCapture();
    orvik::Error error;
    const bool copied =
        orvik::ExtractMember(archive, e.name.c_str(), e.size, e.offset, keep, 3, nullptr, &error);
    Expect(EndCapture().empty(), "a member's extraction printed something");
    if (!copied) {
        CheckRefused(e, Reported(error), existed, before, want);
        return false;
    }
    bool exists = false;
    const std::string got = ReadWholeFile(e.name.c_str(), &exists);
    Expect(RefPlain(e.name) && e.name != kReport && e.size >= 0 && e.offset >= 0,
           "a member that should have been refused was copied");
    Expect(exists && static_cast<std::int64_t>(got.size()) == e.size && got == want,
           "a copied member does not hold exactly its recorded bytes");
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::FILE* archive = OpenInput(data, size);
    const FileId report = GetPathId(kReport);
    std::vector<std::string> made;
    const std::int16_t count = RefCount(data, size);
    orvik::Error error;
    std::int16_t got = 0;
    bool whole = orvik::ReadEntryCount(archive, kInputPath, &got, &error);
    Expect(!whole || got == count, "the count");
    orvik::DirectoryEntry entry{};
    for (int i = 0; i < count && whole; ++i) {
        whole = orvik::ReadEntry(archive, kInputPath, &entry, &error);
        if (!whole) {
            break;
        }
        const RefEntry e = RefEntryAt(data, size, i);
        Expect(e.present && e.name == entry.name && e.size == entry.size &&
                   e.offset == entry.offset,
               "an entry was not read as the bytes hold it");
        if (RefPlain(e.name) && e.name != kReport) {
            made.push_back(e.name);
        }
        if (!ExtractEntry(archive, data, size, i, report)) {
            break;
        }
    }
    if (!whole) {
        Expect(error.kind == orvik::ErrorKind::kRead && error.subject == kInputPath,
               "a short directory was not returned as such");
    }
    static_cast<void>(std::fclose(archive));
    for (const std::string& name : made) {
        static_cast<void>(unlink(name.c_str()));
    }
    return 0;
}
