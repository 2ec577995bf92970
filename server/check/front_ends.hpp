#pragma once
// The front end of the health-check sub-command, and the message of a sub-command that is not
// built: it says so on standard error and ends with exit code 1.

#include <string_view>

#include "server/check/check_manager.hpp"

namespace vozarerid::config {
class Config;
}

namespace vozarerid::check {

// Each returns the process's exit code.
// `health-check` on standard output with the options of `config` and the checks of `manager`;
// the caller has set up the logging and the user.
int health_check_main(const config::Config& config, CheckManager& manager);

// The message of a sub-command that is not built: "vozarerid <name>: not built yet".
int not_built(std::string_view sub_command);

}  // namespace vozarerid::check
