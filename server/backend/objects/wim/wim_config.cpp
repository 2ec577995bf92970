/*
 * Fills four properties of a netboot product from the images found in a WIM or ESD file. Both RPC
 * handlers end in update_wim_config_from_path, which collects image names, languages and default
 * languages and passes them to write_wim_info. That function looks up each property through
 * product_property and stores it through write_back. Reads go through the backend's method
 * registry with the caller's context, while the updates run with the internal one. No transaction
 * spans the writes, so an error part way leaves the earlier properties changed.
 */
#include "server/backend/objects/wim/wim_config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/base_object.hpp"
#include "common/package/wim.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::backend::wim {

namespace {

namespace fs = std::filesystem;
using kelm::objects::ObjectList;
using kelm::objects::ObjectPtr;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& wim_config_log() { return kelm::logging::get_logger("vozarerid.backend.wim"); }

// These three properties receive the same list of languages. An installation image with Windows
// data therefore needs all of them on the product, or write_wim_info throws.
constexpr const char* kLanguageProperties[] = {"system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"};

// No positional arguments are passed, only the filter, so the selection rests on the filter alone.
// The caller's context goes along with the call.
ObjectList objects(rpc::BackendProtocol& backend, const acl::CallContext& context, std::string_view method,
                   Map filter) {
  return backend.registry().call(context, method, List{}, std::move(filter)).objects();
}

// The one property of the product with that id; with one per product version, the version
// installed on this server's depot decides.
ObjectPtr product_property(rpc::BackendProtocol& backend, const acl::CallContext& context,
                           const std::string& product_id, const std::string& property_id) {
  // Builds the error without throwing it, because both the first lookup and the one narrowed by
  // version can come back empty.
  const auto not_found = [&] {
    return kelm::exceptions::BackendMissingDataError(
        fmt::format("Property '{}' not found for product '{}'", property_id, product_id));
  };
  ObjectList found =
      objects(backend, context, "productProperty_getObjects", {{"productId", product_id}, {"propertyId", property_id}});
  if (found.empty()) throw not_found();
  // A single match is returned without asking the depot, so its product version is not compared
  // with the installed one. The depot only decides between several matches.
  if (found.size() == 1) return found.front();

  const std::string& depot_id = backend.depot_id();
  // Example: "imagename" exists for win10 1.0-1 and 2.0-1, and the depot holds 1.0-1. This read
  // yields that one row, and its two version fields then select the 1.0-1 property.
  const ObjectList on_depot =
      objects(backend, context, "productOnDepot_getObjects", {{"productId", product_id}, {"depotId", depot_id}});
  if (on_depot.empty()) {
    throw kelm::exceptions::BackendMissingDataError(fmt::format("Product '{}' on depot '{}'", product_id, depot_id));
  }
  if (on_depot.size() > 1) {
    throw kelm::exceptions::BackendError(fmt::format("Multiple products '{}' on depot '{}'", product_id, depot_id));
  }
  // Product version and package version are both needed in the filter, since two packages of the
  // same product version can each carry the property.
  found = objects(backend, context, "productProperty_getObjects",
                  {{"productId", product_id},
                   {"propertyId", property_id},
                   {"productVersion", on_depot.front()->get("productVersion")},
                   {"packageVersion", on_depot.front()->get("packageVersion")}});
  if (found.empty()) throw not_found();
  if (found.size() > 1) throw kelm::exceptions::BackendError("Multiple product properties found");
  return found.front();
}

// A value that is not a list, such as null, gives an empty vector, so callers can treat an unset
// property like one without defaults.
std::vector<std::string> texts(const Value& list) {
  std::vector<std::string> out;
  if (!list.is_list()) return out;
  for (const Value& entry : list.as_list()) out.push_back(kelm::types::forceString(entry));
  return out;
}

List values(const std::vector<std::string>& texts) {
  List out;
  for (const std::string& text : texts) out.emplace_back(text);
  return out;
}

// The backend's update of the stored property: the row, and its value rows when it exists.
void write_back(rpc::BackendProtocol& backend, const ObjectPtr& property, const std::vector<std::string>& possible,
                const std::vector<std::string>& defaults) {
  // Starting from the complete record keeps the identifying fields and everything else as read;
  // only the two value lists are replaced, not merged with the old ones.
  Map record = property->to_hash();
  record.insert_or_assign("possibleValues", values(possible));
  record.insert_or_assign("defaultValues", values(defaults));
  (void)backend.registry().call(acl::CallContext::internal(), "productProperty_updateObject", List{Value(record)});
}

// Gathers names and languages over all images and hands them on in one call. An error from
// wim_info leaves the product untouched, because nothing has been written by then.
void update_wim_config_from_path(rpc::BackendProtocol& backend, const acl::CallContext& context, const fs::path& path,
                                 const std::string& target_product_id) {
  // An empty target ends the call before the image is read, so even a path that does not exist
  // raises no error here.
  if (target_product_id.empty()) return;
  const kelm::package::WIMInfo info = kelm::package::wim_info(path);
  std::vector<std::string> names;
  std::vector<std::string> languages;
  std::vector<std::string> defaults;
  for (const kelm::package::WIMImageInfo& image : info.images) {
    names.push_back(image.name);
    // An image without Windows data still contributes its name, but no language and no default.
    if (!image.windows_info) continue;
    for (const std::string& language : image.windows_info->languages) {
      // Keeps the order of first appearance and drops repeats, as images in one file commonly
      // share languages.
      if (std::find(languages.begin(), languages.end(), language) == languages.end()) languages.push_back(language);
    }
    const std::string& default_language = image.windows_info->default_language;
    // Only distinct defaults are collected. Two images that both say en-US leave one entry, which
    // becomes the default; en-US and de-DE leave two, and no default is set.
    if (!default_language.empty() && std::find(defaults.begin(), defaults.end(), default_language) == defaults.end()) {
      defaults.push_back(default_language);
    }
  }
  const std::optional<std::string> default_language = single_default_language(defaults);
  if (default_language) {
    wim_config_log().info("Default language {} found for wim {}", *default_language, path.string());
  } else if (defaults.size() > 1) {
    wim_config_log().info("Multiple default languages {} found for wim {}, not setting a default", defaults,
                          path.string());
  } else {
    wim_config_log().info("No default language found for wim {}", path.string());
  }
  write_wim_info(backend, context, target_product_id, names, languages, default_language);
}

// Finds the image in this server's depot folder of the product. The product is checked before its
// presence on the depot, so an unknown id and an uninstalled product give different errors.
void update_wim_config(rpc::BackendProtocol& backend, const acl::CallContext& context, const Value& product) {
  // The forced id is used for the lookups and for the folder name alike, so "WIN10" reaches the
  // folder "win10".
  const std::string product_id = kelm::types::forceProductId(product);
  if (objects(backend, context, "product_getObjects", {{"id", product_id}}).empty()) {
    throw kelm::exceptions::BackendMissingDataError(fmt::format("No product with ID '{}'", product_id));
  }
  const std::string& depot_id = backend.depot_id();
  if (objects(backend, context, "productOnDepot_getObjects", {{"productId", product_id}, {"depotId", depot_id}})
          .empty()) {
    throw kelm::exceptions::BackendMissingDataError(fmt::format("No product '{}' on '{}'", product_id, depot_id));
  }
  // The depot host is read for the debug message only; an empty result does not stop the update.
  const ObjectList depots = objects(backend, context, "host_getObjects", {{"id", depot_id}, {"type", "KelmDepotserver"}});
  if (!depots.empty()) wim_config_log().debug("Working with {}", depots.front()->repr());

  // The product id is a checked identifier (no "/" or ".."), so the folder stays in the depot.
  const fs::path sources = fs::path(kelm::utils::fixed_path(config::DEPOT_DIR)) / product_id / "installfiles/sources";
  // The order is the precedence: with both files present, install.wim is used and install.esd is
  // not opened. A directory of that name does not count as an image.
  for (const char* name : {"install.wim", "install.esd"}) {
    const fs::path image = sources / name;
    if (!fs::is_regular_file(image)) continue;
    wim_config_log().debug("Found image file {}", name);
    update_wim_config_from_path(backend, context, image, product_id);
    return;
  }
  throw kelm::exceptions::BackendIOError(
      fmt::format("Unable to find install.wim / install.esd in '{}'", sources.string()));
}

// The handlers hold a reference to the backend, so it has to outlive the registry. Both return an
// empty value, and failures reach the caller as exceptions.
void register_wim_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  registry.add({.name = "updateWIMConfig",
                .params = {{.name = "productId"}},
                .handler = [&backend](rpc::BoundArgs& args) {
                  update_wim_config(backend, args.context(), args[0]);
                  return kelm::objects::ObjectValue();
                }});
  registry.add({.name = "updateWIMConfigFromPath",
                .params = {{.name = "path"}, {.name = "targetProductId"}},
                .handler = [&backend](rpc::BoundArgs& args) {
                  // A null target becomes an empty string here and so takes the early return
                  // instead of being converted to text.
                  const std::string target = args[1].is_null() ? std::string() : kelm::types::forceString(args[1]);
                  update_wim_config_from_path(backend, args.context(), kelm::types::forceString(args[0]), target);
                  return kelm::objects::ObjectValue();
                }});
}

}  // namespace

std::optional<std::string> single_default_language(const std::vector<std::string>& defaults) {
  // Relies on the caller having removed duplicates: {"en-US", "en-US"} would count as two and give
  // none.
  if (defaults.size() != 1) return std::nullopt;
  return defaults.front();
}

void write_wim_info(rpc::BackendProtocol& backend, const acl::CallContext& context, const std::string& product_id,
                    const std::vector<std::string>& image_names, const std::vector<std::string>& languages,
                    const std::optional<std::string>& default_language) {
  const std::string product = kelm::types::forceProductId(Value(product_id));
  const ObjectPtr image_property = product_property(backend, context, product, "imagename");
  std::vector<std::string> defaults = texts(image_property->get("defaultValues"));
  // With no image names there is nothing to choose from, and the stored defaults are written back
  // as they were.
  if (!image_names.empty()) {
    if (defaults.empty()) {
      wim_config_log().info("No default values found, setting first imagename as default");
      defaults = {image_names.front()};
    } else if (std::find(image_names.begin(), image_names.end(), defaults.front()) == image_names.end()) {
      wim_config_log().info("Mismatching default value, setting first imagename as default");
      defaults = {image_names.front()};
    }
  }
  write_back(backend, image_property, image_names, defaults);
  wim_config_log().notice("Wrote imagenames to property 'imagename' of product '{}'.", product);

  if (languages.empty()) return;
  // All three properties are looked up before one is written, so a missing one throws while the
  // languages are still unchanged. The image names have been stored by this point.
  std::vector<ObjectPtr> language_properties;
  for (const char* property_id : kLanguageProperties) {
    language_properties.push_back(product_property(backend, context, product, property_id));
  }
  for (const ObjectPtr& property : language_properties) {
    std::vector<std::string> language_defaults = texts(property->get("defaultValues"));
    // The default must be among the languages being written. Without a usable one, each property
    // keeps its own stored defaults.
    if (default_language && std::find(languages.begin(), languages.end(), *default_language) != languages.end()) {
      language_defaults = {*default_language};
    }
    write_back(backend, property, languages, language_defaults);
    wim_config_log().notice("Wrote languages to property '{}' of product '{}'.",
                            kelm::types::forceString(property->get("propertyId")), product);
  }
}

// Constant initialization makes the group usable from other static initializers, whatever their
// order. The header's extern declaration gives this const object external linkage.
constinit const rpc::MethodGroup kWimGroup{.name = "RPCExtWIMMixin", .register_methods = &register_wim_methods};

}  // namespace vozarerid::backend::wim
