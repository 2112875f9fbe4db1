// Building archives and replacing members in place, on the core's writing
// calls (orvik/writer.h), with the progress lines and fatal reports of the
// programs. Files named in a name list and replacement files are read from
// the current directory; every failure is a fatal report.
#pragma once

// Overwrites the bytes of the first member named exactly `fileName` in the
// existing archive `archivePath` with those of the file of that name, which
// must have the member's length. The directory is not touched. Does not
// return on failure; the archive is then unchanged unless a write failed.
void FindAndPack(const char* archivePath, const char* fileName);

// Builds the archive `archivePath` from the name list `listPath` and the
// files it names, with one progress line per file; the old archive, if any,
// is replaced only once the new one is complete and on disk, and stays
// exactly as it was otherwise. Does not return on failure.
void CreateArchive(const char* archivePath, const char* listPath);
