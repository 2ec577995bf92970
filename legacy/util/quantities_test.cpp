/*
 * Checks both conversions with tables of inputs and exact results, including ties, overflow and
 * texts that are no quantity.
 */
#include "legacy/util/quantities.hpp"

#include <gtest/gtest.h>

namespace kelm::legacy::util {
namespace {

using types::Value;

TEST(FormatFileSize, RoundsToTheUnit) {
  struct Case {
    std::uint64_t size;
    int base;
    std::string text;
  };
  // 1536 is 1.5 KiB and goes up to 2, while 2560 is 2.5 KiB and goes down to 2. One byte under a
  // MiB gives "1024KiB", because the unit is chosen before rounding.
  const Case cases[] = {
      {0, 2, "0B"},           {1023, 2, "1023B"},         {1024, 2, "1KiB"},
      {1536, 2, "2KiB"},      {2560, 2, "2KiB"},          {1024 * 1024 - 1, 2, "1024KiB"},
      {1048576, 2, "1MiB"},   {1099511627776ULL * 3, 2, "3TiB"}, {999, 10, "999B"},
      {1000, 10, "1kB"},      {2500000, 10, "2MB"},       {3500000000000ULL, 10, "4TB"},
      {5000, 16, "5KiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFileSize(c.size, c.base), c.text) << c.size;
}

TEST(RemoveUnit, ScalesByPrefixAndUnit) {
  struct Case {
    Value input;
    Value result;
  };
  // 9000000000 times 2^30 is about 9.66e18, beyond the int64 limit of about 9.22e18, so that case
  // expects a double.
  const Case cases[] = {
      {"2400 MHz", std::int64_t{2400} * 1000 * 1000},
      {"512 MB", std::int64_t{512} * 1024 * 1024},
      {"1.5 GB", 1.5 * 1024 * 1024 * 1024},
      {"3 ms", 0.003},
      {"100 mV", 0.1},
      {"2 TB", std::int64_t{2}},
      {"42", std::int64_t{42}},
      {42, std::int64_t{42}},
      {"8 bits", std::int64_t{8}},
      {"8 kbits", "8 kbits"},  // five letters are no unit
      {"5 ns", 5e-6},          // "n" divides by the step squared
      {"7 Kb", std::int64_t{7} * 1024},
      {"1..5 GB", "1..5 GB"},
      {"12 abcde", "12 abcde"},
      {"GB", "GB"},
      {Value(), "None"},
      {"99999999999999999999 B", "99999999999999999999 B"},
      {"9000000000 GB", 9000000000.0 * 1024 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    const Value result = removeUnit(c.input);
    // Doubles are compared with a small tolerance, as scaled fractions may differ in the last
    // bits.
    if (c.result.is_double()) {
      ASSERT_TRUE(result.is_double()) << types::repr(c.input);
      EXPECT_DOUBLE_EQ(result.as_double(), c.result.as_double()) << types::repr(c.input);
    } else {
      EXPECT_EQ(result, c.result) << types::repr(c.input);
      // The kind is checked too, so a whole number must come back as an integer.
      EXPECT_EQ(result.kind(), c.result.kind()) << types::repr(c.input);
    }
  }
}

}  // namespace
}  // namespace kelm::legacy::util
