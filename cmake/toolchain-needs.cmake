# toolchain_needs(PROGRAM PACKAGE BUILD): stops the configure of BUILD where
# the toolchain's PROGRAM is not on PATH, naming the Debian package that
# brings it; CMake's own error would name the program alone.
function(toolchain_needs program package build)
  string(MAKE_C_IDENTIFIER "ARRAY_EXERCISE_TOOL_${program}" variable)
  find_program(${variable} "${program}")
  if(NOT ${variable})
    message(FATAL_ERROR "The ${build} build needs ${program}, which is not installed: install ${package}")
  endif()
endfunction()
