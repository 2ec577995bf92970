#pragma once
// boot_getConfig: what the services answering a network-booting device hand out (boot server,
// boot file and the GRUB configuration), for the client recognised by id, system UUID or hardware
// address and its netboot product with a pending action.

#include <filesystem>
#include <optional>
#include <string>

#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"
#include "server/backend/objects/boot/template_context.hpp"

namespace vozarerid::utils {
class FileCache;
}

namespace vozarerid::backend::boot {

struct BootRequest {
  kelm::types::Value architecture;
  kelm::types::Value firmware_type;
  kelm::types::Value ip_version;
  kelm::types::Value protocol;
  kelm::types::Value boot_server_address;
  kelm::types::Value depot_id;
  kelm::types::Value client_id;
  kelm::types::Value system_uuid;
  kelm::types::Value hardware_address;
  kelm::types::Value usage;
};

// Where the main GRUB template and the default product snippet are read (below the fixed-path
// root in the daemon); tests point them elsewhere.
struct BootFiles {
  std::filesystem::path grub_cfg_template;
  std::filesystem::path default_product_snippet;
  static BootFiles system();
};

// The call itself; the caller's role is checked first.
BootConfig get_boot_config(rpc::BackendProtocol& backend, const acl::CallContext& context, const BootRequest& request,
                           utils::FileCache& files, const BootFiles& paths);

// "RPCBootMixin": boot_getConfig.
extern const rpc::MethodGroup kBootGroup;

}  // namespace vozarerid::backend::boot
