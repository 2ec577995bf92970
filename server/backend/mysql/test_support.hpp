#pragma once
// Helpers of the database tests: the test server's settings and a scratch database of its own
// for every fixture, dropped at the end.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/testing/temp_dir.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/hwaudit/hwaudit.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/settings.hpp"

namespace kelm::types {
// Values in test failures as the system prints them.
inline void PrintTo(const Value& value, std::ostream* out) { *out << repr(value); }
inline void PrintTo(const Map& map, std::ostream* out) { *out << repr(Value(map)); }
}  // namespace kelm::types

namespace vozarerid::backend::mysql::testing {

inline std::string mysql_url() {
  const char* v = std::getenv("VOZARERID_MYSQL_INTERNAL_URL");
  return v == nullptr ? std::string() : std::string(v);
}

// The test server's socket, in the data directory that scripts/test-services exports; empty when
// that is not set.
inline std::string mysql_socket() {
  const char* dir = std::getenv("VOZARERID_TEST_SERVICES_DIR");
  return dir == nullptr ? std::string() : std::string(dir) + "/mysql/mysqld.sock";
}

#define REQUIRE_MYSQL()                                                                                   \
  do {                                                                                                    \
    if (::vozarerid::backend::mysql::testing::mysql_url().empty())                                        \
      GTEST_SKIP() << "VOZARERID_MYSQL_INTERNAL_URL is not set (eval \"$(scripts/test-services start)\")"; \
  } while (0)

inline std::string unique_database_name() {
  std::random_device rd;
  return fmt::format("vozarerid_test_{}_{:08x}", ::getpid(), rd());
}

// The test server with a database name of its own (not yet created).
inline MySQLSettings test_settings(const std::string& database = unique_database_name()) {
  MySQLSettings settings;
  apply_mysql_url(settings, mysql_url());
  settings.database = database;
  settings.connection_pool_size = 5;
  settings.connection_pool_timeout = 2;
  return settings;
}

// A connected MySQLConnection on a fresh database, dropped when the fixture ends.
class ScratchDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MYSQL();
    mysql_ = std::make_unique<MySQLConnection>(test_settings());
    mysql_->connect();
  }
  void TearDown() override {
    if (!mysql_) return;
    const MySQLSettings settings = mysql_->settings();
    mysql_.reset();
    MySQLConnection dropper(settings);
    dropper.connect(false);
    auto scope = dropper.session();
    scope->execute("DROP DATABASE IF EXISTS `" + settings.database + "`");
    scope.close();
  }
  const std::string& database() const { return mysql_->settings().database; }
  MySQLConnection& mysql() { return *mysql_; }

  std::unique_ptr<MySQLConnection> mysql_;
};

// A scratch database whose hardware-audit configuration lives below a temporary root.
class HardwareAuditDatabase : public ScratchDatabase {
 protected:
  void SetUp() override {
    kelm::utils::set_fixed_path_root(root_.path().string());
    std::filesystem::create_directories(root_.path() / "etc/kelm/hwaudit/locales");
    hwaudit::clear_audit_hardware_config_cache();
    ScratchDatabase::SetUp();
  }
  void TearDown() override {
    ScratchDatabase::TearDown();
    hwaudit::clear_audit_hardware_config_cache();
    kelm::utils::set_fixed_path_root("/");
  }
  // The hardware classes of the configuration file, as the text inside its list.
  void hardware_config(const std::string& classes) {
    kelm::testing::write_file(root_.path() / "etc/kelm/hwaudit/kelmhwaudit.conf",
                                       "KELM_HARDWARE_CLASSES = [" + classes + "]\n");
    hwaudit::clear_audit_hardware_config_cache();
  }
  // The database form of the configuration's hardware classes, as setup hands it to the schema.
  static kelm::types::Map hardware_tables() { return hwaudit::get_audit_hardware_database_config(); }
  // The base tables and the hardware tables of the configuration.
  void create_all() {
    auto scope = mysql().session();
    create_tables(scope.session());
    mysql().read_tables();
    create_audit_hardware_tables(scope.session(), *mysql().tables(), hardware_tables());
    scope.close();
    mysql().read_tables();
  }
  // Rows and layouts of older releases break keys of the current schema, so the checks are off
  // while they are written.
  void run_sql(const std::vector<std::string>& statements) {
    auto scope = mysql().session();
    scope->execute("SET FOREIGN_KEY_CHECKS = 0");
    for (const auto& statement : statements) scope->execute(statement);
    scope->execute("SET FOREIGN_KEY_CHECKS = 1");
    scope.close();
    mysql().read_tables();
  }
  // The first column of the first row.
  std::int64_t count(const std::string& sql) {
    auto scope = mysql().session();
    const auto value = scope->query_value(sql);
    scope.close();
    return value.as_int();
  }

  kelm::testing::TempDir root_;
};

// One hardware class with one value of the device.
inline constexpr const char* kComputerSystemClass =
    "{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'COMPUTER_SYSTEM'}, 'Values': ["
    "{'Kelm': 'name', 'Type': 'varchar(100)', 'Scope': 'g'}]}";

}  // namespace vozarerid::backend::mysql::testing
