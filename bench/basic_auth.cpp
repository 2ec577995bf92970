// Calls that send Basic credentials every time (as a script with curl -u does, keeping no cookie)
// beside the same calls with a session cookie, on the daemon of this build with one worker,
// measured by wrk in interleaved rounds (the order flips each round; medians count):
//   authenticated  GET /auth/authenticated: the login or session lookup and little else;
//   rpc            a JSON-RPC call (host_getObjects of a host that does not exist) over /rpc.
// The credentials are remembered by the worker after their first call, so the Basic calls pay
// the password hash once; the aim is at least 0.8 of the cookie rate. It also prints what the
// first call of a new user's credentials costs (the Argon2 hash) beside its second call.
//
// The daemon is started as in bench/bench_daemon.hpp.
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://... VOZARERID_MYSQL_INTERNAL_URL=mysql://... bench_basic_auth
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_daemon.hpp"
#include "bench/local_server.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "common/utils/base64.hpp"

namespace {

using namespace vozarerid;
using vozarerid::bench::median;
using vozarerid::bench::verdict;

constexpr double kAim = 0.8;
const int kRounds = vozarerid::bench::bench_rounds();
constexpr const char* kDuration = "3s";
constexpr const char* kUserAgent = "vozarerid bench basic_auth";
constexpr const char* kScriptUser = "benchscript";
constexpr const char* kScriptPassword = "bench-script-secret";

struct Pair {
  std::string label;
  bench::WrkLoad basic;
  bench::WrkLoad cookie;
  std::vector<double> basic_rates;
  std::vector<double> cookie_rates;
};

// Seconds that one curl call with the user's Basic credentials took, the TLS connection included.
double curl_seconds(const bench::BenchDaemon& daemon, const std::string& user, const std::string& password) {
  const auto output = kelm::system::execute(
      {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--cacert", daemon.ca_file(), "-A",
       kUserAgent, "-u", user + ":" + password, daemon.url() + "/auth/authenticated"},
      kelm::system::AllowedExitCodes{0}, kelm::system::Seconds(30));
  if (!output.standard_output.starts_with("200 ")) {
    throw std::runtime_error("a Basic call was answered " + output.standard_output);
  }
  return std::stod(output.standard_output.substr(4));
}

int run() {
  bench::BenchDaemon daemon("bench_basic_auth", [](backend::mysql::MySQLSettings& settings) {
    auto backend = bench::make_bench_backend(settings);
    (void)backend->registry().call(backend::acl::CallContext::internal(), "user_insertObject",
                                   {kelm::types::Value(kelm::types::Map{
                                       {"type", "User"},
                                       {"id", kScriptUser},
                                       {"passwordHash", kelm::crypto::create_password_hash(kScriptPassword)},
                                       {"groups", kelm::types::List{"kelmadmin"}}})});
  });
  if (!daemon.ready()) {
    std::fprintf(stderr, "bench_basic_auth: %s\n", daemon.failure().c_str());
    return 1;
  }
  if (!bench::find_on_path("wrk")) {
    std::printf("wrk is not on PATH: nothing measured\n");
    return 0;
  }

  const double first = curl_seconds(daemon, kScriptUser, kScriptPassword);
  const double second = curl_seconds(daemon, kScriptUser, kScriptPassword);
  std::printf("first Basic call of a user %.1f ms (pays the hash), second %.1f ms (remembered), both with a new "
              "TLS connection\n",
              first * 1e3, second * 1e3);

  const std::string cookie = "Cookie: " + daemon.log_in(kUserAgent);
  const std::string authorization =
      "Authorization: Basic " + kelm::utils::base64_encode(fmt::format("{}:{}", bench::kBenchAdmin, bench::kBenchAdminPassword));
  // The credentials' first call, so that the measured ones find them remembered.
  (void)curl_seconds(daemon, bench::kBenchAdmin, bench::kBenchAdminPassword);

  const auto script = daemon.dir() / "rpc.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                           "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                           "wrk.body = '{\"id\":1,\"method\":\"host_getObjects\",\"params\":[[],{\"id\":\"none.bench.local\"}]}'\n";
  const auto load = [&](const std::string& path, const std::string& header, const std::string& lua) {
    bench::WrkLoad wrk;
    wrk.url = fmt::format("https://127.0.0.1:{}{}", daemon.port(), path);
    wrk.threads = 2;
    wrk.connections = 16;
    wrk.duration = kDuration;
    wrk.headers = {"User-Agent: " + std::string(kUserAgent), header};
    wrk.script = lua;
    return wrk;
  };
  std::vector<Pair> pairs;
  pairs.push_back({"authenticated", load("/auth/authenticated", authorization, ""),
                   load("/auth/authenticated", cookie, ""), {}, {}});
  pairs.push_back({"rpc", load("/rpc", authorization, script.string()), load("/rpc", cookie, script.string()), {}, {}});

  for (int round = 0; round < kRounds; ++round) {
    const bool cookie_first = round % 2 == 1;
    for (Pair& pair : pairs) {
      const auto measure = [](const bench::WrkLoad& wrk, std::vector<double>& rates) {
        if (const auto result = bench::run_wrk(wrk)) rates.push_back(result->requests_per_second);
      };
      // A round in which one side failed counts for neither.
      std::vector<double> basic;
      std::vector<double> cookie;
      if (cookie_first) measure(pair.cookie, cookie);
      measure(pair.basic, basic);
      if (!cookie_first) measure(pair.cookie, cookie);
      if (basic.empty() || cookie.empty()) continue;
      pair.basic_rates.push_back(basic.front());
      pair.cookie_rates.push_back(cookie.front());
    }
  }

  std::printf("\nmedians of %d interleaved rounds, wrk 2 threads 16 connections, %s per run, %s\n", kRounds, kDuration,
              bench::ServerLayout::get().describe().c_str());
  bool all_met = true;
  for (const Pair& pair : pairs) {
    const double basic = median(pair.basic_rates);
    const double with_cookie = median(pair.cookie_rates);
    const std::vector<double> ratios = bench::round_ratios(pair.basic_rates, pair.cookie_rates);
    const double ratio = median(ratios);
    all_met = all_met && ratio >= kAim;
    std::printf("%-16s Basic every call %9.0f req/s, session cookie %9.0f req/s, ratio %6.3f (%s; aim >= %.2f): %s\n",
                pair.label.c_str(), basic, with_cookie, ratio, bench::range_text(ratios).c_str(), kAim,
                verdict(ratio >= kAim));
  }
  return all_met ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_basic_auth: %s\n", error.what());
  }
  return 1;
}
