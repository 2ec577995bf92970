#pragma once
// The scratch database of a daemon test, created with the tables of the current schema version.
//
// A daemon that finds the tables of the first release brings them up to the current version at
// its start (column changes, new indexes and the checks of every migration step): work of the
// database server that each test would pay again. Instead the first test of a build migrates a
// template database once (named after the daemon executable's size and time, so a new build
// gets a new one), and each test copies its tables and rows: the database a daemon finds after
// an earlier start of the same version.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <string>

#include <fmt/format.h>

#include "common/types/value.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/migration.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/session.hpp"
#include "server/backend/mysql/settings.hpp"
#include "server/backend/mysql/statement.hpp"

namespace vozarerid::e2e {

// The template's name for the daemon executable `binary`.
inline std::string schema_template_name(const std::filesystem::path& binary) {
  const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(binary));
  const auto time = static_cast<std::uint64_t>(std::filesystem::last_write_time(binary).time_since_epoch().count());
  return fmt::format("vozarerid_test_schema_{:x}_{:x}", size, time);
}

namespace detail {

inline std::int64_t count_of(backend::mysql::Session& session, std::string_view sql, const kelm::types::Map& params) {
  return session.query_value(sql, params).as_int();
}

// Whether the template holds the tables of the current version, its migration finished.
inline bool schema_template_complete(backend::mysql::Session& session, const std::string& name) {
  if (count_of(session,
               "SELECT COUNT(*) FROM `information_schema`.`TABLES` WHERE `TABLE_SCHEMA` = :database AND "
               "`TABLE_NAME` = 'KELM_SCHEMA'",
               {{"database", name}}) == 0) {
    return false;
  }
  return count_of(session,
                  fmt::format("SELECT COUNT(*) FROM {}.`KELM_SCHEMA` WHERE `version` = :version AND "
                              "`updateEnded` IS NOT NULL",
                              backend::mysql::quote_identifier(name)),
                  {{"version", backend::mysql::MySQLConnection::schema_version}}) > 0;
}

// Makes the template as a daemon's first start leaves the database (no audit hardware classes),
// replacing the templates of earlier builds. Runs under the lock of `create_current_schema`.
inline void make_schema_template(backend::mysql::Session& session, const backend::mysql::MySQLSettings& settings,
                                 const std::string& name) {
  const auto old = session.query(
      "SELECT `SCHEMA_NAME` FROM `information_schema`.`SCHEMATA` WHERE `SCHEMA_NAME` LIKE 'vozarerid\\_test\\_schema\\_%'");
  for (const kelm::types::Map& row : old) {
    session.execute("DROP DATABASE IF EXISTS " + backend::mysql::quote_identifier(kelm::types::to_text(row.at("SCHEMA_NAME"))));
  }
  backend::mysql::MySQLSettings template_settings = settings;
  template_settings.database = name;
  backend::mysql::MySQLConnection made(template_settings);
  made.connect(false);
  backend::mysql::update_database(made, {}, false);
  made.disconnect();
}

}  // namespace detail

// Creates the database of `settings` with the tables and rows of the template `template_name`,
// making the template first when this is the first test that needs it.
inline void create_current_schema(const backend::mysql::MySQLSettings& settings, const std::string& template_name) {
  namespace mysql = backend::mysql;
  mysql::MySQLConnection connection(settings);
  connection.connect(false);
  auto scope = connection.session();
  mysql::Session& session = scope.session();
  {
    // Tests that start together wait for the one that makes the template (minutes under load).
    mysql::NamedLock lock(session, "vozarerid_test_schema", 600);
    if (!detail::schema_template_complete(session, template_name)) {
      detail::make_schema_template(session, settings, template_name);
    }
  }

  const std::string source = mysql::quote_identifier(template_name);
  const auto tables = session.query(
      "SELECT `TABLE_NAME` FROM `information_schema`.`TABLES` WHERE `TABLE_SCHEMA` = :database AND "
      "`TABLE_TYPE` = 'BASE TABLE'",
      {{"database", template_name}});
  // A foreign key may name a table not copied yet: the checks are off while the tables are made.
  session.execute("SET FOREIGN_KEY_CHECKS = 0");
  for (const kelm::types::Map& row : tables) {
    const std::string table = mysql::quote_identifier(kelm::types::to_text(row.at("TABLE_NAME")));
    const auto created = session.query_one("SHOW CREATE TABLE " + source + "." + table);
    if (!created) throw std::runtime_error("the template has no table " + table);
    session.execute(kelm::types::to_text(created->at("Create Table")));
    session.execute("INSERT INTO " + table + " SELECT * FROM " + source + "." + table);
  }
  session.execute("SET FOREIGN_KEY_CHECKS = 1");
  scope.close();
}

}  // namespace vozarerid::e2e
