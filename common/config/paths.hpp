#pragma once
// The fixed files of the global configuration, written as on the real system. Every read or
// write goes through `kelm::utils::fixed_path()`, so tests that move the fixed-path root
// (common/utils/fixed_paths.hpp) never touch the machine's own files.

#include <string_view>

namespace kelm::config::paths {

inline constexpr std::string_view kKelmConfFile = "/etc/kelm/kelm.conf";
inline constexpr std::string_view kKelmCaCertFile = "/etc/kelm/ssl/kelm-ca-cert.pem";
// Older files that the upgrade of the global configuration takes values from.
inline constexpr std::string_view kGlobalConfFile = "/etc/kelm/global.conf";
inline constexpr std::string_view kDispatchConfFile = "/etc/kelm/backendManager/dispatch.conf";
inline constexpr std::string_view kJsonrpcConfFile = "/etc/kelm/backends/jsonrpc.conf";
inline constexpr std::string_view kMysqlConfFile = "/etc/kelm/backends/mysql.conf";
// The daemon's configuration file, read for its run-as user whatever the daemon's own option says.
inline constexpr std::string_view kVozareridConfFile = "/etc/kelm/vozarerid.conf";

}  // namespace kelm::config::paths
