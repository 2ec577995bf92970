#pragma once
// The daemon's certificate set-up. The server certificate is not managed yet: `setup_ssl` changes
// nothing, and the daemon serves the key and certificate files of its options as they are.

#include <string>

namespace vozarerid::ssl {

// Sets up the own CA and the server certificate as far as option skip-setup allows; true when the
// server certificate was replaced.
bool setup_ssl();

}  // namespace vozarerid::ssl
