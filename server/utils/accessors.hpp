#pragma once
// The daemon's logger for its helpers.

#include "common/logging/logger.hpp"

namespace vozarerid::utils {

// The daemon's logger "vozarerid".
inline kelm::logging::KELMLogger& get_logger() { return kelm::logging::get_logger("vozarerid"); }

}  // namespace vozarerid::utils
