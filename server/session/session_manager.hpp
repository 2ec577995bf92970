#pragma once
// The session store: one `SessionManager` per worker process keeps the sessions it has served in
// a cache (session id to session) and shares them with the other workers through Redis, one hash
// "<prefix>:session:<id>" per session, with the ids of each client address in the set
// "<prefix>:address_to_session:<address key>".
//
// A cached session is current while its "version" field in Redis equals its own. With
// `cache_versions` the stored versions are kept in the worker too, and Redis tells the worker of
// every write to a session hash (redis/client_cache.hpp): a request with an unchanged session then
// costs no round trip, and a session changed or deleted by another worker is read anew on the next
// request. While that tracking is down (and without it) a request with a cached session costs one
// HGET, sent in one write with the HGETs of the worker's other requests of the moment. Workers
// never lock a session: a store writes the fields that this worker changed
// together with a new version, so stores of two workers merge field by field, and an expired
// session is deleted only by the worker whose version is still the stored one.
//
// The manager, its cache and `depot_addresses` are used on the worker's event-loop thread only;
// the manager takes its Redis client on the loop it is first used on and stays with that loop.
// Redis errors of stores, deletions and counts propagate to the caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/config/option_values.hpp"
#include "server/redis/redis_access.hpp"
#include "server/session/kelm_session.hpp"

namespace kelm::async {
class BackgroundTask;
}

namespace vozarerid::redis {
class ClientCache;
class Command;
class CommandBatch;
}

namespace vozarerid::session {

// The options that the store reads, taken anew for each new session.
struct SessionOptions {
  // session-lifetime
  std::int64_t session_lifetime = kDefaultSessionLifetime;
  // max-session-per-ip; 0: no limit.
  std::int64_t max_session_per_ip = 30;
  // max-sessions-excludes: addresses without limit, compared as texts.
  std::vector<std::string> max_sessions_excludes = {"127.0.0.1", "::1"};
  // development option "delay-get-session"
  bool delay_get_session = false;

  // From the daemon's option values.
  static SessionOptions from_options(const config::OptionValues& options);
};

struct SessionManagerSettings {
  // Time between two passes of the manager task, and the step in which it watches for `stop`.
  std::chrono::milliseconds pass_interval{5000};
  std::chrono::milliseconds stop_check_step{1000};
  // Life of a session hash after its last store.
  int hash_expiry = kSessionHashExpiry;
  // How recently a message-bus connection must have used a session for its cookie to lose Max-Age.
  int messagebus_in_use_timeout = MESSAGEBUS_IN_USE_TIMEOUT;
  // The Redis holding the sessions; required.
  std::optional<redis::RedisAccess> redis;
  // The options in force (they change with a reload); required.
  std::function<SessionOptions()> options;
  // Makes a session the current request's session (the request context lives above this
  // library); unset: nothing is published.
  std::function<void(const std::shared_ptr<KELMSession>&)> publish = {};
  // Keeps the stored versions in the worker, current through Redis's key tracking. Its tracking
  // connection is a task of the manager's loop from the first Redis use until `stop`.
  bool cache_versions = false;
  // Further key prefixes (whole keys of `redis`, such as "<prefix>:stats:client:blocked:") that
  // the cache of `cache_versions` tracks, so that its users may keep values under them.
  std::vector<std::string> tracked_prefixes = {};
  // Pause before the tracking connection is made again after a loss.
  std::chrono::milliseconds tracking_retry_interval{2000};
};

class SessionManager {
 public:
  // std::invalid_argument when `redis` or `options` is missing.
  explicit SessionManager(SessionManagerSettings settings);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The cache: session id to session.
  std::unordered_map<std::string, std::shared_ptr<KELMSession>> sessions;
  // Client address to the fractional Unix time at which a configuration or depot server last
  // authenticated from it; host authentication writes it. Lifts the per-address limit.
  std::unordered_map<std::string, double> depot_addresses;

  // Empties the cache and clears the stop flag (application start-up).
  void reset();
  // Sets the stop flag and ends the version tracking; with `wait`, returns once a running manager
  // task, the tracking task and the stores started without waiting have ended.
  boost::asio::awaitable<void> stop(bool wait = false);
  // Passes over the cache every pass interval until `stop`: drops pending sessions (`pending`)
  // unstored, deletes expired sessions that are still this worker's, drops deleted ones, stores
  // changes (idle-time changes of authenticated sessions at most every min(max_age / 2, 4) s,
  // none of unauthenticated ones). Errors of a pass are logged and the next pass goes on.
  boost::asio::awaitable<void> manager_task();
  // One pass of the manager task.
  boost::asio::awaitable<void> manager_pass();

  // The request's session: the cached or stored session of `session_id` while it is valid, else
  // a new one for `client_addr` (kelm::exceptions::HttpError 403 beyond the per-address limit).
  // With `create_new` false a missing session fails with KelmServiceAuthenticationError
  // "Session not found". std::runtime_error "Shutting down" after `stop`. The session is
  // published as the request's session.
  boost::asio::awaitable<std::shared_ptr<KELMSession>> get_session(std::string client_addr,
                                                                    const HeaderFields* headers = nullptr,
                                                                    std::optional<std::string> session_id = std::nullopt,
                                                                    bool create_new = true);

  // ---- A session's life in Redis ----
  // Loads the session of its id, or starts a new one when it has none or its stored one is gone
  // or expired; then marks it used.
  boost::asio::awaitable<void> init(KELMSession& session);
  // Reads the whole hash into the session; false when there is none or it cannot be read.
  boost::asio::awaitable<bool> load(KELMSession& session);
  // True when the stored version is the session's own or the changed hash loaded; false when the
  // session is no longer stored.
  boost::asio::awaitable<bool> refresh(KELMSession& session);
  boost::asio::awaitable<bool> is_stored(const KELMSession& session);
  boost::asio::awaitable<std::optional<std::string>> get_version_from_redis(const KELMSession& session);
  // Writes the session with a new version in one pipeline (its changed fields only with
  // `modifications_only` while the hash exists); nothing for a deleted, expired or unstored
  // (not persistent, no id) session. Without `wait` the store runs as a background task
  // (common/async/background_tasks.hpp); the manager must outlive it: `stop(true)` waits for it.
  boost::asio::awaitable<void> store(std::shared_ptr<KELMSession> session, bool wait = true,
                                     bool modifications_only = false);
  // Deletes the hash and the id from its address set in one transaction; marks it deleted.
  boost::asio::awaitable<void> delete_session(KELMSession& session);

  // The live authenticated sessions of an address, the one of `own_id` left out; ids whose hash
  // is gone or expired leave the set. Sessions that never authenticated do not count.
  boost::asio::awaitable<std::int64_t> count_address_sessions(const std::string& client_addr,
                                                              std::optional<std::string> own_id = std::nullopt);
  // Before a session is stored as authenticated: kelm::exceptions::HttpError 403 (the text of a
  // refused new session) when its address has its limit of authenticated sessions already, this
  // one not counted. Sessions are created without being counted, so the limit holds here.
  boost::asio::awaitable<void> admit_authenticated(const KELMSession& session);
  // A copy of the session under a new id and version, for a login that raises its rights: the
  // copy takes the old one's place in the cache and as the request's published session, the old
  // id leaves Redis and its address set, and the old object is marked deleted (answers that still
  // hold it send its cookie with Max-Age=0). A session id that someone planted before the login
  // thereby never becomes a logged-in one.
  boost::asio::awaitable<std::shared_ptr<KELMSession>> renew_id(const std::shared_ptr<KELMSession>& session);

  // Never stored and not authenticated: made for one request and kept by nobody. The manager task
  // drops such sessions at its next pass without storing them, so an anonymous request leaves
  // nothing behind for longer than one pass.
  static bool pending(const KELMSession& session) { return session.last_stored == 0 && !session.authenticated(); }

  const SessionManagerSettings& settings() const { return settings_; }
  // The kept versions with `cache_versions`, once the manager has used Redis; else null.
  const redis::ClientCache* version_cache() const { return versions_.get(); }
  // The same cache for the keys under `tracked_prefixes`; valid until the next suspension.
  redis::ClientCache* tracked_keys() { return versions_.get(); }
  // Version checks that went to Redis.
  std::uint64_t version_reads() const { return version_reads_count_; }

 private:
  boost::asio::awaitable<redis::AsyncRedisClient*> client();
  boost::asio::awaitable<void> init_new_session(KELMSession& session, const SessionOptions& options);
  // max-session-per-ip for the address; 0 (no limit) for an excluded address or one a depot or
  // configuration server authenticated from within the session lifetime (older entries go).
  std::int64_t address_limit(const std::string& address, const SessionOptions& options, double now);
  boost::asio::awaitable<void> check_address_limit(const KELMSession& session, const SessionOptions& options,
                                                   std::optional<std::string> own_id);
  boost::asio::awaitable<void> write(KELMSession& session, bool modifications_only);
  // A store of the manager's pass; `idle_only`: only the idle time changed, and a session gone
  // from Redis is not written again.
  struct DueStore {
    std::shared_ptr<KELMSession> session;
    bool idle_only = false;
  };
  // Writes the due sessions of a pass with one round trip for all of them.
  boost::asio::awaitable<void> store_due(std::vector<DueStore> due);
  // Not deleted, expired or unstored, and with `modifications_only` changed.
  bool storable(const KELMSession& session, bool modifications_only) const;
  // Gives the session a new version and adds the commands that store it (its changed fields only
  // with `changed_only`).
  void add_store_commands(KELMSession& session, bool changed_only, std::vector<redis::Command>& commands);
  SessionOptions options() const;
  void drop(const std::shared_ptr<KELMSession>& session);

  SessionManagerSettings settings_;
  redis::RedisAccess redis_;
  std::unique_ptr<redis::AsyncRedisClient> client_;
  // The version reads of concurrent requests go to Redis together.
  std::unique_ptr<redis::CommandBatch> version_reads_;
  std::uint64_t version_reads_count_ = 0;
  std::unique_ptr<redis::ClientCache> versions_;
  std::shared_ptr<kelm::async::BackgroundTask> tracking_task_;
  bool stopping_ = false;
  bool task_running_ = false;
  // Stores started without waiting, still running.
  std::shared_ptr<std::size_t> background_stores_ = std::make_shared<std::size_t>(0);
};

// "<prefix>:address_to_session:<address key>", the prefix being the one of `redis`.
std::string address_sessions_key(const redis::RedisAccess& redis, std::string_view client_addr);
// A new session id: a random UUID4 without hyphens.
std::string new_session_id();

}  // namespace vozarerid::session
