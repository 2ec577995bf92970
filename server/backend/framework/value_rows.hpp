#pragma once
// Objects whose possible values live in a table of their own (configs, product properties): one
// row per possible value, flagged when it is also a default value. Writes keep the object's row
// and its value rows consistent under the caller's lock of both tables; reads fold the value rows
// back into `possibleValues` and `defaultValues`.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/objects/base_object.hpp"
#include "server/backend/framework/object_family.hpp"

namespace vozarerid::backend::rpc {

struct ValueRowTables {
  std::string_view table;
  std::string_view value_table;
  // The value table's auto-increment key: the order of the values.
  std::string_view order_column;
  // Ident attribute and its column, the same in both tables.
  std::vector<std::pair<std::string_view, std::string_view>> keys;
};

// "<table> LEFT JOIN <value table> ON <keys>", the read table of the type.
std::string value_row_join(const ValueRowTables& tables);
// The select expressions of `possibleValues` and `defaultValues`.
std::vector<std::pair<std::string, std::string>> value_row_aggregates(const ValueRowTables& tables);
// For a read of the joined rows unfolded: the select expressions of a row's default value (NULL
// for a value that is no default, and for an object without values) and of its place among the
// object's values, as text whose byte order is the values' order. Folding on the server costs it
// a grouping on every read.
struct DefaultValueRow {
  std::string value;
  std::string order;
};
DefaultValueRow default_value_row(const ValueRowTables& tables);
// Writes the object's row and, when the write replaces them, its value rows: an insert or replace
// always, any other write when the object carries `possibleValues`; an update without them keeps
// the rows as they are.
void write_with_value_rows(const ValueRowTables& tables, const WriteCall& call, const kelm::objects::BaseObject& given);

}  // namespace vozarerid::backend::rpc
