#pragma once
// Helpers of the benchmarks that start a server of ours on a loopback port.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "bench/server_layout.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"

namespace vozarerid::bench {

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  boost::asio::io_context loop;
  boost::asio::ip::tcp::acceptor acceptor(
      loop, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Whether `port` on 127.0.0.1 accepted a connection within `seconds`; false at once when `running`
// (the process that is to listen there) says that it has ended. A daemon's manager took more than
// 10 s to open its port on a machine busy with compilers.
inline bool wait_for_port(std::uint16_t port, const std::function<bool()>& running = {}, int seconds = 60) {
  for (int i = 0; i < 20 * seconds; ++i) {
    boost::asio::io_context loop;
    boost::asio::ip::tcp::socket socket(loop);
    boost::system::error_code ec;
    socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    if (running && !running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The daemon's default TLS 1.2 cipher list, given to both sides when it is compared with nginx
// (TLS 1.3 suites are OpenSSL's defaults on both).
inline constexpr const char* kBenchTlsCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// Where `program` is found on PATH or in the system directories (nginx lives in /usr/sbin).
inline std::optional<std::string> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string dirs = std::string(path == nullptr ? "/usr/bin:/bin" : path) + ":/usr/sbin:/sbin";
  const auto found = kelm::system::find_program(program, dirs);
  if (!found) return std::nullopt;
  return std::string(*found);
}

// One load of wrk: `threads` x `connections` on `url` for `duration`, with header lines and an
// optional Lua script (method and body of a POST).
struct WrkLoad {
  std::string url;
  int threads = 2;
  int connections = 16;
  std::string duration = "3s";
  std::vector<std::string> headers;
  std::string script;
  // The CPUs wrk runs on (a taskset list such as "3-5"); empty: wherever the scheduler puts it.
  std::string cpus;
};

struct WrkResult {
  double requests_per_second = 0;
  // Requests completed in the run.
  double requests = 0;
  // The median latency in seconds.
  double p50 = 0;
  std::string output;
};

// Seconds of a latency as wrk prints it ("812.00us", "1.02ms", "1.10s").
inline double wrk_seconds(const std::string& text) {
  std::size_t end = 0;
  const double number = std::stod(text, &end);
  const std::string unit = text.substr(end);
  if (unit.starts_with("us")) return number * 1e-6;
  if (unit.starts_with("ms")) return number * 1e-3;
  if (unit.starts_with("m")) return number * 60;
  return number;
}

// The outcome of one wrk run; none when it failed, or when `expect_non_2xx` and every answer was
// 2xx or 3xx (or the other way round): a load answered otherwise than expected measures nothing.
inline std::optional<WrkResult> run_wrk(const WrkLoad& load, bool expect_non_2xx = false) {
  std::vector<std::string> args;
  if (!load.cpus.empty()) args = {"taskset", "-c", load.cpus};
  for (std::string arg : {std::string("wrk"), std::string("--latency"), fmt::format("-t{}", load.threads),
                          fmt::format("-c{}", load.connections), std::string("-d"), load.duration}) {
    args.push_back(std::move(arg));
  }
  for (const std::string& header : load.headers) {
    args.emplace_back("-H");
    args.push_back(header);
  }
  if (!load.script.empty()) {
    args.emplace_back("-s");
    args.push_back(load.script);
  }
  args.push_back(load.url);
  const auto output = kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
  const std::string& text = output.standard_output;
  const auto at = text.find("Requests/sec:");
  const bool non_2xx = text.find("Non-2xx or 3xx responses") != std::string::npos;
  if (at == std::string::npos || non_2xx != expect_non_2xx) {
    std::fprintf(stderr, "wrk failed on %s: %s%s\n", load.url.c_str(), text.c_str(), output.standard_error.c_str());
    return std::nullopt;
  }
  WrkResult result;
  result.requests_per_second = std::stod(text.substr(at + 13));
  // "  12345 requests in 1.00s, ..."
  if (const auto count = text.find(" requests in "); count != std::string::npos) {
    const auto start = text.find_last_of(" \n", count - 1);
    result.requests = std::stod(text.substr(start == std::string::npos ? 0 : start + 1, count));
  }
  const auto distribution = text.find("Latency Distribution");
  const auto median = text.find("50%", distribution == std::string::npos ? 0 : distribution);
  if (distribution != std::string::npos && median != std::string::npos) {
    result.p50 = wrk_seconds(text.substr(text.find_first_not_of(' ', median + 3)));
  }
  result.output = text;
  return result;
}

// Requests per second that wrk (2 threads, 16 connections) reached on an HTTPS path of the port,
// with one extra header line when given; none when it failed, or when `expect_non_2xx` and every
// answer was 2xx or 3xx (the path was expected to be answered otherwise).
inline std::optional<double> wrk_rate(std::uint16_t port, const std::string& path, const std::string& user_agent,
                                      const std::string& duration, const std::string& header = {},
                                      bool expect_non_2xx = false) {
  WrkLoad load;
  load.url = fmt::format("https://127.0.0.1:{}{}", port, path);
  load.duration = duration;
  load.headers = {"User-Agent: " + user_agent};
  if (!header.empty()) load.headers.push_back(header);
  const auto result = run_wrk(load, expect_non_2xx);
  if (!result) return std::nullopt;
  std::printf("%s", result->output.c_str());
  return result->requests_per_second;
}

// nginx as the peer of a server of ours: one process (no master, so the measured process is the
// one that serves), a loopback port, the given certificate, TLS 1.3 only with the daemon's
// cipher list and server preference, no access log, keep-alive connections kept as long as ours;
// `server_body` holds the rest of the server block (root, locations). Files under `dir`.
class NginxServer {
 public:
  NginxServer(const std::filesystem::path& dir, const std::string& cert, const std::string& key,
              const std::string& server_body, int worker_connections = 1024)
      : port_(free_port()) {
    const auto nginx = find_on_path("nginx");
    if (!nginx) throw std::runtime_error("nginx is not installed");
    std::filesystem::create_directories(dir);
    const auto conf = dir / "nginx.conf";
    std::ofstream(conf) << fmt::format(
        "worker_processes 1;\nmaster_process off;\ndaemon off;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
        "events {{ worker_connections {1}; }}\n"
        "http {{ access_log off; client_body_temp_path {0}; proxy_temp_path {0}; fastcgi_temp_path {0}; "
        "uwsgi_temp_path {0}; scgi_temp_path {0}; keepalive_timeout 600s; keepalive_requests 100000000;\n"
        "  server {{ listen 127.0.0.1:{2} ssl; ssl_certificate {3}; ssl_certificate_key {4};\n"
        "    ssl_protocols TLSv1.3; ssl_ciphers {5}; ssl_prefer_server_ciphers on;\n"
        "    {6} }} }}\n",
        dir.string(), worker_connections, port_, cert, key, kBenchTlsCiphers, server_body);
    kelm::system::ProcessOptions options;
    options.args = {*nginx, "-p", dir.string(), "-c", conf.string()};
    options.stdin_mode = kelm::system::Stdio::null;
    options.stderr_mode = kelm::system::Stdio::null;
    ServerLayout::get().start_server([&] { process_.emplace(std::move(options)); });
    wait_for_port(port_);
  }
  ~NginxServer() {
    process_->terminate();
    process_->wait();
  }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }

 private:
  std::uint16_t port_;
  std::optional<kelm::system::Popen> process_;
};

}  // namespace vozarerid::bench
