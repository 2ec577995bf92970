// The session list of the administration interface (GET /admin/session-list) of the daemon of this
// build over 10 000 sessions in Redis, beside the same keys read as a bare SCAN with pipelined
// HGETALL through the same Redis client in this process. The route's time is curl's from the
// end of the TLS handshake to the last byte (the list decoded, checked, sorted and sent as JSON);
// the aim is at least 0.5 times the bare reads.
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://... VOZARERID_MYSQL_INTERNAL_URL=mysql://... bench_admin_sessions
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "bench/bench_daemon.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "server/redis/client.hpp"
#include "server/session/kelm_session.hpp"

namespace {

using namespace vozarerid;

constexpr int kSessions = 10000;
constexpr const char* kUserAgent = "vozarerid bench admin_sessions";

bench::BenchDaemon* daemon_under_test = nullptr;
std::string session_cookie;

redis::RedisAccess redis_of(const bench::BenchDaemon& daemon) {
  redis::RedisSettings settings;
  settings.internal_url = daemon.redis_url();
  settings.prefix = daemon.redis_prefix();
  return redis::RedisAccess(settings);
}

// kSessions sessions of clients, valid for a day, as the session store writes them.
void fill_sessions(const redis::RedisAccess& redis) {
  auto client = redis.client();
  auto pipeline = client.pipeline(false);
  const double now = session::unix_now();
  for (int i = 0; i < kSessions; ++i) {
    session::KELMSession session(fmt::format("10.{}.{}.{}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff));
    session.session_id = fmt::format("{:032x}", i + 1);
    session.set_max_age(86400);
    session.set_created(static_cast<std::int64_t>(now));
    session.set_last_used(static_cast<std::int64_t>(now));
    session.set_user_agent("kelm-client-agent 4.3");
    session.set_username(fmt::format("client-{:05}.bench.example.org", i));
    session.set_host_id(fmt::format("client-{:05}.bench.example.org", i));
    session.set_host_type(std::string(session::kClientType));
    session.set_authenticated(true);
    session.set_auth_methods({session::AuthenticationMethod::HOST_KEY});
    redis::Command command("HSET", session.redis_key(redis));
    for (const auto& [field, value] : session.serialize()) {
      command.arg(field);
      if (value.is_bytes()) {
        command.arg(value.as_bytes());
      } else if (value.is_int()) {
        command.arg(value.as_int());
      } else {
        command.arg(kelm::types::to_text(value));
      }
    }
    pipeline.add(std::move(command));
    if (pipeline.size() >= 500) (void)pipeline.execute();
  }
  (void)pipeline.execute();
}

void BM_SessionListRoute(benchmark::State& state) {
  const bench::BenchDaemon& daemon = *daemon_under_test;
  for (auto _ : state) {
    const auto output = kelm::system::execute(
        {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_appconnect} %{time_total}",
         "--cacert", daemon.ca_file(), "-A", kUserAgent, "-b", session_cookie, daemon.url() + "/admin/session-list"},
        kelm::system::AllowedExitCodes{0}, kelm::system::Seconds(60));
    double connected = 0;
    double total = 0;
    std::size_t size = 0;
    int status = 0;
    if (std::sscanf(output.standard_output.c_str(), "%d %zu %lf %lf", &status, &size, &connected, &total) != 4 ||
        status != 200 || size < kSessions * 100) {
      throw std::runtime_error("session list answered " + output.standard_output);
    }
    state.SetIterationTime(total - connected);
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}

void BM_BareScanHgetall(benchmark::State& state) {
  const redis::RedisAccess redis = redis_of(*daemon_under_test);
  auto client = redis.client();
  for (auto _ : state) {
    const std::vector<std::string> keys = client.scan_keys(redis.key("session:*"), 1000);
    std::vector<redis::Command> reads;
    reads.reserve(keys.size());
    for (const auto& key : keys) reads.emplace_back("HGETALL", key);
    const std::vector<redis::Reply> replies = client.call_all(reads);
    if (replies.size() < kSessions) throw std::runtime_error("sessions missing");
    benchmark::DoNotOptimize(replies);
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}

BENCHMARK(BM_SessionListRoute)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_BareScanHgetall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  bench::BenchDaemon daemon("bench_admin_sessions");
  if (!daemon.ready()) {
    std::fprintf(stderr, "bench_admin_sessions: %s\n", daemon.failure().c_str());
    return 1;
  }
  daemon_under_test = &daemon;
  session_cookie = daemon.log_in(kUserAgent);
  fill_sessions(redis_of(daemon));
  bench::keep_heap_warm();
  bench::RatioReporter reporter;
  reporter.compare("session list of 10 000 sessions", "BM_SessionListRoute", "BM_BareScanHgetall", 0.5);
  return bench::run_benchmarks(argc, argv, reporter);
}
