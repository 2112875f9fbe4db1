// What the shared library exports: only what ORVIK_API marks, the public
// interface in namespace orvik. Inside the static library, and in a program
// that links either, it marks nothing.
#pragma once

#if defined(ORVIK_BUILD_SHARED) && defined(_WIN32)
#define ORVIK_API __declspec(dllexport)
#elif defined(ORVIK_BUILD_SHARED)
#define ORVIK_API __attribute__((visibility("default")))
#else
#define ORVIK_API
#endif
