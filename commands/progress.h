// The progress lines the commands print on standard output, one per member:
// "VERB %13s ... " before its work, then "DONE" or the ERROR text that
// completes the line.
#pragma once

// Prints "VERB %13s ... " with `name` right-aligned in 13 columns, each
// control byte shown as "?".
void PrintProgress(const char* verb, const char* name);

// Completes a progress line: "DONE" and a line end.
void PrintDone();
