# A suite that cannot run on this machine, standing for its rows: run with
# the others it is skipped, with REASON; run as the suite SUITE alone (its
# test preset sets ARRAY_EXERCISE_SUITE), it fails, since nothing ran.
if("$ENV{ARRAY_EXERCISE_SUITE}" STREQUAL "${SUITE}")
  message(FATAL_ERROR "${REASON}; none of its tests ran")
endif()
message(STATUS "skipped: ${REASON}")
