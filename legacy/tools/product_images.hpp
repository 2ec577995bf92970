#pragma once
// Writing the images of a WIM file into the properties of the product that installs from it.
// The backend is passed in; calls go through its public operations (`call`). When a backend
// dispatcher is on the chain of extended backends that starts at it, the calls go to that
// dispatcher instead, past the extended backends around it.

#include <optional>
#include <string>
#include <vector>

#include "common/objects/base_object.hpp"
#include "legacy/backend/backend.hpp"

namespace kelm::legacy::tools {

// The one product property `propertyId` of the product. Where several product versions have it,
// the version on this server's depot (`getfqdn`) is taken. std::runtime_error for none or too many.
objects::ObjectPtr _getProductProperty(backend::Backend& backend, const std::string& productId,
                                       const std::string& propertyId);

// Sets the possible values of "imagename" to the image names (the first name becoming the default
// unless the default is one of them) and, with languages, those of "system_language",
// "winpe_uilanguage" and "winpe_uilanguage_fallback" to the languages (the default language, when
// one of them, becoming their only default). All language properties are looked up before any of
// them changes. ValueError for an empty product id or no image names.
void writeImageInformation(backend::Backend& backend, const std::string& productId,
                           const std::vector<std::string>& imagenames,
                           const std::optional<std::vector<std::string>>& languages = std::nullopt,
                           const std::optional<std::string>& defaultLanguage = std::nullopt);

}  // namespace kelm::legacy::tools
