// Software and hardware inventory objects.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/logging/levels.hpp"
#include "common/objects/audit_hardware.hpp"
#include "common/objects/objects_test_util.hpp"
#include "common/utils/timestamp.hpp"

namespace kelm::objects {
namespace {

using testing::LogCapture;
using testing::make;
using types::List;
using types::Map;
using types::Value;

// Both software classes build on these arguments. The mixed case of 1.2.A, DE-de and X64 makes
// forcing visible in the results, and insert_or_assign lets a test replace one of the values,
// where a plain insert would keep the old one.
Map software(Map extra = {}) {
  Map args{{"name", "Firefox"}, {"version", "1.2.A"}, {"subVersion", ""}, {"language", "DE-de"}, {"architecture", "X64"}};
  for (auto& [key, value] : extra) args.insert_or_assign(key, value);
  return args;
}

TEST(ObjectClasses, TheTableHoldsEveryClass) {
  // The count is exact, so adding or removing a class means changing this number too.
  EXPECT_EQ(object_classes().size(), 41U);
  for (const char* name : {"Group", "HostGroup", "ProductGroup", "ObjectToGroup", "LicenseContract", "SoftwareLicense",
                           "RetailSoftwareLicense", "OEMSoftwareLicense", "VolumeSoftwareLicense",
                           "ConcurrentSoftwareLicense", "LicensePool", "AuditSoftwareToLicensePool",
                           "SoftwareLicenseToLicensePool", "LicenseOnClient", "AuditSoftware", "AuditSoftwareOnClient",
                           "AuditHardware", "AuditHardwareOnHost"}) {
    EXPECT_NE(find_object_type(name), nullptr) << name;
  }
}

TEST(AuditSoftware, ForcingAndEmptyValues) {
  BaseObject sw = make("AuditSoftware", software({{"windowsSoftwareId", "{ABC}"}}));
  EXPECT_EQ(sw.get("language"), Value("de-DE"));
  EXPECT_EQ(sw.get("version"), Value("1.2.a"));
  EXPECT_EQ(sw.get("architecture"), Value("x64"));
  EXPECT_EQ(sw.get("windowsSoftwareId"), Value("{abc}"));
  EXPECT_EQ(sw.get("isOperatingSystem"), Value(false));
  // Name, version, subVersion, language and architecture are joined with semicolons. The empty
  // subVersion keeps its place, hence the two semicolons in a row, and the name keeps its capital
  // letter.
  EXPECT_EQ(sw.getIdent(), "Firefox;1.2.a;;de-DE;x64");
  // All four inputs mean no language and end as empty text; 0 and false are not turned into the
  // words 0 and false.
  for (const Value& empty : {Value(), Value(""), Value(0), Value(false)}) {
    EXPECT_EQ(make("AuditSoftware", software({{"language", empty}})).get("language"), Value("")) << types::repr(empty);
  }
  // No empty rule for versions: null is forced to the text none.
  EXPECT_EQ(make("AuditSoftware", software({{"version", Value()}})).get("version"), Value("none"));
  // Null gives the same false as leaving the argument out, and the text yes is read as true.
  EXPECT_EQ(make("AuditSoftware", software({{"isOperatingSystem", Value()}})).get("isOperatingSystem"), Value(false));
  EXPECT_EQ(make("AuditSoftware", software({{"isOperatingSystem", "yes"}})).get("isOperatingSystem"), Value(true));
  // installSize gets a default of 0, while windowsDisplayName has none and stays null.
  sw.setDefaults();
  EXPECT_EQ(sw.get("installSize"), Value(0));
  EXPECT_TRUE(sw.get("windowsDisplayName").is_null());
  EXPECT_THROW(make("AuditSoftware", software({{"architecture", "ia64"}})), exceptions::ValueError);
}

TEST(AuditSoftwareOnClient, Defaults) {
  // The client id is lowercased and becomes the last part of the ident, after the five software
  // parts.
  BaseObject found = make("AuditSoftwareOnClient", software({{"clientId", "Client.Domain.Local"}}));
  EXPECT_EQ(found.getIdent(), "Firefox;1.2.a;;de-DE;x64;client.domain.local");
  // Reading the clock on both sides of setDefaults brackets the two generated times. The
  // timestamps have a fixed width with the largest unit first, so comparing them as text orders
  // them by time; equality must pass because all of this can happen within one second.
  const std::string before = utils::utc_timestamp();
  found.setDefaults();
  const std::string after = utils::utc_timestamp();
  EXPECT_EQ(found.get("uninstallString"), Value(""));
  EXPECT_EQ(found.get("binaryName"), Value(""));
  EXPECT_EQ(found.get("state"), Value(1));
  EXPECT_EQ(found.get("usageFrequency"), Value(-1));
  EXPECT_EQ(found.get("lastUsed"), Value("0000-00-00 00:00:00"));
  EXPECT_TRUE(found.get("licenseKey").is_null());
  for (const char* name : {"firstseen", "lastseen"}) {
    const std::string seen = found.get(name).as_string();
    EXPECT_TRUE(before <= seen && seen <= after) << name << " " << seen;
  }
  // The message is checked as well as the type, so the exception is caught by hand. FAIL is
  // reached if nothing was thrown.
  try {
    make("AuditSoftwareOnClient", software({{"clientId", "c.domain.local"}, {"state", 2}}));
    FAIL() << "no error";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Bad audit state value: 2");
  }
}

// One attribute entry of a hardware class. Scope g puts the attribute on both AuditHardware and
// AuditHardwareOnHost, scope i on the host finding alone.
Map value(const char* name, const char* type, const char* scope) {
  return Map{{"Kelm", name}, {"Type", type}, {"Scope", scope}, {"UI", name}};
}

// PCI_DEVICE has three attributes of scope g and one of scope i, which separates the two object
// classes. COMPUTER_SYSTEM covers the conversions: text, integer, double, and a blob that has no
// conversion and fails once it holds a value.
List hardware_config() {
  return List{
      Map{{"Class", Map{{"Kelm", "PCI_DEVICE"}, {"UI", "PCI device"}}},
          {"Values", List{value("name", "varchar(100)", "g"), value("vendorId", "varchar(4)", "g"),
                          value("deviceId", "varchar(4)", "g"), value("busAddress", "varchar(60)", "i")}}},
      Map{{"Class", Map{{"Kelm", "COMPUTER_SYSTEM"}}},
          {"Values", List{value("serialNumber", "varchar(10)", "g"), value("cores", "int", "g"),
                          value("clockSpeed", "double", "g"), value("totalMemory", "bigint", "i"),
                          value("picture", "blob", "g")}}},
  };
}

// The hardware configuration is shared state outside the objects, so it is installed before each
// test and emptied afterwards; otherwise one test's classes would leak into the next. The helpers
// are static, which lets the reader threads below call device without a fixture object.
class Hardware : public ::testing::Test {
 protected:
  void SetUp() override { set_hardware_config(hardware_config()); }
  void TearDown() override { set_hardware_config({}); }

  static BaseObject device(const Map& hash) { return get_object_type("AuditHardware").fromHash(hash); }
  static BaseObject on_host(const Map& hash) { return get_object_type("AuditHardwareOnHost").fromHash(hash); }
};

// Keys are returned in the order of to_hash, and comparing vectors makes that order part of the
// check: hardwareClass first, then the attributes in configuration order, then type.
std::vector<std::string> field_names(const BaseObject& object) {
  std::vector<std::string> out;
  for (const auto& [key, v] : object.to_hash()) out.push_back(key);
  return out;
}

TEST_F(Hardware, AttributeMapsHoldTheirScopes) {
  // busAddress has scope i and is therefore missing here. The host class below holds it too, which
  // gives 3 + 1 = 4 attributes.
  EXPECT_EQ(hardware_attributes(get_object_type("AuditHardware")).at("PCI_DEVICE"),
            Value(Map{{"name", "varchar(100)"}, {"vendorId", "varchar(4)"}, {"deviceId", "varchar(4)"}}));
  EXPECT_EQ(hardware_attributes(get_object_type("AuditHardwareOnHost")).at("PCI_DEVICE").as_map().size(), 4U);
  // Host has no hardware attributes to configure, so the call is refused even with an empty
  // configuration.
  EXPECT_THROW(setHardwareConfig(get_object_type("Host"), {}), std::invalid_argument);
}

TEST_F(Hardware, DeviceFromAMapKeepsConfiguredAttributesOnly) {
  // Each key tests one rule. vendorid still reaches vendorId although its case differs; busAddress
  // (scope i), hardware_id and ident are dropped; and the given type does not change the class
  // that fromHash was called on.
  const BaseObject pci = device(Map{{"type", "AuditHardwareOnHost"},
                                    {"ident", "whatever"},
                                    {"hardwareClass", "PCI_DEVICE"},
                                    {"vendorid", "8086"},
                                    {"deviceId", "1e31"},
                                    {"busAddress", "00:1f.2"},
                                    {"hardware_id", 17}});
  EXPECT_EQ(pci.getType(), "AuditHardware");
  EXPECT_EQ(field_names(pci), (std::vector<std::string>{"hardwareClass", "name", "vendorId", "deviceId", "type"}));
  EXPECT_EQ(pci.get("vendorId"), Value("8086"));
  EXPECT_EQ(pci.get("deviceId"), Value("1E31"));
  // A configured attribute that was not given still exists as a field, with null as its value.
  EXPECT_TRUE(pci.get("name").is_null());
  // After hardwareClass the ident attributes are sorted by name, not by configuration order:
  // deviceId 1E31, name, vendorId 8086. The null name becomes an empty part between two
  // semicolons.
  EXPECT_EQ(pci.getIdent(), "PCI_DEVICE;1E31;;8086");
  EXPECT_EQ(pci.getIdentAttributes(), (std::vector<std::string>{"hardwareClass", "deviceId", "name", "vendorId"}));
  EXPECT_EQ(pci.serialize().at("ident"), Value("PCI_DEVICE;1E31;;8086"));
  EXPECT_EQ(pci.repr(), "<AuditHardware(hardwareClass=PCI_DEVICE, name='None', vendorId='8086', deviceId='1E31')>");

  // Equality and hash follow this ident; a clone passes the constructor again.
  const BaseObject clone = pci.clone();
  EXPECT_TRUE(clone == pci);
  EXPECT_EQ(clone.hash(), pci.hash());
  EXPECT_FALSE(device(Map{{"hardwareClass", "PCI_DEVICE"}, {"vendorId", "8087"}, {"deviceId", "1e31"}}) == pci);
}

TEST_F(Hardware, ValuesAreConvertedByTheirConfiguredType) {
  LogCapture log;
  // The serial number exceeds varchar(10), and the tenth character kept may be a blank, so the
  // stored text has nine characters: abcdefghi. The text many is no integer and gives null instead
  // of an exception.
  const BaseObject system = device(Map{{"hardwareClass", "COMPUTER_SYSTEM"},
                                       {"serialNumber", " abcdefghi jklmno "},
                                       {"cores", "many"},
                                       {"clockSpeed", "1.5"}});
  EXPECT_EQ(system.get("serialNumber"), Value("abcdefghi"));
  EXPECT_TRUE(system.get("cores").is_null());
  EXPECT_EQ(system.get("clockSpeed"), Value(1.5));
  // Truncation is logged as a warning, but the failed integer must not add a second one.
  const auto warnings = log.at_least(logging::WARNING);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].message, "Truncating value of attribute serialNumber of hardware class COMPUTER_SYSTEM to length 10");
  EXPECT_FALSE(log.at_least(logging::TRACE).size() == warnings.size());  // the failed integer, at trace level

  EXPECT_EQ(device(Map{{"hardwareClass", "PCI_DEVICE"}, {"name", " abcdefghi jklmno "}}).get("name"),
            Value("abcdefghi jklmno"));
  // Length is counted in characters, not bytes: 12 umlauts are cut to 10, which take 20 bytes in
  // UTF-8. Cutting by bytes would leave five.
  EXPECT_EQ(device(Map{{"hardwareClass", "COMPUTER_SYSTEM"}, {"serialNumber", "äöüäöüäöüäöü"}}).get("serialNumber"),
            Value("äöüäöüäöüä"));
  // Conversion works in both directions, text 8 to a number and number 42 to text. Attributes
  // without a value appear as null, and totalMemory is absent because its scope is i.
  EXPECT_EQ(device(Map{{"hardwareClass", "COMPUTER_SYSTEM"}, {"cores", "8"}, {"serialNumber", 42}}).to_hash(),
            (Map{{"hardwareClass", "COMPUTER_SYSTEM"},
                 {"serialNumber", "42"},
                 {"cores", 8},
                 {"clockSpeed", Value()},
                 {"picture", Value()},
                 {"type", "AuditHardware"}}));
}

TEST_F(Hardware, UnknownTypeFailsOnlyWithAValue) {
  // The configured type is looked at once there is something to convert, so a blob attribute does
  // no harm while it is null. Loading the configuration does not reject it either.
  EXPECT_NO_THROW(device(Map{{"hardwareClass", "COMPUTER_SYSTEM"}, {"picture", Value()}}));
  try {
    device(Map{{"hardwareClass", "COMPUTER_SYSTEM"}, {"picture", "x"}});
    FAIL() << "no error";
  } catch (const exceptions::BackendConfigurationError& error) {
    EXPECT_EQ(error.message(), "Attribute 'picture' of hardware class 'COMPUTER_SYSTEM' has unknown type 'blob'");
  }
}

TEST_F(Hardware, HardwareIdsAreNormalised) {
  try {
    // Uppercasing comes before the check, so the message shows 80X6 for the input 80x6. X is not a
    // hexadecimal digit; an empty id passes, as the last check shows.
    device(Map{{"hardwareClass", "PCI_DEVICE"}, {"vendorId", "80x6"}});
    FAIL() << "no error";
  } catch (const exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "Bad hardware vendor id '80X6'");
  }
  EXPECT_THROW(device(Map{{"hardwareClass", "PCI_DEVICE"}, {"deviceId", "12G4"}}), exceptions::ValueError);
  EXPECT_EQ(device(Map{{"hardwareClass", "PCI_DEVICE"}, {"vendorId", ""}}).get("vendorId"), Value(""));
}

TEST_F(Hardware, FindingOnAHost) {
  BaseObject finding = on_host(Map{{"hardwareClass", "PCI_DEVICE"},
                                   {"hostId", "Client.Domain.Local"},
                                   {"vendorId", "8086"},
                                   {"deviceId", "1e31"},
                                   {"name", "SATA"},
                                   {"busAddress", "00:1f.2"},
                                   {"state", 0},
                                   {"firstseen", "2024-01-02 03:04:05"}});
  // hostId and hardwareClass lead, then the attributes sorted by name: busAddress, deviceId, name,
  // vendorId. State and the seen times are not part of the ident.
  EXPECT_EQ(finding.getIdent(), "client.domain.local;PCI_DEVICE;00:1f.2;1E31;SATA;8086");
  EXPECT_EQ(finding.get("state"), Value(0));
  EXPECT_TRUE(finding.get("lastseen").is_null());
  EXPECT_EQ(finding.repr(), "<AuditHardwareOnHost(hostId='client.domain.local', hardwareClass=PCI_DEVICE, name='SATA')>");
  // Defaults replace null and nothing else: state 0 is a real value and survives, as does the
  // given firstseen. lastseen was null and gets a timestamp of 19 characters.
  finding.setDefaults();
  EXPECT_EQ(finding.get("state"), Value(0));
  EXPECT_EQ(finding.get("firstseen"), Value("2024-01-02 03:04:05"));
  EXPECT_EQ(finding.get("lastseen").as_string().size(), 19U);

  // Converting to the device drops what belongs to the finding: hostId, busAddress, state and the
  // seen times.
  const BaseObject pci = toAuditHardware(finding);
  EXPECT_EQ(pci.getType(), "AuditHardware");
  EXPECT_EQ(pci.to_hash(), (Map{{"hardwareClass", "PCI_DEVICE"},
                                {"name", "SATA"},
                                {"vendorId", "8086"},
                                {"deviceId", "1E31"},
                                {"type", "AuditHardware"}}));

  // A missing hostId or hardwareClass is a TypeError, while a hostId that is present but not a
  // full host name is a ValueError.
  EXPECT_THROW(on_host(Map{{"hardwareClass", "PCI_DEVICE"}}), exceptions::TypeError);
  EXPECT_THROW(device(Map{{"vendorId", "8086"}}), exceptions::TypeError);
  EXPECT_THROW(on_host(Map{{"hardwareClass", "PCI_DEVICE"}, {"hostId", "x"}}), exceptions::ValueError);
}

TEST_F(Hardware, ClassWithoutConfigurationKeepsEveryKey) {
  // Without configured attributes there is nothing to filter by, so the keys stay, ident included.
  // Text is trimmed and the number 3 stays a number.
  const BaseObject odd = device(Map{{"hardwareClass", "USB_DEVICE"},
                                    {"ident", " x "},
                                    {"vendor", "  Logitech "},
                                    {"count", 3},
                                    {"type", "AuditHardware"}});
  EXPECT_EQ(field_names(odd), (std::vector<std::string>{"hardwareClass", "ident", "vendor", "count", "type"}));
  EXPECT_EQ(odd.get("ident"), Value("x"));
  EXPECT_EQ(odd.get("vendor"), Value("Logitech"));
  EXPECT_EQ(odd.get("count"), Value(3));
  // No configured attributes also means that none can enter the ident, which leaves the class name
  // alone.
  EXPECT_EQ(odd.getIdent(), "USB_DEVICE");
  const Map transport = odd.serialize();
  // The computed ident replaces the field of the same name, so the given x does not reach the
  // transport form. It therefore has five entries, not six.
  EXPECT_EQ(transport.at("ident"), Value("USB_DEVICE"));
  EXPECT_EQ(transport.size(), 5U);
  EXPECT_EQ(odd.to_json(), R"({"hardwareClass":"USB_DEVICE","vendor":"Logitech","count":3,"type":"AuditHardware","ident":"USB_DEVICE"})");
  EXPECT_EQ(on_host(Map{{"hardwareClass", "USB_DEVICE"}, {"hostId", "h.domain.local"}}).getIdent(),
            "h.domain.local;USB_DEVICE");
}

TEST_F(Hardware, ObjectsKeepTheirAttributesWhenTheConfigurationChanges) {
  const BaseObject before = device(Map{{"hardwareClass", "PCI_DEVICE"}, {"vendorId", "8086"}});
  // The new list replaces the whole configuration: COMPUTER_SYSTEM is gone and PCI_DEVICE knows
  // slot alone. The older object still builds its ident from deviceId, name and vendorId.
  set_hardware_config(List{Map{{"Class", Map{{"Kelm", "PCI_DEVICE"}}}, {"Values", List{value("slot", "int", "g")}}}});
  EXPECT_EQ(before.getIdent(), "PCI_DEVICE;;;8086");
  EXPECT_EQ(before.get("vendorId"), Value("8086"));
  const BaseObject after = device(Map{{"hardwareClass", "PCI_DEVICE"}, {"vendorId", "8086"}, {"slot", "2"}});
  EXPECT_EQ(field_names(after), (std::vector<std::string>{"hardwareClass", "slot", "type"}));
  EXPECT_EQ(after.getIdent(), "PCI_DEVICE;2");

  // A malformed list changes nothing.
  EXPECT_THROW(set_hardware_config(List{Map{{"Class", Map{{"Kelm", "X"}}}, {"Values", List{Map{{"Kelm", "a"}}}}}}),
               exceptions::ValueError);
  // The rejected entry lacks Type and Scope. The one class left is PCI_DEVICE from the call
  // before, so X was not added.
  EXPECT_EQ(hardware_attributes(get_object_type("AuditHardware")).size(), 1U);
}

TEST_F(Hardware, ReadersSeeAWholeConfiguration) {
  // Two configurations of one class with different attributes; every object built while they are
  // swapped has the attributes of exactly one of them.
  const List first{Map{{"Class", Map{{"Kelm", "C"}}}, {"Values", List{value("a1", "int", "g"), value("a2", "int", "g")}}}};
  const List second{Map{{"Class", Map{{"Kelm", "C"}}}, {"Values", List{value("b1", "int", "g"), value("b2", "int", "g")}}}};
  // This must happen before the threads start. With the fixture's configuration, class C would be
  // unknown, all four keys would be kept and the objects would count as mixed.
  set_hardware_config(first);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const BaseObject object = device(Map{{"hardwareClass", "C"}, {"a1", 1}, {"a2", 2}, {"b1", 1}, {"b2", 2}});
        const bool a = object.hasField("a1") && object.hasField("a2");
        const bool b = object.hasField("b1") && object.hasField("b2");
        // Exactly one pair may be complete. Both true means that attributes of both configurations
        // were kept; both false means that neither pair is whole, as with a1 next to b2.
        if (a == b) ++mixed;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) set_hardware_config(i % 2 == 0 ? first : second);
  // The readers loop until they see this flag, so it has to be set before join. Joining also ends
  // their use of stop and mixed, which they hold by reference.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace kelm::objects
