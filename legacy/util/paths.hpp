#pragma once
// The fixed files of a file-based installation, written as on the real system. Readers open them
// through `kelm::utils::fixed_path()`, so tests can place them below a temporary root.

#include <string_view>

namespace kelm::legacy::util::paths {

// The file backend's tree: configs, clients, depots, products, groups, audit files, templates.
inline constexpr std::string_view kFileBackendBaseDir = "/var/lib/kelm/config";

// Host keys of every client and depot server.
inline constexpr std::string_view kHostKeyFile = "/etc/kelm/pckeys";

// The client and daemon log files, one directory per log type.
inline constexpr std::string_view kLogDir = "/var/log/kelm";

}  // namespace kelm::legacy::util::paths
