// The plans of new archives: which entries they hold, where their bytes
// come from and where they go, checked whole before anything is written.
#include <cstring>

#include "fail.h"
#include "internal.h"
#include "names.h"
#include "orvik/reader.h"
#include "writing.h"

namespace orvik {

bool IsBuildableName(const char* name)
{
    // At most 12 bytes (an 8.3 name), which always leaves the field a
    // terminating NUL, and a name extraction could write back.
    return std::strlen(name) < static_cast<std::size_t>(kNameFieldSize) && IsPlainFileName(name);
}

bool MeasureMember(const MemberSource& member, std::int64_t* size, FileId* id, Error* error)
{
    *id = FileId{0, 0, false};
    if (member.path == nullptr) {
        *size = member.size > static_cast<std::size_t>(kMaxFieldValue)
                    ? kMaxFieldValue + 1
                    : static_cast<std::int64_t>(member.size);
    } else if (!GetFileSize(member.path, size, error, id)) {
        return false;
    }
    return *size <= kMaxFieldValue || Fail(error, ErrorKind::kPack, member.name);
}

// Gives the entry `p` the member's bytes, of `size`, done as `action`.
static void TakeBytes(Planned* p, const MemberSource& member, std::int64_t size, Action action)
{
    p->entry.sizeCopy = static_cast<std::int32_t>(size);
    p->entry.size = p->entry.sizeCopy;
    p->source = member.path == nullptr ? Source::kMemory : Source::kFile;
    p->action = action;
    p->member = &member;
}

// A new entry of the member's name and `size`, its bytes from the member.
static Planned PlanMember(const MemberSource& member, std::int64_t size, Action action)
{
    Planned p{};
    p.entry.tag = kEntryTag;
    std::memcpy(p.entry.name, member.name, std::strlen(member.name) + 1);
    TakeBytes(&p, member, size, action);
    return p;
}

bool PlanBuild(const MemberSource* members, std::size_t count, const FileId* built,
               std::size_t builtCount, std::vector<Planned>* plan, Error* error)
{
    plan->clear();
    std::int64_t next = DirectoryEnd(static_cast<std::int64_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const MemberSource& m = members[i];
        // The name is checked before it is used as a path at all, and the
        // place of the member before its file is measured.
        if (i >= static_cast<std::size_t>(kMaxEntryCount) || !IsBuildableName(m.name) ||
            next > kMaxFieldValue) {
            return Fail(error, ErrorKind::kPack, m.name);
        }
        std::int64_t size = 0;
        FileId id{0, 0, false};
        if (!MeasureMember(m, &size, &id, error)) {
            return false;
        }
        if (IsOneOfFiles(id, built, builtCount)) {
            return Fail(error, ErrorKind::kPack, m.name);
        }
        plan->push_back(PlanMember(m, size, Action::kAdd));
        plan->back().entry.offset = static_cast<std::int32_t>(next);
        next += size;
    }
    return true;
}

// The old directory as the plan of an archive that changes nothing.
static void PlanFrom(const std::vector<DirectoryEntry>& entries, std::vector<Planned>* plan)
{
    plan->clear();
    plan->reserve(entries.size());
    for (const DirectoryEntry& e : entries) {
        plan->push_back({e, e.offset, Source::kKept, Action::kKeep, nullptr});
    }
}

// For each of the `count` names `nameOf` gives, true when it was given
// before: it counts once.
template <typename NameOf> static std::vector<bool> GivenBefore(std::size_t count, NameOf nameOf)
{
    const std::vector<int> first = FindRepeats(count, nameOf);
    std::vector<bool> given(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        given[i] = first[i] >= 0;
    }
    return given;
}

// The first `count` entries of the plan by name, the first entry of each
// name only, for FindPlanned.
static std::vector<int> IndexByName(const std::vector<Planned>& plan, std::size_t count)
{
    return IndexFirstOfEachName<int>(
        count, [&plan](int i) { return plan[static_cast<std::size_t>(i)].entry.name; });
}

// The first entry of the indexed part of the plan named exactly `name`, or
// nullptr.
static Planned* FindPlanned(std::vector<Planned>* plan, const std::vector<int>& index,
                            const char* name)
{
    const long at = LookUpIndexed(
        index, name, [plan](int i) { return (*plan)[static_cast<std::size_t>(i)].entry.name; });
    return at < 0 ? nullptr : &(*plan)[static_cast<std::size_t>(at)];
}

// Adds the `count` `members` to the old archive's plan, whose old entries
// are indexed in `index`, as UpdateArchive adds them: a new entry is
// refused (kPack with its name) once the plan holds kMaxEntryCount + `room`.
static bool AddMembers(const MemberSource* members, std::size_t count, FileId self,
                       const std::vector<int>& index, std::size_t room, std::vector<Planned>* plan,
                       Error* error)
{
    const std::vector<bool> given =
        GivenBefore(count, [members](int i) { return members[i].name; });
    for (std::size_t i = 0; i < count; ++i) {
        const MemberSource& m = members[i];
        if (given[i]) {
            continue;
        }
        // The rules of a build; the archive itself is no file to pack: it is
        // about to be replaced.
        if (!IsBuildableName(m.name)) {
            return Fail(error, ErrorKind::kPack, m.name);
        }
        std::int64_t size = 0;
        FileId id{0, 0, false};
        if (!MeasureMember(m, &size, &id, error)) {
            return false;
        }
        if (SameFile(id, self)) {
            return Fail(error, ErrorKind::kPack, m.name);
        }
        Planned* found = FindPlanned(plan, index, m.name);
        if (found == nullptr) {
            if (plan->size() >= static_cast<std::size_t>(kMaxEntryCount) + room) {
                return Fail(error, ErrorKind::kPack, m.name);
            }
            plan->push_back(PlanMember(m, size, Action::kAdd));
            continue;
        }
        TakeBytes(found, m, size, Action::kUpdate);
    }
    return true;
}

// Drops from the plan the first entry of each of the `count` `names`, found
// in `index`; a name none holds is kOpen with it.
static bool DropNames(const char* const* names, std::size_t count, const std::vector<int>& index,
                      std::vector<Planned>* plan, Error* error)
{
    const std::vector<bool> given = GivenBefore(count, [names](int i) { return names[i]; });
    for (std::size_t i = 0; i < count; ++i) {
        if (given[i]) {
            continue;
        }
        Planned* found = FindPlanned(plan, index, names[i]);
        if (found == nullptr) {
            return Fail(error, ErrorKind::kOpen, names[i]);
        }
        found->source = Source::kDropped;
        found->action = Action::kDelete;
    }
    return true;
}

// How many of the `count` `names` (each counted once) the updated archive
// holds: an old entry of the index, or one of the `memberCount` `members`
// added. These are the entries a change is sure to drop.
static std::size_t CountHeld(const char* const* names, std::size_t count,
                             const MemberSource* members, std::size_t memberCount,
                             const std::vector<int>& index, std::vector<Planned>* plan)
{
    const std::vector<bool> given = GivenBefore(count, [names](int i) { return names[i]; });
    const auto memberName = [members](int i) { return members[i].name; };
    const std::vector<int> added = IndexFirstOfEachName<int>(memberCount, memberName);
    std::size_t held = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool holds = FindPlanned(plan, index, names[i]) != nullptr ||
                           LookUpIndexed(added, names[i], memberName) >= 0;
        held += !given[i] && holds ? 1U : 0U;
    }
    return held;
}

bool PlanChange(const std::vector<DirectoryEntry>& entries, const MemberSource* members,
                std::size_t count, FileId self, const char* const* names, std::size_t nameCount,
                std::vector<Planned>* plan, Error* error)
{
    PlanFrom(entries, plan);
    const std::vector<int> old = IndexByName(*plan, entries.size());
    // An entry it drops leaves room for one it adds, even for one it adds
    // only to drop: the limit is the new archive's.
    const std::size_t room =
        nameCount == 0 ? 0 : CountHeld(names, nameCount, members, count, old, plan);
    if (!AddMembers(members, count, self, old, room, plan, error)) {
        return false;
    }
    return nameCount == 0 ||
           DropNames(names, nameCount, IndexByName(*plan, plan->size()), plan, error);
}

bool PlanUpdate(const std::vector<DirectoryEntry>& entries, const MemberSource* members,
                std::size_t count, FileId self, std::vector<Planned>* plan, Error* error)
{
    return PlanChange(entries, members, count, self, nullptr, 0, plan, error);
}

bool LayOut(std::vector<Planned>* plan, std::int64_t length, std::int16_t* count, Error* error)
{
    std::size_t kept = 0;
    for (const Planned& p : *plan) {
        if (p.source == Source::kKept) {
            // Bytes in the directory are copied as they are.
            const Bounds bounds = CheckBounds(p.entry, 0, length);
            if (bounds == Bounds::kNegative || bounds == Bounds::kPastEnd) {
                return Fail(error, ErrorKind::kRead, p.entry.name);
            }
        }
        kept += p.source == Source::kDropped ? 0U : 1U;
    }
    std::int64_t next = DirectoryEnd(static_cast<std::int64_t>(kept));
    for (Planned& p : *plan) {
        if (p.source == Source::kDropped) {
            continue;
        }
        if (next > kMaxFieldValue) {
            return Fail(error, ErrorKind::kPack, p.entry.name);
        }
        p.entry.offset = static_cast<std::int32_t>(next);
        next += p.entry.size;
    }
    *count = static_cast<std::int16_t>(kept);
    return true;
}

} // namespace orvik
