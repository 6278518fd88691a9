# Starts or stops the Wine session that the Windows tests run in:
#   cmake -DACTION=start|stop -DWINE_LOADER=... -DWINE_SERVER=... -P wine_session.cmake
# with WINEPREFIX and WINEDEBUG set in the environment.
#
# A wineserver that a test starts inherits that test's pipes and holds them
# open, so every read to end of file would wait seconds for it to go. The
# server is started here instead, persistent and with its streams on
# /dev/null, and the prefix is booted once before any test runs.

if(ACTION STREQUAL "start")
  file(MAKE_DIRECTORY "$ENV{WINEPREFIX}")
  foreach(step IN ITEMS server boot)
    if(step STREQUAL "server")
      set(command "${WINE_SERVER}" -p)
    else()
      set(command "${WINE_LOADER}" wineboot --init)
    endif()
    execute_process(
        COMMAND ${command}
        INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null
        RESULT_VARIABLE status
    )
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Wine ${step} failed: ${status}")
    endif()
  endforeach()
elseif(ACTION STREQUAL "stop")
  execute_process(COMMAND "${WINE_SERVER}" -k INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
else()
  message(FATAL_ERROR "ACTION must be start or stop")
endif()
