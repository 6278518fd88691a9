#include <gtest/gtest.h>

#include <cstdio>

#include "harness.hpp"

void register_cli_cases();
void register_trace_states();
void register_campaign();
void register_check_cases();
void register_writer_cases();
void register_fabricated_cases();

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests, as CTest does to find them, needs no programs.
  if (const auto wrong = harness::parse_settings(argc, argv); !wrong.empty() && !GTEST_FLAG_GET(list_tests)) {
    std::fprintf(stderr, "%s: %s\n%s", argv[0], wrong.c_str(), harness::usage);
    return 2;
  }
  register_cli_cases();
  register_trace_states();
  register_campaign();
  register_check_cases();
  register_writer_cases();
  register_fabricated_cases();
  return RUN_ALL_TESTS();
}
