#pragma once
// The guards around every login: allowed networks for every request, administration networks
// for administrators, the block of a client address after too many failed logins (shared by all
// workers through Redis) and the allowed user agents and console versions. A refusal is a
// KelmServiceConnectionRefusedError with its message; none of them counts as a failed login.
//
// The network decisions are cached once per process under a lock (pool threads share them); a
// decision may resolve domain names, so the callers run it in the thread pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/redis/redis_access.hpp"
#include "server/session/kelm_session.hpp"

namespace vozarerid::config {
class OptionValues;
}
namespace vozarerid::redis {
class AsyncRedisClient;
class ClientCache;
}

namespace vozarerid::auth {

// Milliseconds since the epoch by the system clock: the clock of the guards and logins unless a
// test injects one.
std::int64_t system_now_ms();

// The options the guards read.
struct GuardOptions {
  std::vector<std::string> networks;
  std::vector<std::string> admin_networks;
  std::vector<std::string> allowed_user_agents;
  std::string min_vestrel_version = "4.3.2.18";
  std::int64_t max_auth_failures = 10;
  std::int64_t auth_failures_interval = 120;
  std::int64_t client_block_time = 120;

  static GuardOptions from_options(const config::OptionValues& options);
};

// Whether `address` lies in one of the networks or single addresses of the list, or is one of
// the addresses a domain entry resolves to (an IPv4-mapped IPv6 address counts as its IPv4
// address). Cached: at most 128 decisions, the least recently used dropped first, all of them
// forgotten on the first call 900 s after the last clearing. Blocks on name resolution.
bool ip_address_in_networks_or_domains(std::string_view address, const std::vector<std::string>& networks_or_domains);
// Empties the cache (worker reload).
void clear_network_cache();

// "Host '<address>' is not allowed to connect" unless `networks` is empty or holds the address.
// Blocking.
void check_network(std::string_view client_addr, const std::vector<std::string>& networks);
// Whether an administrator session may stay: true without admin-networks or for a non-admin
// session; blocking, so that the caller applies the outcome on the session's own thread.
bool admin_network_allowed(std::string_view client_addr, const std::vector<std::string>& admin_networks);
// The refusal of an administrator outside the administration networks.
[[noreturn]] void refuse_admin_network(std::string_view username, std::string_view client_addr);

// "User-Agent '<agent>' is not allowed to connect" and "Vestrel <version> is not allowed to
// connect (min-vestrel-version: <minimum>)"; an empty user agent passes.
void check_user_agent(std::string_view user_agent, const std::vector<std::string>& allowed_user_agents,
                      std::string_view min_vestrel_version);

// Whether a console version is at least `minimum`: dotted release numbers compared part by part
// as numbers, a pre-release below its release. None when either is no such version.
std::optional<bool> version_at_least(std::string_view version, std::string_view minimum);

// "<prefix>:stats:client:blocked:", the beginning of every block key of `redis`.
std::string blocked_keys_prefix(const redis::RedisAccess& redis);

// The failed-login counter and the block of an address, in Redis: "stats:client:failed_auth:
// <address key>" (a time series of value 1 per failure, kept 24 h; failures of one millisecond
// are summed into one sample, so readers sum the values) and "stats:client:blocked:<address key>"
// (present while blocked). Used on the worker's event loop.
class FailedLogins {
 public:
  // Milliseconds since the epoch; injectable so that tests control the counted interval.
  using Clock = std::function<std::int64_t()>;
  // With a clock, the failure samples carry its time too (else the Redis server's).
  explicit FailedLogins(redis::RedisAccess redis, Clock now_ms = {});

  // Refuses with "Client '<address>' is blocked" while the address is blocked, and blocks it for
  // `client_block_time` when the failures in the last bucket of the interval reach the limit.
  boost::asio::awaitable<void> check_blocked(std::string address, const GuardOptions& options) const;
  // Refuses the same while the address is blocked, without counting its failures: for calls whose
  // secret was verified already, which a count could not block before the next login does.
  // With `kept`, a cache that tracks the keys under `blocked_keys_prefix`, an address found
  // unblocked is answered from it until Redis reports a write of its key.
  boost::asio::awaitable<void> check_not_blocked(std::string address, redis::ClientCache* kept = nullptr) const;
  // Records one failed login of the address. A Redis error is logged, not raised: the caller is
  // answering a refusal, which must not turn into a failure of the service.
  boost::asio::awaitable<void> post_failed_authenticate(std::string address) const;

  // Takes a place for one login attempt of the address before its secret is verified: the place
  // is counted in "stats:client:auth_attempts:<address key>" by one atomic increment, and the
  // failures of the interval together with the attempts in flight never pass
  // `max_auth_failures`, so parallel attempts cannot all be verified before the block. An
  // attempt that finds no room waits (polling) until one ends, at most `kAttemptWait`; the
  // refusals are those of `check_blocked`. Every place taken is given back with `end_attempt`,
  // after a failure has been recorded.
  boost::asio::awaitable<void> begin_attempt(std::string address, const GuardOptions& options) const;
  boost::asio::awaitable<void> end_attempt(std::string address) const;
  static constexpr std::chrono::seconds kAttemptWait{10};

  std::string failed_auth_key(std::string_view address) const;
  std::string blocked_key(std::string_view address) const;
  std::string attempts_key(std::string_view address) const;

 private:
  redis::RedisAccess redis_;
  Clock now_ms_;
  bool injected_clock_ = false;

  // The failures of the address in the last bucket of the interval; blocks the address (and
  // refuses) once they reach the limit, refuses while it is blocked.
  boost::asio::awaitable<std::int64_t> failures_below_limit(redis::AsyncRedisClient& client, const std::string& address,
                                                            const GuardOptions& options) const;
};

}  // namespace vozarerid::auth
