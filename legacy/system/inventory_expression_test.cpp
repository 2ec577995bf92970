/*
 * Table-driven checks of the chain evaluator through its two entry points, one taking a value plus
 * a chain and the other a whole expression that starts with its own literal. Successful rows
 * compare printed forms, so values of different kinds can share one table. Failing rows must end
 * in ValueError, whether the chain is malformed, the operation is unknown or the value does not
 * suit it. The tests share no state, so rows can be added in any order.
 */
#include "legacy/system/inventory_expression.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"

namespace kelm::legacy::system {
namespace {

using types::List;
using types::Value;

struct OperationCase {
  // Holds a text, a number or a list, because some operations accept more than texts.
  Value value;
  const char* operations;
  Value expected;
};

TEST(InventoryExpression, OperationsOfTheTable) {
  // A chain has to begin with a call, so the index and slice rows go through split or upper first:
  // split('x')[0] leaves "abcdef" whole, and [1:3] then gives "bc". Without a separator, runs of
  // whitespace count as one and give no empty pieces, while split(',') keeps the empty piece in
  // "a,b,,c". In "äbc", find('c') is 2, where a UTF-8 byte offset would be 3.
  const OperationCase cases[] = {
      {"", "", ""},
      {" Intel(R) Core ", "strip()", "Intel(R) Core"},
      {"xxabcxx", "strip('x')", "abc"},
      {"  a ", "lstrip()", "a "},
      {"  a ", "rstrip()", "  a"},
      {"Intel", "lower()", "intel"},
      {"straße", "upper()", "STRASSE"},
      {"hello world", "title()", "Hello World"},
      {"hELLO", "capitalize()", "Hello"},
      {"a  b c ", "split()", List{"a", "b", "c"}},
      {"a,b,,c", "split(',')", List{"a", "b", "", "c"}},
      {"a,b,c", "split(',', 1)", List{"a", "b,c"}},
      {"a,b,c", "rsplit(',', 1)", List{"a,b", "c"}},
      {" a b  c ", "split(None, 1)", List{"a", "b  c "}},
      {" a b  c ", "rsplit(None, 1)", List{" a b", "c"}},
      {"Intel(R) Core(TM)", "split('(')[0]", "Intel"},
      {"a b c", "split()[-1]", "c"},
      {"a\nb", "splitlines()", List{"a", "b"}},
      {"x-y-z", "replace('-', '')", "xyz"},
      {"x-y-z", "replace('-', '+', 1)", "x+y-z"},
      {"PCI:0000", "startswith('PCI')", true},
      {"PCI:0000", "endswith('PCI')", false},
      {"abcabc", "find('c')", 2},
      {"abcabc", "rfind('c')", 5},
      {"abc", "find('z')", -1},
      {"äbc", "find('c')", 2},
      {"abcabc", "count('bc')", 2},
      {"abc", "index('b')", 1},
      {" 42 ", "int()", 42},
      {"ff", "int(16)", 255},
      {"0x1F", "int(16)", 31},
      {"-7", "int()", -7},
      {4.9, "int()", 4},
      {"2.5", "float()", 2.5},
      {7, "float()", 7.0},
      {12, "str()", "12"},
      {"123", "isdigit()", true},
      {"12a", "isdigit()", false},
      {"abc", "isalpha()", true},
      {"abc", "islower()", true},
      {"ABC1", "isupper()", true},
      {"42", "zfill(5)", "00042"},
      {"-42", "zfill(5)", "-0042"},
      {"ab", "center(6, '*')", "**ab**"},
      {"ab", "ljust(4)", "ab  "},
      {"ab", "rjust(4, '.')", "..ab"},
      {"abcdef", "split('x')[0][1:3]", "bc"},
      {"abcdef", "upper()[::-1]", "FEDCBA"},
      {"abcdef", "upper()[-2:]", "EF"},
      {"äöü", "upper()[1]", "Ö"},
      {List{"a", "b", "a"}, "count('a')", 2},
      {List{"a", "b"}, "index('b')", 1},
      {"a b", "split() [ 1 ] . upper ( )", "B"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the loop carries on after a failed expectation.
    SCOPED_TRACE(types::repr(c.value) + "." + c.operations);
    // Both sides pass through types::repr, so the check is only as strict as that printed form.
    EXPECT_EQ(types::repr(apply_value_operation(c.value, c.operations)), types::repr(c.expected));
  }
}

TEST(InventoryExpression, WholeExpressions) {
  // C++ consumes one level of backslashes, so the evaluator itself receives \t and \x41b. The
  // latter reads two hex digits, giving "Ab" and then "ab". In "-1.5" the dot belongs to the
  // number and does not start a chain.
  const std::pair<const char*, Value> cases[] = {
      {"'Intel(R) Core(TM) i7'.split('(')[0].strip()", "Intel"},
      {"\"it's\".upper()", "IT'S"},
      {"'tab\\there'.split('\\t')[1]", "here"},
      {"'\\x41b'.lower()", "ab"},
      {"'2400'.int()", 2400},
      {"12", 12},
      {"-1.5", -1.5},
      {"'x'", "x"},
  };
  for (const auto& [expression, expected] : cases) {
    SCOPED_TRACE(expression);
    EXPECT_EQ(types::repr(evaluate_value_expression(expression)), types::repr(expected));
  }
  // A candidate substituted in its printed form reads back as the same text.
  for (const std::string text : {"a'b", "a\"b'c", "back\\slash\n", "ünï"}) {
    // The text holding both quote characters needs an escape whichever one delimits it.
    EXPECT_EQ(evaluate_value_expression(types::quote(text)), Value(text));
  }
}

// Nothing but the table runs: names outside it, code, attributes, malformed chains and failing
// operations are all value errors.
TEST(InventoryExpression, AnythingElseFails) {
  // Size is bounded as well as syntax: each replace turns one character into eight, so six of them
  // would grow 8 characters to 2097152. The twenty-digit text exceeds a signed 64-bit integer and
  // must fail instead of wrapping.
  const std::pair<Value, const char*> cases[] = {
      {"x", "__class__"},
      {"x", "__class__()"},
      {"x", "format()"},
      {"x", "lower"},
      {"x", "lower("},
      {"x", "lower())"},
      {"x", "lower(x)"},
      {"x", "lower(1)"},
      {"x", "replace('a')"},
      {"x", "replace(1, 2)"},
      {"x", "split('')"},
      {"x", "lower()+1"},
      {"x", "lower();lower()"},
      {"x", "[0]"},
      {"x", "lower()[5]"},
      {"x", "lower()['a']"},
      {"x", "lower()[::0]"},
      {"x", "lower()[]"},
      {"x", "strip('unterminated)"},
      {"x", "int()"},
      {"99999999999999999999", "int()"},
      {"x", "float()"},
      {"x", "zfill(100000)"},
      {"aaaaaaaa", "replace('a', 'aaaaaaaa').replace('a', 'aaaaaaaa').replace('a', 'aaaaaaaa').replace('a', 'aaaaaaaa')"
                   ".replace('a', 'aaaaaaaa').replace('a', 'aaaaaaaa')"},
      {"x", "center(3, 'ab')"},
      {"x", "index('y')"},
      {"x", "join('ab')"},
      {12, "lower()"},
      {Value(), "strip()"},
      {types::Map{}, "int()"},
      {List{"a"}, "upper()"},
      {List{"a"}, "index('b')"},
  };
  for (const auto& [value, operations] : cases) {
    SCOPED_TRACE(types::repr(value) + "." + operations);
    EXPECT_THROW(apply_value_operation(value, operations), exceptions::ValueError);
  }
  // These fail for want of a leading literal, or because what follows it is not a well-formed
  // call.
  for (const char* expression : {"", "lower()", "__import__('os')", "'a' + 'b'", "'a'.lower", "1.2.3"}) {
    SCOPED_TRACE(expression);
    EXPECT_THROW(evaluate_value_expression(expression), exceptions::ValueError);
  }
}

}  // namespace
}  // namespace kelm::legacy::system
