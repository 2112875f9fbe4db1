# The hardening Debian builds its own packages with, for every optimised
# build of an ELF target (Release, RelWithDebInfo, MinSizeRel): position-
# independent executables, fortified libc calls, stack protector and stack
# clash protection, control-flow protection where the target has it, and
# read-only relocations bound at start-up. RelWithDebInfo is the README's
# build and Release the packages': both get it, so that the programs a user
# builds are the ones CI checks. Debug builds get none of it (FORTIFY needs
# the optimiser), nor do the sanitizer and fuzz builds, whose instrumentation
# does the same checks itself and does not mix with FORTIFY's. Windows
# programs keep the linker's own (ASLR and DEP are mingw-w64's defaults),
# since stack protector there needs libssp beside the .exe.
option(ORVIK_HARDEN "Build optimised programs with Debian's hardening flags" ON)

if(ORVIK_HARDEN AND NOT ORVIK_SANITIZE AND NOT ORVIK_FUZZ AND NOT WIN32
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)

  set(ORVIK_HARDEN_FLAGS -fstack-protector-strong)
  # Stack clash and control-flow protection exist on some targets only.
  check_cxx_compiler_flag(-fstack-clash-protection ORVIK_HAVE_STACK_CLASH)
  if(ORVIK_HAVE_STACK_CLASH)
    list(APPEND ORVIK_HARDEN_FLAGS -fstack-clash-protection)
  endif()
  check_cxx_compiler_flag(-fcf-protection ORVIK_HAVE_CF_PROTECTION)
  if(ORVIK_HAVE_CF_PROTECTION)
    list(APPEND ORVIK_HARDEN_FLAGS -fcf-protection)
  endif()
  # Level 3 where glibc and the compiler have it; glibc falls back to 2 by
  # itself elsewhere. Undefined first: some compilers define level 2 already.
  list(APPEND ORVIK_HARDEN_FLAGS -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)

  set(ORVIK_OPTIMISED $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  add_compile_options("$<${ORVIK_OPTIMISED}:${ORVIK_HARDEN_FLAGS}>")
  add_link_options("$<${ORVIK_OPTIMISED}:LINKER:-z,relro,-z,now>")
endif()
