// A 50 MB log file downloaded over the message bus (an administrator's bus connection, the
// broker, a worker's file-transfer service) from a running configuration server, beside a GET of
// the same file from nginx over HTTPS with the same certificate, in one run. Prints both
// throughputs and their ratio (aim: the bus at least 0.3 times nginx).
//
// The daemon runs as in the end-to-end tests (test Redis and MariaDB); the file is written to the
// daemon's log directory "/var/log/kelm" and removed afterwards.
//
//   VOZARERID_REDIS_INTERNAL_URL=... VOZARERID_MYSQL_INTERNAL_URL=... bench_bus_download
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bench/local_server.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/client/messagebus.hpp"
#include "common/client/service_client.hpp"
#include "common/messagebus/message.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/utils/uuid4.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::messagebus::Message;
using kelm::messagebus::MessageType;

// Times one file over two transports, with all shared state held in the Setup object that setup()
// returns. main() calls prepare() first, then the reporter runs the benchmarks, and finish()
// releases what was built, however far preparation got. A bus download spans two threads: the
// benchmark's thread arms the listener, sends the request and waits, while the bus thread adds up
// the chunks. measure() times either download and rejects a wrong byte count. A preparation error
// is kept as text, so the benchmarks are skipped and cleanup still runs.
constexpr std::size_t kFileSize = 50 * 1000 * 1000;
constexpr const char* kLogDir = "/var/log/kelm";

// The daemon of the end-to-end tests, driven outside a test.
class Daemon : public vozarerid::e2e::DaemonLoginTest {
 public:
  // The base class leaves this pure virtual; without a body the fixture could not be created
  // outside a test.
  void TestBody() override {}
  bool start() {
    SetUp();
    // A skip inside SetUp() only marks the test and returns, so it has to be asked for here before
    // the daemon is started.
    if (IsSkipped()) return false;
    // Not the fixture's port: that one follows the PID, the same in every PID namespace.
    port_ = vozarerid::redis::testing::free_port();
    start_daemon({"--mysql-internal-url", mysql_url(), "--check-running", "false"});
    return wait_for_log("Startup completed, all workers running", 1, std::chrono::seconds(60));
  }
  void finish() {
    TearDown();
    // The daemon leaves its channels and state under its prefix.
    if (redis_url_.empty()) return;
    vozarerid::redis::RedisSettings settings;
    settings.internal_url = redis_url_;
    settings.prefix = prefix_;
    auto client = vozarerid::redis::RedisAccess(settings).client();
    // Deletes only below this run's prefix, so keys under other prefixes in the same Redis stay.
    vozarerid::redis::delete_recursively(client, prefix_);
  }
  int port() const { return port_; }
  fs::path ssl_dir() const { return dir_.path() / "ssl"; }
  fs::path scratch() const { return dir_.path(); }
  std::string daemon_log() { return log(); }
};

// Counts the bytes of one download and wakes the waiter at its last chunk.
class DownloadListener : public kelm::client::MessagebusListener {
 public:
  // Re-arms the listener, which is registered once and serves one download after another. The
  // error must be cleared too, or a past failure would make the next wait() throw.
  void expect(std::string file_id) {
    std::lock_guard lock(mutex_);
    file_id_ = std::move(file_id);
    bytes_ = 0;
    done_ = false;
    error_.reset();
  }
  void message_received(const Message& message) override {
    std::lock_guard lock(mutex_);
    // Messages for another file_id are ignored, so late chunks of an abandoned download do not add
    // to the current count.
    if (!message.has_field("file_id") || message.get("file_id").as_string() != file_id_) return;
    if (message.message_class().type() == MessageType::FILE_TRANSFER_ERROR) {
      error_ = message.get("error").as_map().at("message").as_string();
      done_ = true;
    } else if (message.message_class().type() == MessageType::FILE_CHUNK) {
      bytes_ += message.get("data").as_bytes().data.size();
      // Each chunk overwrites the flag, so chunks must be handled in arrival order: one without
      // "last" handled after the final one would set it back to false.
      done_ = message.get("last").as_bool();
    }
    if (done_) changed_.notify_all();
  }
  // The bytes received; throws on an error or after 120 s.
  std::size_t wait() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a download that finished before this call
    // returns at once; it also covers spurious wake-ups.
    if (!changed_.wait_for(lock, std::chrono::seconds(120), [this] { return done_; })) {
      throw std::runtime_error("download timed out");
    }
    if (error_) throw std::runtime_error(*error_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string file_id_;
  std::size_t bytes_ = 0;
  bool done_ = false;
  std::optional<std::string> error_;
};

// Members are destroyed in reverse order, so nginx and the client go before the daemon, whose
// temporary directory holds their certificates and nginx's files.
struct Setup {
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<kelm::client::ServiceClient> client;
  std::shared_ptr<DownloadListener> listener;
  std::unique_ptr<vozarerid::bench::NginxServer> nginx;
  fs::path file;
  // True only if this run created the directory; finish() leaves one that was there before.
  bool made_log_dir = false;
  std::string failure;
};

Setup& setup() {
  static Setup s;
  return s;
}

void start_nginx(Setup& s) {
  if (!vozarerid::bench::find_on_path("nginx")) {
    s.failure = "nginx is not installed";
    return;
  }
  // The document root is the log directory itself, so both transports read the very same file and
  // the URL needs just its name.
  s.nginx = std::make_unique<vozarerid::bench::NginxServer>(
      s.daemon->scratch() / "nginx", (s.daemon->ssl_dir() / "server-cert.pem").string(),
      (s.daemon->ssl_dir() / "server-key.pem").string(), fmt::format("root {};", kLogDir), 64);
}

// main() ignores the return value and goes by Setup::failure; it also stores the text of an
// exception thrown here. Each resource goes into Setup as soon as it exists, so that finish() can
// release it after an early exit.
bool prepare() {
  Setup& s = setup();
  if (std::getenv("VOZARERID_REDIS_INTERNAL_URL") == nullptr || std::getenv("VOZARERID_MYSQL_INTERNAL_URL") == nullptr) {
    s.failure = "VOZARERID_REDIS_INTERNAL_URL and VOZARERID_MYSQL_INTERNAL_URL must be set (scripts/test-services)";
    return false;
  }
  // The daemon is looked for beside the benchmarks' directory, as ctest passes it to the tests.
  const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  ::setenv("VOZARERID_BINARY_DIR", build.c_str(), 0);
  ::setenv("VOZARERID_SOURCE_DIR", VOZARERID_SOURCE_DIR, 0);
  std::error_code error;
  // create_directories runs only if the directory is missing. An error there gives false instead
  // of throwing, and the failed write below then reports the problem.
  s.made_log_dir = !fs::exists(kLogDir) && fs::create_directories(kLogDir, error);
  s.file = fs::path(kLogDir) / fmt::format("bench-bus-download-{}.log", ::getpid());
  {
    // The enclosing block closes the stream, and so flushes the file, before the daemon and nginx
    // are started.
    std::ofstream out(s.file, std::ios::binary);
    const std::string block(1 << 20, 'x');
    // The size is no multiple of the 1 MiB block: 47 full blocks make 49,283,072 bytes, and the
    // last write is cut to the remaining 716,928.
    for (std::size_t written = 0; written < kFileSize; written += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kFileSize - written)));
    }
    // A stream stays in its failed state, so one check after the loop covers a failed open as well
    // as any failed write in it.
    if (!out) {
      s.failure = fmt::format("cannot write {}", s.file.string());
      return false;
    }
  }
  // Stored before start() is called, so a daemon that fails to start can still give its log and be
  // torn down by finish().
  s.daemon = std::make_unique<Daemon>();
  if (!s.daemon->start()) {
    s.failure = "the daemon did not start:\n" + s.daemon->daemon_log();
    return false;
  }
  kelm::client::ServiceClientOptions options;
  options.address = {fmt::format("https://localhost:{}", s.daemon->port())};
  options.username = "adminuser";
  options.password = "admin-secret";
  options.ca_cert_file = (s.daemon->ssl_dir() / "ca-cert.pem").string();
  options.proxy_url = "none";
  s.client = std::make_unique<kelm::client::ServiceClient>(options);
  s.client->connect();
  // Chunks counted in arrival order, in the bus thread.
  s.client->messagebus().threaded_callbacks = false;
  s.listener = std::make_shared<DownloadListener>();
  s.client->connect_messagebus().register_messagebus_listener(s.listener);
  start_nginx(s);
  return true;
}

// Works from any stage of preparation, hence the checks. The client and nginx are stopped while
// the daemon's directory still exists, and the file goes once nobody serves it.
void finish() {
  Setup& s = setup();
  if (s.client) s.client->stop();
  s.nginx.reset();
  if (s.daemon) s.daemon->finish();
  std::error_code ignored;
  if (!s.file.empty()) fs::remove(s.file, ignored);
  // fs::remove deletes a directory only when it is empty, so other logs left in it keep it in
  // place; that error is ignored.
  if (s.made_log_dir) fs::remove(kLogDir, ignored);
}

std::size_t bus_download() {
  Setup& s = setup();
  const std::string file_id = kelm::utils::new_uuid4();
  // Must come before the request is sent: a chunk that arrives while the listener still holds the
  // old id is dropped, and the count would fall short.
  s.listener->expect(file_id);
  s.client->messagebus().send_message(Message::create(
      MessageType::FILE_DOWNLOAD_REQUEST, kelm::types::Map{{"sender", "@"},
                                                           {"channel", "service:depot:cs.example.org:filetransfer"},
                                                           {"back_channel", "$"},
                                                           {"file_id", file_id},
                                                           {"path", s.file.string()}}));
  return s.listener->wait();
}

std::size_t nginx_download() {
  Setup& s = setup();
  // The body is discarded and -w prints the number of bytes, so standard output holds nothing but
  // that number. The time includes starting curl and its TLS handshake, whereas the bus connection
  // is already open. An HTTP error page does not fail here, but its size gives it away in
  // measure().
  const auto output = kelm::system::execute(
      {"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "--cacert", (s.daemon->ssl_dir() / "ca-cert.pem").string(),
       fmt::format("https://localhost:{}/{}", s.nginx->port(), s.file.filename().string())},
      kelm::system::AllowedExitCodes{0}, kelm::system::Seconds(120));
  return static_cast<std::size_t>(std::stoull(output.standard_output));
}

void measure(benchmark::State& state, std::size_t (*download)()) {
  if (!setup().failure.empty() || (download == nginx_download && !setup().nginx)) {
    state.SkipWithError(setup().failure.empty() ? "not set up" : setup().failure.c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t bytes = download();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A short or wrong answer would look like a fast download, so it ends the benchmark with an
    // error instead of counting.
    if (bytes != kFileSize) {
      state.SkipWithError(fmt::format("{} bytes received", bytes).c_str());
      return;
    }
    // Required in each iteration because the benchmarks are registered with UseManualTime().
    state.SetIterationTime(seconds);
  }
  // Three iterations give 150,000,000 bytes, which the library divides by the manual time to get
  // the throughput.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}

void BM_BusDownload(benchmark::State& state) { measure(state, bus_download); }
void BM_NginxDownload(benchmark::State& state) { measure(state, nginx_download); }

BENCHMARK(BM_BusDownload)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NginxDownload)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Returns before prepare(), when there is nothing to clean up yet.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    prepare();
  } catch (const std::exception& error) {
    setup().failure = error.what();
  }
  if (!setup().failure.empty()) std::fprintf(stderr, "%s\n", setup().failure.c_str());
  vozarerid::bench::RatioReporter reporter;
  // The names are those of the functions registered above and must be changed along with them.
  reporter.compare("bus_download", "BM_BusDownload", "BM_NginxDownload", 0.3);
  reporter.run_rounds();
  benchmark::Shutdown();
  finish();
  return 0;
}
