/*
 * Logs hosts and users in and writes the outcome to the request's session. authenticate goes
 * through counted, which takes a place for the client's address first and records and delays
 * failed logins. run_authentication checks the client, then tells host from user by the form of
 * the name and password. The blocking work, login_host and login_user, runs in the pool on copied
 * input and returns plain results; the coroutines apply these on the loop, after renewing the
 * session where rights were raised. post_authenticate comes last: it checks admin networks, then
 * admits and stores the session.
 */
#include "server/auth/authenticator.hpp"

#include <liboath/oath.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/async/async_lock.hpp"
#include "common/async/run_blocking.hpp"
#include "common/config/kelm_config.hpp"
#include "common/crypto/crypto_bytes.hpp"
#include "common/crypto/field_encryption.hpp"
#include "common/crypto/password_hash.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/types/force.hpp"
#include "common/types/patterns.hpp"
#include "common/utils/text.hpp"
#include "common/utils/timestamp.hpp"
#include "server/auth/rights/user_rights.hpp"
#include "server/config/config.hpp"
#include "server/session/session_manager.hpp"

namespace vozarerid::auth {
namespace {

namespace asio = boost::asio;
using kelm::exceptions::KelmServiceAuthenticationError;
using kelm::exceptions::KelmServiceConnectionRefusedError;
using kelm::exceptions::KelmServicePermissionError;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using session::AuthenticationMethod;

kelm::logging::KELMLogger& log() { return kelm::logging::get_logger("vozarerid.auth"); }

// Lets a name like "00:11:22:aa:bb:cc" count as a host login without a marker. With dashes instead
// of colons it needs the marker to be taken for an address.
const kelm::types::Pattern& hardware_address_re() {
  static const kelm::types::Pattern pattern("^[a-fA-F0-9]{2}(:[a-fA-F0-9]{2}){5}$");
  return pattern;
}
// Needs at least two dots: "pc1.example.org" matches and is taken for a host, "pc1.local" does not
// and is taken for a user. A user name like "a.b.cd" therefore counts as a host. The first label
// must be lower case, which holds because run_authentication lower-cases the name before matching.
const kelm::types::Pattern& host_id_re() {
  static const kelm::types::Pattern pattern(R"(^[a-z0-9][a-z0-9\-]{0,63}\.((\w+\-+)|(\w+\.))*\w{1,63}\.\w{2,16}\.?$)");
  return pattern;
}
// A password of this form is treated as a token even when the caller did not say so, which leads
// to the user login whatever the name looks like.
const kelm::types::Pattern& auth_token_re() {
  static const kelm::types::Pattern pattern("^[0-9a-f]{64}$");
  return pattern;
}
// The first group is greedy and needs at least one character: "secret123456" splits into "secret"
// and "123456", "1234567" into "1" and "234567", while "123456" alone does not match and stays a
// password.
const kelm::types::Pattern& attached_otp_re() {
  static const kelm::types::Pattern pattern(R"(^(.+)([0-9]{6})$)");
  return pattern;
}

// Prefixes by which a login name says what follows. A system UUID is recognised only behind its
// marker, whereas host ids and hardware addresses are also known by their form.
constexpr std::string_view kHostIdMarker = "{host_id}";
constexpr std::string_view kHardwareAddressMarker = "{hardware_address}";
constexpr std::string_view kSystemUuidMarker = "{system_uuid}";

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// An absent attribute and a null one both give an empty text, so callers test for "not set" with
// empty().
std::string text_of(const Map& map, std::string_view key) {
  const Value* value = map.find(key);
  return value == nullptr || value->is_null() ? std::string() : kelm::types::to_text(*value);
}

// Both kinds of server get admin rights in authenticate_host and fall under the "depot"
// certificate setting in login_host.
bool is_server_type(std::string_view type) {
  return type == session::kConfigserverType || type == session::kDepotserverType;
}

// A reply that is not a list counts as nothing found.
List objects_of(const Value& result) { return result.is_list() ? result.as_list() : List{}; }

// The objects whose attribute equals the value exactly (the filter may have been wider).
List exact_matches(const List& objects, std::string_view attribute, std::string_view value, bool ignore_case) {
  List matches;
  for (const Value& object : objects) {
    // What is returned holds maps only; login_host and login_user rely on this when they call
    // as_map on a match without a check.
    if (!object.is_map()) continue;
    std::string stored = text_of(object.as_map(), attribute);
    if (ignore_case ? kelm::utils::to_lower(stored) == kelm::utils::to_lower(value) : stored == value) {
      matches.push_back(object);
    }
  }
  return matches;
}

// A user name whose marker promises a hardware address or system UUID that it does not hold is a
// failed login like a wrong key (counted), not a fault of the service.
template <class Normalise>
std::string normalised_login_name(Normalise normalise, std::string_view what) {
  try {
    return normalise();
  } catch (const std::exception&) {
    throw KelmServiceAuthenticationError(fmt::format("Invalid {} in user name", what));
  }
}

// Spends the host's one-time password: true only for the one caller whose write cleared it while
// it was still `password`; every other login presenting it at the same time is refused.
bool spend_one_time_password(const BackendCall& call, const std::string& host_id, const std::string& password) {
  const Value spent = call("host_spendOneTimePassword", List{Value(host_id), Value(password)}, {});
  // A reply that is not a boolean counts as not spent, so the login is refused.
  return spent.is_bool() && spent.as_bool();
}

// What a host login found, applied to the session on the loop.
struct HostLogin {
  std::string username;
  std::string host_id;
  std::string host_type;
  // Starts with the way the host was looked up, which is missing when it was found by its key
  // alone, followed by the certificate, if one is demanded, and the secret that matched.
  std::vector<AuthenticationMethod> methods;
};

// Copies of what login_host needs from the request: it runs in a pool thread and must not touch
// the session, which belongs to the loop.
struct HostInput {
  std::string username;
  std::string password;
  std::string user_agent;
  std::string client_addr;
  std::optional<std::string> peer_common_name;
};

// Finds the single host object that the lookup describes, checks the certificate if the options
// demand one, then compares the password with the host key and, for clients, with the one-time
// password. Its own refusals are authentication errors, which counted records as failed logins; an
// error of the backend passes through as it is.
HostLogin login_host(const BackendCall& call, const AuthOptions& options, HostInput input) {
  HostLogin login;
  const HostLookup lookup = host_lookup(input.username, input.password, options.allow_host_key_only_auth);
  const std::string& name = lookup.username;
  const std::string& attribute = lookup.attribute;
  const std::string& value = lookup.value;
  const bool ignore_case = lookup.ignore_case;
  const std::optional<AuthenticationMethod> lookup_method = lookup.method;
  login.username = name;

  // A lambda because the search runs a second time after a client was recovered. A value that
  // cannot serve as an exact filter gives an empty list without asking the backend.
  auto find_hosts = [&] {
    const auto exact = exact_filter_value(value);
    if (!exact) return List{};
    return exact_matches(objects_of(call("host_getObjects", {}, Map{{attribute, *exact}})), attribute, *exact,
                         ignore_case);
  };
  List hosts = find_hosts();
  if (hosts.empty()) {
    // The new client gets the presented password as its host key, so the repeated search can find
    // the object and the key comparison further down can succeed. If the search still finds
    // nothing, the login ends as for an unknown host.
    if (options.recover_clients && input.user_agent.find("kelmclientd") != std::string::npos) {
      log().notice("Recovering client '{}' for a kelmclientd agent", name);
      (void)call("host_createKelmClient", {},
                 Map{{"id", name}, {"kelmHostKey", input.password},
                     {"notes", "Created by kelmconfd with recover clients option."}});
      hosts = find_hosts();
    }
    if (hosts.empty()) throw KelmServiceAuthenticationError(fmt::format("Host not found '{}'", name));
  }
  // Attributes other than the id, such as a hardware address, may be shared by several objects.
  // Taking the first would log the client in as an arbitrary one of them.
  if (hosts.size() > 1) {
    throw KelmServiceAuthenticationError(fmt::format("More than one matching host object found '{}'", name));
  }
  Map host = hosts.front().as_map();
  login.host_id = text_of(host, "id");
  login.host_type = text_of(host, "type");
  if (lookup_method) login.methods.push_back(*lookup_method);
  const std::string host_key = text_of(host, "kelmHostKey");
  // secrets_equal holds two empty texts to be equal, so an object without a key must be refused
  // here and not reach the comparison.
  if (host_key.empty()) {
    throw KelmServiceAuthenticationError(fmt::format("KelmHostKey missing for host '{}'", login.host_id));
  }
  const bool server = is_server_type(login.host_type);
  // The certificate comes on top of the password, which is still checked below. Its common name is
  // compared with the id in the host object, not with the name the client sent, which may be a
  // hardware address or a UUID.
  if ((server && contains(options.client_cert_auth, "depot")) || (!server && contains(options.client_cert_auth, "client"))) {
    if (!input.peer_common_name) {
      throw KelmServiceAuthenticationError(fmt::format("Client certificate missing for host '{}'", login.host_id));
    }
    if (*input.peer_common_name != login.host_id) {
      throw KelmServiceAuthenticationError(fmt::format("Client certificate CN '{}' does not match host id '{}'",
                                                       *input.peer_common_name, login.host_id));
    }
    login.methods.push_back(AuthenticationMethod::TLS_CERTIFICATE);
  }
  const std::string one_time_password = text_of(host, "oneTimePassword");
  // The host key goes first, so a client using it leaves its one-time password unspent. In the
  // second branch the order of the conditions matters: the spending call comes last, so the
  // backend is asked to clear the one-time password only when the presented one equals the copy
  // read above.
  if (secrets_equal(input.password, host_key)) {
    login.methods.push_back(AuthenticationMethod::HOST_KEY);
    log().info("Host '{}' authenticated by host key", login.host_id);
  } else if (login.host_type == session::kClientType && !one_time_password.empty() &&
             secrets_equal(input.password, one_time_password) &&
             spend_one_time_password(call, login.host_id, input.password)) {
    login.methods.push_back(AuthenticationMethod::PASSWORD_ONETIME);
    log().info("Host '{}' authenticated by onetime password", login.host_id);
  } else {
    throw KelmServiceAuthenticationError(fmt::format("Authentication of host '{}' failed", login.host_id));
  }

  if (login.host_type == session::kClientType) {
    log().info("KelmClient authenticated, updating host object");
    // Left out of the write: the copy read before may be stale, and writing it back would give a
    // spent one-time password a second life.
    host.erase("oneTimePassword");
    host.insert_or_assign("lastSeen", kelm::utils::utc_timestamp());
    const std::string& address = input.client_addr;
    if (options.update_ip && !address.empty() && address != "127.0.0.1" && address != "::1" &&
        address != text_of(host, "ipAddress")) {
      host.insert_or_assign("ipAddress", address);
    } else {
      // Also reached when the address is unchanged, is a loopback address or may not be updated.
      // Null replaces the address read earlier, so that this older copy is not sent back with the
      // update.
      host.insert_or_assign("ipAddress", Value());
    }
    (void)call("host_updateObjectOnAuthenticate", List{Value(host)}, {});
  }
  return login;
}

// What a user login found, applied to the session on the loop.
struct UserLogin {
  std::string username;
  std::set<std::string> groups;
  std::vector<AuthenticationMethod> methods;
};

struct UserInput {
  std::string username;
  std::string password;
  bool is_token = false;
  std::optional<std::string> mfa_otp;
  std::optional<std::string> peer_common_name;
  // The time for the TOTP check, taken from the authenticator's clock before the work goes to the
  // pool, so that an injected clock governs it.
  std::int64_t unix_seconds = 0;
};

// Stored groups may hold placeholders for the configured names. When the option behind a
// placeholder is empty the result is empty too, and login_user drops it.
std::string resolve_stored_group(const std::string& group, const AuthOptions& options) {
  if (group == "{readonly}") return options.read_only_group;
  if (group == "{admingroup}") return options.admin_group;
  return group;
}

// Whether `password` matches the stored hash, paying the hash only once for credentials that
// were verified lately against this very hash (a changed hash is a new entry).
bool password_matches(VerifiedCredentials* verified, const std::string& name, const std::string& password,
                      const std::string& password_hash, kelm::crypto::HashingAlgorithm algorithm) {
  // Stays empty without a store, and is then not used. The leading word "password" keeps these
  // entries apart from the "session" ones that the Authenticator puts into the same store.
  std::string digest;
  if (verified != nullptr) {
    digest = verified->digest({"password", name, password, password_hash});
    if (verified->find(digest)) return true;
  }
  const bool matches = kelm::crypto::verify_password(password, password_hash, algorithm);
  // Only a match is remembered, so a wrong password costs the full hash at each attempt.
  if (matches && verified != nullptr) verified->remember(digest);
  return matches;
}

// Checks a user in a fixed order: certificate, database, system module if the database did not
// accept, TOTP, allowed groups. The user object is changed in memory on the way and written once
// at the end, so a login refused at any of these steps leaves the stored user as it was.
UserLogin login_user(const BackendCall& call, const AuthOptions& options,
                     const std::function<std::unique_ptr<AuthModule>()>& module_factory, UserInput input,
                     VerifiedCredentials* verified) {
  UserLogin login;
  std::string& name = login.username;
  // A reference into the result: a token login later replaces the name with the id of the user
  // found, and the steps after it, like the caller, then see that id.
  name = input.username;
  std::string password = input.password;
  std::optional<std::string> otp = std::move(input.mfa_otp);
  // Decided before the user is looked up, so whether this user needs a code plays no part: without
  // a separate code, "abc123456" is checked as the password "abc" with the code 123456. Tokens are
  // left whole, as they may end in digits.
  if (!otp && !input.is_token && options.multi_factor_auth != "inactive") {
    kelm::types::MatchGroups groups;
    if (attached_otp_re().match(password, groups)) {
      log().info("Assuming that TOTP is attached to password");
      otp = std::string(groups[2]);
      password = std::string(groups[1]);
      // The shortened password is a text of its own, so the log filter has to learn it as a secret
      // too.
      kelm::logging::secret_filter().add_secrets({password});
    }
  }

  if (contains(options.client_cert_auth, "user")) {
    if (!input.peer_common_name) {
      throw KelmServiceAuthenticationError(fmt::format("Client certificate missing for user '{}'", name));
    }
    if (*input.peer_common_name != name) {
      throw KelmServiceAuthenticationError(
          fmt::format("Client certificate CN '{}' does not match username '{}'", *input.peer_common_name, name));
    }
    login.methods.push_back(AuthenticationMethod::TLS_CERTIFICATE);
  }

  // Stays empty when the database does not know the name. The login may still succeed through the
  // system module, and post_user_authenticate then creates the object.
  std::optional<Map> user;
  if (input.is_token && name.empty()) {
    // Only a token of the issued length can match; any other is refused like a wrong one.
    if (kelm::crypto::utf8_length(password) != kelm::crypto::kAuthTokenLength) {
      throw KelmServiceAuthenticationError(
          fmt::format("Token must be {} characters long", kelm::crypto::kAuthTokenLength));
    }
    // The hash is the search key, so create_token_hash must give the same text for the same token
    // each time. A hash with a random salt would find nobody.
    const std::string token_hash = kelm::crypto::create_token_hash(password);
    const List users =
        exact_matches(objects_of(call("user_getObjects", {}, Map{{"tokenHash", token_hash}})), "tokenHash", token_hash,
                      false);
    if (!users.empty()) user = users.front().as_map();
  } else if (const auto exact = exact_filter_value(name)) {
    // Ids are compared without regard to case. A name that cannot be an exact filter skips this
    // search and leaves the user empty.
    const List users = exact_matches(objects_of(call("user_getObjects", {}, Map{{"id", *exact}})), "id", *exact, true);
    if (!users.empty()) user = users.front().as_map();
  }

  // Steers the rest of the login: true means that the system module is not asked and the groups
  // come from the user object; false means that the module must accept the password and supplies
  // the groups.
  bool database_success = false;
  // Set only when a password matched the stored hash, since a rehash further down needs both the
  // old algorithm and a password known to be right.
  std::optional<kelm::crypto::HashingAlgorithm> verified_algorithm;
  if (user && (!text_of(*user, "passwordHash").empty() || !text_of(*user, "tokenHash").empty())) {
    if (contains(options.disabled_auth_methods, "database")) {
      log().debug("Database authentication is disabled");
    } else if (input.is_token) {
      const std::string token_hash = text_of(*user, "tokenHash");
      // Reached when the user was found by name and has a password but no token. The login ends
      // here and is not handed on to the system module.
      if (token_hash.empty()) {
        throw KelmServiceAuthenticationError(fmt::format("Token authentication failed for user {}", name));
      }
      try {
        if (kelm::crypto::verify_password(password, token_hash)) {
          database_success = true;
          login.methods.push_back(AuthenticationMethod::TOKEN_DATABASE);
          // Must come before the next line, which replaces the name: only a name that the client
          // sent counts as a method, not one learned from the token.
          if (!name.empty()) login.methods.push_back(AuthenticationMethod::USERNAME);
          name = text_of(*user, "id");
        } else {
          log().debug("Token of user {} does not match", name);
        }
      } catch (const std::exception& error) {
        log().error("Token check of user {} failed: {}", name, error.what());
      }
    } else {
      const std::string password_hash = text_of(*user, "passwordHash");
      if (password_hash.empty()) {
        log().debug("No password hash in database for user {}", name);
      } else {
        // A mismatch or an unreadable hash is only logged. The database result stays false, and
        // the system module decides.
        try {
          const auto algorithm = kelm::crypto::get_password_hash_algorithm(password_hash);
          if (password_matches(verified, name, password, password_hash, algorithm)) {
            database_success = true;
            verified_algorithm = algorithm;
            login.methods.push_back(AuthenticationMethod::USERNAME);
            login.methods.push_back(AuthenticationMethod::PASSWORD_DATABASE);
          } else {
            log().debug("Password of user {} does not match", name);
          }
        } catch (const std::exception& error) {
          log().error("Password check of user {} failed: {}", name, error.what());
        }
      }
    }
  }

  std::unique_ptr<AuthModule> module;
  if (!database_success) {
    // A factory given to the Authenticator takes precedence over the process-wide choice. Either
    // may give null, for instance when both LDAP and PAM are disabled, and then there is nothing
    // left to accept the password.
    module = module_factory ? module_factory() : get_auth_module(options.module_settings());
    if (!module) throw KelmServiceAuthenticationError(fmt::format("Authentication failed for user '{}'", name));
    // Whatever the module throws becomes an authentication error, the type that counted records
    // and delays.
    try {
      module->authenticate(name, password);
    } catch (const std::exception& error) {
      throw KelmServiceAuthenticationError(fmt::format("Authentication failed for user '{}': {}", name, error.what()));
    }
    login.methods.push_back(AuthenticationMethod::USERNAME);
    login.methods.push_back(module->authentication_method() == "password_ldap" ? AuthenticationMethod::PASSWORD_LDAP
                                                                               : AuthenticationMethod::PASSWORD_PAM);
  }

  if (options.multi_factor_auth != "inactive") {
    // Mandatory TOTP exempts tokens, but a user whose own state is "totp_active" needs a code with
    // a token as well. This runs after the password was accepted, so messages about the code reach
    // only a caller who had the right credentials.
    const bool required = (options.multi_factor_auth == "totp_mandatory" && !input.is_token) ||
                          (user && text_of(*user, "mfaState") == "totp_active");
    if (required) {
      std::string secret = user ? text_of(*user, "otpSecret") : std::string();
      try {
        if (!secret.empty()) secret = kelm::crypto::decrypt(secret, kelm::crypto::DecryptedType::Text, true);
      } catch (const std::exception& error) {
        log().error("OTP secret of user {} cannot be read: {}", name, error.what());
        secret.clear();
      }
      // Covers a user without a secret, one whose secret could not be decrypted, and, with
      // mandatory TOTP, one who is not in the database at all.
      if (secret.empty()) throw KelmServiceAuthenticationError("MFA OTP configuration error");
      if (!otp) throw KelmServiceAuthenticationError("MFA one-time password missing");
      bool valid = false;
      try {
        // A negative tolerance is raised to 0 here because verify_totp converts it to an unsigned
        // size, where -1 would become a huge window.
        valid = verify_totp(secret, *otp, input.unix_seconds, std::max<std::int64_t>(0, options.totp_tolerance));
      } catch (const kelm::exceptions::ValueError&) {
        throw KelmServiceAuthenticationError("MFA OTP configuration error");
      }
      if (!valid) throw KelmServiceAuthenticationError("Incorrect one-time password");
      login.methods.push_back(AuthenticationMethod::TOTP);
    }
  }

  bool user_changed = false;
  if (database_success) {
    // The user is present here, since the database check succeeds only with one. In the other
    // branch the module is present, since the code above either set it or threw.
    const Value* stored = user->find("groups");
    if (stored != nullptr && stored->is_list()) {
      for (const Value& group : stored->as_list()) {
        std::string resolved = resolve_stored_group(kelm::types::to_text(group), options);
        if (!resolved.empty()) login.groups.insert(std::move(resolved));
      }
    }
  } else {
    login.groups = module->get_groupnames(name);
    if (user) {
      // The module's groups replace the stored ones entirely; they are not merged.
      user->insert_or_assign("groups", List(login.groups.begin(), login.groups.end()));
      user_changed = true;
    }
  }

  // An empty list admits everyone; otherwise one common group is enough. The refusal is a
  // permission error, not the authentication error that counted records: the credentials were
  // right.
  if (!options.auth_allowed_groups.empty() &&
      std::none_of(options.auth_allowed_groups.begin(), options.auth_allowed_groups.end(),
                   [&](const std::string& group) { return login.groups.contains(group); })) {
    log().warning("User '{}' not in allowed groups: {} (allowed: {})", name, fmt::join(login.groups, ", "),
                  fmt::join(options.auth_allowed_groups, ", "));
    throw KelmServicePermissionError(fmt::format("User '{}' not in allowed groups", name));
  }

  if (user) {
    const auto target = kelm::crypto::to_hashing_algorithm(options.database_password_hashing_method);
    // A token is no password: it never becomes a password hash.
    if (!input.is_token && text_of(*user, "passwordHash").empty() &&
        options.database_password_hash_migration == std::optional<std::string>("database")) {
      // Without a stored hash the database cannot have accepted the password, so the system module
      // did. From now on the database can check this user itself.
      log().info("Creating password hash for user {} in database", kelm::types::quote(name));
      user->insert_or_assign("passwordHash", kelm::crypto::create_password_hash(password, target));
      user_changed = true;
    } else if (verified_algorithm && *verified_algorithm != target) {
      // The plain password is at hand and known to be right only during a login, so an outdated
      // hash is replaced now. Once the stored algorithm is the configured one, later logins skip
      // this.
      log().info("Updating password hash for user {} from algorithm {} to {}", kelm::types::quote(name),
                 kelm::types::quote(kelm::crypto::value(*verified_algorithm)),
                 kelm::types::quote(kelm::crypto::value(target)));
      user->insert_or_assign("passwordHash", kelm::crypto::create_password_hash(password, target));
      user_changed = true;
    }
    // One write carries both the new groups and the new hash. A database login whose hash is up to
    // date writes nothing here.
    if (user_changed) (void)call("user_updateObjects", List{Value(List{Value(*user)})}, {});
  }
  return login;
}

void init_oath() {
  static std::once_flag once;
  // If the initialisation throws, call_once does not count it as done, and the next caller tries
  // again.
  std::call_once(once, [] {
    if (oath_init() != OATH_OK) throw std::runtime_error("Failed to initialise liboath");
  });
}

// The raw secret of a base32 text; ValueError when it is none.
std::string decode_base32(std::string_view base32_secret) {
  init_oath();
  char* secret = nullptr;
  std::size_t length = 0;
  const std::string text(base32_secret);
  if (oath_base32_decode(text.c_str(), text.size(), &secret, &length) != OATH_OK) {
    throw kelm::exceptions::ValueError("Invalid base32 secret");
  }
  // The raw secret may contain zero bytes, so it is copied by length. liboath allocates the buffer
  // and leaves freeing it to the caller.
  std::string raw(secret, length);
  std::free(secret);
  return raw;
}

// A setting of another type counts as not set.
std::string text_setting(const Value& value) { return value.is_string() ? value.as_string() : std::string(); }

}  // namespace

AuthOptions AuthOptions::from_config(const config::Config& process_config, kelm::config::KelmConfig& kelm_config) {
  // One snapshot, so that a concurrent reload cannot mix old and new values.
  const auto snapshot = process_config.snapshot();
  const config::OptionValues& config = *snapshot;
  AuthOptions options;
  options.allow_host_key_only_auth = config.get_bool("allow_host_key_only_auth");
  options.recover_clients = config.get_bool("recover_clients");
  options.update_ip = config.get_bool("update_ip");
  options.client_cert_auth = config.get_string_list("client_cert_auth");
  options.multi_factor_auth = config.get_string("multi_factor_auth");
  options.totp_tolerance = config.get_int("totp_tolerance");
  options.disabled_auth_methods = config.get_string_list("disabled_auth_methods");
  options.auth_allowed_groups = config.get_string_list("auth_allowed_groups");
  options.database_password_hashing_method = config.get_string("database_password_hashing_method");
  options.database_password_hash_migration = config.get_optional_string("database_password_hash_migration");
  // Lower-cased because the system modules report groups in lower case, and authenticate_user
  // compares the names exactly.
  options.admin_group = kelm::utils::to_lower(kelm_config.get_text("groups", "admingroup"));
  options.read_only_group = kelm::utils::to_lower(kelm_config.get_text("groups", "readonly"));
  options.file_admin_group = kelm::utils::to_lower(kelm_config.get_text("groups", "fileadmingroup"));
  options.ldap.ldap_url = text_setting(kelm_config.get("ldap_auth", "ldap_url"));
  options.ldap.bind_user = text_setting(kelm_config.get("ldap_auth", "bind_user"));
  // An empty filter is left unset, so that the LDAP module sees no filter rather than an empty
  // one.
  if (auto filter = text_setting(kelm_config.get("ldap_auth", "group_filter")); !filter.empty()) {
    options.ldap.group_filter = std::move(filter);
  }
  const Value member_of_rdn = kelm_config.get("ldap_auth", "use_member_of_rdn");
  options.ldap.use_member_of_rdn = member_of_rdn.is_bool() && member_of_rdn.as_bool();
  options.guards = GuardOptions::from_options(config);
  options.saml = SamlOptions::from_config(process_config);
  return options;
}

// Refuses texts that a backend filter could read as a pattern or a comparison: "pc*" and ">a" give
// null, while "a>b" and the empty text pass. Callers treat null as no match.
std::optional<std::string> exact_filter_value(std::string_view text) {
  if (text.find('*') != std::string_view::npos) return std::nullopt;
  if (!text.empty() && (text.front() == '<' || text.front() == '>')) return std::nullopt;
  return std::string(text);
}

// Turns a login name into the attribute and value to search for. With host_key_only the name is
// ignored: the password is the value, and no lookup method is set, because the key itself is what
// gets checked.
HostLookup host_lookup(std::string_view username, std::string_view password, bool host_key_only) {
  HostLookup lookup;
  std::string name(username);
  if (host_key_only) {
    lookup.username = std::string(kHostKeyOnlyUsername);
    lookup.attribute = "kelmHostKey";
    lookup.value = std::string(password);
    lookup.ignore_case = false;
    return lookup;
  }
  if (name.starts_with(kHardwareAddressMarker) || hardware_address_re().matches(name)) {
    if (name.starts_with(kHardwareAddressMarker)) name = name.substr(kHardwareAddressMarker.size());
    // Brought to the normal form before the search, since the match that follows compares whole
    // texts and a differently written address would not be found.
    name = normalised_login_name([&] { return kelm::types::forceHardwareAddress(Value(name)); }, "hardware address");
    lookup.attribute = "hardwareAddress";
    lookup.method = AuthenticationMethod::HARDWARE_ADDRESS;
  } else if (name.starts_with(kSystemUuidMarker)) {
    name = normalised_login_name(
        [&] { return kelm::types::forceUUIDString(Value(name.substr(kSystemUuidMarker.size()))); }, "system UUID");
    lookup.attribute = "systemUUID";
    lookup.method = AuthenticationMethod::SYSTEM_UUID;
  } else {
    // "{host_id}pc1.example.org." becomes "pc1.example.org": the marker and any trailing dots go.
    if (name.starts_with(kHostIdMarker)) name = name.substr(kHostIdMarker.size());
    while (!name.empty() && name.back() == '.') name.pop_back();
    lookup.attribute = "id";
    lookup.method = AuthenticationMethod::HOST_ID;
  }
  // Copied before the next line moves the name away; the other way round the user name could end
  // up empty.
  lookup.username = name;
  lookup.value = std::move(name);
  return lookup;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so the duration does not
// tell how much of a guess was right. Empty texts are settled before the call, as their data
// pointer may be null.
bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool verify_totp(std::string_view base32_secret, std::string_view code, std::int64_t unix_seconds,
                 std::int64_t tolerance) {
  // Decoded before the code is looked at, so an unusable secret gives a ValueError even with a
  // malformed code. login_user reports that as a configuration error, not as a wrong code.
  const std::string secret = decode_base32(base32_secret);
  // liboath takes the number of digits from the length of the code, so a shorter one would be
  // compared against fewer digits.
  if (code.size() != 6 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const std::string otp(code);
  // The window counts 30-second steps to either side. At 1000 seconds the step is 33, and a
  // tolerance of 1 accepts the codes of steps 32 to 34, that is of seconds 960 to 1049.
  const int rc = oath_totp_validate2(secret.data(), secret.size(), static_cast<time_t>(unix_seconds),
                                     OATH_TOTP_DEFAULT_TIME_STEP_SIZE, 0, static_cast<std::size_t>(tolerance), nullptr,
                                     otp.c_str());
  // A match gives its distance from the current step, 0 or more; a wrong code and errors are
  // negative.
  return rc >= 0;
}

// Uses the same step size, start and number of digits as verify_totp, which therefore accepts the
// code for the same second at any tolerance.
std::string totp_code(std::string_view base32_secret, std::int64_t unix_seconds) {
  const std::string secret = decode_base32(base32_secret);
  char code[16] = {};
  if (oath_totp_generate(secret.data(), secret.size(), static_cast<time_t>(unix_seconds),
                         OATH_TOTP_DEFAULT_TIME_STEP_SIZE, 0, 6, code) != OATH_OK) {
    throw std::runtime_error("Failed to compute a TOTP code");
  }
  return code;
}

// A subject may carry several common names; the first one counts. No certificate, no name, a null
// name and an empty list all give null, which the login functions treat as a missing certificate.
std::optional<std::string> get_peer_cert_common_name(const application::Request& request) {
  const auto& certificate = request.scope.extensions.peer_cert;
  if (!certificate) return std::nullopt;
  const Value* name = certificate->subject.find("CN");
  if (name == nullptr || name->is_null()) return std::nullopt;
  if (name->is_list()) {
    if (name->as_list().empty()) return std::nullopt;
    return kelm::types::to_text(name->as_list().front());
  }
  return kelm::types::to_text(*name);
}

namespace {

// Called while the members are being initialised, so an Authenticator without Redis or options is
// refused before anything uses them. A missing backend shows only when a login needs it.
const redis::RedisAccess& required_redis(const AuthenticatorParts& parts) {
  if (!parts.redis) throw std::invalid_argument("Authenticator without Redis access");
  if (!parts.options) throw std::invalid_argument("Authenticator without options");
  return *parts.redis;
}

}  // namespace

Standing standing_of(const session::KELMSession& session) {
  return Standing{session.authenticated(), session.username(), session.is_admin(), session.is_read_only()};
}

// A login as another user counts as raised even if that user may do less, as does any login of a
// session that was not authenticated. The same user going from admin to ordinary rights does not.
bool raises_rights(const Standing& before, const Standing& after) {
  return !before.authenticated || before.username != after.username || (after.is_admin && !before.is_admin) ||
         (before.is_read_only && !after.is_read_only);
}

// Gives the session a new id before the new rights are written to it, so that an id known before
// the login does not gain them. It may put another session object into the request: callers must
// fetch the session again afterwards.
asio::awaitable<void> Authenticator::renew_if_raised(application::Request& request, const Standing& before,
                                                     const Standing& after) {
  if (parts_.sessions == nullptr || !raises_rights(before, after)) co_return;
  request.scope.session = co_await parts_.sessions->renew_id(request.scope.session);
}

// The later members are built from parts_, not from the moved-from parameter, so parts_ has to be
// declared before them in the class. The semaphore bounds how many user logins are verified at
// once.
Authenticator::Authenticator(AuthenticatorParts parts)
    : parts_(std::move(parts)),
      failed_logins_(required_redis(parts_), parts_.clock),
      verified_(parts_.credential_lifetime),
      verifications_(std::make_unique<kelm::async::AsyncSemaphore>(kelm::crypto::kMaxConcurrentArgon2)) {
  if (!parts_.clock) parts_.clock = &system_now_ms;
}

Authenticator::~Authenticator() = default;

// The key covers client, name and password together, so a remembered session is found only when
// all three are the same as before. The three session functions and login_turn must build the
// digest from the same parts in the same order.
std::optional<std::string> Authenticator::remembered_session(std::string_view client, std::string_view username,
                                                             std::string_view password) {
  return verified_.find(verified_.digest({"session", client, username, password}));
}

void Authenticator::remember_session(std::string_view client, std::string_view username, std::string_view password,
                                     std::string session_id) {
  verified_.remember(verified_.digest({"session", client, username, password}), std::move(session_id));
}

void Authenticator::forget_session(std::string_view client, std::string_view username, std::string_view password) {
  verified_.forget(verified_.digest({"session", client, username, password}));
}

// A timer that does not run out by itself serves as a signal on which several requests can wait.
struct Authenticator::TurnWaiters {
  explicit TurnWaiters(const asio::any_io_executor& executor)
      : given_back(executor, asio::steady_timer::time_point::max()) {}
  // Cancelled when the turn is given back: that wakes its waiters.
  asio::steady_timer given_back;
};

Authenticator::LoginTurn::LoginTurn(Authenticator& owner, std::string key) : owner_(owner), key_(std::move(key)) {}

// Cancelling only queues the waiters, which resume after this destructor has erased the entry and
// then find the turn free. The turn keeps a reference to its Authenticator, which must outlive it.
Authenticator::LoginTurn::~LoginTurn() {
  const auto found = owner_.login_turns_.find(key_);
  if (found == owner_.login_turns_.end()) return;
  found->second->given_back.cancel();
  owner_.login_turns_.erase(found);
}

// Lets one request at a time proceed for a given client, name and password; others with the same
// three wait until the returned object is destroyed. Different credentials do not hold each other
// up.
asio::awaitable<std::unique_ptr<Authenticator::LoginTurn>> Authenticator::login_turn(std::string_view client,
                                                                                     std::string_view username,
                                                                                     std::string_view password) {
  std::string key = verified_.digest({"session", client, username, password});
  const auto executor = co_await asio::this_coro::executor;
  // Looked up and taken with nothing awaited in between: on the loop no other request comes between.
  for (auto found = login_turns_.find(key); found != login_turns_.end(); found = login_turns_.find(key)) {
    // The shared pointer keeps the timer alive during the wait, as the turn's destructor drops the
    // map's entry. as_tuple turns the cancellation into a result instead of an exception. Once
    // awake the loop looks again: the first waiter takes the turn, the others find its entry and
    // wait anew.
    const std::shared_ptr<TurnWaiters> waiters = found->second;
    (void)co_await waiters->given_back.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  login_turns_.emplace(key, std::make_shared<TurnWaiters>(executor));
  co_return std::make_unique<LoginTurn>(*this, std::move(key));
}

// A logic error, since a missing backend is a fault of the setup: counted passes it on without
// recording a failed login.
const BackendCall& Authenticator::backend_call() const {
  if (!parts_.backend) throw std::logic_error("No backend for authentication");
  return parts_.backend;
}

// Asked anew at each call, so changed options take effect with the next step that asks, while a
// step under way keeps the copy it took.
AuthOptions Authenticator::options() const { return parts_.options(); }

// Copies of a source share one atomic pointer, so an update through any of them is seen by all.
// That is also why update can be const.
AuthOptionsSource::AuthOptionsSource(AuthOptions options)
    : state_(std::make_shared<std::atomic<std::shared_ptr<const AuthOptions>>>(
          std::make_shared<const AuthOptions>(std::move(options)))) {}

std::shared_ptr<const AuthOptions> AuthOptionsSource::get() const { return state_->load(); }

void AuthOptionsSource::update(AuthOptions options) const {
  // Replaces the whole object at once: a reader gets either the old options or the new, and a
  // snapshot it already holds stays valid and unchanged.
  state_->store(std::make_shared<const AuthOptions>(std::move(options)));
}

// Without a pool the blocking work goes to the coroutine's own executor.
asio::awaitable<asio::any_io_executor> Authenticator::pool() const {
  if (parts_.pool) co_return parts_.pool;
  co_return co_await asio::this_coro::executor;
}

asio::awaitable<std::shared_ptr<session::KELMSession>> Authenticator::ensure_session(
    application::Request& request, std::optional<std::string> session_id) {
  const auto& current = request.scope.session;
  // The session already in the request is kept unless another id is asked for, so the repeated
  // calls during one login all work on the same session.
  if (current && (!session_id || current->session_id == session_id)) co_return current;
  if (parts_.sessions == nullptr) throw std::logic_error("Authenticator without session manager");
  const bool create_new = !session_id.has_value();
  auto found = co_await parts_.sessions->get_session(request.scope.client.host, &request.headers.fields(),
                                                     std::move(session_id), create_new);
  request.scope.session = found;
  // A session fetched here starts as not logged in, whatever it was before; only a login that
  // succeeds sets the flag again.
  found->set_authenticated(false);
  co_return found;
}

asio::awaitable<void> Authenticator::pre_authenticate(application::Request& request,
                                                      std::optional<std::string> session_id) {
  const auto session = co_await ensure_session(request, std::move(session_id));
  const AuthOptions current = options();
  try {
    // The agent is checked first, so a client refused for it costs no query for the block.
    check_user_agent(session->user_agent(), current.guards.allowed_user_agents, current.guards.min_vestrel_version);
    co_await failed_logins_.check_blocked(session->client_addr(), current.guards);
  } catch (const KelmServiceConnectionRefusedError& error) {
    log().warning("{}", error.message());
    throw;
  }
}

// The checks of pre_authenticate without a login to follow. It asks check_not_blocked and hands it
// the session manager's tracked keys, or null when there is no manager.
asio::awaitable<void> Authenticator::recheck(application::Request& request) {
  const auto session = co_await ensure_session(request);
  const AuthOptions current = options();
  try {
    check_user_agent(session->user_agent(), current.guards.allowed_user_agents, current.guards.min_vestrel_version);
    co_await failed_logins_.check_not_blocked(session->client_addr(),
                                             parts_.sessions ? parts_.sessions->tracked_keys() : nullptr);
  } catch (const KelmServiceConnectionRefusedError& error) {
    log().warning("{}", error.message());
    throw;
  }
}

asio::awaitable<void> Authenticator::authenticate(application::Request& request, std::string username,
                                                  std::string password, bool password_is_token,
                                                  std::optional<std::string> mfa_otp) {
  // The attempt is created here but does not start until counted awaits it. Nothing of the login
  // runs, therefore, before its place is taken, and nothing at all if the address is refused.
  co_await counted(request, run_authentication(request, std::move(username), std::move(password), password_is_token,
                                               std::move(mfa_otp)));
}

// For a login whose credentials could not even be used: it is counted, recorded and delayed like
// one with a wrong password.
asio::awaitable<void> Authenticator::refuse_credentials(application::Request& request, std::string reason) {
  co_await counted(request, refuse_after_checks(request, std::move(reason)));
}

asio::awaitable<void> Authenticator::refuse_after_checks(application::Request& request, std::string reason) {
  // A blocked address or a refused agent hears that first, as with readable credentials.
  co_await pre_authenticate(request);
  throw KelmServiceAuthenticationError(std::move(reason));
}

asio::awaitable<void> Authenticator::counted(application::Request& request, asio::awaitable<void> attempt) {
  // One copy serves for taking the place, recording the failure and giving the place back, so that
  // all three name the same address.
  const std::string address = request.scope.client.host;
  // The attempt's place is counted before any secret is looked at: parallel attempts of one
  // address cannot all be verified before the block.
  try {
    co_await failed_logins_.begin_attempt(address, options().guards);
  } catch (const KelmServiceConnectionRefusedError& error) {
    log().warning("{}", error.message());
    throw;
  }
  // A catch block cannot contain co_await, so the exception is kept here and thrown again once the
  // awaited bookkeeping is done.
  std::exception_ptr failure;
  bool failed_login = false;
  try {
    co_await std::move(attempt);
  } catch (const KelmServiceAuthenticationError& error) {
    log().info("Authentication of client {} failed: {}", address, error.message());
    failure = std::current_exception();
    failed_login = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Recorded before the place is given back, so that the attempt is never counted nowhere.
  if (failed_login) co_await failed_logins_.post_failed_authenticate(address);
  co_await failed_logins_.end_attempt(address);
  if (!failure) co_return;
  // The wait comes after the place was given back, so it does not block other attempts of the
  // address. Only wrong credentials are slowed; other errors go out at once.
  if (failed_login) {
    asio::steady_timer delay(co_await asio::this_coro::executor);
    delay.expires_after(parts_.failure_delay);
    co_await delay.async_wait(asio::use_awaitable);
  }
  std::rethrow_exception(failure);
}

asio::awaitable<void> Authenticator::run_authentication(application::Request& request, std::string username,
                                                        std::string password, bool password_is_token,
                                                        std::optional<std::string> mfa_otp) {
  co_await pre_authenticate(request);
  const auto session = request.scope.session;
  const AuthOptions current = options();
  // Must be taken before the next line changes the user name, or a login as another user would
  // look like the same one in raises_rights.
  const Standing before = standing_of(*session);
  session->set_username(kelm::utils::to_lower(username));
  session->password = password;
  const bool is_token = password_is_token || auth_token_re().matches(password);
  log().info("Start authentication of client {}", session->client_addr());
  if (password.empty()) throw KelmServiceAuthenticationError("No password specified");

  const std::string& name = session->username();
  // Anything that looks like a host goes to the host login, as does an empty name, which a login
  // by host key alone may have. A token goes to the user login in any case, so a token without a
  // name can still find its user.
  if (!is_token && (name.empty() || name.starts_with(kHostIdMarker) || name.starts_with(kHardwareAddressMarker) ||
                    name.starts_with(kSystemUuidMarker) || host_id_re().matches(name) ||
                    hardware_address_re().matches(name))) {
    co_await authenticate_host(request, current, before);
    co_await post_authenticate(request);
    co_return;
  }
  if (!mfa_otp) {
    // A code passed by the caller wins; the header is only a fallback.
    if (auto header = request.headers.get(kMfaOtpHeader)) mfa_otp = std::string(*header);
  }
  // The order is fixed: post_user_authenticate reads the name, groups and admin flag that this
  // step sets, and post_authenticate refuses a session that is not yet authenticated.
  co_await authenticate_user(request, current, before, is_token, std::move(mfa_otp));
  co_await post_user_authenticate(request);
  co_await post_authenticate(request);
}

asio::awaitable<void> Authenticator::authenticate_host(application::Request& request, const AuthOptions& options,
                                                       const Standing& before) {
  HostInput input{request.scope.session->username(), request.scope.session->password.value_or(""),
                  request.scope.session->user_agent(), request.scope.session->client_addr(),
                  get_peer_cert_common_name(request)};
  const BackendCall& call = backend_call();
  // Captures copies, so the work in the pool thread does not depend on the request or its session.
  auto work = [call, options, input]() { return login_host(call, options, input); };
  const auto executor = co_await pool();
  const HostLogin login = co_await kelm::async::run_blocking(executor, std::move(work));

  // Named, not a temporary of the co_await expression (g++ 12 destroys such temporaries twice).
  const Standing after{true, login.host_id, is_server_type(login.host_type), false};
  co_await renew_if_raised(request, before, after);
  // Fetched after the renewal, which may have replaced the session in the request.
  const auto session = request.scope.session;

  for (AuthenticationMethod method : login.methods) session->add_auth_methods({method});
  session->set_host_id(login.host_id);
  session->set_host_type(login.host_type);
  session->set_authenticated(true);
  session->set_is_read_only(false);
  session->set_is_admin(is_server_type(login.host_type));
  // They differ when the host came by hardware address, UUID or key alone. The response header
  // then tells the client the id under which it is known.
  if (session->username() != login.host_id) {
    session->set_username(login.host_id);
    if (!request.scope.response_headers) request.scope.response_headers.emplace();
    request.scope.response_headers->set(std::string(kNewHostIdHeader), login.host_id);
  }
  if (is_server_type(login.host_type) && parts_.sessions != nullptr) {
    parts_.sessions->depot_addresses[session->client_addr()] = session::unix_now();
  }
}

asio::awaitable<void> Authenticator::authenticate_user(application::Request& request, const AuthOptions& options,
                                                       const Standing& before, bool is_token,
                                                       std::optional<std::string> mfa_otp) {
  // The clock gives milliseconds, TOTP needs seconds.
  UserInput input{request.scope.session->username(), request.scope.session->password.value_or(""), is_token,
                  std::move(mfa_otp), get_peer_cert_common_name(request), parts_.clock() / 1000};
  const BackendCall& call = backend_call();
  auto module_factory = parts_.auth_module;
  // Shared with the pool threads while remembered_session uses it on the loop, so the store must
  // bear use from several threads, and the Authenticator must outlive the work.
  VerifiedCredentials* verified = &verified_;
  auto work = [call, options, module_factory, input, verified]() {
    return login_user(call, options, module_factory, input, verified);
  };
  const auto executor = co_await pool();
  // The hash is computed in the pool, a few at a time: the logins beyond them wait here, holding
  // neither a thread nor the hash's memory.
  co_await verifications_->acquire();
  std::optional<UserLogin> outcome;
  {
    // Takes over the place acquired above and returns it at the end of the block, also when the
    // login throws. The result lives outside the block so that the place is free again before the
    // session is renewed.
    kelm::async::AsyncSemaphoreGuard place(*verifications_);
    outcome.emplace(co_await kelm::async::run_blocking(executor, std::move(work)));
  }
  const UserLogin& login = *outcome;

  // An option left empty makes nobody an admin; the same holds for read only below. A user in both
  // groups gets both flags.
  const bool admin = !options.admin_group.empty() && login.groups.contains(options.admin_group);
  const bool read_only = !options.read_only_group.empty() && login.groups.contains(options.read_only_group);
  const Standing after{true, login.username, admin, read_only};
  co_await renew_if_raised(request, before, after);
  const auto session = request.scope.session;

  session->set_username(login.username);
  for (AuthenticationMethod method : login.methods) session->add_auth_methods({method});
  session->set_user_groups(login.groups);
  session->set_authenticated(true);
  session->set_is_admin(admin);
  session->set_is_read_only(read_only);
  log().info("User {} authenticated, groups: {}, admin: {}, read only: {}", kelm::types::quote(login.username),
             fmt::join(login.groups, ", "), session->is_admin(), session->is_read_only());
}

// Records the login in the user object and creates one for a user who came through the system
// module and is not in the database yet. The object is read afresh, with what login_user may just
// have written, and the session's values are copied before the work goes to the pool.
asio::awaitable<void> Authenticator::post_user_authenticate(application::Request& request) {
  const auto session = request.scope.session;
  const BackendCall& call = backend_call();
  const std::string username = session->username();
  const std::set<std::string> groups = session->user_groups();
  const bool admin = session->is_admin();
  auto work = [call, username, groups, admin]() {
    const std::string now = kelm::utils::utc_timestamp();
    List users;
    if (const auto exact = exact_filter_value(username)) {
      users = exact_matches(objects_of(call("user_getObjects", {}, Map{{"id", *exact}})), "id", *exact, true);
    }
    if (!users.empty()) {
      Map user = users.front().as_map();
      user.insert_or_assign("lastLogin", now);
      (void)call("user_updateObject", List{Value(user)}, {});
    } else {
      (void)call("user_insertObject", List{Value(Map{{"type", "User"}, {"id", username}, {"created", now},
                                                     {"lastLogin", now}})},
                 {});
    }
    if (admin) create_user_roles(call, username, groups);
  };
  const auto executor = co_await pool();
  co_await kelm::async::run_blocking(executor, std::move(work));
}

asio::awaitable<void> Authenticator::post_authenticate(application::Request& request) {
  const auto session = request.scope.session;
  if (!session || session->username().empty() || !session->authenticated()) {
    throw KelmServicePermissionError("Not authenticated");
  }
  const AuthOptions current = options();
  // Without configured networks an admin may log in from anywhere, and no admin network method is
  // noted.
  if (session->is_admin() && !current.guards.admin_networks.empty()) {
    const std::string address = session->client_addr();
    const std::vector<std::string> networks = current.guards.admin_networks;
    auto decision = [address, networks]() { return admin_network_allowed(address, networks); };
    const auto executor = co_await pool();
    const bool allowed = co_await kelm::async::run_blocking(executor, std::move(decision));
    if (allowed) {
      session->add_auth_methods({AuthenticationMethod::ADMIN_NETWORKS});
    } else {
      // The name is copied before the login is undone, as the refusal still needs it. Undoing it
      // first leaves no authenticated session behind.
      const std::string username = session->username();
      session->reset_authentication();
      refuse_admin_network(username, address);
    }
  }
  if (parts_.sessions != nullptr) {
    try {
      co_await parts_.sessions->admit_authenticated(*session);
    } catch (...) {
      // Refused at the address's limit: the session must not stay logged in in the cache.
      session->reset_authentication();
      throw;
    }
    // Comes after the admission, so a session refused at the limit is not stored as logged in.
    co_await parts_.sessions->store(session, true);
  }
  log().debug("Client {} authenticated, username: {}", session->client_addr(), session->username());
}

}  // namespace vozarerid::auth
