#include "common/client/verification_flags.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"

namespace kelm::client {
namespace {

using Flag = ServiceVerificationFlag;

TEST(VerificationFlagsTest, Normalisation) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<Flag>>> cases = {
      {{"strict_check", "jov_kelm_ca"}, {Flag::strict_check, Flag::kelm_ca}},
      {{"jov_kelm_ca"}, {Flag::jov_kelm_ca, Flag::kelm_ca}},
      {{}, {Flag::strict_check}},
      {{"kelm_ca", "replace_expired_ca"}, {Flag::kelm_ca, Flag::replace_expired_ca}},
      {{"accept_all", "strict_check"}, {Flag::strict_check}},
      {{"jov_kelm_ca", "kelm_ca"}, {Flag::jov_kelm_ca, Flag::kelm_ca}},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(normalize_verification_flags(given), expected);
}

TEST(VerificationFlagsTest, UnknownMode) {
  EXPECT_EQ(testing::error_of<exceptions::ValueError>([] { normalize_verification_flags({"sometimes"}); }),
            "Invalid verification mode sometimes");
}

}  // namespace
}  // namespace kelm::client
