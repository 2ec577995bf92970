#pragma once
// The parts of SAML single sign-on that need no SAML toolkit: the availability check, the service
// provider's URLs, the RelayState of a login and where the browser goes after it, the mapping of
// identity-provider roles to groups, and the import of an identity provider's metadata into the
// options.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vozarerid::auth {

// KelmServiceAuthenticationError "SAML authentication is disabled"; ValueError
// "<option> not set in config" for a missing identity-provider option.
void check_if_saml_available();

// Option external-url; `get_sp_url` joins a path to it with one "/".
std::string get_sp_base_url();
std::string get_sp_url(std::optional<std::string_view> path = std::nullopt);

// Where the browser goes after a login: "close_window", or a path on this server (one "/" not
// followed by "/" or "\"); anything else, which could lead the browser away, is "/admin".
std::string saml_redirect_target(std::string_view target);

struct RelayState {
  std::string session_id;
  std::string redirect;
};
// The JSON text {"session_id": ..., "redirect": ...}.
std::string relay_state_text(const RelayState& state);
// ValueError "No RelayState in SAML login callback" or "Failed to parse RelayState in SAML login
// callback: <error>"; the redirect passes `saml_redirect_target`.
RelayState parse_relay_state(const std::optional<std::string>& text);

// The groups of a user's roles: each entry "<role>=<group>" (split at its last "=", trimmed,
// lower-cased) maps a role; unmapped roles are groups of their own. Entries without "=" are
// logged and skipped.
std::set<std::string> saml_groups(const std::vector<std::string>& roles, const std::vector<std::string>& mappings);

struct IdpMetadata {
  std::string entity_id;
  std::string x509_cert;
  std::string sso_url;
  // Empty text when the element has no Location; none without the element.
  std::optional<std::string> slo_url;
};
// Reads SAML 2.0 metadata of an identity provider; ValueError naming what is missing.
IdpMetadata parse_idp_metadata(std::string_view metadata_xml);
// Writes the four saml-idp-* options (validated, applied, written into the configuration file).
void update_config_from_idp_metadata_xml(std::string_view metadata_xml);

}  // namespace vozarerid::auth
