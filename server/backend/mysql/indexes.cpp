/*
 * Brings an index, primary key, unique key or foreign key of a table into a wanted form by
 * comparing the request with what information_schema reports. Creating works the same way for both
 * families: read the current keys, keep one that fits, drop those in the way, run the clean-up and
 * add the key. The clean-up therefore runs only when a key is about to be added, not when a
 * fitting one is kept. Nothing is remembered between calls, so each call works from the server's
 * state at that moment. Schema and table names used as values are bound as parameters, while names
 * inside ALTER and CREATE statements go through quote_identifier.
 */
#include "server/backend/mysql/indexes.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/text_file.hpp"
#include "common/types/force.hpp"
#include "common/utils/text.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/mysql/statement.hpp"

namespace vozarerid::backend::mysql {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& index_log() { return kelm::logging::get_logger("vozarerid.backend.mysql"); }

// The chosen rule is written straight into the ALTER statement, so this list decides what text can
// get there. The comparison is exact: "cascade" in lower case is refused.
constexpr std::array<std::string_view, 4> kUpdateRules = {"RESTRICT", "CASCADE", "NO ACTION", "SET NULL"};

// A list the server joined with commas.
std::vector<std::string> split_commas(const Value& value) {
  // GROUP_CONCAT gives null for a group without any non-null value; that becomes an empty list
  // instead of a list with one empty name.
  if (value.is_null()) return {};
  return kelm::utils::split(kelm::types::to_text(value), ',');
}

// Quotes each name by itself before joining, so the result can stand between the parentheses of a
// key definition. An empty list gives empty text.
std::string column_list(const std::vector<std::string>& columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    out += quote_identifier(columns[i]);
  }
  return out;
}

std::string qualified(std::string_view database, std::string_view table) {
  return quote_identifier(database) + "." + quote_identifier(table);
}

Value names_value(const std::vector<std::string>& names) {
  List list;
  for (const auto& name : names) list.emplace_back(name);
  return Value(std::move(list));
}

// Takes a copy, so the caller's column order survives. Comparing two sorted copies ignores order:
// (b, a) and (a, b) both become (a, b).
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::string index_map_text(const IndexMap& indexes) {
  Map map;
  for (const auto& [name, columns] : indexes) map.insert_or_assign(name, names_value(columns));
  return kelm::types::repr(Value(std::move(map)));
}

}  // namespace

bool is_update_rule(std::string_view rule) {
  return std::find(kUpdateRules.begin(), kUpdateRules.end(), rule) != kUpdateRules.end();
}

// Upper-casing happens for wanted keys and for keys read by get_foreign_keys alike, which lets
// create_foreign_key compare the referenced tables with a plain equality.
KelmForeignKey::KelmForeignKey(std::string table_name, std::string ref_table_name, std::vector<std::string> f_keys_,
                               std::vector<std::string> ref_keys_, UpdateRules update_rule_, UpdateRules delete_rule_,
                               std::optional<std::string> name_)
    : table(kelm::types::upper_text(table_name)),
      ref_table(kelm::types::upper_text(ref_table_name)),
      name(std::move(name_)),
      f_keys(std::move(f_keys_)),
      ref_keys(std::move(ref_keys_)),
      update_rule(std::move(update_rule_)),
      delete_rule(std::move(delete_rule_)) {
  // The members are checked, not the parameters, because the parameters have been moved from by
  // now.
  if (!is_update_rule(update_rule)) throw kelm::exceptions::ValueError("update_rule is not a valid update rule.");
  if (!is_update_rule(delete_rule)) throw kelm::exceptions::ValueError("delete_rule is not a valid delete rule.");
}

// SEQ_IN_INDEX puts the columns in index order, which create_index relies on when it compares
// lists. A table without indexes, or one the server does not know, gives an empty map and no
// error.
IndexMap get_indexes(Session& session, std::string_view database, std::string_view table) {
  IndexMap indexes;
  const auto rows = session.query(
      "SELECT `INDEX_NAME` AS `name`, GROUP_CONCAT(`COLUMN_NAME` ORDER BY `SEQ_IN_INDEX` SEPARATOR ',') AS `columns` "
      "FROM `information_schema`.`STATISTICS` WHERE `TABLE_SCHEMA` = :database AND `TABLE_NAME` = :table "
      "GROUP BY `INDEX_NAME`",
      {{"database", database}, {"table", table}});
  for (const Map& row : rows) indexes[kelm::types::to_text(row.at("name"))] = split_commas(row.at("columns"));
  return indexes;
}

void create_index(Session& session, std::string_view database, std::string_view table, std::string_view index,
                  const std::vector<std::string>& columns, bool unique, const CleanupFunction& cleanup_function) {
  auto& log = index_log();
  log.debug("Create index: table={}, index={}, columns={}", kelm::types::quote(table), kelm::types::quote(index),
            kelm::types::repr(names_value(columns)));
  const IndexMap current = get_indexes(session, database, table);
  log.debug("Current indexes: {}", index_map_text(current));
  const bool primary = index == "PRIMARY";
  // The sorted copy serves only to find reordered indexes; the key itself is created from columns
  // in the caller's order.
  const auto wanted_set = sorted(columns);
  std::vector<std::string> correct;
  std::vector<std::string> wrong;
  for (const auto& [name, index_columns] : current) {
    // Same columns in the same order fit under any name, except when the primary key is wanted:
    // then a unique key u on (a, b) counts as wrong and only PRIMARY on (a, b) is correct.
    if (index_columns == columns) {
      (primary && name != "PRIMARY" ? wrong : correct).push_back(name);
    } else if (sorted(index_columns) == wanted_set) {
      // Same columns in another order, for example (b, a) when (a, b) is wanted.
      wrong.push_back(name);
    } else if (name == index) {
      // Other columns under the wanted name: the name has to be freed before it can be used again.
      // Indexes that match none of the three tests are left alone.
      wrong.push_back(name);
    }
  }
  log.debug("Correct indexes: {}", kelm::types::repr(names_value(correct)));
  log.debug("Wrong indexes: {}", kelm::types::repr(names_value(wrong)));
  for (const auto& name : wrong) {
    log.debug("Dropping index {}", kelm::types::quote(name));
    // The primary key has no name of its own to drop by, so it gets its own clause.
    const std::string sql = name == "PRIMARY"
                                ? fmt::format("ALTER TABLE {} DROP PRIMARY KEY", qualified(database, table))
                                : fmt::format("ALTER TABLE {} DROP INDEX {}", qualified(database, table), quote_identifier(name));
    try {
      session.execute(sql);
    } catch (const DatabaseError& error) {
      // An operational failure is logged and the loop goes on with the next index. Integrity,
      // syntax and name errors go to the caller.
      if (!error.is_operational()) throw;
      log.warning("Failed to drop index {} on {}: {}", kelm::types::quote(name), kelm::types::quote(table), error.what());
    }
  }
  // Checked after the drops, so wrong indexes go even when a correct one already exists.
  if (!correct.empty()) {
    log.debug("Keeping index {}", kelm::types::quote(correct.front()));
    return;
  }
  // Runs directly before the key is added, so that rows the key would refuse are gone by then.
  if (cleanup_function) cleanup_function(session);
  const std::string list = column_list(columns);
  // Tested before unique, so the unique flag makes no difference for the primary key.
  if (primary) {
    log.info("Setting new PRIMARY KEY on table {} {}", kelm::types::quote(table), kelm::types::quote(list));
    session.execute(fmt::format("ALTER TABLE {} ADD PRIMARY KEY ({})", qualified(database, table), list));
  } else if (unique) {
    log.info("Setting new UNIQUE KEY {} on table {} {}", kelm::types::quote(index), kelm::types::quote(table),
             kelm::types::quote(list));
    session.execute(fmt::format("ALTER TABLE {} ADD UNIQUE KEY {} ({})", qualified(database, table),
                                quote_identifier(index), list));
  } else {
    log.info("Setting new index {} on table {} {}", kelm::types::quote(index), kelm::types::quote(table),
             kelm::types::quote(list));
    session.execute(
        fmt::format("CREATE INDEX {} ON {} ({})", quote_identifier(index), qualified(database, table), list));
  }
}

void remove_index(Session& session, std::string_view database, std::string_view table, std::optional<std::string> index,
                  std::optional<std::vector<std::string>> index_fields) {
  // An unset field list also gives an empty set here; the test of index_fields in the loop keeps
  // that from matching anything.
  const auto wanted_set = index_fields ? sorted(*index_fields) : std::vector<std::string>();
  for (const auto& [name, columns] : get_indexes(session, database, table)) {
    // Either criterion is enough. The columns must match as a whole set: (b, a) selects an index
    // on (a, b) but not one on (a, b, c). With neither argument given, nothing is dropped.
    if (!((index && *index == name) || (index_fields && sorted(columns) == wanted_set))) continue;
    index_log().info("Removing index {} on table {}", kelm::types::quote(name), kelm::types::quote(table));
    session.execute(name == "PRIMARY"
                        ? fmt::format("ALTER TABLE {} DROP PRIMARY KEY", qualified(database, table))
                        : fmt::format("ALTER TABLE {} DROP INDEX {}", qualified(database, table), quote_identifier(name)));
  }
}

// Both column lists are ordered by ORDINAL_POSITION, so the nth entry of f_keys refers to the nth
// entry of ref_keys. The join with REFERENTIAL_CONSTRAINTS leaves out primary and unique keys,
// which KEY_COLUMN_USAGE lists as well.
std::vector<KelmForeignKey> get_foreign_keys(Session& session, std::string_view database, std::string_view table) {
  // The constant conditions on both views let the server open this one table's definition only; a
  // join condition alone has it open every table of every database for the constraints view
  // (34 ms instead of 2 ms beside 600 tables).
  const auto rows = session.query(
      "SELECT `kcu`.`CONSTRAINT_NAME` AS `name`, `kcu`.`REFERENCED_TABLE_NAME` AS `ref_table`, "
      "GROUP_CONCAT(`kcu`.`COLUMN_NAME` ORDER BY `kcu`.`ORDINAL_POSITION` SEPARATOR ',') AS `f_keys`, "
      "GROUP_CONCAT(`kcu`.`REFERENCED_COLUMN_NAME` ORDER BY `kcu`.`ORDINAL_POSITION` SEPARATOR ',') AS `ref_keys`, "
      "`rc`.`UPDATE_RULE` AS `update_rule`, `rc`.`DELETE_RULE` AS `delete_rule` "
      "FROM `information_schema`.`KEY_COLUMN_USAGE` AS `kcu` "
      "JOIN `information_schema`.`REFERENTIAL_CONSTRAINTS` AS `rc` "
      "ON `rc`.`CONSTRAINT_SCHEMA` = `kcu`.`CONSTRAINT_SCHEMA` AND `rc`.`CONSTRAINT_NAME` = `kcu`.`CONSTRAINT_NAME` "
      "WHERE `kcu`.`TABLE_SCHEMA` = :database AND `kcu`.`TABLE_NAME` = :table "
      "AND `rc`.`CONSTRAINT_SCHEMA` = :database AND `rc`.`TABLE_NAME` = :table "
      "GROUP BY `kcu`.`CONSTRAINT_NAME`, `kcu`.`REFERENCED_TABLE_NAME`, `rc`.`UPDATE_RULE`, `rc`.`DELETE_RULE` "
      "ORDER BY `kcu`.`CONSTRAINT_NAME`",
      {{"database", database}, {"table", table}});
  std::vector<KelmForeignKey> keys;
  for (const Map& row : rows) {
    keys.emplace_back(std::string(table), kelm::types::to_text(row.at("ref_table")), split_commas(row.at("f_keys")),
                      split_commas(row.at("ref_keys")), kelm::types::to_text(row.at("update_rule")),
                      kelm::types::to_text(row.at("delete_rule")), kelm::types::to_text(row.at("name")));
  }
  return keys;
}

void create_foreign_key(Session& session, std::string_view database, const KelmForeignKey& foreign_key,
                        const CleanupFunction& cleanup_function) {
  const std::string keys = column_list(foreign_key.f_keys);
  const std::string ref_keys = foreign_key.ref_keys.empty() ? keys : column_list(foreign_key.ref_keys);
  std::optional<KelmForeignKey> current;
  // At most one current key is considered: the first to the same table in the order of constraint
  // names.
  for (auto& key : get_foreign_keys(session, database, foreign_key.table)) {
    if (key.ref_table == foreign_key.ref_table) {
      current = std::move(key);
      break;
    }
  }
  // The referencing columns are compared as sets, so (b, a) matches an existing key on (a, b). A
  // different update or delete rule is enough to replace the key.
  if (current && sorted(current->f_keys) == sorted(foreign_key.f_keys) &&
      current->update_rule == foreign_key.update_rule && current->delete_rule == foreign_key.delete_rule) {
    return;
  }
  // The current key came from get_foreign_keys and so carries the constraint name that the removal
  // needs.
  if (current) remove_foreign_key(session, *current);
  if (cleanup_function) cleanup_function(session);
  index_log().info("Creating foreign key to {} on table {} with ON UPDATE {} and ON DELETE {}", foreign_key.ref_table,
                   foreign_key.table, foreign_key.update_rule, foreign_key.delete_rule);
  // The rules come from the fixed list checked at construction.
  session.execute(fmt::format("ALTER TABLE {} ADD FOREIGN KEY ({}) REFERENCES {} ({}) ON UPDATE {} ON DELETE {}",
                              qualified(database, foreign_key.table), keys, qualified(database, foreign_key.ref_table),
                              ref_keys, foreign_key.update_rule, foreign_key.delete_rule));
}

void remove_foreign_key(Session& session, const KelmForeignKey& foreign_key) {
  index_log().info("Removing foreign key to {} on table {}", foreign_key.ref_table, foreign_key.table);
  // A key built by hand has no name unless one is passed; the server drops foreign keys by
  // constraint name only.
  if (!foreign_key.name) throw kelm::exceptions::ValueError("Foreign key without constraint name cannot be removed");
  session.execute(fmt::format("ALTER TABLE {} DROP FOREIGN KEY {}", quote_identifier(foreign_key.table),
                              quote_identifier(*foreign_key.name)));
}

}  // namespace vozarerid::backend::mysql
