# Starts or stops the virtual X display that Wine's console host draws its
# window on, which it needs to keep a screen buffer that can be read back:
#   cmake -DACTION=start|stop -DXVFB=... -DDISPLAY_FILE=... -P x_display.cmake
# The display's number goes to DISPLAY_FILE, and the server's process id
# beside it.
#
# Like the Wine session, the start succeeds whatever an earlier run left: a
# server still running from it is kept, and one that has gone is started
# anew. Xvfb picks a free display itself (-displayfd).

set(pid_file "${DISPLAY_FILE}.pid")

function(running result)
  set(${result} OFF PARENT_SCOPE)
  if(EXISTS "${pid_file}" AND EXISTS "${DISPLAY_FILE}")
    file(READ "${pid_file}" pid)
    file(READ "${DISPLAY_FILE}" display)
    string(STRIP "${pid}" pid)
    string(STRIP "${display}" display)
    if(pid AND NOT display STREQUAL "" AND EXISTS "/proc/${pid}/cmdline")
      file(READ "/proc/${pid}/cmdline" command)
      if(command MATCHES "Xvfb")
        set(${result} ON PARENT_SCOPE)
      endif()
    endif()
  endif()
endfunction()

if(ACTION STREQUAL "start")
  running(already)
  if(already)
    message(STATUS "Keeping the X display already running for ${DISPLAY_FILE}")
    return()
  endif()
  file(REMOVE "${DISPLAY_FILE}" "${pid_file}")
  # In the background, in a session of its own, with no stream of the
  # test's held open.
  execute_process(COMMAND setsid sh -c [[exec "$0" -displayfd 3 -nolisten tcp -screen 0 1024x768x24 \
      3>"$1" </dev/null >/dev/null 2>&1 & echo $! >"$2"]] "${XVFB}" "${DISPLAY_FILE}" "${pid_file}"
      INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not start ${XVFB}: ${status}")
  endif()
  foreach(attempt RANGE 100)
    set(display "")
    if(EXISTS "${DISPLAY_FILE}")
      file(READ "${DISPLAY_FILE}" display)
    endif()
    if(display MATCHES "[0-9]+\n")
      string(STRIP "${display}" display)
      message(STATUS "X display :${display} is up")
      return()
    endif()
    execute_process(COMMAND sleep 0.1)
  endforeach()
  message(FATAL_ERROR "${XVFB} did not report a display within 10 seconds")
elseif(ACTION STREQUAL "stop")
  running(up)
  if(up)
    file(READ "${pid_file}" pid)
    string(STRIP "${pid}" pid)
    execute_process(COMMAND kill "${pid}")
  endif()
  file(REMOVE "${DISPLAY_FILE}" "${pid_file}")
else()
  message(FATAL_ERROR "ACTION must be start or stop")
endif()
