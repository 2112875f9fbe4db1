// An entry's fields, decoded and written, against known bytes.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "stream.h"
#include "harness.h"

// Checks how directory entries are decoded, read and written against byte strings spelled out by
// hand, and which names pass as plain file names. Bytes for a reader go through StreamOf, which
// fills a temporary file and rewinds it; bytes from a writer come back through Contents. The
// decoding tests use no stream and hand their bytes straight to DecodeEntry. Each test closes the
// stream it opened.
static std::FILE* StreamOf(const std::string& bytes)
{
    std::FILE* stream = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::rewind(stream);
    return stream;
}

// Works wherever the writers left the position, because it rewinds before reading. The stream ends
// up at its end and still belongs to the caller.
static std::string Contents(std::FILE* stream)
{
    std::fflush(stream);
    std::rewind(stream);
    std::string bytes;
    // An int keeps EOF apart from the byte 0xFF, which the written fields contain.
    int c = 0;
    while ((c = std::fgetc(stream)) != EOF) {
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

// The 27 bytes of an entry from its fields' bytes, as stored.
static std::string RawEntry(const std::string& tag, const std::string& sizeCopy,
                            const std::string& size, const std::string& name,
                            const std::string& offset)
{
    // The order is the stored layout: 2 + 4 + 4 + 13 + 4 = 27.
    return tag + sizeCopy + size + name + offset;
}

TEST(Fields, DecodeEntryAssemblesLittleEndianSignedValues)
{
    struct Case {
        std::string bytes;
        std::int16_t tag;
        std::int32_t sizeCopy;
        std::int32_t size;
        std::int32_t offset;
    };
    const std::string name(13, '\0');
    // Lengths are passed explicitly because a string built from a bare literal would stop at the
    // first NUL. In the first case 34 12 gives 0x1234, and 00 00 00 80 gives the smallest 32-bit
    // value, written as -2147483647 - 1 because 2147483648 does not fit an int.
    const Case cases[] = {
        {RawEntry(std::string("\x34\x12", 2), std::string("\x78\x56\x34\x12", 4),
                  std::string("\xff\xff\xff\x7f", 4), name, std::string("\x00\x00\x00\x80", 4)),
         0x1234, 0x12345678, 0x7fffffff, -2147483647 - 1},
        {RawEntry(std::string("\xff\xff", 2), std::string("\xff\xff\xff\xff", 4),
                  std::string("\x01\x00\x00\x00", 4), name, std::string("\x04\x03\x02\x01", 4)),
         -1, -1, 1, 0x01020304},
        {RawEntry(std::string("\x00\x80", 2), std::string(4, '\0'), std::string(4, '\0'), name,
                  std::string(4, '\0')),
         -32768, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // DecodeEntry gets a pointer and no length, so a wrong case must stop here before it is
        // decoded.
        ASSERT_EQ(c.bytes.size(), std::size_t{orvik::kEntrySize});
        orvik::DirectoryEntry e{};
        orvik::DecodeEntry(reinterpret_cast<const unsigned char*>(c.bytes.data()), &e);
        EXPECT_EQ(e.tag, c.tag);
        EXPECT_EQ(e.sizeCopy, c.sizeCopy);
        EXPECT_EQ(e.size, c.size);
        EXPECT_EQ(e.offset, c.offset);
    }
}

TEST(Fields, AnEntryCutShortIsAReadErrorOfThePathAndNoSystemError)
{
    std::FILE* s = StreamOf(Entry(1, "A", 2, 5, 1).substr(0, orvik::kEntrySize - 1));
    orvik::DirectoryEntry e{};
    // The stored size is 1, so a 77 that survives shows that the failed read left this field
    // alone.
    e.size = 77;
    orvik::Error error;
    EXPECT_FALSE(orvik::ReadEntry(s, "CUT.DAT", &e, &error));
    EXPECT_EQ(error.kind, orvik::ErrorKind::kRead);
    EXPECT_EQ(error.subject, "CUT.DAT");
    EXPECT_EQ(error.systemError, 0);
    EXPECT_EQ(e.size, 77);
    std::fclose(s);
}

TEST(Fields, DecodeEntryTakesTheNameBeforeTheFirstNul)
{
    // Ten zero bytes stand for tag, sizeCopy and size, so the name starts at byte 10.
    const std::string fields(2 + 4 + 4, '\0');
    const std::string offset(4, '\0');
    // The second name fills all 13 bytes and has no NUL, so the decoded string needs a terminator
    // that the input does not supply.
    const std::pair<std::string, const char*> cases[] = {
        {std::string("AB\0CD\0\0\0\0\0\0\0\0", 13), "AB"},
        {"ABCDEFGHIJKLM", "ABCDEFGHIJKLM"},
        {std::string(13, '\0'), ""},
    };
    for (const auto& c : cases) {
        const std::string bytes = fields + c.first + offset;
        orvik::DirectoryEntry e{};
        orvik::DecodeEntry(reinterpret_cast<const unsigned char*>(bytes.data()), &e);
        EXPECT_STREQ(e.name, c.second);
    }
}

TEST(Fields, WritersLayOutExactBytes)
{
    std::FILE* s = std::tmpfile();
    EXPECT_TRUE(orvik::WriteInt(s, -2, "s", nullptr));
    orvik::DirectoryEntry e{5, 0x01020304, -1, "ABC.DAT", 0x7fffffff};
    EXPECT_TRUE(orvik::WriteEntry(s, "s", e, nullptr));
    // Thirteen letters fill the stored field, so the offset follows the M with no NUL between.
    std::snprintf(e.name, sizeof e.name, "%s", "ABCDEFGHIJKLM");
    EXPECT_TRUE(orvik::WriteEntry(s, "s", e, nullptr));
    const std::string fields = std::string("\x05\x00\x04\x03\x02\x01\xff\xff\xff\xff", 10);
    const std::string offset("\xff\xff\xff\x7f", 4);
    // The comparison covers the length too: 2 + 27 + 27 = 56 bytes.
    EXPECT_EQ(Contents(s), std::string("\xfe\xff", 2) + fields +
                               std::string("ABC.DAT\0\0\0\0\0\0", 13) + offset + fields +
                               "ABCDEFGHIJKLM" + offset);
    std::fclose(s);
}

TEST(Fields, EntryRoundTripsThroughTheWalk)
{
    // Entry takes size, name, offset, tag, sizeCopy, which is not the stored order. The numbers
    // all differ, so two swapped fields would show.
    std::FILE* s = StreamOf(Le16(1) + Entry(77, "X.Y", 1234, 5, 99));
    std::int16_t count = 0;
    // The entry is read from where the count ended, so this call must consume exactly two bytes.
    ASSERT_TRUE(orvik::ReadEntryCount(s, "s", &count, nullptr));
    EXPECT_EQ(count, 1);
    orvik::DirectoryEntry e{};
    ASSERT_TRUE(orvik::ReadEntry(s, "s", &e, nullptr));
    EXPECT_EQ(e.tag, 5);
    EXPECT_EQ(e.sizeCopy, 99);
    EXPECT_EQ(e.size, 77);
    EXPECT_STREQ(e.name, "X.Y");
    EXPECT_EQ(e.offset, 1234);
    std::fclose(s);
}

TEST(Fields, PlainFileNames)
{
    // Both kinds of slash and the colon are refused on every system, not just where they separate
    // paths.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:d", "/", "../x"}) {
        EXPECT_FALSE(orvik::IsPlainFileName(bad)) << bad;
    }
    // Dots are fine at the front or in the middle, even two in a row.
    for (const char* good : {"A.B", ".x", "a..b", "README.TXT", "x y"}) {
        EXPECT_TRUE(orvik::IsPlainFileName(good)) << good;
    }
    // Windows would drop the trailing dots.
#ifdef _WIN32
    EXPECT_FALSE(orvik::IsPlainFileName("..."));
#else
    EXPECT_TRUE(orvik::IsPlainFileName("..."));
#endif
}
