// The HTTPS and JSON-RPC path of one worker beside nginx with one worker process, the same
// certificate, cipher list and TLS 1.3, measured by wrk in interleaved rounds (the order flips each
// round; medians count):
//   static      HTTP+TLS alone: our public "GET /" beside a 4 KiB static file from nginx;
//   host_get    host_getObjects of one host by id over /rpc with a session cookie, beside nginx
//               serving the body our daemon answered;
//   hosts_1000  host_getObjects of 1 000 hosts as JSON, beside nginx serving the same body;
//   hosts_lz4   the same as our service client asks for it (MessagePack, lz4 both ways), beside
//               nginx serving the same compressed bytes with the same headers;
//   latency     the median latency of host_getObjects of one host by id over one kept connection,
//               beside one SELECT of that row on a kept Connector/C connection; with nginx, also
//               the same client fetching that answer from nginx over a kept connection (what the
//               HTTPS round trip alone costs on this machine).
// With nginx it also prints a floor for the 1 000-host pairs: how often bare Connector/C reads
// those 1 000 rows per second on as many kept connections as wrk uses, with no HTTP and no
// encoding, beside nginx's rate.
// Each pair prints its ratio, its aim and one verdict. Without wrk or nginx on PATH it says so and
// measures ours only (without wrk over one libcurl connection). With
// VOZARERID_BENCH_LATENCY_ONLY_SECONDS set it runs only the latency pair, over and over for that
// many seconds, and prints the worker's process id first: for watching one call after the other
// with strace or perf. With VOZARERID_BENCH_ONLY set it runs only the pairs whose label starts with
// it (say "host_get") and prints the worker's process id first, for profiling one load.
//
// The daemon is the one of this build, started with one worker on a port, a database and a Redis
// prefix of its own (see bench/bench_daemon.hpp).
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://... VOZARERID_MYSQL_INTERNAL_URL=mysql://... bench_https_rpc
#include <curl/curl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_daemon.hpp"
#include "bench/bench_mysql.hpp"
#include "bench/local_server.hpp"
#include "bench/proc_stat.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/server_layout.hpp"
#include "common/types/json.hpp"
#include "common/utils/compression.hpp"
#include "common/utils/msgpack.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vozarerid;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using vozarerid::bench::median;
using vozarerid::bench::verdict;

constexpr int kHosts = 1000;
const int kRounds = bench::bench_rounds();
constexpr const char* kUserAgent = "vozarerid bench https_rpc";
// wrk's run per measurement: even the large answers reach a hundred within it.
constexpr const char* kDuration = "1s";
// Requests of one latency sample, per round.
constexpr int kLatencySamples = 400;
// wrk's connections for the large answers.
constexpr int kLargeConnections = 8;

// The 999 hosts beside the bench row, so that host_getObjects of the clients answers 1 000.
void add_hosts(backend::mysql::MySQLSettings& settings) {
  std::string sql =
      "REPLACE INTO `HOST` (`hostId`, `type`, `description`, `hardwareAddress`, `ipAddress`, `created`, `lastSeen`, "
      "`kelmHostKey`) VALUES ";
  for (int i = 2; i <= kHosts; ++i) {
    if (i > 2) sql += ',';
    sql += fmt::format("('client-{:04}.example.org', 'KelmClient', 'bench client {}', '00:11:22:33:{:02x}:{:02x}', "
                       "'192.0.2.{}', NOW(), NOW(), '0123456789abcdef0123456789abcdef')",
                       i, i, i / 256, i % 256, i % 250 + 1);
  }
  backend::mysql::MySQLConnection mysql(settings);
  mysql.connect();
  auto scope = mysql.session();
  scope->execute(sql);
  scope.close();
}

std::string rpc_json(const Value& filter) {
  return kelm::types::json_encode(Value(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "host_getObjects"},
                                            {"params", List{List{}, filter}}}));
}

// A request of the benchmark: method, body and header lines, as wrk's script and curl send them.
struct Call {
  std::string method = "GET";
  std::string path;
  std::string body;
  std::vector<std::string> headers;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl on one kept-alive connection to the daemon.
class Client {
 public:
  Client(const std::string& base_url, const std::string& ca_file) : base_url_(base_url), curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &collect);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &head_);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
  }
  ~Client() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void set_call(const Call& call) {
    call_ = call;
    url_ = base_url_ + call.path;
    curl_slist_free_all(headers_);
    headers_ = curl_slist_append(nullptr, "Expect:");
    for (const std::string& line : call_.headers) headers_ = curl_slist_append(headers_, line.c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    if (call_.method == "POST") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, call_.body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call_.body.size()));
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
  }

  // Sends the call; the status code.
  long perform() {
    body_.clear();
    head_.clear();
    const CURLcode code = curl_easy_perform(curl_);
    if (code != CURLE_OK) throw std::runtime_error(fmt::format("{}: {}", url_, curl_easy_strerror(code)));
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  const std::string& body() const { return body_; }
  // The value of the answer's header `name` (lower-case), or empty.
  std::string header(const std::string& name) const {
    std::istringstream in(head_);
    std::string line;
    std::string value;
    while (std::getline(in, line)) {
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!lower.starts_with(name + ":")) continue;
      value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(' '));
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    }
    return value;
  }

 private:
  std::string base_url_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  Call call_;
  std::string url_;
  std::string body_;
  std::string head_;
};

// The wrk script that sends `call`'s method and body (read from a file beside it).
std::string write_wrk_script(const fs::path& dir, const std::string& name, const Call& call) {
  const fs::path body = dir / (name + ".body");
  std::ofstream(body, std::ios::binary) << call.body;
  const fs::path script = dir / (name + ".lua");
  std::ofstream(script) << fmt::format(
      "wrk.method = \"{}\"\nlocal f = io.open(\"{}\", \"rb\")\nwrk.body = f:read(\"*a\")\nf:close()\n", call.method,
      body.string());
  return script.string();
}

// One comparison of requests per second: ours beside the peer's, the same wrk load on both.
struct Pair {
  std::string label;
  double aim;
  bench::WrkLoad ours;
  std::optional<bench::WrkLoad> peer;
  std::vector<double> ours_rates;
  std::vector<double> peer_rates;
};

// Sends `call` once and returns the answer's body, checked to hold `hosts` hosts; `lz4` when the
// answer must come lz4-compressed MessagePack.
std::string answer_of(Client& client, const Call& call, std::size_t hosts, bool lz4) {
  client.set_call(call);
  const long status = client.perform();
  const std::string encoding = client.header("content-encoding");
  if (status != 200 || (encoding == "lz4") != lz4) {
    throw std::runtime_error(fmt::format("{} answered {} ({}): {}", call.path, status, encoding,
                                         client.body().substr(0, 300)));
  }
  const Value reply = lz4 ? kelm::utils::msgpack_decode(kelm::utils::decompress_data(client.body(), "lz4"))
                          : kelm::types::json_decode(client.body());
  const Value* result = reply.is_map() ? reply.as_map().find("result") : nullptr;
  if (result == nullptr || !result->is_list() || result->as_list().size() != hosts) {
    throw std::runtime_error(fmt::format("{} did not answer {} hosts ({}): {}", call.path, hosts,
                                         result != nullptr && result->is_list() ? result->as_list().size() : 0,
                                         client.body().substr(0, 300)));
  }
  return client.body();
}

// Sends the client's call; throws unless it was answered as it should be (a redirect for "/").
void answered(Client& client) {
  const long status = client.perform();
  if (status >= 400) throw std::runtime_error(fmt::format("answered {}: {}", status, client.body().substr(0, 300)));
}

// Median seconds of `samples` runs of `once`.
double median_seconds(int samples, const std::function<void()>& once) {
  std::vector<double> seconds;
  seconds.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const auto start = std::chrono::steady_clock::now();
    once();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return median(seconds);
}

// How often per second `connections` threads, each on a kept connection of its own, read every
// client row of the host table with bare Connector/C for `seconds`.
double bare_reads_per_second(const backend::mysql::MySQLSettings& settings, int connections, double seconds) {
  std::vector<std::unique_ptr<bench::BareSelect>> selects;
  for (int c = 0; c < connections; ++c) selects.push_back(std::make_unique<bench::BareSelect>(settings, "SELECT * FROM `HOST` WHERE `type` = 'KelmClient'"));
  std::vector<long> reads(static_cast<std::size_t>(connections), 0);
  std::atomic<bool> rows_lost = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      const auto i = static_cast<std::size_t>(c);
      while (std::chrono::steady_clock::now() < end) {
        if (selects[i]->run([] {}) != kHosts) rows_lost = true;
        ++reads[i];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (rows_lost) throw std::runtime_error("a bare read did not see the 1 000 hosts");
  long total = 0;
  for (const long count : reads) total += count;
  return static_cast<double>(total) / seconds;
}

int run() {
  const bool have_wrk = bench::find_on_path("wrk").has_value();
  const bool have_nginx = bench::find_on_path("nginx").has_value();
  if (!have_wrk) std::printf("wrk is not on PATH: ours only, over one libcurl connection, no ratios of rates\n");
  if (!have_nginx) std::printf("nginx is not on PATH: ours only\n");

  bench::BenchDaemon daemon("bench_https_rpc", add_hosts);
  if (!daemon.ready()) {
    std::fprintf(stderr, "%s\n", daemon.failure().c_str());
    return 1;
  }
  const fs::path dir = daemon.dir();
  const fs::path www = dir / "www";
  fs::create_directories(www);

  const std::string json = "Content-Type: application/json";
  const Call one_host{"POST", "/rpc", rpc_json(Value(Map{{"id", bench::kBenchHostId}})), {json}};
  // The clients only: the daemon adds its own host when it starts.
  Call all_hosts{"POST", "/rpc", rpc_json(Value(Map{{"type", "KelmClient"}})), {json}};
  // As the service client sends a call: MessagePack, lz4 both ways.
  const Value all_rpc(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "host_getObjects"}, {"params", List{List{}, Map{{"type", "KelmClient"}}}}});
  Call all_hosts_lz4{"POST", "/rpc", kelm::utils::compress_data(kelm::utils::msgpack_encode(all_rpc), "lz4"),
                     {"Content-Type: application/msgpack", "Accept: application/msgpack", "Content-Encoding: lz4",
                      "Accept-Encoding: lz4"}};

  Client client(daemon.url(), daemon.ca_file());
  const std::string cookie = "Cookie: " + daemon.log_in(kUserAgent);
  Call with_session = one_host;
  with_session.headers.push_back(cookie);
  all_hosts.headers.push_back(cookie);
  all_hosts_lz4.headers.push_back(cookie);
  // The bodies nginx serves are the ones our daemon answered.
  const std::string host = answer_of(client, with_session, 1, false);
  const std::string hosts = answer_of(client, all_hosts, kHosts, false);
  const std::string hosts_lz4 = answer_of(client, all_hosts_lz4, kHosts, true);
  std::ofstream(www / "host", std::ios::binary) << host;
  std::ofstream(www / "hosts", std::ios::binary) << hosts;
  std::ofstream(www / "hosts-lz4", std::ios::binary) << hosts_lz4;
  std::printf("answers: one host %zu bytes, %d hosts %zu bytes (JSON), %zu bytes (MessagePack, lz4)\n", host.size(),
              kHosts, hosts.size(), hosts_lz4.size());
  std::ofstream(www / "static.html") << std::string(4096, 'x');
  const Call public_root{"GET", "/", "", {}};
  client.set_call(public_root);
  const long root_status = client.perform();
  if (root_status >= 400) throw std::runtime_error(fmt::format("GET / answered {}", root_status));

  std::unique_ptr<bench::NginxServer> nginx;
  if (have_nginx && have_wrk) {
    nginx = std::make_unique<bench::NginxServer>(
        dir / "nginx", daemon.cert_file(), daemon.key_file(),
        fmt::format("root {}; types {{ }}\n"
                    "    location = /static.html {{ default_type text/html; }}\n"
                    "    location = /host {{ default_type application/json; }}\n"
                    "    location = /hosts {{ default_type application/json; }}\n"
                    "    location = /hosts-lz4 {{ default_type application/msgpack; add_header Content-Encoding lz4; }}",
                    www.string()));
  }
  const pid_t worker = daemon.worker_pid();
  // The daemon and nginx run on the layout's servers' processors, this program and wrk on the
  // clients' (bench/server_layout.hpp).
  const std::string client_cpus = bench::ServerLayout::get().client_cpus();

  // wrk's load: 4 threads x 32 connections; the large answers take 8 connections, so that each
  // request is answered within the run on both sides.
  const auto load = [&](const std::string& name, std::uint16_t port, const std::string& path, const Call& call,
                        int connections) {
    bench::WrkLoad wrk;
    wrk.url = fmt::format("https://127.0.0.1:{}{}", port, path);
    wrk.threads = 4;
    wrk.connections = connections;
    wrk.duration = kDuration;
    wrk.cpus = client_cpus;
    wrk.headers = call.headers;
    wrk.headers.push_back(std::string("User-Agent: ") + kUserAgent);
    if (call.method != "GET") wrk.script = write_wrk_script(dir, name, call);
    return wrk;
  };
  // nginx gets GETs with the same header lines: its static files answer no POST.
  const auto peer = [&](const std::string& name, const std::string& path, const Call& call, int connections) {
    std::optional<bench::WrkLoad> wrk;
    if (nginx) wrk = load(name, nginx->port(), path, Call{"GET", path, "", call.headers}, connections);
    return wrk;
  };
  std::vector<Pair> pairs;
  pairs.push_back({"static (GET / beside 4 KiB)", 0.8, load("static", daemon.port(), "/", public_root, 32),
                   peer("static-peer", "/static.html", public_root, 32), {}, {}});
  pairs.push_back({"host_get (P1)", 0.3, load("host", daemon.port(), "/rpc", with_session, 32),
                   peer("host-peer", "/host", with_session, 32), {}, {}});
  pairs.push_back({"hosts_1000 (P1b)", 0.3, load("hosts", daemon.port(), "/rpc", all_hosts, kLargeConnections),
                   peer("hosts-peer", "/hosts", all_hosts, kLargeConnections), {}, {}});
  pairs.push_back({"hosts_1000_lz4 (P1b lz4)", 0.3, load("hosts-lz4", daemon.port(), "/rpc", all_hosts_lz4, kLargeConnections),
                   peer("hosts-lz4-peer", "/hosts-lz4", all_hosts_lz4, kLargeConnections), {}, {}});
  std::vector<std::pair<Call, const char*>> curl_calls = {
      {public_root, "static"}, {with_session, "host_get"}, {all_hosts, "hosts_1000"}, {all_hosts_lz4, "hosts_1000_lz4"}};

  if (const char* only = std::getenv("VOZARERID_BENCH_ONLY")) {
    for (std::size_t p = pairs.size(); p-- > 0;) {
      if (pairs[p].label.starts_with(only)) continue;
      pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(p));
      curl_calls.erase(curl_calls.begin() + static_cast<std::ptrdiff_t>(p));
    }
    std::printf("only %s, worker pid %d, %s, %s, wrk scripts in %s\n", only, static_cast<int>(daemon.worker_pid()),
                daemon.url().c_str(), cookie.c_str(), dir.c_str());
    std::fflush(stdout);
  }
  bench::BareHostSelect select(daemon.database());
  // Only the latency pair, repeated for a while: for watching the daemon answer one call after
  // the other (strace, perf).
  if (const char* seconds = std::getenv("VOZARERID_BENCH_LATENCY_ONLY_SECONDS")) {
    client.set_call(with_session);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds));
    std::printf("latency only, worker pid %d\n", static_cast<int>(daemon.worker_pid()));
    std::fflush(stdout);
    while (std::chrono::steady_clock::now() < end) {
      const double ours = median_seconds(kLatencySamples, [&] { answered(client); });
      const double bare = median_seconds(kLatencySamples, [&] { (void)select.run([] {}); });
      std::printf("ours p50 %7.0f us, SELECT p50 %7.0f us\n", ours * 1e6, bare * 1e6);
      std::fflush(stdout);
    }
    return 0;
  }
  // Worker CPU seconds and calls of our host_get runs.
  double host_get_cpu = 0;
  double host_get_calls = 0;
  std::vector<double> host_get_cpu_per_call;
  std::vector<double> latency_ours;
  std::vector<double> latency_select;
  std::vector<double> latency_nginx;
  std::vector<double> bare_hosts_reads;
  std::unique_ptr<Client> nginx_client;
  if (nginx) {
    nginx_client = std::make_unique<Client>(fmt::format("https://localhost:{}", nginx->port()), daemon.ca_file());
    nginx_client->set_call(Call{"GET", "/host", "", with_session.headers});
  }
  for (int round = 0; round < kRounds; ++round) {
    const bool peer_first = round % 2 == 1;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      Pair& pair = pairs[p];
      if (!have_wrk) {
        // One connection, one call after the other: requests per second are 1 / latency.
        client.set_call(curl_calls[p].first);
        pair.ours_rates.push_back(1.0 / median_seconds(50, [&] { answered(client); }));
        continue;
      }
      double calls = 0;
      const auto measure = [&calls](const bench::WrkLoad& wrk, std::vector<double>& rates) {
        if (const auto result = bench::run_wrk(wrk)) {
          rates.push_back(result->requests_per_second);
          calls = result->requests;
        }
      };
      // A round in which one side failed counts for neither.
      std::vector<double> ours;
      std::vector<double> peer;
      if (peer_first && pair.peer) measure(*pair.peer, peer);
      const double cpu_before = bench::process_cpu_seconds(worker);
      measure(pair.ours, ours);
      if (pair.label.starts_with("host_get") && !ours.empty() && calls > 0) {
        const double cpu = bench::process_cpu_seconds(worker) - cpu_before;
        host_get_cpu += cpu;
        host_get_calls += calls;
        host_get_cpu_per_call.push_back(cpu / calls);
      }
      if (!peer_first && pair.peer) measure(*pair.peer, peer);
      if (ours.empty() || (pair.peer && peer.empty())) continue;
      pair.ours_rates.push_back(ours.front());
      if (pair.peer) pair.peer_rates.push_back(peer.front());
    }
    client.set_call(with_session);
    const auto ours = [&] { latency_ours.push_back(median_seconds(kLatencySamples, [&] { answered(client); })); };
    const auto bare = [&] { latency_select.push_back(median_seconds(kLatencySamples, [&] { (void)select.run([] {}); })); };
    if (peer_first) {
      bare();
      ours();
    } else {
      ours();
      bare();
    }
    if (nginx_client) latency_nginx.push_back(median_seconds(kLatencySamples, [&] { answered(*nginx_client); }));
    if (nginx && std::any_of(pairs.begin(), pairs.end(), [](const Pair& pair) { return pair.label.starts_with("hosts_1000"); })) {
      bare_hosts_reads.push_back(bare_reads_per_second(daemon.database(), kLargeConnections, 1.0));
    }
  }

  if (have_wrk) {
    std::printf("\nmedians of %d interleaved rounds, wrk 4 threads, %s per run, %s\n", kRounds, kDuration,
                bench::ServerLayout::get().describe().c_str());
  } else {
    std::printf("\nmedians of %d rounds over one libcurl connection\n", kRounds);
  }
  for (const Pair& pair : pairs) {
    const double ours = median(pair.ours_rates);
    if (pair.peer_rates.empty()) {
      std::printf("%-26s ours %9.0f req/s (no peer: aim >= %.2f not judged)\n", pair.label.c_str(), ours, pair.aim);
      continue;
    }
    const double theirs = median(pair.peer_rates);
    const std::vector<double> ratios = bench::round_ratios(pair.ours_rates, pair.peer_rates);
    const double ratio = median(ratios);
    std::printf("%-26s ours %9.0f req/s, nginx %9.0f req/s, ratio %6.3f (%s; aim >= %.2f): %s\n", pair.label.c_str(),
                ours, theirs, ratio, bench::range_text(ratios).c_str(), pair.aim, verdict(ratio >= pair.aim));
  }
  if (host_get_calls > 0) {
    const auto [low, high] = std::minmax_element(host_get_cpu_per_call.begin(), host_get_cpu_per_call.end());
    std::printf("%-26s worker CPU per call %5.0f us (%.0f..%.0f; all rounds %5.0f us; aim <= 150 us): %s\n",
                "host_get (P1) CPU", median(host_get_cpu_per_call) * 1e6, *low * 1e6, *high * 1e6,
                host_get_cpu / host_get_calls * 1e6, verdict(median(host_get_cpu_per_call) <= 150e-6));
  }
  const double ours_p50 = median(latency_ours);
  const double select_p50 = median(latency_select);
  const std::vector<double> latency_ratios = bench::round_ratios(latency_ours, latency_select);
  const double times = median(latency_ratios);
  // The aim: what a request costs beyond nginx's HTTPS round trip and the bare SELECT, per round.
  if (latency_nginx.size() == latency_ours.size() && !latency_ours.empty()) {
    std::vector<double> floor;
    for (std::size_t i = 0; i < latency_ours.size(); ++i) floor.push_back(latency_nginx[i] + latency_select[i]);
    const std::vector<double> floor_ratios = bench::round_ratios(latency_ours, floor);
    const double over_floor = median(floor_ratios);
    std::printf("%-26s ours p50 %7.0f us, SELECT p50 %7.0f us (%.2fx), nginx + SELECT p50 %7.0f us, ratio %5.2fx (%s; "
                "aim <= 1.5x): %s\n",
                "latency (P8)", ours_p50 * 1e6, select_p50 * 1e6, times, median(floor) * 1e6, over_floor,
                bench::range_text(floor_ratios).c_str(), verdict(over_floor <= 1.5));
  } else {
    std::printf("%-26s ours p50 %7.0f us, SELECT p50 %7.0f us, ratio %5.2fx (%s; no nginx: aim <= 1.5x of its round "
                "trip + the SELECT not judged)\n",
                "latency (P8)", ours_p50 * 1e6, select_p50 * 1e6, times, bench::range_text(latency_ratios).c_str());
  }
  for (const Pair& pair : pairs) {
    if (bare_hosts_reads.empty() || !pair.label.starts_with("hosts_1000") || pair.peer_rates.empty()) continue;
    const double bare = median(bare_hosts_reads);
    std::printf("%-26s bare reads of the %d rows %9.0f /s on %d connections: %6.3f of nginx's rate at most\n",
                (pair.label.substr(0, pair.label.find(' ')) + " floor").c_str(), kHosts, bare, kLargeConnections,
                bare / median(pair.peer_rates));
  }
  if (!latency_nginx.empty()) {
    const double nginx_p50 = median(latency_nginx);
    std::printf("%-26s nginx serving that answer p50 %7.0f us (the HTTPS round trip alone: %4.2fx the SELECT)\n",
                "latency floor", nginx_p50 * 1e6, nginx_p50 / select_p50);
  }
  return 0;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int code = 1;
  try {
    code = run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_https_rpc: %s\n", error.what());
  }
  curl_global_cleanup();
  return code;
}
