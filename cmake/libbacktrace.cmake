# GCC's libbacktrace names a stack trace's frames from the running image's
# DWARF line tables and symbol table: ELF on Linux, PE/COFF on Windows. It is
# built here from the source of the GCC that Debian 12 builds with (12.2.0,
# in gcc-12-source), checked against the tarball's recorded SHA-256, with
# the changes in cmake/libbacktrace-patches, each of which says why. The
# program supplies its file and memory access itself (src/backtrace_port.cpp,
# part of the stack-trace library). The same source's libiberty gives the
# demangler, unchanged. Defines the targets libbacktrace and demangler where
# that source is at hand; where it is not, the trace gives offsets alone.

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
  return()
endif()
find_program(PATCH_PROGRAM patch)
if(NOT PATCH_PROGRAM)
  message(STATUS "No patch program (Debian's patch) to make libbacktrace's recorded changes: "
                 "stack traces give offsets only")
  return()
elseif(NOT EXISTS "${ARRAY_EXERCISE_GCC_SOURCE}")
  message(STATUS "No GCC ${libbacktrace_version} source at ${ARRAY_EXERCISE_GCC_SOURCE} (Debian's gcc-12-source): "
                 "stack traces give offsets only")
  return()
endif()
message(STATUS "Stack traces name their frames with libbacktrace ${libbacktrace_version} from ${ARRAY_EXERCISE_GCC_SOURCE}")

# ---- The source, unpacked once per build tree ----

# Decompressing the tarball takes seconds, for a few files: they are
# unpacked once, into a folder of the build tree's named for what makes
# them, the tarball and the patches. The cross builds that a build tree
# makes for its tests share its folder (ARRAY_EXERCISE_LIBBACKTRACE_DIR).
# Nothing here writes into the source tree, and no folder is removed that
# another build may be using: one made from other patches stays until its
# build tree goes.
set(top "gcc-${libbacktrace_version}")
set(sources dwarf.c fileline.c elf.c pecoff.c sort.c state.c)
set(headers libbacktrace/backtrace.h libbacktrace/internal.h include/dwarf2.h include/dwarf2.def
    include/filenames.h include/hashtab.h include/ansidecl.h libiberty/cp-demangle.c libiberty/cp-demangle.h
    include/demangle.h include/libiberty.h)
list(TRANSFORM sources PREPEND "${top}/libbacktrace/" OUTPUT_VARIABLE members)
list(TRANSFORM headers PREPEND "${top}/" OUTPUT_VARIABLE header_members)
list(APPEND members ${header_members})
set(unpack_script "${PROJECT_SOURCE_DIR}/cmake/unpack-libbacktrace.cmake")
set(patches "${PROJECT_SOURCE_DIR}/cmake/libbacktrace-patches")
file(STRINGS "${patches}/series" series)
list(TRANSFORM series PREPEND "${patches}/" OUTPUT_VARIABLE patch_files)
set(key "${libbacktrace_sha256} ${members}")
foreach(input IN ITEMS "${unpack_script}" "${patches}/series" ${patch_files})
  file(SHA256 "${input}" input_hash)
  string(APPEND key " ${input_hash}")
endforeach()
string(SHA256 key "${key}")
string(SUBSTRING "${key}" 0 16 key)
set(folder "${ARRAY_EXERCISE_LIBBACKTRACE_DIR}")
set(unpacked "${folder}/${libbacktrace_version}-${key}")

# Configures run side by side (the Windows build inside the native one), so
# one unpacks while any other waits, and a stamp says the folder is whole.
file(MAKE_DIRECTORY "${folder}")
file(LOCK "${folder}/lock" GUARD FILE TIMEOUT 600)
if(NOT EXISTS "${unpacked}/unpacked")
  message(STATUS "Unpacking libbacktrace ${libbacktrace_version} into ${unpacked}")
  file(REMOVE_RECURSE "${unpacked}")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DTARBALL=${ARRAY_EXERCISE_GCC_SOURCE}" "-DSHA256=${libbacktrace_sha256}"
      "-DDESTINATION=${unpacked}" "-DMEMBERS=${members}" "-DPATCHES=${patches}" "-DPATCH=${PATCH_PROGRAM}"
      -P "${unpack_script}" COMMAND_ERROR_IS_FATAL ANY)
  file(TOUCH "${unpacked}/unpacked")
endif()
file(LOCK "${folder}/lock" RELEASE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${unpack_script}" "${patches}/series" ${patch_files} "${ARRAY_EXERCISE_GCC_SOURCE}")

# ---- The library ----

# What configure would find; the library is built single-threaded. Each
# build tree keeps its own configuration.
set(config "${CMAKE_CURRENT_BINARY_DIR}/libbacktrace-config")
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
file(CONFIGURE OUTPUT "${config}/config.h" CONTENT "/* libbacktrace's configuration for ${CMAKE_SYSTEM_NAME} */
#define HAVE_ATOMIC_FUNCTIONS 1
#define HAVE_SYNC_FUNCTIONS 1
#define HAVE_DECL_STRNLEN 1
#define HAVE_STDINT_H 1
${libbacktrace_config}")
file(CONFIGURE OUTPUT "${config}/backtrace-supported.h" CONTENT "#define BACKTRACE_SUPPORTED 1
#define BACKTRACE_USES_MALLOC 0
#define BACKTRACE_SUPPORTS_THREADS 0
#define BACKTRACE_SUPPORTS_DATA 0
")
# backtrace.h takes uintptr_t from here where the C library is not glibc.
file(CONFIGURE OUTPUT "${config}/gstdint.h" CONTENT "#include <stdint.h>\n")

set(library_sources dwarf.c fileline.c ${libbacktrace_format}.c sort.c state.c)
list(TRANSFORM library_sources PREPEND "${unpacked}/${top}/libbacktrace/")
add_library(libbacktrace STATIC ${library_sources})
target_include_directories(libbacktrace SYSTEM PUBLIC "${config}" "${unpacked}/${top}/libbacktrace"
    PRIVATE "${unpacked}/${top}/include")
target_link_libraries(libbacktrace PRIVATE program-settings)
# It runs once, after a check has failed, but then reads through all the
# debug information of each unit a frame is in, most of a traced
# failure's instructions: it is built for speed, whatever the build's own
# optimisation. Its code is never on the stack when the walk runs, so it
# needs no line tables. (A source's own options come after those of its
# target and of program-settings.)
set_source_files_properties(${library_sources} PROPERTIES COMPILE_OPTIONS "-O2;-g0")

# ---- The demangler ----

# libiberty's C++ demangler, by the entry point that hands a name over in
# pieces and takes no heap memory, only stack in proportion to the name:
# cplus_demangle_v3_callback, declared by demangle.h. It is the code that
# libstdc++'s own demangler is built from. It runs after a check has
# failed, as libbacktrace does, for a few names: it is built for size.
set(demangler_source "${unpacked}/${top}/libiberty/cp-demangle.c")
add_library(demangler STATIC "${demangler_source}")
target_compile_definitions(demangler PRIVATE HAVE_STDLIB_H HAVE_STRING_H HAVE_LIMITS_H
    # libiberty.h would declare basename(), which glibc declares for C++ in
    # a form of its own.
    INTERFACE HAVE_DECL_BASENAME=1)
target_include_directories(demangler SYSTEM PUBLIC "${unpacked}/${top}/include")
target_link_libraries(demangler PRIVATE program-settings)
set_source_files_properties("${demangler_source}" PROPERTIES COMPILE_OPTIONS "-Os;-g0")
