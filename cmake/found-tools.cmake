# write_found_tools(FILE): every program and file of the machine's that the
# configure found (each FILEPATH in the cache outside the source and build
# trees), a path a line, for the test that holds each to a package the
# set-up lists bring. CMake also looks for a linker, addr2line and dlltool,
# which nothing here runs (the compiler's driver links): it finds whichever
# is installed, so they are left out, as is the generator's build tool,
# which is the builder's choice (-G Ninja), not the tests'.
function(write_found_tools file)
  get_property(variables DIRECTORY "${PROJECT_SOURCE_DIR}" PROPERTY CACHE_VARIABLES)
  list(REMOVE_ITEM variables CMAKE_LINKER CMAKE_ADDR2LINE CMAKE_DLLTOOL CMAKE_MAKE_PROGRAM)
  set(found "")
  foreach(variable IN LISTS variables)
    get_property(type CACHE "${variable}" PROPERTY TYPE)
    set(path "$CACHE{${variable}}")
    if(NOT type STREQUAL "FILEPATH" OR NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
      continue()
    endif()
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_source)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_build)
    if(NOT in_source AND NOT in_build)
      list(APPEND found "${path}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  list(JOIN found "\n" text)
  file(CONFIGURE OUTPUT "${file}" CONTENT "${text}\n" @ONLY)
endfunction()
