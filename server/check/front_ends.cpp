/*
 * Ties the configuration to the console health check: the options are read from it, and the value
 * the run returns becomes the exit code.
 */
#include "server/check/front_ends.hpp"

#include <iostream>

#include "common/logging/console_handler.hpp"
#include "server/check/health_check_console.hpp"

namespace vozarerid::check {

int not_built(std::string_view sub_command) {
  std::cerr << "vozarerid " << sub_command << ": not built yet\n";
  return 1;
}

int health_check_main(const config::Config& config, CheckManager& manager) {
  kelm::logging::Console console;
  return console_health_check(manager, health_check_options(config), console);
}

}  // namespace vozarerid::check
