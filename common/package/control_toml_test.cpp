/*
 * Checks reading and writing of control files: a stored file must come back byte for byte,
 * left-out keys must give the expected defaults, the changelog must land in its own file, and
 * errors must carry exact messages. Several tests put text into a temporary directory, parse it
 * and compare single fields. The string test works on text in memory and then has Python parse the
 * same documents, so that a mistake shared by our reader and writer still shows.
 */
#include "common/package/control_toml.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/config/toml_document.hpp"
#include "common/exceptions/errors.hpp"
#include "common/system/execute.hpp"
#include "common/types/json.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/package/package_test_util.hpp"

namespace kelm::package {
namespace {

using kelm::testing::TempDir;
using testing::read_text;
using testing::write_text;
using types::List;
using types::Value;

// The environment variable wins if set. Otherwise testdata is looked for beside this file through
// __FILE__, which works only while that compiled-in path still leads to the sources.
std::filesystem::path control_testdata(const std::string& name) {
  const char* source = std::getenv("VOZARERID_SOURCE_DIR");
  std::filesystem::path root = source != nullptr ? std::filesystem::path(source) / "common/package"
                                                 : std::filesystem::path(__FILE__).parent_path();
  return root / "testdata" / name;
}


// Holds just the keys the parser requires. It ends inside the Product table, so a plain key
// appended to it becomes a product key, while properties and dependencies need their own header
// line.
const char* kMinimal = R"([Package]
version = "1"

[Product]
type = "localboot"
id = "tool"
version = "1.0"
)";

TEST(ControlToml, GoldenFileReadsAndWritesBackTheSame) {
  TempDir dir;
  const std::string golden = read_text(control_testdata("control.toml"));
  ASSERT_FALSE(golden.empty()) << control_testdata("control.toml");
  write_text(dir / "control.toml", golden);
  ControlFileData data = parse_control_toml(dir / "control.toml");
  const auto& product = *data.product;
  EXPECT_EQ(product.getType(), "NetbootProduct");
  EXPECT_EQ(product.get("description"), Value("First line\nsecond line with a \\ and \\ backslashes"));
  EXPECT_EQ(product.get("advice"), Value("Mind \"this\"."));
  EXPECT_EQ(product.get("pxeConfigTemplate"), Value("menu \\ entry \"x\""));
  EXPECT_EQ(product.get("priority"), Value(-10));
  EXPECT_EQ(product.get("packageVersion"), Value("3"));
  // The second entry has no version, so it gets no condition either, not the `=` that a version
  // alone would bring.
  EXPECT_EQ(data.package_dependencies,
            (std::vector<PackageDependency>{{"base", "1.0-2", ">="}, {"other", std::nullopt, std::nullopt}}));
  ASSERT_EQ(data.product_properties.size(), 2u);
  EXPECT_EQ(data.product_properties[0]->get("editable"), Value(false));
  EXPECT_EQ(data.product_properties[1]->get("defaultValues"), Value(List{true}));
  ASSERT_EQ(data.product_dependencies.size(), 1u);
  EXPECT_EQ(data.product_dependencies[0]->get("requiredInstallationStatus"), Value("installed"));
  // The writer puts no product version into dependency tables; this one was copied in from the
  // product while reading.
  EXPECT_EQ(data.product_dependencies[0]->get("productVersion"), Value("1.2.0"));

  // Compares byte for byte, so the stored file must follow the writer's layout exactly: key order,
  // tabs in lists and escaping. A change to any of these in the writer needs the same change in
  // the file.
  EXPECT_EQ(control_toml_text(data), golden);
  EXPECT_FALSE(std::filesystem::exists(dir / "changelog.txt"));  // the product has no changelog
}

TEST(ControlToml, DefaultsAndNulls) {
  TempDir dir;
  // Three properties for three paths: no type and no values, values without `editable`, and a bool
  // without a default.
  write_text(dir / "control.toml", std::string(kMinimal) + R"(
[[ProductProperty]]
name = "plain"

[[ProductProperty]]
name = "choice"
values = ["a", "b"]
default = ["a", "b"]

[[ProductProperty]]
type = "bool"
name = "flag"
)");
  ControlFileData data = parse_control_toml(dir / "control.toml");
  const auto& product = *data.product;
  EXPECT_EQ(product.getType(), "LocalbootProduct");
  // Absent keys must stay null instead of turning into 0, false or an empty list, or the writer
  // would put them out later.
  for (const char* field : {"name", "licenseRequired", "priority", "productClassIds", "changelog"}) {
    EXPECT_TRUE(product.get(field).is_null()) << field;
  }
  const auto& plain = *data.product_properties[0];
  EXPECT_EQ(plain.getType(), "UnicodeProductProperty");
  EXPECT_EQ(plain.get("editable"), Value(true));
  const auto& choice = *data.product_properties[1];
  EXPECT_EQ(choice.get("editable"), Value(false));
  // The text gives no `multivalue`, and reading starts from false; the two default values make it
  // true.
  EXPECT_EQ(choice.get("multiValue"), Value(true));
  EXPECT_EQ(data.product_properties[2]->get("defaultValues"), Value(List{}));

  const std::string text = control_toml_text(data);
  // Cut before the first property, because the property tables have a `name` key of their own that
  // would upset the search below.
  const std::string product_text = text.substr(0, text.find("[[ProductProperty]]"));
  EXPECT_NE(product_text.find("type = \"LocalbootProduct\""), std::string::npos);
  for (const char* key : {"\nname =", "licenseRequired", "priority", "productClasses"}) {
    EXPECT_EQ(product_text.find(key), std::string::npos) << key;
  }
  write_text(dir / "again.toml", text);
  ControlFileData again = parse_control_toml(dir / "again.toml");
  EXPECT_EQ(again.product->getType(), "LocalbootProduct");
  ASSERT_EQ(again.product_properties.size(), 3u);
  // The second reading meets full type names and written-out defaults where the first met short or
  // missing ones, and both must give equal properties.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again.product_properties[i]->to_hash(), data.product_properties[i]->to_hash()) << i;
  }
}

TEST(ControlToml, ChangelogGoesToItsOwnFile) {
  TempDir dir;
  // TOML drops the line feed right after the opening delimiter, so the value starts with the two
  // spaces before `tool`.
  write_text(dir / "control.toml", std::string(kMinimal) + "\n[changelog]\nchangelog = \"\"\"\n  tool (1.0-1)\n  * first\n\n\"\"\"\n");
  ControlFileData data = parse_control_toml(dir / "control.toml");
  EXPECT_EQ(data.changelog, "  tool (1.0-1)\n  * first\n\n");
  EXPECT_EQ(data.product->get("changelog"), Value("  tool (1.0-1)\n  * first\n\n"));
  std::filesystem::create_directories(dir / "out");
  generate_control_toml(dir / "out/control.toml", data);
  // Only the outer ends are trimmed: the two spaces before the star on the second line stay.
  EXPECT_EQ(read_text(dir / "out/changelog.txt"), "tool (1.0-1)\n  * first");
  EXPECT_EQ(read_text(dir / "out/control.toml").find("changelog"), std::string::npos);
}

// Long texts must read back exactly, by our reader and by another one (Python's tomllib), also
// with runs of backslashes next to quotation marks, escapes and line ends.
TEST(ControlToml, MultilineStringsReadBackUnchanged) {
  struct Case {
    std::string text;
    std::string written;  // empty: only the read-back is checked
  };
  // The raw strings show the written form with its delimiters, so text ending in one quotation
  // mark shows four at the end. The NUL case passes its length, 15, because a plain literal would
  // end at the NUL. The literal with \xC3\x9F is split so that the `e` after it isn't read as
  // another hex digit.
  const std::vector<Case> cases = {
      {"plain text", R"("""plain text""")"},
      {"", R"("""""")"},
      {"a\\b", R"("""a\\b""")"},
      {"C:\\dir\\file", R"("""C:\\dir\\file""")"},
      {"ends with \\", R"("""ends with \\""")"},
      {"a\\\\b", R"("""a\\\\b""")"},
      {"a\\\\\\b", R"("""a\\\\\\b""")"},
      {"a\\\\\\\\b", ""},
      {"a\\\\\\\\\\b", ""},
      {"\\\\\\", ""},
      {"\\\\\\n and \\\\\\\" and \\\\\\\\\\u0041", ""},
      {"ends with three \\\\\\", ""},
      {"two \\\\ backslashes and \"q\"", R"("""two \\\\ backslashes and "q"""")"},
      {"two\nlines", "\"\"\"two\nlines\"\"\""},
      {"say \"hi\"", R"("""say "hi"""")"},
      {"ends with \"", R"("""ends with """")"},
      {"\"", ""},
      {"\"\"", ""},
      {"say \"\"\"hi\"\"\"", R"("""say ""\"hi""\"""")"},
      {"a \"\"\" b", R"("""a ""\" b""")"},
      {"\\\"\"\"\"\"", ""},
      {"tab\there", "\"\"\"tab\there\"\"\""},
      {"bell \x07 and del \x7f", R"("""bell \u0007 and del \u007F""")"},
      {std::string("nul \0 and esc \x1b", 15), ""},
      {"\nleading line feed", R"("""\nleading line feed""")"},
      {"lone \r carriage return", ""},
      {"windows\r\nline", "\"\"\"windows\\r\nline\"\"\""},
      {"back\\\nslash before line end", ""},
      {"gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x93\xA6 \\ \xE6\x97\xA5\xE6\x9C\xAC", ""},
  };
  TempDir dir;
  std::vector<std::string> documents;
  List texts;
  for (const auto& c : cases) {
    const std::string written = multiline_string(c.text);
    if (!c.written.empty()) {
      EXPECT_EQ(written, c.written) << c.text;
    }
    // Through the whole writer: the product's description and a property's.
    ControlFileData data = parse_control_toml_text(std::string(kMinimal) + "[[ProductProperty]]\nname = \"p\"\n",
                                                   "control.toml");
    // Set on the objects after parsing, so the text reaches the writer without having gone through
    // TOML first.
    data.product->set("description", Value(c.text));
    data.product_properties[0]->set("description", Value(c.text));
    documents.push_back(control_toml_text(data));
    ControlFileData again = parse_control_toml_text(documents.back(), "control.toml");
    // An empty description of the product is left out.
    EXPECT_EQ(again.product->get("description"), c.text.empty() ? Value() : Value(c.text)) << documents.back();
    EXPECT_EQ(again.product_properties[0]->get("description"), Value(c.text)) << documents.back();
    if (!c.text.empty()) texts.emplace_back(c.text);  // an empty description is left out
  }
  // Stands after the loop so that the checks with our own reader have run even where Python is
  // missing.
  SKIP_WITHOUT_PROGRAM("python3");
  const auto output = system::execute(
      [&] {
        // Each document goes in as one argument. That works for the NUL case too, because the
        // writer escapes control characters and leaves no raw NUL to cut the argument short.
        std::vector<std::string> command = {
            "python3", "-c",
            "import json, sys, tomllib\n"
            "docs = [tomllib.loads(d) for d in sys.argv[1:]]\n"
            "for d in docs: assert d['ProductProperty'][0]['description'] == d['Product'].get('description', '')\n"
            "print(json.dumps([d['Product']['description'] for d in docs if 'description' in d['Product']]))"};
        command.insert(command.end(), documents.begin(), documents.end());
        return command;
      }());
  EXPECT_EQ(types::json_decode(output.standard_output), Value(texts));
}

TEST(ControlToml, PackageDependencies) {
  // A single table is taken without a list around it, and a version without a condition gets `=`.
  EXPECT_EQ(create_package_dependencies(Value(types::Map{{"package", "a"}, {"version", "1.0"}})),
            (std::vector<PackageDependency>{{"a", "1.0", "="}}));
  // A condition without a version is dropped, not refused.
  EXPECT_EQ(create_package_dependencies(Value(List{types::Map{{"package", "a"}, {"condition", ">="}}})),
            (std::vector<PackageDependency>{{"a", std::nullopt, std::nullopt}}));
  EXPECT_EQ(testing::error_text_of([] { create_package_dependencies(Value(List{types::Map{{"version", "1"}}})); }),
            "No package given: {'version': '1'}");
  EXPECT_EQ(testing::error_text_of([] {
              create_package_dependencies(
                  Value(List{types::Map{{"package", "a"}, {"version", "1"}, {"condition", "=>"}}}));
            }),
            "Bad condition string '=>' in package dependency");
}

TEST(ControlToml, ReadingErrors) {
  TempDir dir;
  const std::string path = (dir / "control.toml").string();
  struct Case {
    std::string text;
    std::string error;
  };
  // The order of the checks shows here: the third document also lacks a type and the Package
  // table, yet the empty id is reported. The path stands in the messages of
  // parse_control_toml_text itself, not in those of the create functions it calls.
  const std::vector<Case> cases = {
      {"[Package]\nversion = \"1\"\n", "Error in control file '" + path + "': Section 'Product' not found"},
      {"[Product]\nid = \"x\"\ntype = \"localboot\"\n", "Error in control file '" + path + "': Product version is required"},
      {"[Product]\nid = \"\"\nversion = \"1\"\n", "Error in control file '" + path + "': Product id is required"},
      {"[Product]\nid = \"x\"\nversion = \"1\"\ntype = \"localboot\"\n",
       "Error in control file '" + path + "': Section 'Package' not found"},
      {"[Package]\nversion = \"1\"\n[Product]\nid = \"x\"\nversion = \"1\"\ntype = \"other\"\n",
       "Invalid product type 'other'"},
      {std::string(kMinimal) + "[[ProductDependency]]\nrequiredProduct = \"y\"\naction = \"setup\"\n",
       "Dependency <ProductDependency(productId='tool', productVersion='1.0', packageVersion='1', productAction='setup', "
       "requiredProductId='y')> defines neither requiredAction nor requiredInstallationStatus"},
      {std::string(kMinimal) + "[[ProductDependency]]\nrequiredProduct = \"y\"\n",
       "Missing key 'action' in table 'ProductDependency'"},
      {std::string(kMinimal) + "[[ProductProperty]]\ntype = \"int\"\n",
       "Error in control file: unknown product property type 'int'"},
      {"[Package]\n[Product]\nid = \"x\"\nversion = \"1\"\ntype = \"localboot\"\n",
       "Missing key 'version' in table 'Package'"},
  };
  for (const auto& c : cases) {
    write_text(dir / "control.toml", c.text);
    EXPECT_EQ(testing::error_text_of([&] { parse_control_toml(path); }), c.error) << c.text;
  }
  // For these only the presence of an error is checked, not its wording: a template on a localboot
  // product, an unknown product key, a login script on a netboot product and an unclosed table
  // header.
  for (const std::string& text : std::vector<std::string>{
           std::string(kMinimal) + "pxeConfigTemplate = \"x\"\n", std::string(kMinimal) + "misspelt = 1\n",
        "[Package]\nversion = \"1\"\n[Product]\nid = \"x\"\nversion = \"1\"\ntype = \"netboot\"\nuserLoginScript = \"a\"\n",
        std::string("[Package\n")}) {
    write_text(dir / "control.toml", text);
    EXPECT_NE(testing::error_text_of([&] { parse_control_toml(path); }), "<no error>") << text;
  }
}

}  // namespace
}  // namespace kelm::package
