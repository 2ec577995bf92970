#pragma once
// The process-wide objects that the daemon's helpers reach for, each made on first use.

#include "common/config/kelm_config.hpp"
#include "common/logging/logger.hpp"
#include "server/config/config.hpp"

namespace vozarerid::utils {

// The daemon's logger "vozarerid".
inline kelm::logging::KELMLogger& get_logger() { return kelm::logging::get_logger("vozarerid"); }
// The daemon configuration of this process.
inline config::Config& get_config() { return config::config(); }
// The global configuration file "/etc/kelm/kelm.conf".
inline kelm::config::KelmConfig& get_kelm_config() { return kelm::config::kelm_config(); }

}  // namespace vozarerid::utils
