/*
 * Checks how legacy control text becomes product objects and how those objects become text again.
 * Most tests parse a string through one small helper and compare the fields of the resulting data;
 * the round-trip tests then render the text, parse it a second time and compare the two results.
 * Failures are compared by their full message, so a change of wording in the reader or writer
 * shows up here. Files on disk come in only where writing to a path, or input in the TOML format,
 * is the subject.
 */
#include "common/package/control_legacy.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/package/package_test_util.hpp"
#include "common/package/control_toml.hpp"
#include "common/objects/object_registry.hpp"
#include "common/testing/log_capture.hpp"

namespace kelm::package {
namespace {

using types::List;
using types::Value;


// The path "control" only names the source in messages, as in "Error in control file 'control':
// ..."; the content comes from the string.
LegacyControlFile read_legacy(const std::string& text) { return LegacyControlFile::from_text(text, "control"); }

// Shared input of several tests, which rely on its details: two properties with "Lang" first,
// product version 1.0, a repeated product class, a script set to "none", and a changelog with an
// empty line and an indented one. Changing any of these means changing the expectations below.
const char* kLegacySample = R"([Package]
version: 2
depends: tool (>= 1.0-2), other

[Product]
type: localboot
id: Sample
name: Sample tool
description: First line
 second line
 third line
advice: Mind the gap
version: 1.0
priority: 5
licenseRequired: True
productClasses: a, b, a
setupScript: setup.cmd
uninstallScript: none
updateScript:
alwaysScript:
onceScript:
customScript:
userLoginScript: login.cmd

[Windows]
softwareIds: {ABC}, {DEF}

[ProductDependency]
action: setup
requiredProduct: javavm
requiredStatus: installed
requirementType: before

[ProductProperty]
type: unicode
name: Lang
multivalue: False
editable: True
description: The language
values: ["de", "en"]
default: ["de"]

[ProductProperty]
type: bool
name: reboot
default: True

[Changelog]
sample (1.0-2) stable; urgency=low

  * Second release
)";

TEST(ControlLegacy, ReadsTheSample) {
  LegacyControlFile file = read_legacy(kLegacySample);
  const auto& product = *file.data.product;
  EXPECT_EQ(product.getType(), "LocalbootProduct");
  EXPECT_EQ(product.get("id"), Value("sample"));
  EXPECT_EQ(product.get("packageVersion"), Value("2"));
  // The blank that marks a continuation line is taken away and the lines are joined with a line
  // feed.
  EXPECT_EQ(product.get("description"), Value("First line\nsecond line\nthird line"));
  // The sample says "none" here, which for a product text value means the same as no value.
  EXPECT_EQ(product.get("uninstallScript"), Value(""));
  // The input "a, b, a" is split at commas and the repeated "a" is dropped.
  EXPECT_EQ(product.get("productClassIds"), Value(List{"a", "b"}));
  // Software ids are lower-cased, so "{ABC}" comes back as "{abc}".
  EXPECT_EQ(product.get("windowsSoftwareIds"), Value(List{"{abc}", "{def}"}));
  EXPECT_EQ(product.get("userLoginScript"), Value("login.cmd"));
  EXPECT_EQ(product.get("priority"), Value(5));
  // The changelog is not treated like a continued value: the two blanks before "* Second release"
  // and the empty line survive, and only the line end after the last line goes.
  EXPECT_EQ(product.get("changelog"), Value("sample (1.0-2) stable; urgency=low\n\n  * Second release"));
  EXPECT_EQ(file.data.changelog, "sample (1.0-2) stable; urgency=low\n\n  * Second release");
  // An entry without parentheses leaves both version and condition unset, not empty and not "=".
  EXPECT_EQ(file.data.package_dependencies,
            (std::vector<PackageDependency>{{"tool", "1.0-2", ">="}, {"other", std::nullopt, std::nullopt}}));
  ASSERT_EQ(file.data.product_dependencies.size(), 1u);
  EXPECT_EQ(file.data.product_dependencies[0]->get("requiredInstallationStatus"), Value("installed"));
  ASSERT_EQ(file.data.product_properties.size(), 2u);
  EXPECT_EQ(file.data.product_properties[0]->get("propertyId"), Value("lang"));
  EXPECT_EQ(file.data.product_properties[0]->get("possibleValues"), Value(List{"de", "en"}));
  // The default of a bool property becomes a real boolean, not the text "True".
  EXPECT_EQ(file.data.product_properties[1]->get("defaultValues"), Value(List{true}));
}

TEST(ControlLegacy, WritesAndReadsBackEqualObjects) {
  LegacyControlFile file = read_legacy(kLegacySample);
  const std::string text = file.control_text();
  EXPECT_NE(text.find("description: First line\n second line\n third line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("depends: tool (>= 1.0-2), other\n"), std::string::npos) << text;
  // Lists of property values are written as JSON without blanks after the commas, although the
  // sample has them, so the text differs from the input while the objects stay equal.
  EXPECT_NE(text.find("values: [\"de\",\"en\"]"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with('\n'));
  LegacyControlFile again = read_legacy(text);
  EXPECT_EQ(again.data.product->to_hash(), file.data.product->to_hash());
  EXPECT_EQ(again.data.package_dependencies, file.data.package_dependencies);
  ASSERT_EQ(again.data.product_properties.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(again.data.product_properties[i]->to_hash(), file.data.product_properties[i]->to_hash());
  }
  EXPECT_EQ(again.data.product_dependencies[0]->to_hash(), file.data.product_dependencies[0]->to_hash());
  // Writing what was read from written text changes nothing more: the layout is stable after the
  // first pass.
  EXPECT_EQ(again.control_text(), text);

  kelm::testing::TempDir dir;
  file.generate_control_file(dir / "control");
  EXPECT_EQ(testing::read_text(dir / "control"), text);
  EXPECT_EQ(LegacyControlFile(dir / "control").data.product->to_hash(), file.data.product->to_hash());
}

TEST(ControlLegacy, ValuesAndLists) {
  struct Case {
    std::string lines;  // appended to the Product section
    std::string field;
    Value expected;
  };
  // Ends inside the product section, so the lines of a case count as product keys, while a case
  // that starts with a header opens a section of its own.
  const std::string head = "[Package]\nversion: 1\n[Product]\ntype: netboot\nid: tool\nversion: 1.0\n";
  // A line that is not a known key followed directly by a colon continues the value above, which
  // is why "unknown: b" ends up in the advice instead of failing. A list that starts like JSON but
  // does not parse is kept as one plain entry, "[not json". A priority beyond the range is cut to
  // its limit, 500 to 100.
  const std::vector<Case> cases = {
      {"name: x\nID : other\n", "name", Value("x\nID : other")},  // a blank before the colon: no key
      {"NAME: NoNe\n", "name", Value("")},
      {"productClasses: [\"a\", \"b\"]\n", "productClassIds", Value(List{"a", "b"})},
      {"productClasses: [not json\n", "productClassIds", Value(List{"[not json"})},
      {"licenseRequired: yes\n", "licenseRequired", Value(true)},
      {"licenseRequired: off\n", "licenseRequired", Value(false)},
      {"priority: 500\n", "priority", Value(100)},
      {"pxeConfigTemplate: x.cfg\n", "pxeConfigTemplate", Value("x.cfg")},
      {"advice: a\nunknown: b\n", "advice", Value("a\nunknown: b")},
  };
  for (const auto& c : cases) {
    LegacyControlFile file = read_legacy(head + c.lines);
    EXPECT_EQ(file.data.product->get(c.field), c.expected) << c.lines;
  }
  // Unlike product classes, a property default is not split at commas: "a, b" is one value.
  // Several defaults need the JSON form, as in the next read.
  LegacyControlFile property = read_legacy(head + "[ProductProperty]\nname: p\ndefault: a, b\n");
  EXPECT_EQ(property.data.product_properties[0]->get("defaultValues"), Value(List{"a, b"}));
  LegacyControlFile json_default = read_legacy(head + "[ProductProperty]\nname: p\ndefault: [\"a\", \"b\"]\n");
  EXPECT_EQ(json_default.data.product_properties[0]->get("defaultValues"), Value(List{"a", "b"}));
  // No "multivalue" key was given; two defaults are enough to make the property multi-valued.
  EXPECT_EQ(json_default.data.product_properties[0]->get("multiValue"), Value(true));
  // The blank before the parenthesis may be missing, and a version without an operator gets the
  // condition "=".
  LegacyControlFile depends = read_legacy("[Package]\nversion: 1\ndepends: tool(1.0)\n[Product]\ntype: localboot\nid: t\nversion: 1\n");
  EXPECT_EQ(depends.data.package_dependencies, (std::vector<PackageDependency>{{"tool", "1.0", "="}}));
  // Blanks around the header and inside its brackets are ignored, and the type may be given as the
  // class name instead of the short form.
  LegacyControlFile header = read_legacy("  [ PRODUCT ]  \nTYPE: LocalbootProduct\nID: tool\nVersion: 2\n");
  EXPECT_EQ(header.data.product->get("id"), Value("tool"));
}

TEST(ControlLegacy, PackageVersionFallback) {
  // Must exist before the reads, as it can only see messages logged while it is alive.
  kelm::testing::LogCapture log;
  // Without a package section the version is taken from the product's own "packageVersion" key;
  // only when that is missing too is 1 assumed, with a warning.
  LegacyControlFile fallback = read_legacy("[Product]\ntype: localboot\nid: t\nversion: 1\npackageVersion: 7\n");
  EXPECT_EQ(fallback.data.product->get("packageVersion"), Value("7"));
  LegacyControlFile assumed = read_legacy("[Product]\ntype: localboot\nid: t\nversion: 1\n");
  EXPECT_EQ(assumed.data.product->get("packageVersion"), Value("1"));
  EXPECT_TRUE(log.contains(logging::WARNING, "No package version given! Assuming 1."));
}

TEST(ControlLegacy, ChangelogLines) {
  // The empty line at the start and the blanks at the end are cut. The "#" line vanishes together
  // with its line end, so just one empty line remains between "first" and "last".
  LegacyControlFile file = read_legacy(
      "[Product]\ntype: localboot\nid: t\nversion: 1\n[Changelog]\n\nfirst\n# dropped\n\nlast   \n");
  EXPECT_EQ(file.data.changelog, "first\n\nlast");
  // Section headers are still recognised inside the changelog, so a changelog line made up of a
  // bracketed version ends the read with an error.
  EXPECT_EQ(testing::error_text_of([] { read_legacy("[Product]\ntype: localboot\nid: t\nversion: 1\n[Changelog]\n[1.0-1]\n"); }),
            "Parse error in line 6: unknown section '1.0-1'");
}

TEST(ControlLegacy, Errors) {
  // Valid on its own, so in the cases built from it the added lines alone cause the error.
  const std::string product = "[Product]\ntype: localboot\nid: t\nversion: 1\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty line fails where there is no key it could continue: before the first header, or
  // straight after one. Errors found while reading lines carry a line number; those found later,
  // while the objects are built, name the file or the bad value instead. A JSON object as a list
  // value is refused, whereas broken JSON is kept as text.
  const std::vector<Case> cases = {
      {"\n[Product]\n", "Parse error in line '1': no option / bad option defined"},
      {"id: x\n", "Parse error in line 1: not in a section"},
      {"[Nothing]\n", "Parse error in line 1: unknown section 'nothing'"},
      {"[Package]\nversion: 1\n", "Error in control file 'control': Section 'Product' not found"},
      {"[Product]\ntype: localboot\nversion: 1\n", "Error in control file 'control': Product id is required"},
      {"[Product]\n\n", "Parse error in line '2': no option / bad option defined"},
      {"[Package]\ndepends: (1.0)\n" + product, "Bad package dependency '(1.0)' in control file"},
      {"[Package]\ndepends: tool (~1)\n" + product, "Bad version string '~1' in package dependency"},
      {product + "[ProductDependency]\naction: setup\nrequiredProduct: x\n",
       "Dependency <ProductDependency(productId='t', productVersion='1', packageVersion='1', productAction='setup', "
       "requiredProductId='x')> defines neither requiredAction nor requiredInstallationStatus"},
      {product + "[ProductProperty]\ntype: number\n", "Unknown product property type: 'number'"},
      {product + "productClasses: {\"a\": 1}\n", "Bad list value in control file: {\"a\": 1}"},
      {"[Product]\ntype: desktop\nid: t\nversion: 1\n", "Unknown product type: 'desktop'"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::error_text_of([&] { read_legacy(c.text); }), c.error) << c.text;

  LegacyControlFile empty;
  EXPECT_EQ(testing::error_text_of([&] { empty.control_text(); }), "No product to generate control file for.");
}

TEST(ControlLegacy, ProductReadFromTomlWrites) {
  kelm::testing::TempDir dir;
  // Gives only a few keys, so the writer has to cope with a product without a name and a property
  // without a default.
  testing::write_text(dir / "control.toml",
                      "[Package]\nversion = \"1\"\n[Product]\ntype = \"localboot\"\nid = \"t\"\nversion = \"1\"\n"
                      "[[ProductProperty]]\ntype = \"bool\"\nname = \"flag\"\n");
  LegacyControlFile file;
  file.data = parse_control_toml(dir / "control.toml");
  const std::string text = file.control_text();
  // Can only match the product's line, since the property is written with the name "flag".
  EXPECT_NE(text.find("name: \n"), std::string::npos);
  EXPECT_NE(text.find("licenseRequired: False\n"), std::string::npos);
  LegacyControlFile again = read_legacy(text);
  // A bool property without a default reads back with an empty list, not with false.
  EXPECT_EQ(again.data.product_properties[0]->get("defaultValues"), Value(List{}));
}

// Further advice lines go on continuation lines: written raw, a line such as "version: 9" would be
// read back as a key of the product. Any other value with a line break is refused before the
// file is touched.
TEST(ControlLegacy, LineBreaksInValues) {
  LegacyControlFile file = read_legacy(kLegacySample);
  file.data.product->set("advice", Value("first\nversion: 9\nthird"));
  const std::string text = file.control_text();
  // The last part of the pattern pins the product's real version key right after the advice, at
  // the start of its line, while the advice line "version: 9" is indented.
  EXPECT_NE(text.find("advice: first\n version: 9\n third\nversion: "), std::string::npos) << text;
  LegacyControlFile again = read_legacy(text);
  EXPECT_EQ(again.data.product->get("advice"), Value("first\nversion: 9\nthird"));
  EXPECT_EQ(again.data.product->get("productVersion"), file.data.product->get("productVersion"));

  kelm::testing::TempDir dir;
  // Known content that has to survive each failed write, showing that the text is complete before
  // the file is opened.
  testing::write_text(dir / "control", "before");
  // These names are spelled alike as object field and as key in the file, so the expected message
  // can be built from them.
  for (const char* field : {"name", "setupScript", "userLoginScript"}) {
    // Read afresh in each round, so that a bad value from the round before cannot cause the error.
    LegacyControlFile broken = read_legacy(kLegacySample);
    broken.data.product->set(field, Value("a\nversion: 9"));
    EXPECT_EQ(testing::error_text_of([&] { broken.generate_control_file(dir / "control"); }),
              std::string("Line break in the value of '") + field + "'");
    EXPECT_EQ(testing::read_text(dir / "control"), "before");
  }
}

// A description or advice line that reads like a section header stays text of its key: it gets a
// backslash in front, which the reader takes away again.
TEST(ControlLegacy, LinesLikeSectionHeadersStayText) {
  // Blanks at the start of a further line, and at the end of the text, do not come back.
  struct Case {
    std::string text;
    std::string written;
    std::string read;
  };
  // The backslash is added only where a line would read as a header, or already is one behind a
  // backslash: "\[Changelog]" gets a second one, so that taking one away restores it. "\x
  // [Windows]" and "[a]b]" are no headers and stay as they are. In the second case the leading
  // blanks are lost on writing, the trailing ones only on reading.
  const std::vector<Case> cases = {
      {"first\n[Product]\nlast", "\n \\[Product]\n", "first\n[Product]\nlast"},
      {"first\n  [ProductProperty]  ", "\n \\[ProductProperty]  \n", "first\n[ProductProperty]"},
      {"first\n\\[Changelog]", "\n \\\\[Changelog]\n", "first\n\\[Changelog]"},
      {"first\n\\x [Windows]", "\n \\x [Windows]\n", "first\n\\x [Windows]"},
      {"first\n[a]b]", "\n [a]b]\n", "first\n[a]b]"},
  };
  for (const Case& c : cases) {
    LegacyControlFile file = read_legacy(kLegacySample);
    file.data.product->set("description", Value(c.text));
    file.data.product->set("advice", Value(c.text));
    file.data.product_properties[0]->set("description", Value(c.text));
    const std::string text = file.control_text();
    EXPECT_NE(text.find("description: first" + c.written), std::string::npos) << text;
    LegacyControlFile again = read_legacy(text);
    const Value kept(c.read);
    EXPECT_EQ(again.data.product->get("description"), kept) << text;
    EXPECT_EQ(again.data.product->get("advice"), kept) << text;
    // An unescaped "[ProductProperty]" line would open another record and change this count.
    ASSERT_EQ(again.data.product_properties.size(), 2u) << text;
    EXPECT_EQ(again.data.product_properties[0]->get("description"), kept) << text;
    EXPECT_EQ(again.data.product->get("productVersion"), Value("1.0"));
  }
}

// A plain property holds values as a text property does: it is written and read back as one.
TEST(ControlLegacy, PlainPropertyIsWrittenAsATextProperty) {
  LegacyControlFile file = read_legacy(kLegacySample);
  // Replaces both properties of the sample with one of the base type, which has no type word of
  // its own in the file.
  file.data.product_properties = {std::make_shared<objects::BaseObject>(objects::make_object(
      "ProductProperty", {{"productId", "sample"}, {"productVersion", "1.0"}, {"packageVersion", "2"},
                          {"propertyId", "lang"}, {"possibleValues", List{"de", "en"}}, {"editable", false},
                          {"multiValue", true}, {"defaultValues", List{"de", "en"}}}))};
  const std::string text = file.control_text();
  EXPECT_NE(text.find("[ProductProperty]\ntype: unicode\nname: lang\nmultivalue: True\neditable: False\n"),
            std::string::npos)
      << text;
  LegacyControlFile again = read_legacy(text);
  ASSERT_EQ(again.data.product_properties.size(), 1u);
  const auto& property = *again.data.product_properties[0];
  // The type does not survive the round trip, so the fields are compared one by one instead of the
  // whole hash.
  EXPECT_EQ(property.getType(), "UnicodeProductProperty");
  EXPECT_EQ(property.get("possibleValues"), Value(List{"de", "en"}));
  EXPECT_EQ(property.get("defaultValues"), Value(List{"de", "en"}));
  EXPECT_EQ(property.get("multiValue"), Value(true));
}

}  // namespace
}  // namespace kelm::package
