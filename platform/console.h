// Between the percentage of a long copy, an object of the programs' layer
// (commands/progress.h), and each platform's console; not part of the
// installed interface.
#pragma once

#include <cstdint>

// True once PrepareProcess has found standard output to be a terminal: only
// there is a percentage ever drawn.
bool IsTerminalOutput();

// A percentage, or the note of a wait for a lock, drawn on the terminal, as
// the console knows it: the call that erases it, the object it erases, and
// the columns it takes on its row.
struct ShownPercentage {
    void (*erase)(void* context);
    void* context;
    int columns;
};

// Registers `shown` as the percentage about to be drawn where the console
// text has reached, or, with nullptr, that none is on screen any more.
// WriteStdout erases the one registered before any text, so that the text
// lands where it would have without it, and a process ended by a signal (on
// Windows: by a console event) erases it before it ends. It is the one
// record of a percentage kept at file scope, since a signal handler takes
// no argument and WriteStdout is called by whoever prints.
void MarkCopyProgress(const ShownPercentage* shown);

// Erases the percentage registered, if one is.
void EraseShownPercentage();

// Each platform's half of MarkCopyProgress: where the percentage about to be
// drawn begins and the `columns` it takes, or (0) that none is on screen,
// for the handler of a signal or console event to erase it.
void MarkProgressPosition(int columns);

// Milliseconds from a clock that never goes back.
std::int64_t GetMonotonicMilliseconds();

// Writes `text`, a drawing of the percentage or its erasure, to the terminal
// as it is, past WriteStdout and without erasing anything, and records
// `shown`, the percentage's text on screen after it ("" once erased): on
// POSIX a stop from the terminal (Ctrl-Z) erases the percentage before the
// process stops and draws `shown` again where the cursor is when it goes on.
void WriteTerminalText(const char* text, const char* shown);

// The columns left on the terminal's row after the console text WriteStdout
// has written: the terminal's width, read anew at each call so that a resize
// is followed, less the column that text has reached. 0 when that cannot be
// told: no width known, a byte on the row whose width is the terminal's to
// decide, or the cursor waiting at the right edge to wrap.
int GetConsoleRoom();
