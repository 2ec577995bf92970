#pragma once
// Helpers of the database tests: the test server's settings and a scratch database of its own
// for every fixture, dropped at the end.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "server/backend/mysql/connection.hpp"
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

}  // namespace vozarerid::backend::mysql::testing
