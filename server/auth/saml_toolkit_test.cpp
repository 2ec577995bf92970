/*
 * Tests the SAML functions against a test identity provider, and the metadata, time and PEM
 * helpers without one. The fixture shares one provider among its tests and hands out settings that
 * name it as the partner. A login test makes a request URL with our own code, lets the provider
 * answer it and feeds the answer to process_saml_login_response, so both directions are exercised
 * together. Cases differ in their assertion or in their copy of the settings, while the shared
 * provider stays as it is.
 */
#include "server/auth/saml_toolkit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include <pugixml.hpp>

#include "common/testing/error_of.hpp"
#include "server/auth/testing/saml_test_idp.hpp"
#include "common/ssl/issuing.hpp"

namespace vozarerid::auth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestAssertion;
using testing::TestIdentityProvider;

// settings() and response() read idp_, so they work only between the set-up and the tear-down of
// the suite.
class SamlToolkitTest : public ::testing::Test {
 protected:
  // Built once for the suite and not for each test, so no test may leave it changed for the next.
  static void SetUpTestSuite() { idp_ = new TestIdentityProvider(); }
  static void TearDownTestSuite() {
    delete idp_;
    idp_ = nullptr;
  }

  // Returns a new object each time, so a test can alter its copy freely. No key of our own is set;
  // the test for signed requests adds one.
  SamlSettings settings() const {
    SamlSettings settings;
    settings.idp_entity_id = idp_->entity_id();
    settings.idp_sso_url = idp_->sso_url();
    settings.idp_x509_cert = idp_->certificate();
    settings.idp_slo_url = idp_->slo_url();
    settings.sp_entity_id = "cs.example.org";
    settings.sp_acs_url = "https://cs.example.org:4447/auth/saml/callback/login";
    settings.sp_slo_url = "https://cs.example.org:4447/auth/saml/callback/logout";
    return settings;
  }

  // The identity provider's answer to a login started by our provider.
  std::string response(const TestAssertion& assertion, const SamlSettings& sp) const {
    // The answer has to belong to an actual request, so a login URL is made first and the provider
    // replies to that.
    const std::string url = saml_login_redirect_url(sp, R"({"session_id":"abc","redirect":"close_window"})");
    const auto post = idp_->respond(sp_metadata_xml(sp, std::chrono::system_clock::now() + std::chrono::hours(1)), url,
                                    assertion);
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function that
    // returns a string cannot do.
    EXPECT_EQ(post.url, sp.sp_acs_url);
    return post.saml_response;
  }

  static TestIdentityProvider* idp_;
};

TestIdentityProvider* SamlToolkitTest::idp_ = nullptr;

TEST_F(SamlToolkitTest, LoginRequestGoesToTheIdentityProvider) {
  const std::string url = saml_login_redirect_url(settings(), R"({"session_id":"abc","redirect":"/admin"})");
  EXPECT_THAT(url, StartsWith(idp_->sso_url() + "?SAMLRequest="));
  EXPECT_THAT(url, HasSubstr("&RelayState="));
  // sign_messages is not turned on in these settings, so set_signing must have kept the signature
  // out.
  EXPECT_THAT(url, ::testing::Not(HasSubstr("Signature=")));
}

TEST_F(SamlToolkitTest, SignedResponseIsAccepted) {
  TestAssertion assertion;
  assertion.name_id = "Jane";
  // Two values under one name show that both arrive and that their order is kept.
  assertion.attributes = {{"Role", {"Admins", "staff"}}};
  assertion.session_seconds = 1800;
  const auto sp = settings();
  const auto result = process_saml_login_response(sp, response(assertion, sp), std::time(nullptr));
  EXPECT_TRUE(result.authenticated);
  EXPECT_EQ(result.name_id, "Jane");
  EXPECT_FALSE(result.assertion_id.empty());
  EXPECT_EQ(result.attributes.at("Role"), (std::vector<std::string>{"Admins", "staff"}));
  ASSERT_TRUE(result.session_not_on_or_after.has_value());
  // The clock is read again here, later than when the provider stamped the answer; the tolerance
  // of five seconds covers that gap.
  EXPECT_NEAR(static_cast<double>(*result.session_not_on_or_after - std::time(nullptr)), 1800, 5);
}

// Each case changes one property of a default assertion, so a refusal can be put down to that
// property.
TEST_F(SamlToolkitTest, FaultyResponsesAreRefused) {
  struct Case {
    std::string name;
    TestAssertion assertion;
    std::string reason;
  };
  TestAssertion unsigned_assertion;
  unsigned_assertion.sign = false;
  TestAssertion foreign;
  foreign.audience = "other.example.org";
  TestAssertion expired;
  // Ten minutes in the past lies well beyond the drift of 60 seconds; a value such as -30 would
  // still fall within it.
  expired.valid_seconds = -600;
  for (const auto& item : std::vector<Case>{{"unsigned", unsigned_assertion, ""},
                                            {"wrong audience", foreign, "not a valid audience"},
                                            {"expired", expired, "expired"}}) {
    // The cases run through the same lines, so a failure could not be matched to its case without
    // this name.
    SCOPED_TRACE(item.name);
    const auto sp = settings();
    const std::string text = response(item.assertion, sp);
    // A try block and not EXPECT_THROW, because the exception's two parts are examined as well.
    try {
      (void)process_saml_login_response(sp, text, std::time(nullptr));
      // Reached only if nothing was thrown; without it an accepted response would let the test
      // pass.
      ADD_FAILURE() << "accepted";
    } catch (const SamlProcessingError& error) {
      EXPECT_EQ(error.errors(), "invalid_response");
      EXPECT_THAT(error.reason(), HasSubstr(item.reason));
    }
  }
}

TEST_F(SamlToolkitTest, ResponseOfAnotherIdentityProviderIsRefused) {
  // Same entity id, but signed with a key that is not the configured certificate's.
  const TestIdentityProvider impostor(idp_->entity_id(), idp_->sso_url(), idp_->slo_url());
  // The impostor copies the entity id and both URLs, so the issuer and the addresses match and
  // only the signature can give it away.
  const auto sp = settings();
  const std::string url = saml_login_redirect_url(sp, "x");
  const auto post = impostor.respond(sp_metadata_xml(sp, std::chrono::system_clock::now() + std::chrono::hours(1)), url,
                                     TestAssertion{});
  EXPECT_THROW((void)process_saml_login_response(sp, post.saml_response, std::time(nullptr)), SamlProcessingError);
  EXPECT_THROW((void)process_saml_login_response(sp, "bm90IHhtbA==", std::time(nullptr)), SamlProcessingError);
}

TEST_F(SamlToolkitTest, SignedRequestsWithTheServiceProvidersKey) {
  auto sp = settings();
  const auto issued = kelm::ssl::create_self_signed_cert(sp.sp_entity_id, 30, 1024);
  // The settings hold bare base64 bodies, so the PEM frame is removed here; service_provider puts
  // it back around the private key.
  sp.sp_x509_cert = base64_body_of_pem(kelm::ssl::as_pem(issued.certificate.get()));
  sp.sp_private_key = base64_body_of_pem(kelm::ssl::as_pem(issued.key.get()));
  sp.sign_messages = true;
  EXPECT_THAT(saml_login_redirect_url(sp, "x"), HasSubstr("&Signature="));
  // The whole login runs with the signing settings, to show that a key of our own does not disturb
  // the reading of responses.
  const auto result = process_saml_login_response(sp, response(TestAssertion{}, sp), std::time(nullptr));
  EXPECT_EQ(result.name_id, "samluser");
  EXPECT_THAT(saml_logout_redirect_url(sp, "samluser"), StartsWith(idp_->slo_url() + "?SAMLRequest="));
}

TEST_F(SamlToolkitTest, LogoutNeedsTheIdentityProvidersLogoutService) {
  auto sp = settings();
  const std::string url = saml_logout_redirect_url(sp, "samluser");
  EXPECT_THAT(url, StartsWith(idp_->slo_url() + "?SAMLRequest="));
  // The same settings gave a URL just before, so the failure that follows comes from the removed
  // logout service.
  sp.idp_slo_url.reset();
  sp.sp_slo_url.reset();
  EXPECT_THAT(kelm::testing::error_of([&] { (void)saml_logout_redirect_url(sp, "samluser"); }),
              HasSubstr("does not support Single Log Out"));
  // A query with neither SAML parameter is refused before lasso sees it.
  EXPECT_THROW(process_saml_logout_message(settings(), "other=1"), SamlProcessingError);
}

TEST(SamlMetadataTest, ServiceProviderMetadata) {
  SamlSettings sp;
  sp.sp_entity_id = "cs.example.org";
  sp.sp_acs_url = "https://cs.example.org/auth/saml/callback/login";
  sp.sp_slo_url = "https://cs.example.org/auth/saml/callback/logout";
  sp.sp_x509_cert = "MIIBCERT";
  sp.sign_messages = true;
  sp.encrypted_assertions = true;
  const auto until = std::chrono::system_clock::from_time_t(1893456000);  // 2030-01-01
  const std::string xml = sp_metadata_xml(sp, until);
  EXPECT_EQ(xml.find("\n\n"), std::string::npos);
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(xml.c_str()));
  // pugixml does not resolve namespaces, so the prefix is part of the name. Looking up a missing
  // node gives an empty one, whose values then fail the comparisons instead of crashing the test.
  const auto entity = document.child("md:EntityDescriptor");
  EXPECT_STREQ(entity.attribute("entityID").value(), "cs.example.org");
  EXPECT_STREQ(entity.attribute("validUntil").value(), "2030-01-01T00:00:00Z");
  const auto descriptor = entity.child("md:SPSSODescriptor");
  EXPECT_STREQ(descriptor.attribute("AuthnRequestsSigned").value(), "true");
  EXPECT_STREQ(descriptor.attribute("WantAssertionsSigned").value(), "true");
  // Collected into a list, so that the number and the order of the key descriptors are checked
  // too.
  std::vector<std::string> uses;
  for (const auto& key : descriptor.children("md:KeyDescriptor")) uses.emplace_back(key.attribute("use").value());
  EXPECT_EQ(uses, (std::vector<std::string>{"signing", "encryption"}));
  EXPECT_STREQ(descriptor.child("md:AssertionConsumerService").attribute("Location").value(), sp.sp_acs_url.c_str());
  EXPECT_STREQ(descriptor.child("md:AssertionConsumerService").attribute("Binding").value(), kSamlPostBinding);
  EXPECT_STREQ(descriptor.child("md:SingleLogoutService").attribute("Location").value(), sp.sp_slo_url->c_str());
  EXPECT_STREQ(descriptor.child_value("md:NameIDFormat"), kSamlNameIdFormat);

  // encrypted_assertions stays on, so the check below also shows that without a certificate no
  // KeyDescriptor is written, whatever that option says.
  sp.sp_x509_cert.clear();
  sp.sp_slo_url.reset();
  sp.sign_messages = false;
  const std::string plain = sp_metadata_xml(sp, until);
  EXPECT_EQ(plain.find("KeyDescriptor"), std::string::npos);
  EXPECT_EQ(plain.find("SingleLogoutService"), std::string::npos);
  EXPECT_THAT(plain, HasSubstr("AuthnRequestsSigned=\"false\""));
}

TEST(SamlMetadataTest, TimesAndPemBodies) {
  // The expected number is midnight in UTC, so a conversion by local time would fail on a machine
  // in another zone.
  EXPECT_EQ(parse_saml_time("2030-01-01T00:00:00Z"), 1893456000);
  EXPECT_EQ(parse_saml_time("2030-01-01T00:00:01.250Z"), 1893456001);
  // Among the refused forms are a date alone, a time without a zone and a time with an offset
  // instead of Z.
  for (const char* text : {"", "2030-01-01", "2030-01-01T00:00:00", "2030-01-01T00:00:00+01:00", "x"}) {
    EXPECT_EQ(parse_saml_time(text), std::nullopt) << text;
  }
  // 100 characters need two PEM lines, 64 and 36, so the wrapping is tested; the way back must
  // remove the frame and the line breaks.
  const std::string body(100, 'A');
  const std::string pem = pem_from_base64_body(body, "CERTIFICATE");
  EXPECT_THAT(pem, StartsWith("-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\n"));
  EXPECT_EQ(base64_body_of_pem(pem), body);
}

}  // namespace
}  // namespace vozarerid::auth
