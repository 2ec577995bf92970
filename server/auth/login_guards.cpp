/*
 * Decides whether a login may go ahead, from the client's address, its user agent and its recent
 * failures, and refuses by throwing KelmServiceConnectionRefusedError. The network and user agent
 * checks are ordinary functions, and the address decisions go through one process-wide cache
 * behind a mutex. The failure guard is a set of coroutines over three Redis keys per address: a
 * series of failures, a block and a count of attempts in flight. A login takes a place with
 * begin_attempt, verifies its secret, records a failure if there was one and only then calls
 * end_attempt, because admission adds recorded failures to places taken.
 */
#include "server/auth/login_guards.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/types/ip_address.hpp"
#include "common/utils/random.hpp"
#include "common/utils/text.hpp"
#include "server/config/option_values.hpp"
#include "server/redis/client.hpp"
#include "server/redis/client_cache.hpp"
#include "server/redis/ip_key.hpp"
#include "server/redis/time_series.hpp"

namespace vozarerid::auth {
namespace {

namespace asio = boost::asio;
using kelm::exceptions::KelmServiceConnectionRefusedError;

kelm::logging::KELMLogger& guards_log() { return kelm::logging::get_logger("vozarerid.auth"); }

constexpr std::size_t kNetworkCacheSize = 128;
constexpr auto kNetworkCacheLifetime = std::chrono::seconds(900);
// In milliseconds, 24 hours. An auth_failures_interval longer than this would still count only the
// failures that retention has left.
constexpr std::int64_t kFailedAuthRetention = 86400000;
// The places of attempts that a worker took and never gave back (it ended) lapse after this.
constexpr std::int64_t kAttemptLifetimeMs = 60000;
constexpr std::chrono::milliseconds kAttemptPoll{25};

// The process's network decisions: (address, entry list) to allowed, least recently used last.
class NetworkCache {
 public:
  std::optional<bool> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    expire();
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    // Splicing moves the node without invalidating iterators, so the one stored in index_ stays
    // good while the entry becomes the most recent.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }
  void put(const std::string& key, bool allowed) {
    std::lock_guard lock(mutex_);
    // Two threads that miss on the same key both decide and both put. The second lands here and
    // overwrites, which keeps one list node per key.
    if (const auto found = index_.find(key); found != index_.end()) {
      found->second->second = allowed;
      order_.splice(order_.begin(), order_, found->second);
      return;
    }
    order_.emplace_front(key, allowed);
    index_[key] = order_.begin();
    // Checked after the insertion, so the 129th entry pushes out the one at the back. The index
    // entry goes first, because its key is read from the node that pop_back destroys.
    if (order_.size() > kNetworkCacheSize) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  void clear() {
    std::lock_guard lock(mutex_);
    clear_locked();
  }

 private:
  // The age belongs to the whole cache, not to an entry: a decision stored 899 s after the last
  // clearing lives about one second more. Only get checks it, under the lock it already holds.
  void expire() {
    if (std::chrono::steady_clock::now() - cleared_ >= kNetworkCacheLifetime) clear_locked();
  }
  // The caller must hold mutex_. It is not recursive, so expire has to come here rather than to
  // clear, which would lock it again.
  void clear_locked() {
    order_.clear();
    index_.clear();
    cleared_ = std::chrono::steady_clock::now();
  }

  // Guards the three fields below. Even a lookup changes them, by reordering or expiring, so
  // readers need the full lock too.
  std::mutex mutex_;
  std::list<std::pair<std::string, bool>> order_;
  // Holds iterators into order_, so a node and its index entry must be removed together or the
  // index would point at freed memory.
  std::unordered_map<std::string, std::list<std::pair<std::string, bool>>::iterator> index_;
  std::chrono::steady_clock::time_point cleared_ = std::chrono::steady_clock::now();
};

NetworkCache& network_cache() {
  static NetworkCache cache;
  return cache;
}

// The addresses a domain name resolves to; a warning and none when it does not resolve.
std::vector<kelm::types::IpAddress> resolve(const std::string& name) {
  std::vector<kelm::types::IpAddress> addresses;
  // Both address families are asked for, and fixing the socket type avoids getting the same
  // address once per type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &result);
  if (rc != 0) {
    guards_log().warning("Failed to resolve domain name '{}': {}", name, ::gai_strerror(rc));
    return addresses;
  }
  for (addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    char text[NI_MAXHOST] = {};
    // NI_NUMERICHOST gives the address as digits, without a reverse lookup. An entry that cannot
    // be written out is skipped and the rest still count.
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    // Reduced to the IPv4 form where mapped, as the client address is before decide, so that both
    // sides compare in the same form.
    if (auto address = kelm::types::try_parse_ip_address(text)) addresses.push_back(address->unmapped());
  }
  ::freeaddrinfo(result);
  return addresses;
}

// Tries the entries in order and stops at the first match, so names listed after a matching
// network are not resolved. An empty list matches nothing; callers for whom it means no
// restriction test for that first.
bool decide(const kelm::types::IpAddress& address, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    std::optional<kelm::types::IpNetwork> network;
    // A ValueError only means that the entry is not a network, which leaves `network` empty and
    // sends the entry on to name resolution.
    try {
      network = kelm::types::parse_ip_network(entry, false);
    } catch (const kelm::exceptions::ValueError&) {
    }
    if (network) {
      if (network->contains(address)) return true;
      continue;
    }
    for (const auto& resolved : resolve(entry)) {
      // The second test looks at family and bytes alone, so addresses that differ only in some
      // other field still match.
      if (resolved == address || (resolved.is_v4() == address.is_v4() && resolved.bytes == address.bytes)) return true;
    }
  }
  return false;
}

// A console version: release numbers, then an optional pre-release rank (lower first) and number.
struct ConsoleVersion {
  std::vector<std::int64_t> release;
  // 0 alpha/dev, 1 beta, 2 release candidate, 3 the release itself.
  int stage = 3;
  // Stays 0 when no number follows the stage, so "4.3rc" and "4.3rc0" compare as equal.
  std::int64_t stage_number = 0;
};

// Reads the whole text or returns nothing. For "4.3.2-rc.2" the loop collects 4, 3 and 2, the dash
// is skipped, "rc" gives stage 2, and the digits after the optional dot give stage_number 2.
std::optional<ConsoleVersion> parse_console_version(std::string_view text) {
  ConsoleVersion version;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    // At most 18 digits are taken, which always fit in 64 bits. A 19th digit is left unread and
    // makes the parse fail further down, since it is neither a separator nor a stage word.
    std::int64_t number = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 18) number = number * 10 + (text[i++] - '0');
    if (i == start) return std::nullopt;
    version.release.push_back(number);
    // A dot is consumed here only if a digit follows. In "4.3.dev2" the second dot is left for the
    // separator step below.
    if (i < text.size() && text[i] == '.' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      ++i;
      continue;
    }
    break;
  }
  if (i == text.size()) return version;
  // One separator at most is skipped. A text that ends after it, such as "4.3-", has an empty word
  // and is rejected.
  if (text[i] == '-' || text[i] == '.' || text[i] == '_') ++i;
  std::size_t word_end = i;
  while (word_end < text.size() && std::isalpha(static_cast<unsigned char>(text[word_end]))) ++word_end;
  const std::string word = kelm::utils::to_lower(text.substr(i, word_end - i));
  if (word == "a" || word == "alpha" || word == "dev") {
    version.stage = 0;
  } else if (word == "b" || word == "beta") {
    version.stage = 1;
  } else if (word == "rc" || word == "c" || word == "pre" || word == "preview") {
    version.stage = 2;
  } else {
    return std::nullopt;
  }
  i = word_end;
  if (i < text.size() && text[i] == '.') ++i;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits < 18) {
    version.stage_number = version.stage_number * 10 + (text[i++] - '0');
  }
  // Leftover characters reject the version, as in "4.3rc1x".
  if (i != text.size()) return std::nullopt;
  return version;
}

}  // namespace

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

GuardOptions GuardOptions::from_options(const config::OptionValues& config) {
  GuardOptions options;
  options.networks = config.get_string_list("networks");
  options.admin_networks = config.get_string_list("admin_networks");
  options.allowed_user_agents = config.get_string_list("allowed_user_agents");
  // An unset option becomes the empty string, replacing the struct's default, and check_user_agent
  // then skips the version check.
  options.min_vestrel_version = config.get_optional_string("min_vestrel_version").value_or("");
  options.max_auth_failures = config.get_int("max_auth_failures");
  options.auth_failures_interval = config.get_int("auth_failures_interval");
  options.client_block_time = config.get_int("client_block_time");
  return options;
}

bool ip_address_in_networks_or_domains(std::string_view address, const std::vector<std::string>& networks_or_domains) {
  // The key is the address followed by each entry on its own line, so network and admin lists
  // share the cache without mixing. The same entries in another order make a separate key.
  std::string key(address);
  for (const std::string& entry : networks_or_domains) {
    key += '\n';
    key += entry;
  }
  // The lock is not held between this lookup and the put below, so a slow name resolution does not
  // stall other threads' lookups.
  if (auto cached = network_cache().get(key)) return *cached;
  const auto parsed = kelm::types::try_parse_ip_address(address);
  // An address that does not parse is refused, and that is cached like any other decision. So is a
  // refusal caused by a name that failed to resolve, until the cache is cleared or the entry drops
  // out.
  const bool allowed = parsed && decide(parsed->unmapped(), networks_or_domains);
  network_cache().put(key, allowed);
  return allowed;
}

void clear_network_cache() { network_cache().clear(); }

void check_network(std::string_view client_addr, const std::vector<std::string>& networks) {
  if (networks.empty() || ip_address_in_networks_or_domains(client_addr, networks)) return;
  throw KelmServiceConnectionRefusedError(fmt::format("Host '{}' is not allowed to connect", client_addr));
}

// Looks only at the address and the list. Whether the session belongs to an administrator is for
// the caller to know.
bool admin_network_allowed(std::string_view client_addr, const std::vector<std::string>& admin_networks) {
  return admin_networks.empty() || ip_address_in_networks_or_domains(client_addr, admin_networks);
}

void refuse_admin_network(std::string_view username, std::string_view client_addr) {
  throw KelmServiceConnectionRefusedError(
      fmt::format("Admin user '{}' is not allowed to connect from '{}'", username, client_addr));
}

std::optional<bool> version_at_least(std::string_view version, std::string_view minimum) {
  const auto have = parse_console_version(version);
  const auto need = parse_console_version(minimum);
  if (!have || !need) return std::nullopt;
  // Missing parts count as zero, so "4.3" equals "4.3.0", and "4.10" is above "4.9" because 10 >
  // 9.
  const std::size_t parts = std::max(have->release.size(), need->release.size());
  for (std::size_t i = 0; i < parts; ++i) {
    const std::int64_t a = i < have->release.size() ? have->release[i] : 0;
    const std::int64_t b = i < need->release.size() ? need->release[i] : 0;
    if (a != b) return a > b;
  }
  // Reached only with equal release numbers. "4.3rc1" against a minimum of "4.3" compares stage 2
  // with 3 and is too old.
  if (have->stage != need->stage) return have->stage > need->stage;
  return have->stage_number >= need->stage_number;
}

void check_user_agent(std::string_view user_agent, const std::vector<std::string>& allowed_user_agents,
                      std::string_view min_vestrel_version) {
  if (user_agent.empty()) return;
  // A case-sensitive substring match; one hit is enough. Passing it does not exempt a console from
  // the version check below.
  if (!allowed_user_agents.empty() &&
      std::none_of(allowed_user_agents.begin(), allowed_user_agents.end(),
                   [&](const std::string& allowed) { return user_agent.find(allowed) != std::string_view::npos; })) {
    throw KelmServiceConnectionRefusedError(fmt::format("User-Agent '{}' is not allowed to connect", user_agent));
  }
  if (min_vestrel_version.empty()) return;
  if (kelm::utils::to_lower(user_agent).find("kelm vestrel") == std::string::npos) return;
  std::string_view word = user_agent;
  while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
  if (const std::size_t blank = word.rfind(' '); blank != std::string_view::npos) word = word.substr(blank + 1);
  const auto recent = version_at_least(word, min_vestrel_version);
  // A version that cannot be read is refused like an old one, but the message then shows the whole
  // user agent. An unreadable minimum refuses every console the same way.
  if (!recent || !*recent) {
    throw KelmServiceConnectionRefusedError(fmt::format("Vestrel {} is not allowed to connect (min-vestrel-version: {})",
                                                        recent ? word : user_agent, min_vestrel_version));
  }
}

// The parameter is copied into now_ms_, not moved, because injected_clock_ tests it afterwards.
FailedLogins::FailedLogins(redis::RedisAccess redis, Clock now_ms)
    : redis_(std::move(redis)),
      now_ms_(now_ms ? now_ms : Clock(&system_now_ms)), injected_clock_(static_cast<bool>(now_ms)) {}

std::string FailedLogins::failed_auth_key(std::string_view address) const {
  return redis_.key("stats:client:failed_auth:" + redis::ip_address_to_redis_key(address));
}

std::string blocked_keys_prefix(const redis::RedisAccess& redis) { return redis.key("stats:client:blocked:"); }

// Built on blocked_keys_prefix so that a cache tracking that prefix covers these keys; the two
// must not drift apart.
std::string FailedLogins::blocked_key(std::string_view address) const {
  return blocked_keys_prefix(redis_) + redis::ip_address_to_redis_key(address);
}

std::string FailedLogins::attempts_key(std::string_view address) const {
  return redis_.key("stats:client:auth_attempts:" + redis::ip_address_to_redis_key(address));
}

asio::awaitable<std::int64_t> FailedLogins::failures_below_limit(redis::AsyncRedisClient& client,
                                                                const std::string& address,
                                                                const GuardOptions& options) const {
  const std::string blocked = blocked_key(address);
  // The block is read before the failures, so a blocked address costs one command and its further
  // calls do not renew the block's expiry.
  const redis::Reply present = co_await client.command("GET", blocked);
  if (!present.is_nil()) {
    guards_log().info("Client '{}' is blocked", address);
    throw KelmServiceConnectionRefusedError(fmt::format("Client '{}' is blocked", address));
  }
  // The window ends at this worker's clock, while the samples normally carry the Redis server's
  // time, so the count relies on the two agreeing.
  const std::int64_t now = now_ms_();
  // Seconds to milliseconds: 120 becomes 120000. The same figure is the bucket width, raised to at
  // least 1 so that an interval of 0 does not ask for empty buckets.
  const std::int64_t interval = options.auth_failures_interval * 1000;
  // Summed, not counted: failures of one millisecond share one sample (see post_failed_authenticate).
  const auto buckets = co_await redis::time_series_range_sum(client, failed_auth_key(address), now - interval, now,
                                                             std::max<std::int64_t>(interval, 1));
  const std::int64_t failures = buckets && !buckets->empty() ? static_cast<std::int64_t>(buckets->back().value) : 0;
  if (failures >= options.max_auth_failures) {
    guards_log().warning("Blocking client '{}' for {:.2f} minutes", address,
                  static_cast<double>(options.client_block_time) / 60.0);
    // SETEX writes the key and its expiry in one command, so a block cannot be left without an
    // end. The value 1 has no meaning; readers test only for presence.
    co_await client.command("SETEX", blocked, options.client_block_time, 1);
    throw KelmServiceConnectionRefusedError(fmt::format("Client '{}' is blocked", address));
  }
  co_return failures;
}

// Wanted for its refusals, so the count is dropped. The address is taken by value to live in the
// coroutine across suspensions, but `options` is a reference and must outlive the await.
asio::awaitable<void> FailedLogins::check_blocked(std::string address, const GuardOptions& options) const {
  auto client = co_await redis_.async_client();
  (void)co_await failures_below_limit(client, address, options);
}

asio::awaitable<void> FailedLogins::check_not_blocked(std::string address, redis::ClientCache* kept) const {
  const std::string key = blocked_key(address);
  // Only the absence of a block is kept, and only while the cache tracks the keys with nothing
  // unread on its connection: Redis reports a block to it as it sets the key, so a block set by
  // any worker or administrator refuses the next call here. A present block is read every time,
  // so that it ends with its key's expiry.
  if (kept != nullptr && kept->find(key) != nullptr) co_return;
  redis::ClientCache::Fill fill;
  // Completed only after the GET found no block, since a blocked address throws first. Without a
  // cache the default-constructed fill is completed instead.
  if (kept != nullptr) fill = kept->begin_fill(key);
  auto client = co_await redis_.async_client();
  const redis::Reply present = co_await client.command("GET", key);
  if (!present.is_nil()) {
    guards_log().info("Client '{}' is blocked", address);
    throw KelmServiceConnectionRefusedError(fmt::format("Client '{}' is blocked", address));
  }
  fill.complete(std::string());
}

asio::awaitable<void> FailedLogins::begin_attempt(std::string address, const GuardOptions& options) const {
  auto client = co_await redis_.async_client();
  const std::string attempts = attempts_key(address);
  const auto deadline = std::chrono::steady_clock::now() + kAttemptWait;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // The place is taken first: of attempts that meet, each sees the others that came before it.
    std::vector<redis::Command> take;
    take.emplace_back("INCR", attempts);
    // The counter is shared by all attempts of the address, so each new one renews the lifetime
    // for the places already taken.
    take.emplace_back("PEXPIRE", attempts, kAttemptLifetimeMs);
    const auto taken = co_await client.call_all(std::move(take));
    // The reply to INCR, which includes this attempt's own place.
    const std::int64_t in_flight = taken.front().as_int();
    // The exception is kept rather than handled in the catch block, because co_await is not
    // allowed there and the place must be given back first.
    std::exception_ptr refusal;
    std::int64_t failures = 0;
    try {
      failures = co_await failures_below_limit(client, address, options);
    } catch (...) {
      refusal = std::current_exception();
    }
    // With a limit of 10 and 8 recorded failures, the first two attempts get 9 and 10 and go
    // ahead; a third gets 11 and has to wait.
    if (!refusal && failures + in_flight <= options.max_auth_failures) co_return;
    // Given back before waiting as well as before throwing, so waiting attempts do not hold room
    // from each other. A caller that gets an exception from the lines below therefore has no place
    // left to end.
    co_await end_attempt(address);
    if (refusal) std::rethrow_exception(refusal);
    // Tested after a try, so at least one is made, and the last one may finish somewhat past the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      guards_log().warning("Client '{}' has {} logins in flight beside {} failures, refused", address, in_flight, failures);
      throw KelmServiceConnectionRefusedError(fmt::format("Client '{}' is blocked", address));
    }
    // Spread, so that the waiting attempts do not keep meeting each other.
    const auto spread = static_cast<unsigned char>(kelm::utils::random_bytes(1).front()) % kAttemptPoll.count();
    // The spread is a random byte modulo 25, so a pause lasts 25 to 49 ms; a byte of 130 gives 5
    // and a pause of 30 ms.
    pause.expires_after(kAttemptPoll + std::chrono::milliseconds(spread));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Errors are logged rather than raised, so that begin_attempt can still throw the refusal it
// holds. Calling this before the failure is recorded would open a gap in which another attempt
// sees neither the place nor the failure.
asio::awaitable<void> FailedLogins::end_attempt(std::string address) const {
  try {
    auto client = co_await redis_.async_client();
    (void)co_await client.command("DECR", attempts_key(address));
  } catch (const std::exception& error) {
    // The place lapses with the key's expiry.
    guards_log().error("Failed to end a login attempt of client '{}': {}", address, error.what());
  }
}

// Adds the value 1 to the series that failures_below_limit sums. It does not set the block itself;
// that happens at the next check that finds the limit reached.
asio::awaitable<void> FailedLogins::post_failed_authenticate(std::string address) const {
  redis::TimeSeriesLabels labels{{"client_addr", address}};
  // Redis picks the time unless a test clock runs.
  const std::optional<std::int64_t> timestamp = injected_clock_ ? std::optional(now_ms_()) : std::nullopt;
  try {
    auto client = co_await redis_.async_client();
    // Failures of one address that meet in one millisecond (parallel attempts) add up in one
    // sample instead of being refused as duplicates, so every one of them counts.
    co_await redis::time_series_add(client, failed_auth_key(address), 1, timestamp, kFailedAuthRetention,
                                    std::move(labels), redis::TimeSeriesDuplicates::sum);
  } catch (const std::exception& error) {
    // The refusal that is being counted stands either way; the next block check meets the same
    // Redis and fails the attempt on its own.
    guards_log().error("Failed to record a failed login of client '{}': {}", address, error.what());
  }
}

}  // namespace vozarerid::auth
