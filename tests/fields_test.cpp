// Field readers and writers against known bytes.
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "orvik/archive.h"
#include "harness.h"

// Checks the field readers and writers against spelled-out bytes rather than only against each
// other, so a mistake common to both cannot cancel out. StreamOf supplies a temporary file set to
// its start, from which consecutive reads take consecutive fields; Contents fetches back what the
// writers left. Tests that do not examine the error pass null for it. Each test that opens a
// stream closes it at its end.
static std::FILE* StreamOf(const std::string& bytes)
{
    std::FILE* stream = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::rewind(stream);
    return stream;
}

static std::string Contents(std::FILE* stream)
{
    // A stream open for update needs a flush or a repositioning between writing and reading; the
    // rewind also makes the result start at the first byte.
    std::fflush(stream);
    std::rewind(stream);
    std::string bytes;
    // An int keeps EOF apart from the byte 0xFF, which the writer test does produce.
    int c = 0;
    while ((c = std::fgetc(stream)) != EOF) {
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

TEST(Fields, ReadersAssembleLittleEndianSignedValues)
{
    // The explicit lengths are needed because the literals contain NUL bytes, at which a plain
    // conversion would stop. The last short, 00 80, is 0x8000 and reads as -32768.
    std::FILE* s = StreamOf(std::string("\x34\x12\xff\xff\x00\x80", 6) +
                            std::string("\x78\x56\x34\x12\xff\xff\xff\x7f\x00\x00\x00\x80", 12));
    const std::int16_t shorts[] = {0x1234, -1, -32768};
    const std::int32_t longs[] = {0x12345678, 0x7fffffff, -2147483647 - 1};
    for (const std::int16_t want : shorts) {
        std::int16_t got = 0;
        // ASSERT ends the test here, since after a failed read the following fields would no
        // longer line up.
        ASSERT_TRUE(orvik::ReadInt(s, "s", &got, nullptr));
        EXPECT_EQ(got, want);
    }
    for (const std::int32_t want : longs) {
        std::int32_t got = 0;
        ASSERT_TRUE(orvik::ReadLong(s, "s", &got, nullptr));
        EXPECT_EQ(got, want);
    }
    std::fclose(s);
}

TEST(Fields, AFieldCutShortIsAReadErrorOfThePathAndNoSystemError)
{
    // Three bytes, one short of a long.
    std::FILE* s = StreamOf("\x01\x02\x03");
    // The odd starting value shows that a failed read leaves the output untouched.
    std::int32_t value = 77;
    orvik::Error error;
    EXPECT_FALSE(orvik::ReadLong(s, "CUT.DAT", &value, &error));
    EXPECT_EQ(error.kind, orvik::ErrorKind::kRead);
    EXPECT_EQ(error.subject, "CUT.DAT");
    EXPECT_EQ(error.systemError, 0);
    EXPECT_EQ(value, 77);
    std::fclose(s);
}

TEST(Fields, ReadStringTakesTheBytesBeforTheFirstNul)
{
    // Three fields of 13 bytes: one with leftovers after its NUL, one completely full and one all
    // NUL.
    std::FILE* s = StreamOf(std::string("AB\0CD\0\0\0\0\0\0\0\0", 13) + "ABCDEFGHIJKLM" +
                            std::string(13, '\0'));
    // The extra byte holds the terminator when the name fills the whole field.
    char name[orvik::kNameFieldSize + 1];
    for (const char* want : {"AB", "ABCDEFGHIJKLM", ""}) {
        ASSERT_TRUE(orvik::ReadString(s, "s", name, nullptr));
        EXPECT_STREQ(name, want);
    }
    std::fclose(s);
}

TEST(Fields, WritersLayOutExactBytes)
{
    std::FILE* s = std::tmpfile();
    EXPECT_TRUE(orvik::WriteInt(s, -2, "s", nullptr));
    EXPECT_TRUE(orvik::WriteLong(s, 0x01020304, "s", nullptr));
    EXPECT_TRUE(orvik::WriteLong(s, -1, "s", nullptr));
    EXPECT_TRUE(orvik::WriteString(s, "ABC.DAT", "s", nullptr));
    EXPECT_TRUE(orvik::WriteString(s, "ABCDEFGHIJKLM", "s", nullptr));
    // The numbers take 2 + 4 + 4 = 10 bytes, and -2 is stored as FE FF. Short names are padded
    // with NUL to 13 bytes; a full one gets no NUL.
    EXPECT_EQ(Contents(s), std::string("\xfe\xff\x04\x03\x02\x01\xff\xff\xff\xff", 10) +
                               std::string("ABC.DAT\0\0\0\0\0\0", 13) + "ABCDEFGHIJKLM");
    std::fclose(s);
}

TEST(Fields, EntryRoundTripsThroughTheWalk)
{
    // The five values all differ, so two fields read in the wrong order would show.
    std::FILE* s = StreamOf(Le16(1) + Entry(77, "X.Y", 1234, 5, 99));
    std::int16_t count = 0;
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
    // Separators, a drive colon and the directory names are refused; dots inside or before a name
    // are fine.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:d", "/", "../x"}) {
        EXPECT_FALSE(orvik::IsPlainFileName(bad)) << bad;
    }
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
