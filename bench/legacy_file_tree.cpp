// Reading a file-based installation through the file backend: every host, config state, product
// state and product property state of a tree of 2 000 client files (each with 30 product states
// and 10 config states), beside Python's configparser reading the same host files in the same run
// (bench/legacy_file_tree_configparser.py; it reports the time of its own pass, so the
// interpreter's start-up is not counted). The tree is made once in TMPDIR.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "legacy/backend/file_backend.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

constexpr int kClients = 2000;
constexpr int kProductStates = 30;
constexpr int kConfigStates = 10;
constexpr const char* kServerId = "config.bench.local";

fs::path& tree() {
  static fs::path made = [] {
    const fs::path base = fs::temp_directory_path() / fmt::format("bench-legacy-file-tree-{}", ::getpid());
    for (const char* dir : {"clients", "depots", "products", "audit", "templates"}) fs::create_directories(base / dir);
    std::ofstream keys(base / "pckeys");
    std::ofstream config(base / "config.ini");
    for (int c = 0; c < kConfigStates; ++c) {
      config << fmt::format(
          "[config{}]\ntype = UnicodeConfig\neditable = true\nmultivalue = false\n"
          "possiblevalues = [\"a\", \"b\"]\ndefaultvalues = [\"a\"]\n\n",
          c);
    }
    std::ofstream(base / "depots" / fmt::format("{}.ini", kServerId))
        << "[depotserver]\ndescription = The server\nismasterdepot = true\n\n[depotshare]\nremoteurl = "
           "smb://config/depot\n";
    for (int i = 0; i < kClients; ++i) {
      const std::string id = fmt::format("client{:04d}.bench.local", i);
      keys << fmt::format("{}:{:032x}\n", id, i + 1);
      std::ofstream out(base / "clients" / (id + ".ini"));
      out << fmt::format(
          "[info]\ndescription = Client number {}\\; room {}\nnotes = \nhardwareaddress = "
          "02:00:00:00:{:02x}:{:02x}\nipaddress = 10.0.{}.{}\ncreated = 2020-01-01 10:00:00\n"
          "lastseen = 2021-01-01 10:00:00\n\n[generalconfig]\n",
          i, i % 50, i >> 8 & 0xff, i & 0xff, i / 250, i % 250 + 1);
      for (int c = 0; c < kConfigStates; ++c) out << fmt::format("config{} = [\"{}\"]\n", c, c % 2 == 0 ? "a" : "b");
      out << "\n[localboot_product_states]\n";
      for (int p = 0; p < kProductStates; ++p) {
        out << fmt::format("product{:02d} = {}\n", p, p % 3 == 0 ? "installed:none" : "not_installed:setup");
      }
      for (int p = 0; p < kProductStates; ++p) {
        out << fmt::format(
            "\n[product{:02d}-state]\nproducttype = LocalbootProduct\nactionprogress = \n"
            "productversion = 1.0\npackageversion = 1\nmodificationtime = 2021-01-01 10:00:00\n"
            "lastaction = setup\nactionresult = successful\ntargetconfiguration = installed\n",
            p);
      }
    }
    return base;
  }();
  return made;
}

kelm::legacy::backend::FileBackend& backend() {
  static kelm::legacy::backend::FileBackend instance(
      Map{{"basedir", tree().string()},
          {"hostkeyfile", (tree() / "pckeys").string()},
          {"fileusername", std::string(::getpwuid(::geteuid())->pw_name)},
          {"filegroupname", std::string(::getgrgid(::getegid())->gr_name)},
          {"depotid", kServerId}},
      [] { return std::string(kServerId); });
  return instance;
}

void file_tree_ours(benchmark::State& state) {
  std::size_t objects = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const char* operation : {"host_getObjects", "configState_getObjects", "productOnClient_getObjects",
                                  "productPropertyState_getObjects"}) {
      objects += backend().call(operation).objects().size();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  benchmark::DoNotOptimize(objects);
  state.counters["objects"] = static_cast<double>(objects) / static_cast<double>(state.iterations());
}

void file_tree_configparser(benchmark::State& state) {
  const std::string script = std::string(VOZARERID_SOURCE_DIR) + "/bench/legacy_file_tree_configparser.py";
  for (auto _ : state) {
    const auto output = kelm::system::execute({"python3", script, tree().string()});
    state.SetIterationTime(std::strtod(output.standard_output.c_str(), nullptr));
  }
}

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::keep_heap_warm();
  tree();  // written before any timing
  benchmark::RegisterBenchmark("legacy_file_tree/ours", file_tree_ours)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(2);
  benchmark::RegisterBenchmark("legacy_file_tree/configparser", file_tree_configparser)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(2);
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("legacy_file_tree", "legacy_file_tree/ours", "legacy_file_tree/configparser", 2.0);
  const int result = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  std::error_code ignored;
  fs::remove_all(tree(), ignored);
  return result;
}
