/*
 * Runs the hardware-audit reader against class and locale files written into a temporary
 * directory, which serves as the fixed-path root. Most tests write the files, ask for a list and
 * compare its classes, values and texts, often together with captured log lines; the merge of
 * super classes and the type check are also called directly. The cache and the root belong to the
 * whole process, so the fixture resets both around each test. A test that rewrites a file must
 * clear the cache or ask for another key to see the change.
 */
#include "server/backend/hwaudit/hwaudit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/exceptions/errors.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/objects/audit_hardware.hpp"
#include "common/objects/object_registry.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/testing/log_capture.hpp"

namespace vozarerid::backend::hwaudit {
namespace {

using kelm::testing::TempDir;
using kelm::testing::write_file;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// A base class, a device class inheriting it, a class inheriting that one, a non-structural class.
constexpr const char* kConfig = R"conf(# hardware classes
global KELM_HARDWARE_CLASSES
KELM_HARDWARE_CLASSES = [
  {
    'Class': {'Type': 'VIRTUAL', 'Kelm': 'BASIC_INFO'},
    'Values': [
      {'Type': 'varchar(100)', 'Scope': 'g', 'Kelm': 'name'},
      {'Type': 'varchar(100)', 'Scope': 'i', 'Kelm': 'description'},
    ],
  },
  {
    'Class': {'Type': 'STRUCTURAL', 'Super': ['BASIC_INFO'], 'Kelm': 'DEVICE'},
    'Values': [
      {'Type': 'varchar(50)', 'Scope': 'g', 'Kelm': 'vendor'},
      {'Type': 'int', 'Scope': 'g', 'Kelm': 'name', 'UI': 'own name'},
    ],
  },
  {
    "Class": {"Type": "STRUCTURAL", "Super": ["DEVICE"], "Kelm": "PCI_DEVICE", "Extra": 1},
    "Values": [
      {"Type": "varchar(4)", "Scope": "g", "Kelm": "vendorId"},
      {"Type": "bigint(20)", "Scope": "i", "Kelm": "busAddress"},
    ],
  },
]
)conf";

// Gives each test an empty installation of its own; `config` and `locale` put the files where the
// default `ConfigFiles` look.
class HwauditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kelm::utils::set_fixed_path_root(root_.path().string());
    std::filesystem::create_directories(root_.path() / "etc/kelm/hwaudit/locales");
    // Cache keys hold the paths as given, before the root is applied. A list from another test's
    // directory would therefore be found under the same key.
    clear_audit_hardware_config_cache();
  }
  void TearDown() override {
    clear_audit_hardware_config_cache();
    kelm::utils::set_fixed_path_root("/");
  }
  // Only writes the file: a list that is already cached stays as it was.
  void config(const std::string& text) { write_file(root_.path() / "etc/kelm/hwaudit/kelmhwaudit.conf", text); }
  void locale(const std::string& language, const std::string& text) {
    write_file(root_.path() / ("etc/kelm/hwaudit/locales/hwaudit_" + language + ".properties"), text);
  }
  static std::string class_ui(const List& classes, std::size_t index) {
    return classes.at(index).as_map().at("Class").as_map().at("UI").as_string();
  }
  // Keeps the order of the list, so comparisons also check where an overridden or inherited value
  // ends up.
  static std::vector<std::string> value_names(const Value& description) {
    std::vector<std::string> names;
    for (const auto& v : description.as_map().at("Values").as_list()) names.push_back(v.as_map().at("Kelm").as_string());
    return names;
  }

  TempDir root_;
};

TEST_F(HwauditTest, ChoosesTheLocaleFileWithFallbacks) {
  config(kConfig);
  const struct {
    // The expected text is the name of the locale file that should have been read, since each file
    // written below uses its own language as the text of PCI_DEVICE.
    const char* name;
    std::vector<std::string> locales;
    std::optional<std::string> language;
    const char* ui;
  } cases[] = {
      {"absent means en", {"en", "de"}, std::nullopt, "en"},
      {"empty means en", {"en", "de"}, "", "en"},
      {"de-DE finds de", {"en", "de"}, "de-DE", "de"},
      {"de finds de_DE", {"en", "de_DE"}, "de", "de_DE"},
      {"fr falls back to en", {"en", "de"}, "fr", "en"},
  };
  for (const auto& c : cases) {
    // Removes the files of the case before, which could otherwise satisfy a lookup that should
    // fall back.
    std::filesystem::remove_all(root_.path() / "etc/kelm/hwaudit/locales");
    std::filesystem::create_directories(root_.path() / "etc/kelm/hwaudit/locales");
    for (const auto& l : c.locales) locale(l, "DEVICE = Device " + l + "\nPCI_DEVICE=" + l + "\n");
    clear_audit_hardware_config_cache();
    kelm::testing::LogCapture logs;
    const auto classes = get_audit_hardware_config(c.language);
    ASSERT_EQ(classes->size(), 2u) << c.name;
    // Index 1 is PCI_DEVICE: the virtual BASIC_INFO is left out and DEVICE comes first.
    EXPECT_EQ(class_ui(*classes, 1), c.ui) << c.name;
    // "fr" has no file, its second form is "fr_FR", and only when that is missing too does English
    // follow.
    if (std::string(c.name) == "fr falls back to en") {
      EXPECT_TRUE(logs.contains(kelm::logging::DEBUG, "No translation file found for language 'fr', trying 'fr_FR'"));
      EXPECT_TRUE(logs.contains(kelm::logging::ERROR, "No translation file found for language 'fr_FR', falling back to en"));
    }
  }
  // A bad code is an error for the caller and not an empty list, unlike a bad file.
  EXPECT_THROW(get_audit_hardware_config("no such language!"), kelm::exceptions::ValueError);
}

TEST_F(HwauditTest, ResolvesInheritanceAndDisplayTexts) {
  config(kConfig);
  // Covers both comment signs, spaces around key and text, a second "=" inside a text, a line
  // without "=", and a repeated key.
  locale("en",
         "; comment\n# comment\nDEVICE = Device\nBASIC_INFO.description = Description\n"
         "PCI_DEVICE.vendorId =  Vendor = id  \nbroken line\nPCI_DEVICE.vendorId = Vendor ID\n");
  kelm::testing::LogCapture logs;
  const auto classes = get_audit_hardware_config();
  ASSERT_EQ(classes->size(), 2u);
  const Map& device = classes->at(0).as_map();
  // "Super" and "Type" are gone after the merge.
  EXPECT_EQ(device.at("Class"), Value(Map{{"Kelm", "DEVICE"}, {"UI", "Device"}}));
  // Inherited values come first. DEVICE defines `name` itself, and that definition takes the
  // inherited place instead of adding a second `name` at the end.
  EXPECT_EQ(value_names(classes->at(0)), (std::vector<std::string>{"name", "description", "vendor"}));
  const Map& name = device.at("Values").as_list().at(0).as_map();
  EXPECT_EQ(name.at("Type"), Value("int"));  // the class's own definition at the inherited position
  // No translation exists for DEVICE.name, so the text from the class file stays.
  EXPECT_EQ(name.at("UI"), Value("own name"));
  // The locale file translates this value only under BASIC_INFO, so the text was set before the
  // merge.
  EXPECT_EQ(device.at("Values").as_list().at(1).as_map().at("UI"), Value("Description"));
  // With neither a translation nor a text in the class file, the value's name is shown.
  EXPECT_EQ(device.at("Values").as_list().at(2).as_map().at("UI"), Value("vendor"));

  const Map& pci = classes->at(1).as_map();
  // A key the reader does not use, here "Extra", is carried through.
  EXPECT_EQ(pci.at("Class"), Value(Map{{"Kelm", "PCI_DEVICE"}, {"Extra", 1}, {"UI", "PCI_DEVICE"}}));
  EXPECT_EQ(value_names(classes->at(1)),
            (std::vector<std::string>{"name", "description", "vendor", "vendorId", "busAddress"}));
  // The key occurs twice in the locale file, and the later line counts.
  EXPECT_EQ(pci.at("Values").as_list().at(3).as_map().at("UI"), Value("Vendor ID"));
  EXPECT_TRUE(logs.contains(kelm::logging::ERROR, "No translation for class 'PCI_DEVICE' found"));
  EXPECT_TRUE(logs.contains(kelm::logging::TRACE, "Failed to read translation: no '=' in line 'broken line'"));

  // Same files and no language as in the call above, so this is built from the cached list.
  const Map database = get_audit_hardware_database_config();
  // PCI_DEVICE gets `name` as int: it inherits through DEVICE, whose own definition had replaced
  // the varchar of BASIC_INFO.
  EXPECT_EQ(kelm::types::repr(database.at("PCI_DEVICE")),
            "{'name': {'Type': 'int', 'Scope': 'g'}, 'description': {'Type': 'varchar(100)', 'Scope': 'i'}, "
            "'vendor': {'Type': 'varchar(50)', 'Scope': 'g'}, 'vendorId': {'Type': 'varchar(4)', 'Scope': 'g'}, "
            "'busAddress': {'Type': 'bigint(20)', 'Scope': 'i'}}");
  // The object classes take their attributes from the list read.
  const auto attributes =
      kelm::objects::hardware_attributes(kelm::objects::get_object_type("AuditHardwareOnHost"));
  ASSERT_NE(attributes.find("PCI_DEVICE"), nullptr);
  // Three inherited values and two of its own.
  EXPECT_EQ(attributes.find("PCI_DEVICE")->as_map().size(), 5u);
}

// B is merged first and gives the order b, x. A follows: its x replaces B's in place and its a is
// appended, then the class's own c. So the super class listed first wins a conflict, while the one
// listed last leads the order.
TEST_F(HwauditTest, LaterSuperClassComesFirst) {
  const List classes = parse_audit_hardware_classes(
      "KELM_HARDWARE_CLASSES = ["
      "{'Class': {'Type': 'V', 'Kelm': 'A'}, 'Values': [{'Kelm': 'a'}, {'Kelm': 'x', 'UI': 'from A'}]},"
      "{'Class': {'Type': 'V', 'Kelm': 'B'}, 'Values': [{'Kelm': 'b'}, {'Kelm': 'x', 'UI': 'from B'}]},"
      "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'C', 'Super': ['A', 'B', 'MISSING']}, 'Values': [{'Kelm': 'c'}]}]",
      "test");
  // A copy is merged, so the list it inherits from stays unchanged during the call.
  Map c = classes.at(2).as_map();
  kelm::testing::LogCapture logs;
  inherit_from_super_classes(classes, c);
  EXPECT_EQ(value_names(Value(c)), (std::vector<std::string>{"b", "x", "a", "c"}));
  EXPECT_EQ(c.at("Values").as_list().at(1).as_map().at("UI"), Value("from A"));
  EXPECT_TRUE(logs.contains(kelm::logging::ERROR, "Super class 'MISSING' of class 'C' not found"));
}

// Each bad entry fails for a reason of its own, and GOOD must survive with the values that pass.
TEST_F(HwauditTest, LeavesOutCyclesAndUnsafeNames) {
  config(R"conf(KELM_HARDWARE_CLASSES = [
  {'Class': {'Type': 'STRUCTURAL', 'Kelm': 'LOOP_A', 'Super': ['LOOP_B']}, 'Values': []},
  {'Class': {'Type': 'STRUCTURAL', 'Kelm': 'LOOP_B', 'Super': ['LOOP_A']}, 'Values': []},
  {'Class': {'Type': 'STRUCTURAL', 'Kelm': 'BAD NAME'}, 'Values': []},
  {'Class': {'Type': 'STRUCTURAL', 'Kelm': 'GOOD'}, 'Values': [
    {'Kelm': 'ok', 'Type': 'VARCHAR(10)', 'Scope': 'g'},
    {'Kelm': 'x`; DROP TABLE HOST; --', 'Type': 'int', 'Scope': 'g'},
    {'Kelm': 'evil', 'Type': 'int, ADD COLUMN y int', 'Scope': 'i'},
    {'Kelm': 'small', 'Type': 'smallint(5)', 'Scope': 'i'},
  ]},
])conf");
  kelm::testing::LogCapture logs;
  const auto classes = get_audit_hardware_config();
  ASSERT_EQ(classes->size(), 1u);
  // The upper-case VARCHAR(10) passes because types are compared in lower case; the other two
  // values fail by name and by type.
  EXPECT_EQ(value_names(classes->at(0)), (std::vector<std::string>{"ok", "small"}));
  // Log lines name the file with the root applied, not the path as configured.
  const std::string file = kelm::utils::fixed_path("/etc/kelm/hwaudit/kelmhwaudit.conf");
  EXPECT_TRUE(logs.contains(kelm::logging::ERROR, "Error in config file '" + file +
                                                      "': super classes form a cycle: LOOP_A -> LOOP_B -> LOOP_A"));
  EXPECT_TRUE(logs.contains(kelm::logging::ERROR, "Error in config file '" + file + "': invalid hardware class name 'BAD NAME'"));
  EXPECT_TRUE(logs.contains(kelm::logging::ERROR, "Error in config file '" + file +
                                                      "': invalid type 'int, ADD COLUMN y int' of value 'GOOD.evil'"));
}

TEST_F(HwauditTest, MissingOrBrokenConfigurationGivesNothing) {
  kelm::testing::LogCapture logs;
  EXPECT_TRUE(get_audit_hardware_config()->empty());
  // Answered from the cache entry of the line before, so it logs no second warning.
  EXPECT_TRUE(get_audit_hardware_database_config().empty());
  // The class lacks "Type". Asking in another language makes a new key and forces a fresh read.
  config("KELM_HARDWARE_CLASSES = [{'Class': {'Kelm': 'X'}, 'Values': []}]");
  EXPECT_TRUE(get_audit_hardware_config("de")->empty());
  // A call is no literal, so it is refused as a broken file.
  config("KELM_HARDWARE_CLASSES = __import__('os')");
  EXPECT_TRUE(get_audit_hardware_config("fr")->empty());
  int warnings = 0;
  for (const auto& record : logs.records()) {
    if (record.levelno == kelm::logging::WARNING && record.message.starts_with("Failed to read audit hardware configuration from file '")) {
      ++warnings;
    }
  }
  // One warning for each of the three reads: the missing file, the missing "Type" and the call.
  // Missing locale files are logged as errors and do not count here.
  EXPECT_EQ(warnings, 3);
}

TEST_F(HwauditTest, CachesTenLanguages) {
  config(kConfig);
  const std::vector<std::string> languages = {"en", "de", "fr", "it", "es", "nl", "da", "sv", "fi", "pl"};
  const auto first = get_audit_hardware_config("en");
  for (const auto& language : languages) get_audit_hardware_config(language);
  // Compares the pointers, not the contents. The hit also makes "en" the most recently used entry,
  // which leaves "de" as the oldest.
  EXPECT_EQ(get_audit_hardware_config("en"), first);  // the same list for every caller
  // From here on a fresh read gives an empty list, which tells it apart from a cached one.
  config("KELM_HARDWARE_CLASSES = []");
  get_audit_hardware_config("pt");  // the eleventh pushes out the least recently used ("de")
  EXPECT_EQ(get_audit_hardware_config("en"), first);
  EXPECT_TRUE(get_audit_hardware_config("de")->empty());
  // Empty although "en" still holds the old list, so the absent language was read anew.
  EXPECT_EQ(get_audit_hardware_config(std::nullopt)->size(), 0u);  // absent is an entry of its own
}

// Files named elsewhere are read instead of the installed ones (an absolute path below the root,
// as the installed ones), each pair of files with lists of its own.
TEST_F(HwauditTest, ReadsTheFilesItIsGiven) {
  // The installed file is empty, so two classes can only come from the files named below.
  config("KELM_HARDWARE_CLASSES = []");
  write_file(root_.path() / "site/classes.conf", kConfig);
  write_file(root_.path() / "site/texts/hwaudit_en.properties", "PCI_DEVICE = PCI from the site\n");
  const ConfigFiles site{"/site/classes.conf", "/site/texts"};
  const auto classes = get_audit_hardware_config(std::nullopt, site);
  ASSERT_EQ(classes->size(), 2u);
  EXPECT_EQ(class_ui(*classes, 1), "PCI from the site");
  EXPECT_EQ(get_audit_hardware_database_config(site).size(), 2u);
  // Same language as before but other paths, so the list of the site is not returned.
  EXPECT_TRUE(get_audit_hardware_config()->empty());
  EXPECT_TRUE(get_audit_hardware_database_config().empty());
}

// The refused types include a varchar without a width or with an empty one, text after the width,
// an unclosed bracket, and an unknown prefix or type.
TEST(HwauditTypesTest, AllowsOnlyPlainColumnTypes) {
  for (const char* type : {"varchar(100)", "VARCHAR(4)", "int", "int(11)", "tinyint", "bigint(20)", "double", "float",
                           "text", "date", "datetime", "timestamp", "mediumint(8)"}) {
    EXPECT_TRUE(is_allowed_column_type(type)) << type;
  }
  for (const char* type : {"varchar", "varchar()", "varchar(1) NOT NULL", "int(1", "hugeint", "blob", "int, x int", ""}) {
    EXPECT_FALSE(is_allowed_column_type(type)) << type;
  }
}

}  // namespace
}  // namespace vozarerid::backend::hwaudit
