// Between the shared percentage of a long copy and each platform's console;
// not part of the installed interface.
#pragma once

#include <cstdint>

// Lets the percentage of long copies be shown. PrepareProcess calls it when
// standard output is a terminal; until then no percentage is ever drawn.
void EnableCopyProgress();

// Erases the percentage on screen, if one is. WriteStdout calls it before
// any text, so that the text lands where it would have without it.
void EraseCopyProgress();

// Milliseconds from a clock that never goes back.
std::int64_t GetMonotonicMilliseconds();

// Writes `text` to the terminal as it is, past WriteStdout and without
// erasing anything.
void WriteTerminalText(const char* text);
