#include "server/application/app_state.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"

namespace vozarerid::application {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

using kelm::testing::error_of;

TEST(AppStateTest, MaintenanceExceptionsAreNormalised) {
  const auto state = AppState::maintenance(600, "m", Value(List{"10.0.0.0/8", "127.0.0.1", "10.0.0.0/8", "2001:db8:0::/32"}));
  EXPECT_EQ(state.address_exceptions, (std::vector<std::string>{"10.0.0.0/8", "127.0.0.1/32", "2001:db8::/32"}));
  EXPECT_TRUE(AppState::maintenance(600, "m", Value(nullptr)).address_exceptions.empty());
  EXPECT_EQ(AppState::maintenance().address_exceptions, (std::vector<std::string>{"127.0.0.1/32", "::1/128"}));
  EXPECT_THROW(AppState::maintenance(600, "m", Value(List{"10.0.0.1/8"})), kelm::exceptions::ValueError);
}

TEST(AppStateTest, MapFormsAndTheirErrors) {
  const auto state = AppState::from_dict(Map{{"type", "maintenance"}, {"retry_after", "300"}});
  EXPECT_EQ(state.type, AppStateType::maintenance);
  EXPECT_EQ(state.retry_after, 300);
  EXPECT_EQ(state.message, "Maintenance mode, please try again later");
  EXPECT_EQ(state.address_exceptions, (std::vector<std::string>{"127.0.0.1/32", "::1/128"}));
  EXPECT_EQ(Value(state.to_dict()),
            Value(Map{{"accomplished", false},
                      {"retry_after", 300},
                      {"message", "Maintenance mode, please try again later"},
                      {"address_exceptions", List{"127.0.0.1/32", "::1/128"}},
                      {"type", "maintenance"}}));
  EXPECT_EQ(Value(AppState::normal(true).to_dict()), Value(Map{{"accomplished", true}, {"type", "normal"}}));
  EXPECT_EQ(AppState::from_dict(AppState::shutdown(true).to_dict()), AppState::shutdown(true));
  EXPECT_EQ(AppState::from_dict(AppStateType::normal, Map{{"type", "shutdown"}}), AppState::normal());
  EXPECT_EQ(AppState::normal().to_string(), "AppState(normal/pending)");
  EXPECT_EQ(AppState::shutdown(true).to_string(), "AppState(shutdown/accomplished)");
  EXPECT_NE(AppState::normal(), AppState::normal(true));

  EXPECT_EQ(error_of([] { AppState::from_dict(Map{{"type", "other"}}); }), "Invalid AppState type 'other'");
  EXPECT_EQ(error_of([] { AppState::from_dict(Map{}); }), "Invalid AppState type None");
  EXPECT_EQ(error_of([] { AppState::from_dict(Map{{"type", "normal"}, {"message", "x"}}); }),
            "Invalid AppState field 'message'");
}

}  // namespace
}  // namespace vozarerid::application
