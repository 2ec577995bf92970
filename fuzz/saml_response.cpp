// A SAML response posted to the assertion consumer, as the toolkit and our checks read it: a
// refusal (SamlProcessingError) for anything that is not a valid response signed by the identity
// provider; never anything else.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "common/utils/base64.hpp"
#include "server/auth/saml_settings.hpp"
#include "server/auth/saml_toolkit.hpp"
#include "common/ssl/issuing.hpp"

namespace {

const vozarerid::auth::SamlSettings& settings() {
  static const vozarerid::auth::SamlSettings value = [] {
    vozarerid::auth::SamlSettings s;
    const auto issued = kelm::ssl::create_self_signed_cert("idp.example.org", 1, 2048);
    s.idp_entity_id = "https://idp.example.org/saml";
    s.idp_sso_url = "https://idp.example.org/saml/sso";
    s.idp_x509_cert = vozarerid::auth::base64_body_of_pem(kelm::ssl::as_pem(issued.certificate.get()));
    s.sp_entity_id = "cs.example.org";
    s.sp_acs_url = "https://cs.example.org:4447/auth/saml/callback/login";
    return s;
  }();
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string message = kelm::utils::base64_encode(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    (void)vozarerid::auth::process_saml_login_response(settings(), message, std::time(nullptr));
    std::abort();  // nothing here carries the identity provider's signature
  } catch (const vozarerid::auth::SamlProcessingError&) {
  }
  return 0;
}
