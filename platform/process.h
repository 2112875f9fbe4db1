// The console and the process, which only the programs use: console text,
// the terminal the percentage of a long copy is drawn on (console.h), the
// end of a run and the signal handlers that clean up after it. One source
// file per platform implements it, and process_shared.cpp what is the same
// on all of them.
#pragma once

// Readies the process for a run: a closed standard stream is held open so
// that no file the run opens takes its place, a file-size limit or a closed
// pipe makes a write fail instead of killing the process, and standard output
// writes through at once when it is a terminal, so progress text is on screen
// while the work it announces is done.
void PrepareProcess();

// The command-line arguments as the byte strings the program works with.
// POSIX hands them over unchanged. Windows takes them from the wide command
// line, in CP437 (the code page of the names in archives) when every
// character has a CP437 byte, else in UTF-8. Updates `argc` to match.
char** GetArguments(int* argc, char** argv);

// Clears the terminal and puts the cursor at the top left. Acts on the
// terminal itself, never on standard output; does nothing when there is none.
void ClearConsole();

// Writes console text to standard output, a terminal or not; '\n' becomes
// the platform's own line end. Failures show in the final check of
// EndProcess.
void WriteStdout(const char* text);

// Exit statuses: the run finished, an "ERROR:" line ended it (or standard
// output could not be written), or the usage screen did.
constexpr int kExitFinished = 0;
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// Handlers of every signal GetCleanupSignals names, but those ignored by
// whoever started the process (nohup), and on Windows of Ctrl-C, Ctrl-Break
// and the console window's closing: each erases the percentage on screen,
// removes the pending replacement, then ends the process as the signal or
// event would have; but once a replacement is renamed over its target the
// change is made, and the run goes on to report it and ends as finished
// (a fault still ends it). Installed for the rest of the run; the programs
// call it before they draw a percentage or create a replacement.
void InstallCleanupHandlers();

// Ends the process with `status`, which becomes kExitError when standard
// output could not be written in full at any time during the run, after
// removing any pending replacement. Never returns.
[[noreturn]] void EndProcess(int status);
