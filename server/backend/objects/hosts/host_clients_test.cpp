/*
 * Tests the client listing, the ids connected to the message bus and the bulk client writes, from
 * plain classification up to calls against a database and a Redis server. The first two tests need
 * neither server. The fixture builds the schema, a backend and a Redis access below a test prefix;
 * its tests stand in for message-bus connections by writing hash keys there, enter rows through
 * backend calls or plain SQL, and compare what comes back, often as JSON text. Feature flags are
 * kept as config states, so the write test reads CONFIG_STATE directly, while the listing test
 * sees the flags in the records of host_getClients.
 */
#include "server/backend/objects/hosts/host_clients.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using Rows = std::vector<std::string>;

TEST(ClientClassification, DeviceAndOperatingSystem) {
  using Text = std::optional<std::string>;
  struct Case {
    // Absent and empty are separate inputs: a missing chassis type and an empty one each have a
    // row that ends in virtual_machine through the vendor.
    Text chassis;
    Text vendor;
    Text model;
    const char* expected;
  };
  // The first rows are decided by the chassis type alone. Docking Station with vendor QEMU stays
  // other, so a definite type is not overruled by the vendor. Where the type is missing, empty or
  // Other, vendor and model decide: qemu counts in upper or lower case, while qemu-kvm does not,
  // so a name that merely begins like a known one is not enough.
  const Case devices[] = {
      {"Desktop", "Acme", "D1", "desktop"},
      {"Mini PC", std::nullopt, std::nullopt, "desktop"},
      {"mini", std::nullopt, std::nullopt, "desktop"},
      {"Tower", std::nullopt, std::nullopt, "desktop"},
      {"Mini-Tower", std::nullopt, std::nullopt, "desktop"},
      {"Notebook", std::nullopt, std::nullopt, "notebook"},
      {"Laptop", std::nullopt, std::nullopt, "notebook"},
      {"Convertible", std::nullopt, std::nullopt, "convertible"},
      {"Server", std::nullopt, std::nullopt, "server"},
      {"Rack-Mount", std::nullopt, std::nullopt, "server"},
      {"Docking Station", "QEMU", std::nullopt, "other"},
      {std::nullopt, "Acme", "D1", "other"},
      {"", "QEMU", "Standard PC", "virtual_machine"},
      {std::nullopt, "qemu", std::nullopt, "virtual_machine"},
      {"Other", "Acme", "Bochs", "virtual_machine"},
      {std::nullopt, "innotek", "VirtualBox", "virtual_machine"},
      {std::nullopt, "VMware Virtual Platform", "x", "virtual_machine"},
      {std::nullopt, "qemu-kvm", std::nullopt, "other"},
  };
  for (const Case& c : devices) {
    // The rows share one assertion, so the inputs are printed to tell which of them failed.
    EXPECT_EQ(classify_device(c.chassis, c.vendor, c.model), c.expected)
        << c.chassis.value_or("<none>") << " " << c.vendor.value_or("<none>") << " " << c.model.value_or("<none>");
  }
  EXPECT_EQ(classify_operating_system("lin:"), "linux");
  EXPECT_EQ(classify_operating_system("mac:"), "macos");
  // Text without a known prefix counts as Windows, the empty text included. The next line shows
  // that the colon belongs to the prefix: lin alone is not Linux.
  EXPECT_EQ(classify_operating_system(""), "windows");
  EXPECT_EQ(classify_operating_system("lin"), "windows");
}

TEST(ClientRecords, MapsOfTheBulkWrites) {
  const auto record = KelmClientExtendedUpdate::from_map(Map{{"id", "C1.test.local"}, {"notes", "n"}, {"wan_vpn", true}});
  // The flag is accepted by the record but has no place in the KelmClient, the id comes out in
  // lower case, and host fields that were not given are absent rather than null.
  EXPECT_EQ(Value(record.to_kelm_client()), Value(Map{{"type", "KelmClient"}, {"id", "c1.test.local"}, {"notes", "n"}}));
  // The listing returns connected, but it is not writable: a listed client cannot be sent back as
  // it is.
  EXPECT_EQ(testing::failure_of([] { KelmClientExtendedUpdate::from_map(Map{{"id", "c1.test.local"}, {"connected", true}}); }),
            "ValueError: Invalid attribute 'connected' of a client record");
  EXPECT_EQ(testing::failure_of([] { KelmClientExtendedUpdate::from_map(Map{{"notes", "n"}}); }),
            "ValueError: A client record needs an id");
}

// Computer system with vendor and model, chassis with its type.
constexpr const char* kInventoryClasses =
    "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'COMPUTER_SYSTEM'}, 'Values': ["
    "{'Kelm': 'name', 'Type': 'varchar(100)', 'Scope': 'g'},"
    "{'Kelm': 'vendor', 'Type': 'varchar(100)', 'Scope': 'g'},"
    "{'Kelm': 'model', 'Type': 'varchar(100)', 'Scope': 'g'}]},"
    "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'CHASSIS'}, 'Values': ["
    "{'Kelm': 'chassisType', 'Type': 'varchar(40)', 'Scope': 'g'}]}";

// The prefix keeps the Redis keys of a test apart and also tells TearDown whether SetUp came as
// far as Redis.
class HostClientsTest : public testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base class only ends the base SetUp, so it has to be asked for here before the
    // setup goes on.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    prefix_ = redis::testing::use_test_server();
    // The hardware classes are set before the tables are created, because the listing test fills
    // hardware tables with exactly these columns.
    hardware_config(kInventoryClasses);
    create_all();
    // The client methods are not named here: they are registered along with register_host_methods.
    make_backend({&register_host_methods, &register_config_methods, &register_config_state_methods});
    backend().services.redis = std::make_shared<const redis::RedisAccess>(redis::testing::test_access());
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp. The prefix is then still empty, and no keys are
    // deleted for it.
    if (!prefix_.empty()) redis::testing::delete_test_keys(prefix_);
    FamilyDatabase::TearDown();
  }
  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return backend().call(method, std::move(args), std::move(kwargs));
  }
  void connect(const std::string& kind, const std::string& id) { connect_below(prefix_, kind, id); }
  // For kind clients and id a.test.local this writes the hash
  // <prefix>:messagebus:connections:clients:a.test.local with a websocket count of 1, which the
  // backend takes as one connected client.
  void connect_below(const std::string& prefix, const std::string& kind, const std::string& id) {
    redis::redis_client().command("HSET", fmt::format("{}:messagebus:connections:{}:{}", prefix, kind, id),
                                  "websocket_count", 1);
  }
  // Sorted by config id only, so an expected list has a fixed order as long as no config has
  // states for two objects.
  Rows states() { return rows("SELECT `configId`, `objectId`, `values` FROM `CONFIG_STATE` ORDER BY `configId`"); }

  std::string prefix_;
};

TEST_F(HostClientsTest, ConnectedIdsListDepotsFirst) {
  connect("clients", "a.test.local");
  connect("depots", "z.test.local");
  connect("clients", "b.test.local");
  // The depot comes first although z sorts after a and b: the order is by kind, then by id.
  EXPECT_EQ(call("host_getMessagebusConnectedIds"), Value(List{"z.test.local", "a.test.local", "b.test.local"}));
  // The ids asked for are normalized, B.test.local being found as b.test.local, and c.test.local
  // drops out because it has no connection.
  EXPECT_EQ(call("host_getMessagebusConnectedIds", {Value(List{"B.test.local", "z.test.local", "c.test.local"})}),
            Value(List{"z.test.local", "b.test.local"}));
  // An empty list asks for no host at all, unlike the missing argument above, which asks for all
  // of them.
  EXPECT_EQ(call("host_getMessagebusConnectedIds", {Value(List{})}), Value(List{}));

  // Checked under its own name, unlike the rest of this group.
  make_backend({&register_host_methods}, std::make_shared<testing::NoAccess>());
  EXPECT_EQ(testing::failure_of([&] { call("host_getMessagebusConnectedIds"); }),
            "KelmServicePermissionError: No permission for method 'host_getMessagebusConnectedIds'");
}

// Both read the connections below the prefix of the backend's own Redis access, which need not be
// the process's: here a key type below the process's prefix.
TEST_F(HostClientsTest, ConnectionsBelowTheBackendsOwnPrefix) {
  call("host_createObjects", {Value(List{Map{{"type", "KelmClient"}, {"id", "own.test.local"}},
                                   Map{{"type", "KelmClient"}, {"id", "process.test.local"}}})});
  redis::RedisSettings own = *redis::redis_settings();
  // The prefix stays below the one that TearDown hands to the key cleanup.
  own.prefix = prefix_ + ":own";
  backend().services.redis = std::make_shared<const redis::RedisAccess>(own);
  connect_below(own.prefix, "clients", "own.test.local");
  // This depot has no HOST row and is still returned below: the connected ids are taken from the
  // Redis keys, not from the database.
  connect_below(own.prefix, "depots", "depot.test.local");
  // Connected only below the prefix of the process, so it must be missing from the ids and be
  // listed with connected false.
  connect("clients", "process.test.local");

  EXPECT_EQ(call("host_getMessagebusConnectedIds"), Value(List{"depot.test.local", "own.test.local"}));
  // Only the id is requested, yet connected is filled: the attribute list narrows the host fields,
  // not the computed ones.
  const Value clients = call("host_getClients", {List{"id"}});
  Rows connected;
  for (const Value& client : clients.as_list()) {
    connected.push_back(fmt::format("{} {}", client.as_map().find("id")->as_string(),
                                    kelm::types::json_encode(*client.as_map().find("connected"))));
  }
  EXPECT_THAT(connected, ElementsAre("own.test.local true", "process.test.local false"));
}

TEST_F(HostClientsTest, ListingWithDeviceSystemConnectionAndFlags) {
  call("host_createObjects", {Value(List{Map{{"type", "KelmClient"}, {"id", "vm.test.local"}, {"notes", "n"}},
                                   Map{{"type", "KelmClient"}, {"id", "pc.test.local"}},
                                   Map{{"type", "KelmDepotserver"}, {"id", "depot.test.local"}}})});
  // The vm gets no chassis row, so its vendor QEMU has to make it a virtual machine. The pc gets
  // the chassis Mini PC below, which makes it a desktop.
  execute("INSERT INTO `HARDWARE_DEVICE_COMPUTER_SYSTEM` (`hardware_id`, `name`, `vendor`, `model`) VALUES "
          "(1, 'vm', 'QEMU', 'Standard PC'), (2, 'pc', 'Acme', 'Mini 7')");
  execute("INSERT INTO `HARDWARE_CONFIG_COMPUTER_SYSTEM` (`hostId`, `hardware_id`, `state`) VALUES "
          "('vm.test.local', 1, 1), ('pc.test.local', 2, 1)");
  execute("INSERT INTO `HARDWARE_DEVICE_CHASSIS` (`hardware_id`, `chassisType`) VALUES (3, 'Mini PC')");
  execute("INSERT INTO `HARDWARE_CONFIG_CHASSIS` (`hostId`, `hardware_id`, `state`) VALUES ('pc.test.local', 3, 1)");
  // Editor is installed on the vm but is no operating system. Its x64 must not show up there: the
  // vm takes the empty architecture of Debian, which is listed as null. The empty subVersion of
  // Windows 11 leads to windows.
  execute("INSERT INTO `SOFTWARE` (`software_id`, `name`, `version`, `subVersion`, `language`, `architecture`, "
          "`isOperatingSystem`) VALUES (1, 'Debian', '12', 'lin:', '', '', 1), (2, 'Editor', '1', '', '', 'x64', 0), "
          "(3, 'Windows 11', '23H2', '', '', 'x64', 1)");
  execute("INSERT INTO `SOFTWARE_CONFIG` (`software_id`, `clientId`, `state`) VALUES "
          "(1, 'vm.test.local', 1), (2, 'vm.test.local', 1), (3, 'pc.test.local', 1)");
  connect("clients", "vm.test.local");
  // The WAN setting together with the smart cache: the cache wins.
  call("host_updateClients", {Map{{"id", "vm.test.local"}, {"wan_vpn", true}, {"monitoring", true}}});
  // The smart cache state is written past the flag rules of host_updateClients, so both settings
  // are present at once and the listing itself has to resolve them. The label uefi is what turns
  // on uefi_boot for the pc.
  call("configState_createObjects", {Value(List{Map{{"configId", "clientconfig.smart_cache"}, {"objectId", "vm.test.local"},
                                              {"values", List{true}}},
                                          Map{{"configId", "clientconfig.uefinetbootlabel"},
                                              {"objectId", "pc.test.local"}, {"values", List{"uefi"}}}})});

  // The filter names the vm first and includes a depot server; the result is sorted by id and
  // holds clients only.
  const Value clients = call("host_getClients", {List{"id", "notes"}, Map{{"id", List{"vm.test.local", "pc.test.local",
                                                                                        "depot.test.local"}}}});
  Rows listed;
  for (const Value& client : clients.as_list()) listed.push_back(kelm::types::json_encode(client));
  // Host fields that were not requested keep their key with a null value, whereas the requested
  // notes of the pc are an empty string.
  EXPECT_THAT(
      listed,
      ElementsAre(
          R"({"id":"pc.test.local","kelmHostKey":null,"description":null,"notes":"","hardwareAddress":null,)"
          R"("ipAddress":null,"inventoryNumber":null,"oneTimePassword":null,"created":null,"lastSeen":null,)"
          R"("systemUUID":null,"device_type":"desktop","device_vendor":"Acme","device_model":"Mini 7",)"
          R"("operating_system_type":"windows","operating_system_architecture":"x64","operating_system":"Windows 11",)"
          R"("connected":false,"monitoring":false,"wan_vpn":false,"smart_cache":false,"install_on_shutdown":false,)"
          R"("uefi_boot":true})",
          R"({"id":"vm.test.local","kelmHostKey":null,"description":null,"notes":"n","hardwareAddress":null,)"
          R"("ipAddress":null,"inventoryNumber":null,"oneTimePassword":null,"created":null,"lastSeen":null,)"
          R"("systemUUID":null,"device_type":"virtual_machine","device_vendor":"QEMU","device_model":"Standard PC",)"
          R"("operating_system_type":"linux","operating_system_architecture":null,"operating_system":"Debian",)"
          R"("connected":true,"monitoring":true,"wan_vpn":false,"smart_cache":true,"install_on_shutdown":false,)"
          R"("uefi_boot":false})"));
  // A null attribute list is accepted, and an unknown id gives an empty list instead of an error.
  EXPECT_EQ(call("host_getClients", {Value(), Map{{"id", "none.test.local"}}}), Value(List{}));
}

TEST_F(HostClientsTest, BulkWritesAndTheirFlagRules) {
  call("host_createClients", {Map{{"id", "c1.test.local"}, {"description", "d"}, {"notes", "n"}}});
  // No host key was passed, but one must have been stored. Its value differs from run to run, so
  // only its presence is compared.
  const Rows host = rows("SELECT `hostId`, `description`, `notes`, `kelmHostKey` IS NOT NULL AS `key` FROM `HOST`");
  EXPECT_THAT(host, ElementsAre(R"({"hostId":"c1.test.local","description":"d","notes":"n","key":1})"));
  EXPECT_THAT(states(), IsEmpty()) << "no flag, no config state";

  call("host_updateClients", {Map{{"id", "c1.test.local"}}});
  EXPECT_THAT(states(), IsEmpty());

  // One flag leads to four states: wan_vpn switches the timer event on, both GUI startup events
  // off and the smart cache off.
  call("host_updateClients", {Map{{"id", "c1.test.local"}, {"wan_vpn", true}}});
  // Description and notes were not in the update and must survive it, as must the host key.
  EXPECT_EQ(rows("SELECT `hostId`, `description`, `notes`, `kelmHostKey` IS NOT NULL AS `key` FROM `HOST`"), host);
  EXPECT_THAT(states(), ElementsAre(R"({"configId":"clientconfig.smart_cache","objectId":"c1.test.local","values":"[false]"})",
                                    R"({"configId":"kelmclientd.event_gui_startup.active","objectId":"c1.test.local","values":"[false]"})",
                                    R"({"configId":"kelmclientd.event_gui_startup{user_logged_in}.active","objectId":"c1.test.local","values":"[false]"})",
                                    R"({"configId":"kelmclientd.event_timer.active","objectId":"c1.test.local","values":"[true]"})"));

  // Both asked for: the smart cache wins; a list of records, flags of each.
  call("host_updateClients", {Value(List{Map{{"id", "c1.test.local"}, {"wan_vpn", true}, {"smart_cache", true}},
                                   Map{{"id", "c2.test.local"}, {"monitoring", false}, {"install_on_shutdown", true}}})});
  // The four states of c1 are now the reverse of those above. For c2 the explicit false of
  // monitoring is stored as a state, while its flags that were not given leave none.
  EXPECT_THAT(states(), ElementsAre(R"({"configId":"clientconfig.smart_cache","objectId":"c1.test.local","values":"[true]"})",
                                    R"({"configId":"kelm.check.enabled","objectId":"c2.test.local","values":"[false]"})",
                                    R"({"configId":"kelmclientd.event_gui_startup.active","objectId":"c1.test.local","values":"[true]"})",
                                    R"({"configId":"kelmclientd.event_gui_startup{user_logged_in}.active","objectId":"c1.test.local","values":"[true]"})",
                                    R"({"configId":"kelmclientd.event_on_shutdown.active","objectId":"c2.test.local","values":"[true]"})",
                                    R"({"configId":"kelmclientd.event_timer.active","objectId":"c1.test.local","values":"[false]"})"));

  // Refused before anything is written.
  EXPECT_EQ(testing::failure_of([&] {
              // The first record is valid and the second is not, so a write made record by record
              // would leave c3 behind.
              call("host_updateClients", {Value(List{Map{{"id", "c3.test.local"}}, Map{{"id", "c4.test.local"}, {"x", 1}}})});
            }),
            "ValueError: Invalid attribute 'x' of a client record");
  EXPECT_EQ(testing::failure_of([&] {
              // Neither host is stored yet: the clash is found between the records of one call and
              // names the earlier one.
              call("host_createClients", {Value(List{Map{{"id", "c5.test.local"}, {"hardwareAddress", "aa:bb:cc:dd:ee:ff"},
                                                   {"monitoring", true}},
                                               Map{{"id", "c6.test.local"}, {"hardwareAddress", "aa:bb:cc:dd:ee:ff"}}})});
            }),
            "ValueError: Hardware address 'aa:bb:cc:dd:ee:ff' is already used by host 'c5.test.local'");
  // These are c1 and c2, the latter having been created by host_updateClients, which also takes
  // ids that have no host yet.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HOST`"), 2);
  // The monitoring flag of c5 must not be left as a state without its host.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `CONFIG_STATE` WHERE `objectId` NOT IN ('c1.test.local', 'c2.test.local')"), 0);
}

}  // namespace
}  // namespace vozarerid::backend::rpc
