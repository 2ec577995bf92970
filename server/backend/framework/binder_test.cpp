/*
 * Checks how a call's positional and keyword arguments bind to a MethodSpec, and which specs are
 * refused before a call is made. The first test runs a table of calls through bind_or_error, which
 * flattens either outcome into one string, so bound values and TypeErrors compare alike. The
 * second test hands specs straight to check_signature.
 */
#include "server/backend/framework/binder.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/exceptions/errors.hpp"

namespace vozarerid::backend::rpc {
namespace {

// Successes print as parameters, surplus positionals, then surplus keywords. An exception other
// than TypeError leaves the helper and fails the test.
std::string bind_or_error(const MethodSpec& spec, List args, Map kwargs) {
  try {
    const auto bound = bind_arguments(spec, std::move(args), std::move(kwargs));
    return kelm::types::repr(Value(List(bound.params.begin(), bound.params.end()))) + " " +
           kelm::types::repr(Value(bound.varargs)) + " " + kelm::types::repr(Value(bound.keywords));
  } catch (const kelm::exceptions::TypeError& error) {
    return std::string("TypeError: ") + error.what();
  }
}

TEST(BinderTest, CallsBindToDeclaredParameters) {
  const MethodSpec plain{.name = "m", .params = {{"a"}, {"b", 1}}};
  // With `rest` and `filter` declared, what `plain` would refuse is collected: "x", 2, 3, 4 fills
  // a and b and leaves [3, 4].
  const MethodSpec open{.name = "o", .params = {{"a"}, {"b", 1}}, .varargs = "rest", .keywords = "filter"};
  const MethodSpec two{.name = "t", .params = {{"a"}, {"b"}, {"c"}}};
  const struct {
    const MethodSpec* spec;
    List args;
    Map kwargs;
    std::string expected;
  } cases[] = {
      {&plain, {"x"}, {}, "['x', 1] [] {}"},
      {&plain, {"x", 2}, {}, "['x', 2] [] {}"},
      {&plain, {}, {{"b", 3}, {"a", "y"}}, "['y', 3] [] {}"},
      {&plain, {"x", 2, 3}, {}, "TypeError: m() takes 2 positional arguments but 3 were given"},
      {&plain, {"x"}, {{"a", "y"}}, "TypeError: m() got multiple values for argument 'a'"},
      {&plain, {"x"}, {{"id", "y"}}, "TypeError: m() got an unexpected keyword argument 'id'"},
      {&plain, {}, {}, "TypeError: m() missing 1 required positional argument: 'a'"},
      {&two, {}, {{"b", 1}}, "TypeError: t() missing 2 required positional arguments: 'a' and 'c'"},
      {&two, {}, {}, "TypeError: t() missing 3 required positional arguments: 'a', 'b', and 'c'"},
      {&open, {"x", 2, 3, 4}, {{"id", "h1"}, {"a2", nullptr}}, "['x', 2] [3, 4] {'id': 'h1', 'a2': None}"},
      {&open, {}, {{"a", 0}}, "[0, 1] [] {}"},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_or_error(*c.spec, c.args, c.kwargs), c.expected) << c.expected;
}

TEST(BinderTest, RefusesSignaturesNoCallCouldBind) {
  // A required parameter may not follow one with a default.
  EXPECT_THROW(check_signature({.name = "m", .params = {{"a", 1}, {"b"}}}), std::logic_error);
  EXPECT_THROW(check_signature({.name = "m", .params = {{"a"}, {"a", 1}}}), std::logic_error);
  // The name that collects surplus keywords shares one namespace with the parameters.
  EXPECT_THROW(check_signature({.name = "m", .params = {{"a"}}, .keywords = "a"}), std::logic_error);
  EXPECT_NO_THROW(check_signature({.name = "m", .params = {{"a"}, {"b", 1}}, .varargs = "v", .keywords = "k"}));
}

}  // namespace
}  // namespace vozarerid::backend::rpc
