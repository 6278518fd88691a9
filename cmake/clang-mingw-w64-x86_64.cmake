# Cross build for 64-bit Windows with clang, as llvm-mingw's users build:
# clang's own front end and code generator, on Debian's mingw-w64 headers,
# libraries and binutils, with the C++ runtime of its GCC (posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(toolchain_prefix x86_64-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/toolchain-needs.cmake")
toolchain_needs(clang++-19 clang-19 "clang for Windows")
toolchain_needs(${toolchain_prefix}-g++-posix g++-mingw-w64-x86-64-posix "clang for Windows")
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${toolchain_prefix})
set(CMAKE_CXX_COMPILER_TARGET ${toolchain_prefix})
set(CMAKE_RC_COMPILER ${toolchain_prefix}-windres)
set(CMAKE_AR ${toolchain_prefix}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${toolchain_prefix}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${toolchain_prefix}-objcopy CACHE FILEPATH "")
set(CMAKE_STRIP ${toolchain_prefix}-strip CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${toolchain_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)


# What GCC's driver for mingw-w64's posix threads adds to every link, and
# clang's adds only with -pthread: winpthreads, after libgcc, whose
# thread-local storage needs it.
# (Linker flags given on the command line would replace an _INIT value.)
add_link_options(-pthread)
