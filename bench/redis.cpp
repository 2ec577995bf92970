// Pipelined SET, GET and XADD through our asynchronous client beside redis-benchmark against the
// same server in the same run: same payload size, pipeline depth and connection count, one event
// loop like redis-benchmark's. Both work in a database of their own (kDb), away from other users
// of the test server. Prints both rates and their ratio at the end.
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://127.0.0.1:16379/0 bench_redis
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "server/redis/client.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/url.hpp"

// Times whole runs of kRequests commands, one Op at a time, for two sides. run_ours clocks its own
// event loop, while run_redis_benchmark starts the external program and reads the rate from its
// CSV output. Either rate goes to record, which turns it into the iteration's manual time and
// keeps the best in the map behind rates(). main reads that map after the runs, so the labels
// built there and in the benchmark functions must agree.
extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace vozarerid::redis;

constexpr int kConnections = 8;
constexpr int kPipeline = 16;
constexpr int kPayload = 100;
constexpr int kRequests = 200000;
constexpr int kDb = 9;

enum class Op { Set, Get, Xadd };

const char* op_name(Op op) { return op == Op::Set ? "SET" : op == Op::Get ? "GET" : "XADD"; }

struct Server {
  std::string host;
  int port = 0;
  std::string url;
};

// Reads the variable once, on the first call. Port 0 marks an unset or empty variable and becomes
// a null pointer, which the benchmark functions check before anything dereferences it.
const Server* server() {
  static const Server s = [] {
    Server result;
    const char* url = std::getenv("VOZARERID_REDIS_INTERNAL_URL");
    if (url == nullptr || *url == '\0') return result;
    const ConnectionParams p = parse_redis_url(url);
    result.host = p.host;
    result.port = p.port;
    result.url = fmt::format("redis://{}:{}/{}", p.host, p.port, kDb);
    return result;
  }();
  return s.port == 0 ? nullptr : &s;
}

const std::string& payload() {
  static const std::string p(kPayload, 'x');
  return p;
}

Command command_for(Op op) {
  switch (op) {
    case Op::Set: return Command("SET", "bench:key", payload());
    case Op::Get: return Command("GET", "bench:key");
    // With * the server picks the entry id, so each call appends an entry and the stream grows
    // until clean_up deletes it.
    case Op::Xadd: return Command("XADD", "bench:stream", "*", "field", payload());
  }
  return Command();
}

// Requests per second of our client: kConnections coroutines on one loop, each sending batches of
// kPipeline commands built and formatted anew, until kRequests have been answered.
double run_ours(Op op) {
  asio::io_context loop(1);
  std::optional<AsyncRedisClient> client;
  std::exception_ptr failure;
  // Keeps a coroutine's exception until run() has returned, where it is rethrown; of several, the
  // last one stays.
  auto on_done = [&](std::exception_ptr e) {
    if (e) failure = e;
  };
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        client.emplace(co_await get_async_redis_connection(server()->url, kDb, 10));
        // Stores the value that the GET run reads. Connecting and this SET happen before the clock
        // starts.
        co_await client->command("SET", "bench:key", payload());
      },
      on_done);
  loop.run();
  if (failure) std::rethrow_exception(failure);

  // The first run() ended for lack of work and left the loop stopped; without restart() the second
  // would return at once.
  loop.restart();
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < kConnections; ++c) {
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          // A coroutine's share is 200000 / 8 = 25000; sent goes 0, 16 and so on up to 24992,
          // which makes 1563 batches.
          for (int sent = 0; sent < kRequests / kConnections; sent += kPipeline) {
            std::vector<Command> batch;
            batch.reserve(kPipeline);
            for (int i = 0; i < kPipeline; ++i) batch.push_back(command_for(op));
            co_await client->call_all(std::move(batch));
          }
        },
        on_done);
  }
  loop.run();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (failure) std::rethrow_exception(failure);
  return kRequests / std::chrono::duration<double>(elapsed).count();
}

// Runs a program with an argument vector and returns what it wrote to standard output.
std::string capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order added. Its error output is dropped, so that
  // only standard output reaches the pipe.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end is closed next, before the read loop, which would otherwise never see
  // end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Waiting comes after end of file: the other way round, a child with much output could block on
  // a full pipe while the parent waits for it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Requests per second of redis-benchmark for the same work.
double run_redis_benchmark(Op op) {
  std::vector<std::string> argv = {"redis-benchmark", "-h", server()->host, "-p", std::to_string(server()->port),
                                   "--dbnum", std::to_string(kDb), "-c", std::to_string(kConnections), "-P",
                                   std::to_string(kPipeline), "-n", std::to_string(kRequests), "--csv", "-q"};
  if (op == Op::Xadd) {
    // redis-benchmark sends the words after its options as the command, so these must come last.
    argv.insert(argv.end(), {"XADD", "bench:stream", "*", "field", payload()});
  } else {
    argv.insert(argv.end(), {"-d", std::to_string(kPayload), "-t", op == Op::Set ? "set" : "get"});
  }
  const std::string out = capture(argv);
  // Second line: "<test>","<rps>",...
  const std::size_t line = out.find('\n');
  // The search starts at the end of the header line. In "SET","250000.00","0.5" the first match is
  // the separator before the rate; skipping its three characters leaves 250000.00, and stod stops
  // at the next quote. Without a newline the search starts at npos and finds nothing.
  const std::size_t comma = out.find("\",\"", line);
  if (line == std::string::npos || comma == std::string::npos) throw std::runtime_error("redis-benchmark: " + out);
  return std::stod(out.substr(comma + 3));
}

void clean_up() {
  // Without its -r option redis-benchmark uses key:__rand_int__ literally as the key of its SET
  // and GET tests.
  get_redis_connection(server()->url, kDb).command("DEL", "bench:stream", "bench:key", "key:__rand_int__");
}

std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

void record(benchmark::State& state, const std::string& name, double rate) {
  // Turns the rate back into seconds: 400000 requests per second give 0.5 s. Setup and clean_up
  // thus stay out of the reported time.
  state.SetIterationTime(kRequests / rate);
  double& best = rates()[name];
  if (rate > best) best = rate;
}

void BM_OurClient(benchmark::State& state, Op op) {
  if (server() == nullptr) {
    state.SkipWithError("VOZARERID_REDIS_INTERNAL_URL is not set");
    return;
  }
  for (auto _ : state) {
    record(state, fmt::format("ours {}", op_name(op)), run_ours(op));
    clean_up();
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_RedisBenchmark(benchmark::State& state, Op op) {
  if (server() == nullptr) {
    state.SkipWithError("VOZARERID_REDIS_INTERNAL_URL is not set");
    return;
  }
  for (auto _ : state) {
    record(state, fmt::format("redis-benchmark {}", op_name(op)), run_redis_benchmark(op));
    clean_up();
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

// SetIterationTime needs UseManualTime to take effect. Each of the three iterations is a full run,
// and both sides of an operation are registered next to each other.
BENCHMARK_CAPTURE(BM_OurClient, set, Op::Set)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RedisBenchmark, set, Op::Set)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OurClient, get, Op::Get)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RedisBenchmark, get, Op::Get)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OurClient, xadd, Op::Xadd)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RedisBenchmark, xadd, Op::Xadd)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%d connections, pipeline %d, payload %d bytes, %d requests per run (best of the runs)\n",
              kConnections, kPipeline, kPayload, kRequests);
  for (Op op : {Op::Set, Op::Get, Op::Xadd}) {
    const double ours = rates()[fmt::format("ours {}", op_name(op))];
    const double theirs = rates()[fmt::format("redis-benchmark {}", op_name(op))];
    // A rate never recorded reads as 0, for example when a filter left out one side; skipping the
    // pair also avoids a division by zero.
    if (ours == 0 || theirs == 0) continue;
    std::printf("%-5s ours %10.0f req/s   redis-benchmark %10.0f req/s   ratio %.2f\n", op_name(op), ours, theirs,
                ours / theirs);
  }
  return 0;
}
