// Field readers and writers against known bytes.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "archive.h"
#include "harness.h"

static std::FILE* StreamOf(const std::string& bytes)
{
    std::FILE* stream = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::rewind(stream);
    return stream;
}

static std::string Contents(std::FILE* stream)
{
    std::fflush(stream);
    std::rewind(stream);
    std::string bytes;
    int c = 0;
    while ((c = std::fgetc(stream)) != EOF) {
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

TEST(Fields, ReadersAssembleLittleEndianSignedValues)
{
    std::FILE* s = StreamOf(std::string("\x34\x12\xff\xff\x00\x80", 6) +
                            std::string("\x78\x56\x34\x12\xff\xff\xff\x7f\x00\x00\x00\x80", 12));
    EXPECT_EQ(ReadInt(s, "s"), 0x1234);
    EXPECT_EQ(ReadInt(s, "s"), -1);
    EXPECT_EQ(ReadInt(s, "s"), -32768);
    EXPECT_EQ(ReadLong(s, "s"), 0x12345678);
    EXPECT_EQ(ReadLong(s, "s"), 0x7fffffff);
    EXPECT_EQ(ReadLong(s, "s"), -2147483647 - 1);
    std::fclose(s);
}

TEST(Fields, ReadStringTakesTheBytesBeforTheFirstNul)
{
    std::FILE* s = StreamOf(std::string("AB\0CD\0\0\0\0\0\0\0\0", 13) + "ABCDEFGHIJKLM" +
                            std::string(13, '\0'));
    char name[kNameFieldSize + 1];
    EXPECT_STREQ(ReadString(s, name, "s"), "AB");
    EXPECT_STREQ(ReadString(s, name, "s"), "ABCDEFGHIJKLM");
    EXPECT_STREQ(ReadString(s, name, "s"), "");
    std::fclose(s);
}

TEST(Fields, WritersLayOutExactBytes)
{
    std::FILE* s = std::tmpfile();
    WriteInt(s, -2, "s");
    WriteLong(s, 0x01020304, "s");
    WriteLong(s, -1, "s");
    WriteNullByte(s, "s");
    WriteString(s, "ABC.DAT", "s");
    WriteString(s, "ABCDEFGHIJKLM", "s");
    EXPECT_EQ(Contents(s), std::string("\xfe\xff\x04\x03\x02\x01\xff\xff\xff\xff\x00", 11) +
                               std::string("ABC.DAT\0\0\0\0\0\0", 13) + "ABCDEFGHIJKLM");
    std::fclose(s);
}

TEST(Fields, EntryRoundTripsThroughTheWalk)
{
    std::FILE* s = StreamOf(Le16(1) + Entry(77, "X.Y", 1234, 5, 99));
    EXPECT_EQ(ReadEntryCount(s, "s"), 1);
    DirectoryEntry e{};
    ReadEntry(s, "s", &e);
    EXPECT_EQ(e.tag, 5);
    EXPECT_EQ(e.sizeCopy, 99);
    EXPECT_EQ(e.size, 77);
    EXPECT_STREQ(e.name, "X.Y");
    EXPECT_EQ(e.offset, 1234);
    std::fclose(s);
}

TEST(Fields, PlainFileNames)
{
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:d", "/", "../x"}) {
        EXPECT_FALSE(IsPlainFileName(bad)) << bad;
    }
    for (const char* good : {"A.B", ".x", "a..b", "README.TXT", "x y"}) {
        EXPECT_TRUE(IsPlainFileName(good)) << good;
    }
    // Windows would drop the trailing dots.
#ifdef _WIN32
    EXPECT_FALSE(IsPlainFileName("..."));
#else
    EXPECT_TRUE(IsPlainFileName("..."));
#endif
}
