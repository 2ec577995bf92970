#pragma once
// Table-driven checks for the forcing tests: a case names the function, the input and either
// the result or the error text.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/types/value.hpp"

namespace kelm::types::testing {

// The forcing functions fail with ValueError alone.
template <typename Function>
std::string error_of(Function&& function) {
  return kelm::testing::error_of<exceptions::ValueError>(std::forward<Function>(function));
}

struct TextCase {
  const char* function_name;
  std::string (*function)(const Value&);
  Value input;
  std::string expected;  // the result, or the error text when `fails`
  bool fails = false;
};

inline void check(const TextCase& c) {
  SCOPED_TRACE(std::string(c.function_name) + "(" + repr(c.input) + ")");
  if (c.fails) {
    EXPECT_EQ(error_of([&] { c.function(c.input); }), c.expected);
  } else {
    try {
      EXPECT_EQ(c.function(c.input), c.expected);
    } catch (const exceptions::ValueError& error) {
      ADD_FAILURE() << "unexpected error: " << error.what();
    }
  }
}

#define KELM_FN(f) #f, &f

}  // namespace kelm::types::testing
