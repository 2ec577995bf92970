// Editing a large dhcpd.conf with the older library: reading a file of 10 000 host entries in 200
// groups, adding one host and writing the file, beside `dhcpd -t -cf` checking the same file in
// the same run. The file is made once in TMPDIR.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "legacy/util/dhcpd_conf.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kGroups = 200;
constexpr int kHostsPerGroup = 50;

struct BenchFile {
  fs::path dir;
  fs::path conf;
  fs::path edited;
};

BenchFile& bench_file() {
  static BenchFile file = [] {
    BenchFile made;
    made.dir = fs::temp_directory_path() / fmt::format("bench-dhcpd-conf-{}", ::getpid());
    fs::create_directories(made.dir);
    made.conf = made.dir / "dhcpd.conf";
    made.edited = made.dir / "edited.conf";
    std::ofstream out(made.conf);
    out << "# generated for the benchmark\nddns-update-style none;\ndefault-lease-time 600;\n"
           "option domain-name \"example.org\";\n\nsubnet 10.0.0.0 netmask 255.0.0.0 {\n"
           "\toption routers 10.0.0.1;\n";
    int host = 0;
    for (int group = 0; group < kGroups; ++group) {
      out << fmt::format("\tgroup {{\n\t\tnext-server 10.0.{}.1;\n\t\tfilename \"boot{}.efi\";\n", group, group);
      for (int i = 0; i < kHostsPerGroup; ++i, ++host) {
        out << fmt::format(
            "\t\thost client{} {{ # client {}\n\t\t\tfixed-address 10.{}.{}.{};\n"
            "\t\t\thardware ethernet 02:00:00:{:02x}:{:02x}:{:02x};\n\t\t}}\n",
            host, host, 1 + host / 62500, host / 250 % 250, host % 250 + 1, host >> 16 & 0xff, host >> 8 & 0xff,
            host & 0xff);
      }
      out << "\t}\n\n";
    }
    out << "}\n";
    return made;
  }();
  return file;
}

void edit_ours(benchmark::State& state) {
  const BenchFile& file = bench_file();
  for (auto _ : state) {
    fs::copy_file(file.conf, file.edited, fs::copy_options::overwrite_existing);
    kelm::legacy::util::DHCPDConfFile conf(file.edited.string());
    conf.parse();
    conf.addHost("newclient", "02:ff:00:00:00:01", "10.200.0.1", "10.200.0.1",
                 kelm::types::Map{{"next-server", "10.0.7.1"}, {"filename", "boot7.efi"}});
    conf.generate();
  }
}

void dhcpd_check(benchmark::State& state) {
  const BenchFile& file = bench_file();
  const auto dhcpd = kelm::system::find_program("dhcpd", "/usr/sbin:/usr/bin:/sbin:/bin");
  if (!dhcpd) {
    state.SkipWithError("dhcpd is not installed (package isc-dhcp-server)");
    return;
  }
  for (auto _ : state) kelm::system::execute({*dhcpd, "-t", "-q", "-cf", file.conf.string()});
}

}  // namespace

int main(int argc, char** argv) {
  bench_file();
  benchmark::RegisterBenchmark("dhcpd_conf/ours", edit_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("dhcpd_conf/dhcpd", dhcpd_check)->Unit(benchmark::kMillisecond)->UseRealTime();
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("dhcpd_conf", "dhcpd_conf/ours", "dhcpd_conf/dhcpd", 0.5);
  const int result = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  std::error_code ignored;
  fs::remove_all(bench_file().dir, ignored);
  return result;
}
