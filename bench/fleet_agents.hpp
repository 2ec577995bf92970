#pragma once
// The simulated agents of the fleet benchmark: each is a client host with its id and host key that
// keeps one bus WebSocket ("/messagebus/v1") open, writes a software inventory of three entries
// once its first bus connection is up, and then asks for its config values every period (± 20 %),
// each call on a fresh TLS connection that offers the agent's last TLS session for resumption,
// as an agent does. The agents run on a few threads of this process, one event loop each; the
// figures they produce are counters and the latencies of the config calls.

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "common/types/json.hpp"
#include "common/utils/base64.hpp"

namespace vozarerid::bench::fleet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<tcp::socket>;
using WsStream = websocket::stream<TlsStream>;

inline constexpr const char* kUserAgent = "vozarerid bench fleet";
// How long a connection set-up or a call may take before the agent gives it up.
inline constexpr std::chrono::seconds kCallTimeout{30};

// The id and host key of agent number `index` (from 0), as the hosts are created in the database.
inline std::string agent_id(int index) { return fmt::format("fleet-{:05}.bench.local", index); }
inline std::string agent_key(int index) { return fmt::format("{:032x}", 0xf1ee7000000ULL + static_cast<unsigned>(index)); }

// What the agents count; read by the controlling thread while they run.
struct FleetStats {
  std::atomic<int> held{0};              // bus connections up now
  std::atomic<int> fully_up{0};          // agents whose first bus connection and inventory are done
  std::atomic<long> bus_failures{0};     // bus connection attempts that failed
  std::atomic<long> bus_lost{0};         // bus connections that ended without a storm
  std::atomic<long> inventory_failures{0};
  std::atomic<long> config_calls{0};
  std::atomic<long> config_failures{0};
  std::atomic<long> resumed{0};          // TLS connections of calls that resumed the agent's session
  std::atomic<int> storm_back{0};        // agents up again since the last storm
  std::atomic<int> active{0};            // agent coroutines still running
  std::atomic<bool> stopping{false};
  std::atomic<std::int64_t> last_up_ns{0};  // steady clock of the latest agent that came fully up

  std::mutex latency_mutex;
  // Config calls by the time they started: a call belongs to the phase in which the agent made
  // it, however long it took.
  std::multimap<Clock::time_point, double> config_latencies;  // start -> seconds
  std::multiset<Clock::time_point> calls_running;             // starts of the calls not ended
  std::vector<double> bus_latencies;   // seconds from connect to the broker's first message

  void config_call_started(Clock::time_point start) {
    std::lock_guard lock(latency_mutex);
    calls_running.insert(start);
  }
  void config_call_ended(Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::lock_guard lock(latency_mutex);
    calls_running.erase(calls_running.find(start));
    config_latencies.emplace(start, seconds);
  }
  // Whether a call that started before `time` is still running.
  bool calls_running_from_before(Clock::time_point time) {
    std::lock_guard lock(latency_mutex);
    return !calls_running.empty() && *calls_running.begin() < time;
  }
  // The seconds of the ended calls that started in [from, to); the records before `to` go.
  std::vector<double> take_latencies(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(latency_mutex);
    std::vector<double> seconds;
    const auto end = config_latencies.lower_bound(to);
    for (auto it = config_latencies.lower_bound(from); it != end; ++it) seconds.push_back(it->second);
    config_latencies.erase(config_latencies.begin(), end);
    return seconds;
  }
  // Failures by their kind ("bus: ...", "inventory: ...", "config: ..."), for the report.
  std::map<std::string, long> failures;
  void record_failure(const std::string& what, const std::exception& error) {
    std::string text = error.what();
    // Boost's messages end in the source location of the failure: the kind is enough.
    text = text.substr(0, text.find(" ["));
    std::lock_guard lock(latency_mutex);
    ++failures[what + ": " + text.substr(0, 120)];
  }
  std::map<std::string, long> take_failures() {
    std::lock_guard lock(latency_mutex);
    return std::exchange(failures, {});
  }
  void record_bus_latency(double seconds) {
    std::lock_guard lock(latency_mutex);
    bus_latencies.push_back(seconds);
  }
  std::vector<double> take_bus_latencies() {
    std::lock_guard lock(latency_mutex);
    return std::exchange(bus_latencies, {});
  }
};

// Runs `on_expiry` once `after` has passed unless the deadline was destroyed before.
class Deadline {
 public:
  Deadline(asio::any_io_executor executor, Clock::duration after, std::function<void()> on_expiry)
      : timer_(executor), alive_(std::make_shared<bool>(true)) {
    timer_.expires_after(after);
    timer_.async_wait([alive = alive_, on_expiry = std::move(on_expiry)](const boost::system::error_code& ec) {
      if (!ec && *alive) on_expiry();
    });
  }
  ~Deadline() {
    *alive_ = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> alive_;
};

struct FleetSettings {
  std::uint16_t port = 0;
  // Seconds between an agent's config calls, varied by ± 20 % per call.
  double period = 60;
};

class Agent {
 public:
  Agent(int index, asio::io_context& loop, asio::ssl::context& tls, FleetStats& stats, const FleetSettings& settings)
      : id_(agent_id(index)),
        authorization_("Basic " + kelm::utils::base64_encode(id_ + ":" + agent_key(index))),
        loop_(loop),
        tls_(tls),
        stats_(stats),
        settings_(settings),
        random_(static_cast<unsigned>(index) * 2654435761U) {}

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the agent's life on its loop (called on that loop's thread).
  void start() {
    ++stats_.active;
    asio::co_spawn(loop_, live(), [this](std::exception_ptr) { --stats_.active; });
  }

  // Drops the bus connection at once, as a network failure would: the agent reconnects at once
  // and counts as back once its new connection is up. On the agent's loop.
  void drop_for_storm() {
    storm_pending_ = true;
    if (bus_) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*bus_).close(ignored);
    }
  }

  // Ends the agent's connections and timers: its coroutines then end. On the agent's loop.
  void stop() {
    boost::system::error_code ignored;
    if (bus_) beast::get_lowest_layer(*bus_).close(ignored);
    if (call_) beast::get_lowest_layer(*call_).close(ignored);
    retry_timer_.cancel();
    call_timer_.cancel();
  }

 private:
  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }

  // Waits `seconds` on `timer` (one per coroutine of the agent, so that stop() reaches both);
  // false when the fleet stops meanwhile.
  asio::awaitable<bool> sleep(asio::steady_timer& timer, double seconds) {
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !stats_.stopping;
  }

  // A TCP connection to the daemon with TLS done, offering the agent's last session.
  asio::awaitable<void> connect_tls(TlsStream& stream) {
    SSL* ssl = stream.native_handle();
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (session_) SSL_set_session(ssl, session_.get());
    co_await beast::get_lowest_layer(stream).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), settings_.port), asio::use_awaitable);
    beast::get_lowest_layer(stream).set_option(tcp::no_delay(true));
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }

  // Keeps the session of a connection for the next one (with TLS 1.3 the tickets come after the
  // handshake: taken once an answer was read). A session whose connection ends without the
  // closing alert is unusable for OpenSSL: the alert is marked as sent before the socket closes.
  bool keep_session(TlsStream& stream) {
    SSL* ssl = stream.native_handle();
    const bool resumed = SSL_session_reused(ssl) == 1;
    if (SSL_SESSION* session = SSL_get1_session(ssl)) session_.reset(session);
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    return resumed;
  }

  void take_cookie(const http::fields& fields) {
    for (const auto& field : fields) {
      if (field.name() != http::field::set_cookie) continue;
      const std::string value(field.value());
      cookie_ = value.substr(0, value.find(';'));
    }
  }

  asio::awaitable<void> live() {
    int failures = 0;
    while (!stats_.stopping) {
      bool was_up = false;
      const auto attempt_start = Clock::now();
      websocket::response_type response;
      try {
        bus_ = std::make_unique<WsStream>(loop_, tls_);
        {
          Deadline deadline(loop_.get_executor(), kCallTimeout, [this] {
            boost::system::error_code ignored;
            if (bus_) beast::get_lowest_layer(*bus_).close(ignored);
          });
          co_await connect_tls(bus_->next_layer());
          bus_->set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
            request.set(http::field::user_agent, kUserAgent);
            request.set(http::field::authorization, authorization_);
            if (!cookie_.empty()) request.set(http::field::cookie, cookie_);
          }));
          co_await bus_->async_handshake(response, "localhost", "/messagebus/v1", asio::use_awaitable);
          take_cookie(response);
          bus_->binary(true);
          // The broker's first message (the subscription of the host's channels) shows the
          // connection is set up on its side too.
          beast::flat_buffer first;
          co_await bus_->async_read(first, asio::use_awaitable);
        }
        was_up = true;
        failures = 0;
        stats_.record_bus_latency(std::chrono::duration<double>(Clock::now() - attempt_start).count());
        ++stats_.held;
        if (storm_pending_) {
          storm_pending_ = false;
          ++stats_.storm_back;
        }
        if (!inventory_written_) {
          inventory_written_ = true;
          asio::co_spawn(loop_, first_calls(), asio::detached);
        }
        beast::flat_buffer buffer;
        for (;;) {
          co_await bus_->async_read(buffer, asio::use_awaitable);
          buffer.consume(buffer.size());
        }
      } catch (const std::exception& error) {
        if (!was_up && !stats_.stopping) {
          if (response.result_int() != 0 && response.result() != http::status::switching_protocols) {
            // A refused upgrade carries its reason in a header.
            stats_.record_failure("bus", std::runtime_error(fmt::format("handshake answered {}: {}", response.result_int(),
                                                                        std::string(response["x-kelm-error"]))));
          } else {
            stats_.record_failure("bus", error);
          }
        }
      }
      bus_.reset();
      if (was_up) {
        --stats_.held;
        if (!storm_pending_ && !stats_.stopping) ++stats_.bus_lost;
      } else {
        ++stats_.bus_failures;
        ++failures;
      }
      if (stats_.stopping) break;
      // A storm's drop reconnects at once; failures wait a little longer each time.
      if (!was_up || !storm_pending_) {
        if (!co_await sleep(retry_timer_, uniform(0.5, 1.5) * std::min(failures + 1, 10))) break;
      }
    }
  }

  // One JSON-RPC call on `stream`: the answer's result, or a failure.
  asio::awaitable<kelm::types::Value> rpc(TlsStream& stream, const std::string& method, kelm::types::List params,
                                          bool last) {
    http::request<http::string_body> request(http::verb::post, "/rpc", 11);
    request.set(http::field::host, "localhost");
    request.set(http::field::user_agent, kUserAgent);
    request.set(http::field::content_type, "application/json");
    request.set(http::field::authorization, authorization_);
    if (!cookie_.empty()) request.set(http::field::cookie, cookie_);
    request.keep_alive(!last);
    request.body() = kelm::types::json_encode(kelm::types::Value(kelm::types::Map{
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}));
    request.prepare_payload();
    co_await http::async_write(stream, request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, asio::use_awaitable);
    take_cookie(response);
    if (response.result() != http::status::ok) {
      throw std::runtime_error(fmt::format("{} answered {}", method, response.result_int()));
    }
    const kelm::types::Value reply = kelm::types::json_decode(response.body());
    const kelm::types::Value* error = reply.is_map() ? reply.as_map().find("error") : nullptr;
    const kelm::types::Value* result = reply.is_map() ? reply.as_map().find("result") : nullptr;
    if ((error != nullptr && !error->is_null()) || result == nullptr) {
      throw std::runtime_error(method + " failed: " + response.body().substr(0, 300));
    }
    co_return *result;
  }

  kelm::types::Map software(int number) const {
    return kelm::types::Map{{"type", "AuditSoftware"},   {"name", fmt::format("fleet-app-{}", number)},
                            {"version", "1.0"},          {"subVersion", ""},
                            {"language", "en"},          {"architecture", "x64"}};
  }

  // The inventory as an agent writes it: the products, then their findings on this client.
  asio::awaitable<void> write_inventory() {
    kelm::types::List products;
    kelm::types::List findings;
    for (int number = 1; number <= 3; ++number) {
      products.emplace_back(software(number));
      kelm::types::Map finding = software(number);
      finding.insert_or_assign("type", "AuditSoftwareOnClient");
      finding.insert_or_assign("clientId", id_);
      finding.insert_or_assign("state", 1);
      findings.emplace_back(std::move(finding));
    }
    call_ = std::make_unique<TlsStream>(loop_, tls_);
    Deadline deadline(loop_.get_executor(), kCallTimeout, [this] {
      boost::system::error_code ignored;
      if (call_) beast::get_lowest_layer(*call_).close(ignored);
    });
    co_await connect_tls(*call_);
    (void)co_await rpc(*call_, "auditSoftware_updateObjects", {kelm::types::Value(std::move(products))}, false);
    (void)co_await rpc(*call_, "auditSoftwareOnClient_updateObjects", {kelm::types::Value(std::move(findings))}, true);
    (void)keep_session(*call_);
    call_.reset();
  }

  // The config values of this client on a fresh connection; throws when they did not come.
  asio::awaitable<void> get_config_values() {
    call_ = std::make_unique<TlsStream>(loop_, tls_);
    Deadline deadline(loop_.get_executor(), kCallTimeout, [this] {
      boost::system::error_code ignored;
      if (call_) beast::get_lowest_layer(*call_).close(ignored);
    });
    co_await connect_tls(*call_);
    const kelm::types::Value values =
        co_await rpc(*call_, "configState_getValues", {kelm::types::Value(kelm::types::List{}), id_}, true);
    if (keep_session(*call_)) ++stats_.resumed;
    call_.reset();
    if (!values.is_map() || values.as_map().find(id_) == nullptr) {
      throw std::runtime_error("configState_getValues did not answer for " + id_);
    }
  }

  // The inventory (tried up to three times), then the config calls until the fleet stops.
  asio::awaitable<void> first_calls() {
    ++stats_.active;
    struct Leave {
      std::atomic<int>& active;
      ~Leave() { --active; }
    } leave{stats_.active};
    bool stored = false;
    for (int attempt = 0; attempt < 3 && !stored && !stats_.stopping; ++attempt) {
      try {
        co_await write_inventory();
        stored = true;
      } catch (const std::exception& error) {
        call_.reset();
        ++stats_.inventory_failures;
        stats_.record_failure("inventory", error);
      }
      if (!stored && !co_await sleep(call_timer_, 1)) co_return;
    }
    ++stats_.fully_up;
    stats_.last_up_ns = Clock::now().time_since_epoch().count();
    // The first call falls anywhere in the first period, so that the fleet's calls spread evenly.
    double next = uniform(0, settings_.period);
    for (;;) {
      if (!co_await sleep(call_timer_, next)) co_return;
      const auto start = Clock::now();
      stats_.config_call_started(start);
      bool ok = true;
      try {
        co_await get_config_values();
      } catch (const std::exception& error) {
        call_.reset();
        ok = false;
        if (!stats_.stopping) stats_.record_failure("config", error);
      }
      // A failed call counts with its time too: a call that timed out must raise the percentiles.
      stats_.config_call_ended(start);
      if (stats_.stopping) co_return;
      ++stats_.config_calls;
      if (!ok) ++stats_.config_failures;
      next = settings_.period * uniform(0.8, 1.2);
    }
  }

  std::string id_;
  std::string authorization_;
  asio::io_context& loop_;
  asio::ssl::context& tls_;
  FleetStats& stats_;
  const FleetSettings& settings_;
  std::minstd_rand random_;
  std::string cookie_;
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session_{nullptr, &SSL_SESSION_free};
  std::unique_ptr<WsStream> bus_;
  std::unique_ptr<TlsStream> call_;
  asio::steady_timer retry_timer_{loop_};
  asio::steady_timer call_timer_{loop_};
  bool storm_pending_ = false;
  bool inventory_written_ = false;
};

// The agents on `threads` event loops, each thread bound to the simulator's processors.
class Fleet {
 public:
  Fleet(const FleetSettings& settings, int threads) : settings_(settings) {
    tls_.set_verify_mode(asio::ssl::verify_none);
    // The sessions are kept by the agents themselves (SSL_get1_session), as each agent process
    // keeps its own.
    SSL_CTX_set_session_cache_mode(tls_.native_handle(), SSL_SESS_CACHE_OFF);
    for (int t = 0; t < threads; ++t) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(loops_.back()->get_executor());
    }
    for (auto& loop : loops_) threads_.emplace_back([&loop] { loop->run(); });
  }

  ~Fleet() { stop(); }
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  FleetStats& stats() { return stats_; }
  int size() const { return static_cast<int>(agents_.size()); }

  // Starts agents until there are `count`, `rate` per second; returns once all are started.
  void grow_to(int count, double rate) {
    const auto start = Clock::now();
    const int first = size();
    for (int index = first; index < count; ++index) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>((index - first) / rate));
      std::this_thread::sleep_until(due);
      auto& loop = *loops_[static_cast<std::size_t>(index) % loops_.size()];
      agents_.push_back(std::make_unique<Agent>(index, loop, tls_, stats_, settings_));
      Agent* agent = agents_.back().get();
      asio::post(loop, [agent] { agent->start(); });
    }
  }

  // Drops every bus connection at once.
  void storm() {
    stats_.storm_back = 0;
    for_each_agent([](Agent& agent) { agent.drop_for_storm(); });
  }

  // Ends every agent and the threads; waits up to 30 s for the agents' coroutines to end.
  void stop() {
    if (threads_.empty()) return;
    stats_.stopping = true;
    for_each_agent([](Agent& agent) { agent.stop(); });
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (stats_.active > 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    guards_.clear();
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    // The agents' sockets and timers go before their loops; what the loops still hold of the
    // agents' coroutines is then destroyed with them without touching an agent.
    agents_.clear();
    loops_.clear();
  }

 private:
  template <typename F>
  void for_each_agent(F f) {
    for (std::size_t t = 0; t < loops_.size(); ++t) {
      asio::post(*loops_[t], [this, t, f] {
        for (std::size_t i = t; i < agents_.size(); i += loops_.size()) f(*agents_[i]);
      });
    }
  }

  const FleetSettings& settings_;
  asio::ssl::context tls_{asio::ssl::context::tls_client};
  FleetStats stats_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Agent>> agents_;
};

}  // namespace vozarerid::bench::fleet
