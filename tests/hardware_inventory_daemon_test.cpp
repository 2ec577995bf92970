// A hardware inventory written and read over /rpc of a running daemon whose hardware classes come
// from a configuration of the test's own.
#include <fstream>

#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using ::testing::UnorderedElementsAre;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Two classes: a PCI device is vendor and name, found at a bus slot; a disk is model and size,
// found with a serial number.
constexpr std::string_view kClasses = R"conf(KELM_HARDWARE_CLASSES = [
  {'Class': {'Type': 'STRUCTURAL', 'Kelm': 'PCI_DEVICE'}, 'Values': [
    {'Kelm': 'vendorId', 'Type': 'varchar(4)', 'Scope': 'g'},
    {'Kelm': 'name', 'Type': 'varchar(100)', 'Scope': 'g'},
    {'Kelm': 'busId', 'Type': 'varchar(20)', 'Scope': 'i'}]},
  {'Class': {'Type': 'STRUCTURAL', 'Kelm': 'HARDDISK_DRIVE'}, 'Values': [
    {'Kelm': 'model', 'Type': 'varchar(100)', 'Scope': 'g'},
    {'Kelm': 'size', 'Type': 'bigint', 'Scope': 'g'},
    {'Kelm': 'serialNumber', 'Type': 'varchar(100)', 'Scope': 'i'}]},
]
)conf";

// A key is either a class name alone, as `PCI_DEVICE`, or a class name, a dot and a value name, as
// `PCI_DEVICE.busId`. Both forms are checked at the end of the test, where they come back as `UI`
// texts.
constexpr std::string_view kEnglish = "PCI_DEVICE = PCI devices\nPCI_DEVICE.busId = Bus slot\nHARDDISK_DRIVE = Disks\n";

// Takes `device` by value, so each call changes a copy and the description it came from stays
// without a host. `key` is `busId` or `serialNumber`, the one value its class declares with scope
// `i`, where the others have `g`.
Map finding(Map device, std::string_view key, Value value) {
  device.insert_or_assign("hostId", "client1.example.org");
  device.insert_or_assign(std::string(key), std::move(value));
  return device;
}

TEST_F(DaemonLoginTest, HardwareInventoryOfTheConfiguredClasses) {
  // Both files have to be complete before `start_daemon`, which gets their paths as arguments.
  // Each stream is a temporary, so it is flushed and closed at the end of its own statement.
  const fs::path hwaudit = dir_.path() / "hwaudit";
  fs::create_directories(hwaudit / "locales");
  std::ofstream(hwaudit / "kelmhwaudit.conf") << kClasses;
  std::ofstream(hwaudit / "locales" / "hwaudit_en.properties") << kEnglish;
  start_daemon({"--mysql-internal-url", mysql_url(), "--audit-hardware-config-file", (hwaudit / "kelmhwaudit.conf").string(),
                "--audit-hardware-locales-dir", (hwaudit / "locales").string()});
  ASSERT_TRUE(wait_for_workers());

  // The answer of one call of the administrator.
  const auto call = [&](std::string_view method, List params) {
    // `params` is the whole parameter list of the method, so a method that takes one list of
    // objects needs that list wrapped once more by its caller.
    const Map request{{"id", 1}, {"method", std::string(method)}, {"params", Value(std::move(params))}};
    const fs::path body = dir_.path() / "request.json";
    std::ofstream(body, std::ios::binary) << kelm::types::json_encode(Value(request));
    const std::string answer =
        kelm::system::execute({"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u",
                               "adminuser:admin-secret", "-H", "Content-Type: application/json", "--data-binary",
                               "@" + body.string(), fmt::format("https://localhost:{}/rpc", port_)},
                              kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60))
            .standard_output;
    Value decoded = kelm::types::json_decode(answer);
    // EXPECT and not ASSERT, because this lambda returns a value and a fatal assertion can only
    // return void. The raw answer and the daemon log go into the message, as the decoded value
    // alone would not tell why a call was refused.
    EXPECT_TRUE(decoded.as_map().at("error").is_null()) << answer << "\n" << log();
    return decoded.as_map().at("result");
  };

  const Map pci{{"hardwareClass", "PCI_DEVICE"}, {"vendorId", "8086"}, {"name", "net"}};
  const Map gpu{{"hardwareClass", "PCI_DEVICE"}, {"vendorId", "1022"}, {"name", "gpu"}};
  const Map disk{{"hardwareClass", "HARDDISK_DRIVE"}, {"model", "ssd"}, {"size", 512}};
  // The three findings are one parameter: `params` becomes `[[pci, gpu, disk]]`, not three
  // parameters. A successful call answers null, so the stored rows are checked by the read that
  // follows.
  EXPECT_TRUE(call("auditHardwareOnHost_createObjects",
                   {Value(List{finding(pci, "busId", "00:1f.6"), finding(gpu, "busId", "01:00.0"),
                         finding(disk, "serialNumber", "S1")})})
                  .is_null());

  std::vector<std::string> found;
  const Value objects = call("auditHardwareOnHost_getObjects", {List{}, Map{{"hostId", "client1.example.org"}}});
  ASSERT_TRUE(objects.is_list()) << kelm::types::json_encode(objects);
  for (const Value& object : objects.as_list()) {
    const Map& map = object.as_map();
    // Encodes as JSON, so a string keeps its quotes and a number has none: `"8086"` but `1`. A key
    // that the object lacks gives `-`, which makes the row differ from the expected one instead of
    // throwing.
    const auto text = [&map](std::string_view key) {
      const Value* value = map.find(key);
      return value == nullptr ? std::string("-") : kelm::types::json_encode(*value);
    };
    // Brings both classes into the same six columns: a PCI device shows `vendorId` and `busId`,
    // and an object without those keys shows `model` and `serialNumber`. The disk thus ends in
    // `"ssd" "S1" 1`.
    found.push_back(fmt::format("{} {} {} {} {} {}", text("type"), text("hardwareClass"), text("hostId"),
                                map.find("vendorId") != nullptr ? text("vendorId") : text("model"),
                                map.find("busId") != nullptr ? text("busId") : text("serialNumber"), text("state")));
  }
  // The order of the rows is left open, but there must be exactly three. No finding was sent with
  // a `state`, so the 1 is filled in on the way to the database or back.
  EXPECT_THAT(found, UnorderedElementsAre(
                         R"("AuditHardwareOnHost" "PCI_DEVICE" "client1.example.org" "8086" "00:1f.6" 1)",
                         R"("AuditHardwareOnHost" "PCI_DEVICE" "client1.example.org" "1022" "01:00.0" 1)",
                         R"("AuditHardwareOnHost" "HARDDISK_DRIVE" "client1.example.org" "ssd" "S1" 1)"));

  // The class list with the texts of the locale file.
  const Value classes = call("auditHardware_getConfig", {});
  ASSERT_TRUE(classes.is_list()) << kelm::types::json_encode(classes);
  std::vector<std::string> shown;
  for (const Value& description : classes.as_list()) {
    const Map& cls = description.as_map().at("Class").as_map();
    // One line per class: its name, its translated text, then the names of its values, as in
    // `HARDDISK_DRIVE: Disks model size serialNumber`.
    std::string line = cls.at("Kelm").as_string() + ": " + kelm::types::to_text(cls.at("UI"));
    for (const Value& value : description.as_map().at("Values").as_list()) {
      line += " " + value.as_map().at("Kelm").as_string();
    }
    shown.push_back(std::move(line));
  }
  // Here the order counts, for classes and for values: it must be that of `KELM_HARDWARE_CLASSES`.
  // The fixed indexes used next rest on it.
  EXPECT_THAT(shown, ::testing::ElementsAre("PCI_DEVICE: PCI devices vendorId name busId",
                                            "HARDDISK_DRIVE: Disks model size serialNumber"));
  // Class 0 is `PCI_DEVICE` and its value 2 is `busId`. The reference points into `classes`, which
  // has to stay alive while it is used.
  const Map& bus = classes.as_list()[0].as_map().at("Values").as_list()[2].as_map();
  EXPECT_EQ(bus.at("UI"), Value("Bus slot"));

  // The daemon must end by itself on SIGINT with exit code 0 within 30 seconds, so a hanging or
  // failing shutdown fails the test too.
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
}  // namespace vozarerid::e2e
