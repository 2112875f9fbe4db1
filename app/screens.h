// The screens every program of the project shows (banner, separator, usage
// screen and footer) and the dispatcher that runs a program's command line
// over its option table between them.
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

// One row of a program's option table: the option word, compared exactly,
// how many arguments may follow it, and the command it runs.
struct Option {
    const char* word;
    int minArgs;
    int maxArgs; // -1: any number, the extra ones ignored
    void (*run)(const char* archive, char* const* args, int count);
};

// The whole run of a program: banner, then the row of `options` that the
// option word names, then separator and footer; any other command line gets
// the usage screen. Ends the process; never returns.
[[noreturn]] void RunCommandLine(int argc, char** argv, const Option* options,
                                 std::size_t optionCount, const char* const* usage,
                                 std::size_t usageLines);
