#pragma once
// The sub-command `diagnostic-data`: gathers the diagnostic report and writes it to a file,
// compressed by the file's suffix.

#include <functional>

#include "server/diagnostic/diagnostic.hpp"

namespace vozarerid::redis {
class RedisAccess;
}

namespace vozarerid::diagnostic {

// Runs the sub-command with the options of `config` (positional `target`, switch `quiet`):
// logging to the console, the switch to the run-as user, the report gathered on a loop of its own
// with the services that `build_services` returns (called after the switch), the file written.
// Returns 0, 1 after a failure, 2 when interrupted (SIGINT) while it runs.
int diagnostic_data_main(const config::Config& config, const redis::RedisAccess& redis,
                         const std::function<DiagnosticServices()>& build_services);

// Switches to option run-as-user when it is set, names another user than the current one and the
// process runs as root; a failed switch is logged at debug level and ignored.
void switch_to_run_as_user(const config::Config& config);

}  // namespace vozarerid::diagnostic
