// The progress lines the commands print on standard output, one per member:
// "VERB %13s ... " before its work, then "DONE" or the ERROR text that
// completes the line.
#pragma once

#include <cstdint>
#include <cstdio>

#include "orvik/progress.h"
#include "orvik/reader.h"

// Prints "VERB %13s ... " with `name` right-aligned in 13 columns, each
// control byte shown as "?".
void PrintProgress(const char* verb, const char* name);

// Completes a progress line: "DONE" and a line end.
void PrintDone();

// The percentage of one long copy, shown only when standard output is a
// terminal: once a copy has run for half a second, how far it has come
// follows the progress text already written, redrawn at most ten times a
// second, where the terminal's row has room for it before its last columns
// (at its width of the moment, so a resize is followed). It is erased by
// End, by the destructor, by the Begin of any copy, and before any text
// WriteStdout writes, so a fatal report needs no call and the screen ends up
// holding exactly the text written; a pipe or a file never receives a byte
// of it. A signal that ends the process while it is on screen (on Windows:
// Ctrl-C, Ctrl-Break or the console window's closing) erases it first. One
// copy at a time: the console keeps a record of the one on screen.
class Percentage {
  public:
    Percentage() = default;
    ~Percentage();
    Percentage(const Percentage&) = delete;
    Percentage& operator=(const Percentage&) = delete;

    // Starts a copy of `total` bytes, ending any copy still under way.
    void Begin(std::int64_t total);

    // Counts `count` more bytes of the copy as done and redraws the
    // percentage when it is due. Off a terminal it returns at once.
    void Advance(std::int64_t count);

    // Ends the copy and erases its percentage if it is on screen.
    void End();

  private:
    void Erase();
    static void EraseShown(void* context);
    // The copy under way; a total of 0 when there is none, or no terminal.
    std::int64_t total_ = 0;
    std::int64_t done_ = 0;
    std::int64_t start_ = 0;
    // When the percentage was last drawn or found not to fit, 0 before.
    std::int64_t drawn_ = 0;
    // The percentage on screen, -1 when none is.
    int shown_ = -1;
};

// The note of a wait for the archive's lock, which another program holds,
// shown only when standard output is a terminal: "Waiting for PATH, in use
// by another program ... " where the console text has reached ("Waiting for
// another program ... " where the path would not fit or holds a letter the
// terminal may draw at another width; nothing where neither fits), once per
// wait. It is erased as the percentage is: by the destructor (so that an
// open's note goes once the lock is taken), by the Begin of any copy, before
// any text WriteStdout writes, and by a signal that ends the process.
class WaitNote {
  public:
    WaitNote() : progress_{Report, this}
    {
    }
    ~WaitNote();
    WaitNote(const WaitNote&) = delete;
    WaitNote& operator=(const WaitNote&) = delete;

    // The progress of a core call that only opens an archive, told of its wait.
    const orvik::Progress* Get() const
    {
        return &progress_;
    }

    // Shows the note of the wait for `path`, unless it is on screen already.
    void Show(const char* path);

  private:
    void Erase();
    static void EraseShown(void* context);
    static bool Report(void* context, const orvik::ProgressEvent& event);
    orvik::Progress progress_;
    // The columns of the note on screen, 0 when none is.
    int shown_ = 0;
};

// Opens `archive` at `path` for a run that reads it: a wait for the lock
// shows its note, erased once the lock is taken. Ends the run on failure.
void MustOpenShowingWait(const char* path, orvik::Archive* archive);

// The percentage of the long copies a core call makes, fed by the events of
// its progress callback: one object per call that reports, since the events
// count bytes done and the percentage counts bytes added; a wait for the
// archive's lock shows its note.
class PercentageFeed {
  public:
    PercentageFeed() : progress_{Report, this}
    {
    }
    PercentageFeed(const PercentageFeed&) = delete;
    PercentageFeed& operator=(const PercentageFeed&) = delete;
    const orvik::Progress* Get() const
    {
        return &progress_;
    }

  private:
    static bool Report(void* context, const orvik::ProgressEvent& event);
    orvik::Progress progress_;
    // The callback changes them through the pointer the core holds, also
    // for a feed declared const.
    mutable Percentage percentage_;
    mutable WaitNote note_;
    mutable std::int64_t done_ = 0;
};
