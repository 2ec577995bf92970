#pragma once
// The sub-commands "get-config" and "set-config": the effective option values as JSON, and changes
// of options in the daemon configuration file with an optional reload or restart of the running
// daemon.

#include <string>

#include "server/config/config.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::main {

// The option values of `config` as get-config prints them: one JSON object indented by two spaces,
// keys sorted, non-ASCII characters as "\u" escapes, the passphrases, passwords and keys that leave
// no process masked as "***secret***" (the server key's passphrase stays readable: the shared
// library presents the server certificate with it). No trailing line break.
std::string config_json(const config::Config& config);

// Prints config_json with a line break; logging goes to standard error alone.
int get_config_main(const config::Config& config, const redis::RedisAccess& redis);

// Reads the options again without the environment, applies the "<option>=<value>" arguments of
// option config to the process and writes them into the configuration file; with option on-change
// the running daemon is reloaded or restarted when a value changed. ValueError "No config options
// passed", "Invalid option value pair: <argument>", "Invalid option '<name>'"; the option parser's
// UsageError for a value that the option rejects. Nothing is written when one is raised.
int set_config_main(config::Config& config, const redis::RedisAccess& redis);

}  // namespace vozarerid::main
