/*
 * Runs the DHCP hooks and the two DHCP methods against a configuration file in a temporary folder
 * and compares its whole text afterwards. The fixture fills the database with one configuration
 * server, two depots and four clients whose missing addresses select the different paths. Each
 * test first calls control(), which writes the file and the settings and puts a fresh control into
 * the backend; a hook or method then changes the file or leaves an entry in depot_calls. Restarts
 * are counted on the control's reload thread, so a test waits until that thread is idle before it
 * reads the count.
 */
#include "server/backend/objects/dhcpd/host_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "common/objects/object_registry.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/dhcpd/dhcpd_control.hpp"

namespace vozarerid::backend::rpc {
namespace {

using kelm::testing::read_file;
using kelm::testing::TempDir;
using kelm::testing::write_file;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::ElementsAre;
using testing::TestBackend;

// The configuration file: one subnet of the configuration server whose only group boots from it.
const std::string kBase =
    "subnet 10.0.0.0 netmask 255.0.0.0 {\n"
    "\tgroup {\n"
    "\t\tnext-server 10.0.0.1;\n"
    "\t}\n"
    "}\n";

// Builds the whole file with `hosts` placed after the group's next-server line; in_group("") gives
// exactly the text of kBase.
std::string in_group(const std::string& hosts) {
  return "subnet 10.0.0.0 netmask 255.0.0.0 {\n\tgroup {\n\t\tnext-server 10.0.0.1;\n" + hosts + "\t}\n}\n";
}

// The default indent fits a host inside the group, a single tab one directly in the subnet, an
// empty one the top level of the file. `extra` goes in unchanged after the hardware line, so it
// has to bring its own indentation and line end.
std::string host_block(const std::string& name, const std::string& address, const std::string& hardware,
                       const std::string& indent = "\t\t", const std::string& extra = "") {
  return indent + "host " + name + " {\n" + indent + "\tfixed-address " + address + ";\n" + indent +
         "\thardware ethernet " + hardware + ";\n" + extra + indent + "}\n";
}

// Holds the database rows, the temporary folder and the control of one test. The table test calls
// control() once per case, so the rows are shared by its cases while file and settings start anew.
class DhcpdHostControlTest : public testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base SetUp does not end this function, so it has to return itself before it
    // uses the database.
    if (IsSkipped()) return;
    make_backend({&register_host_methods, &register_config_methods, &register_config_state_methods,
                  kDhcpdControlGroup.register_methods});
    // The NULL columns are there on purpose: c3 has no hardware address, c4 has an IP address only
    // through the resolver, and d2 has none at all but still receives forwarded deletions.
    execute(
        "INSERT INTO `HOST` (`hostId`, `type`, `hardwareAddress`, `ipAddress`) VALUES "
        "('config.test.local', 'KelmConfigserver', NULL, '10.0.0.1'), "
        "('d1.test.local', 'KelmDepotserver', NULL, '10.1.2.3'), "
        "('d2.test.local', 'KelmDepotserver', NULL, NULL), "
        "('c1.test.local', 'KelmClient', '00:11:22:33:44:01', '10.0.0.5'), "
        "('c2.test.local', 'KelmClient', '00:11:22:33:44:02', '10.0.0.6'), "
        "('c3.test.local', 'KelmClient', NULL, '10.0.0.7'), "
        "('c4.test.local', 'KelmClient', '00:11:22:33:44:04', NULL)");
    execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('clientconfig.depot.id', 'UnicodeConfig'), "
            "('other.config', 'UnicodeConfig')");
    // The default makes the configuration server the depot of each client without a state of its
    // own, such as c1.
    execute("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES "
            "('clientconfig.depot.id', 'config.test.local', 1)");
    execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c2.test.local', '[\"d1.test.local\"]')");
  }

  // A control over `settings` (the body of the settings mapping) and a configuration file `conf`.
  dhcpd::DhcpdControl& control(const std::string& settings, const std::string& conf = kBase) {
    // Writing the file again on each call removes what an earlier case changed. `settings` is
    // pasted into the mapping as it is, so its lines need the form of the lines before them,
    // trailing comma included.
    write_file(dir_ / "dhcpd.conf", conf);
    write_file(dir_ / "backends/dhcpd.conf", "config = {\n    \"dhcpdConfigFile\": \"" + (dir_ / "dhcpd.conf").string() +
                                                   "\",\n    \"reloadConfigCommand\": [\"restart\"],\n" + settings + "}\n");
    control_ = std::make_shared<dhcpd::DhcpdControl>(dhcpd::DhcpdControlSettings{
        .backend_config_dir = (dir_ / "backends").string(),
        .primary_address = [] { return std::string("10.0.0.1"); },
        .resolve_ipv4 = [](const std::string& name) -> std::optional<std::string> {
          // One name resolves and the rest do not, so a test picks the resolver path with c4 and
          // the unresolvable path with another id.
          if (name == "c4.test.local") return "10.0.0.8";
          return std::nullopt;
        },
        .lock_log_path = (dir_ / "lock").string(),
        .reload_gather = std::chrono::milliseconds(0),
        .run_reload =
            [this](const std::vector<std::string>&) {
              // The reload runs on the control's own thread while the test thread reads the
              // counter, hence the lock on both sides.
              std::lock_guard lock(mutex_);
              ++reloads_;
            }});
    // The methods and the hooks without a control argument find the control through the backend,
    // so it must be the same one that reloaded() watches.
    backend().services.dhcpd = control_;
    return *control_;
  }
  std::string conf() { return read_file(dir_ / "dhcpd.conf"); }
  int reloads() {
    std::lock_guard lock(mutex_);
    return reloads_;
  }
  // Whether the change restarted the DHCP server: a trigger shows as a busy thread until the run.
  bool reloaded() {
    EXPECT_TRUE(kelm::testing::eventually([&] { return !control_->reload_busy(); }));
    return reloads() > 0;
  }
  // Builds the states in memory without storing them; the hook is handed the objects directly, so
  // `maps` alone decides what it sees.
  kelm::objects::ObjectList config_states(const List& maps) {
    kelm::objects::ObjectList states;
    const auto& cls = kelm::objects::get_object_type("ConfigState");
    for (const Value& map : maps) states.push_back(std::make_shared<kelm::objects::BaseObject>(cls.fromHash(map.as_map())));
    return states;
  }

  TempDir dir_;
  // Replaced by each control() call; reloaded() dereferences it, so control() has to come first.
  std::shared_ptr<dhcpd::DhcpdControl> control_;
  // Guards reloads_.
  std::mutex mutex_;
  int reloads_ = 0;
};

TEST_F(DhcpdHostControlTest, HooksEditTheLocalFileOrForwardToTheDepot) {
  const std::string on_depot = "    \"dhcpdOnDepot\": True,\n";
  struct Case {
    std::string label;
    std::string settings;
    std::string conf;
    std::function<void(TestBackend&)> change;
    std::string expected_conf;
    // Starts of the expected entries, written as depot, method and parameters, in the order of the
    // calls. A prefix is enough for dhcpd_updateHost, whose parameter is a whole host object.
    std::vector<std::string> depot_calls;
    bool reload;
  };
  // The ids are copied into the returned function, since it runs long after this call has ended.
  const auto updated = [](std::vector<std::string> ids) {
    return [ids](TestBackend& backend) { dhcpd_control_hosts_updated(backend, ids); };
  };
  const auto deleted = [](std::vector<std::string> ids) {
    return [ids](TestBackend& backend) { dhcpd_control_hosts_deleted(backend, ids); };
  };
  const std::string c1 = host_block("c1", "10.0.0.5", "00:11:22:33:44:01");
  // `conf` is the file before the change and `expected_conf` the file after it, compared byte for
  // byte, so a case also fails when something else in the file moves.
  const Case cases[] = {
      {"disabled: nothing", "    \"enabled\": False,\n", kBase, updated({"c1.test.local"}), kBase, {}, false},
      {"a client of this server joins the group that boots from here", "", kBase, updated({"c1.test.local"}),
       in_group(c1), {}, true},
      {"a client of another depot gets that depot's next-server, outside the group", "", kBase,
       updated({"c2.test.local"}),
       "subnet 10.0.0.0 netmask 255.0.0.0 {\n\tgroup {\n\t\tnext-server 10.0.0.1;\n\t}\n" +
           host_block("c2", "10.0.0.6", "00:11:22:33:44:02", "\t", "\t\tnext-server 10.1.2.3;\n") + "}\n",
       {}, true},
      {"an unchanged declaration is not written", "", in_group(c1), updated({"c1.test.local"}), in_group(c1), {},
       false},
      {"a client without hardware address loses its declaration", "",
       in_group(host_block("c3", "10.0.0.7", "00:11:22:33:44:03")), updated({"c3.test.local"}), in_group(""), {},
       true},
      {"a client without address takes the resolved one", "", kBase, updated({"c4.test.local"}),
       in_group(host_block("c4", "10.0.0.8", "00:11:22:33:44:04")), {}, true},
      {"the FQDN format writes the id", "    \"fixedAddressFormat\": \"FQDN\",\n", kBase, updated({"c1.test.local"}),
       in_group(host_block("c1", "c1.test.local", "00:11:22:33:44:01")), {}, true},
      {"on depots: a client of another depot is forwarded", on_depot, kBase, updated({"c2.test.local"}), kBase,
       {"d1.test.local dhcpd_updateHost [{"}, false},
      {"on depots: a client of this server is written here", on_depot, kBase, updated({"c1.test.local"}),
       in_group(c1), {}, true},
      {"on depots: a deletion goes to every other depot and here", on_depot, in_group(c1), deleted({"c1.test.local"}),
       in_group(""),
       {"d1.test.local dhcpd_deleteHost [\"c1.test.local\"]", "d2.test.local dhcpd_deleteHost [\"c1.test.local\"]"},
       true},
      {"deleting a client without declaration restarts nothing", "", kBase, deleted({"c1.test.local"}), kBase, {},
       false},
      {"depot assignments update their clients once, other config states nothing", "", kBase,
       [this](TestBackend& backend) {
         dhcpd_control_config_states_updated(
             backend, config_states(List{Map{{"configId", "clientconfig.depot.id"}, {"objectId", "c1.test.local"}},
                                         Map{{"configId", "clientconfig.depot.id"}, {"objectId", "c1.test.local"}},
                                         Map{{"configId", "other.config"}, {"objectId", "c2.test.local"}}}));
       },
       in_group(c1), {}, true},
      {"any other config state does nothing", "", kBase,
       [this](TestBackend& backend) {
         dhcpd_control_config_states_updated(
             backend, config_states(List{Map{{"configId", "other.config"}, {"objectId", "c1.test.local"}}}));
       },
       kBase, {}, false},
      {"with events disabled nothing happens", "", kBase,
       [](TestBackend& backend) {
         backend.events_enabled_ = false;
         dhcpd_control_hosts_updated(backend, {"c1.test.local"});
         // The cases share one backend, so the flag is set back for what follows.
         backend.events_enabled_ = true;
       },
       kBase, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    control(c.settings, c.conf);
    reloads_ = 0;
    backend().depot_calls.clear();
    c.change(backend());
    EXPECT_EQ(conf(), c.expected_conf);
    // Stops the test on a different count, because the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(backend().depot_calls.size(), c.depot_calls.size());
    for (std::size_t i = 0; i < c.depot_calls.size(); ++i) {
      EXPECT_THAT(backend().depot_calls[i], ::testing::StartsWith(c.depot_calls[i]));
    }
    // Has to run before control_ is released, as it polls the control until its thread is idle.
    EXPECT_EQ(reloaded(), c.reload);
    control_.reset();
  }
}

TEST_F(DhcpdHostControlTest, AnAddressFromTheFileOrNone) {
  control("", in_group(host_block("c9", "10.0.0.9", "00:11:22:33:44:09")));
  // Without address, unresolvable: the declaration's address stays.
  backend().call("dhcpd_updateHost", {Map{{"type", "KelmClient"}, {"id", "c9.test.local"},
                                          {"hardwareAddress", "00:11:22:33:44:99"}}});
  // The hardware address ends in 99 now, while the fixed address is the one the file had before.
  EXPECT_EQ(conf(), in_group(host_block("c9", "10.0.0.9", "00:11:22:33:44:99")));
  // c8 has no address in the object, none from the resolver and no declaration to take one from,
  // so nothing is left to write.
  EXPECT_EQ(testing::failure_of([&] {
              backend().call("dhcpd_updateHost", {Map{{"type", "KelmClient"}, {"id", "c8.test.local"},
                                                      {"hardwareAddress", "00:11:22:33:44:98"}}});
            }),
            "BackendIOError: Cannot update dhcpd configuration for client c8.test.local: ip address unknown and "
            "failed to get host by name");
}

// A declaration that cannot be written fails the call: the file stays and nothing restarts.
TEST_F(DhcpdHostControlTest, AWriteThatFailsFailsTheCall) {
  const std::string other = in_group(host_block("other", "10.0.0.5", "00:11:22:33:44:99"));
  control("", other);
  EXPECT_EQ(testing::failure_of([&] { dhcpd_control_hosts_updated(backend(), {"c1.test.local"}); }),
            "BackendIOError: Failed to update dhcpd configuration for client c1.test.local: Host 'other' uses the "
            "same fixed address");
  EXPECT_EQ(conf(), other);
  EXPECT_FALSE(reloaded());
}

// The enabled setting holds back the hooks, not the methods: a depot must still carry out what is
// sent to it.
TEST_F(DhcpdHostControlTest, TheMethodsWorkWithControlDisabled) {
  control("    \"enabled\": False,\n");
  backend().call("dhcpd_updateHost", {Map{{"type", "KelmClient"}, {"id", "c7.test.local"},
                                          {"hardwareAddress", "00:11:22:33:44:07"}, {"ipAddress", "192.168.1.7"}}});
  EXPECT_EQ(conf(), kBase + host_block("c7", "192.168.1.7", "00:11:22:33:44:07", ""));
  backend().call("dhcpd_deleteHost", {"c7.test.local"});
  EXPECT_EQ(conf(), kBase);
  // Shows that at least one restart ran for the two changes; how many is not checked.
  EXPECT_TRUE(reloaded());
}

}  // namespace
}  // namespace vozarerid::backend::rpc
