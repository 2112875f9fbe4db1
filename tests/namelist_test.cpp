// The name-list reader on its own, from memory: what the end-to-end cases
// cannot show, an item cut to its buffer and a Ctrl-Z that stays the end.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "namelist.h"
#include "orvik/format.h"

static std::FILE* ListOf(const std::string& text)
{
    std::FILE* stream = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), stream);
    std::rewind(stream);
    return stream;
}

TEST(NameList, ItemsLongerThanTheBufferAreCutButMeasuredWhole)
{
    std::FILE* list = ListOf(std::string("2ABCDEFG\r\nH\0I  J", 16));
    std::int16_t count = -1;
    ASSERT_TRUE(ReadListCount(list, &count));
    EXPECT_EQ(count, 2);
    char buffer[4];
    std::size_t length = 0;
    ASSERT_TRUE(ReadListItem(list, buffer, sizeof buffer, &length));
    EXPECT_STREQ(buffer, "ABC");
    EXPECT_EQ(length, 7U);
    // A NUL byte is part of the item and counted, so it can be refused.
    ASSERT_TRUE(ReadListItem(list, buffer, sizeof buffer, &length));
    EXPECT_STREQ(buffer, "H");
    EXPECT_EQ(length, 3U);
    ASSERT_TRUE(ReadListItem(list, buffer, sizeof buffer, &length));
    EXPECT_STREQ(buffer, "J");
    EXPECT_FALSE(ReadListItem(list, buffer, sizeof buffer, &length));
    std::fclose(list);
}

TEST(NameList, CtrlZEndsTheListForEveryLaterRead)
{
    std::FILE* list = ListOf("1\x1a"
                             "A B");
    std::int16_t count = -1;
    ASSERT_TRUE(ReadListCount(list, &count));
    EXPECT_EQ(count, 1);
    char buffer[16];
    std::size_t length = 0;
    EXPECT_FALSE(ReadListItem(list, buffer, sizeof buffer, &length));
    EXPECT_FALSE(ReadListItem(list, buffer, sizeof buffer, &length));
    std::fclose(list);
    list = ListOf("7\x1a");
    EXPECT_TRUE(ReadListCount(list, &count));
    EXPECT_EQ(count, 7);
    std::fclose(list);
}
