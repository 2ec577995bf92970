/*
 * Keeps a worker's sessions in a local map and shares them with other workers through Redis
 * hashes. get_session() looks in the map, then in Redis, and hands out an existing session only
 * after its version was compared with the stored one; otherwise it creates a new session. Stores
 * put a new version into the hash, which tells other workers to reload their copy. manager_task()
 * runs passes that write recorded changes in batches and remove expired, deleted or unused
 * sessions. Sets of session ids per client address serve to limit logged-in sessions. Before the
 * manager is destroyed, stop(true) has to finish, since background stores still use it.
 */
#include "server/session/session_manager.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/async/background_tasks.hpp"
#include "common/async/sleep.hpp"
#include "common/exceptions/errors.hpp"
#include "common/exceptions/http_error.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/uuid4.hpp"
#include "server/redis/client.hpp"
#include "server/redis/client_cache.hpp"
#include "server/redis/command_batch.hpp"
#include "server/redis/ip_key.hpp"

namespace vozarerid::session {
namespace {

namespace asio = boost::asio;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& manager_log() { return kelm::logging::get_logger("vozarerid.session"); }

// Idle-time bookkeeping of an authenticated session is written at most this often: shorter than
// a pass, so that every pass writes it through and a killed worker loses only its last seconds.
constexpr std::int64_t kIdleStoreInterval = 4;

// Whatever is neither bytes nor text is taken as an integer; this fits serialize(), which gives
// booleans as 1 or 0.
void add_hash_value(redis::Command& command, const Value& value) {
  if (value.is_bytes()) {
    command.arg(value.as_bytes());
  } else if (value.is_string()) {
    command.arg(value.as_string());
  } else {
    command.arg(value.as_int());
  }
}

// A session id is a bearer credential: logs show only its first digits.
std::string loggable_session_id(const KELMSession& session) {
  return session.session_id ? fmt::format("{}...", session.session_id->substr(0, 8)) : std::string("None");
}

// An empty list also gives true, so the caller asks only after modified() has said that there are
// changes.
bool only_idle_changes(const std::vector<KELMSession::Field>& changes) {
  return std::all_of(changes.begin(), changes.end(), [](KELMSession::Field field) {
    return field == KELMSession::Field::last_used || field == KELMSession::Field::messagebus_last_used;
  });
}

}  // namespace

// Names the set of session ids that belong to one client address. Code that adds, removes or
// counts ids has to build the key here, or the limit would count a different set.
std::string address_sessions_key(const redis::RedisAccess& redis, std::string_view client_addr) {
  return fmt::format("{}:{}", redis.key("address_to_session"), redis::ip_address_to_redis_key(client_addr));
}

// A UUID has 36 characters, 4 of them hyphens, so the id is 32 hexadecimal digits.
std::string new_session_id() {
  std::string id = kelm::utils::new_uuid4();
  std::erase(id, '-');
  return id;
}

SessionOptions SessionOptions::from_options(const config::OptionValues& config) {
  SessionOptions options;
  options.session_lifetime = config.get_int("session_lifetime");
  options.max_session_per_ip = config.get_int("max_session_per_ip");
  options.max_sessions_excludes = config.get_string_list("max_sessions_excludes");
  const auto development = config.get_string_list("development_options");
  options.delay_get_session =
      std::find(development.begin(), development.end(), "delay-get-session") != development.end();
  return options;
}

namespace {

// Runs while the members are being initialized, so a missing Redis ends in a clear exception
// before the constructor dereferences the pointer.
const SessionManagerSettings& checked(const SessionManagerSettings& settings) {
  if (!settings.redis) throw std::invalid_argument("The session store needs the process's Redis");
  if (!settings.options) throw std::invalid_argument("The session store needs the session options");
  return settings;
}

}  // namespace

SessionManager::SessionManager(SessionManagerSettings settings)
    : settings_(checked(settings)), redis_(*settings_.redis), version_reads_(std::make_unique<redis::CommandBatch>()) {}

// A destructor cannot await, so it only asks the tracking task to end. Waiting for it and for
// background stores is the job of stop(true), which has to come first.
SessionManager::~SessionManager() {
  if (versions_) versions_->stop();
  if (tracking_task_) tracking_task_->cancel();
}

// Asks the provider anew on each call. Functions that need several options take one copy and pass
// it on, so that one request works with one set of values.
SessionOptions SessionManager::options() const {
  return settings_.options();
}

// Creates the client on first use and starts the version tracking when it is wanted. Later calls
// return the same client, and its pointer stays usable because client_ is not replaced once set.
asio::awaitable<redis::AsyncRedisClient*> SessionManager::client() {
  if (!client_) {
    auto made = std::make_unique<redis::AsyncRedisClient>(co_await redis_.async_client());
    // Concurrent first requests each wait for a client; the first one kept stays, since the
    // others may already be using it.
    if (!client_) client_ = std::move(made);
  }
  // A tracking task that has ended is started again by the next call, together with a new cache.
  // The check for stopping_ keeps a late call during shutdown from bringing it back, which would
  // make stop(true) wait again.
  if (settings_.cache_versions && !stopping_ && (!tracking_task_ || tracking_task_->done())) {
    // "<prefix>:session:" and the prefixes asked for: "address_to_session" keys are not followed.
    redis::ClientCacheSettings cache;
    // The trailing colon limits the prefix to keys of session hashes.
    cache.prefixes = {redis_.key("session") + ":"};
    cache.prefixes.insert(cache.prefixes.end(), settings_.tracked_prefixes.begin(), settings_.tracked_prefixes.end());
    cache.retry_interval = settings_.tracking_retry_interval;
    versions_ = std::make_unique<redis::ClientCache>(client_->pool()->shared_params(), std::move(cache));
    const auto executor = co_await asio::this_coro::executor;
    tracking_task_ = kelm::async::create_background_task(versions_->run(), executor, "session_version_tracking");
  }
  co_return client_.get();
}

// Forgets the local state only; the hashes in Redis stay and can be loaded again. Clearing
// stopping_ lets get_session() and the tracking work again after a stop.
void SessionManager::reset() {
  sessions.clear();
  if (versions_) versions_->flush();
  stopping_ = false;
}

// Raising the flag makes get_session() refuse requests and lets the manager loop run out. With
// `wait` the call then polls every 20 ms until the loop, the background stores and the tracking
// task have finished; without it the call returns at once while they may still be running.
asio::awaitable<void> SessionManager::stop(bool wait) {
  stopping_ = true;
  if (versions_) versions_->stop();
  if (tracking_task_) tracking_task_->cancel();
  if (!wait) co_return;
  while (task_running_ || *background_stores_ > 0 || (tracking_task_ && !tracking_task_->done())) {
    co_await kelm::async::sleep_for(std::chrono::milliseconds(20));
  }
}

// Removes the local copy without touching Redis. The entry goes only if it is this very object,
// because another object may have been put under the same id in the meantime.
void SessionManager::drop(const std::shared_ptr<KELMSession>& session) {
  if (!session->session_id) return;
  const auto it = sessions.find(*session->session_id);
  if (it != sessions.end() && it->second == session) {
    sessions.erase(it);
    // The kept version goes too, so the next check for this id asks Redis.
    if (versions_) versions_->forget(session->redis_key(redis_));
  }
}

asio::awaitable<void> SessionManager::manager_task() {
  task_running_ = true;
  while (!stopping_) {
    // Sleeps in short steps so that a stop is noticed within one of them. With an interval of 5 s
    // and a step of 2 s the sleeps are 2, 2 and 1 s. The step has to be above zero, or `waited`
    // would not advance.
    for (auto waited = std::chrono::milliseconds(0); waited < settings_.pass_interval && !stopping_;
         waited += settings_.stop_check_step) {
      co_await kelm::async::sleep_for(std::min(settings_.stop_check_step, settings_.pass_interval - waited));
    }
    if (stopping_) break;
    // A failed pass, for instance while Redis is away, must not end the loop. Changes that were
    // not written stay recorded in their sessions for a later pass.
    try {
      co_await manager_pass();
    } catch (const std::exception& error) {
      manager_log().exception("Session manager pass failed: {}", error.what());
    }
  }
  // stop(true) polls this flag, so it may fall only after the last pass has returned.
  task_running_ = false;
}

// Decides for each local session whether it leaves, is deleted in Redis or is written. The order
// of the checks matters: unused sessions leave first, and expired or deleted ones are sorted out
// before their changes are considered.
asio::awaitable<void> SessionManager::manager_pass() {
  const double now = unix_now();
  std::vector<std::shared_ptr<KELMSession>> snapshot;
  snapshot.reserve(sessions.size());
  // Sessions whose changes this pass writes, together.
  std::vector<DueStore> due;
  // The pass works on a copy because drop() erases from the map and other requests can change it
  // during an await. The shared pointers also keep the sessions alive until the pass is done.
  for (const auto& [id, session] : sessions) snapshot.push_back(session);
  for (const auto& session : snapshot) {
    if (pending(*session)) {
      // A session that nobody asked to keep and that did not authenticate is only ever useful to
      // the request that made it: it leaves without reaching Redis.
      drop(session);
    } else if (session->expired(now)) {
      // Another worker that stored it later has renewed it: only the local copy goes.
      const auto stored = co_await get_version_from_redis(*session);
      // A hash that is already gone gives no version, so nothing is deleted in Redis and only the
      // local copy leaves.
      if (stored == session->version()) {
        manager_log().debug("Delete expired session: {}", loggable_session_id(*session));
        co_await delete_session(*session);
      }
      drop(session);
    } else if (session->deleted) {
      drop(session);
    } else if (session->modified()) {
      // Changes other than idle times, such as a login, are written in this pass whatever the time
      // of the last store.
      if (!only_idle_changes(session->modifications())) {
        due.push_back({session, false});
        continue;
      }
      // Idle times alone do not justify a write for a session that nobody logged in to.
      if (!session->authenticated()) continue;
      // A short lifetime needs more frequent writes, or other workers would see the session as
      // expired. A max_age of 300 gives 4 s and one of 6 gives 3 s; with the last store at 1000
      // these are due from 1004 and 1003. A max_age of 1 gives 0, so it is due in every pass.
      const std::int64_t interval = std::min<std::int64_t>(session->max_age() / 2, kIdleStoreInterval);
      if (now < static_cast<double>(session->last_stored + interval)) continue;
      due.push_back({session, true});
    }
  }
  co_await store_due(std::move(due));
}

// Writes the given sessions in two batches. An error reply affects only its own session: the
// others are still written, and the failed one keeps its recorded changes.
asio::awaitable<void> SessionManager::store_due(std::vector<DueStore> due) {
  if (due.empty()) co_return;
  redis::AsyncRedisClient& redis = *co_await client();
  // One round trip asks which hashes are still there, one writes every due session: a pass costs
  // two round trips however many sessions it stores.
  std::vector<redis::Command> checks;
  checks.reserve(due.size());
  for (const auto& store : due) checks.emplace_back("EXISTS", store.session->redis_key(redis_));
  // The replies come in the order of the commands, so reply i belongs to due[i].
  const std::vector<redis::Reply> exists = co_await redis.call_all(std::move(checks));
  std::vector<redis::Command> writes;
  // Per written session: its first command and the time its fields were taken.
  struct Written {
    std::shared_ptr<KELMSession> session;
    std::size_t first;
    std::size_t count;
    double written_at;
  };
  std::vector<Written> written;
  for (std::size_t i = 0; i < due.size(); ++i) {
    const auto& session = due[i].session;
    if (exists.at(i).is_error()) {
      manager_log().warning("Failed to check session {}: {}", loggable_session_id(*session), exists[i].str);
      continue;
    }
    const bool stored = exists[i].as_int() > 0;
    if (!stored && due[i].idle_only) {
      // Only its idle time changed: a session gone from Redis was deleted by another worker.
      manager_log().debug("Session deleted elsewhere: {}", loggable_session_id(*session));
      session->deleted = true;
      drop(session);
      continue;
    }
    // Time has passed since the pass chose the session, so a request may have deleted it, or it
    // may have expired while Redis answered.
    if (!storable(*session, true)) continue;
    const std::size_t first = writes.size();
    // If the hash is missing, all fields are written and not just the changed ones, since a hash
    // with a few fields could not be loaded as a whole session.
    add_store_commands(*session, stored, writes);
    // After the new version was set: changes made while the write is under way stay recorded.
    written.push_back({session, first, writes.size() - first, unix_now()});
  }
  if (writes.empty()) co_return;
  const std::vector<redis::Reply> replies = co_await redis.call_all(std::move(writes));
  for (const auto& store : written) {
    // Looks for an error only among the replies to this session's commands; reaching the end of
    // the range means that all of them succeeded.
    const auto failed = std::find_if(replies.begin() + static_cast<std::ptrdiff_t>(store.first),
                                     replies.begin() + static_cast<std::ptrdiff_t>(store.first + store.count),
                                     [](const redis::Reply& reply) { return reply.is_error(); });
    const std::string key = store.session->redis_key(redis_);
    // Second time for this key: a version read after the commands were built but before they ran
    // may have been kept and is now out of date.
    if (versions_) versions_->forget(key);
    if (failed != replies.begin() + static_cast<std::ptrdiff_t>(store.first + store.count)) {
      manager_log().warning("Failed to store session {}: {}", loggable_session_id(*store.session), failed->str);
      continue;
    }
    // Clears only what was changed up to the moment the fields were taken, so a request that
    // altered the session during the write gets its change stored later.
    store.session->clear_modifications(store.written_at);
  }
}

// Returns the session for a request. A given id is looked up locally and then in Redis, and the
// session found must pass a version check before use. `create_new` matters only when an id was
// given: false turns a failed lookup into an authentication error, while a request without an id
// gets a new session either way.
asio::awaitable<std::shared_ptr<KELMSession>> SessionManager::get_session(std::string client_addr,
                                                                          const HeaderFields* headers,
                                                                          std::optional<std::string> session_id,
                                                                          bool create_new) {
  if (stopping_) throw std::runtime_error("Shutting down");
  const SessionOptions opts = options();
  if (opts.delay_get_session) co_await kelm::async::sleep_for(std::chrono::seconds(3));

  std::shared_ptr<KELMSession> session;
  if (session_id) {
    if (const auto it = sessions.find(*session_id); it != sessions.end()) {
      session = it->second;
    } else {
      // Built without headers, as they are applied at the end; the stored values replace the
      // defaults given here.
      auto loaded = std::make_shared<KELMSession>(client_addr, nullptr, session_id, opts.session_lifetime);
      loaded->messagebus_in_use_timeout = settings_.messagebus_in_use_timeout;
      const bool found = co_await load(*loaded);
      if (found) {
        sessions.insert_or_assign(*session_id, loaded);
        session = std::move(loaded);
      }
    }
    if (session) {
      // Even a local copy is checked, because another worker may have changed or deleted the
      // session. refresh() gives false when the hash is gone or cannot be read, and such a session
      // is not handed out.
      const bool current = co_await refresh(*session);
      if (current && !session->expired()) {
        if (session->client_addr() != client_addr) {
          // The session keeps its creating address; the new address counts it as well.
          redis::AsyncRedisClient& redis = *co_await client();
          auto pipeline = redis.pipeline(false);
          const std::string key = address_sessions_key(redis_, client_addr);
          // Adding an id that is already in the set has no effect, so repeated requests from the
          // new address only renew the set's expiry.
          pipeline.command("SADD", key, *session->session_id);
          pipeline.command("EXPIRE", key, kAddressSessionsExpiry);
          co_await pipeline.execute();
        }
        session->update_last_used();
      } else {
        // A session that failed the version check but has not expired stays in the map, where the
        // next manager pass decides about it.
        if (session->expired()) drop(session);
        session.reset();
      }
    }
    if (!session && !create_new) throw kelm::exceptions::KelmServiceAuthenticationError("Session not found");
  }

  if (!session) {
    session = std::make_shared<KELMSession>(client_addr, headers, std::nullopt, opts.session_lifetime);
    session->messagebus_in_use_timeout = settings_.messagebus_in_use_timeout;
    // Throws when the address has too many sessions, before the new session reaches the map.
    co_await init_new_session(*session, opts);
    session->update_last_used();
    if (is_session_unaware_user_agent(session->user_agent())) {
      manager_log().debug("Not keeping session for client {} ({})", client_addr, session->user_agent());
      // Such a client would not send the cookie back, so the session serves this one request: it
      // gets no cookie, is not written to Redis and is not put into the map.
      session->persistent = false;
    } else {
      sessions.insert_or_assign(*session->session_id, session);
    }
  }
  // Existing sessions take over the headers of the current request here, including the user agent.
  if (headers != nullptr) session->set_headers(*headers);
  if (settings_.publish) settings_.publish(session);
  co_return session;
}

// Prepares a session object that the caller made. With an id it tries to load the stored session,
// and a missing or expired one starts afresh under a new id. The object is not added to the local
// map.
asio::awaitable<void> SessionManager::init(KELMSession& session) {
  const SessionOptions opts = options();
  if (!session.session_id) {
    co_await init_new_session(session, opts);
  } else {
    const bool loaded = co_await load(session);
    if (!loaded || session.expired()) co_await init_new_session(session, opts);
  }
  session.update_last_used();
}

// Returns how many sessions the address may have, where 0 means no limit. Addresses on the
// exclusion list must match exactly.
std::int64_t SessionManager::address_limit(const std::string& address, const SessionOptions& opts, double now) {
  if (std::find(opts.max_sessions_excludes.begin(), opts.max_sessions_excludes.end(), address) !=
      opts.max_sessions_excludes.end()) {
    return 0;
  }
  if (const auto it = depot_addresses.find(address); it != depot_addresses.end()) {
    // The exemption of a depot address lasts one session lifetime from its recorded time. With a
    // lifetime of 120 and `now` at 1000, an entry from 880 still counts, while one from 879 is
    // erased and the normal limit applies.
    if (it->second >= now - static_cast<double>(opts.session_lifetime)) return 0;
    depot_addresses.erase(it);
  }
  return opts.max_session_per_ip;
}

// Throws a 403 error when one more session would exceed the limit of the address. `own_id` leaves
// a session out of the count that is about to be admitted itself.
asio::awaitable<void> SessionManager::check_address_limit(const KELMSession& session, const SessionOptions& opts,
                                                          std::optional<std::string> own_id) {
  const std::string& address = session.client_addr();
  const std::int64_t limit = address_limit(address, opts, unix_now());
  // Counting is only needed under a limit; stale ids of unlimited addresses expire with their set.
  if (limit <= 0) co_return;
  const std::int64_t count = co_await count_address_sessions(address, std::move(own_id));
  // The 1 stands for the session being admitted. With a limit of 25, 24 others are accepted (24 +
  // 1 = 25) and 25 others are refused.
  if (count + 1 > limit) {
    const std::string text =
        fmt::format("Too many sessions from {} / {}, maximum is: {}, session-unaware: {}", address,
                    session.user_agent(), limit, is_session_unaware_user_agent(session.user_agent()) ? "True" : "False");
    manager_log().warning("{}", text);
    throw kelm::exceptions::HttpError(403, text);
  }
}

// Checks the limit before it assigns anything new, so a refused session gets no new id, version or
// creation time. The authentication is reset first because the object may carry the login of an
// expired session.
asio::awaitable<void> SessionManager::init_new_session(KELMSession& session, const SessionOptions& opts) {
  session.reset_authentication();
  co_await check_address_limit(session, opts, std::nullopt);
  session.session_id = new_session_id();
  session.set_version(kelm::utils::new_uuid4());
  session.set_created(static_cast<std::int64_t>(unix_now()));
}

// To be called when a session logs in: only authenticated sessions are counted, so the check made
// at creation did not cover this one. Its own id is left out, or it would be counted twice.
asio::awaitable<void> SessionManager::admit_authenticated(const KELMSession& session) {
  co_await check_address_limit(session, options(), session.session_id);
}

// Moves a session to a new id, so that the id known before no longer leads to it. The caller has
// to continue with the returned object, since the old one ends up marked as deleted and is not
// stored again.
asio::awaitable<std::shared_ptr<KELMSession>> SessionManager::renew_id(const std::shared_ptr<KELMSession>& session) {
  auto renewed = std::make_shared<KELMSession>(*session);
  renewed->session_id = new_session_id();
  renewed->set_version(kelm::utils::new_uuid4());
  // Its next store is a first one: every field, and the id joins its address's set.
  renewed->last_stored = 0;
  renewed->deleted = false;
  // The copy above has already taken the password along, so only the renewed session still holds
  // it.
  session->password.reset();
  drop(session);
  if (renewed->persistent) sessions.insert_or_assign(*renewed->session_id, renewed);
  // A last_stored of 0 means that the old id was neither loaded nor written, so Redis holds
  // nothing to delete and the mark is enough.
  if (session->last_stored != 0) {
    co_await delete_session(*session);
  } else {
    session->deleted = true;
  }
  if (settings_.publish) settings_.publish(renewed);
  co_return renewed;
}

// Counts the live, logged-in sessions of an address other than `own_id`. Ids in the set can
// outlive their hashes, so each one is checked against its hash, and those without a live session
// are removed from the set on the way.
asio::awaitable<std::int64_t> SessionManager::count_address_sessions(const std::string& client_addr,
                                                                     std::optional<std::string> own_id) {
  redis::AsyncRedisClient& redis = *co_await client();
  const std::string set_key = address_sessions_key(redis_, client_addr);
  const redis::Reply members = co_await redis.command("SMEMBERS", set_key);
  if (members.elements.empty()) co_return 0;
  const std::string prefix = redis_.key("session");
  std::vector<redis::Command> reads;
  reads.reserve(members.elements.size());
  for (const auto& id : members.elements) {
    // The key is put together from the bare id and has to match what redis_key() gives for a
    // session.
    reads.emplace_back("HMGET", fmt::format("{}:{}", prefix, id.string()), "max_age", "last_used", "authenticated");
  }
  const auto replies = co_await redis.call_all(std::move(reads));
  const double now = unix_now();
  std::int64_t count = 0;
  redis::Command stale("SREM", set_key);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    bool live = false;
    bool authenticated = false;
    const auto& reply = replies[i];
    // A missing hash or field comes back as nil and not as text, so the id counts as stale. A
    // missing `authenticated` field alone only means that nobody logged in.
    if (reply.is_array() && reply.elements.size() == 3 && reply.elements[0].is_string() &&
        reply.elements[1].is_string()) {
      try {
        const auto max_age = static_cast<double>(reply.elements[0].as_int());
        const auto last_used = static_cast<double>(reply.elements[1].as_int());
        // With a max_age of 120 and last_used at 1000, the session is live at 1119.5 with 0.5 s
        // left and gone at 1120.
        live = max_age - (now - last_used) > 0;
        authenticated = reply.elements[2].is_string() && reply.elements[2].as_int() != 0;
      } catch (const std::exception&) {
        // An unreadable hash counts as gone.
      }
    }
    if (!live) {
      stale.arg(members.elements[i].string());
    } else if (authenticated && members.elements[i].string() != own_id) {
      // Sessions that never logged in cost nothing worth limiting: counting them would let
      // anonymous requests (or the neighbours behind one address) lock the address out.
      ++count;
    }
  }
  // The command starts with two parts, its name and the key. Without an id to remove it is not
  // sent, since SREM requires at least one member.
  if (stale.size() > 2) co_await redis.call(std::move(stale));
  co_return count;
}

// Fills the session from its hash and replaces local values by the stored ones. False covers a
// missing hash as well as an unreadable value or a failed connection; the latter two are logged,
// not thrown, so callers can fall back to a new session.
asio::awaitable<bool> SessionManager::load(KELMSession& session) {
  try {
    redis::AsyncRedisClient& redis = *co_await client();
    const std::string key = session.redis_key(redis_);
    // The version read with the hash answers the check that follows a load.
    redis::ClientCache::Fill fill;
    // Begun before the read, so that a change of the hash during the read can keep the fetched
    // version from being remembered.
    if (versions_) fill = versions_->begin_fill(key);
    const redis::Reply reply = co_await redis.command("HGETALL", key);
    // HGETALL answers with an empty list for a key that does not exist.
    if (!reply.is_array() || reply.elements.empty()) co_return false;
    Map map;
    const std::string* version = nullptr;
    // The reply alternates between names and values, so the loop takes two elements at a time.
    for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
      const std::string& name = reply.elements[i].string();
      if (name == "version") version = &reply.elements[i + 1].string();
      map.insert_or_assign(name, Value(kelm::types::Bytes{reply.elements[i + 1].string()}));
    }
    session.deserialize(map);
    // Comes after deserialize(), which throws on unreadable values, so the version of a hash that
    // could not be used is not remembered. The pointer refers into `reply`, which is still alive
    // here.
    if (version != nullptr) fill.complete(*version);
  } catch (const std::exception& error) {
    manager_log().warning("Failed to load session: {} ({} / {})", error.what(), session.client_addr(),
                          session.user_agent());
    co_return false;
  }
  // A loaded session already has its hash and its place in the address's set, so its next store
  // must not look like a first one.
  if (session.last_stored == 0) session.last_stored = static_cast<std::int64_t>(unix_now());
  // Values that came from Redis need not be written back. Local changes recorded before the load
  // are forgotten as well.
  session.clear_modifications();
  co_return true;
}

// Returns the stored version, or nothing if the hash or its version field is missing. A version
// kept by the tracking cache answers without asking Redis.
asio::awaitable<std::optional<std::string>> SessionManager::get_version_from_redis(const KELMSession& session) {
  redis::AsyncRedisClient& redis = *co_await client();
  std::string key = session.redis_key(redis_);
  redis::ClientCache::Fill fill;
  if (versions_) {
    if (const std::string* kept = versions_->find(key)) co_return *kept;
    fill = versions_->begin_fill(key);
  }
  // Counts only the checks that the cache could not answer.
  ++version_reads_count_;
  const redis::Reply reply = co_await version_reads_->call(redis, redis::Command("HGET", std::move(key), "version"));
  if (reply.is_nil()) co_return std::nullopt;
  fill.complete(reply.string());
  co_return reply.string();
}

// Equal versions mean that no other worker has stored the session since, so the local copy is used
// without reading the hash. A different version loads it again, and a missing one means that the
// session is gone.
asio::awaitable<bool> SessionManager::refresh(KELMSession& session) {
  const auto stored = co_await get_version_from_redis(session);
  if (!stored) co_return false;
  if (*stored == session.version()) co_return true;
  co_return co_await load(session);
}

// Asks Redis directly and not the version cache, so the answer reflects the hash itself.
asio::awaitable<bool> SessionManager::is_stored(const KELMSession& session) {
  redis::AsyncRedisClient& redis = *co_await client();
  const redis::Reply reply = co_await redis.command("EXISTS", session.redis_key(redis_));
  co_return reply.as_int() > 0;
}

// With `wait` the caller sees errors of the write and continues after it; otherwise a background
// task does the write and the call returns once it is started. The shared pointer is taken by
// value because the task can outlive the request.
asio::awaitable<void> SessionManager::store(std::shared_ptr<KELMSession> session, bool wait, bool modifications_only) {
  if (wait) {
    co_await write(*session, modifications_only);
    co_return;
  }
  // The task holds the session; the manager counts it so that `stop(true)` waits for it.
  auto counter = background_stores_;
  // Raised before the task is created, so a stop(true) that comes before the task has run already
  // waits for it.
  ++*counter;
  // The coroutine receives what it needs as parameters and captures nothing: parameters are kept
  // in the coroutine's frame, while captures would vanish with the lambda object. The manager is a
  // plain pointer and has to outlive the task.
  auto task = [](SessionManager* manager, std::shared_ptr<KELMSession> stored, bool only_modified,
                 std::shared_ptr<std::size_t> running) -> asio::awaitable<void> {
    struct Done {
      std::shared_ptr<std::size_t> running;
      // Done in a destructor so that the count also falls when write() throws; otherwise
      // stop(true) would wait forever.
      ~Done() { --*running; }
    } done{std::move(running)};
    co_await manager->write(*stored, only_modified);
  };
  const auto executor = co_await asio::this_coro::executor;
  kelm::async::create_background_task(task(this, std::move(session), modifications_only, counter), executor,
                                      "store_session");
}

// Refusing deleted sessions keeps a late store from bringing back a hash that delete_session()
// removed. Without an id there is no key to write to.
bool SessionManager::storable(const KELMSession& session, bool modifications_only) const {
  if (session.deleted || session.expired() || !session.persistent || !session.session_id) return false;
  return !modifications_only || session.modified();
}

// Appends the commands that store one session, without sending them. It also updates the version
// and last_stored at once, so the caller has to send the commands afterwards.
void SessionManager::add_store_commands(KELMSession& session, bool changed_only, std::vector<redis::Command>& commands) {
  // Read before last_stored is overwritten below, or no session would ever look new.
  const bool first_store = session.last_stored == 0;
  session.set_version(kelm::utils::new_uuid4());
  session.last_stored = static_cast<std::int64_t>(unix_now());
  const std::string key = session.redis_key(redis_);
  // Reads under way while the hash changes keep nothing; the next check reads the new version.
  if (versions_) versions_->forget(key);
  // Serialized after set_version(), so that the new version is the one to go into the hash and
  // other workers notice the change.
  const Map values = changed_only ? session.serialize(session.modifications()) : session.serialize();
  redis::Command hset("HSET", key);
  for (const auto& [name, value] : values) {
    hset.arg(name);
    add_hash_value(hset, value);
  }
  commands.push_back(std::move(hset));
  // Each store renews the expiry, so the hash of a session that is no longer stored disappears by
  // itself.
  commands.emplace_back("EXPIRE", key, settings_.hash_expiry);
  // The id joins the set of the creating address once; renewed sessions come here again because
  // renew_id() sets last_stored back to 0.
  if (first_store) {
    const std::string set_key = address_sessions_key(redis_, session.client_addr());
    commands.emplace_back("SADD", set_key, *session.session_id);
    commands.emplace_back("EXPIRE", set_key, kAddressSessionsExpiry);
  }
}

// Stores a single session at once, in contrast to store_due(), which gathers several. Without
// `modifications_only` the whole session is written and the check for an existing hash is skipped.
asio::awaitable<void> SessionManager::write(KELMSession& session, bool modifications_only) {
  if (!storable(session, modifications_only)) co_return;
  redis::AsyncRedisClient& redis = *co_await client();
  bool changed_only = false;
  if (modifications_only) {
    const redis::Reply exists = co_await redis.command("EXISTS", session.redis_key(redis_));
    // Only a hash that is still there may be updated in part; a missing one is written in full.
    changed_only = exists.as_int() > 0;
  }
  std::vector<redis::Command> commands;
  add_store_commands(session, changed_only, commands);
  // After the new version was set: changes made while the write is under way stay recorded for
  // the next store.
  const double written_at = unix_now();
  auto pipeline = redis.pipeline(false);
  for (auto& command : commands) pipeline.add(std::move(command));
  co_await pipeline.execute();
  if (versions_) versions_->forget(session.redis_key(redis_));
  // Reached only if execute() did not throw, so after an exception the changes stay recorded for
  // another attempt.
  session.clear_modifications(written_at);
}

// Removes the hash and the id's entry for the creating address. Sets of other addresses the
// session was used from keep the id until count_address_sessions() finds it stale. The local map
// is left alone, so the caller or the next pass has to drop the entry.
asio::awaitable<void> SessionManager::delete_session(KELMSession& session) {
  if (session.session_id) {
    redis::AsyncRedisClient& redis = *co_await client();
    const std::string key = session.redis_key(redis_);
    if (versions_) versions_->forget(key);
    // Sent as one transaction, so other clients do not see the hash gone while its id is still in
    // the set.
    auto transaction = redis.pipeline(true);
    transaction.command("DEL", key);
    transaction.command("SREM", address_sessions_key(redis_, session.client_addr()), *session.session_id);
    co_await transaction.execute();
    // Repeated after the deletion, because a check running during the transaction may have kept
    // the old version.
    if (versions_) versions_->forget(key);
  }
  // Also set for a session without an id; from here on storable() refuses it.
  session.deleted = true;
}

}  // namespace vozarerid::session
