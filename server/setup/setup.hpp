#pragma once
// The set-up run of the daemon start and of the setup sub-command. Its steps (database, users and
// groups, directories and rights, certificates, shares, systemd) are not built yet: a run changes
// nothing on the machine.

namespace vozarerid::setup {

// With `explicit_run` (option setup, or the setup sub-command) every step runs and questions may
// be asked on a terminal. vozarerid::config::ConfigurationError for an invalid server
// configuration.
void setup(bool explicit_run);

}  // namespace vozarerid::setup
