// Damaged archives: known-good archives with about 1% of their bytes changed
// under a fixed seed, and the inputs the fuzzers once failed on. Whatever the
// damage, a run ends with status 0 or 1 and the documented lines, creates
// nothing outside its directory, leaves the archive as it was, and every
// member file holds only the archive's bytes; a member reported "DONE" holds
// exactly its recorded bytes.
#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "scene.h"

namespace {
// A directory entry as the damaged bytes hold it.
struct Parsed {
    std::int32_t size;
    std::string name;
    std::int32_t offset;
};
} // namespace

static std::uint32_t Field(const std::string& bytes, std::size_t at, int width)
{
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8U | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// The entries that the count promises and the bytes hold in full.
static std::vector<Parsed> ParseWhole(const std::string& archive, int* count)
{
    *count = archive.size() < 2 ? 0 : static_cast<std::int16_t>(Field(archive, 0, 2));
    std::vector<Parsed> entries;
    for (int i = 0; i < *count; ++i) {
        const std::size_t at = 2 + 27 * static_cast<std::size_t>(i);
        if (at + 27 > archive.size()) {
            break;
        }
        const std::string field = archive.substr(at + 10, 13);
        entries.push_back({static_cast<std::int32_t>(Field(archive, at + 6, 4)),
                           field.substr(0, field.find('\0')),
                           static_cast<std::int32_t>(Field(archive, at + 23, 4))});
    }
    return entries;
}

// A name as the console and the name lists show it.
static std::string Shown(std::string name)
{
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return name;
}

static bool StartsWith(const std::string& text, std::size_t at, const std::string& prefix)
{
    return text.compare(at, prefix.size(), prefix) == 0;
}

// What a member's entry allows its file to hold: the archive's bytes from
// its offset on, at most its size of them.
static std::string Recorded(const std::string& archive, const Parsed& e)
{
    if (e.size < 0 || e.offset < 0 || static_cast<std::size_t>(e.offset) >= archive.size()) {
        return {};
    }
    return archive.substr(static_cast<std::size_t>(e.offset), static_cast<std::size_t>(e.size));
}

// An empty member is whole wherever its offset points.
static bool Whole(const std::string& archive, const Parsed& e)
{
    return e.size >= 0 && e.offset >= 0 &&
           (e.size == 0 || static_cast<std::int64_t>(e.offset) + e.size <=
                               static_cast<std::int64_t>(archive.size()));
}

namespace {
// What the progress text says of the members it named, in order.
struct Outcome {
    std::vector<Parsed> named; // the entries whose progress text was printed
    bool lastDone;             // the last of them was reported "DONE"
};
} // namespace

// Reads the lines of an extracting run after the banner: progress texts
// for `expected` in order, each "DONE" but perhaps the last, which may end
// in a documented report about that member; when all are "DONE", `tail`.
static Outcome CheckProgress(const RunResult& r, const std::vector<Parsed>& expected,
                             const std::string& tail, const std::string& label)
{
    Outcome outcome{{}, false};
    const std::string& out = r.out;
    std::size_t at = Banner().size();
    EXPECT_TRUE(StartsWith(out, 0, Banner())) << label;
    for (const Parsed& e : expected) {
        const std::string progress = ExtractingText(Shown(e.name));
        EXPECT_TRUE(StartsWith(out, at, progress))
            << label << ": no progress text for " << e.name << " in: " << out.substr(at);
        at += progress.size();
        outcome.named.push_back(e);
        if (StartsWith(out, at, "DONE\n")) {
            at += 5;
            outcome.lastDone = true;
            continue;
        }
        outcome.lastDone = false;
        const std::string rest = out.substr(at);
        EXPECT_TRUE(rest == Fail("open", Shown(e.name)) || rest == Fail("read", Shown(e.name)))
            << label << ": member " << e.name << " ended with: " << rest;
        EXPECT_EQ(r.status, 1) << label;
        return outcome;
    }
    EXPECT_EQ(out.substr(at), tail) << label;
    EXPECT_EQ(r.status, tail == Finish() ? 0 : 1) << label;
    return outcome;
}

// Every file in `run` is a regular file named by a member that was named in
// the progress text, holding a beginning of the bytes one such entry
// records; where the last of them was "DONE", exactly its recorded bytes.
static void CheckMemberFiles(const std::string& run, const std::string& archive,
                             const Outcome& outcome, const std::string& label)
{
    for (const std::string& name : ListDir(run)) {
        EXPECT_TRUE(IsPlainFile(run + "/" + name))
            << label << ": " << name << " is not a regular file";
        const std::string bytes = ReadFile(run + "/" + name);
        bool fromArchive = false;
        int last = -1;
        for (std::size_t i = 0; i < outcome.named.size(); ++i) {
            const Parsed& e = outcome.named[i];
            if (e.name == name) {
                last = static_cast<int>(i);
                fromArchive =
                    fromArchive || Recorded(archive, e).compare(0, bytes.size(), bytes) == 0;
            }
        }
        EXPECT_GE(last, 0) << label << ": " << name << " was never named";
        EXPECT_TRUE(fromArchive) << label << ": " << name
                                 << " holds bytes that are not the archive's";
        const bool lastIsDone =
            last == static_cast<int>(outcome.named.size()) - 1 ? outcome.lastDone : last >= 0;
        if (lastIsDone) {
            const Parsed& e = outcome.named[static_cast<std::size_t>(last)];
            EXPECT_TRUE(Whole(archive, e) && bytes == Recorded(archive, e))
                << label << ": " << name << " is DONE without exactly its recorded bytes ("
                << bytes.size() << " bytes; size " << e.size << ", offset " << e.offset << ")";
        }
    }
}

// Runs `args` on `archive` (at ../G.DAT from the run's directory) and checks
// every invariant. /s names its members after the option; /l writes LIST.
static void CheckDamaged(const std::string& archive, const std::vector<std::string>& args,
                         const std::string& label)
{
    const std::string dir = MakeScratchDir();
    const std::string run = dir + "/run";
    MakeDir(run);
    WriteFile(dir + "/G.DAT", archive);
    std::vector<std::string> argv{"../G.DAT"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = RunProgram(OrvikPath(), argv, run);

    int count = 0;
    const std::vector<Parsed> entries = ParseWhole(archive, &count);
    const bool directoryShort = archive.size() < 2 || static_cast<int>(entries.size()) < count;
    if (directoryShort) {
        // Refused before any file is made.
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_EQ(r.out, Banner() + Fail("read", "../G.DAT")) << label;
        EXPECT_EQ(ListDir(run), std::vector<std::string>{}) << label;
    } else if (args[0] == "/l") {
        std::string list = std::to_string(count) + "\r\n";
        for (const Parsed& e : entries) {
            list += Shown(e.name) + "\r\n";
        }
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_EQ(r.out, Banner() + "Generating list ... DONE\n" + Finish()) << label;
        EXPECT_EQ(ListDir(run), std::vector<std::string>{"LIST"}) << label;
        EXPECT_EQ(ReadFile(run + "/LIST"), list) << label;
    } else {
        // The entries whose progress text may appear, in order, and what
        // follows when each of them is "DONE".
        std::vector<Parsed> expected;
        std::string tail = Finish();
        if (args[0] == "/n") {
            expected = entries;
        }
        for (std::size_t i = 1; args[0] == "/s" && i < args.size(); ++i) {
            const Parsed* found = nullptr;
            for (const Parsed& e : entries) {
                if (e.name == args[i]) {
                    found = &e;
                    break;
                }
            }
            if (found == nullptr) {
                tail = Fail("open", args[i]);
                break;
            }
            expected.push_back(*found);
            tail = Finish();
        }
        const Outcome outcome = CheckProgress(r, expected, tail, label);
        CheckMemberFiles(run, archive, outcome, label);
    }
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"G.DAT", "run"}))
        << label << ": something was created outside the run's directory";
    EXPECT_EQ(ReadFile(dir + "/G.DAT"), archive) << label << ": the archive changed";
}

// A small generator of its own, so the cases are the same everywhere.
static std::uint32_t Next(std::uint32_t* state)
{
    *state ^= *state << 13U;
    *state ^= *state >> 17U;
    *state ^= *state << 5U;
    return *state;
}

static std::string Damage(std::string bytes, std::uint32_t* state)
{
    // Bytes that turn fields negative, huge, empty or unsafe.
    static const char kTelling[] = {'\0', '\x7f', '\x80', '\xff', '/', '.'};
    const std::size_t changes = bytes.size() / 100 + 1;
    for (std::size_t i = 0; i < changes; ++i) {
        const std::size_t at = Next(state) % bytes.size();
        const std::uint32_t pick = Next(state);
        bytes[at] = pick % 2 == 0 ? kTelling[pick / 2 % sizeof kTelling]
                                  : static_cast<char>(pick >> 8U & 0xFFU);
    }
    return bytes;
}

static const std::vector<std::string>& Commands(std::size_t i)
{
    static const std::vector<std::vector<std::string>> kCommands = {
        {"/n"}, {"/l", "LIST"}, {"/s", "A.B", "EMPTY", "BIG.BIN"}};
    return kCommands[i % kCommands.size()];
}

// The known-good archives the damage starts from: repeated names, an empty
// member, a 13-byte name, and a member past one full transfer.
static std::vector<std::string> GoodArchives()
{
    return {
        BuildArchive({{"A.B", "alpha\n"},
                      {"EMPTY", ""},
                      {"ABCDEFGHIJKLM", Pattern(40, 3)},
                      {"A.B", "second"},
                      {"BIG.BIN", Pattern(70, 4)}}),
        BuildArchive({{"BIG.BIN", Pattern(32768, 5)}, {"A.B", "x"}, {"EMPTY", ""}}),
    };
}

TEST(Damaged, MutatedArchivesKeepEveryInvariant)
{
    std::vector<Member> many;
    for (int i = 0; i < 20; ++i) {
        many.push_back({"M" + std::to_string(i), Pattern(3, static_cast<unsigned>(i))});
    }
    many.push_back({"A.B", "ab"});
    std::vector<std::string> good = GoodArchives();
    good.push_back(BuildArchive(many));
    std::uint32_t state = 20261222;
    for (std::size_t i = 0; i < 300; ++i) {
        const std::string damaged = Damage(good[i % good.size()], &state);
        const std::vector<std::string>& args = Commands(i / good.size());
        CheckDamaged(damaged, args, "case " + std::to_string(i) + " " + args[0]);
        if (HasFailure()) {
            return;
        }
    }
}

static std::string FromHex(const std::string& text)
{
    std::string bytes;
    std::string digits;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        for (const char c : line) {
            if (c != ' ') {
                digits.push_back(c);
            }
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

static const std::string kRegressions = std::string(ORVIK_SOURCE_DIR) + "/fuzz/regressions";

// The regression inputs, decoded: the name lists (named "list-...") or the
// archives.
static std::vector<std::pair<std::string, std::string>> Regressions(bool lists)
{
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const std::string& name : ListDir(kRegressions)) {
        const bool isList = name.compare(0, 5, "list-") == 0;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".hex") == 0 && isList == lists) {
            inputs.emplace_back(name, FromHex(ReadFile(kRegressions + "/" + name)));
        }
    }
    return inputs;
}

TEST(Damaged, ArchivesTheFuzzersOnceFailedOn)
{
    const auto inputs = Regressions(false);
    ASSERT_FALSE(inputs.empty()) << "no regression inputs in " << kRegressions;
    for (const auto& [name, archive] : inputs) {
        ASSERT_FALSE(archive.empty()) << name;
        for (std::size_t i = 0; i < 3; ++i) {
            CheckDamaged(archive, Commands(i), name + " " + Commands(i)[0]);
        }
    }
}

TEST(Damaged, NameListsTheFuzzersOnceFailedOn)
{
    // Built from the list in a directory of three files; a run that fails
    // leaves that directory exactly as it was, and one that finishes leaves
    // an archive that lists the first names of the list.
    const auto inputs = Regressions(true);
    ASSERT_FALSE(inputs.empty()) << "no name-list regression inputs in " << kRegressions;
    const std::map<std::string, std::string> files = {
        {"A.B", "alpha\n"}, {"BIG.BIN", Pattern(40000, 2)}, {"EMPTY", ""}};
    for (const auto& [name, list] : inputs) {
        const std::string dir = MakeScratchDir();
        for (const auto& [file, bytes] : files) {
            WriteFile(dir + "/" + file, bytes);
        }
        WriteFile(dir + "/LIST", list);
        const RunResult r = RunProgram(OrvikpakPath(), {"NEW.DAT", "/c", "LIST"}, dir);
        std::vector<std::string> before = {"A.B", "BIG.BIN", "EMPTY", "LIST"};
        if (r.status == 0) {
            before.push_back("NEW.DAT");
            const RunResult l = RunProgram(OrvikPath(), {"NEW.DAT", "/l", "OUT"}, dir);
            EXPECT_EQ(l.status, 0) << name << ": the archive built cannot be listed";
            before.push_back("OUT");
        } else {
            EXPECT_EQ(r.status, 1) << name;
            const std::size_t line = r.out.rfind("ERROR: Can't ");
            EXPECT_NE(line, std::string::npos) << name << ": " << r.out;
            EXPECT_EQ(r.out.find('\n', line), r.out.size() - 1) << name << ": " << r.out;
        }
        std::sort(before.begin(), before.end());
        EXPECT_EQ(ListDir(dir), before) << name;
        for (const auto& [file, bytes] : files) {
            EXPECT_EQ(ReadFile(dir + "/" + file), bytes) << name << ": " << file << " changed";
        }
        EXPECT_EQ(ReadFile(dir + "/LIST"), list) << name << ": the list changed";
    }
}

// What extraction refuses to use as a file name on every platform.
static bool Unsafe(const std::string& name)
{
    return name.empty() || name == "." || name == ".." ||
           name.find_first_of("/\\:") != std::string::npos || Shown(name) != name;
}

static std::string Counted(long long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// orvikpak /v and /t on `archive`: /v shows the directory's own values; /t
// flags every entry that /n would refuse or could not read in full, counts
// what it flags, and fails exactly when it flags anything. Neither changes
// or creates a file.
static void CheckViewAndTest(const std::string& archive, const std::string& label)
{
    const std::string dir = MakeScratchDir();
    const std::string run = dir + "/run";
    MakeDir(run);
    WriteFile(dir + "/G.DAT", archive);
    int count = 0;
    const std::vector<Parsed> entries = ParseWhole(archive, &count);
    const bool directoryShort = archive.size() < 2 || static_cast<int>(entries.size()) < count;
    const std::string shortDirectory = Banner() + "ERROR: Can't read ../G.DAT\n";

    const RunResult view = RunProgram(OrvikpakPath(), {"../G.DAT", "/v"}, run);
    const RunResult test = RunProgram(OrvikpakPath(), {"../G.DAT", "/t"}, run);
    if (directoryShort) {
        EXPECT_EQ(view.status, 1) << label;
        EXPECT_EQ(view.out, shortDirectory) << label;
        EXPECT_EQ(test.status, 1) << label;
        EXPECT_EQ(test.out, shortDirectory) << label;
    } else {
        // A column is 10 wide, or 11 for all its lines when one value needs it;
        // a negative size adds nothing to the sum.
        int sizeWidth = 10;
        int offsetWidth = 10;
        for (const Parsed& e : entries) {
            sizeWidth = e.size <= -1000000000 ? 11 : sizeWidth;
            offsetWidth = e.offset <= -1000000000 ? 11 : offsetWidth;
        }
        char header[64];
        std::snprintf(header, sizeof header, "%*s %*s  Name\n", sizeWidth, "Size", offsetWidth,
                      "Offset");
        std::string rows = header;
        long long total = 0;
        for (const Parsed& e : entries) {
            char line[64];
            std::snprintf(line, sizeof line, "%*d %*d  %s\n", sizeWidth, e.size, offsetWidth,
                          e.offset, Shown(e.name).c_str());
            rows += line;
            total += e.size > 0 ? e.size : 0;
        }
        rows += Counted(static_cast<long long>(entries.size()), "entry", "entries") + ", " +
                Counted(total, "byte", "bytes") + " in members, " + std::to_string(archive.size()) +
                " in the archive\n";
        EXPECT_EQ(view.status, 0) << label;
        EXPECT_EQ(view.out, Banner() + rows + Finish()) << label;

        std::size_t at = Banner().size();
        long long flagged = 0;
        long long notes = 0;
        // Notes stand on lines of their own, under what they concern.
        const auto skipNotes = [&test, &at, &notes]() {
            while (StartsWith(test.out, at, "  note: ")) {
                at = test.out.find('\n', at) + 1;
                ++notes;
            }
        };
        // The count is signed: a negative one is a problem of its own.
        if (count < 0) {
            ASSERT_TRUE(StartsWith(test.out, at, "The count is " + std::to_string(count) + " ("))
                << label << ": " << test.out.substr(at);
            at = test.out.find('\n', at) + 1;
            ++flagged;
        }
        skipNotes();
        for (const Parsed& e : entries) {
            const std::string shown = Shown(e.name);
            const std::string progress =
                "Testing " + std::string(shown.size() < 13 ? 13 - shown.size() : 0, ' ') + shown +
                " ... ";
            ASSERT_TRUE(StartsWith(test.out, at, progress)) << label << ": " << test.out.substr(at);
            at += progress.size();
            const std::size_t end = test.out.find('\n', at);
            ASSERT_NE(end, std::string::npos) << label;
            const std::string verdict = test.out.substr(at, end - at);
            at = end + 1;
            if (Unsafe(e.name) || !Whole(archive, e)) {
                EXPECT_NE(verdict, "OK") << label << ": " << shown << " is not flagged";
            }
            flagged += verdict == "OK" ? 0 : 1;
            skipNotes();
        }
        const std::string tail =
            Counted(static_cast<long long>(entries.size()), "entry", "entries") + " tested, " +
            Counted(flagged, "problem", "problems") + " found, ";
        EXPECT_TRUE(StartsWith(test.out, at, tail)) << label << ": " << test.out.substr(at);
        const std::string counted = notes > 0
                                        ? " in no entry, " + Counted(notes, "note", "notes") + "\n"
                                        : " in no entry\n";
        EXPECT_EQ(test.out.find(counted, at) + counted.size(), test.out.size() - Finish().size())
            << label;
        EXPECT_EQ(test.status, flagged > 0 ? 1 : 0) << label;
    }
    EXPECT_EQ(ListDir(run), std::vector<std::string>{}) << label;
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"G.DAT", "run"})) << label;
    EXPECT_EQ(ReadFile(dir + "/G.DAT"), archive) << label << ": the archive changed";
}

TEST(Damaged, ViewShowsAndTestFlagsWhatDamageDid)
{
    const std::vector<std::string> good = GoodArchives();
    std::uint32_t state = 1122;
    for (std::size_t i = 0; i < 200; ++i) {
        CheckViewAndTest(Damage(good[i % good.size()], &state), "case " + std::to_string(i));
        if (HasFailure()) {
            return;
        }
    }
    for (const auto& [name, archive] : Regressions(false)) {
        CheckViewAndTest(archive, name);
    }
}
