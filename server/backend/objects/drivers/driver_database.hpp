#pragma once
// The driver method group (`RPCDriverMixin`): the driver database of Windows netboot products and
// the choice of a client's drivers.
//
// driver_updateDatabase(productId) rebuilds, under the Redis lock "driver-update-database", the
// link trees "<p>/drivers/driver_db/<arch>/<major>.<minor>.<build>/<bus>/<vendor id>/<device id>"
// (to an INF file) and "<p>/drivers/{pciids,usbids,hdaudioids}/<vendor id>/<device id>" (to its
// folder) from the INF files below "<p>/drivers/drivers" and the Windows versions of the
// product's WIM images. driver_getSources(clientId, productId, architecture, osVersion) lists the
// driver folders for a client: through the database from its hardware inventory, by its
// computer's vendor and model ("additional/byAudit/<vendor>/<model>") and the additional folders
// of its property "additional_drivers".
//
// Vendor and device ids become path components: an id that is not one safe component (empty,
// ".", "..", or holding "/", "\" or NUL) is skipped with a warning, so no link is made or
// followed outside the product's trees.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/patterns.hpp"
#include "inffile/target_os_version.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"

namespace vozarerid::backend::drivers {

extern const rpc::MethodGroup kDriverGroup;

// The image files (".wim", ".esd", ".swm" in any case) at any depth below the bases, sorted by
// path; folders that are not folders are skipped, links to folders not followed, dangling links
// and names matching `exclude` skipped. Of a split image only the first part is listed (a part
// whose name ends in digits before ".swm" is left out).
std::vector<std::filesystem::path> find_wim_files(const std::vector<std::filesystem::path>& search_bases,
                                                  const kelm::types::Pattern* exclude = nullptr);

// The target versions of the Windows images of an image file, in image order: all of them, or
// the image of that index (a text of digits) or that exact name. ValueError for an unknown
// architecture.
std::vector<kelm::inffile::INFTargetOSVersion> get_target_os_versions(
    const std::filesystem::path& wim_image, const std::optional<std::string>& image_name_or_index = std::nullopt);

// Whether `id` can be one path component of the link trees.
bool is_safe_path_component(std::string_view id);

// An inventory text as folder names are matched: each of < > ? " : | \ / * becomes "_", then
// dots, underscores and blanks at the end are removed.
std::string normalize_inventory_text(std::string_view text);

// Rebuilds the product's link trees (see above); `lock_timeout` is the wait for the lock.
void update_driver_database(rpc::BackendProtocol& backend, const std::string& product_id, double lock_timeout = 300.0);

}  // namespace vozarerid::backend::drivers
