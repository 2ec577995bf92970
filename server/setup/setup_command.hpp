#pragma once
// The front end of `vozarerid setup`: console logging, the secrets of the options registered with
// the log filter, the options logged, the locks deleted on request, then the explicit set-up run.

#include <functional>

#include "server/config/config.hpp"
#include "server/redis/redis_access.hpp"
#include "server/setup/setup.hpp"

namespace vozarerid::setup {

// Exit code 0 when the run returns (also after an early end); a failure that leaves the run is
// raised to the executable's entry, which prints it and exits with 1. `make_settings` is called
// once the global configuration file has been read.
int setup_main(config::Config& config, const redis::RedisAccess& redis,
               const std::function<SetupSettings()>& make_settings);

}  // namespace vozarerid::setup
