// host_getObjects of one host by its id through the method registry of an unprotected backend
// (wrapper, access entries, query builder, prepared statement, objects, JSON text of the result)
// beside the bare prepared SELECT of that row through Connector/C on one connection opened
// beforehand, the row written as JSON by hand. Same server, same run; both work in a database of
// their own, dropped at the end.
//
//   VOZARERID_MYSQL_INTERNAL_URL=mysql://user:password@127.0.0.1:13306/db bench_host_query
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/json.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/queries.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/settings.hpp"

namespace {

using namespace vozarerid::backend;
using kelm::types::Map;
using kelm::types::Value;

constexpr int kCalls = 5000;
constexpr const char* kHostId = "client-0001.example.org";
constexpr const char* kDatabase = "vozarerid_bench_host_query";

const mysql::MySQLSettings* bench_settings() {
  static const std::unique_ptr<mysql::MySQLSettings> settings = []() -> std::unique_ptr<mysql::MySQLSettings> {
    const char* url = std::getenv("VOZARERID_MYSQL_INTERNAL_URL");
    if (url == nullptr || *url == '\0') return nullptr;
    auto s = std::make_unique<mysql::MySQLSettings>();
    mysql::apply_mysql_url(*s, url);
    s->database = kDatabase;
    s->connection_pool_size = 4;
    mysql::MySQLConnection connection(*s);
    connection.connect(false);
    auto scope = connection.session();
    mysql::create_tables(scope.session());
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
  mysql::MySQLConnection connection(*bench_settings());
  connection.connect(false);
  auto scope = connection.session();
  scope->execute(std::string("DROP DATABASE IF EXISTS `") + kDatabase + "`");
  scope.close();
}

// The host group's read as the object methods do it: the caller's entries into the query.
void register_host_get_objects(Backend& backend) {
  rpc::MethodSpec spec{.name = "host_getObjects",
                       .params = {{"attributes", Value()}, {"filter", Value()}},
                       .check_acl = false};
  spec.handler = [&backend](rpc::BoundArgs& args) -> kelm::objects::ObjectValue {
    mysql::query::SelectOptions options;
    options.ace = backend.get_ace("host_getObjects");
    if (args[0].is_list()) {
      std::vector<std::string> attributes;
      for (const Value& a : args[0].as_list()) attributes.push_back(a.as_string());
      options.attributes = std::move(attributes);
    }
    if (args[1].is_map()) options.filter = &args[1].as_map();
    return kelm::objects::ObjectValue(
        mysql::query::get_objects(backend.mysql(), "HOST", kelm::objects::get_object_type("Host"), options));
  };
  backend.registry().add(std::move(spec));
}

void BM_RegistryHostQuery(benchmark::State& state) {
  if (bench_settings() == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  BackendParts parts;
  parts.mysql = std::make_unique<mysql::MySQLConnection>(*bench_settings());
  Backend backend(Flavour::unprotected,
                  BackendSettings{.server_role = "configserver",
                                  .depot_id = "config.example.org",
                                  .acl_file = {},
                                  .extension_config_dir = "/nonexistent/extend.d"},
                  std::move(parts));
  register_host_get_objects(backend);
  const Map kwargs{{"filter", Map{{"id", kHostId}}}};
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      std::string json = kelm::objects::to_json(backend.registry().call("host_getObjects", {}, kwargs));
      if (json.size() < 10) throw std::runtime_error("row missing");
      benchmark::DoNotOptimize(json);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

[[noreturn]] void fail(MYSQL* connection) { throw std::runtime_error(mysql_error(connection)); }

void BM_BareHostQuery(benchmark::State& state) {
  const mysql::MySQLSettings* settings = bench_settings();
  if (settings == nullptr) {
    state.SkipWithError("VOZARERID_MYSQL_INTERNAL_URL is not set");
    return;
  }
  MYSQL* connection = mysql_init(nullptr);
  mysql_options(connection, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(connection, settings->address.c_str(), settings->username.c_str(),
                         settings->password.c_str(), settings->database.c_str(), static_cast<unsigned>(settings->port),
                         nullptr, 0) == nullptr) {
    fail(connection);
  }
  static constexpr const char* kSelect = "SELECT * FROM `HOST` WHERE `hostId` = ?";
  MYSQL_STMT* stmt = mysql_stmt_init(connection);
  if (mysql_stmt_prepare(stmt, kSelect, std::char_traits<char>::length(kSelect)) != 0) fail(connection);
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  const unsigned columns = mysql_stmt_field_count(stmt);
  std::vector<std::string> names(columns);
  for (unsigned c = 0; c < columns; ++c) names[c] = mysql_fetch_field_direct(meta, c)->name;
  mysql_free_result(meta);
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
    for (int i = 0; i < kCalls; ++i) {
      if (mysql_stmt_bind_param(stmt, &param) != 0 || mysql_stmt_execute(stmt) != 0 ||
          mysql_stmt_bind_result(stmt, results.data()) != 0 || mysql_stmt_store_result(stmt) != 0) {
        fail(connection);
      }
      std::string json = "[";
      while (mysql_stmt_fetch(stmt) != MYSQL_NO_DATA) {
        json += '{';
        for (unsigned c = 0; c < columns; ++c) {
          if (c > 0) json += ',';
          kelm::types::write_json_string(names[c], json);
          json += ':';
          if (nulls[c]) {
            json += "null";
          } else {
            kelm::types::write_json_string(std::string_view(buffers[c].data(), lengths[c]), json);
          }
        }
        json += '}';
      }
      json += ']';
      if (json.size() < 10) throw std::runtime_error("row missing");
      benchmark::DoNotOptimize(json);
      mysql_stmt_free_result(stmt);
    }
  }
  mysql_stmt_close(stmt);
  mysql_close(connection);
  state.SetItemsProcessed(state.iterations() * kCalls);
}

BENCHMARK(BM_RegistryHostQuery)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_BareHostQuery)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  vozarerid::bench::RatioReporter reporter;
  reporter.compare("host_getObjects by id", "BM_RegistryHostQuery", "BM_BareHostQuery", 0.4);
  const int rc = vozarerid::bench::run_benchmarks(argc, argv, reporter);
  drop_bench_database();
  return rc;
}
