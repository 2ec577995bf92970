/*
 * Turns configured options into the settings, metadata and redirects of SAML sign-on, and writes
 * options back during set-up. Most functions are pure and work on a SamlOptions value, a copy
 * taken at one moment; the set-up functions go through a SamlOptionsStore and must read again to
 * see what they wrote. Requests flow from the options through the availability check into
 * SamlSettings, from which the toolkit builds the metadata. Set-up runs the other way: the
 * identity provider's XML is parsed, stored as options, completed with a key pair and then used
 * for our own metadata. Bad input is reported by throwing.
 */
#include "server/auth/saml.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <pugixml.hpp>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/console_handler.hpp"
#include "common/logging/logger.hpp"
#include "common/types/json.hpp"
#include "common/utils/text.hpp"
#include "server/auth/auth_module.hpp"
#include "server/config/config.hpp"
#include "common/ssl/issuing.hpp"
#include "server/utils/http_session.hpp"

namespace vozarerid::auth {
namespace {

using kelm::exceptions::ValueError;
using kelm::types::Map;
using kelm::types::Value;

// The two namespace URIs are plain identifiers: they are compared as text with what namespace_of
// finds, and nothing is loaded from them. The prefix a document chooses for them therefore does
// not matter.
constexpr const char* kMetadataNs = "urn:oasis:names:tc:SAML:2.0:metadata";
constexpr const char* kSignatureNs = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kPostBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
constexpr const char* kRedirectBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";

kelm::logging::KELMLogger& saml_log() {
  static auto& logger = kelm::logging::get_logger("vozarerid.auth.saml");
  return logger;
}

// The returned view points into the node's own name, so it is valid only while the document lives.
// "md:KeyDescriptor" gives "KeyDescriptor"; a name without a colon is returned whole.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace URI of an element, from the xmlns declarations in scope.
std::string_view namespace_of(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  // pugixml does not resolve namespaces, so the declaration is looked up by attribute name:
  // "md:EntityDescriptor" needs "xmlns:md", an unprefixed element needs the default "xmlns".
  const std::string attribute =
      colon == std::string_view::npos ? std::string("xmlns") : "xmlns:" + std::string(name.substr(0, colon));
  // Walking from the element outwards makes the nearest declaration win, as XML scoping demands.
  // An undeclared prefix ends in an empty view, which matches neither namespace constant.
  for (pugi::xml_node scope = node; scope; scope = scope.parent()) {
    if (const auto declared = scope.attribute(attribute.c_str())) return declared.value();
  }
  return {};
}

// The node type is tested first, so text nodes and the null node of an empty document simply do
// not match.
bool is(const pugi::xml_node& node, std::string_view ns, std::string_view name) {
  return node.type() == pugi::node_element && local_name(node) == name && namespace_of(node) == ns;
}

// The first descendant (or the node itself) in document order that satisfies `match`.
template <class Match>
pugi::xml_node first(const pugi::xml_node& root, Match match) {
  if (match(root)) return root;
  // Depth first: a child's whole subtree is searched before its next sibling, which gives document
  // order. Without a match the result is a null node, which callers test as false.
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (auto found = first(child, match)) return found;
  }
  return {};
}

// In the format string "{{" and "}}" stand for literal braces, so "ns" and "Name" give "{ns}Name".
// Used for error texts only.
std::string qualified(std::string_view ns, std::string_view name) { return fmt::format("{{{}}}{}", ns, name); }

std::string trimmed_lower(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  // Blank text must leave here, because substr throws when its start is npos. Otherwise " Admins "
  // has begin 1 and end 6, so 6 characters are kept and lower-cased to "admins".
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return kelm::utils::to_lower(text.substr(begin, end - begin + 1));
}

}  // namespace

SamlOptions SamlOptions::from_config(const config::Config& config) {
  // All the options below are taken from this one snapshot, so they belong together. It stays in a
  // local because `values`, and through it `text`, refer into it.
  const auto snapshot = config.snapshot();
  const config::OptionValues& values = *snapshot;
  // An unset option becomes an empty string, so the checks further down treat "unset" and "set to
  // nothing" alike.
  const auto text = [&values](const char* name) { return values.get_optional_string(name).value_or(""); };
  SamlOptions options;
  options.disabled_auth_methods = values.get_string_list("disabled_auth_methods");
  options.idp_entity_id = text("saml_idp_entity_id");
  options.idp_sso_url = text("saml_idp_sso_url");
  options.idp_x509_cert = text("saml_idp_x509_cert");
  options.idp_slo_url = text("saml_idp_slo_url");
  options.sp_client_signature = values.get_bool("saml_sp_client_signature");
  options.encrypted_assertions = values.get_bool("saml_encrypted_assertions");
  options.sp_x509_cert = text("saml_sp_x509_cert");
  options.sp_private_key = text("saml_sp_private_key");
  options.role_group_mappings = values.get_string_list("saml_role_group_mappings");
  options.external_url = text("external_url");
  // Only SAML needs the host id: a server without one (or without a readable global
  // configuration) fails its SAML requests, not the reading of the options.
  try {
    options.sp_entity_id = config.get_configserver_id();
  } catch (const std::exception& error) {
    // The reason is kept as text and thrown later by get_sp_entity_id, when the id is really
    // needed.
    options.sp_entity_id_error = error.what();
  }
  return options;
}

// Both functions hold a reference to `config`, which must outlive the store. Each read builds
// fresh options, so a read after a write sees the configuration as it is then.
SamlOptionsStore saml_options_store(config::Config& config) {
  SamlOptionsStore store;
  store.read = [&config] { return SamlOptions::from_config(config); };
  store.write = [&config](const Map& values, bool reload) {
    config.update_config(values, false, reload ? config::OnChange::reload : config::OnChange::none);
  };
  return store;
}

// The disabled test comes first, so a switched-off method is reported as such even when the
// options are missing too. Of several missing options only the first in the list is named.
void check_if_saml_available(const SamlOptions& options) {
  if (auth_method_disabled(options.disabled_auth_methods, "saml")) {
    throw kelm::exceptions::KelmServiceAuthenticationError("SAML authentication is disabled");
  }
  const std::pair<const char*, const std::string*> required[] = {{"saml-idp-entity-id", &options.idp_entity_id},
                                                                  {"saml-idp-sso-url", &options.idp_sso_url},
                                                                  {"saml-idp-x509-cert", &options.idp_x509_cert}};
  for (const auto& [name, value] : required) {
    if (value->empty()) throw ValueError(fmt::format("{} not set in config", name));
  }
}

std::string get_sp_base_url(const SamlOptions& options) { return options.external_url; }

std::string get_sp_url(const SamlOptions& options, std::optional<std::string_view> path) {
  std::string base = get_sp_base_url(options);
  // Without a path the base is returned untouched, including a trailing slash. With one, slashes
  // are stripped on both sides of the joint: base "X//" and path "/a/b" give "X/a/b", and an empty
  // path gives "X/".
  if (!path) return base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string_view rest = *path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return base + "/" + std::string(rest);
}

std::string get_sp_entity_id(const SamlOptions& options) {
  if (options.sp_entity_id.empty()) throw ValueError(options.sp_entity_id_error);
  return options.sp_entity_id;
}

SamlSettings get_saml_settings(const SamlOptions& options, std::string_view login_callback_path,
                               std::string_view logout_callback_path) {
  check_if_saml_available(options);
  SamlSettings settings;
  settings.idp_entity_id = options.idp_entity_id;
  settings.idp_sso_url = options.idp_sso_url;
  settings.idp_x509_cert = options.idp_x509_cert;
  settings.sp_entity_id = get_sp_entity_id(options);
  settings.sp_acs_url = get_sp_url(options, login_callback_path);
  // Single logout is optional: both logout URLs are set together or left unset together, depending
  // on whether the identity provider has a logout URL.
  if (!options.idp_slo_url.empty()) {
    settings.idp_slo_url = options.idp_slo_url;
    settings.sp_slo_url = get_sp_url(options, logout_callback_path);
  }
  settings.sign_messages = options.sp_client_signature;
  settings.encrypted_assertions = options.encrypted_assertions;
  // Signing and decrypting both need our own key pair, so either switch requires certificate and
  // key. With both switches off the pair is not copied into the settings, even if it is
  // configured.
  if (settings.sign_messages || settings.encrypted_assertions) {
    settings.sp_x509_cert = options.sp_x509_cert;
    settings.sp_private_key = options.sp_private_key;
    if (settings.sp_x509_cert.empty() || settings.sp_private_key.empty()) {
      throw ValueError("saml-sp-x509-cert and saml-sp-private-key must be set in config");
    }
  }
  return settings;
}

std::string get_sp_metadata_xml(const SamlOptions& options, std::string_view login_callback_path,
                                std::string_view logout_callback_path) {
  // The end of validity is counted from this call, so the text differs from call to call and a
  // stored copy runs out. Incomplete options throw here just as in get_saml_settings.
  return sp_metadata_xml(get_saml_settings(options, login_callback_path, logout_callback_path),
                         std::chrono::system_clock::now() + std::chrono::hours(48));
}

void generate_client_certificate(const SamlOptionsStore& store) {
  saml_log().notice("Setting up SAML SP client signature");
  const SamlOptions options = store.read();
  // The entity id is evaluated before any key is made, so a server without a host id throws here
  // and its configuration stays as it was.
  const auto issued = kelm::ssl::create_self_signed_cert(get_sp_entity_id(options), 3000, store.sp_key_bits);
  const std::string certificate = base64_body_of_pem(kelm::ssl::as_pem(issued.certificate.get()));
  const std::string key = base64_body_of_pem(kelm::ssl::as_pem(issued.key.get()));
  // Compared with the options read before the write; the result decides whether the write asks for
  // a reload.
  const bool changed = options.sp_x509_cert != certificate || options.sp_private_key != key;
  store.write(Map{{"saml-sp-x509-cert", certificate}, {"saml-sp-private-key", key}}, changed);
}

void setup_saml(const SamlOptionsStore& store) {
  const SamlOptions options = store.read();
  if (!options.sp_client_signature) return;
  // Repeating this step is harmless to a complete pair, which is kept. If either half is missing
  // both are made anew, since a certificate only fits the key it was issued for.
  if (options.sp_x509_cert.empty() || options.sp_private_key.empty()) generate_client_certificate(store);
}

namespace {

std::string read_metadata(const std::string& location, const MetadataFetch& fetch) {
  if (location.starts_with("http")) {
    fmt::print("Fetching metadata from '{}'\n", location);
    // A caller's `fetch` replaces the HTTP request entirely. The default takes its trusted
    // certificates from the process-wide configuration, not from the store.
    return fetch ? fetch(location) : utils::fetch_document(location, config::config().get_string("ssl_trusted_certs"));
  }
  const std::string path = location.starts_with("file://") ? location.substr(7) : location;
  fmt::print("Reading metadata from '{}'\n", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ValueError(fmt::format("Failed to read '{}'", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

void setup_saml_configuration(const SamlOptionsStore& store, bool interactive,
                              const std::optional<Map>& unattended_configuration, MetadataFetch fetch) {
  std::string location;
  // An unattended configuration takes precedence over `interactive`, so the terminal is not asked
  // when one is given, even if its URL is missing.
  if (unattended_configuration) {
    const Value* url = unattended_configuration->find("idp_metadata_url");
    if (url == nullptr || !url->is_string() || url->as_string().empty()) {
      throw ValueError("idp_metadata_url not set in unattended configuration");
    }
    location = url->as_string();
  } else if (!interactive) {
    throw ValueError("Interactive setup or unattended configuration required");
  } else {
    kelm::logging::Console console;
    location = std::string(kelm::utils::trim(console.prompt("Enter SAML IdP XML metadata URL of filename")));
  }
  const std::string metadata = read_metadata(location, fetch);
  fmt::print("Updating configuration\n");
  fmt::print(
      "Note: encrypted assertions are normally not needed, the connection to the identity provider is secured.\n"
      "They need option saml-encrypted-assertions and the key transport algorithm RSA1_5 of XML Encryption on the\n"
      "identity provider's side: the RSA-OAEP variants are not supported.\n");
  // Order matters from here on. Metadata that cannot be parsed throws before anything is written,
  // and the identity-provider options must be stored before our metadata can pass the availability
  // check. The first two writes ask for no reload; that is left to the certificate step, when the
  // configuration is complete.
  update_config_from_idp_metadata_xml(store, metadata);
  store.write(Map{{"saml-sp-client-signature", true}}, false);
  generate_client_certificate(store);
  // Read again because the options are a copy: one taken earlier would lack the imported values
  // and the new certificate.
  const SamlOptions options = store.read();
  std::string sp_metadata = get_sp_metadata_xml(options);
  // An XML declaration may stand only at the very start of a document. The generated one is cut
  // off with its line, so that a new one can be printed ahead of the comment.
  if (sp_metadata.starts_with("<?xml")) sp_metadata.erase(0, sp_metadata.find('\n') + 1);
  fmt::print("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!--\nvozarerid SP XML metadata.\nThis data is also available at: {}\n-->\n{}",
             get_sp_url(options, kSamlMetadataPath), sp_metadata);
}

std::string saml_redirect_target(std::string_view target) {
  if (target == "close_window") return std::string(target);
  // A second "/" or "\" is refused because browsers read "//host" and "/\host" as another server.
  // So "/" and "/admin/x" are kept, while "//host" and empty text become "/admin".
  const bool local_path = target.size() >= 1 && target[0] == '/' &&
                          (target.size() == 1 || (target[1] != '/' && target[1] != '\\'));
  // Browsers drop tabs and line breaks from URLs, so a tab between two slashes would get past the
  // test above. The cast matters where char is signed: bytes of UTF-8 text would be negative and
  // count as control characters.
  const bool control = std::any_of(target.begin(), target.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  return local_path && !control ? std::string(target) : std::string("/admin");
}

// The redirect is written as given; parse_relay_state checks it when the text comes back, since it
// has travelled through the browser in between.
std::string relay_state_text(const RelayState& state) {
  return kelm::types::json_encode(Value(Map{{"session_id", state.session_id}, {"redirect", state.redirect}}));
}

RelayState parse_relay_state(const std::optional<std::string>& text) {
  // Tested outside the try block so that this message keeps its own wording. The errors thrown
  // inside are caught below and get the "Failed to parse" prefix.
  if (!text) throw ValueError("No RelayState in SAML login callback");
  try {
    const Value parsed = kelm::types::json_decode(*text);
    if (!parsed.is_map()) throw ValueError("not a JSON object");
    const Value* id = parsed.as_map().find("session_id");
    if (id == nullptr || !id->is_string()) throw ValueError("no session_id");
    const Value* redirect = parsed.as_map().find("redirect");
    // Only the session id is mandatory. A missing redirect, or one that is not a string, falls
    // back to "/admin" without failing the login.
    return RelayState{id->as_string(),
                      saml_redirect_target(redirect != nullptr && redirect->is_string() ? redirect->as_string() : "/admin")};
  } catch (const std::exception& error) {
    throw ValueError(fmt::format("Failed to parse RelayState in SAML login callback: {}", error.what()));
  }
}

std::set<std::string> saml_groups(const std::vector<std::string>& roles, const std::vector<std::string>& mappings) {
  std::map<std::string, std::string> group_of;
  for (const auto& entry : mappings) {
    // Splitting at the last "=" allows role names that contain one: "cn=ops=admins" maps role
    // "cn=ops" to group "admins".
    const auto at = entry.rfind('=');
    if (at == std::string::npos) {
      saml_log().error("Failed to parse saml role group mapping: '{}'", entry);
      continue;
    }
    // When a role is listed twice, the later entry wins.
    group_of[trimmed_lower(std::string_view(entry).substr(0, at))] = trimmed_lower(std::string_view(entry).substr(at + 1));
  }
  std::set<std::string> groups;
  for (const auto& role : roles) {
    // Keys in the map are lower-cased, so the role must be as well, which makes the match
    // independent of case. Roles are not trimmed, unlike the entries. Two roles mapped to one
    // group yield it once, because the result is a set.
    const std::string lowered = kelm::utils::to_lower(role);
    const auto mapped = group_of.find(lowered);
    groups.insert(mapped == group_of.end() ? lowered : mapped->second);
  }
  return groups;
}

IdpMetadata parse_idp_metadata(std::string_view metadata_xml) {
  pugi::xml_document document;
  const auto parsed = document.load_buffer(metadata_xml.data(), metadata_xml.size(), pugi::parse_default);
  if (!parsed) throw ValueError(fmt::format("Invalid metadata XML: {}", parsed.description()));
  // The search starts at the root element but also looks below it, so a descriptor wrapped in
  // another element is found. With several, the first one counts and the searches below stay
  // within it.
  const auto descriptor =
      first(document.document_element(), [](const pugi::xml_node& node) { return is(node, kMetadataNs, "EntityDescriptor"); });
  if (!descriptor) throw ValueError(qualified(kMetadataNs, "EntityDescriptor") + " not found in metadata XML");
  IdpMetadata metadata;
  const auto entity_id = descriptor.attribute("entityID");
  if (!entity_id) throw ValueError("entityID attribute not found in EntityDescriptor");
  metadata.entity_id = entity_id.value();

  const auto key = first(descriptor, [](const pugi::xml_node& node) {
    // A missing "use" attribute reads as empty text in pugixml, so a key descriptor without it
    // does not match.
    return is(node, kMetadataNs, "KeyDescriptor") && std::string_view(node.attribute("use").value()) == "signing";
  });
  if (!key) throw ValueError(qualified(kMetadataNs, "KeyDescriptor") + " with use 'signing' not found in metadata XML");
  const auto certificate = first(key, [](const pugi::xml_node& node) { return is(node, kSignatureNs, "X509Certificate"); });
  if (!certificate) throw ValueError("X509Certificate not found in KeyDescriptor");
  // Metadata often wraps the Base64 text over several lines, whereas the option holds it in one
  // piece: "AB", a line break and "CD" become "ABCD".
  for (const char c : std::string_view(certificate.child_value())) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') metadata.x509_cert += c;
  }

  // Returns a matcher for `first` that captures the two pointers by value. They point to string
  // constants, so the matcher stays valid after this call.
  const auto binding_is = [](const char* binding, const char* element) {
    return [binding, element](const pugi::xml_node& node) {
      return is(node, kMetadataNs, element) && std::string_view(node.attribute("Binding").value()) == binding;
    };
  };
  const auto sso = first(descriptor, binding_is(kPostBinding, "SingleSignOnService"));
  if (!sso) {
    throw ValueError(qualified(kMetadataNs, "SingleSignOnService") + " with binding '" + kPostBinding +
                     "' not found in metadata XML");
  }
  const auto location = sso.attribute("Location");
  if (!location) throw ValueError("Location attribute not found in SingleSignOnService");
  metadata.sso_url = location.value();
  // Login is looked up with the POST binding and is required; logout is looked up with the
  // redirect binding and may be absent, which leaves slo_url unset.
  if (const auto slo = first(descriptor, binding_is(kRedirectBinding, "SingleLogoutService"))) {
    metadata.slo_url = slo.attribute("Location").value();
  }
  return metadata;
}

void update_config_from_idp_metadata_xml(const SamlOptionsStore& store, std::string_view metadata_xml) {
  const IdpMetadata metadata = parse_idp_metadata(metadata_xml);
  // The logout option is passed even when the provider has none, as a null value rather than left
  // out. No reload is requested, so a caller that needs one must ask for it in a later write.
  Map values{{"saml-idp-entity-id", metadata.entity_id},
             {"saml-idp-sso-url", metadata.sso_url},
             {"saml-idp-x509-cert", metadata.x509_cert},
             {"saml-idp-slo-url", metadata.slo_url ? Value(*metadata.slo_url) : Value()}};
  store.write(values, false);
}

}  // namespace vozarerid::auth
