# Configures the program alone in a scratch folder, WORK, given a GCC
# source that is not one the build records, and holds the configure to
# what it must then do:
#   cmake -DCASE=unknown|changed -DSOURCE_DIR=... -DWORK=... -P gcc_source_checks.cmake
# unknown: a tarball of a version the build has no SHA-256 for goes
#   unread: the configure names it and the versions it knows, and builds
#   the trace without libbacktrace.
# changed: a tarball named for a version the build knows, whose bytes are
#   not that version's, stops the configure before any of it is unpacked.

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
if(CASE STREQUAL "unknown")
  set(tarball "${WORK}/gcc-12.9.0-dfsg.tar.xz")
elseif(CASE STREQUAL "changed")
  set(tarball "${WORK}/gcc-12.2.0-dfsg.tar.xz")
else()
  message(FATAL_ERROR "No such case: ${CASE}")
endif()
file(WRITE "${tarball}" "not GCC's source\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK}/build" "-DARRAY_EXERCISE_GCC_SOURCE=${tarball}"
    "-DARRAY_EXERCISE_LIBBACKTRACE_DIR=${WORK}/libbacktrace"
    RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
# CMake folds its messages' lines.
string(REGEX REPLACE "[ \n]+" " " said "${said}")
if(CASE STREQUAL "unknown")
  string(CONCAT wanted "${tarball} is no GCC source this build has a recorded SHA-256 for; it knows "
                "12.2.0 (Debian 12), 12.4.0 (Debian 13), 12.5.0 (Debian testing): stack traces give offsets only")
  string(FIND "${said}" "${wanted}" found)
  string(FIND "${said}" "Unpacking libbacktrace" unpacked)
  if(NOT status EQUAL 0 OR found EQUAL -1 OR NOT unpacked EQUAL -1)
    message(FATAL_ERROR "The configure did not pass the unknown tarball over (status ${status}):\n${said}")
  endif()
else()
  string(FIND "${said}" "${tarball} is not the source this build records" found)
  if(status EQUAL 0 OR found EQUAL -1)
    message(FATAL_ERROR "The configure took a changed tarball (status ${status}):\n${said}")
  endif()
endif()
file(REMOVE_RECURSE "${WORK}")
