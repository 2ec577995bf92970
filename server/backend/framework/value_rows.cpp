/*
 * Reads and writes objects whose possible and default values live as rows of a second table, one
 * row per value with a flag for defaults. For reading, it builds the join and the aggregate
 * expressions that fold these rows back into one text per object. For writing, the main row goes
 * through the general insert statement, while the value rows are deleted and inserted afresh. The
 * same numbered key parameters tie the value-row statements to one object.
 */
#include "server/backend/framework/value_rows.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/types/force.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/queries.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::objects::BaseObject;

// The separator cannot occur in a value.
std::string fold_value_rows(const ValueRowTables& tables, std::string_view value_expression) {
  // GROUP_CONCAT skips NULL, which is how the expression for the defaults leaves out the other
  // rows.
  return fmt::format("GROUP_CONCAT({} ORDER BY `{}`.`{}` SEPARATOR '{}')", value_expression, tables.value_table,
                     tables.order_column, mysql::MySQLConnection::record_separator);
}

// A value as its value-row text: flags as "1"/"0", which read back as the same flag.
Value value_row_text(const Value& value) {
  if (value.is_null()) return value;
  if (value.is_bool()) return Value(std::string(value.as_bool() ? "1" : "0"));
  return Value(kelm::types::to_text(value));
}

bool carries_value_list(const BaseObject& object, std::string_view attribute) {
  // A null list counts as not given.
  return object.hasField(attribute) && !object.get(attribute).is_null();
}

// "`a` = :k0 AND `b` = :k1" with the object's ident values bound.
std::string value_row_key_condition(const ValueRowTables& tables, const BaseObject& object, Map& params) {
  std::string where;
  for (std::size_t i = 0; i < tables.keys.size(); ++i) {
    if (i > 0) where += " AND ";
    where += fmt::format("`{}` = :k{}", tables.keys[i].second, i);
    params.insert_or_assign(fmt::format("k{}", i), object.get(tables.keys[i].first));
  }
  return where;
}

}  // namespace

// A left join keeps objects that have no value rows; their value columns read as NULL.
std::string value_row_join(const ValueRowTables& tables) {
  std::string join = fmt::format("{0} LEFT JOIN {1} ON ", tables.table, tables.value_table);
  for (std::size_t i = 0; i < tables.keys.size(); ++i) {
    if (i > 0) join += " AND ";
    join += fmt::format("`{0}`.`{2}` = `{1}`.`{2}`", tables.table, tables.value_table, tables.keys[i].second);
  }
  return join;
}

// Padding makes text order agree with number order: unpadded, "10" would sort before "9".
DefaultValueRow default_value_row(const ValueRowTables& tables) {
  // The order column's numbers, zero-padded to the 20 digits of the largest.
  return {fmt::format("IF(`{0}`.`isDefault`, `{0}`.`value`, NULL)", tables.value_table),
          fmt::format("LPAD(`{}`.`{}`, 20, '0')", tables.value_table, tables.order_column)};
}

std::vector<std::pair<std::string, std::string>> value_row_aggregates(const ValueRowTables& tables) {
  return {{"possibleValues", fold_value_rows(tables, fmt::format("`{}`.`value`", tables.value_table))},
          {"defaultValues", fold_value_rows(tables, default_value_row(tables).value)}};
}

void write_with_value_rows(const ValueRowTables& tables, const WriteCall& call, const BaseObject& given) {
  BaseObject object = given;
  if (call.set_null) object.setDefaults();
  const auto table_map = call.backend.mysql().tables();
  // Built before anything is executed, so a failure here leaves the old value rows in place.
  const mysql::query::WriteStatement statement =
      mysql::query::insert_query(*table_map, tables.table, object, call.ace, call.create, call.set_null);
  // Without set_null, a write that does not give possibleValues leaves the value rows alone, even
  // if it gives defaultValues, since defaults are only flags on those rows.
  const bool rewrite_values = call.set_null || carries_value_list(object, "possibleValues");
  Map key_params;
  const std::string key_condition = value_row_key_condition(tables, object, key_params);
  if (rewrite_values) {
    call.session.execute(fmt::format("DELETE FROM `{}` WHERE {}", tables.value_table, key_condition), key_params);
  }
  if (!statement.sql.empty()) call.session.execute(statement.sql, statement.params);
  if (!rewrite_values) return;
  // An update of a missing object writes no value rows either.
  if (call.session.query_value(fmt::format("SELECT 1 FROM `{}` WHERE {}", tables.table, key_condition), key_params)
          .is_null()) {
    return;
  }

  const List possible =
      carries_value_list(object, "possibleValues") ? object.get("possibleValues").as_list() : List{};
  // The old rows are already deleted, so an empty list ends with no values; a VALUES clause also
  // needs at least one row.
  if (possible.empty()) return;
  const List defaults = carries_value_list(object, "defaultValues") ? object.get("defaultValues").as_list() : List{};
  std::string columns;
  std::string keys;
  for (std::size_t i = 0; i < tables.keys.size(); ++i) {
    columns += fmt::format("`{}`, ", tables.keys[i].second);
    keys += fmt::format(":k{}, ", i);
  }
  std::string sql = fmt::format("INSERT INTO `{}` ({}`value`, `isDefault`) VALUES ", tables.value_table, columns);
  Map params = key_params;
  for (std::size_t i = 0; i < possible.size(); ++i) {
    // A default that is not among the possible values gets no row.
    const bool is_default = std::find(defaults.begin(), defaults.end(), possible[i]) != defaults.end();
    if (i > 0) sql += ", ";
    // With two keys, possible values x and y and default y, this gives (:k0, :k1, :v0, :d0), (:k0,
    // :k1, :v1, :d1), with d0 = 0 and d1 = 1; the rows share the key parameters.
    sql += fmt::format("({0}:v{1}, :d{1})", keys, i);
    params.insert_or_assign(fmt::format("v{}", i), value_row_text(possible[i]));
    params.insert_or_assign(fmt::format("d{}", i), Value(std::int64_t{is_default ? 1 : 0}));
  }
  call.session.execute(sql, params);
}

}  // namespace vozarerid::backend::rpc
