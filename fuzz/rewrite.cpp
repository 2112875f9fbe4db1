// An update, a delete or a change (both in one) of a hostile archive, made in-process by the core
// in a scratch directory: the last byte of the input picks what is done, and for a change the byte
// before it the names removed; the bytes before them are the archive (so the seed archives stay
// archives). Its outcome must be the
// one an independent reading of the directory calls for: the refusal it names, with the archive
// unchanged, or the new archive laid out back to back, each kept member's bytes as they were and
// each new one's as given. A stop asked by the progress callback leaves the archive as it was too.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "orvik/writer.h"
#include "support.h"

static const char kArchive[] = "A.DAT";

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    PrepareHarness(true);
    return 0;
}

namespace {
// What the call must come to: a refusal of `kind` naming `subject`, or the
// archive `bytes`.
struct Outcome {
    bool refused = false;
    orvik::ErrorKind kind = orvik::ErrorKind::kOpen;
    std::string subject;
    std::string bytes;
};

// One entry of the new archive, by the independent reading.
struct NewEntry {
    RefEntry entry;
    bool kept;
    std::string bytes; // for one that is not kept
    std::string raw;   // the 27 bytes of an old entry, empty for a new one
};
} // namespace

static Outcome Refusal(orvik::ErrorKind kind, const std::string& subject)
{
    Outcome o;
    o.refused = true;
    o.kind = kind;
    o.subject = subject;
    return o;
}

static std::string Le(std::uint32_t value, int bytes)
{
    std::string text;
    for (int i = 0; i < bytes; ++i) {
        text += static_cast<char>(value >> (8 * i) & 0xFFU);
    }
    return text;
}

// The first entry named `name`, or -1.
static int FirstNamed(const std::vector<NewEntry>& plan, std::size_t count, const std::string& name)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (plan[i].entry.name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

static bool Buildable(const std::string& name)
{
    return name.size() <= 12 && RefPlain(name);
}

// The outcome of the plan: each kept member's bytes in the archive, every
// offset in its field.
static Outcome LaidOut(const std::uint8_t* data, std::size_t size, std::vector<NewEntry> plan)
{
    const auto length = static_cast<std::int64_t>(size);
    for (const NewEntry& n : plan) {
        const RefEntry& e = n.entry;
        if (n.kept && (e.size < 0 || e.offset < 0 ||
                       (e.size > 0 && std::int64_t{e.offset} + e.size > length))) {
            return Refusal(orvik::ErrorKind::kRead, e.name);
        }
    }
    std::int64_t next = 2 + 27 * static_cast<std::int64_t>(plan.size());
    std::string directory = Le(static_cast<std::uint32_t>(plan.size()), 2);
    std::string members;
    for (NewEntry& n : plan) {
        if (next > 0x7FFFFFFF) {
            return Refusal(orvik::ErrorKind::kPack, n.entry.name);
        }
        // The name field holds the name and NUL bytes after it, whatever
        // followed its first NUL before; an entry updated keeps its tag.
        std::string field = n.entry.name;
        field.resize(13, '\0');
        if (n.kept) {
            n.bytes = RefBytes(data, size, n.entry.offset, n.entry.size);
            directory += n.raw.substr(0, 10) + field;
        } else {
            const auto bytes = static_cast<std::uint32_t>(n.bytes.size());
            directory += (n.raw.empty() ? Le(5, 2) : n.raw.substr(0, 2)) + Le(bytes, 4) +
                         Le(bytes, 4) + field;
        }
        directory += Le(static_cast<std::uint32_t>(next), 4);
        members += n.bytes;
        next += static_cast<std::int64_t>(n.bytes.size());
    }
    Outcome o;
    o.bytes = directory + members;
    return o;
}

// The names of up to three entries of `plan` that the low bits of `pick`
// choose, a stride from its high bits.
static void PickNames(std::uint8_t pick, const std::vector<NewEntry>& plan,
                      std::vector<std::string>* names)
{
    for (unsigned b = 0; b < 3U && !plan.empty(); ++b) {
        if ((pick >> b & 1U) != 0) {
            names->push_back(
                plan[(static_cast<std::size_t>(pick) >> 4U) * (b + 1U) % plan.size()].entry.name);
        }
    }
}

// True when names[i] was given before: it counts once.
static bool GivenBefore(const std::vector<std::string>& names, std::size_t i)
{
    for (std::size_t j = 0; j < i; ++j) {
        if (names[j] == names[i]) {
            return true;
        }
    }
    return false;
}

// The archive of the input with entries of no bytes after its own, up to
// `total`, its members' bytes after them where they were (so its offsets
// now point elsewhere, as a hostile archive's may).
static std::string Padded(const std::string& archive, std::size_t whole, std::size_t total)
{
    const std::size_t count = (whole - 2) / 27;
    std::string padded = Le(static_cast<std::uint32_t>(total), 2) + archive.substr(2, whole - 2);
    for (std::size_t i = count; i < total; ++i) {
        std::string field = "F" + std::to_string(i);
        field.resize(13, '\0');
        padded += Le(5, 2) + Le(0, 4) + Le(0, 4) + field + Le(0, 4);
    }
    return padded + archive.substr(whole);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t inputSize)
{
    if (inputSize < 1) {
        return 0;
    }
    // Bits 5 and 6 of the last byte: a delete, an update, a change, or a
    // change of the archive padded to the entry limit or one short of it
    // (bit 6 of the byte before), when bit 7 of the byte before is set.
    const std::uint8_t pick = input[inputSize - 1];
    const unsigned operation = pick >> 5U & 3U;
    const bool change = operation >= 2U;
    if (change && inputSize < 2) {
        return 0;
    }
    const std::uint8_t dropPick = change ? input[inputSize - 2] : 0;
    std::string old(reinterpret_cast<const char*>(input), inputSize - (change ? 2U : 1U));
    {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(old.data());
        const std::int16_t count = RefCount(bytes, old.size());
        const std::size_t whole = 2 + 27 * static_cast<std::size_t>(count > 0 ? count : 0);
        // Padded only now and then: a rewrite of 32767 entries is slow.
        if (operation == 3U && (dropPick & 0x80U) != 0 && old.size() >= whole && old.size() >= 2) {
            old = Padded(old, whole, 32767U - (dropPick >> 6U & 1U));
        }
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(old.data());
    const std::size_t size = old.size();
    std::FILE* file = std::fopen(kArchive, "wb");
    Expect(file != nullptr && std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0,
           "cannot write the archive");

    const std::int16_t count = RefCount(data, size);
    const std::size_t whole = 2 + 27 * static_cast<std::size_t>(count > 0 ? count : 0);
    std::vector<NewEntry> plan;
    for (int i = 0; i < count && size >= whole; ++i) {
        const std::size_t at = 2 + 27 * static_cast<std::size_t>(i);
        plan.push_back({RefEntryAt(data, size, i), true, std::string(),
                        std::string(reinterpret_cast<const char*>(data) + at, 27)});
    }
    // The names updated (or, for a delete, removed): those of up to three
    // entries, a name the archive lacks, and the first of them again.
    std::vector<std::string> names;
    PickNames(pick, plan, &names);
    if ((pick & 8U) != 0) {
        names.emplace_back("NEW.BIN");
    }
    if (!names.empty()) {
        names.push_back(names.front());
    }
    // For a change, those removed: up to three entries, the name added,
    // a name neither holds, and the first of them again.
    std::vector<std::string> dropNames;
    if (change) {
        PickNames(dropPick, plan, &dropNames);
        if ((dropPick & 8U) != 0) {
            dropNames.emplace_back("NEW.BIN");
        }
        if ((dropPick & 0x30U) == 0x30U) {
            dropNames.emplace_back("GONE.BIN");
        }
        if (!dropNames.empty()) {
            dropNames.push_back(dropNames.front());
        }
    }
    const bool update = operation != 0U;
    if (!update) {
        dropNames.swap(names);
    }
    std::vector<std::string> contents;
    std::vector<orvik::MemberSource> members;
    std::vector<const char*> pointers;
    for (std::size_t i = 0; i < names.size(); ++i) {
        contents.push_back(std::string(i * 7 + 1, static_cast<char>('a' + i)));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        members.push_back({names[i].c_str(), nullptr,
                           reinterpret_cast<const unsigned char*>(contents[i].data()),
                           contents[i].size()});
    }
    for (const std::string& name : dropNames) {
        pointers.push_back(name.c_str());
    }

    Outcome want;
    if (size < 2 || size < whole) {
        want = Refusal(orvik::ErrorKind::kRead, kArchive);
    } else {
        const std::size_t oldCount = plan.size();
        // The new archive's entry count is what is limited: each name
        // removed that the updated archive will hold makes room for one
        // added.
        std::size_t room = 0;
        for (std::size_t i = 0; i < dropNames.size(); ++i) {
            bool added = false;
            for (const std::string& name : names) {
                added = added || name == dropNames[i];
            }
            if (!GivenBefore(dropNames, i) &&
                (FirstNamed(plan, oldCount, dropNames[i]) >= 0 || added)) {
                ++room;
            }
        }
        for (std::size_t i = 0; i < names.size() && !want.refused; ++i) {
            if (GivenBefore(names, i)) {
                continue;
            }
            const int found = FirstNamed(plan, oldCount, names[i]);
            if (!Buildable(names[i])) {
                want = Refusal(orvik::ErrorKind::kPack, names[i]);
            } else if (found >= 0) {
                plan[static_cast<std::size_t>(found)].kept = false;
                plan[static_cast<std::size_t>(found)].bytes = contents[i];
            } else if (plan.size() >= 32767 + room) {
                want = Refusal(orvik::ErrorKind::kPack, names[i]);
            } else {
                RefEntry e{true, 0, names[i], 0};
                plan.push_back({e, false, contents[i], std::string()});
            }
        }
        // Then the first entry of each name removed, in the updated archive.
        std::vector<bool> dropped(plan.size(), false);
        for (std::size_t i = 0; i < dropNames.size() && !want.refused; ++i) {
            if (GivenBefore(dropNames, i)) {
                continue;
            }
            const int found = FirstNamed(plan, plan.size(), dropNames[i]);
            if (found < 0) {
                want = Refusal(orvik::ErrorKind::kOpen, dropNames[i]);
            } else {
                dropped[static_cast<std::size_t>(found)] = true;
            }
        }
        if (!want.refused) {
            std::vector<NewEntry> kept;
            for (std::size_t i = 0; i < plan.size(); ++i) {
                if (!dropped[i]) {
                    kept.push_back(plan[i]);
                }
            }
            want = LaidOut(data, size, kept);
        }
    }

    // The high bit stops the call at the first event.
    const bool stop = (pick & 0x80U) != 0;
    const orvik::Progress stopping{[](void*, const orvik::ProgressEvent&) { return false; },
                                   nullptr};
    const orvik::Progress* progress = stop ? &stopping : nullptr;
    orvik::Error error;
    bool done = false;
    if (change) {
        done = orvik::ChangeArchive(kArchive, members.data(), members.size(), pointers.data(),
                                    pointers.size(), progress, &error);
    } else if (update) {
        done = orvik::UpdateArchive(kArchive, members.data(), members.size(), progress, &error);
    } else {
        done = orvik::DeleteMembers(kArchive, pointers.data(), pointers.size(), progress, &error);
    }
    bool exists = false;
    const std::string now = ReadWholeFile(kArchive, &exists);
    Expect(exists, "the archive is gone");
    if (want.refused) {
        Expect(!done, "a call that must be refused went through");
        Expect(error.kind == want.kind && error.subject == want.subject,
               ("refused as " + Reported(error) + "where " +
                Reported(orvik::Error{want.kind, want.subject, 0}) + "was due")
                   .c_str());
        Expect(now == old, "a refusal changed the archive");
    } else if (stop && error.kind == orvik::ErrorKind::kStopped) {
        Expect(!done && now == old, "a stop changed the archive");
    } else {
        Expect(done, ("a rewrite failed: " + Reported(error)).c_str());
        Expect(now == want.bytes, "the new archive is not the one laid out");
    }
    Expect(std::remove(kArchive) == 0, "cannot remove the archive");
    return 0;
}
