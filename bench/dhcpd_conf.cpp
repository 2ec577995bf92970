// Editing a large DHCP server configuration file with the daemon's own reader and writer: reading
// a file of 20 000 host declarations in 400 groups, adding one host and writing the file back,
// beside `dhcpd -t -cf` checking the same file in the same run. The file is made once in TMPDIR.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "server/dhcpd/dhcpd_conf.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kGroups = 400;
constexpr int kHostsPerGroup = 50;

struct BenchFile {
  fs::path dir;
  fs::path conf;
  fs::path edited;
};

BenchFile& bench_file() {
  static BenchFile file = [] {
    BenchFile made;
    made.dir = fs::temp_directory_path() / fmt::format("bench-server-dhcpd-conf-{}", ::getpid());
    fs::create_directories(made.dir);
    made.conf = made.dir / "dhcpd.conf";
    made.edited = made.dir / "edited.conf";
    std::ofstream out(made.conf);
    out << "# generated for the benchmark\nddns-update-style none;\ndefault-lease-time 600;\n"
           "option domain-name \"example.org\";\nuse-host-decl-names on;\n\n"
           "subnet 10.0.0.0 netmask 255.0.0.0 {\n\toption routers 10.0.0.1;\n";
    int host = 0;
    for (int group = 0; group < kGroups; ++group) {
      out << fmt::format("\tgroup {{\n\t\tnext-server 10.0.{}.{};\n\t\tfilename \"boot{}.efi\";\n", group / 200,
                         group % 200 + 1, group);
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
    vozarerid::dhcpd::DHCPDConfFile conf(file.edited.string());
    conf.parse();
    conf.add_host("newclient", "02:ff:00:00:00:01", "10.200.0.1", "10.200.0.1",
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
  reporter.compare("dhcpd_conf", "dhcpd_conf/ours", "dhcpd_conf/dhcpd", 1.0);
  const int result = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  std::error_code ignored;
  fs::remove_all(bench_file().dir, ignored);
  return result;
}
