// The session of a request whose session is cached and current (get_session: one HGET of the
// stored version) beside a bare HGET of the same field of the same key through the same
// event loop's Redis pool, in the same run. Each iteration awaits kBatch lookups one after the
// other in one coroutine. Keys live under a prefix of their own and are deleted at the end.
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://127.0.0.1:16379/0 bench_session_lookup
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/ratio_reporter.hpp"
#include "server/redis/client.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"
#include "server/session/session_manager.hpp"

namespace {

namespace asio = boost::asio;
using vozarerid::session::HeaderFields;
using vozarerid::session::KELMSession;
using vozarerid::session::SessionManager;

constexpr int kBatch = 200;

const HeaderFields& request_headers() {
  static const HeaderFields headers = {
      {"Host", "config.test.local:4447"}, {"User-Agent", "vestrel/4.3"}, {"Accept-Encoding", "lz4, gzip"}};
  return headers;
}

// One loop, one manager with one stored session.
struct Fixture {
  Fixture() {
    const char* url = std::getenv("VOZARERID_REDIS_INTERNAL_URL");
    if (url == nullptr || *url == '\0') throw std::runtime_error("VOZARERID_REDIS_INTERNAL_URL is not set");
    vozarerid::redis::RedisSettings settings;
    settings.internal_url = url;
    settings.prefix = fmt::format("vozarerid-bench-{}", ::getpid());
    vozarerid::redis::set_redis_settings(settings);
    vozarerid::session::SessionManagerSettings manager_settings;
    manager_settings.redis = vozarerid::redis::RedisAccess(settings);
    manager_settings.options = [] { return vozarerid::session::SessionOptions{}; };
    manager = std::make_unique<SessionManager>(manager_settings);
    run([this]() -> asio::awaitable<void> {
      client = std::make_unique<vozarerid::redis::AsyncRedisClient>(co_await vozarerid::redis::async_redis_client());
      session = co_await manager->get_session("10.0.0.1", &request_headers());
      session->set_max_age(86400);
      co_await manager->store(session);
    }());
  }

  ~Fixture() {
    run([this]() -> asio::awaitable<void> { co_await manager->delete_session(*session); }());
  }

  void run(asio::awaitable<void> operation) {
    std::exception_ptr failure;
    asio::co_spawn(loop, std::move(operation), [&](std::exception_ptr error) { failure = error; });
    loop.restart();
    loop.run();
    if (failure) std::rethrow_exception(failure);
  }

  asio::io_context loop;
  std::unique_ptr<SessionManager> manager;
  std::unique_ptr<vozarerid::redis::AsyncRedisClient> client;
  std::shared_ptr<KELMSession> session;
};

std::unique_ptr<Fixture>& fixture_slot() {
  static std::unique_ptr<Fixture> f;
  return f;
}

Fixture& fixture() {
  if (!fixture_slot()) fixture_slot() = std::make_unique<Fixture>();
  return *fixture_slot();
}

void session_lookup(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.run([&f]() -> asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        auto found = co_await f.manager->get_session("10.0.0.1", &request_headers(), f.session->session_id);
        if (found != f.session) throw std::runtime_error("The cached session was not found");
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void bare_hget(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string key = f.session->redis_key(*f.manager->settings().redis);
  for (auto _ : state) {
    f.run([&f, &key]() -> asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        const auto reply = co_await f.client->command("HGET", key, "version");
        if (reply.is_nil()) throw std::runtime_error("The session hash is gone");
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("session/get_session", session_lookup)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("session/bare_hget", bare_hget)->Unit(benchmark::kMillisecond);
  vozarerid::bench::RatioReporter reporter;
  // At most 1.3 times the bare HGET's time.
  reporter.compare("cached session lookup", "session/get_session", "session/bare_hget", 1 / 1.3);
  const int status = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  fixture_slot().reset();
  return status;
}
