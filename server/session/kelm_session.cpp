/*
 * Holds a client session's state, tracks which stored fields changed, and converts it to and from
 * the map kept in Redis. Setters compare before assigning and stamp the field through `touch`;
 * `modifications` and `serialize` then let a store write just what changed. `deserialize` goes
 * through the same setters, so loading leaves change marks as well, until they are cleared.
 * Cookie, user type, remaining lifetime and Redis key are worked out from the current fields on
 * each call. Two name tables are indexed by enum value, so their order is part of the stored
 * format.
 */
#include "server/session/kelm_session.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/msgpack.hpp"
#include "common/utils/text.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::session {
namespace {

using kelm::exceptions::ValueError;
using kelm::types::Bytes;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Looked up on each use instead of being held in a global, so nothing depends on the order in
// which static objects are initialised.
kelm::logging::KELMLogger& session_log() { return kelm::logging::get_logger("vozarerid.session"); }

// By AuthenticationMethod, in declaration order.
constexpr std::array<std::string_view, 15> kAuthenticationMethodValues = {
    "admin_networks", "hardware_address", "host_id",      "host_key",        "not_set",
    "saml",           "password_database", "password_ldap", "password_onetime", "password_pam",
    "system_uuid",    "tls_certificate",  "token_database", "totp",            "username",
};

// By KELMSession::Field, in declaration order.
constexpr std::array<std::string_view, KELMSession::kFieldCount> kFieldNames = {
    "version",   "client_addr",   "user_agent", "max_age",      "created",
    "last_used", "messagebus_last_used", "username", "user_groups", "host_id",
    "host_type", "authenticated", "auth_methods", "is_admin",   "is_read_only",
};

// Matched as prefixes without regard to case, so a version suffix such as "libdnf/1" still
// matches.
constexpr std::array<std::string_view, 2> kSessionUnawareUserAgents = {"libdnf", "ZYpp"};

// Changes ASCII letters only and ignores the locale; other bytes, including those of UTF-8
// sequences, pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // The length test comes first because `std::equal` reads as many characters from `text` as
  // `prefix` has.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

// A decimal integer as the hash stores it ("+" and surrounding blanks allowed).
std::optional<std::int64_t> parse_integer(std::string_view text) {
  text = kelm::utils::trim(text, kelm::utils::kSpaceAndTab);
  // `std::from_chars` does not accept a leading plus sign, so it is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text has to be consumed: "120" gives 120, while "12.5" stops at the point and gives
  // none. Numbers beyond 64 bits set `ec` and give none too.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return number;
}

// Bytes and texts as text, numbers in decimal, null as empty text.
std::string text_of(const Value& value) {
  if (value.is_bytes()) return value.as_bytes().data;
  if (value.is_string()) return value.as_string();
  if (value.is_null()) return {};
  if (value.is_bool()) return value.as_bool() ? "1" : "0";
  if (value.is_int()) return std::to_string(value.as_int());
  if (value.is_double()) return fmt::format("{}", value.as_double());
  throw ValueError(fmt::format("Invalid session value kind {}", static_cast<int>(value.kind())));
}

// The whole part of `d`; none when it is no number or lies outside 64-bit integers, where the
// conversion would be undefined.
std::optional<std::int64_t> whole_part(double d) {
  const double whole = std::trunc(d);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well. The upper bound is exclusive because 2^63 itself does not fit a signed 64-bit integer.
  if (!(whole >= -0x1p63 && whole < 0x1p63)) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

// Tries the native kinds first and then the text form. A double outside the 64-bit range falls
// through to the text steps, fails there again and ends in the ValueError, so no clamped number is
// returned.
std::int64_t integer_of(std::string_view name, const Value& value) {
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (value.is_int()) return value.as_int();
  if (value.is_double()) {
    if (const auto whole = whole_part(value.as_double())) return *whole;
  }
  const std::string text = text_of(value);
  if (auto number = parse_integer(text)) return *number;
  // An older writer may have stored fractional seconds.
  double fractional = 0;
  const std::string_view trimmed = kelm::utils::trim(text, kelm::utils::kSpaceAndTab);
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), fractional);
  if (ec == std::errc() && end == trimmed.data() + trimmed.size() && !trimmed.empty()) {
    // Truncates toward zero: a stored "1700000000.75" gives 1700000000.
    if (const auto whole = whole_part(fractional)) return *whole;
  }
  throw ValueError(fmt::format("Invalid value '{}' of session field '{}'", text, name));
}

// A MessagePack array of texts (bytes), or already a list.
std::vector<std::string> texts_of(std::string_view name, const Value& value) {
  Value decoded;
  if (value.is_list()) {
    decoded = value;
  } else {
    const std::string data = text_of(value);
    // Empty data stands for an empty set and must not reach the MessagePack decoder, which needs
    // at least one byte for a value.
    if (data.empty()) return {};
    decoded = kelm::utils::msgpack_decode(data);
  }
  if (!decoded.is_list()) throw ValueError(fmt::format("Invalid value of session field '{}': not a list", name));
  std::vector<std::string> texts;
  for (const auto& item : decoded.as_list()) texts.push_back(text_of(item));
  return texts;
}

// Callers pass sorted sets, or values taken from one in order, so equal sets give the same bytes.
Value msgpack_texts(const auto& texts) {
  List list;
  for (const auto& text : texts) list.emplace_back(std::string(text));
  return Value(Bytes{kelm::utils::msgpack_encode(Value(std::move(list)))});
}

// None is written as empty bytes and so comes back from `deserialize` as an empty text, not as
// none. Code that reads host_id has to treat both alike, as `user_type` does.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(Bytes{}); }

}  // namespace

std::string_view authentication_method_value(AuthenticationMethod method) {
  // `at` throws std::out_of_range for an enum value beyond the table instead of reading past it.
  return kAuthenticationMethodValues.at(static_cast<std::size_t>(method));
}

// Stricter than the lookup of field names: an unknown method throws, and `deserialize` passes that
// on, whereas an unknown field is skipped.
AuthenticationMethod authentication_method_from_value(std::string_view value) {
  for (std::size_t i = 0; i < kAuthenticationMethodValues.size(); ++i) {
    if (kAuthenticationMethodValues[i] == value) return static_cast<AuthenticationMethod>(i);
  }
  throw ValueError(fmt::format("'{}' is not a valid AuthenticationMethod", value));
}

std::optional<std::string_view> header_value(const HeaderFields& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    // With equal lengths the prefix comparison becomes a comparison of the whole name. The
    // returned view points into `headers` and is valid only as long as that value is unchanged.
    if (field.size() == name.size() && starts_with_ignoring_case(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Wall-clock time, because `validity` subtracts last_used from it, and that may have been loaded
// from a stored hash as Unix seconds.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_session_unaware_user_agent(std::string_view user_agent) {
  if (user_agent.empty()) return true;
  return std::any_of(kSessionUnawareUserAgents.begin(), kSessionUnawareUserAgents.end(),
                     [&](std::string_view prefix) { return starts_with_ignoring_case(user_agent, prefix); });
}

std::string_view KELMSession::field_name(Field field) { return kFieldNames.at(static_cast<std::size_t>(field)); }

std::optional<KELMSession::Field> KELMSession::field_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (kFieldNames[i] == name) return static_cast<Field>(i);
  }
  return std::nullopt;
}

const std::array<KELMSession::Field, KELMSession::kFieldCount>& KELMSession::fields() {
  // Built at compile time from the numeric enum values, which therefore have to run from 0 to
  // kFieldCount - 1 without gaps.
  static constexpr auto kFields = [] {
    std::array<Field, kFieldCount> all{};
    for (std::size_t i = 0; i < kFieldCount; ++i) all[i] = static_cast<Field>(i);
    return all;
  }();
  return kFields;
}

KELMSession::KELMSession(std::string client_addr, const HeaderFields* headers, std::optional<std::string> session_id,
                         std::int64_t max_age)
    : session_id(std::move(session_id)), client_addr_(std::move(client_addr)), max_age_(max_age) {
  // Applied after the members are set, so an accepted lifetime header replaces `max_age`. The
  // constructor's own values are not recorded as changes, but a lifetime taken from the headers is
  // if it differs.
  if (headers != nullptr) set_headers(*headers);
}

// The address is passed to the constructor, so `deserialize` finds it equal and does not mark it.
// Other fields that differ from their defaults are marked as modified in the returned session; a
// caller that treats it as freshly loaded has to clear the marks.
std::shared_ptr<KELMSession> KELMSession::from_serialized(const Map& map) {
  const Value* client_addr = map.find("client_addr");
  auto session = std::make_shared<KELMSession>(client_addr ? text_of(*client_addr) : std::string());
  session->deserialize(map);
  return session;
}

// A time rather than a flag, so that `clear_modifications(up_to)` can keep a change made while a
// store was under way: with up_to 100.0, a change at 100.2 stays marked.
void KELMSession::touch(Field field) { modified_at_[static_cast<std::size_t>(field)] = unix_now(); }

// One name yields the setter, the member with a trailing underscore and the Field enumerator, so
// the three must be spelled alike. Returning early on an equal value keeps repeated assignments
// from causing needless writes.
#define KELM_SESSION_SETTER(name, type)         \
  void KELMSession::set_##name(type value) {    \
    if (name##_ == value) return;               \
    name##_ = std::move(value);                 \
    touch(Field::name);                         \
  }

KELM_SESSION_SETTER(version, std::string)
KELM_SESSION_SETTER(client_addr, std::string)
KELM_SESSION_SETTER(user_agent, std::string)
KELM_SESSION_SETTER(max_age, std::int64_t)
KELM_SESSION_SETTER(created, std::int64_t)
KELM_SESSION_SETTER(last_used, std::int64_t)
KELM_SESSION_SETTER(messagebus_last_used, std::int64_t)
KELM_SESSION_SETTER(username, std::string)
KELM_SESSION_SETTER(user_groups, std::set<std::string>)
KELM_SESSION_SETTER(host_id, std::optional<std::string>)
KELM_SESSION_SETTER(host_type, std::optional<std::string>)
KELM_SESSION_SETTER(authenticated, bool)
KELM_SESSION_SETTER(auth_methods, std::set<AuthenticationMethod>)
KELM_SESSION_SETTER(is_admin, bool)
KELM_SESSION_SETTER(is_read_only, bool)

#undef KELM_SESSION_SETTER

void KELMSession::add_auth_methods(std::initializer_list<AuthenticationMethod> methods) {
  // Inserting in place bypasses the setter and its recording, so the change is marked by hand.
  auth_methods_.insert(methods.begin(), methods.end());
  touch(Field::auth_methods);
}

void KELMSession::set_headers(const HeaderFields& headers) {
  if (headers.empty()) return;
  // A client's requests mostly repeat its headers: no copy then.
  if (headers_ != headers) headers_ = headers;
  // Looked up in the member after it was updated, because the views returned here point into
  // `headers_`.
  const auto agent = header_value(headers_, "User-Agent");
  user_agent_ = agent ? std::string(*agent) : std::string();
  const auto lifetime = header_value(headers_, kSessionLifetimeHeader);
  if (!lifetime) return;
  // The header is text from the client, so it is parsed strictly: "60s" or "1.5" leaves max_age as
  // it was.
  const auto seconds = parse_integer(*lifetime);
  if (!seconds) {
    session_log().warning("Invalid x-kelm-session-lifetime header with value '{}' from client", *lifetime);
  } else if (*seconds >= 1 && *seconds <= 86400) {
    session_log().debug("Accepting session lifetime {} from client", *seconds);
    set_max_age(*seconds);
  } else {
    session_log().warning("Not accepting session lifetime {} from client", *seconds);
  }
}

bool KELMSession::modified() const {
  return std::any_of(modified_at_.begin(), modified_at_.end(), [](double at) { return at > 0; });
}

std::vector<KELMSession::Field> KELMSession::modifications() const {
  std::vector<Field> changed;
  // The result follows the order of the fields, not the time at which they changed.
  for (const Field field : fields()) {
    if (is_modified(field)) changed.push_back(field);
  }
  return changed;
}

std::int64_t KELMSession::validity(double now) const {
  // Truncation ends a session within its last second: with max_age 120 and last_used 1000,
  // validity at 1100.5 is 19, and at 1119.5 the remaining half second becomes 0, which counts as
  // expired.
  return static_cast<std::int64_t>(std::trunc(static_cast<double>(max_age_) - (now - static_cast<double>(last_used_))));
}

std::optional<std::string> KELMSession::user_type() const {
  if (!authenticated_) return std::nullopt;
  // An empty id counts as no host, since a stored none is read back as empty text.
  if (!host_id_ || host_id_->empty()) return "user";
  // A host without a type equals neither constant and is therefore a "client".
  if (host_type_ == kConfigserverType || host_type_ == kDepotserverType) return "depot";
  return "client";
}

bool KELMSession::in_use_by_messagebus(double now) const {
  // `now` is cut to whole seconds first. With a timeout of 60 and last activity at 1000, the
  // session is in use at 1059.9 and no longer at 1060.
  return static_cast<std::int64_t>(now) - messagebus_last_used_ < messagebus_in_use_timeout;
}

std::string KELMSession::redis_key(const redis::RedisAccess& redis) const {
  // Without a session id the key ends in a bare colon, so an id should be set before the key is
  // used.
  return fmt::format("{}:{}", redis.key("session"), session_id.value_or(std::string()));
}

std::optional<std::string> KELMSession::get_cookie(double now) const {
  // Without an id there is nothing to send, and a session that is never stored could not be found
  // again by its cookie.
  if (!session_id || !persistent) return std::nullopt;
  // HttpOnly: no script of a page needs the id, so a script slipped into a page cannot take it.
  std::string cookie =
      fmt::format("{}={}; SameSite=Strict; Secure; path=/; HttpOnly", kSessionCookieName, *session_id);
  // A browser-session cookie while a bus connection keeps the session alive: the connection
  // outlives any Max-Age the browser would count down.
  if (in_use_by_messagebus(now)) return cookie;
  cookie += "; Max-Age=";
  cookie += deleted ? std::string("0") : std::to_string(max_age_);
  return cookie;
}

std::optional<std::string> KELMSession::user_id_header() const {
  const auto type = user_type();
  // Unauthenticated sessions have no type, so a user name alone never produces the header.
  if (!type || type->empty() || username_.empty()) return std::nullopt;
  return fmt::format("{}:{}", *type, username_);
}

void KELMSession::update_last_used(double now) { set_last_used(static_cast<std::int64_t>(now)); }

void KELMSession::update_messagebus_last_used(double now) {
  // Bus activity also counts as use, so it extends the idle lifetime measured by `validity`.
  set_last_used(static_cast<std::int64_t>(now));
  set_messagebus_last_used(static_cast<std::int64_t>(now));
}

// Goes through the setters, so each value that really changes is recorded and reaches the next
// store. The session id, the timestamps and max_age stay; the password is memory-only and is
// simply dropped.
void KELMSession::reset_authentication() {
  set_username({});
  password.reset();
  set_user_groups({});
  set_host_id(std::nullopt);
  set_host_type(std::nullopt);
  set_authenticated(false);
  set_auth_methods({});
  set_is_admin(false);
  set_is_read_only(false);
}

Map KELMSession::serialize() const {
  const auto& all = fields();
  return serialize(std::vector<Field>(all.begin(), all.end()));
}

Map KELMSession::serialize(const std::vector<Field>& wanted) const {
  Map map;
  for (const Field field : wanted) {
    Value value;
    switch (field) {
      case Field::version: value = Value(version_); break;
      case Field::client_addr: value = Value(client_addr_); break;
      case Field::user_agent: value = Value(user_agent_); break;
      case Field::max_age: value = Value(max_age_); break;
      case Field::created: value = Value(created_); break;
      case Field::last_used: value = Value(last_used_); break;
      case Field::messagebus_last_used: value = Value(messagebus_last_used_); break;
      case Field::username: value = Value(username_); break;
      case Field::user_groups: value = msgpack_texts(user_groups_); break;
      case Field::host_id: value = optional_text(host_id_); break;
      case Field::host_type: value = optional_text(host_type_); break;
      // Written as 1 or 0 because `deserialize` reads flags as integers and takes any non-zero
      // number as true.
      case Field::authenticated: value = Value(std::int64_t{authenticated_ ? 1 : 0}); break;
      case Field::auth_methods: {
        std::vector<std::string_view> values;
        for (const auto method : auth_methods_) values.push_back(authentication_method_value(method));
        value = msgpack_texts(values);
        break;
      }
      case Field::is_admin: value = Value(std::int64_t{is_admin_ ? 1 : 0}); break;
      case Field::is_read_only: value = Value(std::int64_t{is_read_only_ ? 1 : 0}); break;
    }
    // A field listed twice in `wanted` just overwrites its own entry.
    map.insert_or_assign(std::string(field_name(field)), std::move(value));
  }
  return map;
}

// Fields absent from the map keep their present values, so a partial map updates a session in
// place. An unreadable value throws at its entry, when earlier entries have already been applied.
void KELMSession::deserialize(const Map& map) {
  for (const auto& [name, value] : map) {
    if (name == "host") {
      // The older form: the whole host object.
      const std::string data = text_of(value);
      if (data.empty()) continue;
      const Value host = value.is_map() ? value : kelm::utils::msgpack_decode(data);
      if (!host.is_map()) throw ValueError("Invalid value of session field 'host': not a map");
      const Value* id = host.find("id");
      const Value* type = host.find("type");
      // Unlike a stored host_id, a missing or null id gives none here. If a map holds both forms,
      // the entry that comes later in the iteration wins.
      set_host_id(id && !id->is_null() ? std::optional<std::string>(text_of(*id)) : std::nullopt);
      set_host_type(type && !type->is_null() ? std::optional<std::string>(text_of(*type)) : std::nullopt);
      continue;
    }
    const auto field = field_from_name(name);
    if (!field) continue;
    switch (*field) {
      case Field::version: set_version(text_of(value)); break;
      case Field::client_addr: set_client_addr(text_of(value)); break;
      case Field::user_agent: set_user_agent(text_of(value)); break;
      case Field::max_age: set_max_age(integer_of(name, value)); break;
      case Field::created: set_created(integer_of(name, value)); break;
      case Field::last_used: set_last_used(integer_of(name, value)); break;
      case Field::messagebus_last_used: set_messagebus_last_used(integer_of(name, value)); break;
      case Field::username: set_username(text_of(value)); break;
      case Field::user_groups: {
        const auto texts = texts_of(name, value);
        set_user_groups(std::set<std::string>(texts.begin(), texts.end()));
        break;
      }
      case Field::host_id: set_host_id(text_of(value)); break;
      case Field::host_type: set_host_type(text_of(value)); break;
      case Field::authenticated: set_authenticated(integer_of(name, value) != 0); break;
      case Field::auth_methods: {
        // Collected first and assigned once, so an unknown method throws before the session's own
        // set is touched, and an unchanged set is not marked as modified.
        std::set<AuthenticationMethod> methods;
        for (const auto& text : texts_of(name, value)) methods.insert(authentication_method_from_value(text));
        set_auth_methods(std::move(methods));
        break;
      }
      case Field::is_admin: set_is_admin(integer_of(name, value) != 0); break;
      case Field::is_read_only: set_is_read_only(integer_of(name, value) != 0); break;
    }
  }
}

}  // namespace vozarerid::session
