// Memory per idle TLS keep-alive connection: the growth of the resident set of one worker's HTTPS
// server over 2000 connections (each after one request), beside nginx with one worker process,
// the same certificate and cipher list, in the same run; each is read once its resident set has
// settled. Prints both and one verdict on their ratio (aim: ours at most twice nginx's). Without
// nginx on PATH only ours is measured.
//
//   bench_idle_connections
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "bench/local_server.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/utils/temp_dir.hpp"
#include "server/http/http_server.hpp"
#include "server/http/listen_socket.hpp"
#include "server/manager/worker_manager.hpp"

namespace {

namespace asio = boost::asio;
using vozarerid::bench::free_port;
using vozarerid::bench::wait_for_port;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr int kConnections = 2000;
constexpr const char* kCiphers = "TLSv1.2";
constexpr double kAim = 2.0;

void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The server side: one worker's HTTPS server in this process, until SIGTERM.
int serve(const std::string& cert, const std::string& key, std::uint16_t port) {
  asio::io_context loop(1);
  vozarerid::application::VozareridApp app;
  vozarerid::http::HttpServerSettings settings;
  settings.tls = vozarerid::http::TlsSettings{key, "", cert, kCiphers, "", false};
  // The connections stay open for the whole measurement.
  settings.keep_alive_timeout = 600;
  vozarerid::http::HttpServer server(loop, app, settings);
  server.listen(vozarerid::http::bind_listening_socket("127.0.0.1", port, 4096));
  asio::signal_set signals(loop, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { loop.stop(); });
  std::printf("ready\n");
  std::fflush(stdout);
  loop.run();
  return 0;
}

// Opens the connections, sends one keep-alive request on each and reads its answer; the streams
// stay open (idle) in `streams`.
void open_idle_connections(std::uint16_t port, std::vector<std::unique_ptr<asio::ssl::stream<tcp::socket>>>& streams,
                           asio::io_context& loop, asio::ssl::context& tls) {
  int done = 0;
  for (int i = 0; i < kConnections; ++i) {
    streams.push_back(std::make_unique<asio::ssl::stream<tcp::socket>>(loop, tls));
    auto& stream = *streams.back();
    asio::co_spawn(loop, [&stream, port, &done]() -> asio::awaitable<void> {
      co_await stream.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                 asio::use_awaitable);
      co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
      char buffer[1024];
      co_await stream.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      ++done;
    }, [&done](std::exception_ptr error) {
      if (error) ++done;
    });
  }
  while (done < kConnections) loop.run_for(std::chrono::milliseconds(50));
}

// The resident set of `pid` once it stopped changing: a server may still be finishing handshakes
// or giving buffers back after the client saw its answers. Read every 200 ms until three readings
// in a row agree within 0.5 %, for at most 15 s.
std::uint64_t settled_resident_memory(pid_t pid) {
  std::uint64_t last = vozarerid::manager::read_resident_memory(pid).value_or(0);
  int steady = 0;
  for (int i = 0; i < 75 && steady < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t now = vozarerid::manager::read_resident_memory(pid).value_or(0);
    const double change = static_cast<double>(now > last ? now - last : last - now);
    steady = change <= 0.005 * static_cast<double>(last) ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// Resident bytes added per connection in the server process `pid`.
double bytes_per_connection(pid_t pid, std::uint16_t port) {
  wait_for_port(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = vozarerid::manager::read_resident_memory(pid).value_or(0);
  asio::io_context loop;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  std::vector<std::unique_ptr<asio::ssl::stream<tcp::socket>>> streams;
  open_idle_connections(port, streams, loop, tls);
  const auto after = settled_resident_memory(pid);
  return (static_cast<double>(after) - static_cast<double>(before)) / kConnections;
}

struct Fixture {
  kelm::utils::TempDir dir = kelm::utils::make_temp_dir(fs::temp_directory_path());
  std::string cert = (dir.path() / "cert.pem").string();
  std::string key = (dir.path() / "key.pem").string();
  Fixture() {
    kelm::system::execute({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                           "-days", "1", "-keyout", key, "-out", cert});
  }
};

double ours_per_connection = 0;
double nginx_per_connection = 0;

void BM_IdleConnectionsVozarerid(benchmark::State& state) {
  Fixture fixture;
  const std::uint16_t port = free_port();
  kelm::system::ProcessOptions options;
  options.args = {fs::read_symlink("/proc/self/exe").string(), "--serve", fixture.cert, fixture.key,
                  std::to_string(port)};
  options.stdout_mode = kelm::system::Stdio::null;
  kelm::system::Popen server =
      vozarerid::bench::ServerLayout::get().start_server([&] { return kelm::system::Popen(std::move(options)); });
  for (auto _ : state) ours_per_connection = bytes_per_connection(server.pid(), port);
  server.terminate();
  server.wait();
  state.counters["bytes_per_connection"] = ours_per_connection;
}

void BM_IdleConnectionsNginx(benchmark::State& state) {
  if (!kelm::system::find_program("nginx", "/usr/sbin:/usr/bin:/sbin:/bin")) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  Fixture fixture;
  const std::uint16_t port = free_port();
  const fs::path conf = fixture.dir.path() / "nginx.conf";
  std::ofstream(conf) << fmt::format(
      "worker_processes 1;\nmaster_process off;\ndaemon off;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
      "events {{ worker_connections 4096; }}\n"
      "http {{ access_log off; client_body_temp_path {0}; proxy_temp_path {0}; fastcgi_temp_path {0}; "
      "uwsgi_temp_path {0}; scgi_temp_path {0}; keepalive_timeout 600s; client_header_timeout 600s;\n"
      "  server {{ listen 127.0.0.1:{1} ssl; ssl_certificate {2}; ssl_certificate_key {3}; ssl_ciphers {4};\n"
      "    location / {{ return 404; }} }} }}\n",
      fixture.dir.path().string(), port, fixture.cert, fixture.key, kCiphers);
  kelm::system::ProcessOptions options;
  options.args = {"nginx", "-p", fixture.dir.path().string(), "-c", conf.string()};
  options.env = kelm::system::current_environment();
  (*options.env)["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  options.stderr_mode = kelm::system::Stdio::null;
  kelm::system::Popen server =
      vozarerid::bench::ServerLayout::get().start_server([&] { return kelm::system::Popen(std::move(options)); });
  for (auto _ : state) nginx_per_connection = bytes_per_connection(server.pid(), port);
  server.terminate();
  server.wait();
  state.counters["bytes_per_connection"] = nginx_per_connection;
}

BENCHMARK(BM_IdleConnectionsVozarerid)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleConnectionsNginx)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  raise_descriptor_limit();
  if (argc == 5 && std::string(argv[1]) == "--serve") {
    return serve(argv[2], argv[3], static_cast<std::uint16_t>(std::stoi(argv[4])));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("idle TLS connection: vozarerid %.0f bytes, nginx %.0f bytes", ours_per_connection, nginx_per_connection);
  if (nginx_per_connection > 0) {
    const double ratio = ours_per_connection / nginx_per_connection;
    std::printf(", ratio %.2f (aim <= %.1f%s)", ratio, kAim, ratio <= kAim ? "" : ", MISSED");
  }
  std::printf("\n");
  return 0;
}
