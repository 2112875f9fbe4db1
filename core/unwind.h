// The forced unwind that pthread_exit and thread cancellation start on
// glibc: a catch-all a host's thread may pass through lets it go on first,
// since one that keeps it aborts the process; not installed.
#pragma once

#include <cstddef>
#if defined(__GLIBCXX__) && !defined(_WIN32)
#include <cxxabi.h>
#endif

namespace orvik {

#if defined(__GLIBCXX__) && !defined(_WIN32)
using ForcedUnwind = abi::__forced_unwind;
#else
// Where threads end with no forced unwind: a type nothing throws.
struct ForcedUnwind {};
#endif

} // namespace orvik
