/*
 * Builds the redirect URLs for SAML login and logout and checks the messages that come back, on
 * top of lasso. A public message function gets a fresh LassoServer from service_provider, which
 * starts the toolkit when needed, and then works with a LassoLogin or LassoLogout made from it, so
 * no message state outlives a call. For a login response lasso decodes the text and judges its
 * signature; the code here then checks status, destination, issuer and the assertion before it
 * copies a field into the result. Refusals are thrown as SamlProcessingError, whose first part
 * gives the kind of failure.
 */
#include "server/auth/saml_toolkit.hpp"

#include <ctime>
#include <memory>
#include <mutex>

#include <glib.h>
#include <lasso/lasso.h>
#include <lasso/xml/saml-2.0/samlp2_authn_request.h>
#include <lasso/xml/saml-2.0/samlp2_logout_request.h>
#include <lasso/xml/saml-2.0/samlp2_name_id_policy.h>
#include <lasso/xml/saml-2.0/samlp2_response.h>
#include <lasso/xml/saml-2.0/samlp2_status.h>
#include <lasso/xml/saml-2.0/samlp2_status_code.h>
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
#include <lasso/xml/saml-2.0/saml2_subject_confirmation.h>
#include <lasso/xml/saml-2.0/saml2_subject_confirmation_data.h>
#include <lasso/xml/misc_text_node.h>

#include <fmt/format.h>

#include "common/logging/logger.hpp"

namespace vozarerid::auth {
namespace {

// Clocks of the identity provider and ours may differ this much.
constexpr std::int64_t kClockDrift = 60;

// The function-local static is initialised on first use, so the logger is looked up once and not
// while the program's globals are still being set up.
kelm::logging::KELMLogger& toolkit_log() {
  static auto& logger = kelm::logging::get_logger("vozarerid.auth.saml.toolkit");
  return logger;
}

// The toolkit reports through GLib's log: its lines go to our debug log.
void toolkit_log_line(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
  // GLib may pass a null domain, and a null char pointer must not reach the formatter, so both
  // strings get a replacement.
  toolkit_log().debug("{}: {}", domain != nullptr ? domain : "lasso", message != nullptr ? message : "");
}

}  // namespace

// With std::call_once, concurrent first callers wait until one of them has finished the start. If
// the start throws, the flag stays unset, so the next call tries again instead of going on with a
// toolkit that is not running.
void ensure_saml_toolkit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Set before lasso_init, so that lines logged during the start reach our log too. The fatal
    // and recursion flags belong in the mask because GLib calls a handler only for messages whose
    // flags the mask covers.
    g_log_set_handler("Lasso", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      toolkit_log_line, nullptr);
    if (const int rc = lasso_init(); rc != 0) {
      throw SamlProcessingError("toolkit", fmt::format("The SAML toolkit failed to start: {}", lasso_strerror(rc)));
    }
  });
}

namespace {

// lasso objects are GObjects and must be released by their own destroy functions, never by delete.
// The three deleters let unique_ptr do that on each way out, exceptions included.
struct ServerFree {
  void operator()(LassoServer* server) const { lasso_server_destroy(server); }
};
struct LoginFree {
  void operator()(LassoLogin* login) const { lasso_login_destroy(login); }
};
struct LogoutFree {
  void operator()(LassoLogout* logout) const { lasso_logout_destroy(logout); }
};
using Server = std::unique_ptr<LassoServer, ServerFree>;

// lasso leaves a string field null when the XML lacks it. Null and empty look the same after this
// call, so code that has to tell them apart tests the pointer first.
std::string text(const char* value) { return value != nullptr ? std::string(value) : std::string(); }

// Turns a lasso return code into an exception: 0 passes, anything else throws, with the reason
// made of the step and lasso's own text.
void check(int rc, const char* errors, std::string_view step) {
  if (rc != 0) throw SamlProcessingError(errors, fmt::format("{}: {}", step, lasso_strerror(rc)));
}

// Replaces a string that belongs to a lasso object. The object releases such fields with g_free,
// so the new value has to be a GLib copy and not a pointer into a std::string. The old value is
// freed first (null is fine), so `value` must not point into `field`.
void assign(char*& field, const char* value) {
  g_free(field);
  field = g_strdup(value);
}

// Our provider with the identity provider as its only partner.
Server service_provider(const SamlSettings& settings) {
  // Has to come before any other lasso call. The message functions create their login or logout
  // objects from the server returned here, so this one place covers them.
  ensure_saml_toolkit();
  // The end of validity is counted from now, and the metadata lives no longer than this provider
  // object, so it cannot run out between calls.
  const std::string metadata = sp_metadata_xml(settings, std::chrono::system_clock::now() + std::chrono::hours(48));
  // An empty setting stays empty instead of becoming a PEM frame without a body; the null passed
  // below then means a provider without a private key.
  const std::string key =
      settings.sp_private_key.empty() ? std::string() : pem_from_base64_body(settings.sp_private_key, "PRIVATE KEY");
  // No certificate for the signatures' key info: the identity provider checks them with the
  // certificate of our metadata, and the toolkit's loader would first try the text as a file name
  // and leak a file stream each time.
  Server server(lasso_server_new_from_buffers(metadata.c_str(), key.empty() ? nullptr : key.c_str(), nullptr, nullptr));
  // A refused buffer shows up as a null object and not as a return code, so check() cannot be used
  // here.
  if (!server) throw SamlProcessingError("invalid_settings", "The service provider's metadata or key was refused");
  const std::string idp = idp_metadata_xml(settings);
  // The calls that start a request name their partner by settings.idp_entity_id, so that value
  // must match the entity id in this metadata; otherwise lasso does not find the provider.
  check(lasso_server_add_provider_from_buffer(server.get(), LASSO_PROVIDER_ROLE_IDP, idp.c_str(), nullptr, nullptr),
        "invalid_settings", "The identity provider's metadata or certificate was refused");
  // lasso keeps the key for decryption apart from the one for signing. The same private key serves
  // both, but it has to be set a second time for this use.
  if (settings.encrypted_assertions && !key.empty()) {
    check(lasso_server_set_encryption_private_key_with_password(server.get(), key.c_str(), nullptr), "invalid_settings",
          "The service provider's decryption key was refused");
  }
  return server;
}

// This only ever switches signing off: with sign_messages on, lasso's own default stays in force.
// The hint belongs to one profile and must be set before that profile's message is built.
void set_signing(LassoProfile* profile, const SamlSettings& settings) {
  if (!settings.sign_messages) lasso_profile_set_signature_hint(profile, LASSO_PROFILE_SIGNATURE_HINT_FORBID);
}

// The text content of an attribute value: its text nodes joined.
std::string value_text(LassoNode* value) {
  std::string result;
  // Only direct text children count; text inside a nested element is left out. For the children
  // "Ad", an element and "mins" the result is "Admins".
  if (LASSO_IS_SAML2_ATTRIBUTE_VALUE(value)) {
    for (GList* item = LASSO_SAML2_ATTRIBUTE_VALUE(value)->any; item != nullptr; item = item->next) {
      if (LASSO_IS_MISC_TEXT_NODE(item->data)) result += text(LASSO_MISC_TEXT_NODE(item->data)->content);
    }
  } else if (LASSO_IS_MISC_TEXT_NODE(value)) {
    result = text(LASSO_MISC_TEXT_NODE(value)->content);
  }
  // A node of any other type gives an empty string. The caller still stores it, so the number of
  // values matches the document.
  return result;
}

// Checks one end of a validity period; a missing one (null) passes. With now = 1000 and the drift
// of 60, a start of 1060 passes and 1061 is not yet valid. The end is exclusive: 941 still passes,
// 940 is expired.
void require_time(const char* value, std::int64_t now, bool not_before, const char* what) {
  if (value == nullptr) return;
  // A time that is present but unreadable is an error. Treating it like a missing one would lift
  // the limit that the message states.
  const auto at = parse_saml_time(value);
  if (!at) throw SamlProcessingError("invalid_response", fmt::format("Invalid {} value '{}'", what, value));
  if (not_before && *at > now + kClockDrift) {
    throw SamlProcessingError("invalid_response", fmt::format("Could not validate timestamp: not yet valid ({})", what));
  }
  if (!not_before && *at <= now - kClockDrift) {
    throw SamlProcessingError("invalid_response", fmt::format("Could not validate timestamp: expired ({})", what));
  }
}

// Checks the assertion itself; the caller has dealt with the signature and the Response around it
// before. The first failure throws. A normal return guarantees that Subject and NameID are not
// null, and the caller reads the user name relying on that.
void check_assertion(const SamlSettings& settings, LassoSaml2Assertion* assertion, std::int64_t now) {
  // The assertion must name its issuer, whereas the caller's check of the Response's own Issuer
  // lets a missing one pass.
  if (assertion->Issuer == nullptr || text(assertion->Issuer->content) != settings.idp_entity_id) {
    throw SamlProcessingError("invalid_response", "Invalid issuer in the Assertion");
  }
  if (assertion->Conditions != nullptr) {
    const auto* conditions = assertion->Conditions;
    require_time(conditions->NotBefore, now, true, "NotBefore");
    require_time(conditions->NotOnOrAfter, now, false, "NotOnOrAfter");
    // Two flags, so that conditions which state no audience can be told from conditions made out
    // for somebody else; only the latter are refused.
    bool restricted = false;
    bool ours = false;
    for (GList* item = conditions->AudienceRestriction; item != nullptr; item = item->next) {
      // A GList holds untyped pointers, so the element's type is tested before the cast; elements
      // of another type are skipped.
      if (!LASSO_IS_SAML2_AUDIENCE_RESTRICTION(item->data)) continue;
      restricted = true;
      if (text(LASSO_SAML2_AUDIENCE_RESTRICTION(item->data)->Audience) == settings.sp_entity_id) ours = true;
    }
    if (restricted && !ours) {
      throw SamlProcessingError("invalid_response", fmt::format("{} is not a valid audience for this Response",
                                                                settings.sp_entity_id));
    }
  }
  const auto* subject = assertion->Subject;
  if (subject == nullptr || subject->NameID == nullptr) {
    throw SamlProcessingError("invalid_response", "NameID not found in the assertion of the Response");
  }
  const auto* confirmation = subject->SubjectConfirmation;
  // With the bearer method, whoever delivers the assertion counts as its subject, so the limits in
  // the confirmation data matter. The null test also protects the reads of `data` below.
  if (confirmation == nullptr || text(confirmation->Method) != LASSO_SAML2_CONFIRMATION_METHOD_BEARER ||
      confirmation->SubjectConfirmationData == nullptr) {
    throw SamlProcessingError("invalid_response", "A valid SubjectConfirmation was not found on this Response");
  }
  const auto* data = confirmation->SubjectConfirmationData;
  // A stated Recipient must equal the configured URL character for character: another port or an
  // added trailing slash is refused.
  if (data->Recipient != nullptr && text(data->Recipient) != settings.sp_acs_url) {
    throw SamlProcessingError("invalid_response", "The SubjectConfirmation's Recipient is not our assertion consumer");
  }
  // The confirmation has a period of its own, apart from that of Conditions. `now` must lie within
  // both, so the narrower one decides.
  require_time(data->NotBefore, now, true, "SubjectConfirmationData NotBefore");
  require_time(data->NotOnOrAfter, now, false, "SubjectConfirmationData NotOnOrAfter");
}

}  // namespace

// The base class is initialised before the members, so its text is joined while both parameters
// are still intact; only then are they moved. what() reads, for example, "invalid_response Invalid
// issuer in the Assertion".
SamlProcessingError::SamlProcessingError(std::string errors, std::string reason)
    : std::runtime_error(errors + " " + reason), errors_(std::move(errors)), reason_(std::move(reason)) {}

std::optional<std::int64_t> parse_saml_time(std::string_view value) {
  std::tm parts{};
  int consumed = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string copy(value);
  // Six converted fields do not prove the layout, because %2d is content with a single digit. %n
  // therefore records the length read, which must be 19: "2030-1-01T00:00:01" also converts six
  // fields, but has only 18 characters and is refused.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  // Only a fraction and the closing Z may follow. The fraction's digits are skipped, not rounded,
  // so 01.250 and 01.999 both count as second 1.
  std::string_view rest = std::string_view(copy).substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  // A time with an offset such as +01:00 ends here: it is refused, not converted.
  if (rest != "Z") return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so 2030-01 becomes 130 and 0. timegm then
  // reads the fields as UTC; mktime would apply the server's time zone.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&parts));
}

// The order of the steps is fixed: init creates profile->request, the assignments change it, and
// the build turns it into msg_url. A change made after the build would not reach the URL.
std::string saml_login_redirect_url(const SamlSettings& settings, std::string_view relay_state) {
  const Server server = service_provider(settings);
  std::unique_ptr<LassoLogin, LoginFree> login(lasso_login_new(server.get()));
  LassoProfile* profile = LASSO_PROFILE(login.get());
  set_signing(profile, settings);
  check(lasso_login_init_authn_request(login.get(), settings.idp_entity_id.c_str(), LASSO_HTTP_METHOD_REDIRECT),
        "invalid_settings", "Failed to start the authentication request");
  auto* request = LASSO_SAMLP2_AUTHN_REQUEST(profile->request);
  assign(request->ProtocolBinding, LASSO_SAML2_METADATA_BINDING_POST);
  assign(request->AssertionConsumerServiceURL, settings.sp_acs_url.c_str());
  request->IsPassive = FALSE;
  // Created only when missing: the two settings below write through this pointer, and overwriting
  // an existing policy would leak it.
  if (request->NameIDPolicy == nullptr) request->NameIDPolicy = LASSO_SAMLP2_NAME_ID_POLICY(lasso_samlp2_name_id_policy_new());
  assign(request->NameIDPolicy->Format, LASSO_SAML2_NAME_IDENTIFIER_FORMAT_UNSPECIFIED);
  request->NameIDPolicy->AllowCreate = TRUE;
  // The named copy gives the relay state its terminator. It has to be in the profile before the
  // build, which puts it into the query.
  const std::string relay(relay_state);
  assign(profile->msg_relayState, relay.c_str());
  check(lasso_login_build_authn_request_msg(login.get()), "invalid_settings", "Failed to build the authentication request");
  // Copied, because msg_url belongs to the login object, which is destroyed on return.
  return text(profile->msg_url);
}

// Works from the outside inwards: signature, then the Response, then its assertion, and values are
// copied only at the end. Since each failed check throws, a caller never gets a partly checked
// result. The caller supplies `now`, the one time against which all periods are judged.
SamlLoginResponse process_saml_login_response(const SamlSettings& settings, std::string_view saml_response,
                                              std::int64_t now) {
  const Server server = service_provider(settings);
  std::unique_ptr<LassoLogin, LoginFree> login(lasso_login_new(server.get()));
  LassoProfile* profile = LASSO_PROFILE(login.get());
  // Signatures are checked whatever the settings say: an unsigned response is never taken.
  lasso_profile_set_signature_verify_hint(profile, LASSO_PROFILE_SIGNATURE_VERIFY_HINT_MAYBE);
  // lasso takes a mutable char pointer, so it gets a writable, terminated copy.
  std::string message(saml_response);
  const int rc = lasso_login_process_authn_response_msg(login.get(), message.data());
  if (rc != 0) throw SamlProcessingError("invalid_response", lasso_strerror(rc));
  // Asked for separately from the return code: a message counts only when a valid signature
  // (status 0) was recorded for it, not merely because it could be processed.
  if (lasso_profile_get_signature_status(profile) != 0) {
    throw SamlProcessingError("invalid_response", "No valid signature of the identity provider");
  }
  if (!LASSO_IS_SAMLP2_RESPONSE(profile->response)) {
    throw SamlProcessingError("invalid_response", "The message is no SAML 2.0 Response");
  }
  auto* response = LASSO_SAMLP2_RESPONSE(profile->response);
  auto* status_response = LASSO_SAMLP2_STATUS_RESPONSE(response);
  const auto* status = status_response->Status;
  // Status and StatusCode may both be missing. That gives an empty code, which is refused like any
  // other code that is not Success.
  const std::string code =
      status != nullptr && status->StatusCode != nullptr ? text(status->StatusCode->Value) : std::string();
  if (code != LASSO_SAML2_STATUS_CODE_SUCCESS) {
    throw SamlProcessingError("invalid_response", fmt::format("The status code of the Response was not Success, was {}", code));
  }
  if (status_response->Destination != nullptr && text(status_response->Destination) != settings.sp_acs_url) {
    throw SamlProcessingError("invalid_response", fmt::format("The response was received at {} instead of {}",
                                                              settings.sp_acs_url, text(status_response->Destination)));
  }
  if (status_response->Issuer != nullptr && text(status_response->Issuer->content) != settings.idp_entity_id) {
    throw SamlProcessingError("invalid_response", "Invalid issuer in the Response");
  }
  // With exactly one assertion, the one that is checked is also the one whose values are used. An
  // empty list has length 0, so its missing first element is never read.
  if (g_list_length(response->Assertion) != 1 || !LASSO_IS_SAML2_ASSERTION(response->Assertion->data)) {
    throw SamlProcessingError("invalid_response", "The Response must contain exactly one assertion");
  }
  auto* assertion = LASSO_SAML2_ASSERTION(response->Assertion->data);
  check_assertion(settings, assertion, now);

  SamlLoginResponse result;
  result.assertion_id = text(assertion->ID);
  result.name_id = text(assertion->Subject->NameID->content);
  // Only the first authentication statement counts: the break ends the loop after it, whether or
  // not it states an end of the session.
  for (GList* item = assertion->AuthnStatement; item != nullptr; item = item->next) {
    if (!LASSO_IS_SAML2_AUTHN_STATEMENT(item->data)) continue;
    if (const char* until = LASSO_SAML2_AUTHN_STATEMENT(item->data)->SessionNotOnOrAfter) {
      // An unreadable time must throw, because an empty field tells the caller that no end was
      // stated.
      result.session_not_on_or_after = parse_saml_time(until);
      if (!result.session_not_on_or_after) {
        throw SamlProcessingError("invalid_response", fmt::format("Invalid SessionNotOnOrAfter value '{}'", until));
      }
    }
    break;
  }
  for (GList* statement = assertion->AttributeStatement; statement != nullptr; statement = statement->next) {
    if (!LASSO_IS_SAML2_ATTRIBUTE_STATEMENT(statement->data)) continue;
    for (GList* item = LASSO_SAML2_ATTRIBUTE_STATEMENT(statement->data)->Attribute; item != nullptr; item = item->next) {
      if (!LASSO_IS_SAML2_ATTRIBUTE(item->data)) continue;
      auto* attribute = LASSO_SAML2_ATTRIBUTE(item->data);
      // The lookup creates the entry, so an attribute without values is still listed, with an
      // empty vector. If a name occurs again, also in a later statement, its values are appended
      // to the earlier ones.
      auto& values = result.attributes[text(attribute->Name)];
      for (GList* value = attribute->AttributeValue; value != nullptr; value = value->next) {
        values.push_back(value_text(LASSO_NODE(value->data)));
      }
    }
  }
  result.authenticated = true;
  return result;
}

std::string saml_logout_redirect_url(const SamlSettings& settings, std::string_view name_id) {
  // Tested before any lasso object is built, so a missing logout service is reported as just that.
  if (!settings.idp_slo_url) throw SamlProcessingError("invalid_settings", "The IdP does not support Single Log Out");
  const Server server = service_provider(settings);
  std::unique_ptr<LassoLogout, LogoutFree> logout(lasso_logout_new(server.get()));
  LassoProfile* profile = LASSO_PROFILE(logout.get());
  // The toolkit takes the user from the assertion of a session with the identity provider; ours
  // keeps only the user name, so the session is made up from it.
  LassoSession* session = lasso_session_new();
  // The profile owns the session from here on.
  profile->session = session;
  auto* assertion = LASSO_SAML2_ASSERTION(lasso_saml2_assertion_new());
  assertion->Subject = LASSO_SAML2_SUBJECT(lasso_saml2_subject_new());
  const std::string name(name_id);
  assertion->Subject->NameID = LASSO_SAML2_NAME_ID(lasso_saml2_name_id_new_with_string(const_cast<char*>(name.c_str())));
  assign(assertion->Subject->NameID->Format, LASSO_SAML2_NAME_IDENTIFIER_FORMAT_UNSPECIFIED);
  assertion->Issuer = LASSO_SAML2_NAME_ID(lasso_saml2_name_id_new_with_string(const_cast<char*>(settings.idp_entity_id.c_str())));
  // The toolkit finds the assertion only with a session index; the request goes without one, so
  // that the identity provider ends every session of the user.
  auto* statement = LASSO_SAML2_AUTHN_STATEMENT(lasso_saml2_authn_statement_new());
  // The index serves only to get through lasso_logout_init_request and is taken out of the request
  // again below.
  assign(statement->SessionIndex, "none");
  // The list is null at first and g_list_append returns its new head; without the assignment the
  // statement would be lost.
  assertion->AuthnStatement = g_list_append(assertion->AuthnStatement, statement);
  const int added = lasso_session_add_assertion(session, settings.idp_entity_id.c_str(), LASSO_NODE(assertion));
  // Our own reference is dropped before `added` is checked, so that an exception does not leak the
  // assertion.
  g_object_unref(assertion);
  check(added, "invalid_settings", "Failed to prepare the logout request");
  set_signing(profile, settings);
  check(lasso_logout_init_request(logout.get(), const_cast<char*>(settings.idp_entity_id.c_str()), LASSO_HTTP_METHOD_REDIRECT),
        "invalid_settings", "Failed to start the logout request");
  // This must stand between init, which creates the request, and the build, which writes it out.
  // The index can sit in the list and in the single field, so both are emptied; the pointer is set
  // to null after g_free so that the request does not free it again.
  if (LASSO_IS_SAMLP2_LOGOUT_REQUEST(profile->request)) {
    auto* request = LASSO_SAMLP2_LOGOUT_REQUEST(profile->request);
    lasso_samlp2_logout_request_set_session_indexes(request, nullptr);
    g_free(request->SessionIndex);
    request->SessionIndex = nullptr;
  }
  check(lasso_logout_build_request_msg(logout.get()), "invalid_settings", "Failed to build the logout request");
  return text(profile->msg_url);
}

// Takes the query as it was received, still percent-encoded, because signatures of the redirect
// binding are made over the encoded text. The only result is that no exception is thrown; an
// answer to the identity provider's request is not built here.
void process_saml_logout_message(const SamlSettings& settings, std::string_view query) {
  const Server server = service_provider(settings);
  std::unique_ptr<LassoLogout, LogoutFree> logout(lasso_logout_new(server.get()));
  set_signing(LASSO_PROFILE(logout.get()), settings);
  std::string message(query);
  // If both parameter names occur, the message is handled as a request.
  const bool request = message.find("SAMLRequest=") != std::string::npos;
  if (!request && message.find("SAMLResponse=") == std::string::npos) {
    throw SamlProcessingError("invalid_logout", "Neither SAMLResponse nor SAMLRequest in the message");
  }
  const int rc = request ? lasso_logout_process_request_msg(logout.get(), message.data())
                         : lasso_logout_process_response_msg(logout.get(), message.data());
  if (rc != 0) throw SamlProcessingError(request ? "invalid_logout_request" : "invalid_logout_response", lasso_strerror(rc));
}

}  // namespace vozarerid::auth
