/*
 * Tests the selection scripts and the server methods apart from each other. The script tests run
 * the embedded Python text in a real interpreter, with a stub library and the case passed as JSON
 * files, and read the chosen depot and the log from its output. The method tests use a scratch
 * database: they set the config for the mode and compare the returned script, or switch WAN on and
 * off and compare the config states written. A script test therefore needs python3 but no
 * database.
 */
#include "server/backend/objects/depot_selection/depot_selection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/logging/levels.hpp"
#include "common/system/execute.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "common/utils/text.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/depot_selection/selection_scripts.hpp"
#include "server/main/groups/method_groups.hpp"

namespace vozarerid::backend::depot_selection {
namespace {

namespace fs = std::filesystem;
using kelm::testing::write_file;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Runs a selection script as the client agent does: in a namespace with a logger, the library's
// ping and network test stubbed (the round-trip times come from the case; a missing one is a
// time-out). Prints the chosen depot's id, then the log lines.
constexpr const char* kHarness = R"(import json, sys
sys.path.insert(0, sys.argv[3])
case = json.load(open(sys.argv[2]))
lines = []
class Logger:
    def info(self, message): lines.append("info " + str(message))
    def notice(self, message): lines.append("notice " + str(message))
    def warning(self, message): lines.append("warning " + str(message))
class Depot:
    def __init__(self, values):
        self.id = values["id"]
        self.masterDepotId = values.get("masterDepotId")
        self.networkAddress = values.get("networkAddress", "")
        self.depotWebdavUrl = values.get("depotWebdavUrl", "")
    def __str__(self):
        return self.id
namespace = {"logger": Logger()}
exec(open(sys.argv[1]).read(), namespace)
chosen = namespace["selectDepot"]({"ipAddress": case["client"]}, Depot(case["master"]),
                                  [Depot(depot) for depot in case["alternatives"]])
print(chosen.id)
print("\n".join(lines))
)";

constexpr const char* kPingStub = R"(import json, os
def ping(host):
    return json.load(open(os.environ["PING_TIMES"])).get(host)
)";

constexpr const char* kNetworkStub = R"(import ipaddress
def ip_address_in_network(address, network):
    return ipaddress.ip_address(address) in ipaddress.ip_network(network)
)";

// Lays out a small Python library in a temporary directory, then runs one script per call of run()
// against it.
class SelectionScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty files make the directories packages. The harness puts this library first on the
    // search path, so it wins over an installed one of the same name.
    write_file(dir_ / "lib/kelm/__init__.py", "");
    write_file(dir_ / "lib/kelm/utils/__init__.py", "");
    write_file(dir_ / "lib/kelm/utils/ping.py", kPingStub);
    write_file(dir_ / "lib/kelm/utils/network.py", kNetworkStub);
    write_file(dir_ / "harness.py", kHarness);
  }
  // The chosen depot and the log lines.
  std::vector<std::string> run(const char* script, const std::string& client, const Map& master, const List& alternatives,
                               const Map& pings = {}) {
    // Script, case and ping times are written anew for each run, so a test may call run() several
    // times without one case leaking into the next.
    write_file(dir_ / "script.py", script);
    write_file(dir_ / "case.json", kelm::types::json_encode(Value(Map{{"client", client}, {"master", master},
                                                                        {"alternatives", alternatives}})));
    write_file(dir_ / "pings.json", kelm::types::json_encode(Value(pings)));
    // The three paths after the harness are its sys.argv[1] to [3]: script, case, library.
    // PING_TIMES is set through env because the ping stub takes nothing but the host.
    const auto output = kelm::system::execute(
        {"/usr/bin/env", fmt::format("PING_TIMES={}", (dir_ / "pings.json").string()), "/usr/bin/python3",
         (dir_ / "harness.py").string(), (dir_ / "script.py").string(), (dir_ / "case.json").string(),
         (dir_ / "lib").string()});
    std::vector<std::string> lines;
    for (const auto line : kelm::utils::split_lines(output.standard_output)) lines.emplace_back(line);
    return lines;
  }

  kelm::testing::TempDir dir_;
};

// An empty `master` leaves the key out, which the harness turns into None, as the expected log
// line "masterDepotId=None" shows. The other fields are passed on even when empty.
Map depot(std::string id, std::string network = "", std::string webdav = "", std::string master = "") {
  Map values{{"id", std::move(id)}, {"networkAddress", std::move(network)}, {"depotWebdavUrl", std::move(webdav)}};
  if (!master.empty()) values.insert_or_assign("masterDepotId", std::move(master));
  return values;
}

// The narrowest network that holds the client's address wins, be it the master's or an
// alternative's, and the master is the answer when none does.
TEST_F(SelectionScriptTest, BestNetworkMatch) {
  struct Case {
    std::string client;
    Map master;
    List alternatives;
    std::string expected;
  };
  const Case cases[] = {
      {"10.1.2.3", depot("m", "10.0.0.0/8"), {depot("a", "10.1.0.0/16")}, "a"},
      {"10.1.2.3", depot("m", "10.1.0.0/16"), {depot("a", "10.0.0.0/8")}, "m"},
      {"10.1.2.3", depot("m"), {depot("a", "10.0.0.0/8"), depot("b", "10.1.0.0/16")}, "b"},
      {"192.168.1.1", depot("m", "10.0.0.0/8"), {depot("a", "10.1.0.0/16")}, "m"},
      // Without alternatives the networks are not looked at.
      {"10.1.2.3", depot("m", "not a network"), {}, "m"},
  };
  for (const auto& c : cases) {
    const auto lines = run(scripts::kNetworkAddress, c.client, c.master, c.alternatives);
    // Stops the test before lines[0] is read when the interpreter printed nothing.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.expected) << c.client << " " << kelm::types::json_encode(Value(c.alternatives));
  }
  // The first case again, now for its log: the candidates are listed with the master first, then
  // the choice is given with its reason.
  const auto lines = run(scripts::kNetworkAddress, "10.1.2.3", depot("m", "10.0.0.0/8"), {depot("a", "10.1.0.0/16")});
  EXPECT_EQ(lines[1], "info Choosing depot from list of depots:");
  EXPECT_EQ(lines[2], "info    Master depot: m (networkAddress=10.0.0.0/8)");
  EXPECT_EQ(lines[3], "info    Alternative depot: a (masterDepotId=None, networkAddress=10.1.0.0/16)");
  EXPECT_EQ(lines[4], "notice Choosing depot with network address 10.1.0.0/16 for client address 10.1.2.3");
}

// The times are 50 ms for m, 20 ms for a and 1 ms for c. c is the fastest but belongs to another
// master, so the two latency scripts must differ: a for the one that keeps to the master's own
// alternatives, c for the one that takes them all.
TEST_F(SelectionScriptTest, LowestLatency) {
  const Map master = depot("m", "", "https://m.example:4447/depot");
  const List alternatives{depot("a", "", "https://a.example/depot", "m"), depot("b", "", "", "m"),
                          depot("c", "", "https://c.example/depot", "other")};
  const Map pings{{"m.example", 0.05}, {"a.example", 0.02}, {"c.example", 0.001}};
  // Only the master's own alternatives count; a depot without WebDAV URL is skipped.
  auto lines = run(scripts::kMasterAndLatency, "10.0.0.1", master, alternatives, pings);
  EXPECT_EQ(lines[0], "a");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info Skipping b because depotWebdavUrl is missing"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "notice Depot with lowest latency: a (20.000 ms)"), lines.end());
  // All alternatives count.
  EXPECT_EQ(run(scripts::kLatency, "10.0.0.1", master, alternatives, pings)[0], "c");
  // No answer: the master depot.
  lines = run(scripts::kLatency, "10.0.0.1", master, alternatives, Map{});
  // With an empty ping table every depot times out, and the master is taken without a measurement.
  EXPECT_EQ(lines[0], "m");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info No depot with lowest latency, falling back to master depot."),
            lines.end());
  // The one alternative belongs to another master and is dropped despite its 1 ms, which leaves m.
  EXPECT_EQ(run(scripts::kMasterAndLatency, "10.0.0.1", master, {depot("c", "", "https://c.example/", "other")}, pings)[0],
            "m");
}

// The choice itself cannot be foretold, so the test checks that it is one of the three candidates,
// the master included, and that the last log line names the same depot as the first line of
// output.
TEST_F(SelectionScriptTest, RandomChoice) {
  const auto lines = run(scripts::kRandom, "10.0.0.1", depot("m"), {depot("a"), depot("b")});
  EXPECT_TRUE((std::set<std::string>{"m", "a", "b"}).contains(lines[0]));
  EXPECT_EQ(lines.back(), "info The depot " + lines[0] + " was selected at random");
}

// Calls the methods by name on a backend with the daemon's groups registered. SetUp adds hosts but
// no config, so a test starts without a selection mode and creates the configs it needs.
class DepotSelectionTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    if (IsSkipped()) return;
    auto& backend = make_backend({});
    for (const rpc::MethodGroup& group : main::method_groups()) {
      if (group.register_methods != nullptr) group.register_methods(backend, backend.registry());
    }
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('c1.test.local', 'KelmClient'), ('c2.test.local', 'KelmClient')");
  }
  // Replaces whatever configs there are, values first because they refer to the configs. An empty
  // `value` creates the config without a default, which is a different case from having no config
  // at all.
  void mode(const std::string& value) {
    execute("DELETE FROM `CONFIG_VALUE`");
    execute("DELETE FROM `CONFIG`");
    execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('clientconfig.depot.selection_mode', 'UnicodeConfig')");
    if (!value.empty()) {
      execute(fmt::format("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES "
                          "('clientconfig.depot.selection_mode', '{}', 1)",
                          value));
    }
  }
  std::string script() { return backend().call("getDepotSelectionAlgorithm").as_string(); }
  // Sorted by client and then config id, so that the expected rows do not depend on the order of
  // writing. Each row is JSON text, with the values as a JSON string inside it.
  std::vector<std::string> states() {
    return rows("SELECT `configId`, `objectId`, `values` FROM `CONFIG_STATE` ORDER BY `objectId`, `configId`");
  }
};

TEST_F(DepotSelectionTest, TheModeChoosesTheScript) {
  // No config exists yet; the next step has the config but no default value. Both count as an
  // empty mode and give the network address script.
  EXPECT_EQ(script(), scripts::kNetworkAddress);
  mode("");
  EXPECT_EQ(script(), scripts::kNetworkAddress);
  mode("network_address_best_match");
  EXPECT_EQ(script(), scripts::kNetworkAddress);
  mode("master_and_latency");
  EXPECT_EQ(script(), scripts::kMasterAndLatency);
  mode("latency");
  EXPECT_EQ(script(), scripts::kLatency);
  mode("random");
  EXPECT_EQ(script(), scripts::kRandom);
  mode("fastest");
  // Created just before the call with the unknown mode, whose error it has to catch.
  kelm::testing::LogCapture log;
  EXPECT_EQ(script(), scripts::kNetworkAddress);
  EXPECT_TRUE(log.contains(kelm::logging::ERROR, "Invalid 'clientconfig.depot.selection_mode': 'fastest'"));
}

// Walks from no clients, over a bad client id, to switching on and then off, comparing the whole
// table of states after each step.
TEST_F(DepotSelectionTest, WanSwitchesWriteTheEventSettings) {
  for (const char* config : {"kelmclientd.event_gui_startup.active", "kelmclientd.event_gui_startup{user_logged_in}.active",
                             "kelmclientd.event_timer.active", "kelmclientd.event_net_connection.active"}) {
    execute(fmt::format("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('{}', 'BoolConfig')", config));
  }
  EXPECT_TRUE(backend().call("changeWANConfig", {true, List{}}).is_null());
  EXPECT_TRUE(states().empty());
  // c1 is valid and comes first, yet no state is written for it: the list is checked as a whole
  // before the first write.
  EXPECT_EQ(rpc::testing::failure_of([&] { backend().call("changeWANConfig", {true, List{"c1.test.local", "bad id!"}}); }),
            "ValueError: Bad fqdn: 'bad id!'");
  EXPECT_TRUE(states().empty());

  // The switch comes as text and the host id in upper case; both are forced. Three rows result, as
  // the net connection setting is not written when switching on.
  backend().call("changeWANConfig", {"true", List{"C1.test.local"}});
  EXPECT_EQ(states(), (std::vector<std::string>{
                          R"({"configId":"kelmclientd.event_gui_startup.active","objectId":"c1.test.local","values":"[false]"})",
                          R"({"configId":"kelmclientd.event_gui_startup{user_logged_in}.active","objectId":"c1.test.local","values":"[false]"})",
                          R"({"configId":"kelmclientd.event_timer.active","objectId":"c1.test.local","values":"[true]"})"}));
  // The three rows change their value in place and the net connection row is added, which makes
  // four rows and not seven.
  backend().call("changeWANConfig", {false, List{"c1.test.local"}});
  EXPECT_EQ(states(), (std::vector<std::string>{
                          R"({"configId":"kelmclientd.event_gui_startup.active","objectId":"c1.test.local","values":"[true]"})",
                          R"({"configId":"kelmclientd.event_gui_startup{user_logged_in}.active","objectId":"c1.test.local","values":"[true]"})",
                          R"({"configId":"kelmclientd.event_net_connection.active","objectId":"c1.test.local","values":"[false]"})",
                          R"({"configId":"kelmclientd.event_timer.active","objectId":"c1.test.local","values":"[false]"})"}));
}

}  // namespace
}  // namespace vozarerid::backend::depot_selection
