/*
 * Checks the host selection against a scratch database, with one host per case of flag and
 * downtime. The fixture creates the hosts and configs, the test adds config states, and the
 * selection then reads them through real backend methods. The time is passed in as a fixed value,
 * so the outcome does not depend on the clock. The expected warnings are read from a log capture.
 */
#include "server/check/check_manager.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>

#include "common/logging/levels.hpp"
#include "common/testing/log_capture.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/hosts/hosts.hpp"

namespace vozarerid::check {
namespace {

namespace rpc = backend::rpc;

// The hosts whose checks report findings, read from a scratch database through the backend's
// config-state method.
class EnabledHostsTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base SetUp only leaves that function, so without this return the statements
    // below would still run.
    if (IsSkipped()) return;
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods});
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('d1.test.local', 'KelmDepotserver'), ('c1.test.local', 'KelmClient'), ('c2.test.local', 'KelmClient'), "
            "('c3.test.local', 'KelmClient'), ('c4.test.local', 'KelmClient'), ('c5.test.local', 'KelmClient'), "
            "('c6.test.local', 'KelmClient'), ('c7.test.local', 'KelmClient'), ('c8.test.local', 'KelmClient')");
    execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('kelm.check.enabled', 'BoolConfig'), "
            "('kelm.check.downtime.start', 'UnicodeConfig'), ('kelm.check.downtime.end', 'UnicodeConfig')");
    // Only the enabled flag gets a default value, true; hosts without a state of their own rely on
    // it.
    execute("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES ('kelm.check.enabled', '1', 1), "
            "('kelm.check.enabled', '0', 0)");
  }
  // `values`: the JSON list of the state.
  void state(const std::string& config, const std::string& host, const std::string& values) {
    // The INSERT names no columns, so config, host and values must stand in the order of the
    // table.
    execute(fmt::format("INSERT INTO `CONFIG_STATE` VALUES ('{}', '{}', '{}')", config, host, values));
  }
  CheckSettings settings() {
    // The Redis access is only there to fill the field; the host selection does not use it. The
    // lambda captures the fixture, so the settings must not outlive the test.
    return CheckSettings{.redis = redis::RedisAccess({}),
                         .backend = [this]() -> rpc::BackendProtocol& { return backend(); }};
  }
};

TEST_F(EnabledHostsTest, EnabledHostsOutsideTheirDowntime) {
  state("kelm.check.enabled", "c2.test.local", "[false]");
  state("kelm.check.enabled", "d1.test.local", "[true]");
  // An end without a start: in downtime since 2024-01-01.
  state("kelm.check.downtime.end", "c3.test.local", R"(["2030-01-01"])");
  // Over before kNow, so c4 is enabled again.
  state("kelm.check.downtime.end", "c4.test.local", R"(["2025-01-01T00:00:00+00:00"])");
  // Starts after kNow, so c5 is still enabled although its end lies ahead.
  state("kelm.check.downtime.start", "c5.test.local", R"(["2029-01-01T00:00:00Z"])");
  state("kelm.check.downtime.end", "c5.test.local", R"(["2030-01-01"])");
  state("kelm.check.downtime.end", "c6.test.local", R"(["soon"])");
  // The unreadable start falls back to 2024-01-01, so c7 is in downtime and missing from the
  // expected set.
  state("kelm.check.downtime.start", "c7.test.local", R"(["yesterday"])");
  state("kelm.check.downtime.end", "c7.test.local", R"(["2030-01-01 12:00"])");
  // Treated as no end at all: c8 stays enabled and, unlike c6, causes no warning.
  state("kelm.check.downtime.end", "c8.test.local", R"(["None"])");
  // 2025-06-01 00:00:00 UTC.
  constexpr std::time_t kNow = 1748736000;
  // Has to exist before the call whose warnings it records.
  kelm::testing::LogCapture log("vozarerid.check");
  EXPECT_EQ(get_enabled_hosts(settings(), std::nullopt, kNow),
            (std::set<std::string>{"c1.test.local", "c4.test.local", "c5.test.local", "c6.test.local", "c8.test.local",
                                   "config.test.local", "d1.test.local"}));
  EXPECT_TRUE(log.contains(kelm::logging::WARNING, "Invalid downtime end time for host c6.test.local: soon"));
  EXPECT_TRUE(log.contains(kelm::logging::WARNING, "Invalid downtime start time for host c7.test.local: yesterday"));
  // c2 is asked for but switched off, and c1 is enabled but not asked for, so c4 alone remains.
  EXPECT_EQ(get_enabled_hosts(settings(), std::vector<std::string>{"c2.test.local", "c4.test.local"}, kNow),
            (std::set<std::string>{"c4.test.local"}));
}

}  // namespace
}  // namespace vozarerid::check
