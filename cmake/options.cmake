# Every option the build knows, in one place. CMake's own BUILD_TESTING turns
# the tests on; the rest carry the project's prefix.

option(BUILD_TESTING "Build the tests (needs GoogleTest)" OFF)
option(ARRAY_EXERCISE_BENCHMARKS "Build the start-up and traced-failure benchmarks (needs Google Benchmark)" OFF)
option(ARRAY_EXERCISE_TEST_WINDOWS_BUILD
    "With the tests, cross-build for Windows and run the same tests under Wine, where the tools are installed" ON)
option(ARRAY_EXERCISE_TEST_CROSS_BUILDS
    "With the tests, cross-build for Debian's other architectures and run the same tests under qemu-user, where the tools are installed"
    ON)
set(ARRAY_EXERCISE_CROSS_ARCHITECTURES "arm64;armel;armhf;i386;mips64el;mipsel;ppc64el;riscv64;s390x" CACHE STRING
    "The Debian architectures the tests cross-build for (cmake/architectures.cmake)")
option(ARRAY_EXERCISE_STATIC "Link the programs -static-pie where the toolchain can" ON)
set(ARRAY_EXERCISE_SANITIZERS "" CACHE STRING
    "Sanitizers to build the programs with, as -fsanitize= lists them (address,undefined); they then link dynamically")
set(ARRAY_EXERCISE_GCC_SOURCE "" CACHE FILEPATH
    "GCC 12's source, whose libbacktrace names a stack trace's frames; empty: the one Debian's gcc-12-source installed")
set(ARRAY_EXERCISE_WINDOWS_PROGRAM "${PROJECT_SOURCE_DIR}/build/windows/array-exercise.exe" CACHE FILEPATH
    "The Windows executable whose writable sections the benchmark measures: the windows preset's")
set(ARRAY_EXERCISE_LIBBACKTRACE_DIR "${CMAKE_BINARY_DIR}/libbacktrace" CACHE PATH
    "Where libbacktrace's source is unpacked, a folder for each set of patches; cross builds share their parent's")
set(ARRAY_EXERCISE_PACKAGE_DIR "${PROJECT_BINARY_DIR}/packages" CACHE PATH "Where cpack puts the packages")

# Sanitizer runtimes need the dynamic loader, so a sanitizer flag given by
# hand beside a static link makes a program that dies at start. Only the
# option above links to suit them.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
foreach(flags IN ITEMS CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${build_type} CMAKE_C_FLAGS CMAKE_C_FLAGS_${build_type}
                       CMAKE_EXE_LINKER_FLAGS CMAKE_EXE_LINKER_FLAGS_${build_type})
  if("${${flags}}" MATCHES "-fsanitize=")
    message(FATAL_ERROR "${flags} asks for a sanitizer: configure with "
                        "-DARRAY_EXERCISE_SANITIZERS=address,undefined instead, which also links to suit it")
  endif()
endforeach()
