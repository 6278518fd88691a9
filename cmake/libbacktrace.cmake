# GCC's libbacktrace names a stack trace's frames from the running image's
# DWARF line tables and symbol table: ELF on Linux, PE/COFF on Windows. It is
# built here from the GCC 12 source that Debian's gcc-12-source installs,
# one of the tarballs below, checked against its recorded SHA-256, with the
# changes in cmake/libbacktrace-patches, each of which says why. The
# program supplies its file and memory access and its sort itself
# (src/stack_trace/backtrace_port.cpp, part of the stack-trace library). The same source's libiberty gives the
# demangler, changed only to read what newer compilers mangle. Defines the
# targets libbacktrace and demangler where that source is at hand; where it
# is not, the trace gives offsets alone.

# The tarballs this build knows, one a row: GCC's version, the SHA-256 of
# gcc-VERSION-dfsg.tar.xz, and the release whose gcc-12-source ships it.
# The files the build takes from them are byte for byte the same in each,
# so the one series of patches serves them all. A release's new tarball is
# a row here; should its files differ, each patch still applies whole and
# without fuzz, or the build stops and names it.
set(libbacktrace_known_sources
    "12.2.0|50c63ff82919323c25fbbb4a9eae259edc974118a0fb30c905190cb782ec11c2|Debian 12"
    "12.4.0|c33d4a372b929f2fdc952978a6f1455aac60348d717d24ef71c2af8f788d0f08|Debian 13"
    "12.5.0|9941164ae683f029ae2b22aa4cfc73e318fd4593fe94f16571d9c326f2a4ef08|Debian testing")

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
endif()

# The tarball: the one named, or else the one gcc-12-source installed.
# Its version is read from its name, and the row of that version gives
# the SHA-256 it is held to before any of it is unpacked.
set(known_versions "")
foreach(row IN LISTS libbacktrace_known_sources)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 version)
  list(GET row 2 release)
  list(APPEND known_versions "${version} (${release})")
endforeach()
list(JOIN known_versions ", " known_versions)
set(tarball "${ARRAY_EXERCISE_GCC_SOURCE}")
if(NOT tarball)
  file(GLOB installed CONFIGURE_DEPENDS /usr/src/gcc-12/gcc-12.*-dfsg.tar.xz)
  list(SORT installed COMPARE NATURAL ORDER DESCENDING)
  list(POP_FRONT installed tarball)
endif()
if(NOT tarball OR NOT EXISTS "${tarball}")
  if(NOT tarball)
    set(tarball "/usr/src/gcc-12")
  endif()
  message(STATUS "No GCC 12 source at ${tarball} (Debian's gcc-12-source): stack traces give offsets only")
  return()
endif()
cmake_path(GET tarball FILENAME tarball_name)
string(REGEX MATCH "^gcc-([0-9]+\\.[0-9]+\\.[0-9]+)(-dfsg)?\\.tar\\.xz$" matched "${tarball_name}")
set(libbacktrace_version "${CMAKE_MATCH_1}")
set(libbacktrace_sha256 "")
foreach(row IN LISTS libbacktrace_known_sources)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 version)
  if(matched AND version STREQUAL libbacktrace_version)
    list(GET row 1 libbacktrace_sha256)
  endif()
endforeach()
if(NOT libbacktrace_sha256)
  message(STATUS "${tarball} is no GCC source this build has a recorded SHA-256 for; it knows ${known_versions}: "
                 "stack traces give offsets only")
  return()
endif()
message(STATUS "Stack traces name their frames with libbacktrace ${libbacktrace_version} from ${tarball}")
set_property(GLOBAL PROPERTY ARRAY_EXERCISE_LIBBACKTRACE_TARBALL "${tarball}")

# ---- The source, unpacked once per build tree ----

# Decompressing the tarball takes seconds, for a few files: they are
# unpacked once, into a folder of the build tree's named for what makes
# them, the tarball and the patches. The cross builds that a build tree
# makes for its tests share its folder (ARRAY_EXERCISE_LIBBACKTRACE_DIR).
# Nothing here writes into the source tree, and no folder is removed that
# another build may be using: one made from other patches stays until its
# build tree goes.
set(top "gcc-${libbacktrace_version}")
set(sources dwarf.c fileline.c elf.c pecoff.c state.c)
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
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DTARBALL=${tarball}" "-DSHA256=${libbacktrace_sha256}"
      "-DDESTINATION=${unpacked}" "-DMEMBERS=${members}" "-DPATCHES=${patches}" "-DPATCH=${PATCH_PROGRAM}"
      -P "${unpack_script}" COMMAND_ERROR_IS_FATAL ANY)
  file(TOUCH "${unpacked}/unpacked")
endif()
file(LOCK "${folder}/lock" RELEASE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${unpack_script}" "${patches}/series" ${patch_files} "${tarball}")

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

set(library_sources dwarf.c fileline.c ${libbacktrace_format}.c state.c)
list(TRANSFORM library_sources PREPEND "${unpacked}/${top}/libbacktrace/")
# libbacktrace-shared, built only where a test's shared library links the
# trace, is the same, position-independent.
foreach(built IN ITEMS "" "-shared")
  add_library(libbacktrace${built} STATIC ${library_sources})
  target_include_directories(libbacktrace${built} SYSTEM PUBLIC "${config}" "${unpacked}/${top}/libbacktrace"
      PRIVATE "${unpacked}/${top}/include")
  target_link_libraries(libbacktrace${built} PRIVATE program-settings)
endforeach()
set_target_properties(libbacktrace-shared PROPERTIES POSITION_INDEPENDENT_CODE ON EXCLUDE_FROM_ALL ON)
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
foreach(built IN ITEMS "" "-shared")
  add_library(demangler${built} STATIC "${demangler_source}")
  target_compile_definitions(demangler${built} PRIVATE HAVE_STDLIB_H HAVE_STRING_H HAVE_LIMITS_H
      # libiberty.h would declare basename(), which glibc declares for C++
      # in a form of its own.
      INTERFACE HAVE_DECL_BASENAME=1)
  target_include_directories(demangler${built} SYSTEM PUBLIC "${unpacked}/${top}/include")
  target_link_libraries(demangler${built} PRIVATE program-settings)
endforeach()
set_target_properties(demangler-shared PROPERTIES POSITION_INDEPENDENT_CODE ON EXCLUDE_FROM_ALL ON)
set_source_files_properties("${demangler_source}" PROPERTIES COMPILE_OPTIONS "-Os;-g0")
