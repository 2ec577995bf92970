#pragma once
// The WIM method group (`RPCExtWIMMixin`): writes the image names and languages of a netboot
// product's installation image into the product's properties "imagename", "system_language",
// "winpe_uilanguage" and "winpe_uilanguage_fallback" as their possible and default values.
//
// updateWIMConfig(productId) reads "<depot directory>/<product>/installfiles/sources/install.wim"
// (else "install.esd") of this server; updateWIMConfigFromPath(path, targetProductId) any image
// file. Both are checked under their own names; their paths are the configuration server's, since
// a depot forwards them.

#include <optional>
#include <string>
#include <vector>

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"

namespace vozarerid::backend::wim {

extern const rpc::MethodGroup kWimGroup;

// The one default language of the images: the distinct non-empty defaults when there is exactly
// one, else none.
std::optional<std::string> single_default_language(const std::vector<std::string>& defaults);

// Writes the image names and languages into the properties of `product_id` (see the group's
// comment); the property rows are updated without access restriction.
void write_wim_info(rpc::BackendProtocol& backend, const acl::CallContext& context, const std::string& product_id,
                    const std::vector<std::string>& image_names, const std::vector<std::string>& languages,
                    const std::optional<std::string>& default_language);

}  // namespace vozarerid::backend::wim
