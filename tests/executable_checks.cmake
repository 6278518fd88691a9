# Reads a built executable's headers and fails unless they say what the build
# promises:
#   cmake -DCHECK=windows-imports -DOBJDUMP=... -DEXECUTABLE=... -P executable_checks.cmake
#     a PE32+ x86-64 console program that imports only KERNEL32 and the C runtime
#   cmake -DCHECK=windows-hardening -DOBJDUMP=... -DEXECUTABLE=... -P executable_checks.cmake
#     DllCharacteristics with address randomisation (high-entropy too) and DEP,
#     and no mark of CET compatibility: the trace's guard leaves by a long
#     jump, which a shadow stack would refuse
#   cmake -DCHECK=windows-version -DVERSION=... -DEXECUTABLE=... -P executable_checks.cmake
#     a version resource with the product's name, its short name as the
#     description, copyright and VERSION
#   cmake -DCHECK=windows-debug-info -DOBJDUMP=... -DEXECUTABLE=... -P executable_checks.cmake
#     a symbol table, and debug information for the program's own sources
#     alone, none of the runtime's
#   cmake -DCHECK=elf-hardening -DREADELF=... [-DSTATIC=ON|AUTO] [-DMACHINE=...] -DEXECUTABLE=... -P executable_checks.cmake
#     a position-independent ELF executable whose stack is not executable, with
#     full RELRO (read-only after relocation, bound now) and its code in
#     segments of its own (-z separate-code); with STATIC=ON, no
#     interpreter: nothing is loaded before it; with AUTO, either that or
#     a link to the C library alone; with MACHINE, for that machine as
#     readelf names it (AArch64)
#   cmake -DCHECK=stack-canary -DOBJDUMP=... -DFUNCTION=... -DEXECUTABLE=... -P executable_checks.cmake
#     the function FUNCTION checks a stack canary
#   cmake -DCHECK=no-exception-runtime -DNM=... -DEXECUTABLE=... -P executable_checks.cmake
#     none of libstdc++'s exception support, whose emergency pool takes its
#     memory from the heap at every start
#   cmake -DCHECK=build-paths -DEXECUTABLE=... -DPATHS=a;b -P executable_checks.cmake
#     no absolute build or source path inside
#   cmake -DCHECK=no-hooks -DEXECUTABLE=... -P executable_checks.cmake
#     none of the test builds' hooks: the variable they read is not there
#
# Each tool runs in the C locale, whose words the checks read.

set(ENV{LC_ALL} C)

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
elseif(CHECK STREQUAL "windows-debug-info")
  execute_process(COMMAND "${OBJDUMP}" -f "${EXECUTABLE}" OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
  if(NOT headers MATCHES "HAS_SYMS")
    message(FATAL_ERROR "${EXECUTABLE} has no symbol table to name a trace's frames")
  endif()
  # Each compilation unit's name: the first DW_AT_name after its DW_TAG_compile_unit.
  execute_process(COMMAND "${OBJDUMP}" --dwarf=info "${EXECUTABLE}" OUTPUT_VARIABLE info COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^\n]*(DW_TAG_compile_unit|DW_AT_name)[^\n]*" lines "${info}")
  set(names "")
  set(in_unit OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "DW_TAG_compile_unit")
      set(in_unit ON)
    elseif(in_unit AND line MATCHES "DW_AT_name[^:]*:.*: ([^:]+)$")
      list(APPEND names "${CMAKE_MATCH_1}")
      set(in_unit OFF)
    endif()
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "${EXECUTABLE} has no debug information to give a trace's source lines")
  endif()
  foreach(name IN LISTS names)
    # clang for Windows joins a path's parts with a backslash; GCC's
    # link-time optimisation names the units it writes from the program's
    # own objects "<artificial>".
    if(NOT name MATCHES "^(src|tests)[/\\]" AND NOT name STREQUAL "<artificial>")
      message(FATAL_ERROR "${EXECUTABLE} carries debug information that is not the program's own: ${name}")
    endif()
  endforeach()
  message(STATUS "${EXECUTABLE}: debug information for ${names}")
elseif(CHECK STREQUAL "windows-hardening")
  execute_process(COMMAND "${OBJDUMP}" -p "${EXECUTABLE}" OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "DllCharacteristics[^\n]*\n(\t+[A-Z_]+\n)*" flags "${headers}")
  foreach(flag IN ITEMS HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT)
    if(NOT flags MATCHES "\t${flag}\n")
      message(FATAL_ERROR "${EXECUTABLE}: DllCharacteristics lack ${flag}: ${flags}")
    endif()
  endforeach()
  # CET compatibility is an extended DLL characteristic, an entry of type 20
  # (IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS) in the debug directory.
  string(REGEX MATCH "The Debug Directory\n.*" debug_directory "${headers}")
  if(debug_directory MATCHES "\n[ \t]*20[ \t]")
    message(FATAL_ERROR "${EXECUTABLE} carries extended DLL characteristics, as a CET-compatible image does: "
                        "the stack trace's guard leaves by a long jump, which a shadow stack would refuse")
  endif()
elseif(CHECK STREQUAL "windows-version")
  # Each value of the resource's string table is its key, then the value,
  # both UTF-16LE and ended by a NUL, with padding to 32 bits between them.
  file(READ "${EXECUTABLE}" bytes HEX)
  string(REPLACE "." ";" numbers "${VERSION}")
  foreach(entry IN ITEMS "FileVersion=${VERSION}" "ProductVersion=${VERSION}" "ProductName=array-exercise"
                         "FileDescription=array-exercise" "LegalCopyright=Copyright")
    string(REPLACE "=" ";" entry "${entry}")
    list(GET entry 0 key)
    list(GET entry 1 value)
    foreach(text IN ITEMS key value)
      string(HEX "${${text}}" hex)
      string(REGEX REPLACE "(..)" "\\100" ${text}_utf16 "${hex}")
    endforeach()
    if(NOT bytes MATCHES "${key_utf16}0000(0000)?${value_utf16}")
      message(FATAL_ERROR "${EXECUTABLE}: no version resource entry ${key} = ${value}...")
    endif()
  endforeach()
elseif(CHECK STREQUAL "elf-hardening")
  execute_process(COMMAND "${READELF}" -hldW "${EXECUTABLE}" OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
  if(NOT headers MATCHES "Type:[ ]+DYN ")
    message(FATAL_ERROR "${EXECUTABLE} is not position-independent")
  endif()
  # The MIPS ports' own C runtime marks the stack executable, as Debian's
  # packages for them are: the one hardening Debian does not give there.
  if(NOT headers MATCHES "GNU_STACK[^\n]* RW  " AND NOT (EXECUTABLE_STACK STREQUAL "TOOLCHAIN"
                                                         AND headers MATCHES "GNU_STACK[^\n]* RWE "))
    message(FATAL_ERROR "${EXECUTABLE} lacks a non-executable stack")
  endif()
  if(NOT headers MATCHES "GNU_RELRO")
    message(FATAL_ERROR "${EXECUTABLE} has no RELRO segment")
  endif()
  if(NOT headers MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW")
    message(FATAL_ERROR "${EXECUTABLE} is not bound now (-z now)")
  endif()
  if(MACHINE AND NOT headers MATCHES "Machine:[ ]+${MACHINE}\n")
    message(FATAL_ERROR "${EXECUTABLE} is not for ${MACHINE}")
  endif()
  if(headers MATCHES "\n +LOAD +0x0+ [^\n]* R E ")
    message(FATAL_ERROR "${EXECUTABLE}'s headers are in its code's segment: it is not linked -z separate-code")
  endif()
  if(STATIC STREQUAL "AUTO")
    # Linked dynamically where it must be, then to the C library alone.
    string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]+\\]" needed "${headers}")
    foreach(library IN LISTS needed)
      if(NOT library MATCHES "\\[(libc\\.so\\.6|ld[-a-z0-9.]*\\.so(\\.[0-9]+)?)\\]$")
        message(FATAL_ERROR "${EXECUTABLE} needs more than the C library: ${library}")
      endif()
    endforeach()
  elseif(STATIC AND headers MATCHES "INTERP")
    message(FATAL_ERROR "${EXECUTABLE} asks for a program interpreter: it is not linked statically")
  endif()
elseif(CHECK STREQUAL "stack-canary")
  execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${EXECUTABLE}"
      OUTPUT_VARIABLE code COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "\n[0-9a-f]+ <${FUNCTION}>:\n([^\n]+\n)+" body "${code}")
  if(NOT body)
    message(FATAL_ERROR "${EXECUTABLE}: no function ${FUNCTION}")
  endif()
  # MIPS code calls through the GOT, which objdump does not name: there the
  # function's unit says how it was compiled, and the call's target is
  # linked in.
  if(CALLS_BY_GOT)
    execute_process(COMMAND "${READELF}" --debug-dump=info "${EXECUTABLE}" OUTPUT_VARIABLE info
        COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "DW_AT_producer[^\n]*\n[^\n]*\n[^\n]*DW_AT_name[^\n]*: src/[^\n]*" units "${info}")
    execute_process(COMMAND "${READELF}" -sW "${EXECUTABLE}" OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    if(NOT units OR NOT symbols MATCHES " __stack_chk_fail(@|\n)")
      message(FATAL_ERROR "${EXECUTABLE}: no units of the program's own, or no __stack_chk_fail")
    endif()
    foreach(unit IN LISTS units)
      if(NOT unit MATCHES "-fstack-protector-strong")
        message(FATAL_ERROR "${EXECUTABLE}: a unit compiled without -fstack-protector-strong: ${unit}")
      endif()
    endforeach()
  elseif(NOT body MATCHES "__stack_chk_fail")
    message(FATAL_ERROR "${EXECUTABLE}: ${FUNCTION} checks no stack canary")
  endif()
elseif(CHECK STREQUAL "no-exception-runtime")
  execute_process(COMMAND "${NM}" "${EXECUTABLE}" OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  if(symbols MATCHES "[^\n]*emergency_pool[^\n]*")
    message(FATAL_ERROR "${EXECUTABLE} links libstdc++'s exception support: ${CMAKE_MATCH_0}")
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
elseif(CHECK STREQUAL "no-hooks")
  file(READ "${EXECUTABLE}" bytes HEX)
  string(HEX "ARRAY_EXERCISE_TRACE_HOOK" needle)
  string(FIND "${bytes}" "${needle}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${EXECUTABLE} holds the test builds' hooks")
  endif()
else()
  message(FATAL_ERROR "unknown CHECK: ${CHECK}")
endif()
