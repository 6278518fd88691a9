# Unpacks MEMBERS of TARBALL, GCC's source, into DESTINATION once the
# tarball's SHA-256 is SHA256, so that the build takes nothing but the
# version it records, and makes the one change to it that the build needs:
#   cmake -DTARBALL=... -DSHA256=... -DDESTINATION=... -DMEMBERS=a;b -P unpack-libbacktrace.cmake
#
# The change: where a PE/COFF file's DWARF does not parse, libbacktrace 12
# threw away the file's symbol table too, and named nothing. It now keeps
# the symbols and goes on without line tables, as its ELF reader does.

include("${CMAKE_CURRENT_LIST_DIR}/replace-text.cmake")

file(SHA256 "${TARBALL}" actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "${TARBALL} is not the source this build records: its SHA-256 is ${actual}, not ${SHA256}")
endif()
file(MAKE_DIRECTORY "${DESTINATION}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${TARBALL}" ${MEMBERS}
    WORKING_DIRECTORY "${DESTINATION}" COMMAND_ERROR_IS_FATAL ANY)

set(pecoff "${DESTINATION}/gcc-12.2.0/libbacktrace/pecoff.c")
if(EXISTS "${pecoff}")
  file(READ "${pecoff}" text)
  set(before [[
			    NULL /* returned fileline_entry */))
    goto fail;
]])
  set(after [[
			    NULL /* returned fileline_entry */))
    {
      /* Keep the symbols: they name what the line tables no longer can.  */
      *fileline_fn = coff_nodebug;
      return 1;
    }
]])
  replace_text(text "${before}" "${after}" "${pecoff} is not the file this change was made for")
  file(WRITE "${pecoff}" "${text}")
endif()

# The tarball's own time stamps are older than the build's: touched, the
# files are newer than the step that made them.
foreach(member IN LISTS MEMBERS)
  file(TOUCH_NOCREATE "${DESTINATION}/${member}")
endforeach()
