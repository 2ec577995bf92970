#pragma once
// What the database benchmarks share: a database of their own on the test server holding the
// HOST table with one client row, and the bare Connector/C baseline: one connection opened
// beforehand and a SELECT (such as the point SELECT of that row by id) prepared once, its columns
// fetched as text.

#include <mysql.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types/json.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/statement.hpp"
#include "server/backend/mysql/settings.hpp"
#include "server/main/groups/method_groups.hpp"

namespace vozarerid::bench {

inline constexpr const char* kBenchHostId = "client-0001.example.org";

// Settings of `database` on the server of VOZARERID_MYSQL_INTERNAL_URL, the database made with
// the row on first use; null when the variable is unset.
inline std::unique_ptr<backend::mysql::MySQLSettings> make_bench_database(const std::string& database) {
  const char* url = std::getenv("VOZARERID_MYSQL_INTERNAL_URL");
  if (url == nullptr || *url == '\0') return nullptr;
  auto settings = std::make_unique<backend::mysql::MySQLSettings>();
  backend::mysql::apply_mysql_url(*settings, url);
  settings->database = database;
  settings->connection_pool_size = 4;
  backend::mysql::MySQLConnection mysql(*settings);
  mysql.connect(false);
  auto scope = mysql.session();
  backend::mysql::create_tables(scope.session());
  scope->execute(
      "REPLACE INTO `HOST` (`hostId`, `type`, `description`, `hardwareAddress`, `ipAddress`, `created`, `lastSeen`, "
      "`kelmHostKey`) VALUES (:id, 'KelmClient', 'bench client', '00:11:22:33:44:55', '192.0.2.10', NOW(), NOW(), "
      "'0123456789abcdef0123456789abcdef')",
      {{"id", kBenchHostId}});
  scope.close();
  return settings;
}

// The `mariadb` client command that runs `statements`, written now to a file in `dir`, against the
// bench database. The password goes to an options file only we can read, never onto the command
// line.
inline std::vector<std::string> mariadb_script_command(const backend::mysql::MySQLSettings& settings,
                                                       const std::filesystem::path& dir, const std::string& statements) {
  std::filesystem::create_directories(dir);
  const auto script = dir / "statements.sql";
  const auto options = dir / "client.cnf";
  std::ofstream(script) << statements;
  {
    std::ofstream out(options);
    ::chmod(options.c_str(), 0600);
    out << "[client]\nuser=" << settings.username << "\npassword=" << settings.password << "\nhost=" << settings.address
        << "\nport=" << settings.port << "\n";
  }
  return {"mariadb", "--defaults-extra-file=" + options.string(), settings.database, "-e", "source " + script.string()};
}

inline void drop_bench_database(const backend::mysql::MySQLSettings* settings) {
  if (settings == nullptr) return;
  backend::mysql::MySQLConnection mysql(*settings);
  mysql.connect(false);
  auto scope = mysql.session();
  scope->execute("DROP DATABASE IF EXISTS " + backend::mysql::quote_identifier(settings->database));
  scope.close();
}

// A prepared SELECT with text parameters through bare Connector/C.
class BareSelect {
 public:
  BareSelect(const backend::mysql::MySQLSettings& settings, std::string_view sql, std::vector<std::string> params = {})
      : params_(std::move(params)) {
    mysql_ = mysql_init(nullptr);
    mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(mysql_, settings.address.c_str(), settings.username.c_str(), settings.password.c_str(),
                           settings.database.c_str(), static_cast<unsigned>(settings.port), nullptr, 0) == nullptr) {
      fail();
    }
    stmt_ = mysql_stmt_init(mysql_);
    if (mysql_stmt_prepare(stmt_, sql.data(), sql.size()) != 0) fail();
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    const unsigned columns = mysql_stmt_field_count(stmt_);
    for (unsigned c = 0; c < columns; ++c) names_.emplace_back(mysql_fetch_field_direct(meta, c)->name);
    mysql_free_result(meta);
    buffers_.assign(columns, std::vector<char>(256));
    lengths_.resize(columns);
    nulls_.resize(columns);
    results_.resize(columns);
    for (unsigned c = 0; c < columns; ++c) {
      results_[c] = MYSQL_BIND{};
      results_[c].buffer_type = MYSQL_TYPE_STRING;
      results_[c].buffer = buffers_[c].data();
      results_[c].buffer_length = buffers_[c].size();
      results_[c].length = &lengths_[c];
      results_[c].is_null = &nulls_[c];
    }
    param_lengths_.resize(params_.size());
    binds_.resize(params_.size());
    for (std::size_t p = 0; p < params_.size(); ++p) {
      param_lengths_[p] = params_[p].size();
      binds_[p] = MYSQL_BIND{};
      binds_[p].buffer_type = MYSQL_TYPE_STRING;
      binds_[p].buffer = params_[p].data();
      binds_[p].buffer_length = params_[p].size();
      binds_[p].length = &param_lengths_[p];
    }
  }
  ~BareSelect() {
    mysql_stmt_close(stmt_);
    mysql_close(mysql_);
  }
  BareSelect(const BareSelect&) = delete;
  BareSelect& operator=(const BareSelect&) = delete;

  // Runs the statement and hands each fetched row to `on_row` (reading the accessors below).
  template <typename OnRow>
  int run(OnRow&& on_row) {
    if ((!binds_.empty() && mysql_stmt_bind_param(stmt_, binds_.data()) != 0) || mysql_stmt_execute(stmt_) != 0 ||
        mysql_stmt_bind_result(stmt_, results_.data()) != 0 || mysql_stmt_store_result(stmt_) != 0) {
      fail();
    }
    int rows = 0;
    while (mysql_stmt_fetch(stmt_) != MYSQL_NO_DATA) {
      ++rows;
      on_row();
    }
    mysql_stmt_free_result(stmt_);
    return rows;
  }

  // The fetched row as a JSON object of texts, appended to `out`: what a bare server writes.
  void append_row_json(std::string& out) const {
    out += '{';
    for (unsigned c = 0; c < columns(); ++c) {
      if (c > 0) out += ',';
      kelm::types::write_json_string(name(c), out);
      out += ':';
      if (is_null(c)) {
        out += "null";
      } else {
        kelm::types::write_json_string(text(c), out);
      }
    }
    out += '}';
  }

  unsigned columns() const { return static_cast<unsigned>(names_.size()); }
  const std::string& name(unsigned c) const { return names_[c]; }
  bool is_null(unsigned c) const { return nulls_[c] != 0; }
  std::string_view text(unsigned c) const { return {buffers_[c].data(), lengths_[c]}; }

 private:
  [[noreturn]] void fail() { throw std::runtime_error(mysql_error(mysql_)); }

  MYSQL* mysql_ = nullptr;
  MYSQL_STMT* stmt_ = nullptr;
  std::vector<std::string> names_;
  std::vector<std::vector<char>> buffers_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<MYSQL_BIND> results_;
  std::vector<std::string> params_;
  std::vector<unsigned long> param_lengths_;
  std::vector<MYSQL_BIND> binds_;
};

// An unprotected configuration-server backend on the bench database; change events go to
// `events`, and only with a worker id as a worker's do.
inline std::unique_ptr<backend::Backend> make_bench_backend(
    const backend::mysql::MySQLSettings& settings,
    std::shared_ptr<backend::EventSink> events = std::make_shared<backend::NoEvents>(),
    std::optional<std::string> worker_id = std::nullopt) {
  backend::BackendParts parts;
  parts.groups = vozarerid::main::method_groups();
  parts.mysql = std::make_unique<backend::mysql::MySQLConnection>(settings);
  return std::make_unique<backend::Backend>(backend::Flavour::unprotected,
                                            backend::BackendSettings{.server_role = "configserver",
                                                                     .depot_id = "config.example.org",
                                                                     .acl_file = {},
                                                                     .extension_config_dir = "/nonexistent/extend.d",
                                                                     .worker_id = std::move(worker_id)},
                                            std::move(events), std::move(parts));
}

// "SELECT * FROM `HOST` WHERE `hostId` = ?" of the bench row.
class BareHostSelect : public BareSelect {
 public:
  explicit BareHostSelect(const backend::mysql::MySQLSettings& settings)
      : BareSelect(settings, "SELECT * FROM `HOST` WHERE `hostId` = ?", {kBenchHostId}) {}
};

}  // namespace vozarerid::bench
