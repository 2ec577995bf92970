/*
 * Runs the device and finding methods through a backend against the test database and checks both
 * what they return and the rows they leave. The fixture writes a configuration of two hardware
 * classes, creates the tables, registers both method groups and stores two hosts; the tests then
 * build requests from small map helpers and compare JSON text or row counts. Where access matters,
 * a test builds a second backend over the same database with other rights, so rows written by one
 * backend are visible to the other. The configuration has to be in place before the tables are
 * created and before a backend registers its methods, as both depend on the classes.
 */
#include "server/backend/objects/audit/audit_hardware.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/mysql/errors.hpp"

namespace vozarerid::backend::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Two classes: a device of PCI_DEVICE is vendor, device and name, found at a bus slot; a disk
// is model and size, found with a serial number.
constexpr const char* kTwoClasses =
    "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'PCI_DEVICE'}, 'Values': ["
    "{'Kelm': 'vendorId', 'Type': 'varchar(4)', 'Scope': 'g'},"
    "{'Kelm': 'name', 'Type': 'varchar(100)', 'Scope': 'g'},"
    "{'Kelm': 'busId', 'Type': 'varchar(20)', 'Scope': 'i'}]},"
    "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'HARDDISK_DRIVE'}, 'Values': ["
    "{'Kelm': 'model', 'Type': 'varchar(100)', 'Scope': 'g'},"
    "{'Kelm': 'size', 'Type': 'bigint', 'Scope': 'g'},"
    "{'Kelm': 'serialNumber', 'Type': 'varchar(100)', 'Scope': 'i'}]}";

class AuditHardwareTest : public testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here;
    // otherwise the lines below would run without a database prepared.
    if (IsSkipped()) return;
    // The order matters: create_all makes the device and config tables of the classes named here,
    // and register_all takes the same classes into the backend.
    hardware_config(kTwoClasses);
    create_all();
    register_all(make_backend({}));
    // Findings need their host stored: a config row for an unknown hostId makes the statement
    // fail, which ListFailingInItsMiddleLeavesNothing relies on.
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('a.test.local', 'KelmClient'), ('b.test.local', 'KelmClient')");
  }
  // Takes the backend as a parameter because tests also register the methods on backends of their
  // own, with other access or a later configuration.
  static void register_all(testing::TestBackend& backend) {
    register_audit_hardware_methods(backend, backend.registry());
    register_audit_hardware_on_host_methods(backend, backend.registry());
  }
  // Goes through the fixture's backend; a test of a limited caller has to use call of its own
  // backend instead.
  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return backend_->call(method, std::move(args), std::move(kwargs));
  }
  // Reads the rows as JSON text with hardware_id included, so a test can see that two hosts refer
  // to the same device row. Ordering by config_id lets the expected rows stand in the order they
  // were written.
  std::vector<std::string> configs() {
    return rows("SELECT `hostId`, `hardware_id`, `busId`, `state` FROM `HARDWARE_CONFIG_PCI_DEVICE` ORDER BY `config_id`");
  }
};

// Both attributes are Values rather than strings so that a test can pass null, which is stored and
// looked up differently from text.
Map pci(Value vendor, Value name) {
  return {{"hardwareClass", "PCI_DEVICE"}, {"vendorId", std::move(vendor)}, {"name", std::move(name)}};
}
Map disk(std::string model, std::int64_t size) {
  return {{"hardwareClass", "HARDDISK_DRIVE"}, {"model", std::move(model)}, {"size", size}};
}
// Turns a device into a finding. The device is taken by value, so the caller's map stays usable
// for another host, and extra is applied last, so a key in it replaces one already set.
Map on_host(Map device, std::string host, Map extra = {}) {
  device.insert_or_assign("hostId", std::move(host));
  for (const auto& [key, value] : extra) device.insert_or_assign(key, value);
  return device;
}

// Encoding each item lets idents, dict idents and whole hashes be compared as plain strings. A
// string ident therefore keeps its JSON quotes, which is why the expected values are written like
// "8086;net" with the quotes inside the raw literal.
std::vector<std::string> json_items(const Value& list) {
  std::vector<std::string> out;
  for (const Value& item : list.as_list()) out.push_back(kelm::types::json_encode(item));
  return out;
}

TEST_F(AuditHardwareTest, DeviceReads) {
  // The second device has no vendor: its ident keeps an empty first part and reads ";bridge", so
  // the position of each attribute in an ident stays fixed.
  call("auditHardware_createObjects", {Value(List{pci("8086", "net"), pci(Value(), "bridge"), disk("ssd", 512)})});
  // Each case passes args by position and filter as keywords. Class patterns respect case, so
  // "pci*" finds nothing. A class is searched only if it has every attribute in the filter: an
  // empty vendorId list sets no condition, yet still leaves the disk out, and an unknown attribute
  // gives an empty result, not an error. getIdents joins the values in configured order
  // (8086;net), while the ident inside an object starts with the class and has name before
  // vendorId (PCI_DEVICE;net;8086).
  const struct {
    std::string label;
    std::string method;
    List args;
    Map filter;
    std::vector<std::string> expected;
  } cases[] = {
      {"all classes", "auditHardware_getIdents", {}, {},
       {R"("8086;net")", R"(";bridge")", R"("ssd;512")"}},
      {"class pattern", "auditHardware_getIdents", {}, {{"hardwareClass", "PCI*"}}, {R"("8086;net")", R"(";bridge")"}},
      {"no class matches", "auditHardware_getIdents", {}, {{"hardwareClass", List{"pci*", "X"}}}, {}},
      {"null value: null or empty", "auditHardware_getIdents", {}, {{"hardwareClass", "PCI_DEVICE"}, {"vendorId", Value()}},
       {R"(";bridge")"}},
      {"empty list: no condition", "auditHardware_getIdents", {}, {{"vendorId", List{}}}, {R"("8086;net")", R"(";bridge")"}},
      {"attribute of no class", "auditHardware_getIdents", {}, {{"serial", "x"}}, {}},
      {"a class without the attribute is skipped", "auditHardware_getIdents", {}, {{"name", "n*"}}, {R"("8086;net")"}},
      {"dict idents", "auditHardware_getIdents", {"dict"}, {{"model", "ssd"}}, {R"({"model":"ssd","size":512})"}},
      {"hashes hold the listed columns", "auditHardware_getHashes", {Value(List{"name"})}, {{"hardwareClass", "PCI_DEVICE"}, {"vendorId", "8086"}},
       {R"({"name":"net"})"}},
      {"objects are complete", "auditHardware_getObjects", {Value(List{"name"})}, {{"hardwareClass", "PCI_DEVICE"}, {"vendorId", "8086"}},
       {R"({"hardwareClass":"PCI_DEVICE","vendorId":"8086","name":"net","type":"AuditHardware","ident":"PCI_DEVICE;net;8086"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Compared without regard to order, since the filters say nothing about the order of the rows.
    EXPECT_THAT(json_items(call(c.method, c.args, c.filter)), ::testing::UnorderedElementsAreArray(c.expected));
  }
}

TEST_F(AuditHardwareTest, DeviceWritesAndDeletes) {
  call("auditHardware_insertObject", {pci("8086", "net")});
  // Inserting a device does not look for an equal row, so the repeated call gives a second one and
  // the count below is 2. Sharing one row per device is done by the finding methods only.
  call("auditHardware_insertObject", {pci("8086", "net")});
  call("auditHardware_create", {"HARDDISK_DRIVE"}, {{"model", "ssd"}, {"size", 512}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_DEVICE_PCI_DEVICE`"), 2);
  // A null keyword sets no condition in this delete: both rows are named "net" and both go. In
  // getIdents the same null would match only rows whose value is null or empty.
  call("auditHardware_delete", {"PCI_DEVICE"}, {{"vendorId", "8086"}, {"name", Value()}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_DEVICE_PCI_DEVICE`"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_DEVICE_HARDDISK_DRIVE`"), 1);

  // The class chooses a table only when the configuration names it.
  for (const char* method : {"auditHardware_insertObject", "auditHardware_deleteObjects"}) {
    // The text would end the quoted table name if it reached a statement. Expecting exactly this
    // ValueError, with the class repeated unchanged, shows that the lookup in the class list comes
    // first for the write and for the delete.
    EXPECT_EQ(testing::failure_of([&] {
                call(method, {Map{{"hardwareClass", "PCI_DEVICE` (x) VALUES (1); --"}, {"name", "x"}}});
              }),
              "ValueError: Hardware class 'PCI_DEVICE` (x) VALUES (1); --' is not configured")
        << method;
  }
  // An empty delete is checked under its name first.
  testing::TestBackend refused(mysql(), std::make_shared<testing::NoAccess>());
  register_all(refused);
  // An empty list gives nothing to delete, but the caller without access still gets the permission
  // error; returning early for an empty list must not come before that check.
  EXPECT_THROW(refused.call("auditHardware_deleteObjects", {Value(List{})}), kelm::exceptions::KelmServicePermissionError);
  EXPECT_TRUE(call("auditHardware_deleteObjects", {Value(List{})}).is_null());
  call("auditHardware_deleteAll");
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_DEVICE_HARDDISK_DRIVE`"), 0);
}

TEST_F(AuditHardwareTest, ConfigIsTheClassListForCallersWithAnEntry) {
  const Value classes = call("auditHardware_getConfig");
  ASSERT_EQ(classes.as_list().size(), 2u);
  // The classes keep the order of the configuration text, so index 1 is the disk class.
  EXPECT_EQ(kelm::types::json_encode(classes.as_list()[1].as_map().at("Class").as_map().at("Kelm")), R"("HARDDISK_DRIVE")");

  testing::TestBackend refused(mysql(), std::make_shared<testing::NoAccess>());
  register_all(refused);
  EXPECT_THROW(refused.call("auditHardware_getConfig"), kelm::exceptions::KelmServicePermissionError);
}

// A backend keeps the classes it was built with: a changed file, read again after the cache was
// emptied, reaches only backends built afterwards.
TEST_F(AuditHardwareTest, ClassesStayAsReadWhenTheBackendWasBuilt) {
  // Registered in SetUp, so it holds PCI_DEVICE and HARDDISK_DRIVE only, whatever the
  // configuration says from here on.
  testing::TestBackend& built_before = *backend_;
  // The added text starts with a comma because it continues the list of classes in kTwoClasses.
  hardware_config(std::string(kTwoClasses) +
                  ",{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'USB_DEVICE'}, 'Values': ["
                  "{'Kelm': 'vendorId', 'Type': 'varchar(4)', 'Scope': 'g'},"
                  "{'Kelm': 'port', 'Type': 'varchar(20)', 'Scope': 'i'}]}");
  // Adds the tables of the new class, so the refusals below come from the earlier backend's class
  // list and not from a missing table.
  create_all();
  const Map usb{{"hardwareClass", "USB_DEVICE"}, {"vendorId", "046d"}};

  const std::string unknown = "ValueError: Hardware class 'USB_DEVICE' is not configured";
  EXPECT_EQ(testing::failure_of([&] { built_before.call("auditHardware_createObjects", {Value(List{usb})}); }), unknown);
  EXPECT_EQ(testing::failure_of([&] { built_before.call("auditHardwareOnHost_createObjects", {Value(List{on_host(usb, "a.test.local")})}); }),
            unknown);
  built_before.call("auditHardware_createObjects", {Value(List{disk("ssd", 512)})});
  EXPECT_THAT(json_items(built_before.call("auditHardware_getIdents")), ElementsAre(R"("ssd;512")"));
  built_before.call("auditHardware_deleteAll");

  // Registers after the configuration changed and therefore knows three classes, while working on
  // the same database as the earlier backend.
  testing::TestBackend built_after(mysql());
  register_all(built_after);
  built_after.call("auditHardwareOnHost_createObjects", {Value(List{on_host(usb, "a.test.local")})});
  // The vendorId was given as "046d" and comes back as "046D": expected idents have to use upper
  // case for it.
  EXPECT_THAT(json_items(built_after.call("auditHardwareOnHost_getIdents", {}, {{"hardwareClass", "USB*"}})),
              ElementsAre(R"("046D")"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_DEVICE_USB_DEVICE`"), 1);
  // What the earlier backend empties is what it knew.
  built_before.call("auditHardware_deleteAll");
  // deleteAll walks the classes of its own backend, so the USB row written by the later one stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_DEVICE_USB_DEVICE`"), 1);
}

TEST_F(AuditHardwareTest, FindingWrites) {
  // Two hosts with one device: one device row, two config rows.
  call("auditHardwareOnHost_createObjects",
       {Value(List{on_host(pci("8086", Value()), "a.test.local", {{"busId", "1"}}), on_host(pci("8086", Value()), "b.test.local")})});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_DEVICE_PCI_DEVICE`"), 1);
  // The id is given out by the database, so it is read back instead of assumed; count serves here
  // to fetch a single number.
  const std::string id = std::to_string(count("SELECT `hardware_id` FROM `HARDWARE_DEVICE_PCI_DEVICE`"));
  // Values the finding leaves out get defaults: state becomes 1 and busId null.
  EXPECT_THAT(configs(), ElementsAre(fmt::format(R"({{"hostId":"a.test.local","hardware_id":{},"busId":"1","state":1}})", id),
                                     fmt::format(R"({{"hostId":"b.test.local","hardware_id":{},"busId":null,"state":1}})", id)));
  // Findings with null attributes are found again and updated in place.
  call("auditHardwareOnHost_updateObjects", {Value(List{on_host(pci("8086", Value()), "b.test.local", {{"state", 0}})})});
  // The busId is part of what identifies a host's row, so it has to be given along with the new
  // state.
  call("auditHardwareOnHost_updateObject", {on_host(pci("8086", Value()), "a.test.local", {{"busId", "1"}, {"state", 0}})});
  EXPECT_THAT(configs(), ElementsAre(fmt::format(R"({{"hostId":"a.test.local","hardware_id":{},"busId":"1","state":0}})", id),
                                     fmt::format(R"({{"hostId":"b.test.local","hardware_id":{},"busId":null,"state":0}})", id)));
  // Without create, a missing device or host row writes nothing.
  call("auditHardwareOnHost_updateObject", {on_host(pci("1af4", "x"), "a.test.local")});
  // The device is stored, but this host has it at bus "1", not "2", so no row matches.
  // updateObject leaves it at that, whereas updateObjects adds a missing row.
  call("auditHardwareOnHost_updateObject", {on_host(pci("8086", Value()), "a.test.local", {{"busId", "2"}})});
  EXPECT_EQ(configs().size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_DEVICE_PCI_DEVICE`"), 1);

  // A caller limited to its own host: another host's finding is refused, with the device row the
  // same write would have added.
  testing::TestBackend client(mysql(), std::make_shared<testing::FixedAccess>(acl::AceList{testing::self_entry("a.test.local")}));
  register_all(client);
  EXPECT_THROW(client.call("auditHardwareOnHost_insertObject", {on_host(disk("hdd", 1), "b.test.local")}),
               kelm::exceptions::KelmServicePermissionError);
  // Checks the device table too: "hdd" was not stored before, so a check made after the device was
  // written would leave a device that no host refers to.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_DEVICE_HARDDISK_DRIVE`"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_CONFIG_HARDDISK_DRIVE`"), 0);
}

// A list goes out in few statements, and leaves the rows that writing its findings one by one
// leaves: a device found on several hosts is stored once, a finding given twice rewrites the row
// it added, findings with null values find their rows again.
TEST_F(AuditHardwareTest, FindingListsLeaveTheRowsOfSingleWrites) {
  // Rows that exist before the list is written, so that the list meets stored devices and rows as
  // well as ones it adds itself.
  const List stored{on_host(pci("8086", "net"), "a.test.local", {{"busId", "1"}}), on_host(disk("ssd", 512), "b.test.local")};
  // For PCI_DEVICE the list starts from one stored row, a.test.local with 8086 at bus "1". The
  // second finding rewrites it. The first, third and fifth add rows, the fifth sharing the 10de
  // device that the third brought in. The sixth leaves busId out where the third gave null; both
  // mean the same row, so it only sets the state to 0. That makes two devices and four config
  // rows, as counted below.
  const List list{on_host(pci("8086", "net"), "b.test.local"),
                  on_host(pci("8086", "net"), "a.test.local", {{"busId", "1"}, {"state", 0}}),
                  on_host(pci("10de", Value()), "a.test.local", {{"busId", Value()}}),
                  on_host(disk("hdd", 1), "a.test.local", {{"serialNumber", "S1"}}),
                  on_host(pci("10de", Value()), "b.test.local"),
                  on_host(pci("10de", Value()), "a.test.local", {{"state", 0}}),
                  on_host(disk("ssd", 512), "b.test.local", {{"serialNumber", "S2"}}),
                  on_host(disk("hdd", 1), "a.test.local", {{"serialNumber", "S1"}, {"state", 0}})};
  // Leaves hardware_id and config_id out of the result, as they may differ between the two rounds,
  // but sorts by them so the order of writing is compared. The device tables are also read on
  // their own, since the joins would not show a device without a host row.
  const auto tables = [&] {
    std::vector<std::string> all;
    for (const char* sql :
         {"SELECT `vendorId`, `name` FROM `HARDWARE_DEVICE_PCI_DEVICE` ORDER BY `hardware_id`",
          "SELECT `model`, `size` FROM `HARDWARE_DEVICE_HARDDISK_DRIVE` ORDER BY `hardware_id`",
          "SELECT `hostId`, `vendorId`, `name`, `busId`, `state` FROM `HARDWARE_CONFIG_PCI_DEVICE` JOIN "
          "`HARDWARE_DEVICE_PCI_DEVICE` USING (`hardware_id`) ORDER BY `config_id`",
          "SELECT `hostId`, `model`, `size`, `serialNumber`, `state` FROM `HARDWARE_CONFIG_HARDDISK_DRIVE` JOIN "
          "`HARDWARE_DEVICE_HARDDISK_DRIVE` USING (`hardware_id`) ORDER BY `config_id`"}) {
      for (std::string& row : rows(sql)) all.push_back(std::move(row));
    }
    return all;
  };
  // Emptying the devices also removes the config rows that refer to them; the count of four below
  // would not hold if rows of the first round were left.
  const auto reset = [&] {
    call("auditHardware_deleteAll");
    call("auditHardwareOnHost_createObjects", {Value(stored)});
  };

  reset();
  for (const Value& finding : list) call("auditHardwareOnHost_insertObject", {finding});
  // Has to be taken before the second reset, which removes the rows it describes.
  const std::vector<std::string> one_by_one = tables();
  reset();
  call("auditHardwareOnHost_createObjects", {Value(list)});
  EXPECT_EQ(tables(), one_by_one);
  // Fixed numbers in addition to the comparison, which would also pass if both ways of writing
  // made the same mistake.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_DEVICE_PCI_DEVICE`"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_CONFIG_PCI_DEVICE`"), 4);

  // updateObjects writes only the values given: the state stays, the serial number changes.
  call("auditHardwareOnHost_updateObjects", {Value(List{on_host(disk("hdd", 1), "a.test.local", {{"serialNumber", "S1"}}),
                                                  on_host(disk("hdd", 1), "b.test.local")})});
  // The row of a.test.local got state 0 from the last finding of the list and keeps it, as the
  // update names no state. b.test.local had no "hdd" row, so updateObjects adds one with the
  // defaults, state 1 and a null serial number.
  EXPECT_THAT(rows("SELECT `hostId`, `serialNumber`, `state` FROM `HARDWARE_CONFIG_HARDDISK_DRIVE` JOIN "
                   "`HARDWARE_DEVICE_HARDDISK_DRIVE` USING (`hardware_id`) WHERE `model` = 'hdd' ORDER BY 1"),
              ElementsAre(R"({"hostId":"a.test.local","serialNumber":"S1","state":0})",
                          R"({"hostId":"b.test.local","serialNumber":null,"state":1})"));
}

// Each finding is judged before any row goes out: a refused one ends the list, the findings before
// it are written and nothing of it or after it is.
TEST_F(AuditHardwareTest, RefusedFindingEndsTheList) {
  EXPECT_EQ(testing::failure_of([&] {
              call("auditHardwareOnHost_createObjects",
                   {Value(List{on_host(pci("8086", "net"), "a.test.local"), on_host(Map{{"hardwareClass", "USB_DEVICE"}}, "a.test.local"),
                         on_host(disk("ssd", 512), "a.test.local")})});
            }),
            "ValueError: Hardware class 'USB_DEVICE' is not configured");
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_CONFIG_PCI_DEVICE`"), 1);
  // The disk stands after the refused finding and is valid by itself, so an empty table shows that
  // the list really ended there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_DEVICE_HARDDISK_DRIVE`"), 0);

  testing::TestBackend client(mysql(), std::make_shared<testing::FixedAccess>(acl::AceList{testing::self_entry("a.test.local")}));
  register_all(client);
  EXPECT_THROW(client.call("auditHardwareOnHost_createObjects",
                           {Value(List{on_host(disk("ssd", 512), "a.test.local"), on_host(disk("hdd", 1), "b.test.local"),
                                 on_host(disk("usb", 2), "a.test.local")})}),
               kelm::exceptions::KelmServicePermissionError);
  // The LEFT JOIN would list a device without a config row with a null hostId. The single result
  // row thus shows that neither the refused "hdd" nor the "usb" behind it left a device.
  EXPECT_THAT(rows("SELECT `model`, `hostId` FROM `HARDWARE_DEVICE_HARDDISK_DRIVE` LEFT JOIN `HARDWARE_CONFIG_HARDDISK_DRIVE` "
                   "USING (`hardware_id`)"),
              ElementsAre(R"({"model":"ssd","hostId":"a.test.local"})"));
}

// A statement that fails while a list is written (here the row of a host that is not stored,
// after the devices of the list went out) leaves nothing of the list.
TEST_F(AuditHardwareTest, ListFailingInItsMiddleLeavesNothing) {
  // One finding stored beforehand makes the counts of 1 below mean that earlier rows survive the
  // failure and none are added.
  call("auditHardwareOnHost_createObjects", {Value(List{on_host(pci("8086", "net"), "a.test.local")})});
  const struct {
    std::string label;
    std::string method;
    Map bad;
  } cases[] = {
      {"findings", "auditHardwareOnHost_createObjects", on_host(pci("1af4", "virtio"), "unknown.test.local")},
      {"findings, values only", "auditHardwareOnHost_updateObjects", on_host(pci("1af4", "virtio"), "unknown.test.local")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    List list;
    // Puts the bad finding in 152nd place, with 151 good ones before it and 149 after. The vendor
    // runs from 0000 to 012b and the names differ, so each finding brings a new device and none
    // equals the stored 8086.
    for (int i = 0; i < 300; ++i) {
      Map device = pci(fmt::format("{:04x}", i), fmt::format("card {}", i));
      list.emplace_back(on_host(device, i % 2 ? "a.test.local" : "b.test.local"));
      if (i == 150) list.emplace_back(c.bad);
    }
    // The error type matters: a DatabaseError comes from a statement, so this failure happens
    // during writing, unlike the refusals judged beforehand that keep the earlier findings.
    EXPECT_THROW(call(c.method, {Value(list)}), mysql::DatabaseError);
    // Both cases run on the same tables, so the second also depends on the first having left
    // nothing behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_DEVICE_PCI_DEVICE`"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_CONFIG_PCI_DEVICE`"), 1);
  }
}

TEST_F(AuditHardwareTest, FindingReadsAndDeletes) {
  call("auditHardwareOnHost_createObjects",
       {Value(List{on_host(pci("8086", "net"), "a.test.local"), on_host(pci("10de", "gpu"), "a.test.local"),
             on_host(pci("8086", "net"), "b.test.local", {{"state", 0}}), on_host(disk("ssd", 512), "a.test.local")})});
  // 8086 appears once because the row of b.test.local has state 0 and does not match the filter.
  EXPECT_THAT(json_items(call("auditHardwareOnHost_getIdents", {}, {{"hardwareClass", "PCI*"}, {"state", 1}})),
              UnorderedElementsAre(R"("8086;net")", R"("10DE;gpu")"));
  // Only the disk class has a serialNumber, so the PCI rows are not considered at all, and the
  // disk matches because its serial number was never given.
  EXPECT_THAT(json_items(call("auditHardwareOnHost_getIdents", {}, {{"serialNumber", Value()}})), ElementsAre(R"("ssd;512")"));
  // Asks for "model" alone; unlike getHashes of devices, which returns just the listed columns,
  // the finding form adds to them.
  const Value hashes = call("auditHardwareOnHost_getHashes", {Value(List{"model"})}, {{"hardwareClass", "HARDDISK_DRIVE"}});
  ASSERT_EQ(hashes.as_list().size(), 1u);
  // Extended by every attribute of the class and the config columns.
  const Map& hash = hashes.as_list()[0].as_map();
  EXPECT_TRUE(hash.contains("serialNumber") && hash.contains("lastseen") && hash.size() == 7u) << kelm::types::json_encode(hashes);

  // Self callers may delete only their own findings; nothing of the call is deleted.
  testing::TestBackend client(mysql(), std::make_shared<testing::FixedAccess>(acl::AceList{testing::self_entry("a.test.local")}));
  register_all(client);
  // Both hosts have this device, but the caller limited to a.test.local gets a single entry.
  EXPECT_EQ(client.call("auditHardwareOnHost_getIdents", {}, {{"vendorId", "8086"}}), Value(List{"8086;net"}));
  EXPECT_EQ(testing::failure_of([&] {
              client.call("auditHardwareOnHost_deleteObjects",
                          {Value(List{on_host(pci("10de", "gpu"), "a.test.local"), on_host(pci("8086", "net"), "b.test.local")})});
            }),
            "KelmServicePermissionError: Delete permission denied");
  // Still three rows, two of a.test.local and one of b.test.local, although the caller's own
  // finding came first in the list. A delete judges the whole list before it removes anything,
  // whereas createObjects keeps what stood before a refused finding.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_CONFIG_PCI_DEVICE`"), 3);

  // One of two devices of a class on a host: only its own row.
  client.call("auditHardwareOnHost_deleteObjects", {Value(List{on_host(pci("10de", "gpu"), "a.test.local")})});
  EXPECT_THAT(rows("SELECT `hostId`, `name` FROM `HARDWARE_CONFIG_PCI_DEVICE` JOIN `HARDWARE_DEVICE_PCI_DEVICE` USING "
                   "(`hardware_id`) ORDER BY 1"),
              ElementsAre(R"({"hostId":"a.test.local","name":"net"})", R"({"hostId":"b.test.local","name":"net"})"));
  EXPECT_TRUE(client.call("auditHardwareOnHost_deleteObjects", {Value(List{})}).is_null());

  // Removes the host's rows in both classes. The device rows stay, as other hosts may refer to
  // them: 8086 and 10de are both still counted below.
  call("auditHardwareOnHost_setObsolete", {"a.test.local"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_CONFIG_PCI_DEVICE` WHERE `hostId` = 'a.test.local'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_CONFIG_HARDDISK_DRIVE`"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_DEVICE_PCI_DEVICE`"), 2);
  // Host and class are given by position and no attribute narrows the delete, so the row goes
  // although its state is 0.
  call("auditHardwareOnHost_delete", {"b.test.local", "PCI_DEVICE"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM `HARDWARE_CONFIG_PCI_DEVICE`"), 0);
}

}  // namespace
}  // namespace vozarerid::backend::rpc
