/*
 * Reads a package control file into product, dependency and property objects and writes such
 * objects back, in an older sectioned layout or as TOML. The ".toml" ending of the file name picks
 * the layout for both directions. parse() clears the shared members and hands the lines to one of
 * two readers; each builds the product first, because dependencies and properties copy their
 * product id and versions from it. The getters parse on first use. The setters and generate() work
 * on the members directly, so a file can be written without reading one once a product is set.
 */
#include "legacy/util/product_control_file.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "common/config/toml_document.hpp"
#include "common/exceptions/errors.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_registry.hpp"
#include "common/package/control_legacy.hpp"
#include "common/package/control_toml.hpp"
#include "common/types/force.hpp"
#include "common/utils/text.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::util {

using objects::BaseObject;
using objects::ObjectPtr;
using types::List;
using types::Map;
using types::Value;

namespace {

constexpr std::string_view kTomlSuffix = ".toml";

// The line without its line end: LF, CR LF, or one of the other boundaries the text reader
// splits at.
std::string_view without_line_end(std::string_view line) {
  // CR LF is tested before the single characters, which would take the LF and leave the CR in the
  // line.
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with("\xc2\x85")) return line.substr(0, line.size() - 2);
  if (line.ends_with("\xe2\x80\xa8") || line.ends_with("\xe2\x80\xa9")) return line.substr(0, line.size() - 3);
  if (!line.empty()) {
    const char last = line.back();
    if (last == '\n' || last == '\r' || last == '\v' || last == '\f' || (last >= '\x1c' && last <= '\x1e')) {
      return line.substr(0, line.size() - 1);
    }
  }
  return line;
}

// Treats a key holding null like a missing key, so callers have one test for "has a value".
const Value* present(const Map& map, std::string_view key) {
  const Value* value = map.find(key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// A key of a TOML table that must be there.
const Value& required(const Map& table, std::string_view key) {
  const Value* value = table.find(key);
  if (value == nullptr) throw exceptions::KeyError(fmt::format("'{}'", key));
  return *value;
}

// A value of the wrong kind raises the same error as a missing one, so callers can use the result
// as a table at once.
const Map& required_table(const Map& document, std::string_view name) {
  const Value& table = required(document, name);
  if (!table.is_map()) throw exceptions::KeyError(fmt::format("'{}'", name));
  return table.as_map();
}

// Used where optional fields may be left out of the arguments; setDefaults() runs on the finished
// object, after construct() has seen what was given.
ObjectPtr build(std::string_view class_name, const Map& arguments) {
  auto object = std::make_shared<BaseObject>(objects::get_object_type(class_name).construct(arguments));
  object->setDefaults();
  return object;
}

bool ends_with_toml(const std::string& name) { return name.ends_with(kTomlSuffix); }

}  // namespace

PackageControlFile::PackageControlFile(const Value& filename, const Value& lockFailTimeout)
    : TextFile(filename, lockFailTimeout) {}

const Map& PackageControlFile::parse(const std::vector<std::string>& lines) {
  // Cleared first and set last, so a parse that throws leaves the object unparsed and the next
  // getter tries again.
  parsed_ = false;
  sections_.clear();
  product_.reset();
  product_dependencies_.clear();
  product_properties_.clear();
  package_dependencies_.clear();
  // No lines means reading the file; given lines replace its content, but the file name still
  // decides the layout.
  const std::vector<std::string>& source = lines.empty() ? readlines() : lines;
  if (ends_with_toml(filename_)) {
    parse_toml(source);
  } else {
    parse_old(source);
  }
  parsed_ = true;
  return sections_;
}

void PackageControlFile::parse_old(const std::vector<std::string>& lines) {
  static constexpr package::LegacyControlRules kRules{.skip_empty_lines_before_sections = true};
  std::vector<std::string_view> views;
  views.reserve(lines.size());
  // The views borrow from the caller's lines, which therefore have to outlive the reader call
  // below.
  for (const std::string& line : lines) views.push_back(without_line_end(line));
  package::LegacyControlSections read = package::read_legacy_control_sections(views, kRules);
  for (const auto& [name, records] : read.sections) {
    List entries;
    entries.reserve(records.size());
    for (const Map& record : records) entries.emplace_back(record);
    sections_.insert_or_assign(name, Value(std::move(entries)));
  }
  if (read.changelog) sections_.insert_or_assign("changelog", Value(*read.changelog));
  build_old(read.sections, read.changelog);
}

void PackageControlFile::build_old(const std::map<std::string, std::vector<Map>>& sections,
                                   const std::optional<std::string>& changelog) {
  // Sections can repeat, but product, package and windows are taken from their first record; a
  // missing or empty section gives null.
  const auto first = [&](std::string_view name) -> const Map* {
    auto it = sections.find(std::string(name));
    return it == sections.end() || it->second.empty() ? nullptr : &it->second.front();
  };
  const Map* product = first("product");
  if (product == nullptr) {
    throw exceptions::ValueError(fmt::format("Error in control file '{}': 'product' section not found", filename_));
  }
  const Map* package = first("package");
  if (package != nullptr) {
    if (const Value* depends = present(*package, "depends")) {
      for (const Value& entry : depends->as_list()) {
        package_dependencies_.push_back(package::read_package_dependency(types::forceString(entry)));
      }
    }
  }

  const Value* type = present(*product, "type");
  // A missing type ends up as empty text and fails in the check below, with '' in the message.
  const std::string class_name = type != nullptr ? types::to_text(*type) : std::string();
  if (class_name != "LocalbootProduct" && class_name != "NetbootProduct") {
    throw exceptions::ValueError(
        fmt::format("Error in control file '{}': unknown product type '{}'", filename_, class_name));
  }
  Value product_version;
  if (const Value* version = present(*product, "version")) {
    product_version = *version;
  } else {
    general_logger().warning("No product version given! Assuming 1.0.");
    product_version = Value("1.0");
  }
  Value package_version;
  // The package section wins over the product's own key: version "3" there and packageversion "2"
  // here give "3". With neither, it is "1" and a warning.
  if (const Value* version = package != nullptr ? present(*package, "version") : nullptr) {
    package_version = *version;
  } else if (const Value* fallback = present(*product, "packageversion")) {
    package_version = *fallback;
  } else {
    general_logger().warning("No package version given! Assuming 1.");
    package_version = Value("1");
  }

  Map arguments{{"id", product->contains("id") ? product->at("id") : Value()},
                {"productVersion", product_version},
                {"packageVersion", package_version}};
  // Lower-case keys of the file and the object fields they fill. Keys that are absent or null stay
  // out of the arguments, leaving those fields to construct() and setDefaults().
  static constexpr std::pair<std::string_view, std::string_view> kProductFields[] = {
      {"name", "name"},
      {"licenserequired", "licenseRequired"},
      {"setupscript", "setupScript"},
      {"uninstallscript", "uninstallScript"},
      {"updatescript", "updateScript"},
      {"alwaysscript", "alwaysScript"},
      {"oncescript", "onceScript"},
      {"customscript", "customScript"},
      {"priority", "priority"},
      {"description", "description"},
      {"advice", "advice"},
      {"productclasses", "productClassIds"},
  };
  for (const auto& [key, field] : kProductFields) {
    if (const Value* value = present(*product, key)) arguments.insert_or_assign(std::string(field), *value);
  }
  const Map* windows = first("windows");
  const Value* software_ids = windows != nullptr ? present(*windows, "softwareids") : nullptr;
  arguments.insert_or_assign("windowsSoftwareIds", software_ids != nullptr ? *software_ids : Value(List{}));
  // Each of the two product classes has one script field of its own; the key of the other class is
  // ignored if it is present.
  const std::string_view own_script = class_name == "NetbootProduct" ? "pxeconfigtemplate" : "userloginscript";
  if (const Value* value = present(*product, own_script)) {
    arguments.insert_or_assign(class_name == "NetbootProduct" ? "pxeConfigTemplate" : "userLoginScript", *value);
  }
  // Null stands for "no changelog" here, and data() keeps it apart from an empty one.
  arguments.insert_or_assign("changelog", changelog ? Value(*changelog) : Value());
  product_ = build(class_name, arguments);

  static constexpr std::pair<std::string_view, std::string_view> kDependencyFields[] = {
      {"action", "productAction"},
      {"requiredproduct", "requiredProductId"},
      {"requiredproductversion", "requiredProductVersion"},
      {"requiredpackageversion", "requiredPackageVersion"},
      {"requiredaction", "requiredAction"},
      {"requiredstatus", "requiredInstallationStatus"},
      {"requirementtype", "requirementType"},
  };
  if (auto it = sections.find("productdependency"); it != sections.end()) {
    for (const Map& record : it->second) {
      Map dependency{{"productId", product_->get("id")},
                     {"productVersion", product_->get("productVersion")},
                     {"packageVersion", product_->get("packageVersion")}};
      for (const auto& [key, field] : kDependencyFields) {
        // find() and not present(): a key that is there with a null value is passed on as null.
        if (const Value* value = record.find(key)) dependency.insert_or_assign(std::string(field), *value);
      }
      product_dependencies_.push_back(build("ProductDependency", dependency));
    }
  }
  if (auto it = sections.find("productproperty"); it != sections.end()) {
    for (const Map& record : it->second) parse_product_property(record);
  }
}

// Serves both layouts, so a TOML property table uses the same lower-case keys, such as
// "multivalue". product_ has to be set before the call.
void PackageControlFile::parse_product_property(const Map& property) {
  const Value* type = present(property, "type");
  // Lower-cased, so "bool", "Bool" and "BoolProductProperty" choose the same class.
  const std::string kind = type != nullptr ? types::lower_text(types::to_text(*type)) : std::string();
  const auto value_or = [&](std::string_view key, Value fallback) {
    const Value* value = present(property, key);
    return value != nullptr ? *value : fallback;
  };
  Map arguments{{"productId", product_->get("id")},
                {"productVersion", product_->get("productVersion")},
                {"packageVersion", product_->get("packageVersion")},
                {"propertyId", value_or("name", Value(""))},
                {"description", value_or("description", Value(""))},
                {"defaultValues", value_or("default", Value(List{}))}};
  std::string_view class_name;
  if (kind.empty() || kind == "unicode" || kind == "unicodeproductproperty") {
    class_name = "UnicodeProductProperty";
    const Value* values = present(property, "values");
    arguments.insert_or_assign("possibleValues", values != nullptr ? *values : Value(List{}));
    if (const Value* editable = present(property, "editable")) {
      arguments.insert_or_assign("editable", *editable);
    } else {
      // Without an explicit setting, a property is editable when it lists no values: "values" with
      // "a" and "b" gives false, no "values" gives true.
      arguments.insert_or_assign("editable", Value(values == nullptr || !values->truthy()));
    }
    if (const Value* multi = present(property, "multivalue")) arguments.insert_or_assign("multiValue", *multi);
  } else if (kind == "bool" || kind == "boolproductproperty") {
    // The keys "values", "editable" and "multivalue" are not read for this class.
    class_name = "BoolProductProperty";
  } else {
    // type is not null at this point, as an absent type leaves kind empty and takes the first
    // branch.
    throw exceptions::ValueError(fmt::format("Error in control file '{}': unknown product property type '{}'",
                                             filename_, types::to_text(*type)));
  }
  product_properties_.push_back(build(class_name, arguments));
}

void PackageControlFile::parse_toml(const std::vector<std::string>& lines) {
  std::string text;
  // Joined without separators, so the lines must still carry their line ends; otherwise the
  // document would run together into one line.
  for (const std::string& line : lines) text += line;
  const Map document = config::TomlDocument(std::move(text), filename_).to_map();

  Value changelog("");
  // Sources in order: the "changelog" table, a changelog file in the same directory, empty text. A
  // table that is there but lacks its "changelog" key raises KeyError and does not fall back to
  // the file.
  if (const Value* table = document.find("changelog"); table != nullptr) {
    changelog = Value(types::forceString(required(types::forceDict(*table), "changelog")));
  } else {
    const std::filesystem::path beside = std::filesystem::path(filename_).parent_path() / package::kChangelogFileName;
    if (std::filesystem::exists(beside)) changelog = Value(package::read_control_text(beside));
  }

  const Map& product = required_table(document, "Product");
  const Map& package_table = required_table(document, "Package");
  Value software_ids(List{});
  // A non-empty "windows" table decides alone: if it has no "softwareids", the list stays empty
  // and the product's windowsSoftwareIds is not consulted.
  if (const Value* windows = document.find("windows"); windows != nullptr && windows->truthy()) {
    if (const Value* ids = types::forceDict(*windows).find("softwareids")) software_ids = *ids;
  } else if (const Value* ids = product.find("windowsSoftwareIds")) {
    software_ids = *ids;
  }

  // The short names are accepted here beside the class names; the older layout takes class names
  // alone.
  const std::string type = types::to_text(required(product, "type"));
  std::string_view class_name;
  if (type == "netboot" || type == "NetbootProduct") {
    class_name = "NetbootProduct";
  } else if (type == "localboot" || type == "LocalbootProduct") {
    class_name = "LocalbootProduct";
  } else {
    throw exceptions::ValueError(fmt::format("Error in control file '{}': unknown product type '{}'", filename_, type));
  }
  // The required() values raise KeyError when missing, where the older layout falls back to
  // versions "1.0" and "1".
  Map arguments{{"id", required(product, "id")},
                {"productVersion", required(product, "version")},
                {"packageVersion", required(package_table, "version")},
                {"name", required(product, "name")},
                {"licenseRequired", product.contains("licenseRequired") ? product.at("licenseRequired") : Value(false)},
                {"priority", Value(types::forceInt(product.contains("priority") ? product.at("priority") : Value()))}};
  static constexpr std::string_view kTexts[] = {"advice",       "description",  "setupScript", "uninstallScript",
                                                "updateScript", "alwaysScript", "onceScript",  "customScript"};
  for (std::string_view key : kTexts) {
    // Absent and null texts both become empty text, so these arguments are not null.
    const Value* value = present(product, key);
    arguments.insert_or_assign(std::string(key), value != nullptr ? *value : Value(""));
  }
  if (class_name == "LocalbootProduct") {
    const Value* value = present(product, "userLoginScript");
    arguments.insert_or_assign("userLoginScript", value != nullptr ? *value : Value(""));
  } else {
    const Value* value = present(product, "pxeConfigTemplate");
    arguments.insert_or_assign("pxeConfigTemplate", value != nullptr ? *value : Value(""));
  }
  arguments.insert_or_assign("changelog", changelog);
  const Value* classes = present(product, "productClasses");
  arguments.insert_or_assign("productClassIds", classes != nullptr ? *classes : Value(List{}));
  arguments.insert_or_assign("windowsSoftwareIds", software_ids);
  // setDefaults() is not called here as it is in build(), so an optional field added above needs
  // its own fallback.
  product_ = std::make_shared<BaseObject>(objects::get_object_type(class_name).construct(arguments));

  setPackageDependencies(package_table.contains("depends") ? package_table.at("depends") : Value());

  // Only a list is read, as written with [[ProductProperty]]; a missing name or another kind of
  // value gives no entries.
  const auto tables = [&](std::string_view name) {
    const Value* value = document.find(name);
    return value != nullptr && value->is_list() ? value->as_list() : List{};
  };
  // Values that are not truthy are passed as null, the same as a missing key.
  const auto text_or_null = [](const Map& table, std::string_view key) {
    const Value* value = table.find(key);
    return value != nullptr && value->truthy() ? *value : Value();
  };
  // The fallback applies to a missing key alone: requiredAction = "" stays empty, while leaving it
  // out gives "setup".
  const auto with_default = [](const Map& table, std::string_view key, std::string_view fallback) {
    const Value* value = table.find(key);
    return value != nullptr ? *value : Value(std::string(fallback));
  };
  for (const Value& entry : tables("ProductDependency")) {
    const Map table = types::forceDict(entry);
    Map dependency{{"productId", product_->get("id")},
                   {"productVersion", product_->get("productVersion")},
                   {"packageVersion", product_->get("packageVersion")},
                   {"productAction", required(table, "action")},
                   {"requiredProductId", required(table, "requiredProduct")},
                   {"requiredProductVersion", text_or_null(table, "requiredProductVersion")},
                   {"requiredPackageVersion", text_or_null(table, "requiredPackageVersion")},
                   {"requiredAction", with_default(table, "requiredAction", "setup")},
                   {"requiredInstallationStatus", with_default(table, "requiredStatus", "installed")},
                   {"requirementType", with_default(table, "requirementType", "before")}};
    product_dependencies_.push_back(
        std::make_shared<BaseObject>(objects::get_object_type("ProductDependency").construct(dependency)));
  }
  for (const Value& entry : tables("ProductProperty")) parse_product_property(types::forceDict(entry));

  List property_names;
  for (const ObjectPtr& property : product_properties_) property_names.push_back(property->get("propertyId"));
  List dependency_entries;
  for (const ObjectPtr& dependency : product_dependencies_) dependency_entries.emplace_back(dependency->toHash());
  // For TOML, sections_ is a summary made from the built objects, with another shape than in the
  // older layout: product holds its id, productproperty the property ids, productdependency the
  // hashes. Callers of parse() that read it must know the layout.
  sections_.insert_or_assign("product", Value(List{product_->get("id")}));
  sections_.insert_or_assign("productproperty", Value(std::move(property_names)));
  sections_.insert_or_assign("productdependency", Value(std::move(dependency_entries)));
  sections_.insert_or_assign("changelog", changelog);
}

void PackageControlFile::ensure_parsed() {
  if (!parsed_) parse();
}

const ObjectPtr& PackageControlFile::getProduct() {
  ensure_parsed();
  return product_;
}

const objects::ObjectList& PackageControlFile::getProductDependencies() {
  ensure_parsed();
  return product_dependencies_;
}

const objects::ObjectList& PackageControlFile::getProductProperties() {
  ensure_parsed();
  return product_properties_;
}

const std::vector<package::PackageDependency>& PackageControlFile::getPackageDependencies() {
  ensure_parsed();
  return package_dependencies_;
}

// Setting a product leaves existing dependencies and properties as they are, with the ids and
// versions they were built with.
void PackageControlFile::setProduct(const objects::ObjectValue& product) {
  product_ = objects::forceObjectClass(product, objects::get_object_type("Product"));
}

void PackageControlFile::setProductDependencies(const objects::ObjectValue& dependencies) {
  product_dependencies_ = objects::forceObjectClassList(dependencies, objects::get_object_type("ProductDependency"));
}

void PackageControlFile::setProductProperties(const objects::ObjectValue& properties) {
  product_properties_ = objects::forceObjectClassList(properties, objects::get_object_type("ProductProperty"));
}

void PackageControlFile::setPackageDependencies(const Value& dependencies) {
  package_dependencies_ = dependencies.truthy() ? package::create_package_dependencies(dependencies)
                                                : std::vector<package::PackageDependency>{};
}

package::ControlFileData PackageControlFile::data() const {
  package::ControlFileData out{product_, product_properties_, product_dependencies_, package_dependencies_, {}};
  // A null changelog stays unset; empty text counts as a changelog.
  if (product_ && !product_->get("changelog").is_null()) out.changelog = types::to_text(product_->get("changelog"));
  return out;
}

std::string PackageControlFile::old_text() const {
  std::string text;
  for (const std::string& line : package::legacy_control_lines(data())) {
    text += line;
    text += '\n';
  }
  return text;
}

void PackageControlFile::generate() {
  // Checked before a file is opened for writing, so an existing file is kept when there is no
  // product.
  if (!product_) throw exceptions::ValueError("Got no data to write");
  general_logger().info("Writing kelm package control file '{}'", filename_);
  if (ends_with_toml(filename_)) {
    generate_toml();
  } else {
    generate_old();
  }
}

// Writes through the base class, which works on the object's file name, so the name is switched
// for the write and put back on success and on failure; otherwise a later parse() or generate()
// would use the wrong file.
void PackageControlFile::write_as(const std::string& filename, const std::string& text) {
  const std::string own = filename_;
  try {
    setFilename(Value(filename));
    open("w");
    write(text);
    close();
  } catch (...) {
    close();
    setFilename(Value(own));
    throw;
  }
  setFilename(Value(own));
}

void PackageControlFile::generate_old() {
  std::string target = filename_;
  // The older layout drops the ending: "control.toml" is written as "control".
  if (ends_with_toml(target)) target.resize(target.size() - kTomlSuffix.size());
  write_as(target, old_text());
}

void PackageControlFile::generate_toml() {
  // The text is produced before a file is opened, so an error in the conversion leaves both files
  // as they were.
  const package::ControlFileData content = data();
  const std::string text = package::control_toml_text(content);
  const std::string target = ends_with_toml(filename_) ? filename_ : filename_ + std::string(kTomlSuffix);
  // The changelog goes to the place parse_toml() looks in when the document has no "changelog"
  // table. With none set, a file already there is left alone.
  if (content.changelog) {
    const std::filesystem::path beside = std::filesystem::path(target).parent_path() / package::kChangelogFileName;
    write_as(beside.string(), std::string(utils::trim(*content.changelog)));
  }
  write_as(target, text);
}

}  // namespace kelm::legacy::util
