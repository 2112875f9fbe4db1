// Between the two halves of the Windows platform: the bytes of names and
// console text as wide strings; not part of the installed interface.
#pragma once

#include <cstddef>
#include <string>

// Unicode of the CP437 bytes 0x80 to 0xFF; the bytes below are ASCII.
extern const wchar_t kCp437High[128];

// True for text of `length` bytes that is valid UTF-8 and holds a byte
// beyond ASCII: it is read as UTF-8, anything else as CP437.
bool IsUtf8BeyondAscii(const char* text, std::size_t length);

// `text` as a wide string, by the rule above.
std::wstring WideOf(const char* text);
