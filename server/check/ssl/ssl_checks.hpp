#pragma once
// The health check "ssl": the own CA's certificate, its standing as an intermediate CA and its
// key, and the server certificate with its key. The checks only read (a key read under the
// built-in passphrase is stored again under the configured one, as the loaders do); the TLS
// settings come from CheckSettings::ssl_setup.

#include <memory>

#include "server/check/check.hpp"
#include "server/check/check_manager.hpp"

namespace vozarerid::check {

// "ssl" with its five partial checks, which run on both server roles.
std::shared_ptr<Check> ssl_check();

// Registers "ssl".
void register_ssl_checks(CheckManager& manager);

inline constexpr CheckGroup kSslCheckGroup{.name = "ssl", .register_checks = register_ssl_checks};

}  // namespace vozarerid::check
