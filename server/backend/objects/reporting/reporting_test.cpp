/*
 * Checks reporting_getClients against a database filled by hand, with clients whose inventory
 * ranges from complete to absent. SetUp builds the tables, registers the backend methods and
 * inserts hosts, depot assignments, hardware and software; the tests then only read. One test
 * compares whole records as JSON text, which pins field names, field order, record order and nulls
 * together; the other checks the depot filter. Both rest on the same four clients, so a changed
 * row in SetUp can change what either of them expects.
 */
#include "server/backend/objects/reporting/reporting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/main/groups/method_groups.hpp"

namespace vozarerid::backend::reporting {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The computer system with its device values and its per-host serial number and memory, and the
// processor.
constexpr const char* kReportClasses =
    "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'COMPUTER_SYSTEM'}, 'Values': ["
    "{'Kelm': 'vendor', 'Type': 'varchar(100)', 'Scope': 'g'},"
    "{'Kelm': 'model', 'Type': 'varchar(100)', 'Scope': 'g'},"
    "{'Kelm': 'serialNumber', 'Type': 'varchar(50)', 'Scope': 'i'},"
    "{'Kelm': 'totalPhysicalMemory', 'Type': 'bigint', 'Scope': 'i'}]},"
    "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'PROCESSOR'}, 'Values': ["
    "{'Kelm': 'name', 'Type': 'varchar(100)', 'Scope': 'g'}]}";

// The base class supplies the database, execute() and the backend; report() turns the answer into
// texts that can be compared in one step.
class ReportingTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip raised in the base SetUp only leaves that function, so without this check the rest
    // would run in a test already marked as skipped.
    if (IsSkipped()) return;
    // The classes are set before create_all because the HARDWARE_* tables filled below follow
    // them: a value of scope 'g' is a column of the device row, one of scope 'i' a column of the
    // host's own row.
    hardware_config(kReportClasses);
    create_all();
    auto& backend = make_backend({});
    // All groups are registered, not just the reporting one; a group without a register function
    // is passed over, as its pointer is null.
    for (const rpc::MethodGroup& group : main::method_groups()) {
      if (group.register_methods != nullptr) group.register_methods(backend, backend.registry());
    }
    // Depot d1 holds c1 and c2 (c2 by its own config state), the configuration server c3 and c4.
    execute("INSERT INTO `HOST` (`hostId`, `type`, `hardwareAddress`, `ipAddress`, `inventoryNumber`, `created`, "
            "`lastSeen`, `systemUUID`) VALUES ('config.test.local', 'KelmConfigserver', NULL, NULL, '', "
            "'2024-01-01 00:00:00', NULL, NULL), ('d1.test.local', 'KelmDepotserver', NULL, NULL, '', "
            "'2024-01-01 00:00:00', NULL, NULL), ('c1.test.local', 'KelmClient', 'aa:bb:cc:dd:ee:01', '10.0.0.1', "
            "'INV-1', '2024-02-03 04:05:06', '2024-03-04 05:06:07', '5a4f6d2e-1c3b-4e5f-8a9b-0c1d2e3f4a5b'), "
            "('c2.test.local', 'KelmClient', NULL, NULL, '', '2024-01-01 00:00:00', NULL, NULL), "
            "('c3.test.local', 'KelmClient', NULL, NULL, '', '2024-01-01 00:00:00', NULL, NULL), "
            "('c4.test.local', 'KelmClient', NULL, NULL, '', '2024-01-01 00:00:00', NULL, NULL)");
    execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('clientconfig.depot.id', 'UnicodeConfig')");
    // The default is the configuration server, which is how c3 and c4 belong to it without a state
    // of their own.
    execute("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES "
            "('clientconfig.depot.id', 'config.test.local', 1)");
    // A state holds its depot as a JSON list, unlike the plain text of the default above.
    execute("INSERT INTO `CONFIG_STATE` VALUES ('clientconfig.depot.id', 'c1.test.local', '[\"d1.test.local\"]'), "
            "('clientconfig.depot.id', 'c2.test.local', '[\"d1.test.local\"]')");
    // c1: two computer-system entries (the later row wins), two processors; c2: a processor but a
    // computer-system entry without device row; c3: a computer system without serial number and
    // memory; c4: no inventory at all.
    execute("INSERT INTO `HARDWARE_DEVICE_COMPUTER_SYSTEM` (`hardware_id`, `vendor`, `model`) VALUES "
            "(1, 'Acme', 'Old'), (2, 'Acme', 'Mini 7'), (3, 'Other', 'Tower')");
    // Memory is stored in bytes and reported divided by 1048576: 8589934592 becomes 8192.0 for c1,
    // while its older row would give 4096.0. The empty serial number and the 0 of c3 are expected
    // as null. c2 has no row here.
    execute("INSERT INTO `HARDWARE_CONFIG_COMPUTER_SYSTEM` (`config_id`, `hostId`, `hardware_id`, `state`, "
            "`serialNumber`, `totalPhysicalMemory`) VALUES (1, 'c1.test.local', 1, 0, 'SN-OLD', 4294967296), "
            "(2, 'c1.test.local', 2, 1, 'SN-1', 8589934592), (3, 'c3.test.local', 3, 1, '', 0)");
    execute("INSERT INTO `HARDWARE_DEVICE_PROCESSOR` (`hardware_id`, `name`) VALUES (1, 'CPU A'), (2, 'CPU A')");
    // c1 has two processors of the same name and is expected to report that name once. c2 has a
    // processor but no computer-system row, and its expected record has a null processor too.
    execute("INSERT INTO `HARDWARE_CONFIG_PROCESSOR` (`hostId`, `hardware_id`, `state`) VALUES "
            "('c1.test.local', 1, 1), ('c1.test.local', 2, 1), ('c2.test.local', 1, 1)");
    // The expected system types are linux for subVersion 'lin:', macos for 'mac:' and windows for
    // the Windows 11 row, whose subVersion is empty. Debian's empty architecture is expected as
    // null.
    execute("INSERT INTO `SOFTWARE` (`software_id`, `name`, `version`, `subVersion`, `language`, `architecture`, "
            "`isOperatingSystem`) VALUES (1, 'Debian', '12', 'lin:', '', '', 1), (2, 'Editor', '1', '', '', 'x64', 0), "
            "(3, 'Windows 11', '23H2', '', '', 'x64', 1), (4, 'macOS', '14', 'mac:', '', 'arm64', 1)");
    // c1 also has the Editor, which is no operating system, so taking a client's first software
    // row would name the wrong one. c2 has no software and gets three nulls.
    execute("INSERT INTO `SOFTWARE_CONFIG` (`software_id`, `clientId`, `state`) VALUES "
            "(2, 'c1.test.local', 1), (3, 'c1.test.local', 1), (4, 'c3.test.local', 1), (1, 'c4.test.local', 1)");
  }
  // The records by id as JSON.
  std::vector<std::string> report(List depots = {}) {
    std::vector<std::string> out;
    // An empty depot list sets no filter, so report() without arguments covers all four clients.
    const Value records = backend().call("reporting_getClients", {Value(std::move(depots))});
    for (const auto& record : records.as_list()) {
      out.push_back(kelm::types::json_encode(record));
    }
    return out;
  }
};

TEST_F(ReportingTest, EveryClientWithItsInventory) {
  // An empty inventory number stays an empty text, whereas an empty serial number becomes null;
  // the two are not treated alike.
  EXPECT_EQ(report(),
            (std::vector<std::string>{
                R"({"id":"c1.test.local","hardwareAddress":"aa:bb:cc:dd:ee:01","ipAddress":"10.0.0.1",)"
                R"("inventoryNumber":"INV-1","created":"2024-02-03 04:05:06","lastSeen":"2024-03-04 05:06:07",)"
                R"("systemUUID":"5a4f6d2e-1c3b-4e5f-8a9b-0c1d2e3f4a5b","device_vendor":"Acme","device_model":"Mini 7","device_sn":"SN-1",)"
                R"("device_ram":8192.0,"device_processor":"CPU A","operating_system_type":"windows",)"
                R"("operating_system_architecture":"x64","operating_system":"Windows 11"})",
                R"({"id":"c2.test.local","hardwareAddress":null,"ipAddress":null,"inventoryNumber":"",)"
                R"("created":"2024-01-01 00:00:00","lastSeen":null,"systemUUID":null,"device_vendor":null,)"
                R"("device_model":null,"device_sn":null,"device_ram":null,"device_processor":null,)"
                R"("operating_system_type":null,"operating_system_architecture":null,"operating_system":null})",
                R"({"id":"c3.test.local","hardwareAddress":null,"ipAddress":null,"inventoryNumber":"",)"
                R"("created":"2024-01-01 00:00:00","lastSeen":null,"systemUUID":null,"device_vendor":"Other",)"
                R"("device_model":"Tower","device_sn":null,"device_ram":null,"device_processor":null,)"
                R"("operating_system_type":"macos","operating_system_architecture":"arm64","operating_system":"macOS"})",
                R"({"id":"c4.test.local","hardwareAddress":null,"ipAddress":null,"inventoryNumber":"",)"
                R"("created":"2024-01-01 00:00:00","lastSeen":null,"systemUUID":null,"device_vendor":null,)"
                R"("device_model":null,"device_sn":null,"device_ram":null,"device_processor":null,)"
                R"("operating_system_type":"linux","operating_system_architecture":null,"operating_system":"Debian"})"}));
}

TEST_F(ReportingTest, ClientsOfGivenDepots) {
  std::vector<std::string> ids;
  // The depot is given with a capital letter and must still match d1.
  const Value records = backend().call("reporting_getClients", {Value(List{"D1.test.local"})});
  for (const auto& record : records.as_list()) {
    ids.push_back(record.as_map().at("id").as_string());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"c1.test.local", "c2.test.local"}));
  // These two are c3 and c4, found through the default value alone.
  EXPECT_TRUE(report({"config.test.local"}).size() == 2u);
  // An unknown depot gives an empty list, not an error, and must not act like a missing filter.
  EXPECT_TRUE(report({"unknown.test.local"}).empty());
}

}  // namespace
}  // namespace vozarerid::backend::reporting
