# Cross-builds the Windows programs with Debian's mingw-w64 compiler and runs
# them (the tests included) through Wine.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The posix thread model: GoogleTest needs std::mutex and friends, which the
# win32 model's libstdc++ lacks.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVIK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVIK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVIK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVIK_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVIK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static: the .exe, and the library's DLL, need no DLL of the compiler's
# (libstdc++, libgcc, winpthread) beside them, only the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Wine spells a Windows file name in the character set of the locale it runs
# in, and cannot make a file whose name that set lacks, where Windows takes
# any Unicode name: without a locale (C, ASCII) no member named beyond
# ASCII could be extracted. The tests run it in a UTF-8 locale, whatever the
# caller's, so that every name has a spelling on disk, as on Windows.
find_program(ORVIK_WINE wine)
if(ORVIK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env LC_ALL=C.UTF-8 ${ORVIK_WINE})
endif()
