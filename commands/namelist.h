// Name lists, the text files the programs write of an archive's names and
// build archives from. Each call that can fail fills the caller's Error,
// which may be nullptr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "orvik/error.h"

// Opens the list `path` in binary mode for reading, or creates or truncates
// it for writing; nullptr and kOpen with the path as given on failure.
[[nodiscard]] std::FILE* OpenListToRead(const char* path, orvik::Error* error);
[[nodiscard]] std::FILE* OpenListToWrite(const char* path, orvik::Error* error);

// Flushes and closes the written `list`; a failure of either is kWrite with
// `listPath`. The stream is closed either way.
[[nodiscard]] bool CloseListFile(std::FILE* list, const char* listPath, orvik::Error* error);

// Name lists, written: the count in decimal on the first line, then one
// line per name, each control byte written as "?" so that a name holding a
// line end is still one line. Every line ends in CR LF wherever the list is
// written, since it is a stored format that the builder reads back. A
// failure is kWrite with `listPath`.
[[nodiscard]] bool WriteListCount(std::FILE* list, std::int16_t count, const char* listPath,
                                  orvik::Error* error);
[[nodiscard]] bool WriteListName(std::FILE* list, const char* name, const char* listPath,
                                 orvik::Error* error);

// Name lists, read as text: any run of blanks, tabs, line feeds, vertical
// tabs or form feeds separates two items, every CR byte is dropped (so CR LF
// and LF line ends read alike) and a Ctrl-Z byte ends the list.

// Reads the count that begins a list as "%d " does, after a UTF-8
// byte-order mark if the list starts with one: white space, an optional
// sign, decimal digits, then any white space; what follows the digits
// without white space begins the first name. False when no number can be
// read or it lies outside 0 to 32767.
[[nodiscard]] bool ReadListCount(std::FILE* list, std::int16_t* count);

// Reads the next item into `buffer` of `size` bytes (at least 1), cut to
// size - 1 bytes and terminated, and sets `length` to the item's whole
// length, NUL bytes included. False when the list holds no further item or
// cannot be read.
[[nodiscard]] bool ReadListItem(std::FILE* list, char* buffer, std::size_t size,
                                std::size_t* length);
