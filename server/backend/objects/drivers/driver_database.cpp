/*
 * Builds a product's driver database as trees of symbolic links and works out which driver folders
 * a client needs. An update reads the target Windows versions from the product's images, parses
 * its INF files and links each matching hardware id to its INF file. A query takes the client's
 * hardware inventory, follows those links, adds folders chosen by vendor and model or by product
 * property, and returns one source per INF file. Both sides must build the same path of
 * architecture, version, bus, vendor id and device id, and hardware matches appear only after an
 * update has made the links.
 */
#include "server/backend/objects/drivers/driver_database.hpp"

#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/base_object.hpp"
#include "common/package/wim.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "inffile/inf_file.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/config/constants.hpp"
#include "server/redis/lock.hpp"

namespace vozarerid::backend::drivers {

namespace {

namespace fs = std::filesystem;
using kelm::inffile::Architecture;
using kelm::inffile::INFFile;
using kelm::inffile::INFTargetOSVersion;
using kelm::objects::ObjectList;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& driver_log() { return kelm::logging::get_logger("vozarerid.backend.drivers"); }

// Compiled on first use and shared by both callers. boot.wim holds the Windows setup environment,
// not the system to be installed, so its version must not be taken as a target.
const kelm::types::Pattern& boot_wim_pattern() {
  static const kelm::types::Pattern pattern("(?i)boot\\.wim$");
  return pattern;
}

fs::path depot_dir() { return kelm::utils::fixed_path(config::DEPOT_DIR); }

// Only the file name is lowered, so `suffix` has to be given in lower case.
bool has_suffix_ignoring_case(const fs::path& path, std::string_view suffix) {
  return kelm::utils::to_lower(path.filename().string()).ends_with(suffix);
}

// A later part of a split image: digits right before ".swm" ("install2.swm").
bool is_later_split_part(const fs::path& path) {
  // find_wim_files skips these parts so that a split image is listed once, through its first file:
  // "install.swm" ends in a letter before the suffix and stays, "install2.swm" goes.
  const std::string name = kelm::utils::to_lower(path.filename().string());
  if (!name.ends_with(".swm")) return false;
  const std::string stem = name.substr(0, name.size() - 4);
  return !stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back())) != 0;
}

// Every file below `base` whose name ends in ".inf" in any case, links to folders not followed,
// in listing order; `skip_first` names first folders below `base` that are left out.
std::vector<fs::path> inf_files(const fs::path& base, const std::vector<std::string_view>& skip_first = {}) {
  std::vector<fs::path> files;
  std::error_code error;
  // A folder that does not exist gives an empty list, not an error; driver_sources then logs that
  // nothing was found.
  if (!fs::is_directory(base, error)) return files;
  // An error while walking ends the loop without a throw, and the files collected so far are
  // returned.
  for (auto it = fs::recursive_directory_iterator(base, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const fs::directory_entry& entry = *it;
    // Depth 0 means directly below `base`, so a folder called "excluded" further down is still
    // searched. The names are compared with their case.
    if (it.depth() == 0 && entry.is_directory() && !entry.is_symlink() &&
        std::find(skip_first.begin(), skip_first.end(), entry.path().filename().string()) != skip_first.end()) {
      // Must be called before the iterator moves on, or it would descend into the folder.
      it.disable_recursion_pending();
      continue;
    }
    // The directory test follows links, so a link to a folder whose name ends in ".inf" is left
    // out as well.
    if (entry.is_directory() || !has_suffix_ignoring_case(entry.path(), ".inf")) continue;
    // Drops links whose target is gone, which could not be parsed later.
    if (!entry.exists()) continue;
    files.push_back(entry.path());
  }
  return files;
}

// Missing parts count as 0, so a target with 10, 0 and no build gives "10.0.0". The text names the
// folder in driver_db and is also what client_image_target hands back for the lookup, so both uses
// have to stay the same.
std::string version_folder(const INFTargetOSVersion& target) {
  return fmt::format("{}.{}.{}", target.OSMajorVersion.value_or(0), target.OSMinorVersion.value_or(0),
                     target.BuildNumber.value_or(0));
}

// Makes `link` point to `target`: a new link under a temporary name beside it, renamed over the
// final name (an existing link is replaced, never followed). `folders` remembers the folders
// made in this run, so each is made once.
void make_link(const fs::path& link, const fs::path& target, std::unordered_set<std::string>& folders) {
  if (folders.insert(link.parent_path().string()).second) fs::create_directories(link.parent_path());
  // The temporary name lies in the same folder, because a rename replaces its target in one step
  // only within one file system.
  const fs::path temporary = link.parent_path() / (".tmp-" + link.filename().string());
  std::error_code error;
  fs::create_symlink(target, temporary, error);
  // A temporary link left behind under this name is removed and made again; a second failure is
  // thrown by the call without an error code.
  if (error == std::errc::file_exists) {
    fs::remove(temporary);
    fs::create_symlink(target, temporary);
  } else if (error) {
    throw fs::filesystem_error("Failed to create link", target, temporary, error);
  }
  fs::rename(temporary, link);
}

// Makes the links of one update and settles which INF file wins when several claim the same
// device. It knows only the links it made itself, so it relies on the trees being emptied before
// the run.
class LinkTrees {
 public:
  explicit LinkTrees(fs::path drivers) : drivers_(std::move(drivers)) {}

  // The INF file with the higher target version in its decoration wins, and on a tie the first one
  // stays. In the older trees the path names neither architecture nor version, so there the
  // candidates of different targets compete for one link.
  void add(const fs::path& link, const fs::path& target, const INFTargetOSVersion& decoration) {
    // try_emplace leaves an existing record alone, so it->second is still the version of the link
    // on disk when `created` is false.
    const auto [it, created] = made_.try_emplace(link.string(), decoration);
    if (!created) {
      // A link made for 10.0.19041 is kept against 10.0.14393, while the reverse order replaces
      // it.
      if (decoration.compare_version(it->second) != 1) {
        driver_log().debug("Not replacing existing link {} (version {}) with version {}", link.string(),
                           it->second.to_string(), decoration.to_string());
        return;
      }
      driver_log().debug("Replacing existing link {} (version {}) with version {}", link.string(),
                         it->second.to_string(), decoration.to_string());
      it->second = decoration;
    }
    driver_log().debug("Creating link '{}' -> '{}'", link.string(), target.string());
    make_link(link, target, folders_);
  }

 private:
  fs::path drivers_;
  // From the text of the link path to the decoration version the link was made for.
  std::unordered_map<std::string, INFTargetOSVersion> made_;
  // Folders already created in this run; filled by make_link.
  std::unordered_set<std::string> folders_;
};

// The older per-bus tree of a prefix, or none.
std::optional<std::string_view> older_tree(std::string_view bus) {
  if (bus == "PCI") return "pciids";
  if (bus == "USB") return "usbids";
  if (bus == "HDAUDIO") return "hdaudioids";
  // Devices on other buses are linked in driver_db alone.
  return std::nullopt;
}

// Goes through the method registry with the caller's context, so the inner call is made on behalf
// of whoever asked for the sources.
ObjectList objects(rpc::BackendProtocol& backend, const acl::CallContext& context, std::string_view method,
                   Map filter) {
  return backend.registry().call(context, method, List{}, std::move(filter)).objects();
}

std::vector<std::string> idents(rpc::BackendProtocol& backend, const acl::CallContext& context,
                                std::string_view method, Map filter) {
  const Value answer =
      kelm::objects::to_value(backend.registry().call(context, method, List{"str"}, std::move(filter)));
  // An answer that is not a list leaves this empty, which the callers report as an unknown client
  // or product.
  std::vector<std::string> out;
  if (answer.is_list()) {
    for (const Value& v : answer.as_list()) out.push_back(kelm::types::forceString(v));
  }
  return out;
}

// An attribute of an inventory object; one that its class lacks counts as empty.
std::string attribute(const Map& object, std::string_view name) {
  const Value* value = object.find(name);
  return value == nullptr || value->is_null() ? std::string() : kelm::types::forceString(*value);
}

// The product property values of a client (its own, else its depot's).
std::map<std::string, std::vector<std::string>> property_values(rpc::BackendProtocol& backend,
                                                                const acl::CallContext& context,
                                                                const std::string& client_id,
                                                                const std::string& product_id) {
  const Value answer = kelm::objects::to_value(backend.registry().call(
      context, "productPropertyState_getValues",
      List{Value(List{product_id}),
           Value(List{"image", "installfiles_dir", "imagename", "additional_drivers"}),
           Value(List{client_id}), Value(true)}));
  // The answer is nested as client, product, property, list of values. A missing level gives an
  // empty map, so the callers fall back to their defaults.
  std::map<std::string, std::vector<std::string>> out;
  if (!answer.is_map()) return out;
  const Value* client = answer.as_map().find(client_id);
  if (client == nullptr || !client->is_map()) return out;
  const Value* product = client->as_map().find(product_id);
  if (product == nullptr || !product->is_map()) return out;
  for (const auto& [property, values] : product->as_map()) {
    // Creates the entry before the type check: a property without a list is present but empty,
    // which first_value treats like a missing one.
    auto& list = out[property];
    if (!values.is_list()) continue;
    for (const Value& v : values.as_list()) list.push_back(v.is_null() ? std::string() : kelm::types::forceString(v));
  }
  return out;
}

// A missing property, an empty list and an empty first value all come back as empty text, so
// callers test for empty() alone.
std::string first_value(const std::map<std::string, std::vector<std::string>>& values, const std::string& key) {
  const auto it = values.find(key);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

// The architecture value text and "<major>.<minor>.<build>" of the client's image.
std::pair<std::string, std::string> client_image_target(const std::map<std::string, std::vector<std::string>>& values,
                                                        const fs::path& product_dir, const std::string& product_id,
                                                        const std::string& client_id) {
  // The image property takes precedence; installfiles_dir and imagename are read only when it is
  // empty.
  const std::string image = first_value(values, "image");
  std::optional<fs::path> file;
  std::optional<std::string> selection;
  if (!image.empty()) {
    // "install.esd:Education" selects the image Education in install.esd. Without a colon the
    // whole text is the selection, so "3" means image 3 of install.wim.
    const std::size_t colon = image.find(':');
    const std::string name = colon == std::string::npos ? "install.wim" : image.substr(0, colon);
    selection = colon == std::string::npos ? image : image.substr(colon + 1);
    const fs::path images = product_dir / "images";
    // Normalizing resolves ".." before the comparison: "../x.wim" becomes a path beside the images
    // folder, its relative form starts with "..", and it is refused. An absolute name would
    // replace the base when joined, hence the separate is_relative test.
    const fs::path candidate = (images / name).lexically_normal();
    const fs::path relative = candidate.lexically_relative(images);
    const bool inside = fs::path(name).is_relative() && !relative.empty() && *relative.begin() != "..";
    if (!inside || !fs::is_regular_file(candidate)) {
      throw kelm::exceptions::BackendError(
          fmt::format("Image file '{}' from product property 'image' not found", candidate.string()));
    }
    file = candidate;
  } else {
    std::string installfiles = first_value(values, "installfiles_dir");
    if (installfiles.empty()) installfiles = "installfiles";
    const fs::path sources = (product_dir / installfiles / "sources").lexically_normal();
    const fs::path relative = sources.lexically_relative(product_dir);
    // A folder outside the product leaves `file` unset, which ends in the error for a missing
    // image below.
    if (fs::path(installfiles).is_relative() && !relative.empty() && *relative.begin() != "..") {
      const std::vector<fs::path> found = find_wim_files({sources}, &boot_wim_pattern());
      // The list is sorted by path, so the choice is stable: install.esd comes before install.wim.
      if (!found.empty()) file = found.front();
    }
    const std::string image_name = first_value(values, "imagename");
    // Without a name the selection stays unset and each Windows image in the file qualifies.
    if (!image_name.empty()) selection = image_name;
  }
  if (!file) {
    throw kelm::exceptions::BackendError(
        fmt::format("No matching WIM image found for '{}' and '{}'", product_id, client_id));
  }
  // The versions come in the order of the images in the file, and the first one is used.
  const std::vector<INFTargetOSVersion> targets = get_target_os_versions(*file, selection);
  if (targets.empty()) {
    throw kelm::exceptions::BackendError(
        fmt::format("No matching target OS version found in image '{}' ({}) for '{}' and '{}'", file->string(),
                    selection.value_or("None"), product_id, client_id));
  }
  driver_log().info("Using target OS version {}", targets.front().to_string());
  return {std::string(kelm::inffile::architecture_value(targets.front().architecture)),
          version_folder(targets.front())};
}

// Folder names of the byAudit tree and inventory texts are compared without dots, underscores
// and blanks at their end.
std::string rstrip_folder(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == '_' || text.back() == ' ')) text.pop_back();
  return text;
}

// A folder that cannot be read gives an empty or shortened list instead of an error. The order is
// the one the file system delivers, which is not sorted.
std::vector<fs::directory_entry> listing(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    entries.push_back(*it);
  }
  return entries;
}

// Collects the INF files in the order they were first found, one entry per path. Paths are
// compared as text, so two spellings of the same file would be two entries.
class Entries {
 public:
  // A repeated path keeps its place but takes the new information: a file found first through a
  // device and later in a configured folder is reported once, as "additional". The returned
  // reference holds only until the next call, because the vector may move its elements when it
  // grows.
  Map& enter(const fs::path& inf, Map information) {
    const std::string key = inf.string();
    if (const auto it = index_.find(key); it != index_.end()) {
      entries_[it->second].second = std::move(information);
      return entries_[it->second].second;
    }
    index_.emplace(key, entries_.size());
    entries_.emplace_back(inf, std::move(information));
    return entries_.back().second;
  }
  // Writable, since driver_sources adds the INF details to the entries in place.
  std::vector<std::pair<fs::path, Map>>& all() { return entries_; }

 private:
  std::vector<std::pair<fs::path, Map>> entries_;
  // Positions in entries_; they stay right because entries are not removed or reordered.
  std::unordered_map<std::string, std::size_t> index_;
};

// Answers with one source per INF file, found in three ways: by device id in driver_db, by vendor
// and model in byAudit, and by the additional_drivers property. An unknown client or product and a
// client without inventory are errors; a client for which no driver matches gets an empty list.
Value driver_sources(rpc::BackendProtocol& backend, const acl::CallContext& context, const Value& client_arg,
                     const Value& product_arg, const Value& architecture_arg, const Value& os_version_arg) {
  const std::string product_id = kelm::types::forceProductId(product_arg);
  const std::string client_id = kelm::types::forceHostId(client_arg);
  if (idents(backend, context, "host_getIdents", {{"id", client_id}}).empty()) {
    throw kelm::exceptions::BackendMissingDataError(fmt::format("Client '{}' not found", client_id));
  }
  if (idents(backend, context, "product_getIdents", {{"id", product_id}}).empty()) {
    throw kelm::exceptions::BackendMissingDataError(fmt::format("Product '{}' not found", product_id));
  }
  const ObjectList inventory = objects(backend, context, "auditHardwareOnHost_getObjects", {{"hostId", client_id}});
  if (inventory.empty()) {
    throw kelm::exceptions::BackendMissingDataError(
        fmt::format("No hardware information found for client '{}'", client_id));
  }

  const fs::path depot = depot_dir();
  const fs::path product_dir = depot / product_id;
  const auto values = property_values(backend, context, client_id, product_id);
  std::optional<std::string> architecture_text;
  std::optional<std::string> os_version;
  if (!architecture_arg.is_null()) architecture_text = kelm::types::forceString(architecture_arg);
  if (!os_version_arg.is_null()) os_version = kelm::types::forceString(os_version_arg);
  // The image is opened only when an argument is missing, and a given argument is kept. A call
  // with both works for a product without images.
  if (!architecture_text || !os_version) {
    auto [arch, version] = client_image_target(values, product_dir, product_id, client_id);
    if (!architecture_text) architecture_text = arch;
    if (!os_version) os_version = version;
  }
  // Catches an argument that was passed as empty text, which the null tests above let through.
  if (!architecture_text || architecture_text->empty()) throw kelm::exceptions::BackendError("Missing architecture");
  if (!os_version || os_version->empty()) throw kelm::exceptions::BackendError("Missing OS version");
  const Architecture architecture = kelm::inffile::architecture_from_string(*architecture_text);
  std::vector<std::int64_t> numbers;
  for (const std::string& part : kelm::utils::split(*os_version, '.')) {
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    // The whole part has to be a number: "10.0.19041" gives 10, 0 and 19041, while "10..1" and
    // "10.0.19041a" are refused.
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
      throw kelm::exceptions::BackendBadValueError(fmt::format("Invalid OS version '{}'", *os_version));
    }
    numbers.push_back(number);
  }
  std::optional<fs::path> version_dir;
  // Further parts are ignored, so 10.0.19041.1 finds the folder 10.0.19041. With fewer than three
  // parts there is no folder to look in; the devices are then passed over and only the folder
  // rules below apply.
  if (numbers.size() >= 3) {
    version_dir = product_dir / "drivers/driver_db" / std::string(kelm::inffile::architecture_value(architecture)) /
                  fmt::format("{}.{}.{}", numbers[0], numbers[1], numbers[2]);
  }

  Entries entries;
  // Filled while walking the inventory and used after it, since the system and board records may
  // come in any position among the devices. Of several records of one class the last one counts.
  std::string sys_vendor, sys_model, sys_sku, board_vendor, board_model;
  for (const auto& record : inventory) {
    const Map object = record->to_hash();
    const std::string hardware_class = attribute(object, "hardwareClass");
    if (hardware_class == "COMPUTER_SYSTEM") {
      sys_vendor = normalize_inventory_text(attribute(object, "vendor"));
      sys_model = normalize_inventory_text(attribute(object, "model"));
      sys_sku = normalize_inventory_text(attribute(object, "sku"));
      continue;
    }
    if (hardware_class == "BASE_BOARD") {
      board_vendor = normalize_inventory_text(attribute(object, "vendor"));
      board_model = normalize_inventory_text(attribute(object, "model"));
      continue;
    }
    if (hardware_class != "PCI_DEVICE" && hardware_class != "USB_DEVICE" && hardware_class != "HDAUDIO_DEVICE") continue;
    const std::string vendor_id = attribute(object, "vendorId");
    const std::string device_id = attribute(object, "deviceId");
    if (vendor_id.empty() || device_id.empty() || !version_dir) continue;
    // The ids become folder names in the path below, so one with a slash or ".." could lead out of
    // the tree.
    if (!is_safe_path_component(vendor_id) || !is_safe_path_component(device_id)) {
      driver_log().warning("Skipping unsafe device id '{}' / '{}'", vendor_id, device_id);
      continue;
    }
    // Cuts the ending off the class name: "PCI_DEVICE" gives "PCI", the name of the bus folder
    // that the update made.
    const std::string bus = hardware_class.substr(0, hardware_class.size() - std::string_view("_DEVICE").size());
    std::error_code error;
    // Resolves the link to the INF file itself. That gives the driver's real folder for the url
    // later, and several devices served by one INF file end up in one entry.
    const fs::path inf = fs::canonical(*version_dir / bus / vendor_id / device_id, error);
    // A device without a link simply has no driver in the database, so it is passed over without a
    // message.
    if (error || !fs::is_regular_file(inf)) continue;
    entries.enter(inf, Map{{"driver_integration_mode", "hardware_info"},
                           {"device_type", bus},
                           {"vendor_id", vendor_id},
                           {"device_id", device_id},
                           {"vendor_name", attribute(object, "vendor")},
                           {"device_name", attribute(object, "name")}});
  }

  // The folders to copy whole: the vendor and model folder, then the configured ones.
  std::vector<std::pair<fs::path, Map>> folders;
  const fs::path additional = product_dir / "drivers/drivers/additional";
  const fs::path by_audit = additional / "byAudit";
  if (fs::is_directory(by_audit)) {
    std::vector<std::string> vendors;
    // System and board vendor are both accepted, as are the model texts below; a folder may match
    // either of them.
    for (const std::string& v : {sys_vendor, board_vendor}) {
      if (!v.empty()) vendors.push_back(kelm::utils::to_lower(v));
    }
    std::vector<std::string> models;
    if (!sys_model.empty()) models.push_back(kelm::utils::to_lower(sys_model));
    // Some models carry the SKU in their name. "Model X (0AB1)" with the SKU "0AB1" becomes "model
    // x ()" and then "model x", which is added beside the full name.
    if (!sys_sku.empty() && sys_model.find(sys_sku) != std::string::npos) {
      std::string without = kelm::utils::to_lower(sys_model);
      const std::string sku = kelm::utils::to_lower(sys_sku);
      without.erase(without.find(sku), sku.size());
      for (std::size_t pos; (pos = without.find("()")) != std::string::npos;) without.erase(pos, 2);
      without = std::string(kelm::utils::trim(without));
      if (!without.empty()) models.push_back(without);
    }
    if (!board_model.empty()) models.push_back(kelm::utils::to_lower(board_model));
    if (!vendors.empty() && !models.empty()) {
      driver_log().notice("Looking for byAudit drivers for vendors {} and models {}", vendors, models);
      for (const auto& vendor_entry : listing(by_audit)) {
        if (!vendor_entry.is_directory()) continue;
        const std::string vendor_name = vendor_entry.path().filename().string();
        // The inventory text lost its trailing dots, underscores and blanks in
        // normalize_inventory_text, so the folder name has to lose them too: "Example Inc." on
        // disk and in the inventory both compare as "example inc".
        if (std::find(vendors.begin(), vendors.end(), rstrip_folder(kelm::utils::to_lower(vendor_name))) ==
            vendors.end()) {
          continue;
        }
        driver_log().info("Found matching byAudit driver vendor directory '{}'", vendor_name);
        for (const auto& model_entry : listing(vendor_entry.path())) {
          if (!model_entry.is_directory()) continue;
          const std::string model_name = model_entry.path().filename().string();
          if (std::find(models.begin(), models.end(), rstrip_folder(kelm::utils::to_lower(model_name))) ==
              models.end()) {
            continue;
          }
          driver_log().info("Found matching byAudit driver model directory '{}'", model_name);
          folders.emplace_back(model_entry.path(), Map{{"driver_integration_mode", "system_info"},
                                                       {"sys_vendor", sys_vendor},
                                                       {"sys_model", sys_model},
                                                       {"board_vendor", board_vendor},
                                                       {"board_model", board_model},
                                                       {"by_audit_vendor_dir_name", vendor_name},
                                                       {"by_audit_model_dir_name", model_name}});
          // The first matching model folder is enough.
          break;
        }
        // Also ends the search when the vendor folder had no matching model; a second vendor
        // folder is not tried.
        break;
      }
    }
  }
  std::vector<std::string> configured;
  if (const auto it = values.find("additional_drivers"); it != values.end()) {
    for (const std::string& name : it->second) {
      // An empty value means that nothing was chosen. Kept, it would resolve to the additional
      // folder itself and cause the warning below.
      if (!name.empty()) configured.push_back(name);
    }
  }
  if (!configured.empty()) {
    driver_log().notice("Found configured additional drivers for client '{}' and product '{}': {}", client_id,
                        product_id, configured);
  }
  for (const std::string& name : configured) {
    const fs::path folder = (additional / name).lexically_normal();
    const fs::path relative = folder.lexically_relative(additional);
    // The folder must lie strictly below `additional`. "../other" and absolute names lead out of
    // it, and "x/.." gives ".", which would copy the whole tree.
    if (fs::path(name).is_absolute() || relative.empty() || relative == "." || *relative.begin() == "..") {
      driver_log().warning("Additional driver directory '{}' is outside '{}', skipping", name, additional.string());
      continue;
    }
    folders.emplace_back(folder, Map{{"driver_integration_mode", "additional"}, {"additional_dir", name}});
  }
  // The byAudit folder comes before the configured ones, so for an INF file in both, the
  // information of the configured folder remains.
  for (const auto& [folder, information] : folders) {
    if (!fs::is_directory(folder)) {
      driver_log().warning("Additional driver directory '{}' does not exist, skipping", folder.string());
      continue;
    }
    // Subfolders are included, and no folder names are skipped here.
    const std::vector<fs::path> found = inf_files(folder);
    if (found.empty()) {
      driver_log().warning("No inf files found in additional driver directory '{}', skipping", folder.string());
      continue;
    }
    for (const fs::path& inf : found) {
      driver_log().info("Found additional inf file '{}'", inf.string());
      // Each INF file gets its own copy of the information, as the details added below differ from
      // file to file.
      entries.enter(inf, information);
    }
  }

  List sources;
  for (auto& [inf, information] : entries.all()) {
    // A file that cannot be parsed is logged and left out, so the other drivers still reach the
    // client.
    try {
      INFFile file(inf);
      file.parse();
      information.insert_or_assign("inf_file", inf.filename().string());
      const auto& version = file.version();
      information.insert_or_assign("inf_class", version ? version->Class : std::string());
      information.insert_or_assign("inf_provider", version ? version->Provider : std::string());
      if (version) {
        const std::chrono::year_month_day date(version->DriverVer.date);
        // Padded to ISO form: 5 April 2023 is written as 2023-04-05.
        information.insert_or_assign("inf_date", fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                                                             static_cast<unsigned>(date.month()),
                                                             static_cast<unsigned>(date.day())));
        information.insert_or_assign("inf_version", fmt::format("{}", fmt::join(version->DriverVer.version, ".")));
      } else {
        // Without version data the keys are still set, so a reader of the answer finds the same
        // fields in each source.
        information.insert_or_assign("inf_date", "");
        information.insert_or_assign("inf_version", "");
      }
    } catch (const std::exception& error) {
      driver_log().error("Failed to parse INF file '{}': {}", inf.string(), error.what());
      continue;
    }
    // The url is the folder of the INF file relative to the depot, with forward slashes. Two INF
    // files in one folder therefore give two sources with the same url. `information` is moved out
    // here, so the entries cannot be read again afterwards.
    sources.emplace_back(Map{{"binary_type", "windows_driver"},
                             {"access_type", "depot"},
                             {"operation_type", "recursive_copy"},
                             {"url", inf.parent_path().lexically_relative(depot).generic_string()},
                             {"information", std::move(information)}});
  }
  return Value(std::move(sources));
}

// The handlers keep a reference to the backend, which has to live as long as the registered
// methods.
void register_driver_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  registry.add({.name = "driver_updateDatabase",
                .params = {{.name = "productId"}},
                .handler = [&backend](rpc::BoundArgs& args) {
                  update_driver_database(backend, kelm::types::forceProductId(args[0]));
                  return kelm::objects::ObjectValue();
                }});
  // An omitted architecture or osVersion arrives as null and is then taken from the client's
  // image.
  registry.add({.name = "driver_getSources",
                .params = {{.name = "clientId"},
                           {.name = "productId"},
                           {.name = "architecture", .default_value = Value()},
                           {.name = "osVersion", .default_value = Value()}},
                .handler = [&backend](rpc::BoundArgs& args) {
                  return kelm::objects::ObjectValue(
                      driver_sources(backend, args.context(), args[0], args[1], args[2], args[3]));
                }});
}

}  // namespace

// Searches the folders with their subfolders and returns the files in path order, whatever order
// the file system lists them in. Missing folders are skipped, so an empty result is for the caller
// to judge. `exclude` may be null and is applied to the file name without its folder.
std::vector<fs::path> find_wim_files(const std::vector<fs::path>& search_bases, const kelm::types::Pattern* exclude) {
  std::vector<fs::path> found;
  for (const fs::path& base : search_bases) {
    std::error_code error;
    if (!fs::is_directory(base, error)) {
      driver_log().debug("Skipping non-directory search base: {}", base.string());
      continue;
    }
    for (auto it = fs::recursive_directory_iterator(base, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
      const fs::directory_entry& entry = *it;
      const fs::path& path = entry.path();
      // Follows links, so a folder link named like an image is not taken for a file.
      if (entry.is_directory()) continue;
      if (!has_suffix_ignoring_case(path, ".wim") && !has_suffix_ignoring_case(path, ".esd") &&
          !has_suffix_ignoring_case(path, ".swm")) {
        continue;
      }
      // A link whose target is gone would otherwise fail later, when the image is read.
      if (!entry.exists()) continue;
      if (exclude != nullptr && exclude->matches(path.filename().string())) {
        driver_log().debug("Excluding WIM file '{}'", path.string());
        continue;
      }
      if (is_later_split_part(path)) continue;
      driver_log().info("Found WIM file '{}'", path.string());
      found.push_back(path);
    }
  }
  // Sorted over all the folders together, because client_image_target takes the first entry.
  std::sort(found.begin(), found.end());
  return found;
}

// Returns one version per matching Windows image in the order of the file, duplicates included.
// Without a selection each Windows image matches.
std::vector<INFTargetOSVersion> get_target_os_versions(const fs::path& wim_image,
                                                       const std::optional<std::string>& image_name_or_index) {
  std::optional<std::int64_t> index;
  if (image_name_or_index && !image_name_or_index->empty()) {
    const std::string& text = *image_name_or_index;
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Text that is a number as a whole is an index: "3" selects image 3. In "10 Pro" the
    // conversion stops at the blank, so it is compared as a name. An image whose name consists of
    // digits can thus be chosen by index only.
    if (error == std::errc() && end == text.data() + text.size()) index = number;
  }
  std::vector<INFTargetOSVersion> targets;
  for (const kelm::package::WIMImageInfo& image : kelm::package::wim_info(wim_image).images) {
    // Images without Windows details have no version to aim at.
    if (!image.windows_info) continue;
    if (image_name_or_index) {
      if (index ? image.index != *index : image.name != *image_name_or_index) continue;
    }
    const kelm::package::WIMImageWindowsInfo& windows = *image.windows_info;
    INFTargetOSVersion target;
    target.architecture = kelm::inffile::architecture_from_string(windows.architecture);
    target.OSMajorVersion = windows.major_version;
    target.OSMinorVersion = windows.minor_version;
    target.BuildNumber = windows.build;
    targets.push_back(target);
  }
  return targets;
}

// The explicit length of 3 brings the NUL character into the set; without it the text would end
// before it. The id has to stay a single folder name, so separators, "." and ".." are refused.
bool is_safe_path_component(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Replaces the characters that Windows does not allow in file names, so that the text can equal a
// folder name. Replacing comes before stripping, so a forbidden character at the end disappears:
// "A/B Corp?" becomes "A_B Corp".
std::string normalize_inventory_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (std::string_view("<>?\":|\\/*").find(c) != std::string_view::npos) c = '_';
  }
  return rstrip_folder(std::move(out));
}

// Rebuilds the link trees of one product from its images and INF files. The checks for images and
// versions come before the lock and before anything is deleted, so a product that fails them keeps
// its previous trees.
void update_driver_database(rpc::BackendProtocol& backend, const std::string& product, double lock_timeout) {
  const std::string product_id = kelm::types::forceProductId(Value(product));
  const fs::path product_dir = depot_dir() / product_id;
  const std::vector<fs::path> images =
      find_wim_files({product_dir / "images", product_dir / "installfiles/sources"}, &boot_wim_pattern());
  if (images.empty()) {
    throw kelm::exceptions::BackendError(fmt::format("No WIM files found in '{}'", product_dir.string()));
  }
  std::vector<INFTargetOSVersion> targets;
  for (const fs::path& image : images) {
    for (const INFTargetOSVersion& target : get_target_os_versions(image)) {
      // Editions in one image often share a version; keeping it once saves going through the INF
      // files again for the same folders.
      if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
    }
  }
  if (targets.empty()) {
    throw kelm::exceptions::BackendError(
        fmt::format("No target OS versions found in images for product '{}'", product_id));
  }
  const auto& redis = backend.group_services().redis;
  if (!redis) throw std::runtime_error("The Redis access is not available in this process");
  // The lock name holds no product id, so updates of different products also wait for each other.
  redis::RedisLock lock(*redis, "driver-update-database", lock_timeout, 3600.0);

  const fs::path drivers = product_dir / "drivers";
  // Emptying the trees removes links to drivers that are no longer there, and gives LinkTrees the
  // clean start it needs. The folders are made again at once, so they exist even when no device
  // matches.
  for (const char* tree : {"driver_db", "pciids", "usbids", "hdaudioids"}) {
    fs::remove_all(drivers / tree);
    fs::create_directories(drivers / tree);
  }
  LinkTrees links(drivers);
  // The "additional" folder is offered through byAudit and the product property instead, so its
  // drivers must not turn up as hardware matches.
  for (const fs::path& inf : inf_files(drivers / "drivers", {"additional", "excluded"})) {
    driver_log().info("Processing file '{}'", inf.string());
    INFFile file(inf);
    file.parse();
    for (const INFTargetOSVersion& target : targets) {
      // Has to match the path that driver_sources builds from the architecture and the three
      // version numbers.
      const fs::path version_dir =
          drivers / "driver_db" / std::string(kelm::inffile::architecture_value(target.architecture)) /
          version_folder(target);
      for (const kelm::inffile::INFDevice& device : file.get_devices(target)) {
        // The version of the decoration decides between rival links, so a device without one
        // cannot be ranked.
        if (!device.target_os_version) continue;
        for (const kelm::inffile::INFHardwareID& id : device.hardware_ids()) {
          // An id lacking the vendor or device part has no place in a tree with one folder level
          // for each, and "*" names no single bus.
          if (!id.vendor_id || !id.device_id || id.device_type == "*") continue;
          if (!is_safe_path_component(id.device_type) || !is_safe_path_component(*id.vendor_id) ||
              !is_safe_path_component(*id.device_id)) {
            driver_log().warning("Skipping unsafe hardware id {} in '{}'", id.repr(), inf.string());
            continue;
          }
          // This link leads to the INF file itself, which driver_sources requires when it tests
          // for a regular file.
          links.add(version_dir / id.device_type / *id.vendor_id / *id.device_id, inf, *device.target_os_version);
          if (const auto tree = older_tree(id.device_type)) {
            // The older trees link to the driver's folder instead of the INF file.
            links.add(drivers / std::string(*tree) / *id.vendor_id / *id.device_id, inf.parent_path(),
                      *device.target_os_version);
          }
        }
      }
    }
  }
  // Held until the last link is in place, so the next update does not start on half-built trees.
  lock.release();
}

// constinit has the group ready before dynamic initialization starts, so other static objects can
// refer to it at start-up.
constinit const rpc::MethodGroup kDriverGroup{.name = "RPCDriverMixin", .register_methods = &register_driver_methods};

}  // namespace vozarerid::backend::drivers
