# Unpacks MEMBERS of TARBALL into DESTINATION once the tarball's SHA-256 is
# SHA256, so that the build takes nothing but the version it records:
#   cmake -DTARBALL=... -DSHA256=... -DDESTINATION=... -DMEMBERS=a;b -P unpack-source.cmake

file(SHA256 "${TARBALL}" actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "${TARBALL} is not the source this build records: its SHA-256 is ${actual}, not ${SHA256}")
endif()
file(MAKE_DIRECTORY "${DESTINATION}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${TARBALL}" ${MEMBERS}
    WORKING_DIRECTORY "${DESTINATION}" COMMAND_ERROR_IS_FATAL ANY)
# The tarball's own time stamps are older than the build's: touched, the
# files are newer than the step that made them.
foreach(member IN LISTS MEMBERS)
  file(TOUCH_NOCREATE "${DESTINATION}/${member}")
endforeach()
