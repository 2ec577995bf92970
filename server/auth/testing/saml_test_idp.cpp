/*
 * Plays the identity provider in SAML tests with the help of lasso. The constructor makes one key
 * with a self-signed certificate, which metadata() publishes and respond() signs with, so a
 * service provider that was given the metadata can check the responses. respond() reads the
 * authentication request from the login URL, lets lasso build a regular assertion, then changes it
 * to what the test wants and only at the end builds the message. A failing step throws
 * std::runtime_error with the name of the step.
 */
#include "server/auth/testing/saml_test_idp.hpp"

#include <ctime>
#include <memory>
#include <stdexcept>

#include <glib.h>
#include <lasso/lasso.h>
#include <lasso/xml/saml-2.0/samlp2_response.h>
#include <lasso/xml/saml-2.0/saml2_assertion.h>
#include <lasso/xml/saml-2.0/saml2_attribute.h>
#include <lasso/xml/saml-2.0/saml2_attribute_statement.h>
#include <lasso/xml/saml-2.0/saml2_attribute_value.h>
#include <lasso/xml/saml-2.0/saml2_audience_restriction.h>
#include <lasso/xml/saml-2.0/saml2_authn_statement.h>
#include <lasso/xml/saml-2.0/saml2_conditions.h>
#include <lasso/xml/saml-2.0/saml2_name_id.h>
#include <lasso/xml/saml-2.0/saml2_strings.h>
#include <lasso/xml/saml-2.0/saml2_subject.h>
#include <lasso/xml/misc_text_node.h>

#include <fmt/format.h>

#include "server/auth/saml_settings.hpp"
#include "server/auth/saml_toolkit.hpp"
#include "common/ssl/issuing.hpp"

namespace vozarerid::auth::testing {
namespace {

// The offset is in seconds from now and may be negative: -60 is a minute ago. The "Z" stands for
// UTC, hence gmtime_r; the text has 20 characters and fits the buffer.
std::string saml_time(std::int64_t offset) {
  const std::time_t at = std::time(nullptr) + offset;
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// lasso returns 0 on success and an error code otherwise.
void check(int rc, const char* step) {
  if (rc != 0) throw std::runtime_error(fmt::format("test identity provider: {}: {}", step, lasso_strerror(rc)));
}

// The nodes of lasso free their strings with g_free, so the new value must come from g_strdup. A
// field that is still null is fine, as g_free ignores null.
void assign(char*& field, const std::string& value) {
  g_free(field);
  field = g_strdup(value.c_str());
}

}  // namespace

TestIdentityProvider::TestIdentityProvider(std::string entity_id, std::string sso_url, std::string slo_url)
    : entity_id_(std::move(entity_id)), sso_url_(std::move(sso_url)), slo_url_(std::move(slo_url)) {
  // A small key, quick to make: its signatures are what the tests check.
  const auto issued = kelm::ssl::create_self_signed_cert("idp.example.org", 30, 1024);
  // An X509Certificate element holds the bare base64 text, without the BEGIN and END lines; the
  // key stays a complete PEM for lasso.
  certificate_ = base64_body_of_pem(kelm::ssl::as_pem(issued.certificate.get()));
  key_pem_ = kelm::ssl::as_pem(issued.key.get());
  // Runs here so that it comes before the lasso calls of respond().
  ensure_saml_toolkit();
}

// The SAML schema wants the logout service before the sign-on services, so {3} precedes {2}. The
// values are inserted without XML escaping, so an entity ID or URL with "&" has to be passed in
// escaped form.
std::string TestIdentityProvider::metadata() const {
  return fmt::format(R"(<?xml version="1.0"?>
<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="{0}">
  <md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
    <md:KeyDescriptor use="signing">
      <ds:KeyInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:X509Data><ds:X509Certificate>{1}</ds:X509Certificate></ds:X509Data></ds:KeyInfo>
    </md:KeyDescriptor>
    <md:SingleLogoutService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="{3}"/>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="{2}"/>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" Location="{2}"/>
  </md:IDPSSODescriptor>
</md:EntityDescriptor>
)",
                     entity_id_, certificate_, sso_url_, slo_url_);
}

TestPost TestIdentityProvider::respond(const std::string& sp_metadata, const std::string& login_url,
                                       const TestAssertion& wanted) const {
  // lasso needs the metadata of its own side along with the private key; it is built from the same
  // identity and certificate that metadata() publishes.
  SamlSettings own;
  own.idp_entity_id = entity_id_;
  own.idp_sso_url = sso_url_;
  own.idp_slo_url = slo_url_;
  own.idp_x509_cert = certificate_;
  const std::string own_metadata = idp_metadata_xml(own);
  // The deleters release the lasso objects also when a check below throws. The login is declared
  // later and so goes first.
  std::unique_ptr<LassoServer, decltype(&lasso_server_destroy)> server(
      lasso_server_new_from_buffers(own_metadata.c_str(), key_pem_.c_str(), nullptr, nullptr),
      lasso_server_destroy);
  if (!server) throw std::runtime_error("test identity provider: no server");
  check(lasso_server_add_provider_from_buffer(server.get(), LASSO_PROVIDER_ROLE_SP, sp_metadata.c_str(), nullptr, nullptr),
        "add the service provider");
  std::unique_ptr<LassoLogin, decltype(&lasso_login_destroy)> login(lasso_login_new(server.get()), lasso_login_destroy);
  LassoProfile* profile = LASSO_PROFILE(login.get());
  // The toolkit leaks a buffer whenever it checks a query's signature: the request of our provider
  // is read without its signature, which the toolkit tests of signed requests look at themselves.
  lasso_profile_set_signature_verify_hint(profile, LASSO_PROFILE_SIGNATURE_VERIFY_HINT_IGNORE);
  const auto query_at = login_url.find('?');
  if (query_at == std::string::npos) throw std::runtime_error("test identity provider: no query in " + login_url);
  std::string query = login_url.substr(query_at + 1);
  // In a signed redirect query SigAlg and Signature come last, so cutting at "&SigAlg=" removes
  // both: "SAMLRequest=a&RelayState=b&SigAlg=c&Signature=d" becomes "SAMLRequest=a&RelayState=b".
  if (const auto signature = query.find("&SigAlg="); signature != std::string::npos) query.resize(signature);
  check(lasso_login_process_authn_request_msg(login.get(), query.c_str()),
        "read the authentication request");
  // The two TRUE state that the user has been authenticated and has given consent; no user takes
  // part here.
  check(lasso_login_validate_request_msg(login.get(), TRUE, TRUE), "validate the authentication request");
  // The assertion is valid from a minute ago until valid_seconds from now. With -30 the period
  // ended half a minute ago, which gives an expired assertion.
  check(lasso_login_build_assertion(login.get(), LASSO_SAML2_AUTHN_CONTEXT_PASSWORD, saml_time(0).c_str(), nullptr,
                                    saml_time(-60).c_str(), saml_time(wanted.valid_seconds).c_str()),
        "build the assertion");
  // These pointers look into the tree that the login owns, so the changes below go straight into
  // the response and nothing here is freed.
  auto* response = LASSO_SAMLP2_RESPONSE(profile->response);
  auto* assertion = LASSO_SAML2_ASSERTION(response->Assertion->data);
  auto* name_id = assertion->Subject->NameID;
  assign(name_id->content, wanted.name_id);
  assign(name_id->Format, LASSO_SAML2_NAME_IDENTIFIER_FORMAT_UNSPECIFIED);
  // Without a wanted audience the one written by lasso stays.
  if (wanted.audience && assertion->Conditions != nullptr) {
    for (GList* item = assertion->Conditions->AudienceRestriction; item != nullptr; item = item->next) {
      assign(LASSO_SAML2_AUDIENCE_RESTRICTION(item->data)->Audience, *wanted.audience);
    }
  }
  // Sets the end of the session apart from the validity of the assertion; a negative number gives
  // a session that is already over.
  if (wanted.session_seconds) {
    for (GList* item = assertion->AuthnStatement; item != nullptr; item = item->next) {
      assign(LASSO_SAML2_AUTHN_STATEMENT(item->data)->SessionNotOnOrAfter, saml_time(*wanted.session_seconds));
    }
  }
  // The schema requires at least one attribute in a statement, so none is added for an empty map.
  if (!wanted.attributes.empty()) {
    auto* statement = LASSO_SAML2_ATTRIBUTE_STATEMENT(lasso_saml2_attribute_statement_new());
    for (const auto& [name, values] : wanted.attributes) {
      auto* attribute = LASSO_SAML2_ATTRIBUTE(lasso_saml2_attribute_new());
      assign(attribute->Name, name);
      // One attribute with two values becomes one Attribute element with two AttributeValue
      // children, not two attributes.
      for (const auto& value : values) {
        auto* text = LASSO_MISC_TEXT_NODE(lasso_misc_text_node_new_with_string(value.c_str()));
        // Makes lasso write the value as plain text inside AttributeValue and not as an element of
        // its own.
        text->text_child = TRUE;
        auto* node = lasso_saml2_attribute_value_new();
        node->any = g_list_append(node->any, text);
        // g_list_append returns the head of the list, which is new when the list was null, so the
        // result has to be stored.
        attribute->AttributeValue = g_list_append(attribute->AttributeValue, node);
      }
      statement->Attribute = g_list_append(statement->Attribute, attribute);
    }
    assertion->AttributeStatement = g_list_append(assertion->AttributeStatement, statement);
  }
  // The assertion and the response each carry a signature type of their own, so both are cleared
  // besides the hint on the profile. This must come before the message is built, since the
  // signatures are written there.
  if (!wanted.sign) {
    lasso_profile_set_signature_hint(profile, LASSO_PROFILE_SIGNATURE_HINT_FORBID);
    assertion->sign_type = LASSO_SIGNATURE_TYPE_NONE;
    LASSO_SAMLP2_STATUS_RESPONSE(response)->sign_type = LASSO_SIGNATURE_TYPE_NONE;
  }
  // Turns the tree into the encoded message and fills the three msg_ fields read below; later
  // changes to the assertion would not reach the post.
  check(lasso_login_build_authn_response_msg(login.get()), "build the response");
  TestPost post;
  // A std::string must not be made from a null pointer, and the relay state is null when the
  // request had none. The texts are copied because the profile goes away with the login on return.
  post.url = profile->msg_url != nullptr ? profile->msg_url : "";
  post.saml_response = profile->msg_body != nullptr ? profile->msg_body : "";
  post.relay_state = profile->msg_relayState != nullptr ? profile->msg_relayState : "";
  return post;
}

}  // namespace vozarerid::auth::testing
