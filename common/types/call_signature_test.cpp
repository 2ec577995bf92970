/*
 * Checks the binder on a signature with defaults and on one with both variable parts, then the
 * limit on the number of parameters.
 */
#include "common/types/call_signature.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/exceptions/errors.hpp"

namespace kelm::types {
namespace {

TEST(CallSignatureTest, BindsWithDefaultsAndTheVariableParts) {
  const CallSignature signature{.name = "log_read", .params = {{"logType"}, {"objectId", Value()}, {"maxSize", 0}}};
  check_signature(signature);
  // logType comes by position and maxSize by keyword, so objectId between them falls back to its
  // null default, shown as None.
  const BoundValues bound = bind_arguments(signature, List{"instlog"}, Map{{"maxSize", 5}});
  EXPECT_EQ(repr(Value(List(bound.params.begin(), bound.params.end()))), "['instlog', None, 5]");
  // logType has no default, so an empty call must fail.
  EXPECT_THROW(bind_arguments(signature, List{}, Map{}), exceptions::TypeError);

  const CallSignature open{.name = "o", .params = {{"a"}}, .varargs = "rest", .keywords = "filter"};
  const BoundValues extra = bind_arguments(open, List{1, 2}, Map{{"id", "x"}});
  EXPECT_EQ(repr(Value(extra.varargs)), "[2]");
  EXPECT_EQ(repr(Value(extra.keywords)), "{'id': 'x'}");
}

TEST(CallSignatureTest, MoreParametersThanOneWordHoldsAreRefused) {
  CallSignature wide{.name = "wide"};
  for (int i = 0; i < 65; ++i) wide.params.push_back({"p" + std::to_string(i)});
  // 65 parameters are one too many; dropping the last leaves exactly 64, which must still pass.
  EXPECT_THROW(check_signature(wide), std::logic_error);
  wide.params.pop_back();
  EXPECT_NO_THROW(check_signature(wide));
}

}  // namespace
}  // namespace kelm::types
