# Most of a run's time is the kernel's fork and exec, which no link changes.
# Linked dynamically, loading libc and libstdc++ more than doubles it (the
# benchmark's bench-dynamic preset); a static link removes that, and,
# position-independent, keeps address randomisation. This probes what the
# toolchain can do and links program-settings so.

include(CheckLinkerFlag)
include(CheckCXXSourceCompiles)
include(CheckCXXSourceRuns)

check_linker_flag(CXX -static-pie HAVE_STATIC_PIE)
set(ARRAY_EXERCISE_LINKED_STATIC OFF CACHE INTERNAL "Whether the programs link -static-pie")
if(ARRAY_EXERCISE_SANITIZERS)
  message(STATUS "Sanitizers are on: the programs link dynamically")
elseif(NOT ARRAY_EXERCISE_STATIC)
  message(STATUS "ARRAY_EXERCISE_STATIC is off: the programs link dynamically")
elseif(NOT HAVE_STATIC_PIE)
  # Then the C library alone is loaded: GCC's runtime, its unwinder among
  # it, is linked in, and the package depends on the C library only.
  message(STATUS "No static C library for -static-pie: the programs link dynamically, to the C library alone")
  target_link_options(program-settings INTERFACE -static-libgcc -static-libstdc++)
else()
  # A program with the property ARRAY_EXERCISE_DYNAMIC links dynamically all
  # the same: the tests' dynamic twin.
  target_link_options(program-settings INTERFACE "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:ARRAY_EXERCISE_DYNAMIC>>>:-static-pie>")
  set(ARRAY_EXERCISE_LINKED_STATIC ON CACHE INTERNAL "Whether the programs link -static-pie")
  # Packed relative relocations shrink the table that a static-pie applies
  # to itself at start-up. They need a linker that makes them (binutils
  # 2.40 for arm64 takes the flag, warns, and makes none) and the C
  # library's start-up to know them, which only running a program shows:
  # cross-built, under the toolchain's emulator.
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie -Wl,-z,pack-relative-relocs)
  set(packed_program [[
    static const char* const words[] = {"one", "two", "three"};
    int main() { return words[2][0] == 't' && words[0][0] == 'o' ? 0 : 1; }
  ]])
  check_cxx_source_compiles("${packed_program}" HAVE_PACKED_RELATIVE_RELOCATIONS_LINK
      FAIL_REGEX "pack-relative-relocs ignored")
  if(HAVE_PACKED_RELATIVE_RELOCATIONS_LINK AND (NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR))
    check_cxx_source_runs("${packed_program}" HAVE_PACKED_RELATIVE_RELOCATIONS)
  endif()
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(HAVE_PACKED_RELATIVE_RELOCATIONS)
    target_link_options(program-settings INTERFACE -Wl,-z,pack-relative-relocs)
  else()
    message(STATUS "No packed relative relocations: start-up relocates from the full table")
  endif()
endif()
