// One message at a time through the message bus and back: send_message, then a MessageReader
// blocked on the channel hands it out. Beside it, in the same run, the bare round trip of the same
// bytes through the same Redis client code: XADD from the pool and XREAD BLOCK on a connection of
// its own. Prints both round trips per second and their ratio.
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://127.0.0.1:16379/0 bench_bus_roundtrip
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bench/ratio_reporter.hpp"
#include "common/messagebus/message.hpp"
#include "server/redis/redis_access.hpp"
#include "server/messagebus/message_reader.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/client.hpp"
#include "server/redis/connection.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/streams.hpp"

// g++ 12 with optimisation takes Asio's coroutine-frame allocator for a mismatched delete: a false
// positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace vozarerid;
using kelm::messagebus::Message;

constexpr int kRoundTrips = 2000;
constexpr const char* kChannel = "user:bench";

bool configure() {
  static const bool ready = [] {
    const char* url = std::getenv("VOZARERID_REDIS_INTERNAL_URL");
    if (url == nullptr || *url == '\0') return false;
    redis::RedisSettings settings;
    settings.internal_url = url;
    settings.prefix = fmt::format("vozarerid-bench-{}", ::getpid());
    redis::set_redis_settings(settings);
    return true;
  }();
  return ready;
}

Message bench_message() {
  return Message::create(kelm::messagebus::MessageType::EVENT,
                         kelm::types::Map{{"sender", "service_node:bench"},
                                          {"channel", kChannel},
                                          {"event", "test"},
                                          {"data", kelm::types::Map{{"payload", std::string(100, 'x')}}}});
}

// Counts arrivals and wakes the task waiting for one.
class Arrivals {
 public:
  explicit Arrivals(const asio::any_io_executor& executor) : timer_(executor) {}
  void notify() {
    ++count_;
    timer_.cancel();
  }
  asio::awaitable<void> wait_for(int count) {
    while (count_ < count) {
      timer_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  asio::steady_timer timer_;
  int count_ = 0;
};

template <class F>
double run_loop(F body) {
  asio::io_context loop(1);
  double seconds = 0;
  std::exception_ptr failure;
  asio::co_spawn(loop, body(seconds), [&](std::exception_ptr e) { failure = e; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return seconds;
}

double bus_round_trips() {
  return run_loop([](double& seconds) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const messagebus::Transport bus{redis::RedisAccess(*redis::redis_settings())};
    messagebus::MessageReader reader(bus, "bench");
    const messagebus::ChannelStartIds channels{{kChannel, "$"}};
    co_await reader.set_channels(channels);
    Arrivals arrivals(executor);
    messagebus::MessageHandler handler = [&arrivals](messagebus::ReceivedMessage&) -> asio::awaitable<void> {
      arrivals.notify();
      co_return;
    };
    asio::co_spawn(executor, reader.get_messages(handler), asio::detached);
    const Message message = bench_message();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= kRoundTrips; ++i) {
      Message copy = message;
      co_await bus.send_message(std::move(copy));
      co_await arrivals.wait_for(i);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_await reader.stop(true);
  });
}

double bare_round_trips() {
  return run_loop([](double& seconds) -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto client = co_await redis::async_redis_client();
    const std::string key = messagebus::Transport(redis::RedisAccess(*redis::redis_settings())).channel_stream_key(kChannel);
    const std::string bytes = bench_message().to_msgpack();
    Arrivals arrivals(executor);
    auto connection = std::make_shared<redis::Connection>(executor, std::make_shared<redis::ConnectionParams>(client.params()));
    redis::Command time("TIME");
    const redis::Reply now = co_await client.call(std::move(time));
    std::string position = std::to_string(std::stoll(now.elements.at(0).str) * 1000);
    auto read = [&]() -> asio::awaitable<void> {
      for (int received = 0; received < kRoundTrips;) {
        redis::Command xread("XREAD", "COUNT", 25, "BLOCK", 0, "STREAMS", key, position);
        const redis::Reply reply = co_await redis::ops::call(*connection, std::move(xread));
        for (const auto& stream : redis::parse_stream_read(reply)) {
          for (const auto& entry : stream.entries) {
            position = entry.id;
            ++received;
            arrivals.notify();
          }
        }
      }
    };
    asio::co_spawn(executor, read(), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= kRoundTrips; ++i) {
      redis::Command xadd("XADD", key, "MAXLEN", "~", 1000, "*", "message", bytes);
      co_await client.call(std::move(xadd));
      co_await arrivals.wait_for(i);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
}

std::map<std::string, std::vector<double>>& rates() {
  static std::map<std::string, std::vector<double>> r;
  return r;
}

void measure(benchmark::State& state, const std::string& name, double (*run)()) {
  if (!configure()) {
    state.SkipWithError("VOZARERID_REDIS_INTERNAL_URL is not set");
    return;
  }
  for (auto _ : state) {
    const double seconds = run();
    state.SetIterationTime(seconds);
    rates()[name].push_back(kRoundTrips / seconds);
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

void BM_BusRoundTrip(benchmark::State& state) { measure(state, "bus", bus_round_trips); }
void BM_BareRoundTrip(benchmark::State& state) { measure(state, "bare", bare_round_trips); }

BENCHMARK(BM_BusRoundTrip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRoundTrip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("bus_roundtrip", "BM_BusRoundTrip", "BM_BareRoundTrip", 0.7);
  reporter.run_rounds();
  benchmark::Shutdown();
  if (configure()) {
    std::printf("round trips per second (median of runs of %d): bus %.0f, bare XADD + XREAD BLOCK %.0f\n", kRoundTrips,
                vozarerid::bench::median(rates()["bus"]), vozarerid::bench::median(rates()["bare"]));
    {
    auto client = vozarerid::redis::RedisAccess(*vozarerid::redis::redis_settings()).client();
    vozarerid::redis::delete_recursively(client, vozarerid::redis::redis_settings()->prefix);
  }
  }
  return 0;
}
