// The screens every program of the project shows: banner, separator, usage
// screen and footer.
#pragma once

#include <cstddef>

// The title shown in the banner and the footer.
extern const char* const kTitle;

// Clears the screen, prints the four banner rows with `title` in row 2, then
// the separator.
void PrintHeader(const char* title);

// Prints the separator: 78 "-".
void PrintLine();

// Prints the footer and the empty line that closes the output.
void PrintFooter();

// Prints each of the `count` usage lines padded with blanks to 79 columns,
// then ends the process with the usage status. Never returns.
[[noreturn]] void PrintUsage(const char* const* lines, std::size_t count);
