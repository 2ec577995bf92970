/*
 * Drives convert_value with two tables, one of accepted inputs with their results and one of
 * refused inputs with their messages. The messages are compared as a whole, so a change of wording
 * fails just like a change in what is accepted.
 */
#include "server/config/value_types.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"

namespace vozarerid::config {
namespace {

using kelm::types::Value;

TEST(OptionValueTypesTest, ConvertsTextsAndTypedValues) {
  const struct {
    ValueType type;
    Value input;
    Value expected;
  } cases[] = {
      {ValueType::str2bool, "Yes", true},      {ValueType::str2bool, "y", true},
      {ValueType::str2bool, "1", true},        {ValueType::str2bool, "TRUE", true},
      {ValueType::str2bool, "on", false},      {ValueType::str2bool, "", false},
      {ValueType::str2bool, false, false},     {ValueType::str2bool, 1, true},
      {ValueType::integer, " +12 ", 12},       {ValueType::integer, "1_000", 1000},
      {ValueType::integer, "-7", -7},          {ValueType::integer, 5, 5},
      {ValueType::integer, 3.0, 3},            {ValueType::decimal, "0.5", 0.5},
      {ValueType::decimal, "+1e3", 1000.0},    {ValueType::decimal, 2, 2.0},
      {ValueType::text, 6, "6"},               {ValueType::str_lower, "MiXed", "mixed"},
      {ValueType::ip_address, "::ffff:0:0", "::ffff:0:0"},
      {ValueType::ip_address, "127.0.0.1", "127.0.0.1"},
      {ValueType::network_address, "10.1.0.0/255.255.0.0", "10.1.0.0/16"},
      {ValueType::network_address, "::1", "::1/128"},
      {ValueType::network_address_or_domain, "Branch.Example.ORG", "branch.example.org"},
  };
  for (const auto& c : cases) {
    // The rows share one assertion, so the failure text has to say which type and input it was.
    EXPECT_EQ(convert_value(c.type, c.input), c.expected)
        << value_type_name(c.type) << " " << kelm::types::repr(c.input);
  }
}

// 1.5 appears once as a text and once as a number, because the two take different branches and
// differ in the quotes of the message.
TEST(OptionValueTypesTest, RejectionsNameTheValue) {
  const struct {
    ValueType type;
    Value input;
    const char* message;
  } cases[] = {
      {ValueType::integer, "1.5", "invalid int value: '1.5'"},
      {ValueType::integer, "1__0", "invalid int value: '1__0'"},
      {ValueType::integer, "", "invalid int value: ''"},
      {ValueType::integer, 1.5, "invalid int value: 1.5"},
      {ValueType::decimal, "x", "invalid float value: 'x'"},
      {ValueType::ip_address, "300.1.1.1", "Invalid ip address: 300.1.1.1: '300.1.1.1' does not appear to be an IPv4 "
                                           "or IPv6 address"},
      {ValueType::network_address, "10.0.0.1/8", "Invalid network address '10.0.0.1/8: 10.0.0.1/8 has host bits set"},
      {ValueType::network_address_or_domain, "not a domain",
       "Neither a valid network address nor a valid domain name: 'not a domain'"},
  };
  for (const auto& c : cases) {
    try {
      convert_value(c.type, c.input);
      // Reached only when nothing was thrown; without it a wrongly accepted value would let its
      // row pass.
      ADD_FAILURE() << "accepted " << kelm::types::repr(c.input);
    } catch (const kelm::exceptions::ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace vozarerid::config
