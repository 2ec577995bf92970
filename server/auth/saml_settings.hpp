#pragma once
// What the SAML service provider is configured with, and the metadata of both providers written
// from it: ours to hand to an identity provider (and to the SAML toolkit), the identity provider's
// made from the saml-idp-* options because the toolkit wants provider metadata. Plain values, no
// configuration access: saml.hpp builds the settings from the options.

#include <chrono>
#include <optional>
#include <string>

namespace vozarerid::auth {

inline constexpr const char* kSamlPostBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
inline constexpr const char* kSamlRedirectBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
inline constexpr const char* kSamlNameIdFormat = "urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified";

struct SamlSettings {
  std::string idp_entity_id;
  std::string idp_sso_url;
  // Base64 of the DER certificate.
  std::string idp_x509_cert;
  std::optional<std::string> idp_slo_url;

  std::string sp_entity_id;
  // Where the identity provider posts its responses.
  std::string sp_acs_url;
  // Set only with an identity-provider single-logout URL.
  std::optional<std::string> sp_slo_url;
  // Base64 bodies without PEM marker lines; empty unless signing or encryption needs them.
  std::string sp_x509_cert;
  std::string sp_private_key;

  // Requests and logout messages signed, messages and assertions wanted signed.
  bool sign_messages = false;
  bool encrypted_assertions = false;
};

// The identity provider's EntityDescriptor: its signing key, single sign-on (and logout) by the
// redirect binding.
std::string idp_metadata_xml(const SamlSettings& settings);

// Our EntityDescriptor, valid until `valid_until`: AuthnRequestsSigned and WantAssertionsSigned as
// `sign_messages`, key descriptors for signing (and encryption with encrypted assertions) when a
// certificate is set, the single-logout service, the name-id format and the assertion consumer.
// Pretty-printed without empty lines.
std::string sp_metadata_xml(const SamlSettings& settings, std::chrono::system_clock::time_point valid_until);

// A PEM text from a base64 body ("CERTIFICATE", "PRIVATE KEY"), lines of 64 characters.
std::string pem_from_base64_body(std::string_view body, std::string_view label);
// The base64 body of a PEM text: marker lines and line breaks removed.
std::string base64_body_of_pem(std::string_view pem);

}  // namespace vozarerid::auth
