// Prepared point SELECTs of one HOST row by its id through our Session (pool checkout, session
// settings, parameter binding, rows converted to Value maps, end of the transaction) beside the
// same SELECTs through bare Connector/C on one connection opened beforehand, with the statement
// prepared once and the columns fetched as text. Same server, same run; both work in a database
// of their own, dropped at the end.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_mysql
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/ratio_reporter.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/settings.hpp"

namespace {

using namespace vozarerid::backend::mysql;

constexpr int kSelects = 10000;
constexpr const char* kHostId = "client-0001.example.org";
constexpr const char* kSelect = "SELECT * FROM `HOST` WHERE `hostId` = ?";

// The bench database, created with the HOST table and one row on first use.
const MySQLSettings* bench_settings() {
  static const std::unique_ptr<MySQLSettings> settings = []() -> std::unique_ptr<MySQLSettings> {
    const char* url = std::getenv("VOZARERID_MYSQL_INTERNAL_URL");
    if (url == nullptr || *url == '\0') return nullptr;
    auto s = std::make_unique<MySQLSettings>();
    apply_mysql_url(*s, url);
    s->database = "vozarerid_bench_mysql";
    s->connection_pool_size = 4;
    MySQLConnection mysql(*s);
    mysql.connect(false);
    auto scope = mysql.session();
    create_tables(scope.session());
    scope->execute(
        "REPLACE INTO `HOST` (`hostId`, `type`, `description`, `hardwareAddress`, `ipAddress`, `created`, `lastSeen`, "
        "`kelmHostKey`) VALUES (:id, 'KelmClient', 'bench client', '00:11:22:33:44:55', '192.0.2.10', NOW(), NOW(), "
        "'0123456789abcdef0123456789abcdef')",
        {{"id", kHostId}});
    scope.close();
    return s;
  }();
  return settings.get();
}

void drop_bench_database() {
  if (bench_settings() == nullptr) return;
  MySQLConnection mysql(*bench_settings());
  mysql.connect(false);
  auto scope = mysql.session();
  scope->execute("DROP DATABASE IF EXISTS `vozarerid_bench_mysql`");
  scope.close();
}

void BM_SessionSelect(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  MySQLConnection mysql(*bench_settings());
  mysql.connect(false);
  const kelm::types::Map params{{"id", kHostId}};
  for (auto _ : state) {
    for (int i = 0; i < kSelects; ++i) {
      auto scope = mysql.session();
      auto row = scope->query_one("SELECT * FROM `HOST` WHERE `hostId` = :id", params);
      if (!row) throw std::runtime_error("row missing");
      benchmark::DoNotOptimize(row);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSelects);
}

[[noreturn]] void fail(MYSQL* mysql) { throw std::runtime_error(mysql_error(mysql)); }

void BM_BareSelect(benchmark::State& state) {
  const MySQLSettings* settings = bench_settings();
  if (settings == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  MYSQL* mysql = mysql_init(nullptr);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(mysql, settings->address.c_str(), settings->username.c_str(), settings->password.c_str(),
                         settings->database.c_str(), static_cast<unsigned>(settings->port), nullptr, 0) == nullptr) {
    fail(mysql);
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql);
  if (mysql_stmt_prepare(stmt, kSelect, std::char_traits<char>::length(kSelect)) != 0) fail(mysql);
  const unsigned columns = mysql_stmt_field_count(stmt);
  std::vector<std::vector<char>> buffers(columns, std::vector<char>(256));
  std::vector<unsigned long> lengths(columns);
  std::vector<my_bool> nulls(columns);
  std::vector<MYSQL_BIND> results(columns);
  for (unsigned c = 0; c < columns; ++c) {
    results[c] = MYSQL_BIND{};
    results[c].buffer_type = MYSQL_TYPE_STRING;
    results[c].buffer = buffers[c].data();
    results[c].buffer_length = buffers[c].size();
    results[c].length = &lengths[c];
    results[c].is_null = &nulls[c];
  }
  std::string id = kHostId;
  unsigned long id_length = id.size();
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_STRING;
  param.buffer = id.data();
  param.buffer_length = id.size();
  param.length = &id_length;
  for (auto _ : state) {
    for (int i = 0; i < kSelects; ++i) {
      if (mysql_stmt_bind_param(stmt, &param) != 0 || mysql_stmt_execute(stmt) != 0 ||
          mysql_stmt_bind_result(stmt, results.data()) != 0 || mysql_stmt_store_result(stmt) != 0) {
        fail(mysql);
      }
      int rows = 0;
      while (mysql_stmt_fetch(stmt) != MYSQL_NO_DATA) ++rows;
      if (rows != 1) throw std::runtime_error("row missing");
      benchmark::DoNotOptimize(lengths);
      mysql_stmt_free_result(stmt);
    }
  }
  mysql_stmt_close(stmt);
  mysql_close(mysql);
  state.SetItemsProcessed(state.iterations() * kSelects);
}

BENCHMARK(BM_SessionSelect)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_BareSelect)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("point SELECT", "BM_SessionSelect", "BM_BareSelect", 0.6);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  drop_bench_database();
  return rc;
}
