// shapes-check: a failed check in a function of a shape
// ARRAY_EXERCISE_TEST_SHAPE names: a lambda ("lambda"), a function called
// through a pointer ("pointer"), through std::function ("function"), a
// function template ("template"), or a virtual function ("virtual"). Each
// is called from main.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "check.hpp"
#include "standard_output.hpp"

namespace {

constexpr auto expected = std::array{1, 2, 1, 4, 5};
constexpr auto composed = std::array{1, 2, 1, 4, 6};

[[gnu::noinline]] void check_through_a_pointer()
{
  check_equal(expected, composed);  // checked: pointer
}

// Each check's values are its own, so that no optimisation folds two
// functions into one.
[[gnu::noinline]] void check_through_a_function()
{
  check_equal(expected, std::array{1, 2, 1, 4, 7});  // checked: function
}

template <typename T>
[[gnu::noinline]] void check_in_a_template(T offset)
{
  check_equal(expected, std::array{1, 2, 1, 4, static_cast<int>(5 + offset)});  // checked: template
}

struct checker {
  checker() = default;
  checker(const checker&) = delete;
  checker& operator=(const checker&) = delete;
  checker(checker&&) = delete;
  checker& operator=(checker&&) = delete;
  virtual ~checker() = default;
  virtual void check() const = 0;
};

struct virtual_checker final : checker {
  [[gnu::noinline]] void check() const override
  {
    check_equal(expected, std::array{1, 2, 1, 4, 8});  // checked: virtual
  }
};

// Read at run time, so that no call is made known to the compiler.
void (*volatile through_a_pointer)() = check_through_a_pointer;

}  // namespace

int main()
{
  prepare_stdout();
  std::printf("%d  %d", 1, 4);
  const char* asked = std::getenv("ARRAY_EXERCISE_TEST_SHAPE");
  const std::string_view shape = asked != nullptr ? asked : "";
  if (shape == "lambda") {
    const auto in_a_lambda = [](int offset) __attribute__((noinline))
    {
      check_equal(expected, std::array{1, 2, 1, 4, 5 + offset});  // checked: lambda
    };
    in_a_lambda(asked == nullptr ? 0 : 1);
  } else if (shape == "pointer") {
    through_a_pointer();
  } else if (shape == "function") {
    const std::function<void()> through_a_function = check_through_a_function;
    through_a_function();
  } else if (shape == "template") {
    check_in_a_template(asked == nullptr ? 0L : 1L);
  } else if (shape == "virtual") {
    const virtual_checker made;
    const checker& used = made;
    used.check();
  }
  std::fflush(nullptr);
}
