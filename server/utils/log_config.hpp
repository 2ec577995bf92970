#pragma once
// Logging the daemon's option values, at start, setup and every reload of the manager. Option
// values that are secrets are registered with the logger's secret filter when the options are
// read, so the log outputs mask them.

#include "common/logging/levels.hpp"
#include "common/types/value.hpp"
#include "server/config/config.hpp"

namespace vozarerid::utils {

// The values as JSON with an indentation of 2 and the keys of every map sorted.
std::string config_json(const kelm::types::Map& items);

// Logs "Config: <JSON>" of all option values (`items` of the configuration) at `level`.
void log_config(const config::Config& config, int level = kelm::logging::INFO);
}  // namespace vozarerid::utils
