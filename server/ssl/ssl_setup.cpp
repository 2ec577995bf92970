/*
 * Reports false at once, so a caller sees no replaced certificate.
 */
#include "server/ssl/ssl_setup.hpp"

namespace vozarerid::ssl {

bool setup_ssl() { return false; }

}  // namespace vozarerid::ssl
