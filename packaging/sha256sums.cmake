# Run by cpack after each packaging run: records each new package's SHA-256
# in SHA256SUMS beside it, in the form sha256sum -c reads, keeping the lines
# of packages that other runs made there.
# The packages are still in cpack's own folder; they go to the output folder
# next.
set(folder "${CPACK_OUTPUT_FILE_PREFIX}")
if(NOT folder)
  set(folder "${CPACK_PACKAGE_DIRECTORY}")
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  cmake_path(GET package FILENAME name)
  set(sums "${folder}/SHA256SUMS")
  set(lines "")
  if(EXISTS "${sums}")
    file(STRINGS "${sums}" lines)
    list(FILTER lines EXCLUDE REGEX "  ${name}$")
  endif()
  file(SHA256 "${package}" hash)
  list(APPEND lines "${hash}  ${name}")
  list(SORT lines)
  list(JOIN lines "\n" text)
  file(MAKE_DIRECTORY "${folder}")
  file(WRITE "${sums}" "${text}\n")
endforeach()
