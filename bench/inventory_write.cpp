// `auditHardwareOnHost_createObjects` of 20 000 findings (1 000 hosts with 20 devices each, of two
// hardware classes, 2 000 distinct devices) through the method registry, beside the INSERTs of
// the same device and config rows run in one transaction by the `mariadb` client from a file.
// Same server, same run; the hardware tables are emptied, untimed, before every run.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_inventory_write
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/hwaudit/hwaudit.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/schema.hpp"

namespace {

using namespace vozarerid::backend;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

constexpr int kHosts = 1000;
constexpr int kDevicesPerClass = 1000;
constexpr int kFindingsPerClassAndHost = 10;

constexpr const char* kClasses =
    "KELM_HARDWARE_CLASSES = ["
    "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'NETWORK_CONTROLLER'}, 'Values': ["
    "{'Kelm': 'name', 'Type': 'varchar(100)', 'Scope': 'g'},"
    "{'Kelm': 'vendor', 'Type': 'varchar(50)', 'Scope': 'g'},"
    "{'Kelm': 'model', 'Type': 'varchar(100)', 'Scope': 'g'},"
    "{'Kelm': 'macAddress', 'Type': 'varchar(20)', 'Scope': 'i'}]},"
    "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'MEMORY_MODULE'}, 'Values': ["
    "{'Kelm': 'name', 'Type': 'varchar(100)', 'Scope': 'g'},"
    "{'Kelm': 'capacity', 'Type': 'bigint', 'Scope': 'g'},"
    "{'Kelm': 'deviceLocator', 'Type': 'varchar(100)', 'Scope': 'i'}]}]\n";

std::string host_id(int host) { return fmt::format("client-{:04}.bench.example", host); }

// Device `d` of a class; host `h` holds devices (h * 10 + k) % 1000 for k below 10, so every
// device is found on ten hosts.
int device_of(int host, int slot) { return (host * kFindingsPerClassAndHost + slot) % kDevicesPerClass; }

List findings() {
  List list;
  for (int h = 0; h < kHosts; ++h) {
    for (int k = 0; k < kFindingsPerClassAndHost; ++k) {
      const int d = device_of(h, k);
      list.emplace_back(Map{{"type", "AuditHardwareOnHost"}, {"hardwareClass", "NETWORK_CONTROLLER"}, {"hostId", host_id(h)},
                            {"name", fmt::format("eth{}", d)}, {"vendor", "Vendor"}, {"model", fmt::format("model {}", d)},
                            {"macAddress", fmt::format("00:00:5e:00:{:02x}:{:02x}", h % 256, k)}});
      list.emplace_back(Map{{"type", "AuditHardwareOnHost"}, {"hardwareClass", "MEMORY_MODULE"}, {"hostId", host_id(h)},
                            {"name", fmt::format("dimm{}", d)}, {"capacity", 1073741824LL * (d % 8 + 1)},
                            {"deviceLocator", fmt::format("DIMM {}", k)}});
    }
  }
  return list;
}

std::filesystem::path bench_dir() {
  static const auto dir = [] {
    auto made = std::filesystem::temp_directory_path() / fmt::format("bench-inventory-{}", ::getpid());
    std::filesystem::create_directories(made / "etc/kelm/hwaudit/locales");
    std::ofstream(made / "etc/kelm/hwaudit/kelmhwaudit.conf") << kClasses;
    return made;
  }();
  return dir;
}

const mysql::MySQLSettings* bench_settings() {
  static const auto settings = [] {
    kelm::utils::set_fixed_path_root(bench_dir().string());
    hwaudit::clear_audit_hardware_config_cache();
    auto made = vozarerid::bench::make_bench_database("vozarerid_bench_inventory");
    if (made != nullptr) {
      mysql::MySQLConnection mysql(*made);
      mysql.connect();
      auto scope = mysql.session();
      mysql::create_audit_hardware_tables(scope.session(), *mysql.tables(),
                                          hwaudit::get_audit_hardware_database_config());
      scope->execute("DELETE FROM `HOST`");
      scope->execute(fmt::format(
          "INSERT INTO `HOST` (`hostId`, `type`) SELECT CONCAT('client-', LPAD(seq, 4, '0'), '.bench.example'), "
          "'KelmClient' FROM seq_0_to_{}",
          kHosts - 1));
      scope.close();
    }
    return made;
  }();
  return settings.get();
}

void empty_hardware(mysql::MySQLConnection& mysql) {
  auto scope = mysql.session();
  for (const char* cls : {"NETWORK_CONTROLLER", "MEMORY_MODULE"}) {
    scope->execute(fmt::format("DELETE FROM `HARDWARE_CONFIG_{}`", cls));
    scope->execute(fmt::format("DELETE FROM `HARDWARE_DEVICE_{}`", cls));
  }
  scope.close();
}

void BM_RegistryCreateObjects(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  const auto backend = vozarerid::bench::make_bench_backend(*bench_settings());
  const List args{Value(findings())};
  for (auto _ : state) {
    state.PauseTiming();
    empty_hardware(backend->mysql());
    state.ResumeTiming();
    (void)backend->registry().call(vozarerid::backend::acl::CallContext::internal(), "auditHardwareOnHost_createObjects", args);
  }
}

// One INSERT per device row (numbered here) and per config row, as the method writes them.
std::string insert_script() {
  std::string script = "START TRANSACTION;\n";
  for (int d = 0; d < kDevicesPerClass; ++d) {
    script += fmt::format(
        "INSERT INTO `HARDWARE_DEVICE_NETWORK_CONTROLLER` (`hardware_id`, `name`, `vendor`, `model`) VALUES ({}, 'eth{}', "
        "'Vendor', 'model {}');\n",
        d + 1, d, d);
    script += fmt::format(
        "INSERT INTO `HARDWARE_DEVICE_MEMORY_MODULE` (`hardware_id`, `name`, `capacity`) VALUES ({}, 'dimm{}', {});\n", d + 1,
        d, 1073741824LL * (d % 8 + 1));
  }
  for (int h = 0; h < kHosts; ++h) {
    for (int k = 0; k < kFindingsPerClassAndHost; ++k) {
      const int d = device_of(h, k);
      script += fmt::format(
          "INSERT INTO `HARDWARE_CONFIG_NETWORK_CONTROLLER` (`hostId`, `hardware_id`, `firstseen`, `lastseen`, `state`, "
          "`macAddress`) VALUES ('{}', {}, NOW(), NOW(), 1, '00:00:5e:00:{:02x}:{:02x}');\n",
          host_id(h), d + 1, h % 256, k);
      script += fmt::format(
          "INSERT INTO `HARDWARE_CONFIG_MEMORY_MODULE` (`hostId`, `hardware_id`, `firstseen`, `lastseen`, `state`, "
          "`deviceLocator`) VALUES ('{}', {}, NOW(), NOW(), 1, 'DIMM {}');\n",
          host_id(h), d + 1, k);
    }
  }
  return script + "COMMIT;\n";
}

void BM_MariadbClient(benchmark::State& state) {
  const mysql::MySQLSettings* settings = bench_settings();
  if (settings == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  mysql::MySQLConnection mysql(*settings);
  mysql.connect(false);
  const std::vector<std::string> command =
      vozarerid::bench::mariadb_script_command(*settings, bench_dir() / "client", insert_script());
  for (auto _ : state) {
    state.PauseTiming();
    empty_hardware(mysql);
    state.ResumeTiming();
    kelm::system::execute(command);
  }
}

BENCHMARK(BM_RegistryCreateObjects)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MariadbClient)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("auditHardwareOnHost_createObjects", "BM_RegistryCreateObjects", "BM_MariadbClient", 0.5);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  vozarerid::bench::drop_bench_database(bench_settings());
  std::filesystem::remove_all(bench_dir());
  return rc;
}
