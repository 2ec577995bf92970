#pragma once
// The control file of one product version as the file backend keeps it: the product, its
// dependencies and properties, the package's dependencies on other packages and the changelog.
// A file name ending in ".toml" has the TOML form, any other the older bracketed form; the file
// backend's product files ("<id>_<version>-<package version>.localboot" / ".netboot") always
// have the older form.
//
// The older form is read by the line reader of the package library (common/package/
// control_legacy.hpp) with this file's rules: empty lines before the first section are skipped,
// "none" stays a text, a list value given as JSON is taken as it decodes. Objects get the object
// model's defaults; a missing product version is "1.0" and a missing package version "1". The
// TOML form is read through toml++ into plain values; its writer is the package library's.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/objects/transport.hpp"
#include "common/package/control_file.hpp"
#include "common/types/value.hpp"
#include "legacy/util/text_file.hpp"

namespace kelm::legacy::util {

class PackageControlFile : public TextFile {
 public:
  explicit PackageControlFile(const types::Value& filename,
                              const types::Value& lockFailTimeout = kDefaultLockFailTimeout);

  // Reads `lines` when there are any (each with or without its line end), else the file; every
  // parse starts afresh. Returns the section map: by lower-cased section name a list with one map
  // per occurrence, "changelog" a text. ValueError for a malformed file (messages name the line
  // or the file); the TOML form fails with the TOML reader's error or a KeyError naming a missing
  // key.
  const types::Map& parse(const std::vector<std::string>& lines = {});
  // Builds one property from its map ("type", "name", "description", "default", "values",
  // "editable", "multivalue") and appends it.
  void parse_product_property(const types::Map& property);

  // Each parses the file first when nothing has been parsed yet.
  const objects::ObjectPtr& getProduct();
  const objects::ObjectList& getProductDependencies();
  const objects::ObjectList& getProductProperties();
  const std::vector<package::PackageDependency>& getPackageDependencies();

  // Forced to the object class (an object, its transport form or its JSON text); nothing parses.
  void setProduct(const objects::ObjectValue& product);
  void setProductDependencies(const objects::ObjectValue& dependencies);
  void setProductProperties(const objects::ObjectValue& properties);
  // Maps with "package" (required), "version" and "condition" ("=" when a version has none).
  void setPackageDependencies(const types::Value& dependencies);

  // ValueError "Got no data to write" without a product; else generate_toml for a name ending in
  // ".toml" and generate_old for any other.
  void generate();
  // The older form into the file name less a trailing ".toml". Every line is built before the
  // file is opened, so a value the form cannot hold leaves the file untouched.
  void generate_old();
  // The TOML form into the file name with ".toml" appended when it lacks it, after writing the
  // product's changelog (trimmed) into "changelog.txt" beside it when the changelog is set.
  void generate_toml();

  // The text generate_old writes.
  std::string old_text() const;

  bool parsed() const { return parsed_; }

 private:
  void parse_old(const std::vector<std::string>& lines);
  void parse_toml(const std::vector<std::string>& lines);
  void build_old(const std::map<std::string, std::vector<types::Map>>& sections,
                 const std::optional<std::string>& changelog);
  package::ControlFileData data() const;
  void ensure_parsed();
  void write_as(const std::string& filename, const std::string& text);

  bool parsed_ = false;
  types::Map sections_;
  objects::ObjectPtr product_;
  objects::ObjectList product_dependencies_;
  objects::ObjectList product_properties_;
  std::vector<package::PackageDependency> package_dependencies_;
};

}  // namespace kelm::legacy::util
