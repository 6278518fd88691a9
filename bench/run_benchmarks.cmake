# Runs each benchmark given, COMMANDS and COMMANDS_2 (a program and its
# arguments, joined by "|"), whatever the one before found, and fails if
# any of them failed.

set(failed "")
foreach(joined IN ITEMS "${COMMANDS}" "${COMMANDS_2}")
  string(REPLACE "|" ";" command "${joined}")
  list(GET command 0 program)
  execute_process(COMMAND ${command} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(APPEND failed "${program}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "Failed: ${failed}")
endif()
