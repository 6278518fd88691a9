# Reads a built executable's headers and fails unless they say what the build
# promises:
#   cmake -DCHECK=windows-imports -DOBJDUMP=... -DEXECUTABLE=... -P executable_checks.cmake
#     a PE32+ x86-64 console program that imports only KERNEL32 and the C runtime
#   cmake -DCHECK=elf-hardening -DREADELF=... -DEXECUTABLE=... -P executable_checks.cmake
#     a position-independent ELF executable whose stack is not executable
#   cmake -DCHECK=build-paths -DEXECUTABLE=... -DPATHS=a;b -P executable_checks.cmake
#     no absolute build or source path inside

if(CHECK STREQUAL "windows-imports")
  execute_process(COMMAND "${OBJDUMP}" -p "${EXECUTABLE}" OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
  foreach(expected IN ITEMS "file format pei-x86-64" "Magic\t\t\t020b\t(PE32+)" "Subsystem\t\t00000003\t(Windows CUI)")
    string(FIND "${headers}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${EXECUTABLE}: headers lack \"${expected}\"")
    endif()
  endforeach()
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
  if(NOT imports)
    message(FATAL_ERROR "${EXECUTABLE}: no imports found")
  endif()
  foreach(import IN LISTS imports)
    string(TOLOWER "${import}" import)
    if(NOT import MATCHES "^dll name: (kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
      message(FATAL_ERROR "${EXECUTABLE} imports more than system DLLs: ${import}")
    endif()
  endforeach()
  message(STATUS "${EXECUTABLE}: ${imports}")
elseif(CHECK STREQUAL "elf-hardening")
  execute_process(COMMAND "${READELF}" -hlW "${EXECUTABLE}" OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
  if(NOT headers MATCHES "Type:[ ]+DYN ")
    message(FATAL_ERROR "${EXECUTABLE} is not position-independent")
  endif()
  if(NOT headers MATCHES "GNU_STACK[^\n]* RW  ")
    message(FATAL_ERROR "${EXECUTABLE} lacks a non-executable stack")
  endif()
elseif(CHECK STREQUAL "build-paths")
  file(READ "${EXECUTABLE}" bytes HEX)
  foreach(path IN LISTS PATHS)
    string(HEX "${path}" needle)
    string(FIND "${bytes}" "${needle}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${EXECUTABLE} holds the build path ${path}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "unknown CHECK: ${CHECK}")
endif()
