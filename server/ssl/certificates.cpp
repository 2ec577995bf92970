#include "server/ssl/certificates.hpp"

namespace vozarerid::ssl {

PrivateKey load_kelm_ca_key(const config::OptionValues& options) {
  std::optional<std::string> passphrase = options.get_optional_string("ssl_ca_key_passphrase");
  if (passphrase && passphrase->empty()) passphrase.reset();
  return load_key(options.get_string("ssl_ca_key"), passphrase);
}

Certificate load_kelm_ca_cert(const config::OptionValues& options) {
  return load_certificate(options.get_string("ssl_ca_cert"));
}

}  // namespace vozarerid::ssl
