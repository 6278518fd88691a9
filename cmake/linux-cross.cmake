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
string(REGEX REPLACE "-.*" "" triplet_cpu "${ARRAY_EXERCISE_TRIPLET}")
# The processor as CMake and the .tar.gz name it, qemu's name for it, and
# Debian's name of the architecture, which its .deb takes.
set(processors aarch64 arm i686 powerpc64le s390x riscv64)
set(emulators aarch64 arm i386 ppc64le s390x riscv64)
set(architectures arm64 armhf i386 ppc64el s390x riscv64)
list(FIND processors "${triplet_cpu}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "No emulator known for ${ARRAY_EXERCISE_TRIPLET}")
endif()
list(GET emulators ${at} emulator)
list(GET architectures ${at} ARRAY_EXERCISE_DEB_ARCH)
set(CMAKE_SYSTEM_PROCESSOR "${triplet_cpu}")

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
