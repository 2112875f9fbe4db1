// What the libFuzzer harnesses share: each input as a file in memory, the
// standard output of the code under test captured so its messages can be
// checked, a scratch directory for member files, and an independent reading
// of the format's fields to check the code against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "orvik/error.h"

// The path the harnesses hand to the code as the archive's; "Can't read"
// names it.
constexpr const char* kInputPath = "FUZZ.DAT";

// Sends standard output to a file in memory, read back by EndCapture. With
// `scratch`, the process also moves into a new empty directory of its own
// under $TMPDIR, where member files are created; the harness leaves it empty.
void PrepareHarness(bool scratch);

// The input as a stream of its own, backed by an anonymous file in memory:
// it seeks, tells, reports its identity and reads at positions as an archive
// on disk does (an fmemopen stream has no descriptor and refuses to seek past
// its end). The harness closes it with std::fclose.
std::FILE* OpenInput(const std::uint8_t* data, std::size_t size);

// Standard output written between the two calls.
void BeginCapture();
std::string EndCapture();

// The line the programs print for `error`: "ERROR: Can't WORD SUBJECT\n",
// the subject as the console shows it.
std::string Reported(const orvik::Error& error);

// Stops the fuzzer with a finding: `what` went wrong on this input.
[[noreturn]] void Fail(const std::string& what);
inline void Expect(bool holds, const char* what)
{
    if (!holds) {
        Fail(what);
    }
}

// The format read independently of core/: the directory entry `index`
// of `data`, present only when its 27 bytes are all inside the input.
struct RefEntry {
    bool present;
    std::int32_t size;
    std::string name; // the bytes before the first NUL, 13 at most
    std::int32_t offset;
};
std::int16_t RefCount(const std::uint8_t* data, std::size_t size);
RefEntry RefEntryAt(const std::uint8_t* data, std::size_t size, int index);

// A name as the console shows it, read independently of core/: every
// control byte (0x01 to 0x1F, 0x7F) as "?".
std::string RefShown(const std::string& name);

// True for a name extraction writes, read independently of core/: not
// empty, "." or "..", and holding no "/", "\", ":" or control byte.
bool RefPlain(const std::string& name);

// The bytes of `data` from `offset` on, at most `size` of them: what a
// member file may hold. Empty for an offset at or past the end.
std::string RefBytes(const std::uint8_t* data, std::size_t size, std::int64_t offset,
                     std::int64_t count);

// The whole content of the file `name` in the current directory; `exists`
// tells whether there was one.
std::string ReadWholeFile(const char* name, bool* exists);
