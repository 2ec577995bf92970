// Converting a file-based installation into an empty schema: a tree of 500 clients (about 30 000
// objects: each client with 18 config states, 20 product states and 20 property states) read by
// the file backend and written object by object through the replicator into the server's backend,
// beside the `mariadb` client running the same rows as one single-row INSERT per object in
// autocommit mode from a file. Both commit once per object.
//
// Product writes clear the server's RPC cache in Redis, so the backend needs the Redis server too.
//
//   VOZARERID_REDIS_INTERNAL_URL=redis://127.0.0.1:16379/0
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_legacy_conversion
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_mysql.hpp"
#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "legacy/backend/file_backend.hpp"
#include "legacy/backend/replicator.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/legacy/server_legacy_backend.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/redis/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vozarerid::backend;
using kelm::types::Map;
using kelm::types::Value;

constexpr int kClients = 500;
constexpr int kProducts = 20;
constexpr int kConfigs = 18;
constexpr const char* kServer = "config.example.org";

std::string client_id(int c) { return fmt::format("client-{:04}.example.org", c); }
std::string product_id(int p) { return fmt::format("product{:02}", p); }
std::string config_id(int k) { return fmt::format("setting.{:02}", k); }

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The tree and the same rows as SQL statements, one per object.
struct Installation {
  fs::path dir;
  std::string sql;
  std::size_t objects = 0;
};

Installation make_installation() {
  Installation out;
  out.dir = fs::temp_directory_path() / fmt::format("bench-legacy-conversion-{}", ::getpid());
  const fs::path tree = out.dir / "tree";
  std::string& sql = out.sql;
  const auto add = [&](std::string statement) {
    sql += statement;
    sql += ";\n";
    ++out.objects;
  };
  std::string server_file = "[depotserver]\nismasterdepot = true\n\n[depotshare]\nremoteurl = smb://config/depot\n";
  add(fmt::format("INSERT INTO `HOST` (`hostId`, `type`, `isMasterDepot`, `depotRemoteUrl`) VALUES ('{}', "
                  "'KelmConfigserver', 1, 'smb://config/depot')",
                  kServer));
  std::string config_file;
  for (int k = 0; k < kConfigs; ++k) {
    config_file += fmt::format("[{}]\ntype = UnicodeConfig\neditable = true\ndefaultvalues = [\"a\"]\n\n", config_id(k));
    add(fmt::format("INSERT INTO `CONFIG` (`configId`, `type`, `editable`, `multiValue`) VALUES ('{}', "
                    "'UnicodeConfig', 1, 0)",
                    config_id(k)));
  }
  write_text(tree / "config.ini", config_file);
  for (int p = 0; p < kProducts; ++p) {
    write_text(tree / "products" / fmt::format("{}_1.0-1.localboot", product_id(p)),
               fmt::format("[Package]\nversion: 1\n\n[Product]\ntype: localboot\nid: {}\nname: Product {}\n"
                           "version: 1.0\n\n[ProductProperty]\ntype: unicode\nname: lang\nmultivalue: False\n"
                           "editable: True\nvalues: [\"de\", \"en\"]\ndefault: [\"de\"]\n",
                           product_id(p), p));
    add(fmt::format("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, `name`) VALUES "
                    "('{}', '1.0', '1', 'LocalbootProduct', 'Product {}')",
                    product_id(p), p));
    add(fmt::format("INSERT INTO `PRODUCT_PROPERTY` (`productId`, `productVersion`, `packageVersion`, `propertyId`, "
                    "`type`, `multiValue`, `editable`) VALUES ('{}', '1.0', '1', 'lang', 'UnicodeProductProperty', 0, 1)",
                    product_id(p)));
    server_file += fmt::format("\n[{}-state]\nproducttype = LocalbootProduct\nproductversion = 1.0\npackageversion = 1\n",
                               product_id(p));
    add(fmt::format("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
                    "`productType`, `locked`) VALUES ('{}', '1.0', '1', '{}', 'LocalbootProduct', 0)",
                    product_id(p), kServer));
  }
  write_text(tree / "depots" / fmt::format("{}.ini", kServer), server_file);
  std::string keys = fmt::format("{}:{:032x}\n", kServer, 1);
  for (int c = 0; c < kClients; ++c) {
    const std::string id = client_id(c);
    std::string text = fmt::format("[info]\ndescription = client {}\nhardwareaddress = 02:00:00:00:{:02x}:{:02x}\n", c,
                                   c / 256, c % 256);
    keys += fmt::format("{}:{:032x}\n", id, c + 2);
    add(fmt::format("INSERT INTO `HOST` (`hostId`, `type`, `description`, `hardwareAddress`, `kelmHostKey`) VALUES "
                    "('{}', 'KelmClient', 'client {}', '02:00:00:00:{:02x}:{:02x}', '{:032x}')",
                    id, c, c / 256, c % 256, c + 2));
    text += "\n[generalconfig]\n";
    for (int k = 0; k < kConfigs; ++k) {
      text += fmt::format("{} = [\"v{}\"]\n", config_id(k), c);
      add(fmt::format("INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES ('{}', '{}', '[\"v{}\"]')",
                      config_id(k), id, c));
    }
    text += "\n[localboot_product_states]\n";
    for (int p = 0; p < kProducts; ++p) text += fmt::format("{} = installed:none\n", product_id(p));
    for (int p = 0; p < kProducts; ++p) {
      text += fmt::format("\n[{}-state]\nproducttype = LocalbootProduct\nproductversion = 1.0\npackageversion = 1\n"
                          "lastaction = setup\nactionresult = successful\n\n[{}-install]\nlang = [\"en\"]\n",
                          product_id(p), product_id(p));
      add(fmt::format("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`, `installationStatus`, "
                      "`actionRequest`, `lastAction`, `actionResult`, `productVersion`, `packageVersion`) VALUES "
                      "('{}', '{}', 'LocalbootProduct', 'installed', 'none', 'setup', 'successful', '1.0', '1')",
                      product_id(p), id));
      add(fmt::format("INSERT INTO `PRODUCT_PROPERTY_STATE` (`productId`, `propertyId`, `objectId`, `values`) VALUES "
                      "('{}', 'lang', '{}', '[\"en\"]')",
                      product_id(p), id));
    }
    write_text(tree / "clients" / fmt::format("{}.ini", id), text);
  }
  write_text(out.dir / "pckeys", keys);
  // An installation holds its group files, empty when there are no groups.
  write_text(tree / "clientgroups.ini", "");
  write_text(tree / "productgroups.ini", "");
  return out;
}

const Installation& installation() {
  static const Installation tree = make_installation();
  return tree;
}

// The bench database, or null when either server is not named.
const mysql::MySQLSettings* conversion_settings() {
  static const auto settings = []() -> std::unique_ptr<mysql::MySQLSettings> {
    const char* redis_url = std::getenv("VOZARERID_REDIS_INTERNAL_URL");
    if (redis_url == nullptr || *redis_url == '\0') return nullptr;
    vozarerid::redis::RedisSettings redis;
    redis.internal_url = redis_url;
    redis.prefix = fmt::format("vozarerid-bench-{}", ::getpid());
    vozarerid::redis::set_redis_settings(redis);
    return vozarerid::bench::make_bench_database("vozarerid_bench_legacy_conversion");
  }();
  return settings.get();
}

void empty_tables(mysql::MySQLConnection& connection) {
  auto scope = connection.session();
  for (const char* table : {"HOST", "CONFIG", "CONFIG_VALUE", "CONFIG_STATE", "PRODUCT", "PRODUCT_PROPERTY",
                            "PRODUCT_PROPERTY_VALUE", "PRODUCT_ON_DEPOT", "PRODUCT_ON_CLIENT", "PRODUCT_PROPERTY_STATE"}) {
    scope->execute(fmt::format("DELETE FROM `{}`", table));
  }
  scope.close();
}

std::int64_t rows(mysql::MySQLConnection& connection) {
  auto scope = connection.session();
  std::int64_t total = 0;
  for (const char* table : {"HOST", "CONFIG", "CONFIG_STATE", "PRODUCT", "PRODUCT_PROPERTY", "PRODUCT_ON_DEPOT",
                            "PRODUCT_ON_CLIENT", "PRODUCT_PROPERTY_STATE"}) {
    total += scope->query_value(fmt::format("SELECT COUNT(*) FROM `{}`", table)).as_int();
  }
  scope.close();
  return total;
}

void BM_ReplicatorConversion(benchmark::State& state) {
  const mysql::MySQLSettings* settings = conversion_settings();
  if (settings == nullptr) {
    state.SkipWithError("VOZARERID_REDIS_INTERNAL_URL and VOZARERID_MYSQL_INTERNAL_URL must be set");
    return;
  }
  const Installation& tree = installation();
  mysql::MySQLConnection connection(*settings);
  connection.connect(false);
  const auto server = vozarerid::bench::make_bench_backend(*settings);
  const Map options{{"baseDir", (tree.dir / "tree").string()},
                    {"hostKeyFile", (tree.dir / "pckeys").string()},
                    {"fileUserName", std::string(::getpwuid(::geteuid())->pw_name)},
                    {"fileGroupName", std::string(::getgrgid(::getegid())->gr_name)}};
  for (auto _ : state) {
    state.PauseTiming();
    empty_tables(connection);
    state.ResumeTiming();
    kelm::legacy::backend::FileBackend file(options, [] { return std::string(kServer); });
    legacy::ServerLegacyBackend adapter(*server);
    auto events_off = server->events_disabled();
    auto addresses_off = server->mysql().disable_unique_hardware_addresses();
    auto uuids_off = server->mysql().disable_unique_system_uuids();
    kelm::legacy::backend::BackendReplicator replicator(file, adapter, Value(), Value(), false);
    replicator.replicate({.audit = false});
  }
  if (rows(connection) < static_cast<std::int64_t>(tree.objects)) state.SkipWithError("objects are missing");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tree.objects));
}

void BM_MariadbClientInserts(benchmark::State& state) {
  const mysql::MySQLSettings* settings = conversion_settings();
  if (settings == nullptr) {
    state.SkipWithError("VOZARERID_REDIS_INTERNAL_URL and VOZARERID_MYSQL_INTERNAL_URL must be set");
    return;
  }
  const Installation& tree = installation();
  mysql::MySQLConnection connection(*settings);
  connection.connect(false);
  const std::vector<std::string> command =
      vozarerid::bench::mariadb_script_command(*settings, tree.dir / "sql", "SET autocommit = 1;\n" + tree.sql);
  for (auto _ : state) {
    state.PauseTiming();
    empty_tables(connection);
    state.ResumeTiming();
    kelm::system::execute(command);
  }
  if (rows(connection) < static_cast<std::int64_t>(tree.objects)) state.SkipWithError("rows are missing");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tree.objects));
}

BENCHMARK(BM_ReplicatorConversion)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MariadbClientInserts)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("conversion, 500 clients", "BM_ReplicatorConversion", "BM_MariadbClientInserts", 0.5);
  // The repetitions of the two run in random turns, so that a change of the machine's load
  // during the minutes of a run falls on both (a flag given on the command line still wins).
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  const int rc = vozarerid::bench::run_benchmarks(count, args.data(), reporter);
  vozarerid::bench::drop_bench_database(conversion_settings());
  std::error_code ignored;
  fs::remove_all(installation().dir, ignored);
  return rc;
}
