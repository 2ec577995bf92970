#pragma once
// The daemon's effective settings for programs outside the daemon's process: read from the
// output of "vozarerid get-config" (run through the launcher, found on PATH), so that defaults,
// configuration file and environment resolve exactly as in the daemon. The first successful run
// is cached for the life of the process; a failed run is tried again at the next call.

#include "common/types/value.hpp"

namespace kelm::config {

// Setting name (the option name with "_" for "-") to value. With a template the result holds
// exactly the template's names, each with the daemon's value where it reported one; without one,
// every reported setting. Values of names containing "passphrase", "password" or "private_key"
// become log secrets. With `ignore_error` a failure is logged at debug level and the result is
// what was filled so far (the template's defaults).
types::Map get_vozarerid_config(const types::Map* template_values = nullptr, bool ignore_error = true);

// Forgets the cached settings (tests).
void clear_vozarerid_config_cache();

}  // namespace kelm::config
