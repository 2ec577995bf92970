#pragma once
// SAML single sign-on from the options: the availability check, the service provider's URLs and
// settings, its metadata and signing certificate, the RelayState of a login and where the browser
// goes after it, the mapping of identity-provider roles to groups, the import of an identity
// provider's metadata into the options and the set-up steps. The messages themselves are the SAML
// toolkit's (saml_toolkit.hpp).

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "server/auth/saml_settings.hpp"

namespace vozarerid::config {
class Config;
}

namespace vozarerid::auth {

inline constexpr std::string_view kSamlLoginCallbackPath = "/auth/saml/callback/login";
inline constexpr std::string_view kSamlLogoutCallbackPath = "/auth/saml/callback/logout";
inline constexpr std::string_view kSamlMetadataPath = "/auth/saml/sp-meta.xml";

// The options of SAML sign-on (saml-*, external-url, disabled-auth-methods) and the
// configuration server's host id from the global configuration.
struct SamlOptions {
  std::vector<std::string> disabled_auth_methods;
  std::string idp_entity_id;
  std::string idp_sso_url;
  std::string idp_x509_cert;
  std::string idp_slo_url;
  bool sp_client_signature = false;
  bool encrypted_assertions = false;
  std::string sp_x509_cert;
  std::string sp_private_key;
  std::vector<std::string> role_group_mappings;
  std::string external_url;
  // The configuration server's host id; empty on another server, with the reason beside it.
  std::string sp_entity_id;
  std::string sp_entity_id_error;

  static SamlOptions from_config(const config::Config& config);
};

// How SAML set-up reads the options in force and changes them (in memory and in the
// configuration file; `reload` asks the running daemon to reload when a value changed).
struct SamlOptionsStore {
  std::function<SamlOptions()> read;
  std::function<void(const kelm::types::Map& values, bool reload)> write;
  // Size of the key that generate_client_certificate makes.
  int sp_key_bits = 4096;
};
// The store of a process's configuration.
SamlOptionsStore saml_options_store(config::Config& config);

// KelmServiceAuthenticationError "SAML authentication is disabled"; ValueError
// "<option> not set in config" for a missing identity-provider option.
void check_if_saml_available(const SamlOptions& options);

// Option external-url; `get_sp_url` joins a path to it with one "/".
std::string get_sp_base_url(const SamlOptions& options);
std::string get_sp_url(const SamlOptions& options, std::optional<std::string_view> path = std::nullopt);

// The configuration server's host id (ValueError on a depot server).
std::string get_sp_entity_id(const SamlOptions& options);

// The settings of the options, after check_if_saml_available; ValueError "saml-sp-x509-cert and
// saml-sp-private-key must be set in config" when signing or encryption lacks them.
SamlSettings get_saml_settings(const SamlOptions& options, std::string_view login_callback_path = kSamlLoginCallbackPath,
                               std::string_view logout_callback_path = kSamlLogoutCallbackPath);

// Our metadata for the options, valid for two days.
std::string get_sp_metadata_xml(const SamlOptions& options,
                                std::string_view login_callback_path = kSamlLoginCallbackPath,
                                std::string_view logout_callback_path = kSamlLogoutCallbackPath);

// A new RSA key (sp_key_bits) and a self-signed certificate for the SP entity id, valid 3000 days,
// written into saml-sp-x509-cert and saml-sp-private-key (the running daemon reloads when a value
// changed).
void generate_client_certificate(const SamlOptionsStore& store);

// Set-up step "saml": with saml-sp-client-signature on, the certificate is made when missing.
void setup_saml(const SamlOptionsStore& store);

// Configures SAML from an identity provider's metadata, fetched from a URL or read from a file:
// the location comes from `unattended_configuration` ("idp_metadata_url") or, when interactive,
// from a question on the terminal. Imports the metadata, turns on client signatures, makes the
// certificate and prints our metadata. `fetch` reads a URL (unset: HTTP with the daemon's client
// settings and 10 s timeout).
using MetadataFetch = std::function<std::string(const std::string& url)>;
void setup_saml_configuration(const SamlOptionsStore& store, bool interactive = true,
                              const std::optional<kelm::types::Map>& unattended_configuration = std::nullopt,
                              MetadataFetch fetch = {});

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
void update_config_from_idp_metadata_xml(const SamlOptionsStore& store, std::string_view metadata_xml);

}  // namespace vozarerid::auth
