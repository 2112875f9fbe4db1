// Looking inside an archive, checking it, and changing its members' lengths
// and number. Files named for an update are read from the current directory;
// every failure is a fatal report.
#pragma once

// Prints the directory of the archive `archivePath` ("/v"): a header line,
// one line per entry in directory order with its recorded size, offset and
// name, then a line with the number of entries, the sum of their sizes and
// the archive's length. Reads only the count and the directory. Does not
// return on failure.
void ViewArchive(const char* archivePath);

// Checks every entry of the archive `archivePath` and reads every member's
// bytes once ("/t"), printing "OK" or the entry's first problem on one line
// per entry, then a line with the number of problems and of the bytes that
// belong to no entry. Returns the number of problems. Does not return on
// failure (an archive that cannot be opened, or whose directory is cut).
int TestArchive(const char* archivePath);

// Rewrites the archive `archivePath` whole ("/u"): the file of each of the
// `count` `names` replaces the bytes of the first entry of that name,
// whatever its length, or is added as a new last entry; a name given twice
// counts once. Every other entry keeps its fields but its offset, and the
// members are laid out back to back in directory order. The archive is
// replaced only once the new one is complete and on disk. Does not return
// on failure; the archive is then exactly as it was.
void UpdateMembers(const char* archivePath, const char* const* names, int count);

// Rewrites the archive `archivePath` whole without the first entry of each
// of the `count` `names` ("/d"), as UpdateMembers does. A name the archive
// lacks is ExitCantOpen(name). Does not return on failure; the archive is then
// exactly as it was.
void DeleteMembers(const char* archivePath, const char* const* names, int count);
