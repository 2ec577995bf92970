// What a bus connect or disconnect costs the worker and Redis as the number of streams that a loop
// follows grows: for N = 100, 1 000 and 10 000 streams followed on one loop's stream watch, cycles
// of following one more stream and leaving it again (one agent connecting and going). Per cycle:
// the wall time of follow + unfollow, the CPU time of this process, the commands Redis ran and
// their time (INFO commandstats) and Redis's own CPU time (INFO cpu). Each N has its own loop and
// its own watch, all alive at once, measured in interleaved rounds whose order flips; the lines
// show the median of the rounds with the lowest and highest, and whether 10 000 stays within 2x
// of 100. Redis is a redis-server of the benchmark's own, so that nothing else adds commands.
//
//   bench_bus_follow            (VOZARERID_BENCH_ROUNDS: rounds, at least 5)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bench/ratio_reporter.hpp"
#include "server/messagebus/stream_watch.hpp"
#include "server/redis/client.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

// g++ 12 with optimisation takes Asio's coroutine-frame allocator for a mismatched delete: a false
// positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace vozarerid;
using messagebus::StreamWatch;

constexpr int kCycles = 200;
// Between cycles, so that the read a cycle interrupted blocks again before the next one comes.
constexpr auto kGap = std::chrono::milliseconds(3);

// Runs `operation` on `loop` until it completes; the loop's other tasks (the watch's reads) run
// meanwhile and stay.
void drive(asio::io_context& loop, asio::awaitable<void> operation) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(loop, std::move(operation), [&](std::exception_ptr error) {
    failure = error;
    done = true;
  });
  loop.restart();
  while (!done) loop.run_one();
  if (failure) std::rethrow_exception(failure);
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The number after "<name>" up to `end` in an INFO text, from `from` on.
double info_number(std::string_view text, std::string_view name, std::size_t from = 0) {
  const auto at = text.find(name, from);
  if (at == std::string_view::npos) return 0;
  const auto start = at + name.size();
  return std::stod(std::string(text.substr(start, text.find_first_of(",\r", start) - start)));
}

struct RedisCounters {
  double calls = 0;
  double usec = 0;
  double cpu_seconds = 0;
};

// Every command but INFO itself (the benchmark's own asking).
RedisCounters redis_counters(redis::RedisClient& client) {
  RedisCounters counters;
  const std::string cpu = client.command("INFO", "cpu").str;
  counters.cpu_seconds = info_number(cpu, "used_cpu_sys:") + info_number(cpu, "used_cpu_user:");
  const std::string stats = client.command("INFO", "commandstats").str;
  for (std::size_t at = stats.find("cmdstat_"); at != std::string::npos; at = stats.find("cmdstat_", at + 1)) {
    if (std::string_view(stats).substr(at).starts_with("cmdstat_info:")) continue;
    counters.calls += info_number(stats, "calls=", at);
    counters.usec += info_number(stats, "usec=", at);
  }
  return counters;
}

// One loop following `size` streams.
struct Fleet {
  explicit Fleet(int n) : size(n) {}
  int size;
  asio::io_context loop{1};
  std::shared_ptr<StreamWatch> watch;
  std::unique_ptr<StreamWatch::Follower> agents;
  std::unique_ptr<StreamWatch::Follower> newcomer;
  int next = 0;
  // Per round, per cycle: wall and process CPU microseconds, Redis commands, Redis command time
  // and Redis CPU microseconds.
  std::vector<double> wall, cpu, commands, command_usec, redis_cpu;
};

void start(Fleet& fleet, const redis::RedisAccess& access) {
  drive(fleet.loop, [&]() -> asio::awaitable<void> {
    fleet.watch = co_await StreamWatch::of(access);
    fleet.agents = std::make_unique<StreamWatch::Follower>(fleet.watch, [] {});
    fleet.newcomer = std::make_unique<StreamWatch::Follower>(fleet.watch, [] {});
    for (int i = 0; i < fleet.size; ++i) {
      co_await fleet.agents->follow(fmt::format("benchfollow:{}:host-{}", fleet.size, i), "0-0");
    }
    asio::steady_timer settle(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await settle.async_wait(asio::use_awaitable);
  }());
}

void measure(Fleet& fleet, redis::RedisClient& stats) {
  const RedisCounters redis_before = redis_counters(stats);
  const double cpu_before = process_cpu_seconds();
  double wall = 0;
  drive(fleet.loop, [&]() -> asio::awaitable<void> {
    asio::steady_timer gap(co_await asio::this_coro::executor);
    for (int i = 0; i < kCycles; ++i) {
      const std::string key = fmt::format("benchfollow:{}:newcomer-{}", fleet.size, fleet.next++);
      const auto begin = std::chrono::steady_clock::now();
      co_await fleet.newcomer->follow(key, "0-0");
      fleet.newcomer->unfollow(key);
      wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      gap.expires_after(kGap);
      co_await gap.async_wait(asio::use_awaitable);
    }
  }());
  const double cpu = process_cpu_seconds() - cpu_before;
  const RedisCounters redis_after = redis_counters(stats);
  fleet.wall.push_back(wall / kCycles * 1e6);
  fleet.cpu.push_back(cpu / kCycles * 1e6);
  fleet.commands.push_back((redis_after.calls - redis_before.calls) / kCycles);
  fleet.command_usec.push_back((redis_after.usec - redis_before.usec) / kCycles);
  fleet.redis_cpu.push_back((redis_after.cpu_seconds - redis_before.cpu_seconds) / kCycles * 1e6);
}

void stop(Fleet& fleet) {
  drive(fleet.loop, [&]() -> asio::awaitable<void> {
    fleet.agents.reset();
    fleet.newcomer.reset();
    fleet.watch.reset();
    co_return;
  }());
}

std::string figure(const std::vector<double>& values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return fmt::format("{:9.2f} ({:.2f}..{:.2f})", bench::median(values), *low, *high);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  redis::testing::ExtraRedisServer server;
  server.start();
  redis::RedisSettings settings;
  settings.internal_url = server.url();
  settings.prefix = "benchfollow";
  const redis::RedisAccess access(settings);
  redis::RedisClient stats = access.client();

  std::vector<std::unique_ptr<Fleet>> fleets;
  for (const int n : {100, 1000, 10000}) {
    const auto begin = std::chrono::steady_clock::now();
    start(*fleets.emplace_back(std::make_unique<Fleet>(n)), access);
    std::printf("following %5d streams took %.2f s\n", n,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  const int rounds = bench::bench_rounds();
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      for (auto& fleet : fleets) measure(*fleet, stats);
    } else {
      for (auto it = fleets.rbegin(); it != fleets.rend(); ++it) measure(**it, stats);
    }
  }
  std::printf("\nper follow + unfollow of one stream, %d cycles per round, median (min..max) of %d rounds, %s\n",
              kCycles, rounds, bench::load_average_text().c_str());
  std::printf("%8s %28s %28s %28s %28s %28s\n", "followed", "wall us", "process CPU us", "Redis commands",
              "Redis command us", "Redis CPU us");
  for (const auto& fleet : fleets) {
    std::printf("%8d %28s %28s %28s %28s %28s\n", fleet->size, figure(fleet->wall).c_str(),
                figure(fleet->cpu).c_str(), figure(fleet->commands).c_str(), figure(fleet->command_usec).c_str(),
                figure(fleet->redis_cpu).c_str());
  }
  const Fleet& small = *fleets.front();
  const Fleet& large = *fleets.back();
  const auto times = [](const std::vector<double>& ours, const std::vector<double>& base) {
    return bench::median(ours) / std::max(bench::median(base), 1e-9);
  };
  const double wall = times(large.wall, small.wall);
  const double cpu = times(large.cpu, small.cpu);
  const double redis_time = times(large.command_usec, small.command_usec);
  std::printf("10000 vs 100 streams: wall x%.2f, process CPU x%.2f, Redis command time x%.2f: within 2x %s\n", wall,
              cpu, redis_time, bench::verdict(wall <= 2 && cpu <= 2 && redis_time <= 2));
  for (auto& fleet : fleets) stop(*fleet);
  return 0;
}
