/*
 * Checks the SAML helpers from the outside: redirect filtering, the relay state, role mapping,
 * import of provider metadata, and the set-up that creates a certificate. One metadata text serves
 * all the import tests, which either parse it as it is or damage one detail. The last two tests
 * write to the shared configuration object under a temporary root and reset the SAML values they
 * imported, so that later tests do not inherit them. The set-up test also replaces the daemon
 * control and the configuration file, and puts both back at its end.
 */
#include "server/auth/saml.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/ssl/certificates.hpp"
#include "common/testing/error_of.hpp"
#include "server/auth/options_testing.hpp"
#include "server/config/config.hpp"

namespace vozarerid::auth {
namespace {

using kelm::types::List;
using kelm::types::Value;
using ::testing::HasSubstr;

TEST(SamlTest, RedirectTargetsStayOnThisServer) {
  struct Case {
    std::string target;
    std::string result;
  };
  // "close_window" is a keyword, not a path. A leading double slash names another host, and
  // browsers read a backslash as a slash, so "/\evil.example" (one backslash once the literal is
  // read) would leave the server just the same. A path with line breaks is refused although it
  // starts with a slash.
  for (const auto& item : std::vector<Case>{{"close_window", "close_window"},
                                            {"/admin/#/clients", "/admin/#/clients"},
                                            {"/", "/"},
                                            {"//evil.example/x", "/admin"},
                                            {"/\\evil.example", "/admin"},
                                            {"https://evil.example/", "/admin"},
                                            {"javascript:alert(1)", "/admin"},
                                            {"/a\r\nb", "/admin"},
                                            {"", "/admin"}}) {
    EXPECT_EQ(saml_redirect_target(item.target), item.result) << item.target;
  }
}

TEST(SamlTest, RelayState) {
  const std::string text = relay_state_text({"0123456789abcdef0123456789abcdef", "close_window"});
  EXPECT_EQ(text, R"({"session_id":"0123456789abcdef0123456789abcdef","redirect":"close_window"})");
  EXPECT_EQ(parse_relay_state(text).redirect, "close_window");
  // The target is filtered when parsed as well, because the text comes back through the browser
  // and need not be what relay_state_text wrote. A missing redirect falls back to the same
  // default.
  EXPECT_EQ(parse_relay_state(R"({"session_id":"x","redirect":"//evil"})").redirect, "/admin");
  EXPECT_EQ(parse_relay_state(R"({"session_id":"x"})").redirect, "/admin");
  EXPECT_EQ(kelm::testing::error_of([] { parse_relay_state(std::nullopt); }), "No RelayState in SAML login callback");
  // "[1]" is valid JSON but not an object, and must still be reported as a parse failure. Only the
  // start of the message is pinned.
  EXPECT_THAT(kelm::testing::error_of([] { parse_relay_state("[1]"); }),
              HasSubstr("Failed to parse RelayState in SAML login callback: "));
}

TEST(SamlTest, RolesMapToGroups) {
  // Blanks and case around a mapping do not matter, so "Admins" becomes "kelmadmin" and its own
  // name disappears. "Staff" becomes "team"; neither "a=b=Staff" nor "broken", which has no equals
  // sign, changes that. "other" has no mapping and passes through.
  EXPECT_EQ(saml_groups({"Admins", "Staff", "other"}, {" ADMINS = KelmAdmin ", "a=b=Staff", "broken", "staff=team"}),
            (std::set<std::string>{"kelmadmin", "team", "other"}));
}

// Built so that taking the first match would be wrong: the encryption key stands before the
// signing key, and the redirect sign-on service before the POST one. The two keys also differ in
// style, one using the "ds:" prefix and the other a default namespace, so a lookup by prefixed
// name would miss one of them.
constexpr const char* kMetadata = R"(<?xml version="1.0"?>
<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="https://idp.example/realm">
  <md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
    <md:KeyDescriptor use="encryption"><ds:KeyInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:X509Data>
      <ds:X509Certificate>ENC</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
    <md:KeyDescriptor use="signing"><KeyInfo xmlns="http://www.w3.org/2000/09/xmldsig#"><X509Data>
      <X509Certificate>MIIC
        SIGN</X509Certificate></X509Data></KeyInfo></md:KeyDescriptor>
    <md:SingleLogoutService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="https://idp.example/slo"/>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="https://idp.example/redirect"/>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" Location="https://idp.example/sso"/>
  </md:IDPSSODescriptor>
</md:EntityDescriptor>)";

TEST(SamlTest, IdpMetadataImport) {
  const auto metadata = parse_idp_metadata(kMetadata);
  EXPECT_EQ(metadata.entity_id, "https://idp.example/realm");
  // The signing certificate is split over two indented lines in the fixture, and the import has to
  // join them.
  EXPECT_EQ(metadata.x509_cert, "MIICSIGN");
  EXPECT_EQ(metadata.sso_url, "https://idp.example/sso");
  EXPECT_EQ(metadata.slo_url, "https://idp.example/slo");

  struct Case {
    std::string from;
    std::string to;
    std::string error;
  };
  const std::string md = "{urn:oasis:names:tc:SAML:2.0:metadata}";
  // Each case renames one detail in an otherwise good document, so the error must come from that
  // detail alone.
  for (const auto& item : std::vector<Case>{
           {"md:EntityDescriptor", "md:Other", md + "EntityDescriptor not found in metadata XML"},
           {"entityID=", "entity=", "entityID attribute not found in EntityDescriptor"},
           {"use=\"signing\"", "use=\"other\"", md + "KeyDescriptor with use 'signing' not found in metadata XML"},
           {"<X509Certificate>", "<Other>", "X509Certificate not found in KeyDescriptor"},
           {"POST\" Location=", "POST\" Place=", "Location attribute not found in SingleSignOnService"}}) {
    std::string xml = kMetadata;
    // The search resumes behind the replacement, so all occurrences are changed, closing tags
    // included, and replaced text is not searched again.
    for (auto at = xml.find(item.from); at != std::string::npos; at = xml.find(item.from, at + item.to.size())) {
      xml.replace(at, item.from.size(), item.to);
    }
    // The opening tag alone would leave XML that is not well-formed, and the test would see a
    // parser error instead of the missing certificate. 18 is the length of the closing tag; the
    // "ds:" one does not match.
    if (item.from == "<X509Certificate>") xml.replace(xml.find("</X509Certificate>"), 18, "</Other>");
    EXPECT_THAT(kelm::testing::error_of([&] { parse_idp_metadata(xml); }), HasSubstr(item.error)) << item.from;
  }
  std::string without_slo = kMetadata;
  // erase takes a length, hence the difference of the two positions: it removes everything from
  // the logout service up to the first sign-on service.
  without_slo.erase(without_slo.find("<md:SingleLogoutService"), without_slo.find("<md:SingleSignOnService") -
                                                                    without_slo.find("<md:SingleLogoutService"));
  EXPECT_EQ(parse_idp_metadata(without_slo).slo_url, std::nullopt);
}

TEST(SamlTest, AvailabilityAndImportIntoOptions) {
  testing::OptionsRoot root;
  auto& options = config::config();
  options.set("disabled_auth_methods", Value(List{"saml"}));
  // Builds SamlOptions afresh on each call, so the same check sees every change made to the
  // options below.
  const auto check = [&options] { check_if_saml_available(SamlOptions::from_config(options)); };
  EXPECT_THAT(kelm::testing::error_of(check), HasSubstr("SAML authentication is disabled"));
  options.set("disabled_auth_methods", Value(List{}));
  options.set("saml_idp_entity_id", Value());
  EXPECT_EQ(kelm::testing::error_of(check), "saml-idp-entity-id not set in config");

  update_config_from_idp_metadata_xml(saml_options_store(options), kMetadata);
  // Throws nothing now: the import supplied the entity id whose absence was reported just before.
  check();
  EXPECT_EQ(options.get_string("saml_idp_sso_url"), "https://idp.example/sso");
  EXPECT_EQ(options.get_string("saml_idp_x509_cert"), "MIICSIGN");
  options.set("external_url", Value("https://cs.example:4447/"));
  // The slash at the end of external_url must not double the one that starts the path.
  EXPECT_EQ(get_sp_url(SamlOptions::from_config(options), "/auth/saml/sp-meta.xml"), "https://cs.example:4447/auth/saml/sp-meta.xml");
  for (const char* name : {"saml_idp_entity_id", "saml_idp_sso_url", "saml_idp_x509_cert", "saml_idp_slo_url"}) {
    options.set(name, Value());
  }
}

TEST(SamlTest, ConfigurationFromMetadataAndTheServiceProviderCertificate) {
  testing::OptionsRoot root;
  // The host id in this file comes back further down as the common name of the generated
  // certificate.
  const std::filesystem::path global_file = root.path() / "etc/kelm/kelm.conf";
  std::ofstream(global_file) << "[host]\nid = \"cs.example.org\"\nserver-role = \"configserver\"\n";
  kelm::config::kelm_config().set_config_file(global_file);
  auto& options = config::config();
  options.set("external_url", Value("https://cs.example:4447"));
  std::vector<int> reloads;
  // Records reload requests instead of passing them to a daemon. The lambda refers to the local
  // vector, so it has to be replaced before this test returns.
  config::Config::set_daemon_control([&reloads](config::OnChange change) { reloads.push_back(static_cast<int>(change)); });

  SamlOptionsStore store = saml_options_store(options);
  EXPECT_EQ(store.sp_key_bits, 4096);
  store.sp_key_bits = 1024;  // what is checked of the key does not depend on its size
  // No interactive mode and no map is a different error from a map that lacks the metadata URL.
  EXPECT_EQ(kelm::testing::error_of([&store] { setup_saml_configuration(store, false); }),
            "Interactive setup or unattended configuration required");
  EXPECT_EQ(kelm::testing::error_of([&store] { setup_saml_configuration(store, false, kelm::types::Map{}); }),
            "idp_metadata_url not set in unattended configuration");

  const std::filesystem::path metadata = root.path() / "idp.xml";
  std::ofstream(metadata) << kMetadata;
  ::testing::internal::CaptureStdout();
  setup_saml_configuration(store, false, kelm::types::Map{{"idp_metadata_url", "file://" + metadata.string()}});
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, HasSubstr("Reading metadata from '" + metadata.string() + "'"));
  // The root element follows the comment block directly, so no XML declaration stands between them
  // in the printed text.
  EXPECT_THAT(printed, HasSubstr("<!--\nvozarerid SP XML metadata.\nThis data is also available at: "
                                 "https://cs.example:4447/auth/saml/sp-meta.xml\n-->\n<md:EntityDescriptor"));
  // Read back through `options`, which shows that the store writes through to the configuration
  // and not just to itself.
  EXPECT_EQ(options.get_string("saml_idp_entity_id"), "https://idp.example/realm");
  EXPECT_TRUE(options.get_bool("saml_sp_client_signature"));
  EXPECT_FALSE(reloads.empty());

  // The certificate: self-signed for the entity id, 3000 days; the key is PKCS#8.
  const std::string body = options.get_string("saml_sp_x509_cert");
  // The option holds the body on a single line; pem_from_base64_body restores the line breaks
  // before it is parsed.
  EXPECT_EQ(body.find('\n'), std::string::npos);
  const auto certificate = kelm::ssl::certificate_from_pem(pem_from_base64_body(body, "CERTIFICATE"));
  EXPECT_EQ(kelm::ssl::common_name(certificate.get()), "cs.example.org");
  const auto days = std::chrono::duration_cast<std::chrono::hours>(kelm::ssl::not_after(certificate.get()) -
                                                                   std::chrono::system_clock::now()).count() / 24;
  // Some time has passed since the certificate was made and the division drops the remainder, so
  // 2999 is an expected result; hence the tolerance of one day.
  EXPECT_NEAR(static_cast<double>(days), 3000, 1);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certificate.get())), 1024);
  EXPECT_THAT(printed, HasSubstr(body.substr(0, 40)));

  // The set-up step keeps a certificate that is there.
  setup_saml(store);
  // An equal body proves that no new key was made, since a new key would change the certificate.
  EXPECT_EQ(options.get_string("saml_sp_x509_cert"), body);

  // Drops the recorder while the vector it refers to still exists.
  config::Config::set_daemon_control({});
  kelm::config::kelm_config().set_config_file(std::nullopt);
  for (const char* name : {"saml_idp_entity_id", "saml_idp_sso_url", "saml_idp_x509_cert", "saml_idp_slo_url",
                           "saml_sp_x509_cert", "saml_sp_private_key"}) {
    options.set(name, Value());
  }
  options.set("saml_sp_client_signature", Value(false));
}

}  // namespace
}  // namespace vozarerid::auth
