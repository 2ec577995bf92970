/*
 * Turns the text of a control file into product objects and such objects back into text. Reading
 * parses the document into plain maps, checks the required sections and product keys, and builds
 * the product first, because its id and two versions are then copied into each dependency and
 * property. Writing appends package, product, properties and dependencies to one string in that
 * order. Some TOML keys differ from the object's field names, so renaming a key in a write
 * function needs the same change in the matching create function.
 */
#include "common/package/control_toml.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/config/toml_document.hpp"
#include "common/exceptions/errors.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"
#include "common/utils/text.hpp"

namespace kelm::package {
namespace fs = std::filesystem;
using types::List;
using types::Map;
using types::Value;

namespace {

// Gives null both for a missing name and for a value that is not a table. The pointer leads into
// the document and is good only while that lives.
const Map* table_of(const Map& document, std::string_view name) {
  const Value* table = document.find(name);
  return table != nullptr && table->is_map() ? &table->as_map() : nullptr;
}

// The static null gives the reference a target when the key is missing, so callers can't tell a
// missing key from a null value. Otherwise the reference leads into the table, which must outlive
// it.
const Value& member_or_null(const Map& table, std::string_view key) {
  static const Value null;
  const Value* value = table.find(key);
  return value != nullptr ? *value : null;
}

std::string text_or_empty(const Value& value) { return value.is_null() ? std::string() : types::forceString(value); }

std::string required_text(const Map& table, std::string_view key, std::string_view table_name) {
  const Value* value = table.find(key);
  if (value == nullptr) throw exceptions::ValueError(fmt::format("Missing key '{}' in table '{}'", key, table_name));
  return types::forceString(*value);
}

// Takes an unsigned char because UTF-8 bytes from 0x80 up would be negative in a signed char and
// count as control characters. Carriage return is left out here, so both callers test for it
// themselves.
bool is_toml_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F; }

// Whether the text can go between the delimiters with only its backslashes doubled: it must not
// hold '"""', a control character or a carriage return (readers may turn CR LF into LF), nor
// start with a line feed (TOML drops a line break right after the opening delimiter). A run of
// backslashes is escaped in full too, so that it reads back as the same run.
bool needs_escaping(std::string_view text) {
  if (text.find("\"\"\"") != std::string_view::npos || text.find("\\\\") != std::string_view::npos) return true;
  if (text.starts_with('\n')) return true;
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == '\r' || is_toml_control(static_cast<unsigned char>(c)); });
}

std::string multiline_delimited(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 6);
  out += "\"\"\"";
  out += body;
  out += "\"\"\"";
  return out;
}

// A multi-line basic string escaped by the TOML rules: backslashes, every third quotation mark in
// a row, carriage returns, other control characters and a leading line feed.
std::string toml_multiline_escaped(std::string_view text) {
  std::string body;
  body.reserve(text.size() + 8);
  int quotes_in_row = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Counts quotation marks since the last other character or the last escaped one. Six in a row
    // become ""\"""\", so three never stand together unescaped, and at most two can come right
    // before the closing delimiter, which TOML permits.
    quotes_in_row = c == '"' ? quotes_in_row + 1 : 0;
    if (c == '\\' || (c == '"' && quotes_in_row == 3)) {
      body += '\\';
      body += static_cast<char>(c);
      if (c == '"') quotes_in_row = 0;
    } else if (c == '\n' && i == 0) {
      body += "\\n";
    } else if (c == '\r') {
      body += "\\r";
    } else if (is_toml_control(c)) {
      body += fmt::format("\\u{:04X}", c);
    } else {
      body += static_cast<char>(c);
    }
  }
  return multiline_delimited(body);
}

// The value text goes in as it stands, so it must already be valid TOML, from toml_value_text or
// one of the multi-line helpers.
void add_key(std::string& out, std::string_view key, const std::string& value_text) {
  out += config::toml_key_text(key);
  out += " = ";
  out += value_text;
  out += '\n';
}

// TOML has no null, so a null value is expressed by leaving the key out. An empty string or list
// is not null and is still written.
void add_value(std::string& out, std::string_view key, const Value& value) {
  if (!value.is_null()) add_key(out, key, config::toml_value_text(value));
}

void write_package(std::string& out, const ControlFileData& data) {
  out += "[Package]\n";
  add_value(out, "version", data.product->get("packageVersion"));
  if (data.package_dependencies.empty()) {
    out += "depends = []\n";
  } else {
    // One entry to a line, each followed by a comma; TOML allows one after the last element, so
    // the last line needs no special case.
    out += "depends = [\n";
    for (const auto& dependency : data.package_dependencies) {
      Map entry;
      if (!dependency.package.empty()) entry.insert_or_assign("package", dependency.package);
      if (dependency.version && !dependency.version->empty()) entry.insert_or_assign("version", *dependency.version);
      if (dependency.condition && !dependency.condition->empty()) {
        entry.insert_or_assign("condition", *dependency.condition);
      }
      out += "\t" + config::toml_value_text(Value(std::move(entry))) + ",\n";
    }
    out += "]\n";
  }
}

void write_product(std::string& out, const objects::BaseObject& product) {
  out += "\n[Product]\n";
  add_key(out, "type", config::toml_value_text(Value(product.getType())));
  auto field = [&](std::string_view name) -> const Value& { return product.get(name); };
  // Drops the key for an empty string as well as for null, which add_value does not. After writing
  // and reading back, an empty description is therefore null.
  auto text_unless_empty = [&](std::string_view key, std::string_view name, bool multiline) {
    const Value& value = field(name);
    if (value.is_null() || (value.is_string() && value.as_string().empty())) return;
    add_key(out, key, multiline ? multiline_string(types::forceString(value)) : config::toml_value_text(value));
  };
  add_value(out, "id", field("id"));
  add_value(out, "name", field("name"));
  text_unless_empty("description", "description", true);
  text_unless_empty("advice", "advice", true);
  // The object's field is productVersion, and productClasses below stands for productClassIds;
  // create_product maps both names back.
  add_value(out, "version", field("productVersion"));
  add_value(out, "priority", field("priority"));
  add_value(out, "licenseRequired", field("licenseRequired"));
  add_value(out, "productClasses", field("productClassIds"));
  for (const char* script :
       {"setupScript", "uninstallScript", "updateScript", "alwaysScript", "onceScript", "customScript"}) {
    text_unless_empty(script, script, false);
  }
  // hasField comes first because not every product type has this field; a netboot product that
  // sets it is refused on reading.
  if (product.hasField("userLoginScript")) text_unless_empty("userLoginScript", "userLoginScript", false);
  // Goes into the Product table, not into a `windows` table. create_product reads it back through
  // the loop that copies keys under their own names.
  add_value(out, "windowsSoftwareIds", field("windowsSoftwareIds"));
  if (product.getType() == "NetbootProduct") {
    const Value& pxe = field("pxeConfigTemplate");
    if (!pxe.is_null()) add_key(out, "pxeConfigTemplate", toml_multiline_escaped(types::forceString(pxe)));
  }
}

void write_property(std::string& out, const objects::BaseObject& property) {
  out += "\n[[ProductProperty]]\n";
  add_key(out, "type", config::toml_value_text(Value(property.getType())));
  add_value(out, "name", property.get("propertyId"));
  // Written even when empty, unlike the product's description, so it reads back as an empty
  // string.
  add_key(out, "description", multiline_string(types::forceString(property.get("description"))));
  add_value(out, "default", property.get("defaultValues"));
  if (property.getType() == "UnicodeProductProperty") {
    const Value& values = property.get("possibleValues");
    if (!values.is_null()) {
      if (values.as_list().empty()) {
        out += "values = []\n";
      } else {
        out += "values = [\n";
        for (const auto& value : values.as_list()) out += "\t" + config::toml_value_text(value) + ",\n";
        out += "]\n";
      }
    }
    add_value(out, "multivalue", property.get("multiValue"));
    // Written out whenever it is set, because the default on reading depends on whether there are
    // values.
    add_value(out, "editable", property.get("editable"));
  }
}

void write_dependency(std::string& out, const objects::BaseObject& dependency) {
  out += "\n[[ProductDependency]]\n";
  // Each pair holds the TOML key, then the object's field. The product's own id and versions are
  // not written, since reading takes them from the Product and Package tables.
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"requiredProduct", "requiredProductId"},
      {"requiredProductVersion", "requiredProductVersion"},
      {"requiredPackageVersion", "requiredPackageVersion"},
      {"action", "productAction"},
      {"requirementType", "requirementType"},
      {"requiredAction", "requiredAction"},
      {"requiredStatus", "requiredInstallationStatus"},
  };
  for (const auto& [key, name] : kKeys) add_value(out, key, dependency.get(name));
}

std::string trimmed(std::string_view text) { return std::string(utils::trim(text)); }
}  // namespace

objects::ObjectPtr create_product(const Map& document) {
  // Dereferenced without a test, so the document must hold a Product table;
  // parse_control_toml_text makes sure of that before calling.
  const Map& product_table = *table_of(document, "Product");
  const Map* package_table = table_of(document, "Package");
  Map arguments;
  arguments.insert_or_assign("id", member_or_null(product_table, "id"));
  arguments.insert_or_assign("productVersion", member_or_null(product_table, "version"));
  // Without a Package table the version is null, but a Package table that lacks a version throws.
  arguments.insert_or_assign("packageVersion",
                             package_table != nullptr ? Value(required_text(*package_table, "version", "Package"))
                                                      : Value());
  // Copies the other keys under their own names, so a new product field needs no line here and an
  // unknown key reaches construct, which refuses it. Of the skipped keys, version becomes
  // productVersion and type picks the class; productClassIds and changelog are ignored when they
  // stand in this table.
  for (const auto& [key, value] : product_table) {
    if (key == "type" || key == "id" || key == "version" || key == "productClasses" || key == "productClassIds" ||
        key == "changelog") {
      continue;
    }
    arguments.insert_or_assign(key, value);
  }
  // Runs after the loop, so a filled `windows` table replaces windowsSoftwareIds from the Product
  // table. If it has other keys but no softwareids, the list is empty, not null.
  if (const Map* windows = table_of(document, "windows"); windows != nullptr && !windows->empty()) {
    const Value* ids = windows->find("softwareids");
    arguments.insert_or_assign("windowsSoftwareIds", ids != nullptr ? *ids : Value(List{}));
  }
  if (const Value* classes = product_table.find("productClasses"); classes != nullptr && !classes->is_null()) {
    arguments.insert_or_assign("productClassIds", *classes);
  }
  if (const Map* changelog = table_of(document, "changelog")) {
    if (const Value* text = changelog->find("changelog"); text != nullptr && !text->is_null()) {
      arguments.insert_or_assign("changelog", *text);
    }
  }
  const std::string type = text_or_empty(member_or_null(product_table, "type"));
  std::string_view class_name;
  // Accepts short names and full class names; the full ones are what write_product puts out. The
  // comparison is exact, so `Localboot` throws.
  if (type == "localboot" || type == "LocalbootProduct") {
    class_name = "LocalbootProduct";
  } else if (type == "netboot" || type == "NetbootProduct") {
    class_name = "NetbootProduct";
  } else {
    throw exceptions::ValueError(fmt::format("Invalid product type '{}'", type));
  }
  return std::make_shared<objects::BaseObject>(objects::get_object_type(class_name).construct(arguments));
}

std::vector<PackageDependency> create_package_dependencies(const Value& depends) {
  // A single table counts as a list of one, and null, as when `depends` is missing, as an empty
  // list.
  List entries;
  if (depends.is_map()) {
    entries.push_back(depends);
  } else if (depends.is_list()) {
    entries = depends.as_list();
  } else if (!depends.is_null()) {
    throw exceptions::ValueError("Bad package dependencies: " + types::repr(depends));
  }
  std::vector<PackageDependency> dependencies;
  for (const auto& entry : entries) {
    const Map map = types::forceDict(entry);
    const Value& package = member_or_null(map, "package");
    if (!package.truthy()) throw exceptions::ValueError("No package given: " + types::repr(entry));
    PackageDependency dependency{.package = types::forceString(package)};
    const Value& version = member_or_null(map, "version");
    // A condition counts only together with a version. Package a with version 1.0 alone gets the
    // condition `=`, while a with `>=` and no version ends up with neither.
    if (version.truthy()) {
      dependency.version = types::forceString(version);
      const Value& condition = member_or_null(map, "condition");
      dependency.condition = condition.truthy() ? types::forceString(condition) : "=";
      if (!is_package_condition(*dependency.condition)) {
        throw exceptions::ValueError(
            fmt::format("Bad condition string '{}' in package dependency", *dependency.condition));
      }
    }
    dependencies.push_back(std::move(dependency));
  }
  return dependencies;
}

objects::ObjectList create_product_dependencies(const std::string& product_id, const std::string& product_version,
                                                const std::string& package_version, const List& tables) {
  static constexpr std::pair<std::string_view, std::string_view> kOptional[] = {
      {"requiredProductVersion", "requiredProductVersion"},
      {"requiredPackageVersion", "requiredPackageVersion"},
      {"requiredAction", "requiredAction"},
      {"requiredStatus", "requiredInstallationStatus"},
      {"requirementType", "requirementType"},
  };
  objects::ObjectList dependencies;
  for (const auto& table_value : tables) {
    const Map table = types::forceDict(table_value);
    Map arguments{{"productId", product_id}, {"productVersion", product_version}, {"packageVersion", package_version}};
    arguments.insert_or_assign("productAction", required_text(table, "action", "ProductDependency"));
    arguments.insert_or_assign("requiredProductId", required_text(table, "requiredProduct", "ProductDependency"));
    for (const auto& [key, name] : kOptional) {
      if (const Value* value = table.find(key); value != nullptr) arguments.insert_or_assign(std::string(name), *value);
    }
    auto dependency =
        std::make_shared<objects::BaseObject>(objects::get_object_type("ProductDependency").construct(arguments));
    // Needs the finished object: it throws when neither requiredAction nor
    // requiredInstallationStatus is set, and then no list is returned at all.
    check_dependency_requires_something(*dependency);
    dependencies.push_back(std::move(dependency));
  }
  return dependencies;
}

objects::ObjectList create_product_properties(const std::string& product_id, const std::string& product_version,
                                              const std::string& package_version, const List& tables) {
  objects::ObjectList properties;
  for (const auto& table_value : tables) {
    const Map table = types::forceDict(table_value);
    const std::string type = text_or_empty(member_or_null(table, "type"));
    // Lower case serves the comparison only; the error message shows the type as it was written. A
    // property without a type is a Unicode one.
    const std::string kind = types::lower_text(type);
    Map arguments{{"productId", product_id},
                  {"productVersion", product_version},
                  {"packageVersion", package_version},
                  {"propertyId", table.contains("name") ? table.at("name") : Value("")},
                  {"description", table.contains("description") ? table.at("description") : Value("")}};
    std::string_view class_name;
    if (kind.empty() || kind == "unicode" || kind == "unicodeproductproperty") {
      class_name = "UnicodeProductProperty";
      const Value values = table.contains("values") ? table.at("values") : Value(List{});
      arguments.insert_or_assign("possibleValues", values);
      arguments.insert_or_assign("defaultValues", table.contains("default") ? table.at("default") : Value(List{}));
      // The default follows from the values: none gives true, ["a", "b"] gives false.
      arguments.insert_or_assign("editable", table.contains("editable") ? table.at("editable") : Value(!values.truthy()));
      // False is only a starting value: with the default ["a", "b"] the finished property has
      // multiValue true.
      arguments.insert_or_assign("multiValue", table.contains("multivalue") ? table.at("multivalue") : Value(false));
    } else if (kind == "bool" || kind == "boolproductproperty") {
      class_name = "BoolProductProperty";
      arguments.insert_or_assign("defaultValues", table.contains("default") ? table.at("default") : Value(List{}));
    } else {
      throw exceptions::ValueError(fmt::format("Error in control file: unknown product property type '{}'", type));
    }
    auto property = std::make_shared<objects::BaseObject>(objects::get_object_type(class_name).construct(arguments));
    property->setDefaults();
    properties.push_back(std::move(property));
  }
  return properties;
}

ControlFileData parse_control_toml(const fs::path& path) { return parse_control_toml_text(read_control_text(path), path); }

ControlFileData parse_control_toml_text(std::string text, const fs::path& path) {
  const Map document = config::TomlDocument(std::move(text), path.string()).to_map();
  ControlFileData data;
  // The changelog is kept twice: here as text and, through create_product, on the product.
  if (const Map* changelog = table_of(document, "changelog")) {
    const Value& text = member_or_null(*changelog, "changelog");
    if (!text.is_null()) data.changelog = types::forceString(text);
  }
  const Map* product = table_of(document, "Product");
  if (product == nullptr) {
    throw exceptions::ValueError(fmt::format("Error in control file '{}': Section 'Product' not found", path.string()));
  }
  // Tested in this order, so the first one missing is named. An empty string is not truthy and
  // counts as missing.
  for (const char* key : {"id", "version", "type"}) {
    if (!member_or_null(*product, key).truthy()) {
      throw exceptions::ValueError(fmt::format("Error in control file '{}': Product {} is required", path.string(), key));
    }
  }
  const Map* package = table_of(document, "Package");
  if (package == nullptr) {
    throw exceptions::ValueError(fmt::format("Error in control file '{}': Section 'Package' not found", path.string()));
  }
  data.product = create_product(document);
  data.package_dependencies = create_package_dependencies(member_or_null(*package, "depends"));
  const std::string id = types::forceString(data.product->get("id"));
  const std::string product_version = types::forceString(data.product->get("productVersion"));
  const std::string package_version = types::forceString(data.product->get("packageVersion"));
  // Gives an empty list for anything but an array, so a document without these tables simply has
  // no properties or dependencies.
  auto list_of = [&](std::string_view name) {
    const Value& value = member_or_null(document, name);
    return value.is_list() ? value.as_list() : List{};
  };
  data.product_dependencies = create_product_dependencies(id, product_version, package_version, list_of("ProductDependency"));
  data.product_properties = create_product_properties(id, product_version, package_version, list_of("ProductProperty"));
  return data;
}

std::string control_toml_text(const ControlFileData& data) {
  if (!data.product) throw std::runtime_error("No product to generate control file for.");
  std::string out;
  write_package(out, data);
  write_product(out, *data.product);
  for (const auto& property : data.product_properties) write_property(out, *property);
  for (const auto& dependency : data.product_dependencies) write_dependency(out, *dependency);
  return out;
}

void generate_control_toml(const fs::path& path, const ControlFileData& data) {
  // Builds the whole text first, so an error there leaves both files untouched. It also throws on
  // a null product before the next line dereferences it.
  const std::string text = control_toml_text(data);
  // The product's changelog decides whether the file is written, and data.changelog supplies the
  // text; if that is unset, the file is empty. When the product has none, an existing
  // changelog.txt stays as it is.
  if (!data.product->get("changelog").is_null()) {
    write_control_text(path.parent_path() / kChangelogFileName, trimmed(data.changelog.value_or("")));
  }
  write_control_text(path, text);
}

std::string multiline_string(std::string_view text) {
  // The loop below doubles backslashes just as toml_multiline_escaped does, so a change to that
  // rule belongs in both.
  if (needs_escaping(text)) return toml_multiline_escaped(text);
  // Every backslash here is a lone one.
  std::string body;
  body.reserve(text.size() + 8);
  for (char c : text) {
    // `C:\dir` becomes `C:\\dir`; TOML would otherwise take `\d` for an escape sequence and reject
    // it.
    if (c == '\\') body += '\\';
    body += c;
  }
  return multiline_delimited(body);
}

}  // namespace kelm::package
