// The older library's JSON-RPC backend against the daemon of this build: 2 000 host_getObjects
// calls for one host id through the backend's operation, over the one kept-alive TLS connection
// of its service client, beside curl sending the same 2 000 JSON-RPC requests with the same
// credentials over one connection (one curl -K file listing the requests), in the same run.
// One iteration is the 2 000 calls; the best repetition of each side counts, and the ratio is
// curl's time over the backend's (aim: at least 0.8).
//
// The daemon is started as in bench/bench_daemon.hpp.
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://... VOZARERID_MYSQL_INTERNAL_URL=mysql://... bench_legacy_remote_backend
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/bench_daemon.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "common/types/json.hpp"
#include "legacy/backend/remote/jsonrpc_backend.hpp"

namespace {

using namespace vozarerid;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

constexpr int kCalls = 2000;
constexpr const char* kHostId = "client.bench.local";

struct Setup {
  Setup() : daemon("bench_legacy_remote_backend") {
    if (!daemon.ready()) return;
    backend = std::make_unique<kelm::legacy::backend::JSONRPCBackend>(
        Value(daemon.url()), Map{{"username", bench::kBenchAdmin},
                                 {"password", bench::kBenchAdminPassword},
                                 {"caCertFile", daemon.ca_file()},
                                 {"proxyUrl", ""}});
    backend->call("host_createKelmClient", {Value(kHostId)});
    // One request per block; every block names the same connection, credentials and body.
    const std::string body = kelm::types::json_encode(Value(
        Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "host_getObjects"}, {"params", List{List{}, Map{{"id", kHostId}}}}}));
    std::string quoted;
    for (const char c : body) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    const auto write_config = [&](const std::string& path, int requests, const std::string& more) {
      std::ofstream config(path);
      for (int i = 0; i < requests; ++i) {
        if (i > 0) config << "next\n";
        config << fmt::format(
            "url = \"{}/rpc\"\ncacert = \"{}\"\nuser = \"{}:{}\"\nheader = \"Content-Type: application/json\"\n"
            "data-binary = \"{}\"\noutput = \"/dev/null\"\nsilent\nshow-error\nfail\n{}",
            daemon.url(), daemon.ca_file(), bench::kBenchAdmin, bench::kBenchAdminPassword, quoted, more);
      }
    };
    curl_config = (daemon.dir() / "requests.curl").string();
    write_config(curl_config, kCalls, "");
    // The baseline keeps its one connection: curl says how many it opened for each of a few requests.
    const std::string check = (daemon.dir() / "check.curl").string();
    write_config(check, 5, "write-out = \"%{num_connects} \"\n");
    const auto output = kelm::system::execute({"curl", "-K", check}, kelm::system::AllowedExitCodes{0});
    std::printf("connections curl opened for 5 requests, one by one: %s\n", output.standard_output.c_str());
  }

  bench::BenchDaemon daemon;
  std::unique_ptr<kelm::legacy::backend::JSONRPCBackend> backend;
  std::string curl_config;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_JsonRpcBackend(benchmark::State& state) {
  Setup& s = setup();
  if (!s.backend) {
    state.SkipWithError(s.daemon.failure().c_str());
    return;
  }
  const Map filter{{"id", kHostId}};
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      const auto hosts = s.backend->call("host_getObjects", {}, filter);
      if (hosts.objects().size() != 1) {
        state.SkipWithError("host_getObjects did not return the host");
        return;
      }
      benchmark::DoNotOptimize(hosts);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_CurlConfigFile(benchmark::State& state) {
  Setup& s = setup();
  if (!s.backend) {
    state.SkipWithError(s.daemon.failure().c_str());
    return;
  }
  for (auto _ : state) {
    const auto output = kelm::system::execute({"curl", "-K", s.curl_config}, kelm::system::AllowedExitCodes::any(),
                                              kelm::system::Seconds(600));
    if (output.exit_code != 0) {
      state.SkipWithError(("curl failed: " + output.standard_error).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

BENCHMARK(BM_JsonRpcBackend)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlConfigFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("legacy_remote_backend", "BM_JsonRpcBackend", "BM_CurlConfigFile", 0.8);
  return vozarerid::bench::run_benchmarks(argc, argv, reporter);
}
