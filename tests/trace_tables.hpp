#pragma once

// Tables of cases run as tests of their own: each row of a table becomes
// SUITE.NAME, whose body checks that row.

#include <gtest/gtest.h>

#include <functional>
#include <utility>

class table_case : public testing::Test
{
public:
  explicit table_case(std::function<void()> body) : body_(std::move(body)) {}
  void TestBody() override { body_(); }

private:
  std::function<void()> body_;
};

inline void register_case(const char* suite, const char* name, std::function<void()> body)
{
  testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__,
                        [body = std::move(body)]() -> testing::Test* { return new table_case(body); });
}
