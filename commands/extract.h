// The extraction and listing commands. Members become files of their own
// names in the current directory; every failure is a fatal report.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform.h"

// Extracts every member and writes the name list to `reportPath` ("/a").
// Does not return on failure.
void UnpackReport(const char* archivePath, const char* reportPath);

// Extracts every member ("/n"). Does not return on failure.
void Unpack(const char* archivePath);

// Extracts the first member named exactly `memberName` ("/s", once per
// name). Does not return on failure, a missing member included.
void FindAndExtract(const char* archivePath, const char* memberName);

// Writes the name list of the archive to `listPath` without extracting
// anything ("/l"). Does not return on failure.
void WriteNameList(const char* archivePath, const char* listPath);

// Copies `size` bytes at `offset` of `archive` into the file `outName` in the
// current directory; the archive's position stays where it was. The file is
// refused when it is one of `keep`: the archive itself, the report (an
// invalid FileId when there is none) and the file standard output goes to.
// Does not return on failure.
void UnpackFile(std::FILE* archive, const char* outName, std::int32_t size, std::int32_t offset,
                const FileId (&keep)[3]);
