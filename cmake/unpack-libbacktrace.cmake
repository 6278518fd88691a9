# Unpacks MEMBERS of TARBALL, GCC's source, into DESTINATION once the
# tarball's SHA-256 is SHA256, so that the build takes nothing but the
# version it records, then applies the changes in PATCHES (a folder whose
# file "series" lists them in order, as Debian keeps its own), each of
# which must apply whole:
#   cmake -DTARBALL=... -DSHA256=... -DDESTINATION=... -DMEMBERS=a;b -DPATCHES=... [-DPATCH=patch]
#       -P unpack-libbacktrace.cmake
# Each patch file says what it changes and why, and names its files from
# the tarball's top folder.

file(SHA256 "${TARBALL}" actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "${TARBALL} is not the source this build records: its SHA-256 is ${actual}, not ${SHA256}")
endif()
file(MAKE_DIRECTORY "${DESTINATION}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${TARBALL}" ${MEMBERS}
    WORKING_DIRECTORY "${DESTINATION}" COMMAND_ERROR_IS_FATAL ANY)

if(NOT PATCH)
  set(PATCH patch)
endif()
list(GET MEMBERS 0 first)
string(REGEX REPLACE "/.*" "" top "${first}")
file(STRINGS "${PATCHES}/series" series)
foreach(change IN LISTS series)
  # Forward only, nothing rejected, no backup files, no fuzz: a patch that
  # does not fit the source exactly stops the build.
  execute_process(COMMAND "${PATCH}" --batch --forward --silent --no-backup-if-mismatch --fuzz=0 -p1
          -d "${DESTINATION}/${top}" -i "${PATCHES}/${change}"
      RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${change} does not apply to ${TARBALL}:\n${said}")
  endif()
endforeach()

# The tarball's own time stamps are older than the build's: touched, the
# files are newer than the step that made them.
foreach(member IN LISTS MEMBERS)
  file(TOUCH_NOCREATE "${DESTINATION}/${member}")
endforeach()
