/*
 * Writes the SAML metadata of either provider from plain settings, and converts certificates
 * between PEM text and a bare base64 body. Both metadata writers take the same path: a root
 * element with the namespaces, key descriptors and services appended in document order, then
 * serialisation with blank lines dropped. The order of the append calls is the order of elements
 * in the output. Each call builds its own document, so there is no shared state.
 */
#include "server/auth/saml_settings.hpp"

#include <ctime>
#include <sstream>

#include <pugixml.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vozarerid::auth {
namespace {

constexpr const char* kMetadataNamespace = "urn:oasis:names:tc:SAML:2.0:metadata";
constexpr const char* kSignatureNamespace = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kProtocol = "urn:oasis:names:tc:SAML:2.0:protocol";

// The returned node is a handle into `document`, which must outlive it. Both prefixes are declared
// on the root because the helpers below write "md:" and "ds:" names without declaring them.
pugi::xml_node entity_descriptor(pugi::xml_document& document, const std::string& entity_id) {
  auto declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  auto entity = document.append_child("md:EntityDescriptor");
  entity.append_attribute("xmlns:md") = kMetadataNamespace;
  entity.append_attribute("xmlns:ds") = kSignatureNamespace;
  entity.append_attribute("entityID") = entity_id.c_str();
  return entity;
}

// The certificate goes in as it stands, so it has to be a base64 body without PEM marker lines.
void add_key_descriptor(pugi::xml_node& descriptor, const char* use, const std::string& certificate) {
  auto key = descriptor.append_child("md:KeyDescriptor");
  key.append_attribute("use") = use;
  key.append_child("ds:KeyInfo")
      .append_child("ds:X509Data")
      .append_child("ds:X509Certificate")
      .text()
      .set(certificate.c_str());
}

void add_service(pugi::xml_node& descriptor, const char* element, const char* binding, const std::string& location) {
  auto service = descriptor.append_child(element);
  service.append_attribute("Binding") = binding;
  service.append_attribute("Location") = location.c_str();
}

// Filters the serialised text line by line: lines holding only blanks are dropped, and each kept
// line, the last included, ends with a newline.
std::string text_of(const pugi::xml_document& document) {
  std::ostringstream out;
  document.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
  std::string text;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace

std::string idp_metadata_xml(const SamlSettings& settings) {
  pugi::xml_document document;
  auto entity = entity_descriptor(document, settings.idp_entity_id);
  auto idp = entity.append_child("md:IDPSSODescriptor");
  idp.append_attribute("protocolSupportEnumeration") = kProtocol;
  add_key_descriptor(idp, "signing", settings.idp_x509_cert);
  // The SAML metadata schema fixes the sequence: keys, logout service, name-id format, then
  // sign-on service. Moving these calls would give a document that a validating reader rejects.
  if (settings.idp_slo_url) add_service(idp, "md:SingleLogoutService", kSamlRedirectBinding, *settings.idp_slo_url);
  idp.append_child("md:NameIDFormat").text().set(kSamlNameIdFormat);
  add_service(idp, "md:SingleSignOnService", kSamlRedirectBinding, settings.idp_sso_url);
  return text_of(document);
}

std::string sp_metadata_xml(const SamlSettings& settings, std::chrono::system_clock::time_point valid_until) {
  pugi::xml_document document;
  auto entity = entity_descriptor(document, settings.sp_entity_id);
  // Written in UTC with whole seconds, so the epoch gives "1970-01-01T00:00:00Z"; fractions of a
  // second are dropped.
  const std::string until = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(valid_until)));
  entity.insert_attribute_before("validUntil", entity.attribute("entityID")) = until.c_str();
  auto sp = entity.append_child("md:SPSSODescriptor");
  sp.append_attribute("AuthnRequestsSigned") = settings.sign_messages ? "true" : "false";
  sp.append_attribute("WantAssertionsSigned") = settings.sign_messages ? "true" : "false";
  sp.append_attribute("protocolSupportEnumeration") = kProtocol;
  // One certificate serves both uses. Without it no key descriptor is written at all, even if
  // encrypted assertions are wanted.
  if (!settings.sp_x509_cert.empty()) {
    add_key_descriptor(sp, "signing", settings.sp_x509_cert);
    if (settings.encrypted_assertions) add_key_descriptor(sp, "encryption", settings.sp_x509_cert);
  }
  if (settings.sp_slo_url) add_service(sp, "md:SingleLogoutService", kSamlRedirectBinding, *settings.sp_slo_url);
  sp.append_child("md:NameIDFormat").text().set(kSamlNameIdFormat);
  auto consumer = sp.append_child("md:AssertionConsumerService");
  consumer.append_attribute("Binding") = kSamlPostBinding;
  consumer.append_attribute("Location") = settings.sp_acs_url.c_str();
  consumer.append_attribute("index") = "1";
  consumer.append_attribute("isDefault") = "true";
  return text_of(document);
}

// Whitespace is removed first, so the breaks fall at 64 characters however the input was wrapped.
// A body of 130 characters gives lines of 64, 64 and 2; one of 128 gives two full lines and no
// empty third. An empty body leaves just the two markers.
std::string pem_from_base64_body(std::string_view body, std::string_view label) {
  std::string clean;
  for (const char c : body) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
  }
  std::string pem = fmt::format("-----BEGIN {}-----\n", label);
  for (std::size_t at = 0; at < clean.size(); at += 64) {
    pem.append(clean, at, 64);
    pem += '\n';
  }
  return pem + fmt::format("-----END {}-----\n", label);
}

// Joins all lines that do not begin with five dashes, after trimming carriage returns and spaces
// at their ends: "-----BEGIN X-----\r\nAB\r\nCD" gives "ABCD". Spaces at the start of a line are
// kept.
std::string base64_body_of_pem(std::string_view pem) {
  std::string body;
  std::size_t at = 0;
  while (at < pem.size()) {
    auto end = pem.find('\n', at);
    // A last line without a newline runs to the end of the text; `at` then lands past the end and
    // the loop stops.
    if (end == std::string_view::npos) end = pem.size();
    std::string_view line = pem.substr(at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.starts_with("-----")) body += line;
    at = end + 1;
  }
  return body;
}

}  // namespace vozarerid::auth
