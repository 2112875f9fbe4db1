// The C interface, called through the shared library as a C host calls it:
// what each call returns, the error it fills, and the files it leaves.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "harness.h"
#include "orvik/orvik.h"

namespace {
// An orvik_error freed with the test.
class ErrorHolder {
  public:
    ErrorHolder() : error_(orvik_error_new())
    {
    }
    ~ErrorHolder()
    {
        orvik_error_free(error_);
    }
    ErrorHolder(const ErrorHolder&) = delete;
    ErrorHolder& operator=(const ErrorHolder&) = delete;
    orvik_error* Get() const
    {
        return error_;
    }

  private:
    orvik_error* error_;
};

// What an error holds, in one value to compare.
struct Told {
    int code;
    int kind;
    std::string subject;
    int systemError;
    std::string message;
    bool operator==(const Told& o) const
    {
        return code == o.code && kind == o.kind && subject == o.subject &&
               systemError == o.systemError && message == o.message;
    }
};

void PrintTo(const Told& t, std::ostream* out)
{
    *out << "{" << t.code << ", " << t.kind << ", \"" << t.subject << "\", " << t.systemError
         << ", \"" << t.message << "\"}";
}
} // namespace

// The system's words for `systemError`, as a message ends with them.
static std::string Because(int systemError)
{
    return std::string(" (") + std::strerror(systemError) + ")";
}

static Told Read(int code, const orvik_error* error)
{
    return {code, orvik_error_kind(error), orvik_error_subject(error), orvik_error_errno(error),
            orvik_error_message(error)};
}

// The archive of `dir`/`name` holding `members`, opened; the test fails
// when it does not open.
static orvik_archive* OpenBuilt(const std::string& path, const std::vector<Member>& members)
{
    WriteFile(path, BuildArchive(members));
    orvik_archive* archive = nullptr;
    EXPECT_EQ(orvik_open(path.c_str(), nullptr, &archive, nullptr), ORVIK_OK);
    return archive;
}

static orvik_member FromText(const char* name, const std::string& bytes)
{
    return {name, nullptr, bytes.data(), bytes.size()};
}

TEST(CFace, VersionIsTheMacros)
{
    EXPECT_STREQ(orvik_version(), ORVIK_VERSION_STRING);
    EXPECT_EQ(std::string(ORVIK_VERSION_STRING), std::to_string(ORVIK_VERSION_MAJOR) + "." +
                                                     std::to_string(ORVIK_VERSION_MINOR) + "." +
                                                     std::to_string(ORVIK_VERSION_PATCH));
}

TEST(CFace, ListsFindsAndReads)
{
    const std::string dir = MakeScratchDir();
    const std::string big = Pattern(300);
    orvik_archive* archive =
        OpenBuilt(dir + "/T.DAT", {{"A.TXT", "hello"}, {"B.BIN", big}, {"A.TXT", "second"}});
    ASSERT_NE(archive, nullptr);
    ErrorHolder error;
    EXPECT_EQ(orvik_entry_count(archive), 3U);
    EXPECT_EQ(orvik_length(archive), 2 + 3 * 27 + 311);

    orvik_entry entry;
    ASSERT_EQ(orvik_get_entry(archive, 1, &entry, error.Get()), ORVIK_OK);
    EXPECT_EQ(entry.tag, 5);
    EXPECT_EQ(entry.size_copy, 300);
    EXPECT_EQ(entry.size, 300);
    EXPECT_EQ(std::string(entry.name, sizeof entry.name),
              std::string("B.BIN\0\0\0\0\0\0\0\0\0", 14));
    EXPECT_EQ(entry.offset, 2 + 3 * 27 + 5);

    // The first of a repeated name.
    std::size_t index = 9;
    ASSERT_EQ(orvik_find(archive, "A.TXT", &index, error.Get()), ORVIK_OK);
    EXPECT_EQ(index, 0U);

    char range[3];
    ASSERT_EQ(orvik_read_range(archive, 1, 100, range, sizeof range, error.Get()), ORVIK_OK);
    EXPECT_EQ(std::string(range, 3), big.substr(100, 3));

    // Too small a buffer says how much is needed, and reads nothing.
    std::vector<char> bytes(299, 'x');
    std::size_t length = 0;
    EXPECT_EQ(Read(orvik_read_member(archive, 1, bytes.data(), bytes.size(), &length, error.Get()),
                   error.Get()),
              (Told{ORVIK_MISUSE, ORVIK_MISUSE, "orvik_read_member", ERANGE,
                    "can't call orvik_read_member" + Because(ERANGE)}));
    EXPECT_EQ(length, 300U);
    EXPECT_EQ(bytes, std::vector<char>(299, 'x'));
    bytes.resize(length);
    ASSERT_EQ(orvik_read_member(archive, 1, bytes.data(), bytes.size(), &length, error.Get()),
              ORVIK_OK);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), big);
    // An empty member needs no buffer.
    orvik_close(archive);
    archive = OpenBuilt(dir + "/E.DAT", {{"EMPTY", ""}});
    ASSERT_EQ(orvik_read_member(archive, 0, nullptr, 0, &length, error.Get()), ORVIK_OK);
    EXPECT_EQ(length, 0U);
    orvik_close(archive);
}

// Each failure is its code, returned and in the error, with its subject and
// errno, and nothing is handed out.
TEST(CFace, EveryFailureIsACodeWithSubjectAndErrno)
{
    const std::string dir = MakeScratchDir();
    const std::string good = dir + "/G.DAT";
    orvik_archive* archive = OpenBuilt(good, {{"A.TXT", "hello"}, {"B.TXT", "bytes"}});
    ASSERT_NE(archive, nullptr);
    const std::string cut = dir + "/CUT.DAT";
    WriteFile(cut, BuildArchive({{"A.TXT", "hello"}}).substr(0, 20));
    const std::string missing = dir + "/NONE.DAT";
    const std::string replaced = ReadFile(good);
    ErrorHolder error;

    orvik_archive* none = archive;
    EXPECT_EQ(
        Read(orvik_open(missing.c_str(), nullptr, &none, error.Get()), error.Get()),
        (Told{ORVIK_OPEN, ORVIK_OPEN, missing, ENOENT, "can't open " + missing + Because(ENOENT)}));
    EXPECT_EQ(none, nullptr);
    none = archive;
    EXPECT_EQ(Read(orvik_open(cut.c_str(), nullptr, &none, error.Get()), error.Get()),
              (Told{ORVIK_READ, ORVIK_READ, cut, 0, "can't read " + cut}));
    EXPECT_EQ(none, nullptr);

    std::size_t index = 0;
    EXPECT_EQ(Read(orvik_find(archive, "NOPE", &index, error.Get()), error.Get()),
              (Told{ORVIK_OPEN, ORVIK_OPEN, "NOPE", 0, "can't open NOPE"}));
    char byte;
    EXPECT_EQ(Read(orvik_read_range(archive, 0, 5, &byte, 1, error.Get()), error.Get()),
              (Told{ORVIK_READ, ORVIK_READ, "A.TXT", 0, "can't read A.TXT"}));
    const std::string nowhere = dir + "/NO/WHERE";
    EXPECT_EQ(
        Read(orvik_extract(archive, 0, nowhere.c_str(), nullptr, error.Get()), error.Get()),
        (Told{ORVIK_OPEN, ORVIK_OPEN, nowhere, ENOENT, "can't open " + nowhere + Because(ENOENT)}));

    // What C can get wrong: a NULL handle, an index past the count.
    orvik_entry entry;
    EXPECT_EQ(Read(orvik_get_entry(archive, 2, &entry, error.Get()), error.Get()),
              (Told{ORVIK_MISUSE, ORVIK_MISUSE, "orvik_get_entry", EINVAL,
                    "can't call orvik_get_entry" + Because(EINVAL)}));
    EXPECT_EQ(Read(orvik_extract(nullptr, 0, nullptr, nullptr, error.Get()), error.Get()),
              (Told{ORVIK_MISUSE, ORVIK_MISUSE, "orvik_extract", EINVAL,
                    "can't call orvik_extract" + Because(EINVAL)}));
    // The error is the caller's to leave out.
    EXPECT_EQ(orvik_find(archive, "NOPE", &index, nullptr), ORVIK_OPEN);
    EXPECT_EQ(orvik_error_kind(nullptr), ORVIK_MISUSE);
    // A writer needs every reader's lock let go, this handle's too.
    const char* const first[] = {"A.TXT"};
    EXPECT_EQ(
        Read(orvik_delete(good.c_str(), first, 1, nullptr, error.Get()), error.Get()),
        (Told{ORVIK_WRITE, ORVIK_WRITE, good, EDEADLK, "can't write " + good + Because(EDEADLK)}));
    orvik_close(archive);

    const std::string text = "text";
    const orvik_member bad = FromText("BAD/NAME", text);
    EXPECT_EQ(Read(orvik_build(good.c_str(), &bad, 1, nullptr, error.Get()), error.Get()),
              (Told{ORVIK_PACK, ORVIK_PACK, "BAD/NAME", 0, "can't pack BAD/NAME"}));
    const orvik_member note = FromText("NOTE.TXT", text);
    EXPECT_EQ(
        Read(orvik_update(missing.c_str(), &note, 1, nullptr, error.Get()), error.Get()),
        (Told{ORVIK_OPEN, ORVIK_OPEN, missing, ENOENT, "can't open " + missing + Because(ENOENT)}));
    const char* const names[] = {"A.TXT", "NOPE"};
    EXPECT_EQ(Read(orvik_delete(good.c_str(), names, 2, nullptr, error.Get()), error.Get()),
              (Told{ORVIK_OPEN, ORVIK_OPEN, "NOPE", 0, "can't open NOPE"}));
    const std::string six = "longer";
    const orvik_member longer = FromText("A.TXT", six);
    EXPECT_EQ(Read(orvik_replace(good.c_str(), &longer, nullptr, error.Get()), error.Get()),
              (Told{ORVIK_REPLACE, ORVIK_REPLACE, "A.TXT", 0, "can't replace A.TXT"}));
    EXPECT_EQ(ReadFile(good), replaced);
}

namespace {
// The events a progress callback saw, as "begin ADD NAME 5" (a plan with
// the bytes kept after its total), and the event at which it answers stop
// (-1: never).
struct Seen {
    std::vector<std::string> events;
    int stopAt = -1;
};
} // namespace

static int Note(void* context, const orvik_event* event)
{
    auto* seen = static_cast<Seen*>(context);
    if (event->step == ORVIK_STEP_BYTES || event->step == ORVIK_STEP_WAIT) {
        return 1;
    }
    const char* step = event->step == ORVIK_STEP_BEGIN ? "begin "
                       : event->step == ORVIK_STEP_END ? "end "
                                                       : "plan ";
    seen->events.push_back(
        step + std::to_string(event->action) + " " + event->member + " " +
        std::to_string(event->total) +
        (event->step == ORVIK_STEP_PLAN ? " " + std::to_string(event->done) : std::string()));
    return static_cast<int>(seen->events.size()) - 1 != seen->stopAt;
}

TEST(CFace, WritesFromMemoryAndFilesAsTheBuilderDoes)
{
    const std::string dir = MakeScratchDir();
    const std::string path = dir + "/W.DAT";
    WriteFile(dir + "/FILE.BIN", "from a file");
    const std::string hello = "hello";
    const std::string file = dir + "/FILE.BIN";
    const orvik_member members[] = {FromText("HELLO.TXT", hello),
                                    {"FILE.BIN", file.c_str(), nullptr, 0}};
    Seen seen;
    const orvik_progress progress{Note, &seen};
    ASSERT_EQ(orvik_build(path.c_str(), members, 2, &progress, nullptr), ORVIK_OK);
    EXPECT_EQ(ReadFile(path), BuildArchive({{"HELLO.TXT", "hello"}, {"FILE.BIN", "from a file"}}));
    const std::string add = std::to_string(ORVIK_ACTION_ADD);
    const std::string planned = "plan " + std::to_string(ORVIK_ACTION_UPDATE) + " " + path;
    EXPECT_EQ(seen.events,
              (std::vector<std::string>{
                  planned + " 16 0", "begin " + add + " HELLO.TXT 5", "end " + add + " HELLO.TXT 5",
                  "begin " + add + " FILE.BIN 11", "end " + add + " FILE.BIN 11"}));

    // The plan of a rewrite tells the bytes it keeps: FILE.BIN's 11.
    const std::string changed = "HELLO, WORLD";
    const orvik_member update[] = {FromText("HELLO.TXT", changed), FromText("NEW.TXT", hello)};
    seen = Seen{};
    ASSERT_EQ(orvik_update(path.c_str(), update, 2, &progress, nullptr), ORVIK_OK);
    EXPECT_EQ(seen.events.at(0), planned + " 28 11");
    EXPECT_EQ(
        ReadFile(path),
        BuildArchive({{"HELLO.TXT", changed}, {"FILE.BIN", "from a file"}, {"NEW.TXT", hello}}));

    const char* const names[] = {"FILE.BIN"};
    ASSERT_EQ(orvik_delete(path.c_str(), names, 1, nullptr, nullptr), ORVIK_OK);
    EXPECT_EQ(ReadFile(path), BuildArchive({{"HELLO.TXT", changed}, {"NEW.TXT", hello}}));

    // A change and a removal in one rewrite; a name that is not there is
    // a misuse, one the archive lacks ORVIK_OPEN.
    const orvik_member again = FromText("FILE.BIN", hello);
    const char* const gone[] = {"HELLO.TXT"};
    const char* const missing[] = {nullptr};
    const char* const lacking[] = {"LACKING"};
    EXPECT_EQ(orvik_change(path.c_str(), &again, 1, missing, 1, nullptr, nullptr), ORVIK_MISUSE);
    EXPECT_EQ(orvik_change(path.c_str(), &again, 1, lacking, 1, nullptr, nullptr), ORVIK_OPEN);
    ASSERT_EQ(orvik_change(path.c_str(), &again, 1, gone, 1, nullptr, nullptr), ORVIK_OK);
    EXPECT_EQ(ReadFile(path), BuildArchive({{"NEW.TXT", hello}, {"FILE.BIN", hello}}));
    ASSERT_EQ(orvik_change(path.c_str(), update, 1, nullptr, 0, nullptr, nullptr), ORVIK_OK);

    const std::string upper = "HELLO";
    const orvik_member same = FromText("NEW.TXT", upper);
    ASSERT_EQ(orvik_replace(path.c_str(), &same, nullptr, nullptr), ORVIK_OK);
    EXPECT_EQ(ReadFile(path),
              BuildArchive({{"NEW.TXT", "HELLO"}, {"FILE.BIN", hello}, {"HELLO.TXT", changed}}));
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"FILE.BIN", "W.DAT"}));
}

// A callback that answers 0 stops the call: the archive as it was, no file
// left, and the extraction's file removed.
TEST(CFace, AProgressThatStopsLeavesNothing)
{
    const std::string dir = MakeScratchDir();
    const std::string path = dir + "/S.DAT";
    orvik_archive* archive = OpenBuilt(path, {{"A.TXT", "hello"}, {"B.TXT", Pattern(5000)}});
    ASSERT_NE(archive, nullptr);
    const std::string before = ReadFile(path);
    ErrorHolder error;
    Seen seen;
    seen.stopAt = 0;
    const orvik_progress stop{Note, &seen};
    MakeDir(dir + "/OUT");
    EXPECT_EQ(
        Read(orvik_extract(archive, 1, (dir + "/OUT").c_str(), &stop, error.Get()), error.Get()),
        (Told{ORVIK_STOPPED, ORVIK_STOPPED, "B.TXT", 0, "can't go on, stopped at B.TXT"}));
    EXPECT_EQ(ListDir(dir + "/OUT"), std::vector<std::string>{});
    orvik_close(archive);

    // At the plan, before any member, and at the second member's beginning.
    const std::string text = "new";
    const orvik_member member = FromText("C.TXT", text);
    for (const int at : {0, 3}) {
        seen = Seen{};
        seen.stopAt = at;
        EXPECT_EQ(orvik_update(path.c_str(), &member, 1, &stop, error.Get()), ORVIK_STOPPED);
        EXPECT_EQ(seen.events.size(), static_cast<std::size_t>(at) + 1);
        EXPECT_STREQ(orvik_error_subject(error.Get()), at == 0 ? path.c_str() : "C.TXT");
        EXPECT_EQ(ReadFile(path), before);
        EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"OUT", "S.DAT"}));
    }

    // The check stops too, and hands out no report.
    ASSERT_EQ(orvik_open(path.c_str(), nullptr, &archive, nullptr), ORVIK_OK);
    seen = Seen{};
    seen.stopAt = 0;
    orvik_check* check = nullptr;
    EXPECT_EQ(orvik_check_archive(archive, &stop, &check, error.Get()), ORVIK_STOPPED);
    EXPECT_EQ(check, nullptr);
    orvik_close(archive);
}

// A hostile directory: every entry's problem readable, every read of bytes
// that are not there refused, no file made outside the directory given.
TEST(CFace, HostileArchiveIsReportedNotFollowed)
{
    const std::string dir = MakeScratchDir();
    const std::string path = dir + "/H.DAT";
    const int data = 2 + 4 * 27;
    WriteFile(path, Le16(4) + Entry(3, "GOOD.TXT", data) + Entry(50, "PAST.END", data + 3) +
                        Entry(-1, "NEG.BIN", data) + Entry(1, "../ESCAPE", data, 7) + "abc");
    orvik_archive* archive = nullptr;
    ErrorHolder error;
    ASSERT_EQ(orvik_open(path.c_str(), nullptr, &archive, error.Get()), ORVIK_OK);
    ASSERT_EQ(orvik_entry_count(archive), 4U);

    std::vector<char> bytes(64);
    std::size_t length = 0;
    EXPECT_EQ(orvik_read_member(archive, 1, bytes.data(), bytes.size(), &length, error.Get()),
              ORVIK_READ);
    EXPECT_STREQ(orvik_error_subject(error.Get()), "PAST.END");
    EXPECT_EQ(orvik_read_member(archive, 2, bytes.data(), bytes.size(), &length, error.Get()),
              ORVIK_READ);
    EXPECT_EQ(length, 0U);
    MakeDir(dir + "/OUT");
    EXPECT_EQ(orvik_extract(archive, 3, (dir + "/OUT").c_str(), nullptr, error.Get()), ORVIK_OPEN);
    EXPECT_STREQ(orvik_error_subject(error.Get()), "../ESCAPE");
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"H.DAT", "OUT"}));
    EXPECT_EQ(ListDir(dir + "/OUT"), std::vector<std::string>{});

    orvik_check* check = nullptr;
    ASSERT_EQ(orvik_check_archive(archive, nullptr, &check, error.Get()), ORVIK_OK);
    const int want[] = {ORVIK_PROBLEM_NONE, ORVIK_PROBLEM_PAST_END, ORVIK_PROBLEM_NEGATIVE,
                        ORVIK_PROBLEM_BAD_NAME};
    for (std::size_t i = 0; i < 4; ++i) {
        orvik_entry_check found;
        ASSERT_EQ(orvik_check_entry(check, i, &found, error.Get()), ORVIK_OK);
        EXPECT_EQ(found.problem, want[i]) << "entry " << i;
        EXPECT_EQ(found.odd_tag, i == 3 ? 1 : 0) << "entry " << i;
    }
    EXPECT_EQ(orvik_check_problems(check), 3);
    EXPECT_EQ(orvik_check_negative_count(check), 0);
    EXPECT_EQ(orvik_check_gap_count(check), 0U);
    orvik_entry_check past;
    EXPECT_EQ(orvik_check_entry(check, 4, &past, error.Get()), ORVIK_MISUSE);
    orvik_check_free(check);
    orvik_close(archive);

    // A negative count promises no entries: a problem of its own.
    WriteFile(path, Le16(-1) + "loose");
    ASSERT_EQ(orvik_open(path.c_str(), nullptr, &archive, error.Get()), ORVIK_OK);
    EXPECT_EQ(orvik_entry_count(archive), 0U);
    ASSERT_EQ(orvik_check_archive(archive, nullptr, &check, error.Get()), ORVIK_OK);
    EXPECT_EQ(orvik_check_negative_count(check), 1);
    EXPECT_EQ(orvik_check_loose_bytes(check), 5);
    orvik_gap gap;
    ASSERT_EQ(orvik_check_gap_count(check), 1U);
    ASSERT_EQ(orvik_check_gap(check, 0, &gap, error.Get()), ORVIK_OK);
    EXPECT_EQ(gap.after, -1);
    EXPECT_EQ(gap.begin, 2);
    EXPECT_EQ(gap.end, 7);
    char words[64];
    ASSERT_EQ(
        orvik_check_gap_words(check, 0, "the count", words, sizeof words, &length, error.Get()),
        ORVIK_OK);
    EXPECT_EQ(std::string(words, length), "5 bytes in no entry after the count (offsets 2 to 6)");
    EXPECT_EQ(orvik_check_gap_words(check, 0, "the count", words, 10, &length, error.Get()),
              ORVIK_MISUSE);
    EXPECT_EQ(length, std::strlen("5 bytes in no entry after the count (offsets 2 to 6)"));
    orvik_check_free(check);
    orvik_close(archive);
}

TEST(CFace, ExtractsToADirectory)
{
    const std::string dir = MakeScratchDir();
    const std::string bytes = Pattern(70000);
    orvik_archive* archive = OpenBuilt(dir + "/X.DAT", {{"A.TXT", "hello"}, {"B.BIN", bytes}});
    ASSERT_NE(archive, nullptr);
    MakeDir(dir + "/OUT");
    Seen seen;
    const orvik_progress progress{Note, &seen};
    ASSERT_EQ(orvik_extract(archive, 1, (dir + "/OUT").c_str(), &progress, nullptr), ORVIK_OK);
    EXPECT_EQ(ReadFile(dir + "/OUT/B.BIN"), bytes);
    const std::string extract = std::to_string(ORVIK_ACTION_EXTRACT);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"begin " + extract + " B.BIN 70000",
                                                     "end " + extract + " B.BIN 70000"}));
    orvik_check* check = nullptr;
    ASSERT_EQ(orvik_check_archive(archive, nullptr, &check, nullptr), ORVIK_OK);
    EXPECT_EQ(orvik_check_problems(check), 0);
    EXPECT_EQ(orvik_check_notes(check), 0);
    orvik_check_free(check);
    orvik_close(archive);
}

#ifndef _WIN32
// Memory that runs out at any allocation of a call is ORVIK_NOMEM with
// ENOMEM, nothing handed out and the archive unchanged: no call ends its
// host. The replaced operator new is this program's, which the shared
// library's calls reach too (on Windows the DLL carries its own).
static int gAllocationsLeft = -1; // -1: no limit

void* operator new(std::size_t size)
{
    if (gAllocationsLeft == 0) {
        throw std::bad_alloc();
    }
    if (gAllocationsLeft > 0) {
        --gAllocationsLeft;
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

// orvik_error_new's allocation, freed by the operator delete below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Not inlined where this file deletes, so that the compiler pairs free
// with the malloc above rather than with operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept
{
    std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

// A wait for a lock is given up: the sweep below must end, whatever a call
// that ran out of memory left held.
static int GiveUpWaits(void*, const orvik_event* event)
{
    return event->step != ORVIK_STEP_WAIT;
}

TEST(CFace, MemoryRunningOutIsACode)
{
    const std::string dir = MakeScratchDir();
    const std::string path = dir + "/M.DAT";
    const std::string bytes = BuildArchive({{"A.TXT", "hello"}, {"B.TXT", "world"}});
    WriteFile(path, bytes);
    orvik_error* error = orvik_error_new();
    ASSERT_NE(error, nullptr);
    const std::string text = "new bytes";
    const orvik_member member = FromText("C.TXT", text);
    const orvik_progress noWait{GiveUpWaits, nullptr};
    int opened = -1;
    int updated = -1;
    // One archive throughout: a lock left held by a call that ran out of
    // memory would stop the next call's wait.
    for (int allowed = 0; allowed < 1000 && (opened != ORVIK_OK || updated != ORVIK_OK);
         ++allowed) {
        orvik_archive* archive = nullptr;
        gAllocationsLeft = allowed;
        opened = orvik_open(path.c_str(), &noWait, &archive, error);
        gAllocationsLeft = -1;
        if (opened != ORVIK_OK) {
            ASSERT_EQ(opened, ORVIK_NOMEM) << allowed << ": " << orvik_error_message(error);
            EXPECT_EQ(orvik_error_errno(error), ENOMEM);
            EXPECT_EQ(archive, nullptr);
        }
        orvik_close(archive);
        gAllocationsLeft = allowed;
        updated = orvik_update(path.c_str(), &member, 1, &noWait, error);
        gAllocationsLeft = -1;
        if (updated != ORVIK_OK) {
            ASSERT_EQ(updated, ORVIK_NOMEM) << allowed << ": " << orvik_error_message(error);
            EXPECT_EQ(ReadFile(path), bytes) << allowed;
            EXPECT_EQ(ListDir(dir), std::vector<std::string>{"M.DAT"}) << allowed;
        }
    }
    EXPECT_EQ(opened, ORVIK_OK);
    EXPECT_EQ(updated, ORVIK_OK);
    EXPECT_EQ(ReadFile(path),
              BuildArchive({{"A.TXT", "hello"}, {"B.TXT", "world"}, {"C.TXT", text}}));
    EXPECT_NE(std::string(orvik_error_message(error)).find("can't find memory"), std::string::npos);
    orvik_error_free(error);
}
#endif

namespace {
// The bytes behind an orvik_reader, and the status its reads return from
// byte `failAt` on.
struct Held {
    std::string bytes;
    std::int64_t failAt;
    int status;
};

int ReadHeld(void* context, int64_t offset, void* buffer, size_t count, size_t* got)
{
    const auto& held = *static_cast<const Held*>(context);
    if (offset + static_cast<std::int64_t>(count) > held.failAt) {
        return held.status;
    }
    const auto size = static_cast<std::int64_t>(held.bytes.size());
    *got = offset < size ? std::min(count, static_cast<std::size_t>(size - offset)) : 0;
    std::memcpy(buffer, held.bytes.data() + offset, *got);
    return 0;
}

int MeasureHeld(void* context, int64_t* length)
{
    *length = static_cast<std::int64_t>(static_cast<const Held*>(context)->bytes.size());
    return 0;
}
} // namespace

TEST(CFace, OpensMemoryAndAReaderAsAFile)
{
    const std::string bytes = BuildArchive({{"A.TXT", "hello"}, {"B.BIN", Pattern(5000)}});
    const std::string dir = MakeScratchDir();
    ErrorHolder error;
    orvik_archive* memory = nullptr;
    ASSERT_EQ(orvik_open_memory(bytes.data(), bytes.size(), "MEM", &memory, error.Get()), ORVIK_OK);
    Held held{bytes, INT64_MAX, 0};
    const orvik_reader reader{ReadHeld, MeasureHeld, &held};
    orvik_archive* read = nullptr;
    ASSERT_EQ(orvik_open_reader(&reader, -1, "READ", &read, error.Get()), ORVIK_OK);
    for (orvik_archive* archive : {memory, read}) {
        EXPECT_EQ(orvik_entry_count(archive), 2U);
        EXPECT_EQ(orvik_length(archive), static_cast<std::int64_t>(bytes.size()));
        std::size_t index = 9;
        ASSERT_EQ(orvik_find(archive, "B.BIN", &index, error.Get()), ORVIK_OK);
        std::vector<char> member(5000);
        std::size_t length = 0;
        ASSERT_EQ(
            orvik_read_member(archive, index, member.data(), member.size(), &length, error.Get()),
            ORVIK_OK);
        EXPECT_EQ(std::string(member.begin(), member.end()), Pattern(5000));
        ASSERT_EQ(orvik_extract(archive, 0, dir.c_str(), nullptr, error.Get()), ORVIK_OK);
        EXPECT_EQ(ReadFile(dir + "/A.TXT"), "hello");
    }
    orvik_close(memory);
    orvik_close(read);

    // A read that fails is ORVIK_READ with its status as the errno: at the
    // open with the name given, later with the member's.
    held.failAt = 0;
    held.status = EIO;
    EXPECT_EQ(Read(orvik_open_reader(&reader, -1, "READ", &read, error.Get()), error.Get()),
              (Told{ORVIK_READ, ORVIK_READ, "READ", EIO, "can't read READ" + Because(EIO)}));
    EXPECT_EQ(read, nullptr);
    held.failAt = static_cast<std::int64_t>(bytes.size()) - 10;
    ASSERT_EQ(orvik_open_reader(&reader, -1, "READ", &read, error.Get()), ORVIK_OK);
    char tail[10];
    EXPECT_EQ(Read(orvik_read_range(read, 1, 4990, tail, sizeof tail, error.Get()), error.Get()),
              (Told{ORVIK_READ, ORVIK_READ, "B.BIN", EIO, "can't read B.BIN" + Because(EIO)}));
    orvik_close(read);

    // A directory the bytes do not hold, and calls against the contract.
    EXPECT_EQ(orvik_open_memory(bytes.data(), 30, "CUT", &memory, error.Get()), ORVIK_READ);
    EXPECT_STREQ(orvik_error_subject(error.Get()), "CUT");
    EXPECT_EQ(orvik_open_memory(bytes.data(), bytes.size(), nullptr, &memory, error.Get()),
              ORVIK_MISUSE);
    const orvik_reader unmeasured{ReadHeld, nullptr, &held};
    EXPECT_EQ(orvik_open_reader(&unmeasured, -1, "READ", &read, error.Get()), ORVIK_MISUSE);
    EXPECT_EQ(orvik_open_memory(nullptr, 0, "EMPTY", &memory, error.Get()), ORVIK_READ);
}

// The lines of entry `index` of `check`, until the first empty one.
static std::vector<std::string> WordsOf(const orvik_check* check, std::size_t index)
{
    std::vector<std::string> lines;
    for (std::size_t line = 0;; ++line) {
        char text[128];
        std::size_t length = 0;
        EXPECT_EQ(orvik_check_words(check, index, line, text, sizeof text, &length, nullptr),
                  ORVIK_OK);
        if (length == 0) {
            return lines;
        }
        lines.emplace_back(text, length);
    }
}

TEST(CFace, WordsOfTheCheckAndPrintableNamesAreTheProgramsOwn)
{
    const std::string dir = MakeScratchDir();
    const std::string path = dir + "/W.DAT";
    const int data = 2 + 4 * 27;
    WriteFile(path, Le16(4) + Entry(3, "B", data + 3) + Entry(3, "A\x01", data, 9, 7) +
                        Entry(2, "B", data + 3) + Entry(2, std::string("C\0X", 3), data + 4) +
                        "abcdef");
    orvik_archive* archive = nullptr;
    ASSERT_EQ(orvik_open(path.c_str(), nullptr, &archive, nullptr), ORVIK_OK);
    orvik_check* check = nullptr;
    ASSERT_EQ(orvik_check_archive(archive, nullptr, &check, nullptr), ORVIK_OK);
    orvik_close(archive);
    using Lines = std::vector<std::string>;
    EXPECT_EQ(WordsOf(check, 0), Lines{"OK"});
    EXPECT_EQ(WordsOf(check, 1),
              (Lines{"its name cannot be a file name", "its tag is 9, where the builder writes 5",
                     "its size is 3 but the copy of the size says 7",
                     "out of directory order: its bytes precede entry 1's (B)"}));
    EXPECT_EQ(WordsOf(check, 2), Lines{"name already used by entry 1"});
    EXPECT_EQ(WordsOf(check, 3), (Lines{"shares bytes with entry 1 (B)",
                                        "bytes other than NUL follow its name in the name field"}));

    // Too small a buffer says how much is needed; an entry past the count
    // is a misuse.
    ErrorHolder error;
    char small[8] = "x";
    std::size_t length = 0;
    EXPECT_EQ(orvik_check_words(check, 1, 0, small, sizeof small, &length, error.Get()),
              ORVIK_MISUSE);
    EXPECT_EQ(orvik_error_errno(error.Get()), ERANGE);
    EXPECT_EQ(length, std::strlen("its name cannot be a file name"));
    EXPECT_STREQ(small, "x");
    EXPECT_EQ(orvik_check_words(check, 4, 0, small, sizeof small, &length, error.Get()),
              ORVIK_MISUSE);
    orvik_check_free(check);

    char shown[16];
    orvik_printable_name("A\x01\x1f\x7f B\x80", shown, sizeof shown);
    EXPECT_STREQ(shown, "A??? B\x80");
    orvik_printable_name("ABCDEF", shown, 4);
    EXPECT_STREQ(shown, "ABC");
}

#ifndef _WIN32
// The host's callbacks, ending their thread (pthread_exit) at the call
// numbered `endAt` (from 1; 0: never); a reader of `bytes`.
struct Ending {
    const std::string* bytes;
    int endAt;
    int calls = 0;

    void Next()
    {
        if (++calls == endAt) {
            pthread_exit(nullptr);
        }
    }
    static int Event(void* context, const orvik_event*)
    {
        static_cast<Ending*>(context)->Next();
        return 1;
    }
    static int Read(void* context, int64_t offset, void* buffer, size_t count, size_t* got)
    {
        auto* self = static_cast<Ending*>(context);
        self->Next();
        const auto at = static_cast<std::size_t>(offset);
        *got = at < self->bytes->size() ? std::min(count, self->bytes->size() - at) : 0;
        std::memcpy(buffer, self->bytes->data() + at, *got);
        return 0;
    }
};

// Runs `body` on a thread of its own, which it may end, and waits for it;
// true when `body` came back.
template <typename Body> static bool FinishesOnThread(Body body)
{
    bool finished = false;
    auto run = [&] {
        body();
        finished = true;
    };
    pthread_t thread{};
    const auto routine = [](void* context) -> void* {
        (*static_cast<decltype(run)*>(context))();
        return nullptr;
    };
    EXPECT_EQ(pthread_create(&thread, nullptr, routine, &run), 0);
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
    return finished;
}

// A thread a callback ends unwinds through the C face as through the C++
// one: the archive as it was, nothing beside it, its lock and every handle
// let go, and the process goes on.
TEST(CFace, ACallbackThatEndsItsThreadLeavesNothingHeld)
{
    const std::string dir = MakeScratchDir();
    const std::string path = dir + "/T.DAT";
    const std::string before = BuildArchive({{"A.TXT", "hello"}, {"B.TXT", Pattern(70000)}});
    WriteFile(path, before);
    const std::string text = Pattern(50000, 2);
    const orvik_member member = FromText("C.TXT", text);
    const auto update = [&](Ending* ending) {
        const orvik_progress progress{Ending::Event, ending};
        return FinishesOnThread([&] {
            EXPECT_EQ(orvik_update(path.c_str(), &member, 1, &progress, nullptr), ORVIK_OK);
        });
    };
    const auto read = [&](Ending* ending) {
        const orvik_reader reader{Ending::Read, nullptr, ending};
        return FinishesOnThread([&] {
            // Closed as the thread unwinds, as a C host's cleanup handler
            // (pthread_cleanup_push) would close them.
            using Handle = std::unique_ptr<orvik_archive, decltype(&orvik_close)>;
            orvik_archive* opened = nullptr;
            ASSERT_EQ(orvik_open(path.c_str(), nullptr, &opened, nullptr), ORVIK_OK);
            const Handle held(opened, &orvik_close);
            ASSERT_EQ(orvik_open_reader(&reader, static_cast<std::int64_t>(before.size()), "R",
                                        &opened, nullptr),
                      ORVIK_OK);
            const Handle archive(opened, &orvik_close);
            std::vector<char> bytes(70000);
            std::size_t length = 0;
            EXPECT_EQ(
                orvik_read_member(archive.get(), 1, bytes.data(), bytes.size(), &length, nullptr),
                ORVIK_OK);
        });
    };
    for (const auto& call :
         {std::function<bool(Ending*)>(read), std::function<bool(Ending*)>(update)}) {
        Ending whole{&before, 0};
        ASSERT_TRUE(call(&whole));
        WriteFile(path, before);
        for (int at = 1; at <= whole.calls; ++at) {
            Ending ending{&before, at};
            EXPECT_FALSE(call(&ending)) << "call " << at;
            EXPECT_EQ(ReadFile(path), before) << "call " << at;
            EXPECT_EQ(ListDir(dir), std::vector<std::string>{"T.DAT"}) << "call " << at;
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "call " << at << ": the lock is kept";
            close(fd);
        }
    }
}
#endif
