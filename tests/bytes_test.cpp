// An archive opened over the host's memory or the host's reader answers as
// the same bytes opened as a file do, and a reader that fails or throws is
// a read error, never an exception out of the core.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "orvik/check.h"
#include "orvik/reader.h"

namespace {
// The host's bytes behind a ByteReader: a read that fails (with `status`)
// or throws once it reaches `failAt`, and a measure that may fail.
struct HostBytes {
    std::string bytes;
    std::int64_t failAt = INT64_MAX;
    int status = 0;
    bool throws = false;
    bool badAlloc = false;
    int measureStatus = 0;
};

// Hands out the bytes a few at a time, as a stream of another language
// may: the core asks again until it has them all.
int ReadHost(void* context, std::int64_t offset, unsigned char* buffer, std::size_t count,
             std::size_t* got)
{
    const auto& host = *static_cast<const HostBytes*>(context);
    if (offset + static_cast<std::int64_t>(count) > host.failAt) {
        if (host.badAlloc) {
            throw std::bad_alloc();
        }
        if (host.throws) {
            throw std::runtime_error("the host's stream is gone");
        }
        if (host.status != 0) {
            return host.status;
        }
    }
    const auto size = static_cast<std::int64_t>(host.bytes.size());
    const std::int64_t left = offset < size ? size - offset : 0;
    *got = static_cast<std::size_t>(
        std::min<std::int64_t>({left, 4096, static_cast<std::int64_t>(count)}));
    std::memcpy(buffer, host.bytes.data() + offset, *got);
    return 0;
}

int MeasureHost(void* context, std::int64_t* length)
{
    const auto& host = *static_cast<const HostBytes*>(context);
    *length = static_cast<std::int64_t>(host.bytes.size());
    return host.measureStatus;
}

orvik::ByteReader ReaderOf(HostBytes* host)
{
    return orvik::ByteReader{ReadHost, MeasureHost, host};
}
} // namespace

// Bytes as a failure message can show them: a few in full, many by their
// count and a sum of them.
static std::string Shown(const std::string& bytes)
{
    if (bytes.size() <= 64) {
        return bytes;
    }
    std::uint64_t sum = 0;
    for (const char c : bytes) {
        sum = sum * 31 + static_cast<unsigned char>(c);
    }
    return std::to_string(bytes.size()) + " bytes, sum " + std::to_string(sum);
}

static std::string Told(const orvik::Error& error)
{
    return std::string(orvik::GetKindWord(error.kind)) + " " + error.subject + " " +
           std::to_string(error.systemError);
}

// Everything a host can ask of an open archive, written out: the
// directory, each entry's lookup, read and extraction into `dir`, and the
// check.
static std::string Describe(const orvik::Archive& archive, bool opened, const orvik::Error& error,
                            const std::string& dir)
{
    std::ostringstream out;
    if (!opened) {
        out << "not opened: " << Told(error) << " open " << archive.IsOpen();
        return out.str();
    }
    out << "count " << archive.GetRecordedCount() << " length " << archive.GetLength() << "\n";
    for (const orvik::DirectoryEntry& e : archive.GetEntries()) {
        out << e.tag << " " << e.sizeCopy << " " << e.size << " "
            << std::string(e.name, sizeof e.name) << " " << e.offset << ": ";
        orvik::Error failure;
        const orvik::DirectoryEntry* found = archive.Find(e.name, &failure);
        out << "found " << (found != nullptr ? found - archive.GetEntries().data() : -1);
        std::vector<unsigned char> bytes;
        failure = orvik::Error{};
        const bool read = archive.ReadMember(e, &bytes, &failure);
        out << " read " << read << " "
            << (read ? Shown(std::string(bytes.begin(), bytes.end())) : Told(failure));
        failure = orvik::Error{};
        const bool extracted = archive.ExtractTo(e, dir.c_str(), nullptr, &failure);
        out << " extracted " << extracted << " " << Told(failure);
        if (IsPlainFile(dir + "/" + e.name)) {
            out << " file " << Shown(ReadFile(dir + "/" + e.name));
        }
        out << "\n";
    }
    orvik::CheckReport report;
    orvik::Error failure;
    EXPECT_TRUE(orvik::CheckArchive(archive, &report, nullptr, nullptr, &failure));
    out << "problems " << report.problems << " notes " << report.notes << " loose "
        << report.looseBytes << ":";
    for (const orvik::EntryCheck& c : report.entries) {
        out << " " << static_cast<int>(c.problem) << "/" << c.other;
    }
    return out.str();
}

TEST(Bytes, HostileArchivesAnswerOverMemoryAndAReaderAsOverAFile)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"nothing", ""},
        {"one byte", "\x01"},
        {"directory cut short", Le16(2) + Entry(1, "A", 56)},
        {"negative count", Le16(-32768) + "data"},
        {"sound", BuildArchive({{"A.TXT", "alpha"}, {"EMPTY", ""}, {"B.BIN", Pattern(9000, 2)}})},
        {"repeated name, past the end, negative, in the directory",
         Le16(5) + Entry(3, "R", 137) + Entry(2, "R", 138) + Entry(50, "PAST", 139) +
             Entry(-1, "NEG", 137) + Entry(4, "DIR", 0) + "abcd"},
        {"no NUL in the name, a slash, odd tag", Le16(3) + Entry(2, "THIRTEEN.CHAR", 83) +
                                                     Entry(1, "A/B", 84) + Entry(1, "T", 84, 9) +
                                                     "xyz"},
        {"shared bytes", Le16(2) + Entry(4, "ONE", 56) + Entry(4, "TWO", 58) + "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = MakeScratchDir();
        const std::string path = dir + "/A.DAT";
        WriteFile(path, c.bytes);
        std::vector<std::string> told;
        for (int way = 0; way < 3; ++way) {
            const std::string out = dir + "/out" + std::to_string(way);
            MakeDir(out);
            orvik::Archive archive;
            orvik::Error error;
            HostBytes host{c.bytes};
            const orvik::ByteReader reader = ReaderOf(&host);
            const bool opened =
                way == 0 ? archive.Open(path.c_str(), &error)
                : way == 1
                    ? archive.OpenBytes(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                        c.bytes.size(), path.c_str(), &error)
                    : archive.OpenReader(reader, -1, path.c_str(), &error);
            told.push_back(Describe(archive, opened, error, out));
        }
        EXPECT_EQ(told[1], told[0]) << "over memory";
        EXPECT_EQ(told[2], told[0]) << "over a reader";
    }
}

TEST(Bytes, AFailingOrThrowingReaderIsAReadErrorWithItsErrno)
{
    const std::string member = Pattern(600000, 4);
    const std::string bytes = BuildArchive({{"BIG.BIN", member}});
    const std::int64_t dataStart = 2 + 27;
    struct Case {
        const char* name;
        HostBytes host;
        std::int64_t length;
        std::string open;   // what Open tells, or "" when it opens
        std::string member; // what the read of the member tells
    };
    const std::vector<Case> cases = {
        {"the directory fails", {bytes, 0, EIO}, -1, "read GAME 5", ""},
        {"the measure fails",
         {bytes, INT64_MAX, 0, false, false, ENXIO},
         -1,
         "read GAME " + std::to_string(ENXIO),
         ""},
        {"the member fails",
         {bytes, dataStart + 300000, EIO},
         -1,
         "",
         "read BIG.BIN " + std::to_string(EIO)},
        {"the member throws",
         {bytes, dataStart + 300000, 0, true},
         -1,
         "",
         "read BIG.BIN " + std::to_string(EIO)},
        {"memory runs out",
         {bytes, dataStart + 300000, 0, false, true},
         -1,
         "",
         "read BIG.BIN " + std::to_string(ENOMEM)},
        {"the directory throws",
         {bytes, 0, 0, true},
         static_cast<std::int64_t>(bytes.size()),
         "read GAME " + std::to_string(EIO),
         ""},
        // A length given past the bytes: the member ends early, no errno.
        {"the bytes end early",
         {bytes.substr(0, 100000)},
         static_cast<std::int64_t>(bytes.size()),
         "",
         "read BIG.BIN 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostBytes host = c.host;
        orvik::Archive archive;
        orvik::Error error;
        const bool opened = archive.OpenReader(ReaderOf(&host), c.length, "GAME", &error);
        EXPECT_EQ(opened ? "" : Told(error), c.open);
        EXPECT_EQ(archive.IsOpen(), opened);
        if (!opened) {
            continue;
        }
        const orvik::DirectoryEntry& entry = archive.GetEntries().at(0);
        std::vector<unsigned char> read;
        EXPECT_FALSE(archive.ReadMember(entry, &read, &error));
        EXPECT_EQ(Told(error), c.member);
        // The file holds the bytes read before the failure, and no more.
        const std::string dir = MakeScratchDir();
        error = orvik::Error{};
        EXPECT_FALSE(archive.ExtractTo(entry, dir.c_str(), nullptr, &error));
        EXPECT_EQ(Told(error), c.member);
        const std::string file = ReadFile(dir + "/BIG.BIN");
        EXPECT_LT(file.size(), member.size());
        EXPECT_EQ(file, member.substr(0, file.size()));
    }
}
