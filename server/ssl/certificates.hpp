#pragma once
// The own CA's key and certificate.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ssl/certificates.hpp"
#include "common/types/value.hpp"
#include "server/config/option_values.hpp"

namespace vozarerid::ssl {

using kelm::ssl::as_pem;
using kelm::ssl::Certificate;
using kelm::ssl::load_certificate;
using kelm::ssl::load_key;
using kelm::ssl::PrivateKey;

// The own CA's key and certificate: the files of options ssl-ca-key (with ssl-ca-key-passphrase,
// empty meaning none) and ssl-ca-cert of `options`.
PrivateKey load_kelm_ca_key(const config::OptionValues& options);
Certificate load_kelm_ca_cert(const config::OptionValues& options);

}  // namespace vozarerid::ssl
