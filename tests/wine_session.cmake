# Starts or stops the Wine session that the Windows tests run in:
#   cmake -DACTION=start|stop -DWINE_LOADER=... -DWINE_SERVER=... -P wine_session.cmake
# with WINEPREFIX and WINEDEBUG set in the environment.
#
# A wineserver that a test starts inherits that test's pipes and holds them
# open, so every read to end of file would wait seconds for it to go. The
# server is started here instead, persistent and with its streams on
# /dev/null, and the prefix is booted once before any test runs. A server
# that an earlier run left behind for the prefix (an interrupted run, or
# ctest --repeat running this step again) would refuse the start, so it is
# ended first, and the start succeeds whatever state was left.

if(ACTION STREQUAL "start")
  file(MAKE_DIRECTORY "$ENV{WINEPREFIX}")
  foreach(step IN ITEMS leftover server boot)
    if(step STREQUAL "leftover")
      # Ends a server for this prefix and waits until it has gone; fails
      # harmlessly when there is none.
      execute_process(COMMAND "${WINE_SERVER}" -k INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
      execute_process(COMMAND "${WINE_SERVER}" -w INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
      continue()
    elseif(step STREQUAL "server")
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
