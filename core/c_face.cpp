// The C interface: each call checks what C can get wrong (a NULL handle, an
// index past the count), hands the rest to the C++ call that holds the
// rule, and turns its Error, or an exception of the allocations, into a
// code. Nothing below may throw past a call; only the forced unwind of a
// thread that a host's callback ends (pthread_exit) goes through.
#include "orvik/orvik.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "orvik/check.h"
#include "orvik/error.h"
#include "orvik/format.h"
#include "orvik/reader.h"
#include "orvik/version.h"
#include "orvik/writer.h"
#include "unwind.h"

// The host's error object, reused from call to call. Report overwrites its four fields on a
// failure, while a call that succeeds leaves them as they were, so the returned code, not this
// object, tells whether a call worked.
struct orvik_error {
    int kind = ORVIK_OK;
    std::string subject;
    int systemError = 0;
    // Built when the failure is reported, so that reading it later allocates nothing; it is empty
    // before the first failure and when there was no memory to write it.
    std::string message;
};

// The handle owns the C++ archive and a copy of the host's reader. For an archive opened over a
// reader, the core's callbacks hold this object's address as their context, so it must stay where
// it was allocated until orvik_close.
struct orvik_archive {
    orvik::Archive archive;
    // The host's reader, for an archive opened over one.
    orvik_reader host{nullptr, nullptr, nullptr};
};

// The result of one check, kept apart from the archive's handle: the calls that read it take only
// this object, which is why it carries its own copy of the entries.
struct orvik_check {
    orvik::CheckReport report;
    // The entries checked, which the words of the report name.
    std::vector<orvik::DirectoryEntry> entries;
};

// The codes of the kinds, the steps, the actions and the problems are the
// C++ enums' values (a kind's plus one, since 0 is ORVIK_OK).
static_assert(ORVIK_OPEN == static_cast<int>(orvik::ErrorKind::kOpen) + 1 &&
                  ORVIK_READ == static_cast<int>(orvik::ErrorKind::kRead) + 1 &&
                  ORVIK_WRITE == static_cast<int>(orvik::ErrorKind::kWrite) + 1 &&
                  ORVIK_PACK == static_cast<int>(orvik::ErrorKind::kPack) + 1 &&
                  ORVIK_REPLACE == static_cast<int>(orvik::ErrorKind::kReplace) + 1 &&
                  ORVIK_STOPPED == static_cast<int>(orvik::ErrorKind::kStopped) + 1,
              "ORVIK_OPEN to ORVIK_STOPPED follow ErrorKind");
// The steps carry no plus one, unlike the kinds: Relay::Tell casts the C++ value straight to the C
// code, so a reordered enum has to stop the build here rather than send hosts the wrong step.
static_assert(ORVIK_STEP_BEGIN == static_cast<int>(orvik::Step::kBegin) &&
                  ORVIK_STEP_BYTES == static_cast<int>(orvik::Step::kBytes) &&
                  ORVIK_STEP_END == static_cast<int>(orvik::Step::kEnd) &&
                  ORVIK_STEP_WAIT == static_cast<int>(orvik::Step::kWait) &&
                  ORVIK_STEP_PLAN == static_cast<int>(orvik::Step::kPlan),
              "ORVIK_STEP_ follows Step");
// Relay::Tell casts the action in the same direct way, so each new action needs its C code and a
// line here.
static_assert(ORVIK_ACTION_EXTRACT == static_cast<int>(orvik::Action::kExtract) &&
                  ORVIK_ACTION_CHECK == static_cast<int>(orvik::Action::kCheck) &&
                  ORVIK_ACTION_ADD == static_cast<int>(orvik::Action::kAdd) &&
                  ORVIK_ACTION_UPDATE == static_cast<int>(orvik::Action::kUpdate) &&
                  ORVIK_ACTION_DELETE == static_cast<int>(orvik::Action::kDelete) &&
                  ORVIK_ACTION_KEEP == static_cast<int>(orvik::Action::kKeep),
              "ORVIK_ACTION_ follows Action");
// orvik_check_entry casts the problem without an offset, which is right only while these pairs are
// equal.
static_assert(ORVIK_PROBLEM_NONE == static_cast<int>(orvik::Problem::kNone) &&
                  ORVIK_PROBLEM_BAD_NAME == static_cast<int>(orvik::Problem::kBadName) &&
                  ORVIK_PROBLEM_NEGATIVE == static_cast<int>(orvik::Problem::kNegative) &&
                  ORVIK_PROBLEM_PAST_END == static_cast<int>(orvik::Problem::kPastEnd) &&
                  ORVIK_PROBLEM_IN_DIRECTORY == static_cast<int>(orvik::Problem::kInDirectory) &&
                  ORVIK_PROBLEM_REPEATED_NAME == static_cast<int>(orvik::Problem::kRepeatedName) &&
                  ORVIK_PROBLEM_SHARED_BYTES == static_cast<int>(orvik::Problem::kSharedBytes) &&
                  ORVIK_PROBLEM_UNREADABLE == static_cast<int>(orvik::Problem::kUnreadable),
              "ORVIK_PROBLEM_ follows Problem");

// What the message says when there was no memory to write it.
static const char kNoMemoryMessage[] = "can't find memory";

// The verb of "can't %s %s" for `kind`: the programs' for the C++ kinds.
static const char* GetCodeWord(int kind)
{
    // ORVIK_NOMEM and ORVIK_MISUSE exist only in C, so they must be caught before the default,
    // which takes one off the code to get back to an ErrorKind and would make a value of no kind
    // out of them.
    switch (kind) {
    case ORVIK_NOMEM:
        return "find memory for";
    case ORVIK_MISUSE:
        return "call";
    default:
        return orvik::GetKindWord(static_cast<orvik::ErrorKind>(kind - 1));
    }
}

// Fills `error`, when given, and returns `kind`. Out of memory for the
// subject or the message, it keeps the kind it can tell: ORVIK_NOMEM.
static int Report(orvik_error* error, int kind, const char* subject, int systemError) noexcept
{
    // The error object is optional in each call: without one the host still gets the code, and no
    // text is built.
    if (error == nullptr) {
        return kind;
    }
    error->kind = kind;
    error->systemError = systemError;
    // All that allocates stands inside this try, which is what lets the function be noexcept and
    // be called from Guard's own handler. A misuse of orvik_open with EINVAL gives "can't call
    // orvik_open (...)", with the system's text for EINVAL in the parentheses; a systemError of 0
    // leaves the parentheses out.
    try {
        error->subject = subject;
        error->message = std::string("can't ") + GetCodeWord(kind) + " " + subject;
        if (systemError != 0) {
            error->message += " (" + std::generic_category().message(systemError) + ")";
        }
    } catch (...) {
        // The kind first stored is replaced, so that the object and the returned code agree. Both
        // strings are cleared because either may be half done, and the empty message is what
        // orvik_error_message looks for.
        error->kind = ORVIK_NOMEM;
        error->systemError = ENOMEM;
        error->subject.clear();
        error->message.clear();
        return ORVIK_NOMEM;
    }
    return kind;
}

// ORVIK_OK when the C++ call is `done`, else its `failure` as a code.
static int Finish(bool done, const orvik::Error& failure, orvik_error* error)
{
    // Success returns before `failure` or `error` is touched; `failure` has a meaning only when
    // the core's call returned false.
    if (done) {
        return ORVIK_OK;
    }
    // The plus one is the offset the assertions on the kinds prove, and GetCodeWord takes it off
    // again.
    return Report(error, static_cast<int>(failure.kind) + 1, failure.subject.c_str(),
                  failure.systemError);
}

// A call made against its contract, named by `call`.
static int ReportMisuse(orvik_error* error, const char* call, int systemError = EINVAL)
{
    // The errno tells two sorts of misuse apart: EINVAL for a bad argument, ERANGE where a caller
    // found the buffer too small and has already stored the length needed.
    return Report(error, ORVIK_MISUSE, call, systemError);
}

// Runs `body`, the part of a call that allocates: the core throws nothing
// but what its allocations throw, so any exception is memory run out, told
// with `subject`.
// A thread the host's callback ends (pthread_exit) unwinds through it.
template <typename Body> static int Guard(orvik_error* error, const char* subject, Body body)
{
    // A failure the body reports itself comes back as its return value and passes through
    // unchanged; only exceptions are translated here. What the body owns is released by the
    // unwinding before the handler runs.
    try {
        return body();
    } catch (const orvik::ForcedUnwind&) {
        // This handler has to come before the catch-all, which would otherwise swallow the unwind
        // and answer ORVIK_NOMEM for a thread that is ending.
        throw;
    } catch (...) {
        return Report(error, ORVIK_NOMEM, subject, ENOMEM);
    }
}

namespace {
// The host's C callback behind the C++ Progress that the core is told.
class Relay {
  public:
    // The host's struct is copied, so it need not outlive the constructor, and a NULL one becomes
    // a pair of null pointers, which leaves Get a single case to test.
    explicit Relay(const orvik_progress* host)
        : host_(host != nullptr ? *host : orvik_progress{nullptr, nullptr}), progress_{Tell, this}
    {
    }
    // progress_ holds the address of its own Relay as context, so a copy would still call back
    // into the object it was copied from.
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The Progress to pass on, nullptr when the host gave no callback.
    const orvik::Progress* Get() const
    {
        // The pointer leads into this object: the Relay must live until the core's call returns,
        // which is why callers make it a local beside that call.
        return host_.report != nullptr ? &progress_ : nullptr;
    }

  private:
    static bool Tell(void* context, const orvik::ProgressEvent& event)
    {
        // The event handed to the host is a local of this function, so its address is good only
        // until the callback returns; a host that wants the values later must copy them.
        const auto* relay = static_cast<const Relay*>(context);
        const orvik_event told{static_cast<int>(event.step), static_cast<int>(event.action),
                               event.member, event.done, event.total};
        // Any answer but 0 means go on. A 0 becomes false, which the wait for an archive's lock,
        // for one, takes as an order to give up and report kStopped.
        return relay->host_.report(relay->host_.context, &told) != 0;
    }

    orvik_progress host_;
    orvik::Progress progress_;
};
} // namespace

// The entry `index` of `archive`, or nullptr past the count.
static const orvik::DirectoryEntry* GetEntry(const orvik_archive* archive, std::size_t index)
{
    // The NULL test must come first, since the count is read through the handle. The index is
    // unsigned, so a negative number from C arrives as a huge one and is refused by the same
    // comparison; an archive with no entries refuses index 0.
    if (archive == nullptr || index >= archive->archive.GetEntries().size()) {
        return nullptr;
    }
    return &archive->archive.GetEntries()[index];
}

// The C members as the C++ MemberSource; false when one has no name.
static bool GetSources(const orvik_member* members, std::size_t count,
                       std::vector<orvik::MemberSource>* sources)
{
    // This can run out of memory, so the function is called inside Guard. When it returns false
    // the vector may hold the members before the bad one and must not be used.
    sources->reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const orvik_member& m = members[i];
        // A member needs a source only when it has bytes: with a size of 0, both path and bytes
        // may be NULL, while a size of 5 with neither is refused.
        if (m.name == nullptr || (m.path == nullptr && m.bytes == nullptr && m.size > 0)) {
            return false;
        }
        sources->push_back({m.name, m.path, static_cast<const unsigned char*>(m.bytes), m.size});
    }
    return true;
}

// True when the `count` `names` are there, every one of them.
static bool AreNames(const char* const* names, std::size_t count)
{
    // A NULL array is accepted for a count of 0 only, and it is answered here so that no pointer
    // arithmetic is done on it.
    if (names == nullptr) {
        return count == 0;
    }
    // The search is for a NULL among the names: with three names and the second NULL it stops at
    // names + 1, which is not names + 3, so the answer is false. A count of 0 finds nothing and is
    // true.
    return std::find(names, names + count, nullptr) == names + count;
}

// `write(path, sources, count, progress, error)`, a C++ writing call, of
// the C members, for the C call named `call`.
template <typename Write>
static int WriteMembers(Write write, const char* call, const char* archivePath,
                        const orvik_member* members, std::size_t count,
                        const orvik_progress* progress, orvik_error* error)
{
    // `call` is passed in because __func__ here would name this template and not the function the
    // host called. A NULL members array is allowed when the count is 0, and whether an empty list
    // makes sense is left to `write`.
    if (archivePath == nullptr || (members == nullptr && count > 0)) {
        return ReportMisuse(error, call);
    }
    return Guard(error, archivePath, [&]() -> int {
        // The converted members and the Relay both live in this lambda, so they last through
        // `write` and are released on each way out, an exception included.
        std::vector<orvik::MemberSource> sources;
        if (!GetSources(members, count, &sources)) {
            return ReportMisuse(error, call);
        }
        const Relay relay(progress);
        orvik::Error failure;
        const bool done = write(archivePath, sources.data(), sources.size(), relay.Get(), &failure);
        return Finish(done, failure, error);
    });
}

// The host's C reader behind the C++ ByteReader of `archive`.
static int RelayRead(void* context, std::int64_t offset, unsigned char* buffer, std::size_t count,
                     std::size_t* got)
{
    // The context is the handle that orvik_open_reader gave the core. The reader's struct was
    // copied into it, so the host may drop its own struct after opening, but what host.context
    // points to must last as long as the archive is read.
    const orvik_reader& host = static_cast<const orvik_archive*>(context)->host;
    return host.read(host.context, offset, buffer, count, got);
}

static int RelayMeasure(void* context, std::int64_t* length)
{
    const orvik_reader& host = static_cast<const orvik_archive*>(context)->host;
    return host.measure(host.context, length);
}

// Opens a new handle by `open` (a call of the C++ Archive's, told the
// handle), setting `*archive` to it, or to NULL, with the failure told with
// `subject`.
template <typename Open>
static int OpenHandle(orvik_archive** archive, const char* subject, orvik_error* error, Open open)
{
    *archive = nullptr;
    // The new handle belongs to the unique_ptr until opening has succeeded, so a failure or an
    // exception destroys it and the host's pointer keeps the NULL set above. Releasing it only
    // hands over ownership: the object does not move, and addresses taken during opening stay
    // good.
    return Guard(error, subject, [&]() -> int {
        auto opened = std::make_unique<orvik_archive>();
        orvik::Error failure;
        if (!open(opened.get(), &failure)) {
            return Finish(false, failure, error);
        }
        *archive = opened.release();
        return ORVIK_OK;
    });
}

extern "C" {

orvik_error* orvik_error_new(void)
{
    // Out of memory gives NULL instead of an exception. The host can go on with that NULL, since
    // the calls accept it as "no error object" and still return their codes.
    return new (std::nothrow) orvik_error;
}

void orvik_error_free(orvik_error* error)
{
    delete error;
}

int orvik_error_kind(const orvik_error* error)
{
    // Without an object the answer is ORVIK_MISUSE and not ORVIK_OK, so a failed orvik_error_new
    // cannot be read as success.
    return error != nullptr ? error->kind : ORVIK_MISUSE;
}

const char* orvik_error_subject(const orvik_error* error)
{
    // The text belongs to the error object: the pointer is good until the next failure is reported
    // into it or it is freed.
    return error != nullptr ? error->subject.c_str() : "";
}

int orvik_error_errno(const orvik_error* error)
{
    return error != nullptr ? error->systemError : 0;
}

const char* orvik_error_message(const orvik_error* error)
{
    if (error == nullptr) {
        return "";
    }
    // Only Report's failure to allocate leaves this pair. An ORVIK_NOMEM whose message could be
    // written returns that fuller message, and a new object, still ORVIK_OK, returns an empty one.
    if (error->message.empty() && error->kind == ORVIK_NOMEM) {
        return kNoMemoryMessage;
    }
    return error->message.c_str();
}

void orvik_printable_name(const char* name, char* out, size_t capacity)
{
    // The capacity must be at least 1 because MakePrintableName writes a terminating NUL whatever
    // its size argument. A capacity of 5 takes at most 4 bytes of the name, and a tab between "a"
    // and "b" comes out as "a?b".
    if (name != nullptr && out != nullptr && capacity > 0) {
        orvik::MakePrintableName(name, out, capacity);
    }
}

const char* orvik_version(void)
{
    return orvik::GetVersion();
}

int orvik_open(const char* path, const orvik_progress* progress, orvik_archive** archive,
               orvik_error* error)
{
    // A misuse found here returns before OpenHandle runs, so `*archive` keeps whatever the host
    // had in it; it becomes NULL only for failures after this check.
    if (archive == nullptr || path == nullptr) {
        return ReportMisuse(error, __func__);
    }
    return OpenHandle(archive, path, error, [&](orvik_archive* opened, orvik::Error* failure) {
        // The Relay ends with this lambda, so the host's callback and its context are used through
        // it only while the archive is being opened.
        const Relay relay(progress);
        return opened->archive.Open(path, relay.Get(), failure);
    });
}

int orvik_open_memory(const void* bytes, size_t length, const char* name, orvik_archive** archive,
                      orvik_error* error)
{
    // NULL bytes are accepted for a length of 0 only. The name is needed because it is the subject
    // of a failure to allocate the handle.
    if (archive == nullptr || name == nullptr || (bytes == nullptr && length > 0)) {
        return ReportMisuse(error, __func__);
    }
    return OpenHandle(archive, name, error, [&](orvik_archive* opened, orvik::Error* failure) {
        return opened->archive.OpenBytes(static_cast<const unsigned char*>(bytes), length, name,
                                         failure);
    });
}

int orvik_open_reader(const orvik_reader* reader, int64_t length, const char* name,
                      orvik_archive** archive, orvik_error* error)
{
    // A negative length is accepted only with a `measure` to call; with a length of 0 or more,
    // `measure` may be NULL. `read` is needed in either case.
    if (archive == nullptr || name == nullptr || reader == nullptr || reader->read == nullptr ||
        (length < 0 && reader->measure == nullptr)) {
        return ReportMisuse(error, __func__);
    }
    return OpenHandle(archive, name, error, [&](orvik_archive* opened, orvik::Error* failure) {
        // The host's reader must be in the handle before OpenReader is called: RelayRead and
        // RelayMeasure fetch it from there and would find null pointers if opening already used
        // them.
        opened->host = *reader;
        const orvik::ByteReader relay{RelayRead, RelayMeasure, opened};
        return opened->archive.OpenReader(relay, length, name, failure);
    });
}

void orvik_close(orvik_archive* archive)
{
    // Deleting NULL does nothing, so a host may close whatever an open call left it. The names and
    // offsets that orvik_get_entry copied out stay usable afterwards.
    delete archive;
}

size_t orvik_entry_count(const orvik_archive* archive)
{
    // A NULL handle counts as empty, so a loop over the indexes below this count ends at once
    // instead of failing.
    return archive != nullptr ? archive->archive.GetEntries().size() : 0;
}

int64_t orvik_length(const orvik_archive* archive)
{
    return archive != nullptr ? archive->archive.GetLength() : 0;
}

int orvik_get_entry(const orvik_archive* archive, size_t index, orvik_entry* entry,
                    orvik_error* error)
{
    const orvik::DirectoryEntry* found = GetEntry(archive, index);
    if (found == nullptr || entry == nullptr) {
        return ReportMisuse(error, __func__);
    }
    entry->tag = found->tag;
    entry->size_copy = found->sizeCopy;
    entry->size = found->size;
    // The copy below moves the whole array, bytes after the NUL included, and takes its length
    // from the C++ side; a shorter C field would be overrun, so unequal sizes stop the build.
    static_assert(sizeof entry->name == sizeof found->name, "the name field and its NUL");
    std::copy(std::begin(found->name), std::end(found->name), entry->name);
    entry->offset = found->offset;
    return ORVIK_OK;
}

int orvik_find(const orvik_archive* archive, const char* name, size_t* index, orvik_error* error)
{
    if (archive == nullptr || name == nullptr || index == nullptr) {
        return ReportMisuse(error, __func__);
    }
    return Guard(error, name, [&]() -> int {
        orvik::Error failure;
        // The entry found lies in the archive's own vector, so its distance from the first element
        // is its index: the third entry gives 2. `*index` is written only on success.
        const orvik::DirectoryEntry* found = archive->archive.Find(name, &failure);
        if (found == nullptr) {
            return Finish(false, failure, error);
        }
        *index = static_cast<std::size_t>(found - archive->archive.GetEntries().data());
        return ORVIK_OK;
    });
}

int orvik_read_range(const orvik_archive* archive, size_t index, int64_t from, void* buffer,
                     size_t count, orvik_error* error)
{
    const orvik::DirectoryEntry* entry = GetEntry(archive, index);
    if (entry == nullptr || (buffer == nullptr && count > 0)) {
        return ReportMisuse(error, __func__);
    }
    // The entry's name, not the archive's path, is the subject if memory runs out. `from` is not
    // checked here: ReadRange is the one to judge the range against the entry.
    return Guard(error, entry->name, [&]() -> int {
        orvik::Error failure;
        const bool done = archive->archive.ReadRange(
            *entry, from, static_cast<unsigned char*>(buffer), count, &failure);
        return Finish(done, failure, error);
    });
}

int orvik_read_member(const orvik_archive* archive, size_t index, void* buffer, size_t capacity,
                      size_t* length, orvik_error* error)
{
    const orvik::DirectoryEntry* entry = GetEntry(archive, index);
    if (entry == nullptr || length == nullptr || (buffer == nullptr && capacity > 0)) {
        return ReportMisuse(error, __func__);
    }
    // A negative size is ReadRange's to refuse.
    const std::size_t size = entry->size > 0 ? static_cast<std::size_t>(entry->size) : 0;
    *length = size;
    // The length is stored before this test so that one call can ask for it: for a member of 300
    // bytes, a capacity of 100, or NULL with 0, returns ORVIK_MISUSE with ERANGE and 300 in
    // `*length`, and nothing is read. A capacity of exactly 300 is enough, as no NUL is added.
    if (capacity < size) {
        return ReportMisuse(error, __func__, ERANGE);
    }
    // Only `size` bytes are asked for, however large the buffer, so what lies past the member in
    // it stays untouched.
    return orvik_read_range(archive, index, 0, buffer, size, error);
}

int orvik_extract(const orvik_archive* archive, size_t index, const char* directory,
                  const orvik_progress* progress, orvik_error* error)
{
    const orvik::DirectoryEntry* entry = GetEntry(archive, index);
    // Only the handle and the index are checked. A NULL directory is not a misuse here: it reaches
    // ExtractTo as given.
    if (entry == nullptr) {
        return ReportMisuse(error, __func__);
    }
    return Guard(error, entry->name, [&]() -> int {
        const Relay relay(progress);
        orvik::Error failure;
        const bool done = archive->archive.ExtractTo(*entry, directory, relay.Get(), &failure);
        return Finish(done, failure, error);
    });
}

int orvik_check_archive(const orvik_archive* archive, const orvik_progress* progress,
                        orvik_check** check, orvik_error* error)
{
    if (archive == nullptr || check == nullptr) {
        return ReportMisuse(error, __func__);
    }
    *check = nullptr;
    return Guard(error, archive->archive.GetPath().c_str(), [&]() -> int {
        auto made = std::make_unique<orvik_check>();
        const Relay relay(progress);
        orvik::Error failure;
        // A false answer means that no report is handed out. ORVIK_OK, in turn, says nothing of
        // what was found: the host has to ask orvik_check_problems and orvik_check_notes.
        if (!orvik::CheckArchive(archive->archive, &made->report, nullptr, relay.Get(), &failure)) {
            return Finish(false, failure, error);
        }
        // This copy allocates, so it is made while `made` still owns the check: if it throws, the
        // check is destroyed and `*check` stays NULL.
        made->entries = archive->archive.GetEntries();
        *check = made.release();
        return ORVIK_OK;
    });
}

void orvik_check_free(orvik_check* check)
{
    delete check;
}

int orvik_check_problems(const orvik_check* check)
{
    // A NULL check also counts 0, so a host must look at the code of orvik_check_archive before it
    // takes 0 for a result.
    return check != nullptr ? check->report.problems : 0;
}

int orvik_check_notes(const orvik_check* check)
{
    return check != nullptr ? check->report.notes : 0;
}

int orvik_check_negative_count(const orvik_check* check)
{
    return check != nullptr && check->report.negativeCount ? 1 : 0;
}

int64_t orvik_check_loose_bytes(const orvik_check* check)
{
    return check != nullptr ? check->report.looseBytes : 0;
}

int orvik_check_entry(const orvik_check* check, size_t index, orvik_entry_check* entry,
                      orvik_error* error)
{
    // The index is held against the report's entries, which the check owns, so this works without
    // the archive's handle.
    if (check == nullptr || entry == nullptr || index >= check->report.entries.size()) {
        return ReportMisuse(error, __func__);
    }
    const orvik::EntryCheck& found = check->report.entries[index];
    *entry = orvik_entry_check{static_cast<int>(found.problem),
                               found.other,
                               found.oddTag ? 1 : 0,
                               found.oddSizeCopy ? 1 : 0,
                               found.nameTail ? 1 : 0,
                               found.ahead};
    return ORVIK_OK;
}

// Copies `text` and its NUL into `buffer` of `capacity` bytes for the call
// named `call`, its length in `*length`; too small a buffer is a misuse.
static int CopyWords(const std::string& text, char* buffer, std::size_t capacity,
                     std::size_t* length, const char* call, orvik_error* error)
{
    *length = text.size();
    // The buffer needs room for the NUL too: a text of 5 bytes is refused at a capacity of 5 and
    // fits in 6. A capacity of 0 is refused even for an empty text, so the NULL buffer that
    // callers allow with it is never written to. The length, already stored, lets the host come
    // back with one byte more than it.
    if (capacity <= text.size()) {
        return ReportMisuse(error, call, ERANGE);
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = '\0';
    return ORVIK_OK;
}

int orvik_check_words(const orvik_check* check, size_t index, size_t line, char* buffer,
                      size_t capacity, size_t* length, orvik_error* error)
{
    // NULL with a capacity of 0 is let through on purpose: it is how a host asks CopyWords for the
    // length.
    if (check == nullptr || length == nullptr || (buffer == nullptr && capacity > 0) ||
        index >= check->report.entries.size()) {
        return ReportMisuse(error, __func__);
    }
    return Guard(error, __func__, [&]() -> int {
        const std::vector<std::string> words =
            orvik::DescribeEntryCheck(check->entries, index, check->report.entries[index]);
        return CopyWords(line < words.size() ? words[line] : std::string(), buffer, capacity,
                         length, __func__, error);
    });
}

int orvik_check_gap_words(const orvik_check* check, size_t index, const char* after, char* buffer,
                          size_t capacity, size_t* length, orvik_error* error)
{
    // The index here counts gaps, so its limit is orvik_check_gap_count and not the number of
    // entries.
    if (check == nullptr || after == nullptr || length == nullptr ||
        (buffer == nullptr && capacity > 0) || index >= check->report.gaps.size()) {
        return ReportMisuse(error, __func__);
    }
    return Guard(error, __func__, [&]() -> int {
        return CopyWords(orvik::DescribeGap(check->report.gaps[index], after), buffer, capacity,
                         length, __func__, error);
    });
}

size_t orvik_check_gap_count(const orvik_check* check)
{
    return check != nullptr ? check->report.gaps.size() : 0;
}

int orvik_check_gap(const orvik_check* check, size_t index, orvik_gap* gap, orvik_error* error)
{
    if (check == nullptr || gap == nullptr || index >= check->report.gaps.size()) {
        return ReportMisuse(error, __func__);
    }
    const orvik::Gap& found = check->report.gaps[index];
    *gap = orvik_gap{found.after, found.begin, found.end};
    return ORVIK_OK;
}

int orvik_build(const char* archive_path, const orvik_member* members, size_t count,
                const orvik_progress* progress, orvik_error* error)
{
    return WriteMembers(orvik::BuildArchive, __func__, archive_path, members, count, progress,
                        error);
}

int orvik_update(const char* archive_path, const orvik_member* members, size_t count,
                 const orvik_progress* progress, orvik_error* error)
{
    return WriteMembers(orvik::UpdateArchive, __func__, archive_path, members, count, progress,
                        error);
}

int orvik_delete(const char* archive_path, const char* const* names, size_t count,
                 const orvik_progress* progress, orvik_error* error)
{
    // The names are checked before anything is opened, so a NULL among them leaves the archive
    // untouched. No names at all is not a misuse here and is passed on to DeleteMembers.
    if (archive_path == nullptr || !AreNames(names, count)) {
        return ReportMisuse(error, __func__);
    }
    return Guard(error, archive_path, [&]() -> int {
        const Relay relay(progress);
        orvik::Error failure;
        const bool done = orvik::DeleteMembers(archive_path, names, count, relay.Get(), &failure);
        return Finish(done, failure, error);
    });
}

int orvik_change(const char* archive_path, const orvik_member* members, size_t count,
                 const char* const* names, size_t name_count, const orvik_progress* progress,
                 orvik_error* error)
{
    if (!AreNames(names, name_count)) {
        return ReportMisuse(error, __func__);
    }
    // The lambda gives ChangeArchive the five arguments WriteMembers calls with, carrying the
    // names along by their pointer. It runs before this function returns, so the host's array is
    // still there.
    const auto change = [names, name_count](const char* path, const orvik::MemberSource* sources,
                                            std::size_t sourceCount, const orvik::Progress* told,
                                            orvik::Error* failure) {
        return orvik::ChangeArchive(path, sources, sourceCount, names, name_count, told, failure);
    };
    // The members are checked in here, after the names, so both lists have passed before
    // ChangeArchive is called.
    return WriteMembers(change, __func__, archive_path, members, count, progress, error);
}

int orvik_replace(const char* archive_path, const orvik_member* member,
                  const orvik_progress* progress, orvik_error* error)
{
    if (archive_path == nullptr || member == nullptr) {
        return ReportMisuse(error, __func__);
    }
    return Guard(error, archive_path, [&]() -> int {
        std::vector<orvik::MemberSource> source;
        // A true answer for a count of 1 means that exactly one source was added, which is what
        // makes source[0] valid below.
        if (!GetSources(member, 1, &source)) {
            return ReportMisuse(error, __func__);
        }
        const Relay relay(progress);
        orvik::Error failure;
        const bool done = orvik::ReplaceMember(archive_path, source[0], relay.Get(), &failure);
        return Finish(done, failure, error);
    });
}

void orvik_remove_pending_files_on_signal(void)
{
    orvik::RemovePendingFilesOnSignal();
}

} // extern "C"
