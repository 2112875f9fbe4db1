// What the shared library exports: only what ORVIK_API marks, the public
// interface in namespace orvik. On Windows the DLL exports it, and a program
// that links the DLL imports it (ORVIK_DLL, which the CMake target orvik::orvik
// defines for its users). Inside the static library, and in a program that
// links it, it marks nothing.
#pragma once

#if defined(_WIN32) && defined(ORVIK_BUILD_SHARED)
#define ORVIK_API __declspec(dllexport)
#elif defined(_WIN32) && defined(ORVIK_DLL)
#define ORVIK_API __declspec(dllimport)
#elif defined(ORVIK_BUILD_SHARED)
#define ORVIK_API __attribute__((visibility("default")))
#else
#define ORVIK_API
#endif
