/*
 * Builds and runs the schema statements of the management database, and turns the live schema back
 * into comparable text. Base tables come from one fixed SQL text, while hardware tables are
 * assembled from configuration, as a creation or an alteration depending on the table map passed
 * in. Printing goes the other way: each table's server-made creation statement is rewritten line
 * by line into the style of the fixed text. Functions taking a `Session` work in the caller's
 * session; those taking a `MySQLConnection` open their own.
 */
#include "server/backend/mysql/schema.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/types/force.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/mysql/statement.hpp"

namespace vozarerid::backend::mysql {

using kelm::types::Map;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& schema_log() { return kelm::logging::get_logger("vozarerid.backend.mysql"); }

// Begins with the closing parenthesis because it serves both as the tail of a new statement and as
// the replacement for the server's whole last line.
constexpr std::string_view kTableOptions = ") ENGINE=InnoDB DEFAULT CHARSET=utf8;";

// Column names compare without case, as the server compares them.
bool has_column(const TableInfo& table, std::string_view column) {
  // Both sides are lowered, so a configured `Vendor` matches an existing `vendor`. Without that,
  // the statement would try to add a column the server regards as a duplicate.
  const std::string wanted = kelm::types::lower_text(column);
  return std::any_of(table.columns.begin(), table.columns.end(),
                     [&wanted](const ColumnInfo& info) { return kelm::types::lower_text(info.field) == wanted; });
}

// One table statement being assembled: a creation or an alteration.
struct TableStatement {
  std::string name;
  // Null selects CREATE TABLE, non-null ALTER TABLE. It points into the caller's table map, which
  // must outlive the statement.
  const TableInfo* existing = nullptr;
  std::vector<std::string> parts;
  // Counts configured columns only, not the fixed columns and keys put straight into `parts`.
  int values = 0;

  // For column `size` of type `INTEGER` this adds "`size` INTEGER NULL" to a new table, "CHANGE
  // `size` `size` INTEGER NULL" where the column exists, and "ADD `size` INTEGER NULL" where it
  // does not. The type goes into the SQL unquoted, so it must already be checked.
  void add_value(const std::string& column, const std::string& type) {
    const std::string quoted = quote_identifier(column);
    if (existing == nullptr) {
      parts.push_back(fmt::format("{} {} NULL", quoted, type));
    } else if (has_column(*existing, column)) {
      // CHANGE takes the old and the new name; repeating the name alters only the definition,
      // apart from possible differences in case.
      parts.push_back(fmt::format("CHANGE {} {} {} NULL", quoted, quoted, type));
    } else {
      parts.push_back(fmt::format("ADD {} {} NULL", quoted, type));
    }
    ++values;
  }

  std::string sql() const {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined += ",\n\t";
      joined += parts[i];
    }
    if (existing == nullptr) return fmt::format("CREATE TABLE {} (\n\t{}\n{}", quote_identifier(name), joined, kTableOptions);
    return fmt::format("ALTER TABLE {}\n\t{}", quote_identifier(name), joined);
  }
};

// The result points into `tables` and is valid only as long as that entry is.
const TableInfo* find_table(const TableMap& tables, const std::string& name) {
  const auto it = tables.find(name);
  return it == tables.end() ? nullptr : &it->second;
}

// The creation statement as the server prints it, in the form of the creation text.
std::string rewrite_create_statement(std::string_view statement) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // With `<=`, text after the last newline is still taken, even when empty; `start` then becomes
  // size + 1 and ends the loop.
  while (start <= statement.size()) {
    std::size_t end = statement.find('\n', start);
    if (end == std::string_view::npos) end = statement.size();
    lines.emplace_back(statement.substr(start, end - start));
    start = end + 1;
  }
  std::string out;
  for (std::string line : lines) {
    if (line.starts_with("CREATE TABLE ") && !line.starts_with("CREATE TABLE IF NOT EXISTS ")) {
      // Replaces the 12 characters of "CREATE TABLE" and keeps the space after them.
      line.replace(0, 12, "CREATE TABLE IF NOT EXISTS");
    }
    // Drops the constraint name, so "CONSTRAINT `x_ibfk_1` FOREIGN KEY (...)" becomes "FOREIGN KEY
    // (...)". The erased range includes the space before FOREIGN; constraints of other sorts keep
    // their names.
    if (const auto constraint = line.find("CONSTRAINT `"); constraint != std::string::npos) {
      const auto foreign = line.find(" FOREIGN KEY", constraint);
      if (foreign != std::string::npos) line.erase(constraint, foreign + 1 - constraint);
    }
    // The server's line can carry details such as the next AUTO_INCREMENT value, which would make
    // the text vary with the data.
    if (line.starts_with(") ENGINE")) line = std::string(kTableOptions);
    if (line.starts_with("  ")) {
      const auto text = line.find_first_not_of(' ');
      line = "\t" + line.substr(text == std::string::npos ? line.size() : text);
    }
    out += line;
    out += '\n';
  }
  while (out.ends_with("\n")) out.pop_back();
  return out;
}

}  // namespace

// Splits at every semicolon without parsing SQL, so the text must not contain one inside a literal
// or comment. The newline left after the final semicolon is trimmed to nothing and skipped instead
// of being sent as an empty statement.
void create_tables(Session& session) {
  std::string_view text = CREATE_TABLES_SQL;
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    std::string_view statement = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!statement.empty() && std::isspace(static_cast<unsigned char>(statement.front()))) statement.remove_prefix(1);
    if (statement.empty()) continue;
    session.execute(statement);
  }
}

void create_database(MySQLConnection& mysql) {
  const std::string& database = mysql.settings().database;
  auto scope = mysql.session();
  scope->execute("CREATE DATABASE IF NOT EXISTS " + quote_identifier(database));
  scope.close();
}

void drop_database(MySQLConnection& mysql) {
  const std::string& database = mysql.settings().database;
  auto scope = mysql.session();
  Session& session = scope.session();
  // Needed for the comparison below: this session is in the process list too if the database is
  // its current one, and killing it would prevent the drop.
  const std::uint64_t own = session.connection_id();
  const auto rows = session.query("SELECT `ID` FROM `information_schema`.`PROCESSLIST` WHERE `DB` = :database",
                                  {{"database", database}});
  for (const Map& row : rows) {
    const Value& id = row.at("ID");
    if (!id.is_int() || id.as_uint() == own) continue;
    schema_log().info("Killing MySQL process {}", kelm::types::repr(id));
    try {
      session.execute("KILL :id", {{"id", id}});
    } catch (const DatabaseError& error) {
      // A connection may end between the listing and its KILL, which is harmless. Any other error
      // leaves the function before the database is dropped.
      if (error.message().find("Unknown thread id") == std::string::npos) throw;
      schema_log().debug("MySQL process {} is already gone", kelm::types::repr(id));
    }
  }
  // Comes after the kills, since open transactions elsewhere can hold metadata locks that would
  // make the drop wait.
  session.execute("DROP DATABASE IF EXISTS " + quote_identifier(database));
  scope.close();
}

std::optional<int> read_schema_version(Session& session) {
  try {
    session.execute(
        "DELETE FROM `KELM_SCHEMA` WHERE `updateEnded` IS NULL OR `updateEnded` = '0000-00-00 00:00:00'");
    const Value version = session.query_value("SELECT MAX(`version`) FROM `KELM_SCHEMA`");
    // MAX over an empty table yields NULL, so a database without a finished update has no version.
    // With version 4 finished and 5 unfinished, the result is 4.
    if (version.is_null()) return std::nullopt;
    return static_cast<int>(version.is_int() ? version.as_int() : static_cast<std::int64_t>(version.as_double()));
  } catch (const std::exception& error) {
    schema_log().warning("Reading database schema version failed: {}", error.what());
    // Callers cannot tell a failed read, such as a missing table, from an empty one except by the
    // log.
    return std::nullopt;
  }
}

// Each class gets two statements built side by side: values of scope "g" become columns of the
// device table, those of scope "i" columns of the host table. Fixed columns and keys are added
// only on creation, so existing tables have just their configured columns changed or added.
// Columns no longer configured are not dropped.
void create_audit_hardware_tables(Session& session, const TableMap& tables, const Map& hardware_tables) {
  for (const auto& [hardware_class, values] : hardware_tables) {
    schema_log().debug("Processing hardware class '{}'", hardware_class);
    TableStatement device;
    device.name = "HARDWARE_DEVICE_" + kelm::types::upper_text(hardware_class);
    TableStatement host;
    host.name = "HARDWARE_CONFIG_" + kelm::types::upper_text(hardware_class);
    device.existing = find_table(tables, device.name);
    host.existing = find_table(tables, host.name);
    if (device.existing == nullptr) device.parts.emplace_back("`hardware_id` INTEGER NOT NULL AUTO_INCREMENT");
    if (host.existing == nullptr) {
      host.parts.emplace_back("`config_id` INTEGER NOT NULL AUTO_INCREMENT");
      host.parts.emplace_back("`hostId` varchar(255) NOT NULL");
      host.parts.emplace_back("`hardware_id` INTEGER NOT NULL");
      host.parts.emplace_back("`firstseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP");
      host.parts.emplace_back("`lastseen` TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP");
      host.parts.emplace_back("`state` TINYINT NOT NULL DEFAULT 1");
    }
    for (const auto& [value, description] : values.as_map()) {
      schema_log().debug("  Processing value '{}'", value);
      const Value* scope = description.find("Scope");
      const Value* type = description.find("Type");
      // Incomplete entries and unknown scopes are passed over without an error.
      if (scope == nullptr || !scope->is_string() || type == nullptr || !type->is_string()) continue;
      if (scope->as_string() == "g") {
        device.add_value(value, type->as_string());
      } else if (scope->as_string() == "i") {
        host.add_value(value, type->as_string());
      }
    }
    if (device.existing == nullptr) device.parts.emplace_back("PRIMARY KEY (`hardware_id`)");
    if (host.existing == nullptr) {
      host.parts.emplace_back("PRIMARY KEY (`config_id`)");
      host.parts.push_back(fmt::format(
          "FOREIGN KEY (`hardware_id`) REFERENCES {} (`hardware_id`) ON DELETE CASCADE ON UPDATE CASCADE",
          quote_identifier(device.name)));
      host.parts.emplace_back("FOREIGN KEY (`hostId`) REFERENCES `HOST` (`hostId`) ON DELETE CASCADE ON UPDATE CASCADE");
    }
    // The device table goes first because the foreign key of a new host table refers to it.
    for (const TableStatement* statement : {&device, &host}) {
      // An alteration without values would have no clauses; a creation always has its fixed
      // columns.
      if (statement->existing != nullptr && statement->values == 0) continue;
      const std::string sql = statement->sql();
      schema_log().debug("{}", sql);
      session.execute(sql);
    }
  }
  session.commit();
}

void widen_user_columns(Session& session) {
  const auto rows = session.query(
      "SELECT `COLUMN_NAME`, `CHARACTER_MAXIMUM_LENGTH` FROM `information_schema`.`COLUMNS` "
      "WHERE `TABLE_SCHEMA` = DATABASE() AND `TABLE_NAME` = 'USER' AND `COLUMN_NAME` IN :columns",
      {{"columns", kelm::types::List{"otpSecret", "encryptedPassword"}}});
  for (const Map& row : rows) {
    const Value& length = row.at("CHARACTER_MAXIMUM_LENGTH");
    // The length is NULL for columns that are not character types. Columns already at 255 or more
    // are left alone, so a second run alters nothing.
    if (!length.is_int() || length.as_int() >= 255) continue;
    const std::string column = kelm::types::to_text(row.at("COLUMN_NAME"));
    schema_log().info("Widening column USER.{} to varchar(255)", column);
    session.execute(fmt::format("ALTER TABLE `USER` MODIFY COLUMN {} varchar(255) NULL DEFAULT NULL",
                                quote_identifier(column == "otpSecret" ? "otpSecret" : "encryptedPassword")));
  }
}

std::string read_database_schema(MySQLConnection& mysql, bool with_audit_hardware) {
  std::vector<std::string> names;
  const auto tables = mysql.tables();  // held: a temporary would end before the loop
  for (const auto& [name, table] : *tables) {
    if (!with_audit_hardware && (name.starts_with("HARDWARE_DEVICE_") || name.starts_with("HARDWARE_CONFIG_"))) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  // Moved one after the other, so the second name ends up behind the first. Both refer to tables
  // that alphabetical order would place after them.
  for (const std::string_view last : {"LICENSE_ON_CLIENT", "AUDIT_SOFTWARE_TO_LICENSE_POOL"}) {
    const auto it = std::find(names.begin(), names.end(), last);
    if (it == names.end()) continue;
    names.erase(it);
    names.emplace_back(last);
  }
  std::string out;
  auto scope = mysql.session();
  for (const std::string& name : names) {
    const auto row = scope->query_one("SHOW CREATE TABLE " + quote_identifier(name));
    if (!row) continue;
    const Value* statement = row->find("Create Table");
    if (statement == nullptr) continue;
    out += rewrite_create_statement(kelm::types::to_text(*statement));
    out += "\n\n";
  }
  scope.close();
  while (out.ends_with('\n')) out.pop_back();
  // The text ends in exactly one newline, even when no table was printed.
  out += '\n';
  return out;
}

}  // namespace vozarerid::backend::mysql
