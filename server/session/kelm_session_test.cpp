#include "server/session/kelm_session.hpp"

#include <gtest/gtest.h>

namespace vozarerid::session {
namespace {

struct UserTypeCase {
  bool authenticated;
  std::optional<std::string> host_id;
  std::optional<std::string> host_type;
  std::optional<std::string> expected;
};

TEST(KELMSessionTest, UserTypeFollowsAuthenticationAndHostType) {
  const UserTypeCase cases[] = {
      {false, std::nullopt, std::nullopt, std::nullopt},
      {false, "client.test.local", "KelmClient", std::nullopt},
      {true, std::nullopt, std::nullopt, "user"},
      {true, "", "KelmClient", "user"},  // an empty stored host id counts as no host
      {true, "config.test.local", "KelmConfigserver", "depot"},
      {true, "depot.test.local", "KelmDepotserver", "depot"},
      {true, "client.test.local", "KelmClient", "client"},
      {true, "client.test.local", std::nullopt, "client"},
  };
  for (const auto& c : cases) {
    KELMSession session;
    session.authenticated = c.authenticated;
    session.host_id = c.host_id;
    session.host_type = c.host_type;
    EXPECT_EQ(session.user_type(), c.expected) << c.host_id.value_or("<none>") << " " << c.host_type.value_or("<none>");
  }
}

}  // namespace
}  // namespace vozarerid::session
