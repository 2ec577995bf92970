/*
 * Ties the management objects to the paths, sections and keys of a plain-text tree and publishes
 * the operations that work on them. A constant table, built on first use, gives the place of each
 * mapped attribute; its section and key names may hold a placeholder that is filled from an
 * object's attributes. Construction fixes the server id, the paths, and the owner and group of the
 * files, and getConfigFile then turns a class, an ident and a file kind into one path. The
 * operation table puts the config-data backend's checks before each read, and adds the write,
 * inventory and base-directory operations to that backend's own.
 */
#include "legacy/backend/file_backend.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_map>

#include "common/exceptions/errors.hpp"
#include "common/system/privileges.hpp"
#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/fixed_paths.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/host_names.hpp"
#include "legacy/util/lockable_file.hpp"
#include "legacy/util/paths.hpp"
#include "legacy/util/settings.hpp"

namespace kelm::legacy::backend {

namespace fs = std::filesystem;
using objects::ObjectList;
using objects::ObjectValue;
using types::List;
using types::Map;
using types::Value;

namespace {

// `^(.*)<([^>]+)>(.*)$`: a section or key name with one attribute placeholder.
const types::Pattern& placeholder_pattern() {
  // For "<productType>_product_states" the groups are an empty prefix, "productType" and
  // "_product_states". The pattern is static, so it is compiled on the first call and shared by
  // later ones.
  static const types::Pattern pattern(R"(^(.*)<([^>]+)>(.*)$)");
  return pattern;
}

// `^([a-zA-Z0-9_.-]+)_([\w.]+)-([\w.]+)\.(local|net)boot$`: the product id is the longest prefix
// that leaves a valid rest.
const types::Pattern& product_file_pattern() {
  // The first group is greedy and may itself hold underscores: "my_app_1.0-2.localboot" gives
  // "my_app", "1.0", "2" and "local", not "my" with a version "app_1.0". Versions may hold word
  // characters and dots but no "-", which is what separates the two.
  static const types::Pattern pattern(R"(^([a-zA-Z0-9_.-]+)_([\w.]+)-([\w.]+)\.(local|net)boot$)");
  return pattern;
}

// An entry that lives in an INI file; both names are split at their placeholder here, once, so
// that later fills need no pattern match.
FileMapping ini(std::string attribute, std::string_view section, std::string_view option, bool json = false) {
  return FileMapping{std::move(attribute), FileKind::ini, PlaceholderText(section), PlaceholderText(option), json};
}

// An entry without section and key, for kinds where the attribute name and the file kind say
// enough.
FileMapping of_kind(std::string attribute, FileKind kind) { return FileMapping{std::move(attribute), kind}; }

using MappingTable = std::unordered_map<std::string_view, std::vector<FileMapping>>;

// The keys of the table are views of string literals, which live as long as the program; a key
// taken from a temporary string would dangle once the table is in use.
MappingTable build_mappings() {
  MappingTable table;
  // Builds entries that share one section, from pairs of attribute and key. The rows are taken by
  // value so that their strings can be moved out. The calls below leave `json` at false, so these
  // values are escaped text.
  const auto section_of = [](std::string_view section, std::vector<std::pair<std::string, std::string>> rows,
                             bool json = false) {
    std::vector<FileMapping> out;
    for (auto& [attribute, option] : rows) out.push_back(ini(std::move(attribute), section, option, json));
    return out;
  };

  // Each config has a section named by its id. The flags and value lists are JSON so that their
  // type and list structure survive as text, while the type and description stay plain.
  std::vector<FileMapping> config = {ini("type", "<id>", "type"),
                                     ini("description", "<id>", "description"),
                                     ini("editable", "<id>", "editable", true),
                                     ini("multiValue", "<id>", "multivalue", true),
                                     ini("possibleValues", "<id>", "possiblevalues", true),
                                     ini("defaultValues", "<id>", "defaultvalues", true)};
  // The two subclasses get the same entries as the base class, since a lookup goes by exact class
  // name and does not climb to a parent.
  for (std::string_view name : {"Config", "UnicodeConfig", "BoolConfig"}) table[name] = config;

  // The host key is the one client attribute outside the client's own file: it comes from the
  // shared host-key file, the others from the "info" section.
  std::vector<FileMapping> client = {of_kind("kelmHostKey", FileKind::key)};
  for (FileMapping& entry : section_of("info", {{"oneTimePassword", "onetimepassword"},
                                                {"description", "description"},
                                                {"notes", "notes"},
                                                {"hardwareAddress", "hardwareaddress"},
                                                {"ipAddress", "ipaddress"},
                                                {"inventoryNumber", "inventorynumber"},
                                                {"created", "created"},
                                                {"lastSeen", "lastseen"}})) {
    client.push_back(std::move(entry));
  }
  table["KelmClient"] = std::move(client);

  std::vector<FileMapping> depot = {of_kind("kelmHostKey", FileKind::key),
                                    ini("description", "depotserver", "description"),
                                    ini("notes", "depotserver", "notes"),
                                    ini("hardwareAddress", "depotserver", "hardwareaddress"),
                                    ini("ipAddress", "depotserver", "ipaddress"),
                                    ini("inventoryNumber", "depotserver", "inventorynumber"),
                                    ini("networkAddress", "depotserver", "network"),
                                    ini("isMasterDepot", "depotserver", "ismasterdepot", true),
                                    ini("masterDepotId", "depotserver", "masterdepotid"),
                                    ini("depotRemoteUrl", "depotshare", "remoteurl"),
                                    ini("depotWebdavUrl", "depotshare", "webdavurl"),
                                    ini("depotLocalUrl", "depotshare", "localurl"),
                                    ini("repositoryRemoteUrl", "repository", "remoteurl"),
                                    ini("repositoryLocalUrl", "repository", "localurl"),
                                    ini("maxBandwidth", "repository", "maxbandwidth"),
                                    ini("workbenchLocalUrl", "workbench", "localurl"),
                                    ini("workbenchRemoteUrl", "workbench", "remoteurl")};
  // This must copy before the next line moves the same vector away; in the opposite order the
  // depot server would end up with no entries.
  table["KelmDepotserver"] = depot;
  table["KelmConfigserver"] = std::move(depot);

  // The key is the config id itself, so the states of one host sit side by side in
  // "generalconfig", one line for each config.
  table["ConfigState"] = {ini("values", "generalconfig", "<configId>", true)};

  std::vector<FileMapping> product;
  for (std::string_view attribute :
       {"name", "licenseRequired", "setupScript", "uninstallScript", "updateScript", "alwaysScript", "onceScript",
        "customScript", "priority", "description", "advice", "changelog", "productClassIds", "windowsSoftwareIds"}) {
    product.push_back(of_kind(std::string(attribute), FileKind::pro));
  }
  // Each product type has one attribute of its own, put ahead of the shared ones. The shared
  // entries are copied into both lists before `product` is moved into the table, and that order
  // has to stay.
  std::vector<FileMapping> localboot = {of_kind("userLoginScript", FileKind::pro)};
  std::vector<FileMapping> netboot = {of_kind("pxeConfigTemplate", FileKind::pro)};
  localboot.insert(localboot.end(), product.begin(), product.end());
  netboot.insert(netboot.end(), product.begin(), product.end());
  table["Product"] = std::move(product);
  table["LocalbootProduct"] = std::move(localboot);
  table["NetbootProduct"] = std::move(netboot);

  for (std::string_view name : {"ProductProperty", "UnicodeProductProperty", "BoolProductProperty"}) {
    // A single "*" entry stands for the whole object: properties and dependencies are parts of a
    // product control file and have no section and key of their own here.
    table[name] = {of_kind("*", FileKind::pro)};
  }
  table["ProductDependency"] = {of_kind("*", FileKind::pro)};

  table["ProductOnDepot"] = section_of("<productId>-state", {{"productType", "producttype"},
                                                             {"productVersion", "productversion"},
                                                             {"packageVersion", "packageversion"},
                                                             {"locked", "locked"}});
  std::vector<FileMapping> on_client =
      section_of("<productId>-state", {{"productType", "producttype"},
                                       {"actionProgress", "actionprogress"},
                                       {"productVersion", "productversion"},
                                       {"packageVersion", "packageversion"},
                                       {"modificationTime", "modificationtime"},
                                       {"lastAction", "lastaction"},
                                       {"actionResult", "actionresult"},
                                       {"targetConfiguration", "targetconfiguration"}});
  // The installation status and the action request name the same section and key, so one value
  // serves both. For product type "LocalbootProduct" and product "editor" that is key "editor" in
  // section "LocalbootProduct_product_states". Code that changes one of the two has to keep the
  // other.
  on_client.push_back(ini("installationStatus", "<productType>_product_states", "<productId>"));
  on_client.push_back(ini("actionRequest", "<productType>_product_states", "<productId>"));
  table["ProductOnClient"] = std::move(on_client);

  table["ProductPropertyState"] = {ini("values", "<productId>-install", "<propertyId>", true)};

  std::vector<FileMapping> group =
      section_of("<id>", {{"description", "description"}, {"parentGroupId", "parentgroupid"}, {"notes", "notes"}});
  for (std::string_view name : {"Group", "HostGroup", "ProductGroup"}) table[name] = group;
  // Membership is the presence of the key: the group id names the section and the object id the
  // key, so the object's attributes follow from where the line stands.
  table["ObjectToGroup"] = {ini("*", "<groupId>", "<objectId>")};
  return table;
}

// Replaces in one pass from left to right and never looks at inserted text again, so turning "%"
// into "%%" ends. `from` must not be empty, because the search would then stay at the same
// position forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

// The ident in printed form, used for the messages of the errors that getConfigFile raises.
std::string text_of_ident(const Map& ident) { return types::repr(Value(ident)); }

// Classes whose objects are stored inside the file of a host or depot. getConfigFile refuses them
// when that file is missing, so a state cannot bring a host file into being.
bool is_state_class(std::string_view obj_type) {
  return obj_type == "ConfigState" || obj_type == "ProductOnDepot" || obj_type == "ProductOnClient" ||
         obj_type == "ProductPropertyState";
}

// A key the ident lacks gives "None", which then becomes part of a file name; no error is raised
// at this point.
std::string ident_text(const Map& ident, std::string_view key) {
  const Value* value = ident.find(key);
  return value != nullptr ? types::to_text(*value) : std::string("None");
}

}  // namespace

// The empty text after the switch is reached only by a value that is none of the enumerators.
// file_kind_of relies on these names for the way back.
std::string_view file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::key:
      return "key";
    case FileKind::ini:
      return "ini";
    case FileKind::pro:
      return "pro";
    case FileKind::sw:
      return "sw";
    case FileKind::hw:
      return "hw";
  }
  return "";
}

// Compares against file_kind_name instead of keeping a second set of names. A new kind has to be
// added to this list as well as to the enum and the switch, or its name is rejected.
FileKind file_kind_of(std::string_view name) {
  for (FileKind kind : {FileKind::key, FileKind::ini, FileKind::pro, FileKind::sw, FileKind::hw}) {
    if (file_kind_name(kind) == name) return kind;
  }
  throw exceptions::ValueError(fmt::format("Unknown file type '{}'", name));
}

// Without a placeholder the three parts stay empty, and the empty `attribute` is what tells fill()
// to return the text unchanged.
PlaceholderText::PlaceholderText(std::string_view source) : text(source) {
  types::MatchGroups groups;
  if (!source.empty() && placeholder_pattern().match(source, groups)) {
    prefix = std::string(groups[1]);
    attribute = std::string(groups[2]);
    suffix = std::string(groups[3]);
  }
}

// With productId "editor", "<productId>-state" becomes "editor-state".
std::string PlaceholderText::fill(const Map& object) const {
  if (attribute.empty()) return text;
  const Value* value = object.find(attribute);
  std::string out = prefix;
  out += value != nullptr ? types::to_text(*value) : std::string("None");
  out += suffix;
  return out;
}

// The table is never changed after it is built, so the returned pointer stays valid and can be
// kept by the caller. The lookup needs the exact class name.
const std::vector<FileMapping>* file_mappings(std::string_view class_name) {
  static const MappingTable table = build_mappings();
  const auto it = table.find(class_name);
  return it == table.end() ? nullptr : &it->second;
}

// No replacement adds a character that a later step looks for, so the steps do not disturb each
// other: "50%;a" first becomes "50%\;a" and then "50%%\;a".
std::string escape_value(std::string_view text) {
  std::string out(text);
  replace_all(out, "\n", "\\n");
  replace_all(out, ";", "\\;");
  replace_all(out, "#", "\\#");
  replace_all(out, "%", "%%");
  return out;
}

// Traced for "50%%\;a": the second step gives "50%%;a" and the last one "50%;a".
std::string unescape_value(std::string_view text) {
  std::string out(text);
  replace_all(out, "\\n", "\n");
  replace_all(out, "\\;", ";");
  replace_all(out, "\\#", "#");
  replace_all(out, "%%", "%");
  return out;
}

// On a mismatch `parts` is left as it was, so it must not be read after a false result. Group 0 is
// the whole match, hence the shift by one.
bool match_product_file_name(std::string_view name, std::string (&parts)[4]) {
  types::MatchGroups groups;
  if (!product_file_pattern().match(name, groups)) return false;
  for (std::size_t i = 0; i < 4; ++i) parts[i] = std::string(groups[i + 1]);
  return true;
}

namespace {

// The options with the server id as the depot id of the config-data backend, unless they name one.
Map with_depot_id(const Map& options, const std::string& server_id) {
  // Keys are compared in lower case and without underscores, so "depot_id", "depotId" and
  // "SERVER_ID" all count. An empty value does not count as naming a depot.
  for (const auto& [key, value] : options) {
    std::string option = types::lower_text(key);
    std::erase(option, '_');
    if ((option == "depotid" || option == "serverid") && value.truthy()) return options;
  }
  Map out = options;
  // Assigns instead of merely inserting, because the map can already hold "depotId" with an empty
  // value that did not count above.
  out.insert_or_assign("depotId", Value(server_id));
  return out;
}

}  // namespace

// Settles the server id before delegating, since the base class already needs it as its depot id
// while it is being constructed. The result of the lookup or the host name goes through
// forceHostId first.
FileBackend::FileBackend(const Map& options, HostIdLookup host_id_lookup, BackendLinks links)
    : FileBackend(options, types::forceHostId(Value(host_id_lookup ? host_id_lookup() : util::getfqdn())),
                  std::move(links)) {}

// The base class is initialised before the members, so `server_id` is still intact when
// with_depot_id reads it and is moved into the member only afterwards.
FileBackend::FileBackend(const Map& options, std::string server_id, BackendLinks links)
    : ConfigDataBackend(with_depot_id(options, server_id), std::move(links)), server_id_(std::move(server_id)) {
  // Defaults come first and the options overwrite them. The host-key file has its own default and
  // option, so changing "basedir" alone does not move it.
  base_dir_ = utils::fixed_path(util::paths::kFileBackendBaseDir);
  host_key_file_ = utils::fixed_path(util::paths::kHostKeyFile);
  file_user_ = util::legacy_settings().VOZARERID_USER;
  file_group_ = util::legacy_settings().FILE_ADMIN_GROUP;
  for (const auto& [key, value] : options) {
    const std::string option = types::lower_text(key);
    if (option == "basedir") {
      base_dir_ = types::forceFilename(value);
    } else if (option == "hostkeyfile") {
      host_key_file_ = types::forceFilename(value);
    } else if (option == "fileusername") {
      file_user_ = types::forceString(value);
    } else if (option == "filegroupname") {
      file_group_ = types::forceString(value);
    }
  }
  // The paths below the base are derived after the option loop, so that they follow a "basedir"
  // given there.
  const fs::path base(base_dir_);
  clients_dir_ = (base / "clients").string();
  depots_dir_ = (base / "depots").string();
  products_dir_ = (base / "products").string();
  audit_dir_ = (base / "audit").string();
  templates_dir_ = (base / "templates").string();
  config_file_ = (base / "config.ini").string();
  client_groups_file_ = (base / "clientgroups.ini").string();
  product_groups_file_ = (base / "productgroups.ini").string();

  // The names are resolved once, here, so an unknown user or group stops the construction instead
  // of surfacing at the first file written.
  const auto uid = system::find_user_id(file_user_);
  if (!uid) throw exceptions::ValueError(fmt::format("Unknown user '{}'", file_user_));
  const auto gid = system::find_group_id(file_group_);
  if (!gid) throw exceptions::ValueError(fmt::format("Unknown group '{}'", file_group_));
  file_uid_ = *uid;
  file_gid_ = *gid;
}

void FileBackend::setRights(const std::string& path) const {
  try {
    struct stat info {};
    // lstat looks at a symbolic link itself, not at its target. A link is then neither a regular
    // file nor a directory and leaves through the return below with nothing changed.
    if (::lstat(path.c_str(), &info) != 0)
      throw fs::filesystem_error("stat", path, std::error_code(errno, std::generic_category()));
    mode_t mode;
    if (S_ISREG(info.st_mode)) {
      mode = 0660;
    } else if (S_ISDIR(info.st_mode)) {
      mode = 0770;
    } else {
      return;
    }
    // Changing the owner takes root. For another user the id -1 tells chown to leave the owner as
    // it is, and just the group is set.
    const uid_t owner = ::geteuid() == 0 ? file_uid_ : static_cast<uid_t>(-1);
    if (::chown(path.c_str(), owner, file_gid_) != 0) {
      throw fs::filesystem_error("chown", path, std::error_code(errno, std::generic_category()));
    }
    if (::chmod(path.c_str(), mode) != 0) {
      throw fs::filesystem_error("chmod", path, std::error_code(errno, std::generic_category()));
    }
  } catch (const std::exception& error) {
    util::general_logger().warning("Failed to set rights for path '{}': {}", path, error.what());
  }
}

void FileBackend::mkdir(const std::string& path) const {
  // An existing directory is no error and still gets its rights set; a missing parent makes the
  // call throw.
  fs::create_directory(path);
  setRights(path);
}

void FileBackend::touch(const std::string& path) const {
  // The file is opened for writing only when nothing exists at the path, which keeps the content
  // of an existing file.
  if (!fs::exists(path)) {
    util::LockableFile file{Value(path)};
    file.open("w");
    file.close();
  }
  setRights(path);
}

void FileBackend::backend_createBase() const {
  util::general_logger().notice("Creating base path: '{}'", base_dir_);
  // The base comes first because create_directory makes a single level and the others lie inside
  // it. The parent of the base directory must already exist.
  for (const std::string* dir :
       {&base_dir_, &clients_dir_, &depots_dir_, &products_dir_, &audit_dir_, &templates_dir_}) {
    if (!fs::exists(*dir)) fs::create_directory(*dir);
    setRights(*dir);
  }
  const std::string pcproto = (fs::path(templates_dir_) / "pcproto.ini").string();
  // Comes after the directories, which four of these five files need. The host-key file is set
  // separately and its directory is not created here.
  for (const std::string* file :
       {&pcproto, &config_file_, &host_key_file_, &client_groups_file_, &product_groups_file_}) {
    touch(*file);
  }
}

void FileBackend::backend_deleteBase() const {
  util::general_logger().notice("Deleting base path: '{}'", base_dir_);
  // This already takes what lies below the base, templates included. The calls after it then meet
  // missing paths, which neither remove_all nor remove treats as an error; the host-key file is
  // the one path that may lie elsewhere.
  fs::remove_all(base_dir_);
  for (const std::string* dir : {&clients_dir_, &depots_dir_, &products_dir_, &audit_dir_}) fs::remove_all(*dir);
  for (const std::string* file : {&config_file_, &host_key_file_, &client_groups_file_, &product_groups_file_}) {
    fs::remove(*file);
  }
}

// Each kind has its own rules for choosing a path, and a combination of kind and class without a
// rule leaves `filename` empty, which is turned into an error after the switch. For most classes
// the path is returned whether or not the file exists, so that a writer can create it.
std::string FileBackend::getConfigFile(std::string_view obj_type, const Map& ident, FileKind kind) const {
  std::string filename;
  const auto host_file = [&](const std::string& dir, std::string_view key) {
    return (fs::path(dir) / (ident_text(ident, key) + ".ini")).string();
  };
  // Both group files are chosen by the name of a group class, which the ident carries under "type"
  // for a group and under "groupType" for a member. A missing type, one that is not a string or an
  // unknown one throws.
  const auto group_file = [&](const Value* type) -> std::string {
    if (type != nullptr && type->is_string()) {
      if (type->as_string() == "ProductGroup") return product_groups_file_;
      if (type->as_string() == "HostGroup") return client_groups_file_;
    }
    throw exceptions::BackendUnaccomplishableError(fmt::format(
        "Unable to determine config file for object type '{}' and ident {}", obj_type, text_of_ident(ident)));
  };
  switch (kind) {
    case FileKind::key:
      filename = host_key_file_;
      break;
    case FileKind::ini:
      if (obj_type == "Config" || obj_type == "UnicodeConfig" || obj_type == "BoolConfig") {
        filename = config_file_;
      } else if (obj_type == "KelmClient") {
        filename = host_file(clients_dir_, "id");
      } else if (obj_type == "KelmDepotserver" || obj_type == "KelmConfigserver") {
        filename = host_file(depots_dir_, "id");
      } else if (obj_type == "ConfigState" || obj_type == "ProductPropertyState") {
        // An object id may belong to a depot or to a client, and the ident does not say which. The
        // depot file wins if it exists; otherwise the client path is taken, and it is also the
        // path named in the error when neither file is there.
        filename = host_file(depots_dir_, "objectId");
        if (!fs::exists(filename)) filename = host_file(clients_dir_, "objectId");
      } else if (obj_type == "ProductOnDepot") {
        filename = host_file(depots_dir_, "depotId");
      } else if (obj_type == "ProductOnClient") {
        filename = host_file(clients_dir_, "clientId");
      } else if (obj_type == "ProductGroup") {
        filename = product_groups_file_;
      } else if (obj_type == "HostGroup") {
        filename = client_groups_file_;
      } else if (obj_type == "Group") {
        filename = group_file(ident.find("type"));
      } else if (obj_type == "ObjectToGroup") {
        filename = group_file(ident.find("groupType"));
      }
      break;
    case FileKind::pro: {
      // For product version "1.0" and package version "2" this is "_1.0-2", so the localboot
      // product "editor" is kept in "editor_1.0-2.localboot", the form match_product_file_name
      // takes apart.
      const std::string versions =
          "_" + ident_text(ident, "productVersion") + "-" + ident_text(ident, "packageVersion");
      if (obj_type == "LocalbootProduct" || obj_type == "NetbootProduct") {
        const std::string_view ending = obj_type == "LocalbootProduct" ? ".localboot" : ".netboot";
        filename = (fs::path(products_dir_) / (ident_text(ident, "id") + versions + std::string(ending))).string();
      } else if (obj_type == "Product" || obj_type == "ProductProperty" || obj_type == "UnicodeProductProperty" ||
                 obj_type == "BoolProductProperty" || obj_type == "ProductDependency") {
        const std::string id = ident_text(ident, obj_type == "Product" ? "id" : "productId");
        // These classes do not tell the product type, so the disk decides: the first existing file
        // is taken, localboot before netboot. With neither present the name stays empty and the
        // call ends in BackendError, whereas the two typed classes above get their path without a
        // look at the disk.
        for (std::string_view ending : {".localboot", ".netboot"}) {
          const std::string candidate = (fs::path(products_dir_) / (id + versions + std::string(ending))).string();
          if (fs::exists(candidate)) {
            filename = candidate;
            break;
          }
        }
      }
      break;
    }
    // The catalogue of known software is one global file, and what was found on a client goes into
    // a file named by that client. Hardware follows the same scheme with the host id.
    case FileKind::sw:
      if (obj_type == "AuditSoftware") {
        filename = (fs::path(audit_dir_) / "global.sw").string();
      } else if (obj_type == "AuditSoftwareOnClient") {
        filename = (fs::path(audit_dir_) / (ident_text(ident, "clientId") + ".sw")).string();
      }
      break;
    case FileKind::hw:
      if (obj_type == "AuditHardware") {
        filename = (fs::path(audit_dir_) / "global.hw").string();
      } else if (obj_type == "AuditHardwareOnHost") {
        filename = (fs::path(audit_dir_) / (ident_text(ident, "hostId") + ".hw")).string();
      }
      break;
  }
  if (filename.empty()) {
    throw exceptions::BackendError(fmt::format("No config-file returned! objType '{}', ident '{}', fileType '{}'",
                                               obj_type, text_of_ident(ident), file_kind_name(kind)));
  }
  if (kind == FileKind::ini && is_state_class(obj_type) && !fs::exists(filename)) {
    throw exceptions::BackendIOError(fmt::format("{} needs existing file '{}' ident '{}', fileType '{}'", obj_type,
                                                 filename, text_of_ident(ident), file_kind_name(kind)));
  }
  return filename;
}

Map FileBackend::adaptObjectHashAttributes(Map object_hash, const Map& ident, const List& attributes) {
  // An empty list means that no selection was made, so the map goes back whole.
  if (attributes.empty()) return object_hash;
  Map out;
  out.reserve(object_hash.size());
  for (auto& [key, value] : object_hash) {
    const bool requested = std::any_of(attributes.begin(), attributes.end(),
                                       [&](const Value& name) { return name.is_string() && name.as_string() == key; });
    // Ident keys are kept even when not requested, because the object could not be identified
    // without them. With "notes" requested and "id" in the ident, a map of id, notes and
    // description shrinks to id and notes, in the old order.
    if (requested || ident.contains(key)) out.append_unique(key, std::move(value));
  }
  return out;
}

const OperationTable& FileBackend::operations() const { return file_operations(); }

const OperationTable& FileBackend::file_operations() {
  // Built once, on the first call, and shared by all file backends; the handlers therefore receive
  // the backend as an argument and hold none themselves.
  static const OperationTable table = [] {
    std::vector<Operation> own;
    // prefix, the classes read in order, and whether the requested attributes are validated.
    struct Read {
      std::string_view prefix;
      std::vector<std::string_view> classes;
      bool validate_attributes;
    };
    const std::vector<Read> reads = {
        {"host", {}, true},
        {"config", {"Config"}, true},
        {"configState", {"ConfigState"}, true},
        {"product", {"LocalbootProduct", "NetbootProduct"}, true},
        {"productProperty", {"ProductProperty"}, true},
        {"productDependency", {"ProductDependency"}, false},
        {"productOnDepot", {"ProductOnDepot"}, false},
        {"productOnClient", {"ProductOnClient"}, false},
        {"productPropertyState", {"ProductPropertyState"}, false},
        {"group", {"Group"}, false},
        {"objectToGroup", {"ObjectToGroup"}, false},
    };
    for (const Read& read : reads) {
      // The handler captures its row by value, since `reads` is gone once the table is built. The
      // views inside the row point at literals and stay valid.
      own.push_back({{std::string(read.prefix) + "_getObjects", {{"attributes", List{}}}, std::nullopt, "filter"},
                     handler_of<FileBackend>([read](FileBackend& backend, types::BoundValues& args) -> ObjectValue {
                       // A null argument is treated like an empty list, that is, as a request for
                       // all attributes.
                       const List attributes = args[0].is_null() ? List{} : types::forceList(args[0]);
                       // The check runs before any file is read. Where the row does not ask for
                       // validation it is handed an empty list, so the requested names are not
                       // examined, but the filter is still passed on.
                       backend.check_get_objects(
                           read.prefix, read.validate_attributes ? Value(attributes) : Value(List{}), args.keywords);
                       if (read.classes.empty()) return ObjectValue(backend.host_getObjects(attributes, args.keywords));
                       ObjectList out;
                       for (std::string_view obj_type : read.classes) {
                         ObjectList part = backend.read(obj_type, attributes, args.keywords);
                         out.insert(out.end(), std::make_move_iterator(part.begin()),
                                    std::make_move_iterator(part.end()));
                       }
                       return ObjectValue(std::move(out));
                     })});
    }
    for (Operation& operation : write_operations()) own.push_back(std::move(operation));
    for (Operation& operation : audit_operations()) own.push_back(std::move(operation));
    own.push_back({{"backend_createBase"}, handler_of<FileBackend>([](FileBackend& backend, types::BoundValues&) {
                     backend.backend_createBase();
                     return ObjectValue(Value());
                   })});
    own.push_back({{"backend_deleteBase"}, handler_of<FileBackend>([](FileBackend& backend, types::BoundValues&) {
                     backend.backend_deleteBase();
                     return ObjectValue(Value());
                   })});
    // Raw queries have no meaning for text files. Both operations are still registered with their
    // `query` parameter, so that a caller gets this error from them.
    const auto refuse = [](Backend&, types::BoundValues&) -> ObjectValue {
      throw exceptions::BackendConfigurationError(
          "You have tried to execute a method, that will not work with filebackend.");
    };
    own.push_back({{"getData", {{"query"}}}, refuse});
    own.push_back({{"getRawData", {{"query"}}}, refuse});
    // The config-data backend's table is passed along by pointer, next to the operations collected
    // above.
    return OperationTable(&config_data_operations(), std::move(own));
  }();
  return table;
}

}  // namespace kelm::legacy::backend
