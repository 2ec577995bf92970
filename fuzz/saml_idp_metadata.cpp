// The metadata XML of a SAML identity provider as the import reads it: either the four settings
// or a ValueError naming what is missing; never anything else.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "server/auth/saml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto metadata = vozarerid::auth::parse_idp_metadata(std::string_view(reinterpret_cast<const char*>(data), size));
    if (metadata.x509_cert.find(' ') != std::string::npos) std::abort();
  } catch (const kelm::exceptions::ValueError&) {
  }
  return 0;
}
