#include <gtest/gtest.h>

#include "harness.hpp"

void register_cli_cases();

int main(int argc, char** argv)
{
  testing::InitGoogleTest(&argc, argv);
  harness::parse_settings(argc, argv);
  register_cli_cases();
  return RUN_ALL_TESTS();
}
