# Writes OUTPUT as SOURCE one line further down, under SOURCE's own name,
# as a comment line split in two would leave it: built, it is another
# build of the same program, whose code is the same size and whose lines
# are not the same:
#   cmake -DSOURCE=.../tests/failing_check.cpp -DNAME=tests/failing_check.cpp -DOUTPUT=... -P move_lines.cmake

file(READ "${SOURCE}" text)
file(WRITE "${OUTPUT}" "#line 2 \"${NAME}\"\n${text}")
