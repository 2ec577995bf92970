#pragma once
// Where this Linux distribution keeps its trusted CA certificates: the bundle file, the program
// that rebuilds it and the directory for additional certificates. Chosen by the distribution id
// and its "like" ids of the os-release file (common/system/platform.hpp); the existence of the
// bundle is tested below the fixed-path root, while the paths returned are the real ones.

#include <string>

namespace kelm::config {

struct SystemCaCertInfo {
  std::string ca_cert_path;
  std::string ca_cert_update_cmd;
  std::string custom_ca_certs_path;
};

// Throws std::runtime_error "Failed to set system cert path on distro '<id>', like: <like>" (after
// logging it) for an unknown distribution; a bundle file that does not exist only logs a warning.
SystemCaCertInfo get_system_ca_cert_info();

}  // namespace kelm::config
