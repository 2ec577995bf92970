#include "common/logging/secret_attributes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/types/value.hpp"

namespace kelm::logging {
namespace {

using types::List;
using types::Map;
using types::Value;

TEST(SecretAttributesTest, MasksSecretFieldsAtAnyDepthAndNamedPositions) {
  const Value host(Map{{"type", "KelmClient"},
                       {"id", "pc.example.org"},
                       {"kelmHostKey", "0123456789abcdef0123456789abcdef"},
                       {"oneTimePassword", Value()},
                       {"notes", Map{{"passwordHash", "$argon2id$x"}, {"otpSecret", "JBSWY3DP"}}}});
  const std::vector<std::string> names{"username", "password"};
  const struct {
    Value given;
    std::vector<std::string> names;
    Value expected;
  } cases[] = {
      {Value(List{host}), {},
       Value(List{Value(Map{{"type", "KelmClient"},
                            {"id", "pc.example.org"},
                            {"kelmHostKey", "***secret***"},
                            {"oneTimePassword", Value()},
                            {"notes", Map{{"passwordHash", "***secret***"}, {"otpSecret", "***secret***"}}}})})},
      {Value(List{"wexfold", "depot-secret"}), names, Value(List{"wexfold", "***secret***"})},
      {Value(List{"wexfold"}), names, Value(List{"wexfold"})},
      {Value(Map{{"tokenHash", "abc"}, {"Password", "kept"}}), names,
       Value(Map{{"tokenHash", "***secret***"}, {"Password", "kept"}})},
      {Value("kelmHostKey"), {}, Value("kelmHostKey")},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret_fields(c.given, c.names), c.expected) << types::repr(c.given);
}

}  // namespace
}  // namespace kelm::logging
