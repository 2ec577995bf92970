/*
 * Looks up product properties through a backend, changes their hashes locally and sends each one
 * back as an update. Both public functions first pick the target of their calls with target_of.
 * The lookup asks for the property without a version and consults the server's depot only when
 * several versions match. The image names are written first; the languages follow only if given,
 * with all their lookups done before their first update.
 */
#include "legacy/tools/product_images.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "legacy/backend/remote/dispatcher.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/host_names.hpp"

namespace kelm::legacy::tools {

namespace {

// The order matters: writeImageInformation collects one hash per name in this order and later
// pairs them by index.
constexpr std::array<std::string_view, 3> kLanguageProperties = {"system_language", "winpe_uilanguage",
                                                                 "winpe_uilanguage_fallback"};

objects::ObjectList product_properties(backend::Backend& backend, types::Map filter) {
  return backend.call("productProperty_getObjects", {}, std::move(filter)).objects();
}

types::List text_list(const std::vector<std::string>& texts) {
  types::List list;
  list.reserve(texts.size());
  for (const std::string& text : texts) list.emplace_back(text);
  return list;
}

void update_property(backend::Backend& backend, types::Map hash) {
  backend.call("productProperty_updateObject", {types::Value(std::move(hash))});
}

// Where the calls go: the dispatcher on the chain of wrapped backends, which sends them straight
// to the backends it routes them to, else the backend given.
backend::Backend& target_of(backend::Backend& backend) {
  backend::Backend* dispatcher = backend::_get_backend_dispatcher(backend);
  return dispatcher != nullptr ? *dispatcher : backend;
}

}  // namespace

objects::ObjectPtr _getProductProperty(backend::Backend& given, const std::string& productId,
                                       const std::string& propertyId) {
  backend::Backend& backend = target_of(given);
  objects::ObjectList properties = product_properties(backend, {{"productId", productId}, {"propertyId", propertyId}});
  if (properties.empty()) {
    throw std::runtime_error(fmt::format("No property '{}' for product '{}'' found!", propertyId, productId));
  }
  // A single match is returned without asking the depot. With versions 1.0-1 and 2.0-1 both found,
  // the depot decides: if it holds 2.0-1, the second query asks for productVersion 2.0 and
  // packageVersion 1.
  if (properties.size() > 1) {
    util::general_logger().debug("Found more than one property... trying to be more specific");
    const std::string serverId = util::getfqdn();
    const objects::ObjectList on_depot =
        backend.call("productOnDepot_getObjects", {}, types::Map{{"productId", productId}, {"depotId", serverId}})
            .objects();
    if (on_depot.empty()) {
      throw std::runtime_error(fmt::format("Did not find product '{}' on depot '{}'", productId, serverId));
    }
    // The versions are taken from the first entry below, so more than one entry would make the
    // choice arbitrary.
    if (on_depot.size() > 1) {
      throw std::runtime_error(fmt::format("Too many products '{}' on depot {}", productId, serverId));
    }
    // Product and package version are both added to the filter, since either alone could still
    // match several properties.
    properties = product_properties(backend, {{"productId", productId},
                                              {"propertyId", propertyId},
                                              {"productVersion", on_depot[0]->get("productVersion")},
                                              {"packageVersion", on_depot[0]->get("packageVersion")}});
    if (properties.empty()) {
      throw std::runtime_error(fmt::format("Unable to find property '{}' for product '{}'!", propertyId, productId));
    }
    if (properties.size() > 1) throw std::runtime_error("Too many product properties found - aborting.");
  }
  return properties[0];
}

void writeImageInformation(backend::Backend& given, const std::string& productId,
                           const std::vector<std::string>& imagenames,
                           const std::optional<std::vector<std::string>>& languages,
                           const std::optional<std::string>& defaultLanguage) {
  backend::Backend& backend = target_of(given);
  if (productId.empty()) throw exceptions::ValueError(fmt::format("Not a valid productId: '{}'", productId));
  // From here on the normalized id is used for lookups and messages; "WIN10", for example, finds
  // the product "win10".
  const std::string product = types::forceProductId(types::Value(productId));
  if (imagenames.empty()) throw exceptions::ValueError("No image names given");

  // The full hash is edited and sent back, so fields not touched here go out with the values just
  // read.
  types::Map imagename = _getProductProperty(backend, product, "imagename")->to_hash();
  imagename.insert_or_assign("possibleValues", types::Value(text_list(imagenames)));
  const types::Value* defaults = imagename.find("defaultValues");
  if (defaults != nullptr && defaults->is_list() && !defaults->as_list().empty()) {
    // Only the first default is compared. It is copied out as text, so replacing "defaultValues"
    // below does not disturb it. With the default "Windows 10 Pro" and the names "Other" and
    // "Windows 10 Home" there is no match, and "Other" becomes the default.
    const std::string first = types::to_text(defaults->as_list().front());
    if (std::find(imagenames.begin(), imagenames.end(), first) == imagenames.end()) {
      util::general_logger().info("Mismatching default value. Setting first imagename as default.");
      imagename.insert_or_assign("defaultValues", types::Value(types::List{imagenames.front()}));
    }
  } else {
    // Reached when the default is missing, not a list, or an empty list.
    util::general_logger().info("No default values found. Setting first imagename as default.");
    imagename.insert_or_assign("defaultValues", types::Value(types::List{imagenames.front()}));
  }
  // This update is sent before any language property is looked up, so an exception from those
  // lookups does not take it back.
  update_property(backend, std::move(imagename));
  util::general_logger().notice("Wrote imagenames to property 'imagename' product on '{}'.", product);

  // An absent list ends the work here. An empty list does not: it goes on to write empty possible
  // values.
  if (!languages) return;
  util::general_logger().debug("Writing detected languages...");
  std::vector<types::Map> properties;
  // Looking up all three first means that a missing one throws while the language properties are
  // still unchanged.
  for (const std::string_view propertyId : kLanguageProperties) {
    properties.push_back(_getProductProperty(backend, product, std::string(propertyId))->to_hash());
  }
  // has_value is tested first because the search dereferences the optional. When this is false,
  // the hashes keep the defaults they were read with.
  const bool set_default = defaultLanguage.has_value() &&
                           std::find(languages->begin(), languages->end(), *defaultLanguage) != languages->end();
  for (std::size_t i = 0; i < properties.size(); ++i) {
    properties[i].insert_or_assign("possibleValues", types::Value(text_list(*languages)));
    if (set_default) properties[i].insert_or_assign("defaultValues", types::Value(types::List{*defaultLanguage}));
    // The hash is moved out, so properties[i] must not be read after this call.
    update_property(backend, std::move(properties[i]));
    util::general_logger().notice("Wrote languages to property '{}' product on {}.", kLanguageProperties[i], product);
  }
}

}  // namespace kelm::legacy::tools
