# GCC's libbacktrace names a stack trace's frames from the running image's
# DWARF line tables and symbol table: ELF on Linux, PE/COFF on Windows. It is
# built here from the source of the GCC that Debian 12 builds with (12.2.0,
# in gcc-12-source), checked against the tarball's recorded SHA-256 and with
# one change to its PE/COFF reader (cmake/unpack-libbacktrace.cmake), and
# with the program's own file and memory access (src/backtrace_port.cpp) in
# place of the library's. Defines the target libbacktrace where that source
# is at hand; where it is not, the trace gives offsets alone.

set(libbacktrace_version 12.2.0)
set(libbacktrace_sha256 50c63ff82919323c25fbbb4a9eae259edc974118a0fb30c905190cb782ec11c2)

if(WIN32)
  set(libbacktrace_format pecoff)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(libbacktrace_format elf)
else()
  set(libbacktrace_format "")
endif()

if(NOT libbacktrace_format)
  message(STATUS "libbacktrace reads no executable format of ${CMAKE_SYSTEM_NAME}: stack traces give offsets only")
elseif(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  message(STATUS "libbacktrace builds with GCC or clang only: stack traces give offsets only")
elseif(NOT EXISTS "${ARRAY_EXERCISE_GCC_SOURCE}")
  message(STATUS "No GCC ${libbacktrace_version} source at ${ARRAY_EXERCISE_GCC_SOURCE} (Debian's gcc-12-source): "
                 "stack traces give offsets only")
else()
  message(STATUS "Stack traces name their frames with libbacktrace ${libbacktrace_version} from ${ARRAY_EXERCISE_GCC_SOURCE}")
  # Unpacked under the target's own build folder, which every object records
  # as ".", so that no build path reaches a binary.
  set(unpacked "${CMAKE_CURRENT_BINARY_DIR}/libbacktrace")
  set(top "gcc-${libbacktrace_version}")
  set(sources dwarf.c fileline.c ${libbacktrace_format}.c sort.c state.c)
  set(headers libbacktrace/backtrace.h libbacktrace/internal.h include/dwarf2.h include/dwarf2.def
      include/filenames.h include/hashtab.h include/ansidecl.h)
  list(TRANSFORM sources PREPEND "${top}/libbacktrace/")
  list(TRANSFORM headers PREPEND "${top}/")
  set(members ${sources} ${headers})
  list(TRANSFORM members PREPEND "${unpacked}/" OUTPUT_VARIABLE outputs)
  add_custom_command(OUTPUT ${outputs}
      COMMAND "${CMAKE_COMMAND}" "-DTARBALL=${ARRAY_EXERCISE_GCC_SOURCE}" "-DSHA256=${libbacktrace_sha256}"
          "-DDESTINATION=${unpacked}" "-DMEMBERS=${members}" -P "${PROJECT_SOURCE_DIR}/cmake/unpack-libbacktrace.cmake"
      DEPENDS "${ARRAY_EXERCISE_GCC_SOURCE}" "${PROJECT_SOURCE_DIR}/cmake/unpack-libbacktrace.cmake"
          "${PROJECT_SOURCE_DIR}/cmake/replace-text.cmake"
      COMMENT "Unpacking libbacktrace ${libbacktrace_version}"
      VERBATIM)

  # What configure would find; the library is built single-threaded.
  if(WIN32)
    set(libbacktrace_config "")
  else()
    math(EXPR elf_size "${CMAKE_SIZEOF_VOID_P} * 8")
    set(libbacktrace_config "#define BACKTRACE_ELF_SIZE ${elf_size}
#define HAVE_DL_ITERATE_PHDR 1
#define HAVE_LINK_H 1
#define HAVE_LSTAT 1
#define HAVE_READLINK 1
#define _GNU_SOURCE 1
")
  endif()
  file(CONFIGURE OUTPUT "${unpacked}/config/config.h" CONTENT "/* libbacktrace's configuration for ${CMAKE_SYSTEM_NAME} */
#define HAVE_ATOMIC_FUNCTIONS 1
#define HAVE_SYNC_FUNCTIONS 1
#define HAVE_DECL_STRNLEN 1
#define HAVE_STDINT_H 1
${libbacktrace_config}")
  file(CONFIGURE OUTPUT "${unpacked}/config/backtrace-supported.h" CONTENT "#define BACKTRACE_SUPPORTED 1
#define BACKTRACE_USES_MALLOC 0
#define BACKTRACE_SUPPORTS_THREADS 0
#define BACKTRACE_SUPPORTS_DATA 0
")
  # backtrace.h takes uintptr_t from here where the C library is not glibc.
  file(CONFIGURE OUTPUT "${unpacked}/config/gstdint.h" CONTENT "#include <stdint.h>\n")

  list(TRANSFORM sources PREPEND "${unpacked}/")
  list(APPEND sources "${PROJECT_SOURCE_DIR}/src/backtrace_port.cpp")
  add_library(libbacktrace STATIC ${sources})
  target_include_directories(libbacktrace SYSTEM PUBLIC "${unpacked}/config" "${unpacked}/${top}/libbacktrace"
      PRIVATE "${unpacked}/${top}/include")
  target_link_libraries(libbacktrace PRIVATE program-settings)
  # It runs once, after a check has failed, so it is built for size. Its
  # code is never on the stack when the walk runs, so it needs no line
  # tables either. A source's own options come after its target's.
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-Os;-g0")
endif()
