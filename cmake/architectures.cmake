# Debian's release architectures other than amd64, and riscv64 (Debian 13's),
# as the cross builds (linux-cross.cmake) and their tests know them. Each
# row, keyed on the GNU triplet, which alone tells armel from armhf:
#   Debian's name of the architecture, which its .deb takes;
#   the processor as CMake and the .tar.gz name it, as uname -m says it;
#   qemu-user's name for it;
#   the machine, as readelf names it.
set(ARRAY_EXERCISE_ARCHITECTURES
    "aarch64-linux-gnu|arm64|aarch64|aarch64|AArch64"
    "arm-linux-gnueabihf|armhf|armv7l|arm|ARM"
    "arm-linux-gnueabi|armel|armv5tel|arm|ARM"
    "i686-linux-gnu|i386|i686|i386|Intel 80386"
    "mips64el-linux-gnuabi64|mips64el|mips64el|mips64el|MIPS R3000"
    "mipsel-linux-gnu|mipsel|mipsel|mipsel|MIPS R3000"
    "powerpc64le-linux-gnu|ppc64el|ppc64le|ppc64le|PowerPC64"
    "riscv64-linux-gnu|riscv64|riscv64|riscv64|RISC-V"
    "s390x-linux-gnu|s390x|s390x|s390x|IBM S/390")

# architecture_of(KEY VALUE PREFIX): sets PREFIX_triplet, PREFIX_arch,
# PREFIX_processor, PREFIX_emulator and PREFIX_machine for the row whose
# triplet (KEY triplet) or Debian name (KEY arch) is VALUE; PREFIX_triplet
# is empty if there is none.
function(architecture_of key value prefix)
  set(${prefix}_triplet "" PARENT_SCOPE)
  foreach(row IN LISTS ARRAY_EXERCISE_ARCHITECTURES)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 triplet)
    list(GET fields 1 arch)
    if((key STREQUAL "triplet" AND triplet STREQUAL value) OR (key STREQUAL "arch" AND arch STREQUAL value))
      list(GET fields 2 processor)
      list(GET fields 3 emulator)
      list(GET fields 4 machine)
      foreach(field IN ITEMS triplet arch processor emulator machine)
        set(${prefix}_${field} "${${field}}" PARENT_SCOPE)
      endforeach()
      return()
    endif()
  endforeach()
endfunction()
