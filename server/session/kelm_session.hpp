#pragma once
// The session of a client: who it authenticated as, from which address and user agent, and how
// long it may stay idle. The backend's access checks read it from the request context
// (server/application/request_context.hpp); the session store (session_manager.hpp) keeps it in
// Redis as one hash per session and caches it per worker.
//
// A session object is used on its worker's event-loop thread only and carries no lock; code in the
// thread pool gets an immutable copy (`snapshot`). Every stored field is changed through its
// setter, which records the change (field and time) until the next store or load, so that a store
// writes only what this worker changed.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types/value.hpp"

namespace vozarerid::redis {
class RedisAccess;
}

namespace vozarerid::session {

// Host types of authenticated hosts.
inline constexpr std::string_view kConfigserverType = "KelmConfigserver";
inline constexpr std::string_view kDepotserverType = "KelmDepotserver";
inline constexpr std::string_view kClientType = "KelmClient";

inline constexpr std::string_view kSessionCookieName = "vozarerid-session";
inline constexpr std::string_view kSessionLifetimeHeader = "X-kelm-session-lifetime";
// Default of option session-lifetime.
inline constexpr std::int64_t kDefaultSessionLifetime = 120;
// A session hash expires this long after its last store, whatever its max_age says.
inline constexpr int kSessionHashExpiry = 3600;
// The set of the session ids of a client address expires this long after an id was last added.
inline constexpr int kAddressSessionsExpiry = 604800;
// A session is in use by the message bus while its connection was active this recently.
inline constexpr int MESSAGEBUS_IN_USE_TIMEOUT = 60;

// How a session was authenticated; stored by its text value.
enum class AuthenticationMethod : std::uint8_t {
  ADMIN_NETWORKS,
  HARDWARE_ADDRESS,
  HOST_ID,
  HOST_KEY,
  NOT_SET,
  SAML,
  PASSWORD_DATABASE,
  PASSWORD_LDAP,
  PASSWORD_ONETIME,
  PASSWORD_PAM,
  SYSTEM_UUID,
  TLS_CERTIFICATE,
  TOKEN_DATABASE,
  TOTP,
  USERNAME,
};
// "admin_networks", "hardware_address", ...
std::string_view authentication_method_value(AuthenticationMethod method);
// kelm::exceptions::ValueError for a text that is no method's value.
AuthenticationMethod authentication_method_from_value(std::string_view value);

// Request headers as the HTTP layer gives them: names in any case, in order.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;
// The first value of `name` (compared without regard to ASCII case).
std::optional<std::string_view> header_value(const HeaderFields& headers, std::string_view name);

// Fractional Unix seconds.
double unix_now();

// True for an empty user agent and for one that begins (without regard to case) with "libdnf" or
// "ZYpp": such clients do not keep cookies, so their sessions are never stored.
bool is_session_unaware_user_agent(std::string_view user_agent);

class KELMSession {
 public:
  // The stored fields, in the order of serialization.
  enum class Field : std::uint8_t {
    version,
    client_addr,
    user_agent,
    max_age,
    created,
    last_used,
    messagebus_last_used,
    username,
    user_groups,
    host_id,
    host_type,
    authenticated,
    auth_methods,
    is_admin,
    is_read_only,
  };
  static constexpr std::size_t kFieldCount = 15;
  static std::string_view field_name(Field field);
  static std::optional<Field> field_from_name(std::string_view name);
  static const std::array<Field, kFieldCount>& fields();

  KELMSession() = default;
  // `headers` are applied as by `set_headers`, after `max_age`.
  explicit KELMSession(std::string client_addr, const HeaderFields* headers = nullptr,
                       std::optional<std::string> session_id = std::nullopt,
                       std::int64_t max_age = kDefaultSessionLifetime);
  // A new session for the map's client_addr with every field of `serialize()`'s form set from it.
  static std::shared_ptr<KELMSession> from_serialized(const kelm::types::Map& map);

  // ---- Stored fields ----
  const std::string& version() const { return version_; }
  const std::string& client_addr() const { return client_addr_; }
  const std::string& user_agent() const { return user_agent_; }
  std::int64_t max_age() const { return max_age_; }
  std::int64_t created() const { return created_; }
  std::int64_t last_used() const { return last_used_; }
  std::int64_t messagebus_last_used() const { return messagebus_last_used_; }
  // User name, or the host id of a host session.
  const std::string& username() const { return username_; }
  const std::set<std::string>& user_groups() const { return user_groups_; }
  // Host id of a host session; none (or empty) for a user session.
  const std::optional<std::string>& host_id() const { return host_id_; }
  // "KelmConfigserver", "KelmDepotserver", "KelmClient" or none.
  const std::optional<std::string>& host_type() const { return host_type_; }
  bool authenticated() const { return authenticated_; }
  const std::set<AuthenticationMethod>& auth_methods() const { return auth_methods_; }
  bool is_admin() const { return is_admin_; }
  bool is_read_only() const { return is_read_only_; }

  // Each setter does nothing for an equal value, else takes it and records the change.
  void set_version(std::string value);
  void set_client_addr(std::string value);
  void set_user_agent(std::string value);
  void set_max_age(std::int64_t value);
  void set_created(std::int64_t value);
  void set_last_used(std::int64_t value);
  void set_messagebus_last_used(std::int64_t value);
  void set_username(std::string value);
  void set_user_groups(std::set<std::string> value);
  void set_host_id(std::optional<std::string> value);
  void set_host_type(std::optional<std::string> value);
  void set_authenticated(bool value);
  void set_auth_methods(std::set<AuthenticationMethod> value);
  // Adds the methods and always records auth_methods as changed.
  void add_auth_methods(std::initializer_list<AuthenticationMethod> methods);
  void set_is_admin(bool value);
  void set_is_read_only(bool value);

  // ---- Kept in memory only ----
  // 32 lower-case hex digits; none until the session is initialised.
  std::optional<std::string> session_id;
  // The password or token of the authentication in progress; never stored.
  std::optional<std::string> password;
  // Deleted here, or found deleted elsewhere.
  bool deleted = false;
  // False for sessions that are never stored and get no cookie (session-unaware user agents).
  bool persistent = true;
  // Unix seconds of the last store or load; 0: never.
  std::int64_t last_stored = 0;
  // The timeout of `in_use_by_messagebus`; the session manager may shorten it (tests).
  int messagebus_in_use_timeout = MESSAGEBUS_IN_USE_TIMEOUT;

  // The request headers last given to the session.
  const HeaderFields& headers() const { return headers_; }
  // Ignores empty headers. Otherwise keeps them, takes the user agent (without recording a change:
  // it reaches Redis with the next store of all fields) and a valid X-kelm-session-lifetime
  // (1 to 86400) as max_age; other lifetimes are ignored with a warning.
  void set_headers(const HeaderFields& headers);

  // ---- Changes since the last store or load ----
  bool modified() const;
  bool is_modified(Field field) const { return modified_at_[static_cast<std::size_t>(field)] > 0; }
  // Fractional Unix time of the field's last change; 0 when unchanged.
  double modified_at(Field field) const { return modified_at_[static_cast<std::size_t>(field)]; }
  std::vector<Field> modifications() const;
  void clear_modifications() { modified_at_.fill(0); }
  // Forgets the changes made up to `up_to` (fractional Unix time); later ones stay.
  void clear_modifications(double up_to) {
    for (double& at : modified_at_) {
      if (at <= up_to) at = 0;
    }
  }

  // ---- Derived values ----
  // Whole seconds left: max_age - (now - last_used), truncated.
  std::int64_t validity(double now = unix_now()) const;
  bool expired(double now = unix_now()) const { return validity(now) <= 0; }
  // None while not authenticated; "user" without host id; "depot" for a configuration or depot
  // server; "client" otherwise.
  std::optional<std::string> user_type() const;
  bool in_use_by_messagebus(double now = unix_now()) const;
  // "<redis-prefix>:session:<session id>", the prefix being the one of `redis`.
  std::string redis_key(const redis::RedisAccess& redis) const;

  // "vozarerid-session=<id>; SameSite=Strict; Secure; path=/; HttpOnly; Max-Age=<max_age>", with Max-Age=0
  // once deleted and without Max-Age while the message bus uses the session; none without id or
  // for a session that is not persistent.
  std::optional<std::string> get_cookie(double now = unix_now()) const;
  // "<user_type>:<username>" when both are non-empty.
  std::optional<std::string> user_id_header() const;
  // Sets Set-Cookie (unless the headers have one) and X-kelm-user-id on a header container with
  // `contains(name)` and `set(name, value)` (server/application/http_types.hpp `Headers`).
  template <class Headers>
  void add_session_headers(Headers& headers) const {
    if (auto cookie = get_cookie(); cookie && !headers.contains("Set-Cookie")) headers.set("Set-Cookie", *cookie);
    if (auto user_id = user_id_header()) headers.set("X-kelm-user-id", *user_id);
  }

  // last_used := now; the message-bus variant sets messagebus_last_used as well.
  void update_last_used(double now = unix_now());
  void update_messagebus_last_used(double now = unix_now());
  // Empties the identity: user name, password, groups, host, methods, flags.
  void reset_authentication();

  // ---- Stored form ----
  // The stored fields (all, or the given ones) as values: texts as text, integers as integers,
  // booleans as 1/0, sets as MessagePack arrays (bytes), none as empty bytes.
  kelm::types::Map serialize() const;
  kelm::types::Map serialize(const std::vector<Field>& fields) const;
  // Sets each known field of a Redis hash or a serialized map through its setter; bytes are read
  // as UTF-8 text, an older "host" field (MessagePack map of a host object) gives host_id and
  // host_type, unknown names are ignored. kelm::exceptions::ValueError for a value that cannot be
  // read.
  void deserialize(const kelm::types::Map& map);

  // An immutable copy for code that must not see later changes (the thread pool).
  std::shared_ptr<const KELMSession> snapshot() const { return std::make_shared<const KELMSession>(*this); }

 private:
  void touch(Field field);

  std::string version_;
  std::string client_addr_;
  std::string user_agent_;
  std::int64_t max_age_ = kDefaultSessionLifetime;
  std::int64_t created_ = 0;
  std::int64_t last_used_ = 0;
  std::int64_t messagebus_last_used_ = 0;
  std::string username_;
  std::set<std::string> user_groups_;
  std::optional<std::string> host_id_;
  std::optional<std::string> host_type_;
  bool authenticated_ = false;
  std::set<AuthenticationMethod> auth_methods_;
  bool is_admin_ = false;
  bool is_read_only_ = false;

  HeaderFields headers_;
  std::array<double, kFieldCount> modified_at_{};
};

}  // namespace vozarerid::session
