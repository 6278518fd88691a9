# Cross build for another of Debian's Linux architectures, with Debian's
# cross compilers, run under qemu-user. ARRAY_EXERCISE_TRIPLET names the
# GNU triplet, as Debian's cross packages do (g++-aarch64-linux-gnu, ...):
#   cmake -DARRAY_EXERCISE_TRIPLET=aarch64-linux-gnu --toolchain cmake/linux-cross.cmake ...
# binfmt_misc may not be registered (as in a container), so the emulator
# is named, and CMake runs what it built through it, probes included.

if(NOT ARRAY_EXERCISE_TRIPLET)
  message(FATAL_ERROR "Set ARRAY_EXERCISE_TRIPLET to a GNU triplet such as aarch64-linux-gnu")
endif()
# Try-compile projects read this file again, and need the triplet too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARRAY_EXERCISE_TRIPLET)

set(CMAKE_SYSTEM_NAME Linux)
include("${CMAKE_CURRENT_LIST_DIR}/architectures.cmake")
architecture_of(triplet "${ARRAY_EXERCISE_TRIPLET}" cross)
if(NOT cross_triplet)
  message(FATAL_ERROR "No architecture known for ${ARRAY_EXERCISE_TRIPLET} (cmake/architectures.cmake)")
endif()
set(emulator "${cross_emulator}")
set(ARRAY_EXERCISE_DEB_ARCH "${cross_arch}")
set(CMAKE_SYSTEM_PROCESSOR "${cross_processor}")

include("${CMAKE_CURRENT_LIST_DIR}/toolchain-needs.cmake")
toolchain_needs("${ARRAY_EXERCISE_TRIPLET}-g++" "g++-${ARRAY_EXERCISE_TRIPLET}" "${cross_arch}")
set(CMAKE_C_COMPILER "${ARRAY_EXERCISE_TRIPLET}-gcc")
set(CMAKE_CXX_COMPILER "${ARRAY_EXERCISE_TRIPLET}-g++")
set(CMAKE_FIND_ROOT_PATH "/usr/${ARRAY_EXERCISE_TRIPLET}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: where a dynamically linked program's loader and libraries are.
find_program(ARRAY_EXERCISE_QEMU "qemu-${emulator}")
if(ARRAY_EXERCISE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ARRAY_EXERCISE_QEMU};-L;/usr/${ARRAY_EXERCISE_TRIPLET}")
else()
  message(WARNING "No qemu-${emulator} (Debian's qemu-user): what is built for ${ARRAY_EXERCISE_TRIPLET} cannot be run")
endif()
