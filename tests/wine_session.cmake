# Starts or stops the Wine session that the Windows tests run in:
#   cmake -DACTION=start|stop -DWINE_LOADER=... -DWINE_SERVER=... [-DDISPLAY_FILE=...] -P wine_session.cmake
# with WINEPREFIX and WINEDEBUG set in the environment.
#
# Where DISPLAY_FILE names an X display, the session's desktop is on it, so
# that the consoles its programs open get a window, and with it a screen
# buffer that can be read back.
#
# A wineserver that a test starts inherits that test's pipes and holds them
# open, so every read to end of file would wait seconds for it to go. The
# server is started here instead, persistent and with its streams on
# /dev/null, and the prefix is booted once before any test runs.
#
# The start succeeds whatever state an earlier run left: a server still
# running for the prefix (an interrupted run, or ctest --repeat running this
# step again) is ended first, and a prefix that does not boot (one whose
# creation was cut short cannot load kernel32.dll) is made anew, once.

function(end_server)
  # Fails harmlessly when there is no server for the prefix.
  execute_process(COMMAND "${WINE_SERVER}" -k INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
  execute_process(COMMAND "${WINE_SERVER}" -w INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
endfunction()

# Starts a server and boots the prefix; sets booted, and log to what the boot said.
function(start_session)
  file(MAKE_DIRECTORY "$ENV{WINEPREFIX}")
  execute_process(COMMAND "${WINE_SERVER}" -p
      INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "wineserver -p failed: ${status}")
  endif()
  # Into a file: the services wineboot starts hold a pipe open for good.
  set(boot_log "$ENV{WINEPREFIX}-boot.log")
  execute_process(COMMAND "${WINE_LOADER}" wineboot --init
      INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE "${boot_log}" RESULT_VARIABLE status)
  if(status EQUAL 0)
    set(booted ON PARENT_SCOPE)
  else()
    file(READ "${boot_log}" said)
    set(booted OFF PARENT_SCOPE)
    set(log "wineboot --init exited with ${status}: ${said}" PARENT_SCOPE)
  endif()
endfunction()

if(ACTION STREQUAL "start")
  if(DISPLAY_FILE AND EXISTS "${DISPLAY_FILE}")
    file(READ "${DISPLAY_FILE}" display)
    string(STRIP "${display}" display)
    set(ENV{DISPLAY} ":${display}")
  endif()
  end_server()
  start_session()
  if(NOT booted)
    message(WARNING "${log}\nMaking the prefix anew: $ENV{WINEPREFIX}")
    end_server()
    file(REMOVE_RECURSE "$ENV{WINEPREFIX}")
    start_session()
    if(NOT booted)
      message(FATAL_ERROR "${log}")
    endif()
  endif()
elseif(ACTION STREQUAL "stop")
  end_server()
else()
  message(FATAL_ERROR "ACTION must be start or stop")
endif()
