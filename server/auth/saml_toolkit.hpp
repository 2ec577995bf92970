#pragma once
// The SAML 2.0 messages of our service provider, built and checked by the SAML toolkit (lasso):
// the authentication request (redirect binding), the identity provider's response (POST binding),
// single logout. This header keeps the toolkit's (and GLib's) types out; only saml_toolkit.cpp
// talks to it. Every function blocks (XML signatures): call them in the thread pool. They are
// thread-safe: each call builds its own provider objects from the settings.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth/saml_settings.hpp"

namespace vozarerid::auth {

// A message that the toolkit or our checks refused: `errors` names the kind of failure,
// `reason` says why.
class SamlProcessingError : public std::runtime_error {
 public:
  SamlProcessingError(std::string errors, std::string reason);
  const std::string& errors() const { return errors_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string errors_;
  std::string reason_;
};

// Starts the toolkit once per process (every function below does it first).
void ensure_saml_toolkit();

// The identity provider's URL that the browser is sent to: an authentication request (signed
// when `sign_messages`) asking for a response by the POST binding, with `relay_state`.
std::string saml_login_redirect_url(const SamlSettings& settings, std::string_view relay_state);

struct SamlLoginResponse {
  std::string assertion_id;
  std::string name_id;
  // SessionNotOnOrAfter of the authentication statement, Unix seconds; none when not stated.
  std::optional<std::int64_t> session_not_on_or_after;
  bool authenticated = false;
  // Attribute name -> its values, in document order.
  std::map<std::string, std::vector<std::string>> attributes;
};

// Accepts the base64 SAMLResponse of a POST to the assertion consumer only when the response or
// its assertion carries a valid signature of the identity provider's certificate, its status is
// success, its destination and the subject confirmation's recipient are our assertion consumer,
// the issuer is the identity provider, our entity id is in the audience and the validity periods
// include `now` (Unix seconds, a minute of clock drift allowed). Raises SamlProcessingError.
SamlLoginResponse process_saml_login_response(const SamlSettings& settings, std::string_view saml_response,
                                              std::int64_t now);

// The identity provider's single-logout URL with a logout request for the user `name_id`.
std::string saml_logout_redirect_url(const SamlSettings& settings, std::string_view name_id);

// Checks a message that reached the single-logout service by the redirect binding (its query
// text): a logout response, or a logout request of the identity provider. Raises
// SamlProcessingError.
void process_saml_logout_message(const SamlSettings& settings, std::string_view query);

// Parses "YYYY-MM-DDTHH:MM:SS[.fff]Z" into Unix seconds; none for any other text.
std::optional<std::int64_t> parse_saml_time(std::string_view text);

}  // namespace vozarerid::auth
