// Members of the archives the core's writing calls build in the tests.
#pragma once

#include <string>
#include <vector>

#include "orvik/writer.h"

// Bytes in memory as a member.
struct Bytes {
    std::string name;
    std::string bytes;
};

// The members of `bytes` as sources from memory; `bytes` outlives them.
inline std::vector<orvik::MemberSource> FromMemory(const std::vector<Bytes>& bytes)
{
    std::vector<orvik::MemberSource> members;
    for (const Bytes& b : bytes) {
        members.push_back({b.name.c_str(), nullptr,
                           reinterpret_cast<const unsigned char*>(b.bytes.data()), b.bytes.size()});
    }
    return members;
}
