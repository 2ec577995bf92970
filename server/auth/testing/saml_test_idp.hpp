#pragma once
// An identity provider for tests, played by the SAML toolkit: it answers our service provider's
// authentication requests with signed (or, on request, unsigned or faulty) responses. Its key and
// certificate are made for each instance.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vozarerid::auth::testing {

struct TestAssertion {
  std::string name_id = "samluser";
  std::map<std::string, std::vector<std::string>> attributes;
  bool sign = true;
  // The audience in place of the service provider's entity id.
  std::optional<std::string> audience;
  // NotOnOrAfter of the conditions, seconds from now (negative: expired).
  std::int64_t valid_seconds = 300;
  // SessionNotOnOrAfter of the authentication statement, seconds from now; none: not stated.
  std::optional<std::int64_t> session_seconds;
};

// What the browser posts to the assertion consumer.
struct TestPost {
  std::string url;
  std::string saml_response;
  std::string relay_state;
};

class TestIdentityProvider {
 public:
  explicit TestIdentityProvider(std::string entity_id = "https://idp.example.org/saml",
                                std::string sso_url = "https://idp.example.org/saml/sso",
                                std::string slo_url = "https://idp.example.org/saml/slo");

  const std::string& entity_id() const { return entity_id_; }
  const std::string& sso_url() const { return sso_url_; }
  const std::string& slo_url() const { return slo_url_; }
  // Base64 of the DER certificate (option saml-idp-x509-cert).
  const std::string& certificate() const { return certificate_; }
  // The provider's metadata, as an identity provider publishes it (POST and redirect bindings).
  std::string metadata() const;

  // Answers the authentication request of `login_url` (the redirect to our SSO URL) for the
  // service provider of `sp_metadata`.
  TestPost respond(const std::string& sp_metadata, const std::string& login_url, const TestAssertion& assertion) const;

 private:
  std::string entity_id_;
  std::string sso_url_;
  std::string slo_url_;
  std::string certificate_;
  std::string key_pem_;
};

}  // namespace vozarerid::auth::testing
