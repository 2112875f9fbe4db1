// What the writing calls share: the plan of a new archive, made and checked
// before anything is written, apart from the files it is written to; not
// installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "files.h"
#include "orvik/format.h"
#include "orvik/writer.h"

namespace orvik {

// Where the bytes of an entry of the new archive come from: the old
// archive, the member's file or memory, or nowhere, for an entry dropped
// from it.
enum class Source { kKept, kFile, kMemory, kDropped };

// One entry of the old archive or the new one's directory, and what is done
// with it.
struct Planned {
    DirectoryEntry entry;   // as it will be written; LayOut sets the offset
    std::int32_t oldOffset; // where a kept member's bytes are in the old archive
    Source source;
    Action action;              // kKeep for a kept entry, else what its progress says
    const MemberSource* member; // the bytes of a kFile or kMemory entry
};

// The length of `member`'s bytes, and its file's identity in `id` (invalid
// for bytes in memory). A file that is not there or not a regular file is
// kOpen with its path, one that cannot be measured kRead with it; a length a
// size field cannot hold is kPack with the member's name.
[[nodiscard]] bool MeasureMember(const MemberSource& member, std::int64_t* size, FileId* id,
                                 Error* error);

// The plan of an archive built from the `count` `members`, laid out back to
// back after the directory, checked as BuildArchive checks them, member by
// member in order; `built` holds the `builtCount` files that may not be
// packed (the new archive and the one it replaces).
[[nodiscard]] bool PlanBuild(const MemberSource* members, std::size_t count, const FileId* built,
                             std::size_t builtCount, std::vector<Planned>* plan, Error* error);

// The plan of the old archive's `entries` updated with the `count`
// `members`, then without the first entry of each of the `nameCount`
// `names`, checked as ChangeArchive checks them; `self` is the old archive,
// no file to pack. Offsets are left to LayOut.
[[nodiscard]] bool PlanChange(const std::vector<DirectoryEntry>& entries,
                              const MemberSource* members, std::size_t count, FileId self,
                              const char* const* names, std::size_t nameCount,
                              std::vector<Planned>* plan, Error* error);

// PlanChange with no names: the plan of UpdateArchive.
[[nodiscard]] bool PlanUpdate(const std::vector<DirectoryEntry>& entries,
                              const MemberSource* members, std::size_t count, FileId self,
                              std::vector<Planned>* plan, Error* error);

// Lays a rewrite's plan out back to back after its directory, of `*count`
// entries, and checks that it can be written whole: every kept member's
// bytes inside the old archive of `length` bytes (else kRead with its name),
// every offset within its field (else kPack with the name).
[[nodiscard]] bool LayOut(std::vector<Planned>* plan, std::int64_t length, std::int16_t* count,
                          Error* error);

// Writes exactly `size` bytes of `member` (measured as MeasureMember
// measures it) at `position` of `out`, straight to the file: its file's
// first `size` bytes, whatever it holds by now, or its memory. A file that
// cannot be opened is kOpen with its path, one that ends early or cannot be
// read kRead with it; a failed write is kWrite with `outPath`.
[[nodiscard]] bool WriteMemberAt(const MemberSource& member, std::int64_t size, std::FILE* out,
                                 std::int64_t position, const char* outPath, Error* error);

} // namespace orvik
