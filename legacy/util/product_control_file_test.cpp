/*
 * Feeds whole control texts to the reader and compares the resulting objects, section map, error
 * texts and written files with fixed expectations. One long text, kFull, serves every test but the
 * last, and kWritten holds the exact bytes the writer must make of it. Texts handed over as lines
 * need no file on disk, while the writing tests use a temporary directory and read the result back
 * through a new object, so values still in memory cannot hide a loss. The package library's reader
 * and writer run beside the backend's where the two can be compared, and a Python script checks
 * the TOML form independently.
 */
#include "legacy/util/product_control_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/package/control_legacy.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "legacy/util/test_support.hpp"
#include "legacy/util/text_encoding.hpp"

namespace kelm::legacy::util {
namespace {

using package::LegacyControlFile;
using package::PackageDependency;
using testing::raised_text;
using types::List;
using types::Map;
using types::Value;

using kelm::testing::read_file;
using kelm::testing::write_file;

// The file backend's reader on a text, as the backend hands it over (lines with their ends).
std::unique_ptr<PackageControlFile> read_backend(const std::string& text) {
  // The lines given to parse are used instead of the file, so the path need not exist. It still
  // matters: its ending selects the older form, and the name appears in some expected error texts.
  auto file = std::make_unique<PackageControlFile>(Value("/nonexistent/tool_1.0-2.localboot"));
  std::vector<std::string> lines = split_lines(text);
  // An empty list would tell parse to read the file, so an empty text becomes a single blank line.
  if (lines.empty()) lines.emplace_back("\n");
  file->parse(lines);
  return file;
}

// "<attribute>=<value as JSON>" of the attributes a case names, read from an object.
std::string attributes_of(const objects::BaseObject& object, const std::vector<std::string>& names) {
  // With no names the result is an empty string, which is all that the error cases need, since
  // they throw before reaching this point.
  std::string out;
  for (const std::string& name : names) out += name + "=" + types::json_encode(object.get(name)) + ";";
  return out;
}

// The text is irregular on purpose: keys in mixed case, a priority of 150 that reads back as 100,
// repeated list entries, a blank line inside the description and a "#" line in the changelog.
// Changing it means changing kWritten and the expectations below with it.
const std::string kFull =
    "; a comment before everything\n"
    "[Package]\n"
    "version: 2\n"
    "depends: foo (>=1.0), bar\n"
    "\n"
    "[Product]\n"
    "type: localboot\n"
    "id: tool\n"
    "name: The Tool\n"
    "description: first\n"
    " second\n"
    "\n"
    " third\n"
    "advice: careful\n"
    "version: 1.0\n"
    "priority: 150\n"
    "LicenseRequired: yes\n"
    "productClasses: a, b, a\n"
    "setupScript: setup.ins\n"
    "userLoginScript: login.ins\n"
    "\n"
    "[Windows]\n"
    "softwareIds: {ABC}, {def}\n"
    "\n"
    "[ProductDependency]\n"
    "action: setup\n"
    "requiredProduct: javavm\n"
    "requiredStatus: installed\n"
    "requirementType: before\n"
    "\n"
    "[ProductProperty]\n"
    "type: unicode\n"
    "name: Lang\n"
    "multivalue: False\n"
    "editable: False\n"
    "description: the language\n"
    "values: [\"de\", \"en\", \"de\"]\n"
    "default: [\"de\"]\n"
    "\n"
    "[ProductProperty]\n"
    "type: bool\n"
    "name: reboot\n"
    "default: True\n"
    "\n"
    "[Changelog]\n"
    "\n"
    "tool (1.0-2) stable; urgency=low\n"
    "# dropped\n"
    "\n"
    "  * Second release   \n";

// One table of control texts read by both readers: the file backend's and the package library's.
// Where the two sets of rules differ, each reader has its own expectation.
struct ReaderCase {
  std::string name;
  std::string text;
  // Left empty where both readers are expected to fail.
  std::vector<std::string> attributes;
  std::string backend;  // attributes of the product, or the error
  // The literal "same" stands for the expectation in backend; the loop below replaces it before
  // comparing.
  std::string package;  // the same for the package library's reader
};

TEST(ProductControlFile, BothReadersOnOneTable) {
  const std::string head = "[Package]\nversion: 1\n\n[Product]\ntype: localboot\nid: tool\nversion: 1.0\n";
  // The readers part ways in four cases: blank lines before the first section, the wording for a
  // missing product section, missing versions, and "None" as a script name. In the "blank before
  // the colon" case "ID : other" is no key, so it continues the name above it even without an
  // indent.
  const std::vector<ReaderCase> cases = {
      {"full",
       kFull,
       {"id", "productVersion", "packageVersion", "description", "advice", "priority", "licenseRequired",
        "productClassIds", "windowsSoftwareIds", "userLoginScript", "changelog"},
       "id=\"tool\";productVersion=\"1.0\";packageVersion=\"2\";description=\"first\\nsecond\\nthird\";"
       "advice=\"careful\";priority=100;licenseRequired=true;productClassIds=[\"a\",\"b\"];"
       "windowsSoftwareIds=[\"{abc}\",\"{def}\"];userLoginScript=\"login.ins\";"
       "changelog=\"tool (1.0-2) stable; urgency=low\\n\\n  * Second release\";",
       "same"},
      {"unknown section", head + "[Product]\n[Foo]\n", {}, "Parse error in line 9: unknown section 'foo'", "same"},
      {"line outside a section", "foo\n[Product]\n", {}, "Parse error in line 1: not in a section", "same"},
      {"empty lines before the first section",
       "\n; c\n\n" + head,
       {"id"},
       "id=\"tool\";",
       "Parse error in line '1': no option / bad option defined"},
      {"empty line right after a first header",
       "[Product]\n\ntype: localboot\n",
       {},
       "Parse error in line '2': no option / bad option defined",
       "same"},
      {"bad package dependency",
       "[Package]\nversion: 1\ndepends: (1.0)\n[Product]\ntype: localboot\nid: t\nversion: 1\n",
       {},
       "Bad package dependency '(1.0)' in control file",
       "same"},
      {"bad condition",
       "[Package]\nversion: 1\ndepends: foo (~1.0)\n[Product]\ntype: localboot\nid: t\nversion: 1\n",
       {},
       "Bad version string '~1.0' in package dependency",
       "same"},
      {"no product section",
       "[Package]\nversion: 1\n",
       {},
       "Error in control file '/nonexistent/tool_1.0-2.localboot': 'product' section not found",
       "Error in control file 'control': Section 'Product' not found"},
      {"no versions",
       "[Product]\ntype: netboot\nid: tool\n",
       {"productVersion", "packageVersion"},
       "productVersion=\"1.0\";packageVersion=\"1\";",
       "Error in control file 'control': Product version is required"},
      {"none stays a text",
       head + "setupScript: None\n",
       {"setupScript"},
       "setupScript=\"None\";",
       "setupScript=\"\";"},
      {"blank before the colon", head + "name: x\nID : other\n", {"name"}, "name=\"x\\nID : other\";", "same"},
      {"list continued after a comma",
       head + "productClasses: a,\n b\n",
       {"productClassIds"},
       "productClassIds=[\"a\",\"b\"];",
       "same"},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary reader lives until the full expression ends, so the product reference stays
    // valid while attributes_of builds its string.
    const auto backend = [&] { return attributes_of(*read_backend(c.text)->getProduct(), c.attributes); };
    const auto package = [&] {
      return attributes_of(*LegacyControlFile::from_text(c.text, "control").data.product, c.attributes);
    };
    // raised_text gives the error's text, or "<no error>" when nothing was thrown; only then is
    // the callable run again for its value. Running it twice is harmless because each run builds a
    // new reader.
    EXPECT_EQ(raised_text(backend) == "<no error>" ? backend() : raised_text(backend), c.backend);
    const std::string expected_package = c.package == "same" ? c.backend : c.package;
    EXPECT_EQ(raised_text(package) == "<no error>" ? package() : raised_text(package), expected_package);
  }
}

TEST(ProductControlFile, DependenciesPropertiesAndSections) {
  std::unique_ptr<PackageControlFile> owned = read_backend(kFull);
  PackageControlFile& file = *owned;
  // "foo (>=1.0)" splits into version and condition, while "bar" has neither and keeps both unset
  // instead of getting a default condition.
  EXPECT_EQ(file.getPackageDependencies(),
            (std::vector<PackageDependency>{{"foo", "1.0", ">="}, {"bar", std::nullopt, std::nullopt}}));
  ASSERT_EQ(file.getProductDependencies().size(), 1u);
  // The product id and package version are not in the dependency section; they come from the
  // [Product] and [Package] sections of the same text. The required action is absent there and
  // reads as null.
  EXPECT_EQ(attributes_of(*file.getProductDependencies()[0],
                          {"productId", "packageVersion", "productAction", "requiredProductId",
                           "requiredInstallationStatus", "requiredAction", "requirementType"}),
            "productId=\"tool\";packageVersion=\"2\";productAction=\"setup\";requiredProductId=\"javavm\";"
            "requiredInstallationStatus=\"installed\";requiredAction=null;requirementType=\"before\";");
  ASSERT_EQ(file.getProductProperties().size(), 2u);
  EXPECT_EQ(file.getProductProperties()[0]->getType(), "UnicodeProductProperty");
  // "Lang" is lower-cased to "lang", and the second "de" of the JSON list is dropped.
  EXPECT_EQ(attributes_of(*file.getProductProperties()[0],
                          {"propertyId", "possibleValues", "defaultValues", "editable", "multiValue"}),
            "propertyId=\"lang\";possibleValues=[\"de\",\"en\"];defaultValues=[\"de\"];editable=false;"
            "multiValue=false;");
  EXPECT_EQ(file.getProductProperties()[1]->getType(), "BoolProductProperty");
  // The text "True" becomes a list holding one boolean, not the text itself.
  EXPECT_EQ(file.getProductProperties()[1]->get("defaultValues"), Value(List{true}));

  // This reads the same text again into the same object, which the property count further down
  // relies on.
  const Map& sections = file.parse(split_lines(kFull));
  EXPECT_EQ(sections.at("productproperty").as_list().size(), 2u);
  // The changelog is one text, not a list of maps. The blank line after its header, the "#" line
  // and the trailing blanks are gone, but the blank line between the entries stays.
  EXPECT_EQ(sections.at("changelog"), Value("tool (1.0-2) stable; urgency=low\n\n  * Second release"));
  // A second parse starts afresh.
  EXPECT_EQ(file.getProductProperties().size(), 2u);

  EXPECT_EQ(raised_text([] { read_backend("[Product]\ntype: localboot\nid: t\n[ProductProperty]\ntype: list\n"); }),
            "Unknown product property type: 'list'");
  // A missing type is reported as an empty one, with the file name in the message.
  EXPECT_EQ(raised_text([] { read_backend("[Product]\nid: t\n"); }),
            "Error in control file '/nonexistent/tool_1.0-2.localboot': unknown product type ''");
  // An empty "values:" gives an empty list, and a property that says nothing about being editable
  // is editable.
  const auto values = read_backend(
      "[Product]\ntype: localboot\nid: t\n[ProductProperty]\nname: p\nvalues:\n"
      "[ProductProperty]\nname: q\ndefault: a, b\n");
  EXPECT_EQ(attributes_of(*values->getProductProperties()[0], {"possibleValues", "editable"}),
            "possibleValues=[];editable=true;");
  // "a, b" is not JSON, so it stays one value with its comma, unlike productClasses, which is
  // split at commas.
  EXPECT_EQ(values->getProductProperties()[1]->get("defaultValues"), Value(List{"a, b"}));
}

// Differs from kFull where the writer normalizes: comments and the blank line in the description
// are gone, a blank follows ">=", the priority is 100, JSON lists have no blanks, and unset script
// keys are written with an empty value. The bool property gets no "multivalue" or "editable" line.
const std::string kWritten =
    "[Package]\n"
    "version: 2\n"
    "depends: foo (>= 1.0), bar\n"
    "\n"
    "[Product]\n"
    "type: localboot\n"
    "id: tool\n"
    "name: The Tool\n"
    "description: first\n"
    " second\n"
    " third\n"
    "advice: careful\n"
    "version: 1.0\n"
    "priority: 100\n"
    "licenseRequired: True\n"
    "productClasses: a, b\n"
    "setupScript: setup.ins\n"
    "uninstallScript: \n"
    "updateScript: \n"
    "alwaysScript: \n"
    "onceScript: \n"
    "customScript: \n"
    "userLoginScript: login.ins\n"
    "\n"
    "[Windows]\n"
    "softwareIds: {abc}, {def}\n"
    "\n"
    "[ProductDependency]\n"
    "action: setup\n"
    "requiredProduct: javavm\n"
    "requiredStatus: installed\n"
    "requirementType: before\n"
    "\n"
    "[ProductProperty]\n"
    "type: unicode\n"
    "name: lang\n"
    "multivalue: False\n"
    "editable: False\n"
    "description: the language\n"
    "values: [\"de\",\"en\"]\n"
    "default: [\"de\"]\n"
    "\n"
    "[ProductProperty]\n"
    "type: bool\n"
    "name: reboot\n"
    "default: True\n"
    "\n"
    "[Changelog]\n"
    "tool (1.0-2) stable; urgency=low\n"
    "\n"
    "  * Second release\n";

TEST(ProductControlFile, WritesTheOlderFormByteForByte) {
  kelm::testing::TempDir dir;
  const std::filesystem::path path = dir / "tool_1.0-2.localboot";
  write_file(path, kFull);
  PackageControlFile file(Value(path.string()));
  // The file exists and is readable, yet generate does not parse it by itself; without a product
  // it refuses to write.
  EXPECT_EQ(raised_text([&] { file.generate(); }), "Got no data to write");
  // Called only for its side effect: the first getter parses the file and so gives generate its
  // data.
  file.getProduct();
  file.generate();
  EXPECT_EQ(read_file(path), kWritten);

  // A new object can know only what was written, so equal hashes show that the written form keeps
  // the values.
  PackageControlFile again(Value(path.string()));
  EXPECT_EQ(again.getProduct()->to_hash(), file.getProduct()->to_hash());
  ASSERT_EQ(again.getProductProperties().size(), 2u);
  EXPECT_EQ(again.getProductProperties()[0]->to_hash(), file.getProductProperties()[0]->to_hash());
  EXPECT_EQ(again.getProductDependencies()[0]->to_hash(), file.getProductDependencies()[0]->to_hash());
  EXPECT_EQ(again.getPackageDependencies(), file.getPackageDependencies());

  // A name ending in ".toml" writes the older form without it when asked for that form.
  PackageControlFile toml_named(Value((dir / "other.toml").string()));
  // Only the product is set; dependencies and properties stay empty, which is enough for writing.
  toml_named.setProduct(objects::ObjectValue(file.getProduct()));
  toml_named.generate_old();
  EXPECT_TRUE(std::filesystem::exists(dir / "other"));
  // Dropping the ending affects only the output path, not the name the object keeps.
  EXPECT_EQ(toml_named.getFilename(), (dir / "other.toml").string());
  EXPECT_EQ(raised_text([&] { PackageControlFile(Value((dir / "x").string())).generate(); }), "Got no data to write");
}

// The advice goes on over continuation lines, and no other value may carry a line into the file:
// a later line such as "version: 2" would be read as a key of the section. Both writers share
// the rule.
TEST(ProductControlFile, LineBreaksInValuesOfBothWriters) {
  kelm::testing::TempDir dir;
  const std::filesystem::path path = dir / "tool_1.0-2.localboot";
  write_file(path, kFull);
  PackageControlFile file(Value(path.string()));
  // The pointer shares the object with the file, so the set below reaches the next generate
  // without a call to setProduct.
  objects::ObjectPtr product = file.getProduct();
  // The advice mixes three kinds of break: a line feed, a carriage return with line feed, and the
  // line separator U+2028. The literal is split because "f" is a hex digit and would otherwise be
  // read as part of the escape before it.
  product->set("advice", Value("first\nversion: 9\r\nthird\xe2\x80\xa8"
                               "fourth"));
  file.generate();
  // Each break becomes one newline plus a blank, so "version: 9" is indented as a continuation,
  // and the real version key follows unindented.
  EXPECT_NE(read_file(path).find("advice: first\n version: 9\n third\n fourth\nversion: 1.0\n"), std::string::npos);
  PackageControlFile again(Value(path.string()));
  EXPECT_EQ(again.getProduct()->get("advice"), Value("first\nversion: 9\nthird\nfourth"));
  EXPECT_EQ(again.getProduct()->get("productVersion"), Value("1.0"));

  // The package library's writer gets the same check, starting from the file the backend has just
  // written.
  LegacyControlFile package = LegacyControlFile::from_text(read_file(path), "control");
  package.data.product->set("advice", Value("first\nversion: 9\nthird"));
  EXPECT_EQ(LegacyControlFile::from_text(package.control_text(), "control").data.product->get("advice"),
            Value("first\nversion: 9\nthird"));

  const std::string before = read_file(path);
  // A line feed, a lone carriage return and the next-line character U+0085 must each be refused.
  // The last literal is split because "b" is a hex digit too.
  for (const char* breaking : {"a\nversion: 9", "a\rb",
                               "a\xc2\x85"
                               "b"}) {
    SCOPED_TRACE(breaking);
    product = again.getProduct();
    // Each round overwrites the name left by the one before, so the object needs no reset.
    product->set("name", Value(breaking));
    EXPECT_EQ(raised_text([&] { again.generate(); }), "Line break in the value of 'name'");
    // The file keeps its content because the lines are built, and the error raised, before it is
    // opened for writing.
    EXPECT_EQ(read_file(path), before);
    package.data.product->set("name", Value(breaking));
    EXPECT_EQ(raised_text([&] { package.generate_control_file(dir / "control"); }),
              "Line break in the value of 'name'");
    // Here the target did not exist before, so a writer that opened it first would leave an empty
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "control"));
  }
}

TEST(ProductControlFile, TomlFormRoundTripAndPythonReader) {
  kelm::testing::TempDir dir;
  write_file(dir / "tool_1.0-2.localboot", kFull);
  PackageControlFile old(Value((dir / "tool_1.0-2.localboot").string()));
  // There is no control.toml yet; the setters fill the object without parsing, and generate then
  // creates the file.
  PackageControlFile toml(Value((dir / "control.toml").string()));
  toml.setProduct(objects::ObjectValue(old.getProduct()));
  toml.setProductDependencies(objects::ObjectValue(old.getProductDependencies()));
  toml.setProductProperties(objects::ObjectValue(old.getProductProperties()));
  toml.setPackageDependencies(
      Value(List{Map{{"package", "foo"}, {"version", "1.0"}, {"condition", ">="}}, Map{{"package", "bar"}}}));
  toml.generate();
  // The changelog goes into its own file beside the control file, trimmed and without a final
  // newline.
  EXPECT_EQ(read_file(dir / "changelog.txt"), "tool (1.0-2) stable; urgency=low\n\n  * Second release");

  // Reading back needs both files, as the changelog is taken from changelog.txt.
  PackageControlFile back(Value((dir / "control.toml").string()));
  EXPECT_EQ(back.getProduct()->to_hash(), old.getProduct()->to_hash());
  ASSERT_EQ(back.getProductProperties().size(), 2u);
  EXPECT_EQ(back.getProductProperties()[0]->to_hash(), old.getProductProperties()[0]->to_hash());
  EXPECT_EQ(back.getProductDependencies()[0]->get("requiredProductId"), Value("javavm"));
  EXPECT_EQ(back.getPackageDependencies(), old.getPackageDependencies());

  // GTEST_SKIP leaves the test here, after the round trip checks above have run.
  if (!testing::have_python()) GTEST_SKIP() << "python3 is not installed";
  // Python's own TOML parser judges the file, so a mistake shared by this library's writer and
  // reader would still show. Only "values" is looked up with get, because the bool property has no
  // such key.
  const std::string structure = testing::run_python(
      "import sys, tomllib, json\n"
      "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
      "p = d['Product']\n"
      "print(json.dumps([d['Package']['version'], d['Package']['depends'], p['type'], p['id'], p['description'],"
      " p['priority'], p['licenseRequired'], p['productClasses'], p['windowsSoftwareIds'],"
      " [(x['type'], x['name'], x.get('values'), x['default']) for x in d['ProductProperty']],"
      " [(x['requiredProduct'], x['action']) for x in d['ProductDependency']]]))\n",
      {(dir / "control.toml").string()});
  // The types are written as class names such as "LocalbootProduct", not as the older form's
  // "localboot", and "bar" has no version or condition key at all.
  EXPECT_EQ(structure,
            "[\"2\", [{\"package\": \"foo\", \"version\": \"1.0\", \"condition\": \">=\"}, {\"package\": \"bar\"}], "
            "\"LocalbootProduct\", \"tool\", \"first\\nsecond\\nthird\", 100, true, [\"a\", \"b\"], "
            "[\"{abc}\", \"{def}\"], [[\"UnicodeProductProperty\", \"lang\", [\"de\", \"en\"], [\"de\"]], "
            "[\"BoolProductProperty\", \"reboot\", null, [true]]], [[\"javavm\", \"setup\"]]]\n");
}

TEST(ProductControlFile, TomlReaderRules) {
  kelm::testing::TempDir dir;
  // Leaves out the optional keys on purpose, so the expectations below show the defaults. The
  // short type "netboot" is accepted as well as a class name.
  const std::string base =
      "[Package]\nversion = \"3\"\ndepends = [{package = \"foo\", version = \"1.0\"}]\n"
      "[Product]\ntype = \"netboot\"\nid = \"boot\"\nname = \"Boot\"\nversion = \"1.0\"\npriority = 5\n"
      "[[ProductDependency]]\naction = \"setup\"\nrequiredProduct = \"other\"\n";
  write_file(dir / "control.toml", base);
  write_file(dir / "changelog.txt", "from beside");
  PackageControlFile file(Value((dir / "control.toml").string()));
  EXPECT_EQ(attributes_of(*file.getProduct(), {"packageVersion", "description", "pxeConfigTemplate", "changelog",
                                               "licenseRequired", "productClassIds"}),
            "packageVersion=\"3\";description=\"\";pxeConfigTemplate=null;changelog=\"from beside\";"
            "licenseRequired=false;productClassIds=[];");
  // A version without a condition means "=".
  EXPECT_EQ(file.getPackageDependencies(), (std::vector<PackageDependency>{{"foo", "1.0", "="}}));
  EXPECT_EQ(attributes_of(*file.getProductDependencies()[0], {"requiredAction", "requiredInstallationStatus",
                                                              "requirementType", "requiredProductVersion"}),
            "requiredAction=\"setup\";requiredInstallationStatus=\"installed\";requirementType=\"before\";"
            "requiredProductVersion=null;");

  std::filesystem::remove(dir / "changelog.txt");
  // A missing changelog.txt is no error and gives an empty text; parse reads from disk again, so
  // the earlier "from beside" is gone.
  EXPECT_EQ(file.parse().at("changelog"), Value(""));
  write_file(dir / "control.toml",
             "[Package]\nversion = \"3\"\n[Product]\ntype = \"netboot\"\nid = \"b\"\nversion = \"1\"\n");
  // The name is required in this form, unlike the description, and the error text is just the
  // quoted key.
  EXPECT_EQ(raised_text([&] { file.parse(); }), "'name'");
  write_file(dir / "control.toml", base + "[[ProductProperty]]\ntype = \"x\"\n");
  EXPECT_EQ(raised_text([&] { file.parse(); }),
            "Error in control file '" + (dir / "control.toml").string() + "': unknown product property type 'x'");
  // The earlier parses succeeded, but a failed one leaves the object unparsed, so the next getter
  // would read the file again.
  EXPECT_FALSE(file.parsed());
  // The setter checks its maps itself, so a bad entry fails here and not later when writing.
  EXPECT_EQ(raised_text([&] {
              file.setPackageDependencies(Value(List{Map{{"version", "1"}}}));
            }),
            "No package given: {'version': '1'}");
  EXPECT_EQ(raised_text([&] {
              file.setPackageDependencies(Value(List{Map{{"package", "a"}, {"version", "1"}, {"condition", "~"}}}));
            }),
            "Bad condition string '~' in package dependency");
}

}  // namespace
}  // namespace kelm::legacy::util
