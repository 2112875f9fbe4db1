// The name-list reader that the builder uses: the count as "%d " reads it,
// then white-space-separated names, with CR bytes dropped and a Ctrl-Z
// ending the text. Each item must come out as the text holds it, cut to
// the buffer and terminated, with its whole length; the count only when it
// is a number from 0 to 32767.
#include <cstdint>
#include <string>
#include <vector>

#include "namelist.h"
#include "support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    PrepareHarness(false);
    return 0;
}

static bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f';
}

static bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

namespace {
// The list as the builder must read it.
struct RefList {
    bool countRead;
    std::int16_t count;
    std::vector<std::string> items;
};
} // namespace

static RefList RefRead(const std::uint8_t* data, std::size_t size)
{
    RefList list{false, 0, {}};
    // A UTF-8 byte-order mark at the very start is skipped; a first byte
    // that begins one and is not one leaves the list without a count.
    std::size_t from = 0;
    if (size > 0 && data[0] == 0xEF) {
        if (size < 3 || data[1] != 0xBB || data[2] != 0xBF) {
            return list;
        }
        from = 3;
    }
    std::string text;
    for (std::size_t i = from; i < size && data[i] != 0x1A; ++i) {
        if (data[i] != '\r') {
            text.push_back(static_cast<char>(data[i]));
        }
    }
    std::size_t at = 0;
    while (at < text.size() && IsSpace(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    if (at == text.size() || !IsDigit(text[at])) {
        return list;
    }
    std::uint64_t value = 0;
    for (; at < text.size() && IsDigit(text[at]); ++at) {
        value = value < 1000000 ? value * 10 + static_cast<std::uint64_t>(text[at] - '0') : value;
    }
    if (value > 32767 || (negative && value != 0)) {
        return list;
    }
    list.countRead = true;
    list.count = static_cast<std::int16_t>(value);
    while (at < text.size()) {
        while (at < text.size() && IsSpace(text[at])) {
            ++at;
        }
        const std::size_t start = at;
        while (at < text.size() && !IsSpace(text[at])) {
            ++at;
        }
        if (at > start) {
            list.items.push_back(text.substr(start, at - start));
        }
    }
    return list;
}

// Reads the whole list with a buffer of `size` bytes: the builder's own,
// the 13 bytes of a name field, and the least there can be.
static void ReadWith(const std::uint8_t* data, std::size_t length, const RefList& want,
                     std::size_t size)
{
    std::FILE* list = OpenInput(data, length);
    std::int16_t count = -1;
    const bool read = ReadListCount(list, &count);
    Expect(read == want.countRead, "the count was taken or refused wrongly");
    if (read) {
        Expect(count == want.count, "the count was read wrong");
        std::vector<char> buffer(size + 1, '\x55');
        std::size_t items = 0;
        std::size_t got = 0;
        while (ReadListItem(list, buffer.data(), size, &got)) {
            Expect(items < want.items.size(), "an item that the text does not hold");
            const std::string& item = want.items[items];
            Expect(got == item.size(), "an item's length was read wrong");
            const std::string cut = item.substr(0, size - 1);
            Expect(std::string(buffer.data(), cut.size()) == cut && buffer[cut.size()] == '\0',
                   "an item was not cut to its buffer and terminated");
            Expect(buffer[size] == '\x55', "an item was written past its buffer");
            ++items;
        }
        Expect(items == want.items.size(), "the list ended before its last item");
    }
    static_cast<void>(std::fclose(list));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const RefList want = RefRead(data, size);
    for (const std::size_t buffer : {256U, 13U, 1U}) {
        ReadWith(data, size, want, buffer);
    }
    return 0;
}
