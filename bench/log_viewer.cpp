// `vozarerid log-viewer` printing to a file while a writer appends 50 000 records to the node's log
// stream, beside a bare XREAD BLOCK loop through the same Redis client that writes the raw entries
// to a file, following the same stream from the same point. Both show only records written after
// they started. Prints the time from the first write until the last record reached the file, for
// both, and their ratio (aim: the viewer takes at most twice as long).
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://127.0.0.1:16379/0 bench_log_viewer
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/ratio_reporter.hpp"
#include "common/logging/levels.hpp"
#include "common/logging/record.hpp"
#include "common/system/process.hpp"
#include "common/utils/msgpack.hpp"
#include "server/logging/log_record_map.hpp"
#include "server/redis/client.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/streams.hpp"

namespace {

using namespace vozarerid;
namespace fs = std::filesystem;

constexpr int kRecords = 50000;
constexpr int kBatch = 1000;
constexpr const char* kNode = "bench";

std::string url() {
  const char* value = std::getenv("VOZARERID_REDIS_INTERNAL_URL");
  return value == nullptr ? std::string() : std::string(value);
}

std::string prefix() {
  static const std::string value = fmt::format("vozarerid-bench-{}", ::getpid());
  return value;
}

redis::RedisAccess access() {
  redis::RedisSettings settings;
  settings.internal_url = url();
  settings.prefix = prefix();
  return redis::RedisAccess(settings);
}

std::string stream_key() { return prefix() + ":log:" + kNode; }

// A record as a process in log mode "redis" sends it.
std::string encoded_record(const std::string& message) {
  kelm::logging::LogRecord record =
      kelm::logging::make_record("vozarerid.bench", kelm::logging::WARNING, std::source_location::current(), message);
  record.context.insert_or_assign("client_address", "10.1.1.1");
  record.contextstring = "10.1.1.1";
  return kelm::utils::msgpack_encode(kelm::types::Value(logging::log_record_to_dict(record, 5000, false)));
}

void add(redis::RedisClient& client, const std::string& message) {
  client.command("XADD", stream_key(), "*", "client_address", "10.1.1.1", "record", encoded_record(message));
}

// The records in pipelined batches; the last one's message is "last-record".
void write_records(redis::RedisClient& client) {
  const std::string body = encoded_record("a log record of the benchmark with a message of ordinary length");
  const std::string last = encoded_record("last-record");
  std::vector<redis::Command> batch;
  for (int i = 1; i <= kRecords; ++i) {
    batch.emplace_back("XADD", stream_key(), "*", "client_address", "10.1.1.1", "record", i == kRecords ? last : body);
    if (batch.size() == kBatch || i == kRecords) {
      client.call_all(batch);
      batch.clear();
    }
  }
}

// Follows a file as it grows: each look reads only what was added since the last one.
class FileFollower {
 public:
  explicit FileFollower(fs::path path) : path_(std::move(path)) {}
  bool contains(const std::string& text) {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string added(std::istreambuf_iterator<char>(in), {});
    offset_ += added.size();
    // What the previous look ended with may hold the start of the text.
    tail_ += added;
    if (tail_.find(text) != std::string::npos) return true;
    if (tail_.size() > text.size()) tail_.erase(0, tail_.size() - text.size());
    return false;
  }

 private:
  fs::path path_;
  std::size_t offset_ = 0;
  std::string tail_;
};

// Waits until `path` holds `text`; probes with `probe` every 100 ms when given.
void wait_for(const fs::path& path, const std::string& text, const std::function<void()>& probe = {}) {
  FileFollower follower(path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!follower.contains(text)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("timed out waiting for " + text);
    if (probe) probe();
    std::this_thread::sleep_for(std::chrono::milliseconds(probe ? 100 : 1));
  }
}

double viewer_run() {
  const fs::path out = fs::temp_directory_path() / fmt::format("bench-log-viewer-{}.out", ::getpid());
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  kelm::system::ProcessOptions options;
  options.args = {VOZARERID_DAEMON, "log-viewer", "--node-name", kNode, "--redis-internal-url", url(),
                  "--redis-prefix", prefix(), "--log-format-stderr", "%(message)s", "-c", "/dev/null", "--kelm-config",
                  (fs::temp_directory_path() / fmt::format("bench-log-viewer-{}.conf", ::getpid())).string()};
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::descriptor;
  options.descriptors[1] = fd;
  options.stderr_mode = kelm::system::Stdio::inherit;
  kelm::system::Popen viewer(std::move(options));
  ::close(fd);
  auto client = access().client();
  wait_for(out, "probe", [&] {
    if (viewer.poll()) throw std::runtime_error("the log viewer ended");
    add(client, "probe");
  });
  const auto start = std::chrono::steady_clock::now();
  write_records(client);
  wait_for(out, "last-record");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  viewer.send_signal(SIGINT);
  viewer.wait();
  fs::remove(out);
  fs::remove(fs::temp_directory_path() / fmt::format("bench-log-viewer-{}.conf", ::getpid()));
  return seconds;
}

double bare_run() {
  const fs::path out = fs::temp_directory_path() / fmt::format("bench-log-bare-{}.out", ::getpid());
  std::thread reader([&] {
    std::FILE* file = std::fopen(out.c_str(), "wb");
    auto client = access().client();
    std::string position = "$";
    for (bool done = false; !done;) {
      const redis::Reply reply = client.command("XREAD", "BLOCK", 1000, "STREAMS", stream_key(), position);
      for (const auto& stream : redis::parse_stream_read(reply)) {
        for (const auto& entry : stream.entries) {
          position = entry.id;
          for (const auto& [field, value] : entry.fields) {
            std::fwrite(value.data(), 1, value.size(), file);
            if (field == "record" && value.find("last-record") != std::string::npos) done = true;
          }
          std::fputc('\n', file);
        }
      }
      std::fflush(file);
    }
    std::fclose(file);
  });
  auto client = access().client();
  wait_for(out, "probe", [&] { add(client, "probe"); });
  const auto start = std::chrono::steady_clock::now();
  write_records(client);
  reader.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::remove(out);
  return seconds;
}

std::map<std::string, double>& best() {
  static std::map<std::string, double> seconds;
  return seconds;
}

void measure(benchmark::State& state, const std::string& name, double (*run)()) {
  if (url().empty()) {
    state.SkipWithError("VOZARERID_REDIS_INTERNAL_URL is not set");
    return;
  }
  for (auto _ : state) {
    auto client = access().client();
    client.command("DEL", stream_key());
    const double seconds = run();
    state.SetIterationTime(seconds);
    auto [it, fresh] = best().emplace(name, seconds);
    if (!fresh) it->second = std::min(it->second, seconds);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_LogViewer(benchmark::State& state) { measure(state, "viewer", viewer_run); }
void BM_BareStreamRead(benchmark::State& state) { measure(state, "bare", bare_run); }

BENCHMARK(BM_LogViewer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareStreamRead)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vozarerid::bench::RatioReporter reporter;
  // Aim: the viewer takes at most twice the bare loop's time.
  reporter.compare("log_viewer", "BM_LogViewer", "BM_BareStreamRead", 0.5);
  reporter.run_rounds();
  benchmark::Shutdown();
  if (!url().empty()) {
    std::printf("seconds until the last of %d records is written (best run): log-viewer %.3f, bare XREAD BLOCK %.3f\n",
                kRecords, best()["viewer"], best()["bare"]);
    auto client = access().client();
    client.command("DEL", stream_key());
  }
  return 0;
}
