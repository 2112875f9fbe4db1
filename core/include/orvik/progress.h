// How a long operation tells the host how far it has come, and how the host
// asks it to stop: through a callback the host passes, never through output.
#pragma once

#include <cstdint>

namespace orvik {

// What an event tells: a member's bytes begin, more of them are done, or
// all of them are; or the call waits for the archive's lock, which another
// run holds (told when the wait begins and each time a signal whose handler
// returned wakes it, so that a host whose handler only notes the signal can
// ask the call to stop there; never told for a lock that is free). A wait's
// member is the archive's path, its counts 0, and its action kExtract for a
// call that reads the archive, kUpdate for one that changes it. A call
// that writes a new archive (BuildArchive, UpdateArchive, DeleteMembers,
// ChangeArchive) tells first, once it holds the lock and has checked everything, before
// any member's event, what it will write (kPlan): the bytes of all the new
// archive's members in `total`, those of them it keeps from the old archive
// in `done`, its member the archive's path and its action kUpdate. A host
// ignores a step it does not know.
enum class Step { kBegin, kBytes, kEnd, kWait, kPlan };

// What is being done with the member: extracted (or read), checked, added
// to an archive being built or updated, put in place of the member of its
// name, dropped from the archive, or copied over unchanged from the old
// archive, in a rewrite (a stretch of kept members whose bytes follow on
// from each other is one event, named after its first member). A dropped
// member has no bytes: kBegin and kEnd with a total of 0.
enum class Action { kExtract, kCheck, kAdd, kUpdate, kDelete, kKeep };

struct ProgressEvent {
    Step step;
    // The member whose bytes these are.
    const char* member;
    // Bytes of the member done so far, and its length.
    std::int64_t done;
    std::int64_t total;
    Action action;
};

// The host's callback and its context. `report` returns false to ask the
// operation to stop: it then returns kStopped, and leaves behind no file it
// was writing. It may instead throw: the call is then told nothing more,
// leaves every file as a false answer at that event would (the bytes
// ReplaceMember wrote stay, as after a stop), closes what it opened, lets
// its lock go, and hands the exception on to its caller unchanged.
struct Progress {
    bool (*report)(void* context, const ProgressEvent& event);
    void* context;
};

} // namespace orvik
