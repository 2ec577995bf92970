// The PXE daemon control: its settings, the exchange with a stand-in daemon, the collapsing of
// commands per client, and the hooks against the test database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logging/levels.hpp"
#include "common/objects/object_registry.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/pxe_daemon_stand_in.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/pxe/pxeconfd_control.hpp"
#include "server/backend/objects/pxe/pxeconfd_notifier.hpp"

namespace vozarerid::backend::pxe {
namespace {

using kelm::testing::eventually;
using kelm::testing::PxeDaemonStandIn;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Short enough for quick tests, yet the 5 s exchange limit exceeds the 2 s reply used below and
// the shutdown wait is ten times the delay.
constexpr PxeControl::Timing kQuick{.delay = 300ms, .exchange_timeout = 5s, .shutdown_wait = 3s};

// Checks the missing file first, then how single keys override the passed settings, and last what
// the reader writes back to the file.
TEST(PxeSettings, TheSettingsFile) {
  TempDir dir;
  const auto file = dir.path() / "kelmpxeconfd.conf";
  {
    kelm::testing::LogCapture log;
    const PxeSettings missing = read_pxe_settings(file, {});
    EXPECT_FALSE(missing.enabled);
    EXPECT_TRUE(log.contains(kelm::logging::ERROR,
                             "Config file '" + file.string() + "' not found, kelmpxeconfd control disabled"));
  }
  struct Case {
    std::string body;
    PxeSettings expected;
  };
  // The bodies cover a lone camelCase key, a boolean given as the text "no", and the longer
  // snake_case name next to an unknown key that must be ignored.
  const Case cases[] = {
      {"config = {\n    \"socketPath\": \"/run/pxe.sock\",\n}\n", {.enabled = true, .on_depot = true, .socket_path = "/run/pxe.sock"}},
      {"config = {\n    \"enabled\": False,\n    \"onDepot\": \"no\",\n}\n",
       {.enabled = false, .on_depot = false, .socket_path = std::string(kDefaultSocketPath)}},
      {"config = {\n    \"kelmpxeconfd_on_depot\": False,\n    \"other\": 1,\n}\n",
       {.enabled = true, .on_depot = false, .socket_path = std::string(kDefaultSocketPath)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    write_file(file, c.body);
    // Starts from a disabled control, so the first and third cases, which have no "enabled" line,
    // prove that the reader supplies True. A control switched off by a missing file thus comes
    // back once the file does.
    const PxeSettings read = read_pxe_settings(file, {.enabled = false});
    EXPECT_EQ(read.enabled, c.expected.enabled);
    EXPECT_EQ(read.on_depot, c.expected.on_depot);
    EXPECT_EQ(read.socket_path, c.expected.socket_path);
  }
  // The reader adds the missing "enabled" line to the file.
  write_file(file, "config = {\n    \"socketPath\": \"/run/pxe.sock\",\n}\n");
  (void)read_pxe_settings(file, {});
  EXPECT_THAT(kelm::testing::read_file(file), HasSubstr("\"enabled\": True,"));
}

// Runs `send_pxe_command` alone, without a control, through a good reply, an error reply, a
// missing socket and a reply that comes too late.
TEST(PxeExchange, RepliesAndFailures) {
  TempDir dir;
  PxeDaemonStandIn daemon(dir.path() / "pxe.sock");
  EXPECT_EQ(send_pxe_command(daemon.path().string(), "update c1.test.local"), "OK");
  daemon.set_reply("ERROR: unknown client");
  EXPECT_THAT([&] { send_pxe_command(daemon.path().string(), "update c2.test.local"); },
              ::testing::ThrowsMessage<std::runtime_error>("Command 'update c2.test.local' failed: ERROR: unknown client"));
  // The command answered with an error is in the list as well: the failure lies in the reply, not
  // in the delivery.
  EXPECT_THAT(daemon.commands(), ElementsAre("update c1.test.local", "update c2.test.local"));
  const std::string missing = (dir.path() / "none.sock").string();
  // Matches just the beginning, since the rest is the system's own error text.
  EXPECT_THAT([&] { send_pxe_command(missing, "update c1.test.local"); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("Failed to connect to socket '" + missing + "': ")));
  // The reply is due after 3 s but the limit is 1 s. Connecting and writing have succeeded by
  // then, so the time-out falls in the reading phase and carries the "Failed to receive: " prefix.
  daemon.set_reply("late", 3s);
  EXPECT_THAT([&] { send_pxe_command(daemon.path().string(), "remove c1.test.local", 1s); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("Failed to receive: timed out")));
}

class PxeControlTest : public ::testing::Test {
 protected:
  // Must run before a test queues anything, as the control starts with the default socket path and
  // each command keeps the path that was current when it was queued. The doubled braces are fmt's
  // escapes for single ones.
  void settings(std::string socket_path) {
    write_file(control_.settings_file(), fmt::format("config = {{\n    \"socketPath\": \"{}\",\n}}\n", socket_path));
    control_.read_settings();
  }

  // The order of the members matters: the other two build their paths from `dir_`, and destruction
  // in reverse ends the control before the daemon and the directory go.
  TempDir dir_;
  PxeDaemonStandIn daemon_{dir_.path() / "pxe.sock"};
  PxeControl control_{dir_.path() / "kelmpxeconfd.conf", kQuick};
};

// With the 300 ms delay, c2 is due at about 300 ms, while the second command for c1, queued at 100
// ms, moves c1 to about 400 ms. Hence c2 arrives first and c1's "update" never does.
TEST_F(PxeControlTest, CommandsForOneClientCollapseIntoTheLast) {
  settings(daemon_.path().string());
  const auto start = std::chrono::steady_clock::now();
  control_.queue("c1.test.local", "update");
  control_.queue("c2.test.local", "update");
  std::this_thread::sleep_for(100ms);
  control_.queue("c1.test.local", "remove");
  // The daemon can have recorded a command whose exchange is still open, so the test also waits
  // for the count to reach zero.
  ASSERT_TRUE(eventually([&] { return daemon_.commands().size() == 2 && control_.pending() == 0; }));
  EXPECT_THAT(daemon_.commands(), ElementsAre("update c2.test.local", "remove c1.test.local"));
  // The last command waited the whole delay after it was queued.
  EXPECT_GE(daemon_.arrivals().back() - start, 400ms);
}

// The daemon holds its reply for 2 s, far longer than the 300 ms delay, so the second command
// falls due while the first is still being exchanged and has to wait its turn on the one sending
// thread.
TEST_F(PxeControlTest, ACommandDuringAnExchangeIsSentAfterIt) {
  settings(daemon_.path().string());
  daemon_.set_reply("OK", 2s);
  control_.queue("c1.test.local", "update");
  ASSERT_TRUE(eventually([&] { return daemon_.commands().size() == 1; }));
  // Queueing does not wait for the exchange under way: both commands are still unsent.
  control_.queue("c1.test.local", "remove");
  // One command is being sent and one is waiting; they are separate entries, so the "remove" does
  // not replace the "update".
  EXPECT_EQ(control_.pending(), 2U);
  ASSERT_TRUE(eventually([&] { return daemon_.commands().size() == 2 && control_.pending() == 0; }));
  EXPECT_THAT(daemon_.commands(), ElementsAre("update c1.test.local", "remove c1.test.local"));
}

TEST_F(PxeControlTest, ErrorRepliesAreLoggedAndShutdownWaits) {
  settings(daemon_.path().string());
  daemon_.set_reply("ERROR: broken");
  kelm::testing::LogCapture log;
  control_.queue("c1.test.local", "update");
  control_.queue("c2.test.local", "update");
  // Shutdown waits for both pending commands.
  control_.shutdown();
  // Both exchanges failed, yet nothing is pending: a failure is logged and the command is not kept
  // for another try.
  EXPECT_EQ(control_.pending(), 0U);
  EXPECT_EQ(daemon_.commands().size(), 2U);
  EXPECT_TRUE(log.contains(kelm::logging::CRITICAL,
                           "Failed to update PXE boot configuration for client 'c1.test.local': "
                           "Command 'update c1.test.local' failed: ERROR: broken"));
}

class PxeHooksTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base set-up returns from that function alone, so the rest has to be left out
    // here.
    if (IsSkipped()) return;
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  kPxeConfdControlGroup.register_methods});
    // The control and its settings file have to be in place before `init`, which reads the
    // settings; with no file the control would be disabled and the hooks would do nothing.
    control_ = std::make_shared<PxeControl>(dir_.path() / "kelmpxeconfd.conf", kQuick);
    backend().services.pxe = control_;
    write_file(control_->settings_file(), fmt::format("config = {{\n    \"socketPath\": \"{}\",\n}}\n", daemon_.path().string()));
    kPxeConfdControlGroup.init(backend());
    // One config server, two depots and two clients. c1 has no state of its own and falls to the
    // default, the config server; c2 has a state naming d1. Most expectations below follow from
    // this difference.
    execute(
        "INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
        "('d1.test.local', 'KelmDepotserver'), ('d2.test.local', 'KelmDepotserver'), "
        "('c1.test.local', 'KelmClient'), ('c2.test.local', 'KelmClient')");
    execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('clientconfig.depot.id', 'UnicodeConfig')");
    execute("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES "
            "('clientconfig.depot.id', 'config.test.local', 1)");
    execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c2.test.local', '[\"d1.test.local\"]')");
  }
  void TearDown() override {
    control_.reset();
    FamilyDatabase::TearDown();
  }
  std::vector<std::string> sent() {
    // Waits out the delays first, so the returned list includes what the hooks have just queued.
    control_->shutdown();
    return daemon_.commands();
  }
  // Builds the object alone and writes nothing to the database, so a test that needs the stored
  // state changed does that itself.
  kelm::objects::ObjectList depot_state(const std::string& client, const std::string& depot) {
    return {std::make_shared<kelm::objects::BaseObject>(kelm::objects::get_object_type("ConfigState").fromHash(
        Map{{"configId", "clientconfig.depot.id"}, {"objectId", client}, {"values", List{depot}}}))};
  }

  TempDir dir_;
  PxeDaemonStandIn daemon_{dir_.path() / "pxe.sock"};
  std::shared_ptr<PxeControl> control_;
};

// c1 belongs to the config server and is handled here, while c2 belongs to d1 and is forwarded, so
// the local daemon sees c1 alone.
TEST_F(PxeHooksTest, UpdatesGoHereOrToTheResponsibleDepot) {
  kelmpxeconfd_hosts_updated(backend(), {"c1.test.local", "c2.test.local"});
  EXPECT_THAT(backend().depot_calls, ElementsAre(R"(d1.test.local kelmpxeconfd_updatePXEBootConfiguration ["c2.test.local"])"));
  EXPECT_THAT(sent(), ElementsAre("update c1.test.local"));
}

// c2 is assigned to d1, yet d2 is told too: a removal does not look up the responsible depot.
TEST_F(PxeHooksTest, RemovalsGoToEveryOtherDepotAndHere) {
  kelmpxeconfd_hosts_deleted(backend(), {"c2.test.local"});
  EXPECT_THAT(backend().depot_calls,
              ElementsAre(R"(d1.test.local kelmpxeconfd_deletePXEBootConfiguration ["c2.test.local"])",
                          R"(d2.test.local kelmpxeconfd_deletePXEBootConfiguration ["c2.test.local"])"));
  EXPECT_THAT(sent(), ElementsAre("remove c2.test.local"));
}

TEST_F(PxeHooksTest, ADepotChangeRemovesEverywhereThenUpdates) {
  // Only states of clients that exist count.
  kelm::objects::ObjectList states = depot_state("c2.test.local", "d2.test.local");
  states.push_back(depot_state("nothing.test.local", "d2.test.local").front());
  // The stored state is changed before the hook runs, because the update that follows the removals
  // goes to the depot found responsible, by now d2. This server is not responsible, so its daemon
  // gets the removal and no update.
  execute("UPDATE `CONFIG_STATE` SET `values` = '[\"d2.test.local\"]' WHERE `objectId` = 'c2.test.local'");
  kelmpxeconfd_config_states_updated(backend(), states);
  EXPECT_THAT(backend().depot_calls,
              ElementsAre(R"(d1.test.local kelmpxeconfd_deletePXEBootConfiguration ["c2.test.local"])",
                          R"(d2.test.local kelmpxeconfd_deletePXEBootConfiguration ["c2.test.local"])",
                          R"(d2.test.local kelmpxeconfd_updatePXEBootConfiguration ["c2.test.local"])"));
  EXPECT_THAT(sent(), ElementsAre("remove c2.test.local"));
}

// c2 would go to d1 by its state; with the setting off its update is queued here and no depot is
// called, for removals as well.
TEST_F(PxeHooksTest, OnDepotFalseKeepsEveryCommandHere) {
  write_file(control_->settings_file(),
             fmt::format("config = {{\n    \"socketPath\": \"{}\",\n    \"kelmpxeconfdOnDepot\": False,\n}}\n",
                         daemon_.path().string()));
  kPxeConfdControlGroup.reload(backend());
  kelmpxeconfd_hosts_updated(backend(), {"c2.test.local"});
  kelmpxeconfd_hosts_deleted(backend(), {"c1.test.local"});
  EXPECT_TRUE(backend().depot_calls.empty());
  EXPECT_THAT(sent(), ::testing::UnorderedElementsAre("update c2.test.local", "remove c1.test.local"));
}

// Turns off the events and then the control, and shows that either one silences the hooks, whereas
// the two methods called directly still queue.
TEST_F(PxeHooksTest, DisabledControlOrEventsSendNothingButTheMethodsQueue) {
  backend().events_enabled_ = false;
  kelmpxeconfd_hosts_updated(backend(), {"c1.test.local"});
  backend().events_enabled_ = true;
  std::filesystem::remove(control_->settings_file());
  kPxeConfdControlGroup.reload(backend());
  kelmpxeconfd_hosts_deleted(backend(), {"c1.test.local"});
  kelmpxeconfd_config_states_deleted(backend(), depot_state("c2.test.local", "d2.test.local"));
  EXPECT_TRUE(backend().depot_calls.empty());
  // The upper-case id is sent as "c1.test.local", since host ids are brought to lower case on the
  // way.
  EXPECT_TRUE(backend().call("kelmpxeconfd_updatePXEBootConfiguration", {"C1.test.local"}).is_null());
  (void)backend().call("kelmpxeconfd_deletePXEBootConfiguration", {"c2.test.local"});
  EXPECT_THAT(sent(), ::testing::UnorderedElementsAre("update c1.test.local", "remove c2.test.local"));
}

}  // namespace
}  // namespace vozarerid::backend::pxe
