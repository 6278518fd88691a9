# Writes OUTPUT as SOURCE with the one change the README asks a reader to
# make: the last expected 5 becomes a 6. A #line directive keeps the
# source's own name and line numbers, so the program built from it reports
# and traces exactly what the edited program would:
#   cmake -DSOURCE=.../src/main.cpp -DNAME=src/main.cpp -DOUTPUT=... -P edit_source.cmake

include("${CMAKE_CURRENT_LIST_DIR}/../cmake/replace-text.cmake")

file(READ "${SOURCE}" text)
set(before "constexpr auto expected = std::array{1, 2, 1, 4, 5};")
replace_text(text "${before}" "constexpr auto expected = std::array{1, 2, 1, 4, 6};"
    "${SOURCE} no longer holds the line the README has its reader change: ${before}")
file(WRITE "${OUTPUT}" "#line 1 \"${NAME}\"\n${text}")
