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

// The columns left on the terminal's row after the console text WriteStdout
// has written: the terminal's width, read anew at each call so that a resize
// is followed, less the column that text has reached. 0 when that cannot be
// told: no width known, a byte on the row whose width is the terminal's to
// decide, or the cursor waiting at the right edge to wrap.
int GetConsoleRoom();

// Tells the platform that the percentage is about to be drawn where the
// console text has reached (true), or that it has been erased (false), so
// that a process ended by a signal, or on Windows by a console event, erases
// it before it ends.
void MarkCopyProgress(bool drawn);
