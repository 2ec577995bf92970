/*
 * Checks KELMSession as a plain object, without Redis or a session manager. The tests set fields
 * or pass headers and then look at what the session derives from them: the user type, the cookie,
 * the remaining validity and the list of changed fields that decides what gets written. The
 * serialization tests imitate a trip through Redis by turning values into bytes before reading
 * them back. Times are mostly passed in as fixed numbers, so the limits can be checked to the
 * second; only the test that clears changes up to a time needs the real clock.
 */
#include "server/session/kelm_session.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "common/utils/msgpack.hpp"

namespace vozarerid::session {
namespace {

using kelm::types::Bytes;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using Field = KELMSession::Field;

// One row of the table below; an empty optional in `expected` means that the session has no user
// type.
struct UserTypeCase {
  bool authenticated;
  std::optional<std::string> host_id;
  std::optional<std::string> host_type;
  std::optional<std::string> expected;
};

// Authentication is decided first: without it even a complete host gives no type. After that a
// missing or empty host id gives "user", the two server types both give "depot", and a host id
// without a host type still gives "client".
TEST(KELMSessionTest, UserTypeFollowsAuthenticationAndHostType) {
  const UserTypeCase cases[] = {
      {false, std::nullopt, std::nullopt, std::nullopt},
      {false, "client.test.local", "KelmClient", std::nullopt},
      {true, std::nullopt, std::nullopt, "user"},
      {true, "", "KelmClient", "user"},  // an empty stored host id counts as no host
      {true, "config.test.local", "KelmConfigserver", "depot"},
      {true, "depot.test.local", "KelmDepotserver", "depot"},
      {true, "client.test.local", "KelmClient", "client"},
      {true, "client.test.local", std::nullopt, "client"},
  };
  for (const auto& c : cases) {
    KELMSession session;
    session.set_authenticated(c.authenticated);
    session.set_host_id(c.host_id);
    session.set_host_type(c.host_type);
    EXPECT_EQ(session.user_type(), c.expected) << c.host_id.value_or("<none>") << " " << c.host_type.value_or("<none>");
  }
}

// A setter given the value that the field already holds must leave no trace, because recorded
// fields are what a store of changes writes. The first three calls repeat the defaults of a fresh
// session.
TEST(KELMSessionTest, SettersRecordOnlyRealChanges) {
  KELMSession session("10.0.0.1");
  EXPECT_FALSE(session.modified());
  session.set_username("");
  session.set_max_age(kDefaultSessionLifetime);
  session.set_is_admin(false);
  EXPECT_FALSE(session.modified());

  session.set_username("alice");
  session.set_user_groups({"staff", "admins"});
  EXPECT_EQ(session.modifications(), (std::vector<Field>{Field::username, Field::user_groups}));
  // A recorded field carries the time of its change, while an untouched one reports 0.
  EXPECT_GT(session.modified_at(Field::username), 0);
  EXPECT_EQ(session.modified_at(Field::is_admin), 0);

  session.clear_modifications();
  // Adding a method marks the field even when the set stays the same.
  session.add_auth_methods({AuthenticationMethod::PASSWORD_DATABASE});
  session.clear_modifications();
  session.add_auth_methods({AuthenticationMethod::PASSWORD_DATABASE});
  EXPECT_EQ(session.modifications(), std::vector<Field>{Field::auth_methods});
}

TEST(KELMSessionTest, ClearingUpToATimeKeepsLaterChanges) {
  // Changes at the very instant of the cut count as before it: let the clock move on each side.
  const auto after = [](double instant) {
    // Spins until the clock is strictly past the instant. Two readings in a row can be equal on a
    // coarse clock, and a change at exactly the cut would be cleared with the earlier ones.
    while (unix_now() <= instant) {
    }
  };
  KELMSession session("10.0.0.1");
  session.set_username("alice");
  after(unix_now());
  const double between = unix_now();
  // The username change now lies before `between`, and this wait puts the admin change after it,
  // so the cut must remove the first and keep the second.
  after(between);
  session.set_is_admin(true);
  session.clear_modifications(between);
  EXPECT_EQ(session.modifications(), std::vector<Field>{Field::is_admin});
}

struct LifetimeCase {
  std::string header;
  std::int64_t max_age;
  std::string warning;  // empty: none
};

// Whole numbers from 1 to 86400 are taken, with surrounding blanks ignored. Anything else leaves
// the lifetime at 120: numbers out of range are reported as not accepted, and text that is no
// whole number, such as "1.5", as invalid.
TEST(KELMSessionTest, LifetimeHeaderIsAcceptedOnlyInRange) {
  const LifetimeCase cases[] = {
      {"86400", 86400, ""},
      {"1", 1, ""},
      {" 300 ", 300, ""},
      {"0", 120, "Not accepting session lifetime 0 from client"},
      {"-5", 120, "Not accepting session lifetime -5 from client"},
      {"86401", 120, "Not accepting session lifetime 86401 from client"},
      {"abc", 120, "Invalid x-kelm-session-lifetime header with value 'abc' from client"},
      {"1.5", 120, "Invalid x-kelm-session-lifetime header with value '1.5' from client"},
  };
  for (const auto& c : cases) {
    // The capture has to exist before the session, since the constructor reads the header and logs
    // the warning.
    kelm::testing::LogCapture capture;
    const HeaderFields headers = {{"user-agent", "agent/1"}, {"x-kelm-session-lifetime", c.header}};
    KELMSession session("10.0.0.1", &headers);
    EXPECT_EQ(session.max_age(), c.max_age) << c.header;
    EXPECT_EQ(session.user_agent(), "agent/1");
    if (!c.warning.empty()) {
      EXPECT_TRUE(capture.contains(kelm::logging::WARNING, c.warning)) << c.header;
    }
  }
}

// The user agent follows the latest headers, so a request without that header resets it to empty
// text. None of this counts as a change to be stored.
TEST(KELMSessionTest, HeadersSetTheUserAgentWithoutRecordingIt) {
  KELMSession session("10.0.0.1");
  session.set_headers({});
  EXPECT_TRUE(session.headers().empty());
  session.set_headers({{"User-Agent", "vestrel/4.3"}});
  EXPECT_EQ(session.user_agent(), "vestrel/4.3");
  EXPECT_FALSE(session.modified());
  session.set_headers({{"Accept", "*/*"}});
  EXPECT_EQ(session.user_agent(), "");
}

// The agent has to start with a known name, in upper or lower case: "LIBDNF" matches and "my
// libdnf" does not. A client that sends no user agent counts as session-unaware too.
TEST(KELMSessionTest, SessionUnawareUserAgents) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},           {"libdnf (Fedora 39)", true}, {"LIBDNF", true}, {"zypp/17.31", true},
      {"ZYpp 17", true},    {"vestrel/4.3", false},       {"curl/8", false}, {"my libdnf", false},
  };
  for (const auto& [agent, expected] : cases) EXPECT_EQ(is_session_unaware_user_agent(agent), expected) << agent;
}

// A session without an id has no cookie to send. With one, the cookie carries the lifetime, or 0
// after deletion so that the client discards it, and a session that is not persistent gets no
// cookie at all.
TEST(KELMSessionTest, CookieCarriesMaxAgeUnlessDeletedOrUsedByTheBus) {
  const double now = 1'800'000'000;
  KELMSession session("10.0.0.1");
  EXPECT_EQ(session.get_cookie(now), std::nullopt);
  session.session_id = "0123456789abcdef0123456789abcdef";
  session.set_max_age(300);
  const std::string base = "vozarerid-session=0123456789abcdef0123456789abcdef; SameSite=Strict; Secure; path=/; HttpOnly";
  EXPECT_EQ(session.get_cookie(now), base + "; Max-Age=300");
  session.deleted = true;
  EXPECT_EQ(session.get_cookie(now), base + "; Max-Age=0");
  // A bus connection within the last 60 s wins over the deletion.
  session.set_messagebus_last_used(static_cast<std::int64_t>(now) - 59);
  EXPECT_EQ(session.get_cookie(now), base);
  // Exactly 60 s after the last use the bus no longer holds the session, so the deletion shows
  // again.
  session.set_messagebus_last_used(static_cast<std::int64_t>(now) - 60);
  EXPECT_EQ(session.get_cookie(now), base + "; Max-Age=0");
  session.persistent = false;
  EXPECT_EQ(session.get_cookie(now), std::nullopt);
}

// The least that add_session_headers() needs from a header container, which keeps the test
// independent of an HTTP library.
struct HeaderBag {
  std::vector<std::pair<std::string, std::string>> fields;
  bool contains(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
  }
  // Appends instead of replacing, so a second Set-Cookie would show up as an extra entry in the
  // comparison.
  void set(std::string name, std::string value) { fields.emplace_back(std::move(name), std::move(value)); }
};

// The user id header appears only once the session is authenticated, with the user type in front
// of the name. A Set-Cookie that is already in the response is kept and no session cookie is added
// beside it.
TEST(KELMSessionTest, SessionHeadersKeepAnExistingCookieAndNameTheUser) {
  KELMSession session("10.0.0.1");
  session.session_id = "0123456789abcdef0123456789abcdef";
  session.set_username("c1.test.local");
  session.set_host_id("c1.test.local");
  session.set_host_type(std::string(kClientType));
  HeaderBag unauthenticated;
  session.add_session_headers(unauthenticated);
  ASSERT_EQ(unauthenticated.fields.size(), 1u);
  EXPECT_EQ(unauthenticated.fields[0].first, "Set-Cookie");

  session.set_authenticated(true);
  HeaderBag with_cookie{{{"Set-Cookie", "other=1"}}};
  session.add_session_headers(with_cookie);
  EXPECT_EQ(with_cookie.fields,
            (std::vector<std::pair<std::string, std::string>>{{"Set-Cookie", "other=1"},
                                                              {"X-kelm-user-id", "client:c1.test.local"}}));
}

TEST(KELMSessionTest, ValidityAndBusUse) {
  KELMSession session("10.0.0.1");
  session.set_max_age(120);
  session.set_last_used(1000);
  // 1000 + 120 - 1000.5 leaves 119.5 s, which is cut to 119.
  EXPECT_EQ(session.validity(1000.5), 119);
  EXPECT_FALSE(session.expired(1119.0));
  EXPECT_TRUE(session.expired(1119.5));  // 0.5 s left truncates to 0
  EXPECT_TRUE(session.expired(1120.0));
  // Use by the bus counts as use of the session, so both times move, and the fraction is cut off.
  session.update_messagebus_last_used(2000.7);
  EXPECT_EQ(session.last_used(), 2000);
  EXPECT_EQ(session.messagebus_last_used(), 2000);
  EXPECT_TRUE(session.in_use_by_messagebus(2059.9));
  EXPECT_FALSE(session.in_use_by_messagebus(2060.0));
}

// The field names and their order, the encoding of the values and the reading back are checked
// together, because other workers read what one worker stored.
TEST(KELMSessionTest, SerializedFormRoundTrips) {
  KELMSession session("2001:db8::1");
  session.session_id = "0123456789abcdef0123456789abcdef";
  session.set_version("b4f1d0e2-0b8e-4c5e-9d8f-0123456789ab");
  session.set_user_agent("vestrel/4.3");
  session.set_max_age(300);
  session.set_created(1000);
  session.set_last_used(1010);
  session.set_username("alice");
  session.set_user_groups({"admins", "staff"});
  session.set_authenticated(true);
  session.add_auth_methods({AuthenticationMethod::USERNAME, AuthenticationMethod::PASSWORD_PAM});
  session.set_is_admin(true);

  const Map map = session.serialize();
  std::vector<std::string> names;
  for (const auto& [name, value] : map) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"version", "client_addr", "user_agent", "max_age", "created", "last_used",
                                             "messagebus_last_used", "username", "user_groups", "host_id", "host_type",
                                             "authenticated", "auth_methods", "is_admin", "is_read_only"}));
  // Booleans are written as 1 and 0.
  EXPECT_EQ(map.at("authenticated"), Value(1));
  EXPECT_EQ(map.at("is_read_only"), Value(0));
  EXPECT_EQ(map.at("host_id"), Value(Bytes{}));
  EXPECT_EQ(kelm::utils::msgpack_decode(map.at("user_groups").as_bytes().data), Value(List{"admins", "staff"}));
  // The methods come out in alphabetical order although USERNAME was added first, so equal sets
  // give equal bytes here.
  EXPECT_EQ(kelm::utils::msgpack_decode(map.at("auth_methods").as_bytes().data),
            Value(List{"password_pam", "username"}));

  // Redis gives every value back as bytes.
  Map stored;
  // Integers become decimal text here, as in a Redis hash, while values that are bytes already,
  // such as the packed lists, stay as they are.
  for (const auto& [name, value] : map) {
    stored.insert_or_assign(name, value.is_bytes() ? value : Value(Bytes{value.is_int() ? std::to_string(value.as_int())
                                                                                          : value.as_string()}));
  }
  const auto copy = KELMSession::from_serialized(stored);
  Map expected = map;
  // None is stored as empty bytes and reads back as empty text.
  expected.insert_or_assign("host_id", Value(""));
  expected.insert_or_assign("host_type", Value(""));
  // The comparison holds only if the digits were parsed back into integers and booleans, not kept
  // as bytes.
  EXPECT_EQ(copy->serialize(), expected);
  // The host id that reads back as empty text must not turn the user into a client.
  EXPECT_EQ(copy->user_type(), "user");
  EXPECT_EQ(copy->host_id(), "");
  const auto subset = session.serialize({Field::last_used, Field::version});
  EXPECT_EQ(subset.size(), 2u);
}

TEST(KELMSessionTest, OlderHostFieldGivesHostIdAndType) {
  KELMSession session("10.0.0.1");
  const std::string host = kelm::utils::msgpack_encode(
      Value(Map{{"id", "c1.test.local"}, {"type", "KelmClient"}, {"ipAddress", "10.0.0.1"}}));
  // The packed host map supplies only its id and type. The unknown field is passed over without an
  // error, so a hash with extra fields stays readable.
  session.deserialize(Map{{"host", Value(Bytes{host})}, {"authenticated", Value(Bytes{"1"})}, {"unknown", "x"}});
  EXPECT_EQ(session.host_id(), "c1.test.local");
  EXPECT_EQ(session.host_type(), "KelmClient");
  EXPECT_EQ(session.user_type(), "client");
  // An empty host field is skipped.
  session.deserialize(Map{{"host", Value(Bytes{})}});
  EXPECT_EQ(session.host_id(), "c1.test.local");
}

TEST(KELMSessionTest, UnreadableValuesAreRefused) {
  // The rows cover text where a number belongs, numbers outside about ±9.2e18, a byte that
  // MessagePack leaves unused, and a well-formed list that names no known method.
  const Map cases[] = {
      Map{{"max_age", Value(Bytes{"soon"})}},
      // Numbers beyond 64-bit integers.
      Map{{"created", Value(1.9e26)}},
      Map{{"last_used", Value(Bytes{"-1e19"})}},
      Map{{"user_groups", Value(Bytes{"\xc1"})}},
      Map{{"auth_methods", Value(Bytes{kelm::utils::msgpack_encode(Value(List{"magic"}))})}},
  };
  for (const auto& map : cases) {
    KELMSession session("10.0.0.1");
    // Only the refusal matters, not the kind of exception: SessionManager::load() catches any
    // standard exception and treats the session as not loaded.
    EXPECT_ANY_THROW(session.deserialize(map));
  }
}

// The stored names are lower case and matched exactly, so the spelling of the enumerator itself is
// refused.
TEST(KELMSessionTest, AuthenticationMethodValues) {
  EXPECT_EQ(authentication_method_value(AuthenticationMethod::TLS_CERTIFICATE), "tls_certificate");
  EXPECT_EQ(authentication_method_from_value("admin_networks"), AuthenticationMethod::ADMIN_NETWORKS);
  EXPECT_THROW(authentication_method_from_value("ADMIN_NETWORKS"), kelm::exceptions::ValueError);
}

}  // namespace
}  // namespace vozarerid::session
