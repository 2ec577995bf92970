/*
 * Turns objects, filters and access entries into SQL for the tables of the table map, runs it, and
 * turns rows back into objects, hashes or idents. A read starts at get_columns, which decides per
 * attribute what may be selected; walk_where adds the filter's conditions and parameters, and
 * cached_select keeps the finished text for the next read of the same form. run_select then sends
 * it, in several shares when a filter list is very long. A single write goes through write_row
 * into insert_query, while InsertBatch gathers rows of the same columns into multi-row statements.
 * A batch has to be ended with flush(), because rows still waiting are not sent by its destructor.
 */
#include "server/backend/mysql/queries.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <iterator>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_attributes.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/json.hpp"
#include "common/utils/text.hpp"
#include "server/backend/mysql/select_cache.hpp"
#include "server/backend/mysql/statement.hpp"

namespace vozarerid::backend::mysql::query {
namespace {

using kelm::exceptions::KelmServicePermissionError;
using kelm::exceptions::ValueError;

kelm::logging::KELMLogger& query_log() { return kelm::logging::get_logger("vozarerid.backend.mysql"); }

// The column that carries the attribute `id` is named in the class table of the table's type
// (`type`: the object type stored in the column's table, or nullptr).
std::string_view attribute_of(const kelm::objects::ObjectClass* type, std::string_view column) {
  // With a class whose id column is `hostId`, the column "hostId" becomes "id" and other columns
  // keep their name. The test for an empty column keeps it from matching a class that names no id
  // column.
  if (type != nullptr && !column.empty() && type->storage()->id_column == column) return "id";
  return column;
}

// Throws for an unknown table instead of returning something empty; select_columns relies on this
// to refuse a read early. The result is a reference into the map, so the map has to outlive its
// use.
const TableInfo& table_info(const TableMap& tables, std::string_view table) {
  auto it = tables.find(table);
  if (it == tables.end()) throw std::runtime_error(fmt::format("Unknown table '{}'", table));
  return it->second;
}

bool is_self(const acl::RPCACE& entry) { return entry.type == acl::AceType::self; }

// The loop does not stop at the first hit, so the last "self" entry is the one returned, and
// nullptr when there is none.
const acl::RPCACE* last_self_entry(const AceList& ace) {
  const acl::RPCACE* found = nullptr;
  for (const acl::RPCACE& entry : ace) {
    if (is_self(entry)) found = &entry;
  }
  return found;
}

bool contains(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Works on words parted by spaces, tabs and line feeds: "from `HOST` LEFT JOIN X ON ..." gives
// HOST and X. The first name found becomes the main table in get_columns. Tables have to be joined
// with JOIN, since in "FROM A, B" the first name would be read as "A,", which no lookup finds.
std::vector<std::string> table_names_of(std::string_view from) {
  // The names after each FROM and JOIN, without backquotes.
  std::vector<std::string> names;
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < from.size()) {
    while (i < from.size() && (from[i] == ' ' || from[i] == '\n' || from[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < from.size() && from[i] != ' ' && from[i] != '\n' && from[i] != '\t') ++i;
    if (i > start) words.push_back(from.substr(start, i - start));
  }
  // The bound keeps words[w + 1] in range, also for an empty text, and lets a keyword at the very
  // end name no table.
  for (std::size_t w = 0; w + 1 < words.size(); ++w) {
    std::string keyword(words[w]);
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(keyword.begin(), keyword.end(), keyword.begin(), [](unsigned char c) { return std::toupper(c); });
    if (keyword != "FROM" && keyword != "JOIN") continue;
    std::string name(words[w + 1]);
    name.erase(std::remove(name.begin(), name.end(), '`'), name.end());
    names.push_back(std::move(name));
  }
  return names;
}

bool has_param(const ObjectClass& cls, std::string_view name) { return cls.param_index(name).has_value(); }

// Whether rows of the class read with these options need the conversions of `convert_row`.
bool rows_need_conversion(const ObjectClass& cls, const SelectOptions& options) {
  // These tests mirror the three branches of convert_row. A conversion added there needs its test
  // here as well, or for_each_object hands the rows on unconverted.
  return !options.aggregates.empty() || has_param(cls, "values") || has_param(cls, "groups");
}

// The read conversions of one row, in place.
void convert_row(Map& row, const ObjectClass& cls, const SelectOptions& options) {
  // An aggregate arrives as one string with its parts joined by the record separator and leaves as
  // a list of strings. A NULL, as for a group without values, becomes an empty list, so a reader
  // finds a list whenever the column is there.
  for (const auto& [name, expression] : options.aggregates) {
    Value* value = row.find(name);
    if (value == nullptr) continue;
    List items;
    if (value->is_string()) {
      for (std::string_view part : kelm::utils::split(value->as_string(), MySQLConnection::record_separator)) {
        items.emplace_back(std::string(part));
      }
    }
    *value = Value(std::move(items));
  }
  if (has_param(cls, "values")) {
    if (Value* value = row.find("values"); value != nullptr && value->is_string()) {
      // A text that does not decode is logged and left as the string it was, because the
      // assignment happens after the decoding has succeeded. One bad row therefore does not end
      // the whole read.
      try {
        *value = kelm::types::json_decode(value->as_string());
      } catch (const std::exception& error) {
        query_log().warning("Failed to decode values {}: {}", kelm::types::repr(*value), error.what());
      }
    }
  }
  if (has_param(cls, "groups")) {
    if (Value* value = row.find("groups"); value != nullptr) {
      // Blanks around names and empty pieces are dropped: "a, ,b " gives ["a", "b"]. A NULL
      // becomes an empty list.
      List groups;
      if (value->is_string()) {
        for (std::string_view part : kelm::utils::split(value->as_string(), ",")) {
          std::string_view name = kelm::utils::trim(part);
          if (!name.empty()) groups.emplace_back(std::string(name));
        }
      }
      *value = Value(std::move(groups));
    }
  }
}

// The write conversions of one value.
Value convert_for_write(const ObjectClass& cls, std::string_view attribute, const Value& value) {
  // Returned before the conversions, so that a missing value is stored as SQL NULL and not as the
  // JSON text "null".
  if (value.is_null()) return value;
  if (attribute == "values" && has_param(cls, "values")) return Value(kelm::types::json_encode(value));
  // The counterpart of the split in convert_row: ["a", " b "] is stored as "a,b". A value that is
  // not a list, such as a string already joined, passes unchanged.
  if (attribute == "groups" && has_param(cls, "groups") && value.is_list()) {
    std::string joined;
    for (const Value& group : value.as_list()) {
      if (!joined.empty()) joined += ',';
      joined += kelm::utils::trim(kelm::types::to_text(group));
    }
    return Value(std::move(joined));
  }
  return value;
}

// A value that is not a string is never in the list, so a NULL client id counts as belonging to
// someone else.
bool in_list(const std::vector<std::string>& ids, const Value& value) {
  return value.is_string() && std::find(ids.begin(), ids.end(), value.as_string()) != ids.end();
}

// Values of one filter list per statement when a read is split into shares.
constexpr std::size_t kFilterShare = 30000;

// When a filter list is longer than one statement may bind: one parameter map per share of that
// list's distinct values; else none (the query's own map serves). A read with aggregates is never
// split (a group's rows could fall into several shares) and meets the statement's limit.
std::vector<Map> parameter_shares(const Map& query_params, const SelectOptions& options) {
  // Finds the longest list parameter; the others are bound whole in every share. With 70000
  // distinct values the shares hold 30000, 30000 and 10000.
  const std::string* longest = nullptr;
  std::size_t size = 0;
  for (const auto& [name, value] : query_params) {
    if (value.is_list() && value.as_list().size() > size) {
      longest = &name;
      size = value.as_list().size();
    }
  }
  // A list of exactly 30000 values still goes out in one piece. The empty result tells run_select
  // to use the query's own parameters.
  if (longest == nullptr || size <= kFilterShare || !options.aggregates.empty()) return {};
  List distinct;
  std::set<std::string, std::less<>> seen;
  // Repeated values are dropped before cutting, as the same value in two shares would find its
  // rows twice. Comparing the JSON forms keeps the number 1 and the string "1" apart.
  for (const Value& value : query_params.find(*longest)->as_list()) {
    if (seen.insert(kelm::types::json_encode(value)).second) distinct.push_back(value);
  }
  std::vector<Map> shares;
  for (std::size_t start = 0; start < distinct.size(); start += kFilterShare) {
    const std::size_t end = std::min(distinct.size(), start + kFilterShare);
    Map params = query_params;
    params.insert_or_assign(*longest, Value(List(distinct.begin() + static_cast<std::ptrdiff_t>(start),
                                                 distinct.begin() + static_cast<std::ptrdiff_t>(end))));
    shares.push_back(std::move(params));
  }
  return shares;
}

}  // namespace

// `*` is the wildcard callers write, while LIKE's own wildcards are to match themselves: "pc_1*"
// becomes "pc\_1%". The result is meant to be bound as a parameter; it is not quoted for use
// inside SQL text.
std::string like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') {
      out += '\\';
      out += c;
    } else if (c == '*') {
      out += '%';
    } else {
      out += c;
    }
  }
  return out;
}


// Both parts are quoted because names such as GROUP, which is a table here, are reserved words.
std::string ColumnInfo::qualified() const {
  return quote_identifier(table) + "." + quote_identifier(column);
}

// Writes the column in Python's notation (True, False, None); write_row puts it into its
// permission error.
std::string ColumnInfo::repr() const {
  return fmt::format("ColumnInfo(table={}, column={}, client_id_column={}, select={})",
                     kelm::types::repr(Value(table)), kelm::types::repr(Value(column)),
                     client_id_column ? "True" : "False",
                     select ? kelm::types::repr(Value(*select)) : std::string("None"));
}

// Points into `columns`, so the result must not be kept while the map still grows.
const ColumnInfo* find_column(const ColumnMap& columns, std::string_view attribute) {
  for (const auto& [name, info] : columns) {
    if (name == attribute) return &info;
  }
  return nullptr;
}

// An empty name in the class falls through to the table map, whose entry is returned as it stands.
// get_columns treats an empty name and no name differently, so the two must not be merged: with
// none, a "self" entry that has to be applied raises an error.
std::optional<std::string> client_id_column(const TableMap& tables, std::string_view table) {
  // The object types name theirs in the class table, the hardware tables in the table map.
  const kelm::objects::ObjectClass* type = kelm::objects::object_type_of_table(table);
  if (type != nullptr && !type->storage()->client_id_column.empty()) {
    return std::string(type->storage()->client_id_column);
  }
  auto it = tables.find(table);
  if (it != tables.end()) return it->second.client_id_column;
  return std::nullopt;
}

// Columns that may not be shown, or were not asked for, stay in the result without a `select`
// expression. They have to stay, because walk_where looks up filter attributes here: a read may
// filter by a column it does not return. Null `attributes` asks for everything.
ColumnMap get_columns(const TableMap& tables, std::span<const std::string> table_names, const AceList& ace,
                      const std::vector<std::string>* attributes) {
  ColumnMap columns;
  if (table_names.empty()) return columns;
  // The first table is the main one. Its client id column alone is flagged, and it is also the
  // column a "self" entry compares, even for columns of joined tables.
  const std::string& main_table = table_names.front();
  const std::optional<std::string> client_column = client_id_column(tables, main_table);

  for (const std::string& table : table_names) {
    const TableInfo& info = table_info(tables, table);
    const kelm::objects::ObjectClass* type = kelm::objects::object_type_of_table(table);
    for (const mysql::ColumnInfo& column : info.columns) {
      const std::string_view attribute = attribute_of(type, column.field);
      // When joined tables share an attribute, the first table named keeps it, so the order of the
      // tables in the FROM text decides which column is read and filtered.
      if (find_column(columns, attribute) != nullptr) continue;
      ColumnInfo result{table, column.field,
                        table == main_table && client_column && *client_column == column.field, std::nullopt};
      const std::string plain = result.qualified();
      // Selected even when not asked for and without consulting the entries, because the row
      // reader picks the class of each object by its `type`.
      if (attribute == "type") {
        result.select = plain;
      } else if (attributes != nullptr && !contains(*attributes, attribute)) {
        // Not asked for.
      } else if (ace.empty()) {
        result.select = plain;
      } else {
        // All entries are looked at before deciding: one that admits the attribute without being a
        // "self" entry wins, wherever it stands in the list. A column that no entry admits gets no
        // expression and is left out of the SELECT.
        const acl::RPCACE* self_entry = nullptr;
        bool plainly = false;
        for (const acl::RPCACE& entry : ace) {
          if (!entry.admits_attribute(attribute)) continue;
          if (is_self(entry)) {
            self_entry = &entry;
          } else {
            plainly = true;
          }
        }
        if (plainly) {
          result.select = plain;
        } else if (self_entry != nullptr) {
          if (!client_column) {
            throw std::runtime_error(fmt::format("No client id attribute defined for table {} using ace {}",
                                                 main_table, self_entry->repr()));
          }
          // An empty client id column means that the table has no owner column to compare, so a
          // "self" entry shows the value as it is.
          if (client_column->empty()) {
            result.select = plain;
          } else {
            // Shown on the caller's own rows only; no other entry admits it elsewhere.
            result.select = fmt::format("IF({}.{} = :self_client_id, {}, NULL)", quote_identifier(main_table),
                                        quote_identifier(*client_column), plain);
          }
        }
      }
      columns.emplace_back(std::string(attribute), std::move(result));
    }
  }
  return columns;
}

// None means no limit to certain hosts; an empty list means that the caller has no host of its
// own, so nothing matches. Callers must keep the two apart. The entry is dereferenced without a
// test, which relies on only_self_entries being true just for lists that hold a "self" entry.
std::optional<std::vector<std::string>> get_allowed_client_ids(const AceList& ace) {
  if (!acl::only_self_entries(ace)) return std::nullopt;
  std::vector<std::string> ids;
  // Every "self" entry of a call is bound to the one session's host id.
  if (const acl::RPCACE* entry = last_self_entry(ace); entry->id) ids.push_back(*entry->id);
  return ids;
}

namespace {

// Whether the entries' attribute lists let a filter name `attribute`: no entry lists it as
// denied, and when some entry lists allowed attributes, one of them lists it.
bool filter_permitted(const AceList& ace, std::string_view attribute) {
  // Stricter than the choice of columns, where one admitting entry is enough. If one entry allows
  // just `id` and another has no lists at all, a filter on `description` is still refused.
  bool restricted = false;
  bool allowed = false;
  for (const acl::RPCACE& entry : ace) {
    if (entry.denied_attributes.contains(attribute)) return false;
    if (!entry.allowed_attributes.empty()) {
      restricted = true;
      allowed = allowed || entry.allowed_attributes.contains(attribute);
    }
  }
  return !restricted || allowed;
}

// The one walk over a filter behind `get_where` and the cached reads, so both bind the same
// parameters under the same names: the conditions' text when `clause` is given, and when `shape`
// is given what the text depends on besides the columns and entries (each attribute with the
// operator of each value), never the values themselves.
void walk_where(const ColumnMap& columns, const AceList& ace, const Map* filter, Map& params, std::string* clause,
                std::string* shape) {
  std::vector<std::string> conditions;
  int counter = 0;
  // Names are p1, p2 and so on in the order of the walk. A cached text contains these names, so a
  // change to when or how often this is called has to apply both with and without `clause`, or
  // parameters land on the wrong condition.
  auto next_param = [&](Value value) {
    std::string name = "p" + std::to_string(++counter);
    params.append_unique(name, std::move(value));
    return name;
  };

  if (filter != nullptr) {
    for (const auto& [attribute, value] : *filter) {
      const ColumnInfo* column = find_column(columns, attribute);
      // A table without a `type` column ignores a filter on it, since callers may pass the type
      // for objects whose table holds one kind. Any other unknown name is an error that lists the
      // possible ones.
      if (column == nullptr) {
        if (attribute == "type") continue;
        std::string names;
        for (const auto& [name, info] : columns) {
          if (!names.empty()) names += ", ";
          names += name;
        }
        throw ValueError(fmt::format("Invalid filter '{}'={} used, possible attributes are: {}", attribute,
                                     kelm::types::repr(value), names));
      }
      // A null as the whole value sets no condition. A null inside a list is different: it becomes
      // IS NULL further down.
      if (value.is_null()) continue;
      if (!filter_permitted(ace, attribute)) {
        throw KelmServicePermissionError(fmt::format("No permission for attribute {}", attribute));
      }
      // A single value is viewed as a list of one, without a copy, so the code below handles one
      // form.
      std::span<const Value> values = value.is_list() ? std::span<const Value>(value.as_list())
                                                      : std::span<const Value>(&value, 1);
      // An empty list sets no condition, like null; it does not mean "match nothing".
      if (values.empty()) continue;
      // Declared outside the branch that fills it, because `values` may view it until the end of
      // this turn of the loop.
      List with_configserver;
      if (attribute == "type") {
        auto has = [&](std::string_view type) {
          return std::any_of(values.begin(), values.end(),
                             [&](const Value& v) { return v.is_string() && v.as_string() == type; });
        };
        // A config server serves as a depot server too: a filter for KelmDepotserver alone is
        // widened to find both kinds.
        if (has("KelmDepotserver") && !has("KelmConfigserver")) {
          with_configserver.assign(values.begin(), values.end());
          with_configserver.emplace_back("KelmConfigserver");
          values = with_configserver;
        }
      }
      // Reached only by attributes that do add a condition, so skipped ones leave no trace and two
      // filters of the same shape have the same text. The filter {id: ["pc1", "pc*"]} is noted as
      // "id", \x1f, "=L", \x1e.
      if (shape != nullptr) {
        *shape += attribute;
        *shape += '\x1f';
      }
      const std::string target = clause != nullptr ? column->qualified() : std::string();
      // Ten values still give ten comparisons; from eleven on they are bound as one list
      // parameter. There `*`, `<`, `>` and null have no special meaning. The shape notes just "I",
      // not the length, so lists of 11 and of 5000 values share one text.
      if (values.size() > 10) {
        const std::string name = next_param(Value(List(values.begin(), values.end())));
        if (clause != nullptr) conditions.push_back(fmt::format("{} IN :{}", target, name));
        if (shape != nullptr) *shape += "I\x1e";
        continue;
      }
      std::string condition;
      for (const Value& item : values) {
        if (clause != nullptr && !condition.empty()) condition += " OR ";
        // The kind doubles as the operator in the text for '=', '<' and '>'; 'L' and 'N' stand for
        // LIKE and IS NULL. A null takes no parameter, so it does not advance the numbering.
        char kind = '=';
        std::string name;
        if (item.is_null()) {
          kind = 'N';
        } else if (item.is_bool()) {
          name = next_param(Value(std::int64_t{item.as_bool() ? 1 : 0}));
        } else if (item.is_string() && item.as_string().find('*') != std::string::npos) {
          kind = 'L';
          // The test for `*` comes before the one for `<` and `>`, so "<a*" is a pattern and not a
          // comparison.
          name = next_param(Value(like_pattern(item.as_string())));
        } else if (item.is_string() && !item.as_string().empty() &&
                   (item.as_string().front() == '<' || item.as_string().front() == '>')) {
          kind = item.as_string().front();
          // The sign moves into the text and the rest is bound: "<5" becomes `col` < :p1 with "5".
          name = next_param(Value(item.as_string().substr(1)));
        } else {
          name = next_param(item);
        }
        if (shape != nullptr) *shape += kind;
        if (clause == nullptr) continue;
        if (kind == 'N') {
          condition += target + " IS NULL";
        } else if (kind == 'L') {
          condition += fmt::format("{} LIKE :{}", target, name);
        } else {
          condition += fmt::format("{} {} :{}", target, kind, name);
        }
      }
      if (shape != nullptr) *shape += '\x1e';
      if (clause != nullptr) conditions.push_back(std::move(condition));
    }
  }

  // Limits the rows, not just the columns, when the caller has nothing but "self" entries. It
  // stands outside the shape because it follows from the entries and columns alone. The loop ends
  // at the first flagged column; a read without one gets no such condition.
  if (const auto client_ids = get_allowed_client_ids(ace)) {
    for (const auto& [name, info] : columns) {
      if (!info.client_id_column) continue;
      const std::string param = next_param(Value(List(client_ids->begin(), client_ids->end())));
      if (clause != nullptr) conditions.push_back(fmt::format("{} IN :{}", info.qualified(), param));
      break;
    }
  }
  // Bound whenever there is a "self" entry, also if no expression uses it, since the IF
  // expressions made by get_columns refer to this name. Without an id it is NULL; a comparison
  // with NULL is not true, so those columns read as NULL.
  if (const acl::RPCACE* entry = last_self_entry(ace); entry != nullptr) {
    params.insert_or_assign("self_client_id", entry->id ? Value(*entry->id) : Value());
  }

  if (clause == nullptr) return;
  for (const std::string& condition : conditions) {
    *clause += clause->empty() ? "WHERE (" : " AND (";
    *clause += condition;
    *clause += ')';
  }
}

}  // namespace

Where get_where(const ColumnMap& columns, const AceList& ace, const Map* filter) {
  Where where;
  walk_where(columns, ace, filter, where.params, &where.clause, nullptr);
  return where;
}

// Missing attributes count as null. In the string form a null leaves its place empty, so that
// positions stay readable: "a", null, "c" gives "a;;c". The list form keeps the order of
// `ident_attributes`, which run_select needs to compare objects across shares.
Value get_ident(const Map& data, std::span<const std::string> ident_attributes, std::string_view ident_type) {
  auto value_of = [&](const std::string& attribute) {
    const Value* value = data.find(attribute);
    return value == nullptr ? Value() : *value;
  };
  if (ident_type == "str" || ident_type == "unicode") {
    std::string text;
    bool first = true;
    for (const std::string& attribute : ident_attributes) {
      if (!first) text += ';';
      first = false;
      const Value value = value_of(attribute);
      if (!value.is_null()) text += kelm::types::to_text(value);
    }
    return Value(std::move(text));
  }
  if (ident_type == "dict" || ident_type == "hash") {
    Map map;
    for (const std::string& attribute : ident_attributes) map.insert_or_assign(attribute, value_of(attribute));
    return Value(std::move(map));
  }
  if (ident_type == "list" || ident_type == "tuple") {
    List list;
    for (const std::string& attribute : ident_attributes) list.push_back(value_of(attribute));
    return Value(std::move(list));
  }
  throw ValueError(fmt::format("Invalid ident type '{}'", ident_type));
}

namespace {

// What a read takes from the table map: its tables, the attributes it asks for and their columns.
// A table the map lacks is refused here, before any filter is looked at.
struct SelectColumns {
  std::string from;
  std::vector<std::string> tables;
  // None stands for every attribute, as the null pointer does in get_columns.
  std::optional<std::vector<std::string>> attributes;
  ColumnMap columns;
};

// `table` may be a whole "FROM ..." text, a plain name, which gets quoted, or another table
// expression, which gets FROM put in front. The first and last form enter the statement as they
// stand, neither quoted nor bound.
SelectColumns select_columns(const TableMap& tables, std::string_view table, const ObjectClass& object_type,
                             ReturnType return_type, const SelectOptions& options) {
  SelectColumns parts;
  if (table.starts_with("FROM")) {
    parts.from = std::string(table);
  } else if (is_plain_identifier(table)) {
    parts.from = "FROM " + quote_identifier(table);
  } else {
    parts.from = "FROM " + std::string(table);
  }
  parts.tables = table_names_of(parts.from);
  if (parts.tables.empty()) throw ValueError(fmt::format("No table in '{}'", table));
  for (const std::string& name : parts.tables) (void)table_info(tables, name);

  const std::vector<std::string>& idents = object_type.ident_attributes();
  if (return_type == ReturnType::ident) {
    parts.attributes = idents;
  } else if (options.attributes) {
    // The ident attributes are added to those asked for, so that each object can be identified and
    // run_select can recognize a row found by two shares.
    parts.attributes = *options.attributes;
    for (const std::string& ident : idents) {
      if (!contains(*parts.attributes, ident)) parts.attributes->push_back(ident);
    }
  }
  parts.columns = get_columns(tables, parts.tables, options.ace, parts.attributes ? &*parts.attributes : nullptr);
  return parts;
}

// "SELECT <expressions> FROM <tables>" and the GROUP BY of a read with aggregates: what its
// statement holds before and after the filter's conditions.
std::pair<std::string, std::string> select_head(const SelectColumns& parts, const ObjectClass& object_type,
                                                const SelectOptions& options) {
  std::string select;
  // The name is checked because it becomes an alias and the key that convert_row looks for; the
  // expression goes into the text as it is.
  for (const auto& [name, expression] : options.aggregates) {
    if (!is_plain_identifier(name)) throw ValueError(fmt::format("Invalid aggregate name '{}'", name));
    if (!select.empty()) select += ", ";
    select += fmt::format("{} AS {}", expression, quote_identifier(name));
  }
  for (const auto& [attribute, info] : parts.columns) {
    // Columns without an expression are in the map for the filter's sake and are not selected.
    if (!info.select) continue;
    if (!select.empty()) select += ", ";
    select += fmt::format("{} AS {}", *info.select, quote_identifier(attribute));
  }
  std::string group_by;
  if (!options.aggregates.empty()) {
    // Groups by the ident attributes held in the main table, so joined rows fold into one row per
    // object. An ident column of a joined table is left out, as it would split an object into
    // several groups.
    for (const std::string& ident : object_type.ident_attributes()) {
      const ColumnInfo* column = find_column(parts.columns, ident);
      if (column == nullptr || column->table != parts.tables.front()) continue;
      group_by += group_by.empty() ? " GROUP BY " : ", ";
      group_by += column->qualified();
    }
  }
  return {fmt::format("SELECT {} {}", select, parts.from), std::move(group_by)};
}

// `group_by` brings its own leading space, `clause` does not, which is why the space is added just
// for the latter.
std::string select_statement(std::string_view head, std::string_view clause, std::string_view group_by) {
  std::string sql;
  sql.reserve(head.size() + clause.size() + group_by.size() + 1);
  sql += head;
  if (!clause.empty()) {
    sql += ' ';
    sql += clause;
  }
  sql += group_by;
  return sql;
}

}  // namespace

// Three ways lead to the text: nothing is known for the key and all is built; the columns are
// known but not this filter's shape; or both are known and only parameters are bound. Filter
// values are never part of the cached text.
SelectStatement cached_select(const std::shared_ptr<const TableMap>& tables, std::string_view table,
                              const ObjectClass& object_type, ReturnType return_type, const SelectOptions& options) {
  // Of the return type just "ident or not" goes into the key, because select_columns makes no
  // other difference. Reads for objects and for hashes can thus share a layout.
  const SelectKey key{tables, table, object_type.ident_attributes(), return_type == ReturnType::ident, options};
  SelectStatement select;
  std::string shape;
  SelectLayout* layout = find_select_layout(key);
  if (layout == nullptr) {
    // Built in the order `select_query` builds, so a refused read fails with the same error.
    SelectColumns parts = select_columns(*tables, table, object_type, return_type, options);
    std::string clause;
    walk_where(parts.columns, options.ace, options.filter, select.params, &clause, &shape);
    auto [head, group_by] = select_head(parts, object_type, options);
    select.sql = select_statement(head, clause, group_by);
    layout = keep_select_layout(key, std::move(parts.columns), std::move(head), std::move(group_by));
    // The cache may decline the layout and return null. The statement is complete by then and is
    // used either way. The parts are moved into the cache only after the text has been put
    // together from them.
    if (layout != nullptr) layout->keep_statement(std::move(shape), select.sql);
    count_select_statement(false);
    return select;
  }
  // Filters are checked for unknown and forbidden attributes in this walk, so a cached text does
  // not skip those errors.
  walk_where(layout->columns, options.ace, options.filter, select.params, nullptr, &shape);
  if (const std::string* sql = layout->statement(shape)) {
    select.sql = *sql;
    count_select_statement(true);
    return select;
  }
  // The first walk has already filled select.params. This one is for the text, and its parameters,
  // which bear the same names, are thrown away.
  Map params;
  std::string clause;
  walk_where(layout->columns, options.ace, options.filter, params, &clause, nullptr);
  select.sql = select_statement(layout->head, clause, layout->group_by);
  layout->keep_statement(std::move(shape), select.sql);
  count_select_statement(false);
  return select;
}

namespace {

// The shared pointer keeps this table map alive during the read, even if the connection takes up a
// new one meanwhile. The handler is called row by row while the session is open; on an exception
// scope.close() is not reached and the scope's destructor ends it.
template <typename Handler>
void run_select(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type,
                ReturnType return_type, const SelectOptions& options, Handler&& handler) {
  if (!mysql.connected()) throw std::runtime_error("Not connected to MySQL server");
  const std::shared_ptr<const TableMap> tables = mysql.tables();
  const SelectStatement query = cached_select(tables, table, object_type, return_type, options);
  const std::vector<Map> shares = parameter_shares(query.params, options);
  auto scope = mysql.session();
  if (shares.empty()) {
    scope->query_each(query.sql, query.params, [&](const Map& row) { handler(row); });
  } else {
    // Values that differ only where the column's collation does not ("PC1", "pc1") may sit in
    // different shares and find the same row: each object is passed on once.
    const std::vector<std::string>& idents = object_type.ident_attributes();
    // Holds the idents of finished shares only. Rows that repeat an ident within one share are all
    // passed on, just as they are in a read that is not split, so splitting does not change what
    // the caller sees. A class without ident attributes cannot be compared and passes every row.
    std::set<std::string, std::less<>> earlier;
    for (const Map& params : shares) {
      std::vector<std::string> found;
      scope->query_each(query.sql, params, [&](const Map& row) {
        std::string ident = idents.empty() ? std::string() : kelm::types::json_encode(get_ident(row, idents, "list"));
        if (!ident.empty() && earlier.contains(ident)) return;
        found.push_back(std::move(ident));
        handler(row);
      });
      earlier.insert(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
  }
  scope.close();
}

}  // namespace

// Builds from the same parts as cached_select but without the cache, and reports the tables and
// attributes as well. A change to the order of steps in one belongs in the other too, so that both
// raise the same error for a refused read.
SelectQuery select_query(const TableMap& tables, std::string_view table, const ObjectClass& object_type,
                         ReturnType return_type, const SelectOptions& options) {
  SelectColumns parts = select_columns(tables, table, object_type, return_type, options);
  Where where = get_where(parts.columns, options.ace, options.filter);
  const auto [head, group_by] = select_head(parts, object_type, options);
  SelectQuery query;
  query.sql = select_statement(head, where.clause, group_by);
  query.params = std::move(where.params);
  query.tables = std::move(parts.tables);
  query.attributes = std::move(parts.attributes);
  return query;
}

namespace {

// Each row, converted, as an object of the class its `type` names (else `object_type`).
template <typename OnObject>
void for_each_object(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type,
                     ReturnType return_type, const SelectOptions& options, OnObject&& on_object) {
  // Most classes take their rows as they come: no copy of each row for them.
  const bool convert = rows_need_conversion(object_type, options);
  kelm::objects::RowReader reader(object_type);
  run_select(mysql, table, object_type, return_type, options, [&](const Map& row) {
    if (!convert) {
      on_object(reader.read(row));
      return;
    }
    // The row is handed over as const, so the conversions work on a copy.
    Map converted = row;
    convert_row(converted, object_type, options);
    on_object(reader.read(converted));
  });
}

}  // namespace

ObjectList get_objects(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type,
                       const SelectOptions& options) {
  ObjectList objects;
  for_each_object(mysql, table, object_type, ReturnType::object, options,
                  [&](BaseObject&& obj) { objects.push_back(std::make_shared<BaseObject>(std::move(obj))); });
  return objects;
}

// Hands over each object as it is read, so a large table need not fit in memory as get_objects
// requires.
void read_objects(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type,
                  const SelectOptions& options, const std::function<void(BaseObject&&)>& on_object) {
  for_each_object(mysql, table, object_type, ReturnType::object, options, on_object);
}

// None means that the count cannot be had this way: the filter list would need several shares, and
// adding up their counts could count one row twice. The caller then has to count by reading.
std::optional<std::size_t> count_objects(MySQLConnection& mysql, std::string_view table,
                                         const ObjectClass& object_type, const SelectOptions& options) {
  if (!mysql.connected()) throw std::runtime_error("Not connected to MySQL server");
  const SelectStatement query = cached_select(mysql.tables(), table, object_type, ReturnType::object, options);
  if (!parameter_shares(query.params, options).empty()) return std::nullopt;
  // The read itself as a derived table: joins, groups and conditions count as they read.
  auto scope = mysql.session();
  const Value count = scope->query_value("SELECT COUNT(*) AS `count` FROM (" + query.sql + ") AS `counted`", query.params);
  scope.close();
  // Tested before the cast, since a negative number would turn into a huge size.
  if (!count.is_int() || count.as_int() < 0) throw std::runtime_error("Invalid object count");
  return static_cast<std::size_t>(count.as_int());
}

List get_hashes(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type,
                const SelectOptions& options) {
  List hashes;
  for_each_object(mysql, table, object_type, ReturnType::dict, options,
                  [&](BaseObject&& obj) { hashes.emplace_back(obj.to_hash()); });
  return hashes;
}

// Selects the ident columns, and `type` where the table has it, and builds no objects. An empty
// `ident_type` means "str". The filter is kept as a pointer, so the caller's map has to live until
// the call returns.
List get_idents(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type, const AceList& ace,
                std::string_view ident_type, const Map* filter) {
  const std::vector<std::string>& idents = object_type.ident_attributes();
  if (idents.empty()) throw ValueError(fmt::format("Failed to get ident attributes for {}", object_type.name()));
  SelectOptions options;
  options.ace = ace;
  options.ident_type = ident_type.empty() ? "str" : std::string(ident_type);
  options.filter = filter;
  List result;
  run_select(mysql, table, object_type, ReturnType::ident, options,
             [&](const Map& row) { result.push_back(get_ident(row, idents, options.ident_type)); });
  return result;
}

namespace {

// One column of a written row: its name in backquotes, the row's parameter (an attribute, or a
// column of the additional data) and whether an existing row gets the value too.
struct RowColumn {
  std::string name;
  std::string quoted;
  std::string param;
  bool update = true;
};

// `data` starts as the object's whole hash, so it can hold entries that are not written. What is
// written, and in which order, is decided by `columns`.
struct WriteRow {
  std::vector<RowColumn> columns;
  // The ident conditions of an update.
  std::vector<std::string> wheres;
  // The values by parameter name, converted for writing.
  Map data;
};

// The row `insert_query` writes for one object: access rules, kinds, NULL forms and conversions.
WriteRow write_row(const ColumnMap& columns, const std::optional<std::vector<std::string>>& client_ids,
                   const BaseObject& given, bool create, bool set_null, const Map* additional_data) {
  // The defaults go into a copy, so the caller's object stays as it was. With `set_null`,
  // attributes that are null even then are written as NULL.
  std::optional<BaseObject> with_defaults;
  if (set_null) {
    with_defaults.emplace(given);
    with_defaults->setDefaults();
  }
  const BaseObject& obj = with_defaults ? *with_defaults : given;
  const ObjectClass& cls = obj.objectClass();
  WriteRow row;
  row.data = obj.to_hash();
  const std::vector<std::string>& idents = obj.getIdentAttributes();

  for (const auto& [attribute, column] : columns) {
    Value* value = row.data.find(attribute);
    // The table's columns lead the walk: attributes without a column are silently left out, and so
    // are columns the object knows nothing of.
    if (value == nullptr) continue;
    if (client_ids && column.client_id_column && !in_list(*client_ids, *value)) {
      throw KelmServicePermissionError(
          fmt::format("No permission for {}/{}: {}", column.repr(), attribute, kelm::types::to_text(*value)));
    }
    std::string quoted = quote_identifier(column.column);
    // An ident attribute is both a condition and, further down, a column that is written. For an
    // update it thus sets the column to the value it already has.
    if (!create && contains(idents, attribute)) row.wheres.push_back(fmt::format("{} = :{}", quoted, attribute));
    bool update_existing = true;
    if (attribute == "type" && value->is_string()) {
      static constexpr std::array<std::string_view, 5> kAbstract{"Host", "Config", "Product", "Group",
                                                                 "ProductProperty"};
      static constexpr std::array<std::string_view, 3> kHostKinds{"KelmClient", "KelmConfigserver",
                                                                  "KelmDepotserver"};
      const std::string& type = value->as_string();
      // Abstract kinds are not stored: the column is left out and the database decides what stands
      // there.
      if (std::find(kAbstract.begin(), kAbstract.end(), type) != kAbstract.end()) continue;
      // An update leaves the kind of a host alone, so writing a KelmClient over a depot server's
      // row does not turn the server into a client.
      if (!create && std::find(kHostKinds.begin(), kHostKinds.end(), type) != kHostKinds.end()) continue;
      // The group table's key is the kind and the id, a group's ident its id alone: an update
      // matches the row of its own kind only, never a group of the other kind with the same id.
      if (!create && column.table == "GROUP") row.wheres.push_back(fmt::format("{} = :{}", quoted, attribute));
      // A caller limited to its own rows never changes the kind of an existing row.
      if (client_ids) update_existing = false;
    }
    if (value->is_string() && value->as_string().empty() &&
        (attribute == "systemUUID" || attribute == "ipAddress" || attribute == "hardwareAddress")) {
      *value = Value();
    } else if (!set_null && value->is_null()) {
      // Without `set_null` a null means "not given", and an existing row keeps its value. An empty
      // systemUUID, ipAddress or hardwareAddress took the branch above instead: it is written as
      // NULL even without `set_null`, which is how such a value is cleared.
      continue;
    }
    *value = convert_for_write(cls, attribute, *value);
    row.columns.push_back({column.column, std::move(quoted), attribute, update_existing});
  }
  if (additional_data != nullptr) {
    // Each additional column is both written and a condition of an update, which narrows it to
    // rows that already have that value. An attribute with the same name as such a column gets the
    // additional value.
    for (const auto& [column, value] : *additional_data) {
      if (!is_plain_identifier(column)) throw ValueError(fmt::format("Invalid column '{}'", column));
      std::string quoted = quote_identifier(column);
      row.wheres.push_back(fmt::format("{} = :{}", quoted, column));
      row.columns.push_back({column, std::move(quoted), column, true});
      row.data.insert_or_assign(column, value);
    }
  }
  return row;
}

// The columns' `part`s separated by ", ".
template <typename Part>
std::string column_list(const std::vector<RowColumn>& columns, Part part) {
  std::string list;
  for (const RowColumn& column : columns) {
    if (!list.empty()) list += ", ";
    list += part(column);
  }
  return list;
}

// "`a` = VALUES(`a`), ..." for the columns an existing row takes; a key column set to itself
// keeps the statement valid when none may change.
std::string duplicate_key_updates(const std::vector<RowColumn>& columns, bool multi_row) {
  std::string updates;
  for (const RowColumn& column : columns) {
    if (!column.update) continue;
    if (!updates.empty()) updates += ", ";
    // With several rows each has its own value, so the text refers to the one the row would have
    // inserted; with a single row the named parameter can be used again.
    updates += multi_row ? fmt::format("{0} = VALUES({0})", column.quoted)
                         : fmt::format("{} = :{}", column.quoted, column.param);
  }
  // Needs at least one column: insert_query and both forms of InsertBatch::add leave before this
  // point when a row has none.
  if (updates.empty()) updates = columns.front().quoted + " = " + columns.front().quoted;
  return updates;
}

}  // namespace

// Returns an empty text when no column is left to write, and callers have to test for it. With
// `create` an existing row is updated by its key; without it a missing row stays missing.
WriteStatement insert_query(const TableMap& tables, std::string_view table, const BaseObject& given,
                            const AceList& ace, bool create, bool set_null, const Map* additional_data) {
  const std::string table_name(table);
  const ColumnMap columns = get_columns(tables, std::span<const std::string>(&table_name, 1), ace);
  WriteRow row = write_row(columns, get_allowed_client_ids(ace), given, create, set_null, additional_data);

  WriteStatement statement;
  if (row.columns.empty()) return statement;
  if (create) {
    statement.sql = fmt::format("INSERT INTO {} ({}) VALUES ({}) ON DUPLICATE KEY UPDATE {}", quote_identifier(table),
                                column_list(row.columns, [](const RowColumn& c) { return c.quoted; }),
                                column_list(row.columns, [](const RowColumn& c) { return ":" + c.param; }),
                                duplicate_key_updates(row.columns, false));
  } else {
    // Refused, because an UPDATE without conditions would change the whole table.
    if (row.wheres.empty()) throw std::runtime_error("No where");
    std::vector<std::string> updates;
    for (const RowColumn& column : row.columns) {
      if (column.update) updates.push_back(fmt::format("{} = :{}", column.quoted, column.param));
    }
    statement.sql = fmt::format("UPDATE {} SET {} WHERE {}", quote_identifier(table), fmt::join(updates, ", "),
                                fmt::join(row.wheres, " AND "));
  }
  statement.params = std::move(row.data);
  return statement;
}

// The class named by `type` is needed to turn the map into an object, so the name has to be there
// as a string.
WriteStatement insert_query(const TableMap& tables, std::string_view table, const Map& obj, const AceList& ace,
                            bool create, bool set_null, const Map* additional_data) {
  const Value* type = obj.find("type");
  if (type == nullptr || !type->is_string()) throw ValueError(fmt::format("No type in {}", kelm::types::repr(obj)));
  const ObjectClass& cls = kelm::objects::get_object_type(type->as_string());
  return insert_query(tables, table, cls.fromHash(obj), ace, create, set_null, additional_data);
}

std::optional<std::uint64_t> insert_object(MySQLConnection& mysql, std::string_view table, const BaseObject& obj,
                                           const AceList& ace, bool create, bool set_null,
                                           const Map* additional_data, Session* session) {
  if (!mysql.connected()) throw std::runtime_error("Not connected to MySQL server");
  const std::shared_ptr<const TableMap> tables = mysql.tables();
  const WriteStatement statement = insert_query(*tables, table, obj, ace, create, set_null, additional_data);
  if (statement.sql.empty()) return std::nullopt;
  auto scope = mysql.session(session);
  const ExecuteResult result = scope->execute(statement.sql, statement.params);
  scope.close();
  const TableInfo& info = table_info(*tables, table);
  const bool auto_increment = std::any_of(info.columns.begin(), info.columns.end(), [](const mysql::ColumnInfo& c) {
    return c.extra.find("auto_increment") != std::string::npos;
  });
  // The server reports 0 when the statement generated no number. The table is checked as well, so
  // an id is returned only where a column is numbered by the server.
  if (!auto_increment || result.insert_id == 0) return std::nullopt;
  return result.insert_id;
}

// ---- multi-row writes ----

namespace {

// What a value adds to the execute packet of a prepared statement: its type, its length prefix
// and its bytes (nulls only a bit).
std::size_t packet_bytes(const Value& value) {
  // An upper estimate for a value: 2 bytes for the type, up to 9 for the length prefix, then the
  // bytes themselves, and 8 for the widest plain number. The string "abc" counts as 2 + 9 + 3 =
  // 14.
  if (value.is_null()) return 2;
  if (value.is_string()) return 2 + 9 + value.as_string().size();
  if (value.is_bytes()) return 2 + 9 + value.as_bytes().data.size();
  return 2 + 8;
}

// Room for the packet headers and the statement's fixed parts.
constexpr std::size_t kPacketReserve = 64 * 1024;

}  // namespace

// Asks the session that will do the writing, as the limit is read per session. If the answer is
// not a positive number, the default of BatchLimits stays.
BatchLimits batch_limits(Session& session) {
  BatchLimits limits;
  const Value packet = session.query_value("SELECT @@SESSION.max_allowed_packet AS max_allowed_packet");
  if (packet.is_int() && packet.as_int() > 0) limits.max_packet = static_cast<std::size_t>(packet.as_int());
  return limits;
}

struct InsertBatch::Pending {
  // The columns and update flags of the rows, and the columns themselves.
  std::string signature;
  // Taken from the first row. Rows that follow are let in only with an equal signature, so
  // `values` can be read as rows of columns.size() values each.
  std::vector<RowColumn> columns;
  // Row after row.
  std::vector<Value> values;
  std::size_t rows = 0;
  std::size_t value_bytes = 0;
  // The row must be sent by itself.
  bool alone = false;
};

// A plain insert's statement on its way, on a thread of its own.
struct InsertBatch::Sending {
  // Owned here because the bound statement points at these values instead of copying them.
  Pending rows;
  // An exception that leaves a thread's function ends the process, so it is stored here and raised
  // by wait_sent() on the caller's thread.
  std::exception_ptr error;
  std::thread thread;
};

// The columns of a plain insert, the same for every row: made once, not once per row.
struct InsertBatch::PlainColumns {
  std::vector<RowColumn> columns;
  std::string signature;
  // Per column: NOT NULL, where a NULL sends its row alone.
  std::vector<bool> not_null;
  // The row being added, its values in column order.
  std::vector<Value> values;
};

InsertBatch::InsertBatch(Session& session, std::shared_ptr<const TableMap> tables, std::string_view table,
                         const AceList& ace, bool set_null, BatchLimits limits, Mode mode)
    : session_(session),
      tables_(std::move(tables)),
      table_(table),
      set_null_(set_null),
      limits_(limits),
      mode_(mode),
      pending_(std::make_unique<Pending>()) {
  const TableInfo& info = table_info(*tables_, table_);
  for (const mysql::ColumnInfo& column : info.columns) {
    // Columns where the server gives NULL a meaning of its own are left out: for auto_increment it
    // assigns the next number, and for a timestamp it may put in the current time. A NULL there
    // need not send its row alone.
    if (!column.null && !column.type.starts_with("timestamp") && column.extra.find("auto_increment") == std::string::npos) {
      not_null_.push_back(column.field);
    }
  }
  // The entries count in this mode alone. A plain insert writes each column of the table and
  // checks no access, so the caller has to be entitled to the whole table.
  if (mode_ == Mode::insert_or_update) {
    columns_ = get_columns(*tables_, std::span<const std::string>(&table_, 1), ace);
    client_ids_ = get_allowed_client_ids(ace);
  } else {
    // Every column of the table, under its own name.
    for (const mysql::ColumnInfo& column : info.columns) {
      columns_.emplace_back(column.field, ColumnInfo{table_, column.field, false, std::nullopt});
    }
  }
}

InsertBatch::~InsertBatch() {
  // The statement on its way uses the session and the rows: it ends before they go. Its failure
  // has no one to go to here; the caller is leaving by a failure of its own.
  if (sending_ && sending_->thread.joinable()) sending_->thread.join();
}

struct InsertBatch::Row::Data {
  std::vector<RowColumn> columns;
  Map data;
};

// The special members are defined here and not in the header because destroying or moving the
// owned Data needs its full definition.
InsertBatch::Row::Row() = default;
InsertBatch::Row::~Row() = default;
InsertBatch::Row::Row(Row&&) noexcept = default;
InsertBatch::Row& InsertBatch::Row::operator=(Row&&) noexcept = default;
bool InsertBatch::Row::empty() const { return data_ == nullptr || data_->columns.empty(); }

// Converts an object without adding it, so that the caller can look at the row first and pass it
// to add() later, with additional columns if need be.
InsertBatch::Row InsertBatch::row(const BaseObject& obj) {
  Row row;
  row.data_ = std::make_unique<Row::Data>();
  std::vector<RowColumn>& columns = row.data_->columns;
  Map& data = row.data_->data;
  if (mode_ == Mode::insert_or_update) {
    WriteRow written = write_row(columns_, client_ids_, obj, true, set_null_, nullptr);
    columns = std::move(written.columns);
    data = std::move(written.data);
  } else {
    // The first object's class sets the conversions for the whole batch, here and in add(). The
    // objects of a plain insert should therefore share a class.
    if (plain_class_ == nullptr) plain_class_ = &obj.objectClass();
    const Map fields = obj.to_hash();
    for (const auto& [name, column] : columns_) {
      // The id column (such as HOST's `hostId`) carries the attribute `id`.
      const Value* value = fields.find(attribute_of(plain_class_, name));
      // Each column gets an entry, NULL if the object has no such attribute, so that the rows of a
      // plain insert have the same columns and fit into one statement.
      data.append_unique(name, value == nullptr ? Value() : convert_for_write(*plain_class_, name, *value));
      columns.push_back({name, quote_identifier(name), name, false});
    }
  }
  return row;
}

void InsertBatch::add(const BaseObject& obj) {
  if (mode_ != Mode::plain_insert) return add(row(obj));
  // As row() converts, without an object's field map and a column list per row.
  if (plain_class_ == nullptr) plain_class_ = &obj.objectClass();
  if (!plain_) {
    plain_ = std::make_unique<PlainColumns>();
    // Written as add(Row) writes it for columns that are not updated, "`a`-`b`-", so rows that
    // come either way can share a statement.
    for (const auto& [name, column] : columns_) {
      plain_->columns.push_back({name, quote_identifier(name), name, false});
      plain_->signature += plain_->columns.back().quoted;
      plain_->signature += '-';
      plain_->not_null.push_back(std::find(not_null_.begin(), not_null_.end(), name) != not_null_.end());
    }
  }
  PlainColumns& plain = *plain_;
  if (plain.columns.empty()) return;
  plain.values.clear();
  std::size_t row_bytes = 0;
  bool alone = false;
  for (std::size_t i = 0; i < plain.columns.size(); ++i) {
    const std::string& name = plain.columns[i].name;
    const std::string_view attribute = attribute_of(plain_class_, name);
    Value value;
    if (const std::optional<std::size_t> field = obj.field_index(attribute)) {
      value = convert_for_write(*plain_class_, name, obj.value(*field));
    } else if (attribute == "type") {
      value = Value(obj.getType());
    }
    row_bytes += packet_bytes(value);
    if (value.is_null() && plain.not_null[i]) alone = true;
    plain.values.push_back(std::move(value));
  }
  // Comes before the row is stored, as it may send the waiting rows and leave `pending` empty.
  // Only after it does the test for rows == 0 tell whether this row starts a new statement.
  make_room(plain.signature, plain.columns.size(), row_bytes, alone);
  Pending& pending = *pending_;
  if (pending.rows == 0) {
    pending.signature = plain.signature;
    pending.columns = plain.columns;
    pending.alone = alone;
  }
  for (Value& value : plain.values) pending.values.push_back(std::move(value));
  pending.value_bytes += row_bytes;
  ++pending.rows;
}

// Sends the waiting rows if the next one cannot join them. With nothing waiting it returns at
// once, so a row that is larger than the budget still goes out, by itself.
void InsertBatch::make_room(const std::string& signature, std::size_t columns, std::size_t row_bytes, bool alone) {
  Pending& pending = *pending_;
  if (pending.rows == 0) return;
  // The text grows by ", (?, ?)" per row.
  const std::size_t budget = limits_.max_packet > 2 * kPacketReserve ? limits_.max_packet - kPacketReserve
                                                                      : limits_.max_packet / 2;
  // Text and values are measured apart, because a prepared statement sends its text first and its
  // values in a later packet. For two columns the text estimate is 4 + 3 * 2 = 10 bytes a row, and
  // the real ", (?, ?)" takes 8. With a packet limit of 16777216 the budget is 16711680; with
  // 100000, not above twice the reserve, it is half, 50000.
  const std::size_t rows = pending.rows + 1;
  const bool fits = !alone && !pending.alone && signature == pending.signature && rows <= limits_.max_rows &&
                    rows * columns <= limits_.max_placeholders && pending.value_bytes + row_bytes <= budget &&
                    rows * (4 + 3 * columns) <= budget;
  if (!fits) send();
}

// Takes over the prepared row and uses it up. A row without data, such as one already moved from,
// is ignored.
void InsertBatch::add(Row prepared, const Map* additional_data) {
  if (prepared.data_ == nullptr) return;
  std::vector<RowColumn>& columns = prepared.data_->columns;
  Map& data = prepared.data_->data;
  if (additional_data != nullptr) {
    for (const auto& [column, value] : *additional_data) {
      if (!is_plain_identifier(column)) throw ValueError(fmt::format("Invalid column '{}'", column));
      columns.push_back({column, quote_identifier(column), column, true});
      data.insert_or_assign(column, value);
    }
  }
  if (columns.empty()) return;

  std::string signature;
  std::size_t row_bytes = 0;
  // The server refuses NULL in a NOT NULL column only in a statement of one row; in one of many
  // it stores the type's empty value instead. Such a row goes alone, so it is refused as before.
  bool alone = false;
  for (const RowColumn& column : columns) {
    signature += column.quoted;
    signature += column.update ? '+' : '-';
    // Dereferenced without a test: write_row, row() and the loop above store a value for each
    // column they list.
    const Value& value = *data.find(column.param);
    row_bytes += packet_bytes(value);
    if (value.is_null() && std::find(not_null_.begin(), not_null_.end(), column.name) != not_null_.end()) alone = true;
  }
  make_room(signature, columns.size(), row_bytes, alone);
  Pending& pending = *pending_;
  if (pending.rows == 0) {
    pending.signature = std::move(signature);
    pending.columns = std::move(columns);
    pending.alone = alone;
  }
  // Goes by pending.columns, since `columns` has been moved away if this row started the
  // statement. The equal signature ensures that the order is the same for later rows.
  for (const RowColumn& column : pending.columns) pending.values.push_back(std::move(*data.find(column.param)));
  pending.value_bytes += row_bytes;
  ++pending.rows;
}

// Has to be called after the last row. It sends what is waiting and then waits for the statement
// on its way, so a failure of the last plain insert is raised here and not lost.
void InsertBatch::flush() {
  if (pending_->rows > 0) send();
  wait_sent();
}

void InsertBatch::wait_sent() {
  if (!sending_) return;
  // Taken out of the member first, so a failure is raised once and the batch no longer counts the
  // statement as running.
  const std::unique_ptr<Sending> sent = std::move(sending_);
  if (sent->thread.joinable()) sent->thread.join();
  if (sent->error) std::rethrow_exception(sent->error);
}

void InsertBatch::send() {
  // Taken out before the statement runs: a failed batch is never sent again.
  Pending sent = std::exchange(*pending_, Pending{});
  // Rows that may update are written on the caller's thread, so their failure is raised from the
  // add() or flush() that sent them. For plain inserts it comes up one step later, at the next
  // wait_sent().
  if (mode_ != Mode::plain_insert) return execute(sent);
  // The server inserts these rows while the caller converts the next ones.
  wait_sent();
  sending_ = std::make_unique<Sending>();
  sending_->rows = std::move(sent);
  // The thread gets the plain pointer because wait_sent() moves the owner while the thread may
  // still run; the object itself stays where it is. Until the thread has ended, the session is in
  // its hands and must not be used elsewhere.
  Sending* sending = sending_.get();
  sending_->thread = std::thread([this, sending] {
    try {
      execute(sending->rows);
    } catch (...) {
      sending->error = std::current_exception();
    }
  });
}

// For two rows of two columns the text is "INSERT INTO `T` (`a`, `b`) VALUES (?, ?), (?, ?)". The
// statement holds pointers to the values, so `sent` has to stay unchanged until execute returns.
void InsertBatch::execute(const Pending& sent) {
  const std::string names = column_list(sent.columns, [](const RowColumn& c) { return c.quoted; });
  const std::string row = "(" + column_list(sent.columns, [](const RowColumn&) { return std::string("?"); }) + ")";

  BoundStatement statement;
  statement.kind = StatementKind::write;
  statement.prepared = true;
  statement.sql.reserve(64 + names.size() + sent.rows * (row.size() + 2));
  statement.sql += fmt::format("INSERT INTO {} ({}) VALUES ", quote_identifier(table_), names);
  for (std::size_t r = 0; r < sent.rows; ++r) {
    if (r > 0) statement.sql += ", ";
    statement.sql += row;
  }
  if (mode_ == Mode::insert_or_update) {
    statement.sql += " ON DUPLICATE KEY UPDATE ";
    statement.sql += duplicate_key_updates(sent.columns, true);
  }
  statement.values.reserve(sent.values.size());
  for (const Value& value : sent.values) statement.values.push_back(&value);
  const std::size_t width = sent.columns.size();
  // Marks each row's value in a column with a secret name. Values lie row after row, so column 1
  // of row 2 in a table three wide is at 2 * 3 + 1 = 7.
  for (std::size_t c = 0; c < width; ++c) {
    if (!kelm::logging::is_secret_name(sent.columns[c].name)) continue;
    for (std::size_t r = 0; r < sent.rows; ++r) statement.secret_values.push_back(r * width + c);
  }
  session_.execute(statement);
  // Counts statements that succeeded. A plain insert raises it on the sending thread, so it is
  // settled only after flush().
  ++statements_;
}

void bulk_insert_objects(MySQLConnection& mysql, std::string_view table, const ObjectList& objs, Session* session) {
  if (!mysql.connected()) throw std::runtime_error("Not connected to MySQL server");
  if (objs.empty()) throw std::invalid_argument("No objects to insert");
  auto scope = mysql.session(session);
  // Declared after the scope and thus destroyed before it. If add() throws, the batch waits for
  // its thread while the session still exists. For the same reason flush() has to come before
  // scope.close().
  InsertBatch batch(scope.session(), mysql.tables(), table, {}, false, batch_limits(scope.session()),
                    InsertBatch::Mode::plain_insert);
  for (const auto& obj : objs) batch.add(*obj);
  batch.flush();
  scope.close();
}

// Returns one place per key, in the order of `keys`, and none where no row matches. If several
// rows match a key, the smallest id is taken.
std::vector<std::optional<std::int64_t>> find_row_ids(Session& session, std::string_view table, std::string_view id_column,
                                                     std::span<const std::string> key_columns, std::span<const List> keys,
                                                     const BatchLimits& limits) {
  std::vector<std::optional<std::int64_t>> ids(keys.size());
  if (keys.empty()) return ids;
  if (key_columns.empty()) throw std::invalid_argument("No key columns");
  const std::string target = quote_identifier(table);
  std::string on;
  for (std::size_t c = 0; c < key_columns.size(); ++c) {
    if (c > 0) on += " AND ";
    // The operator <=> treats two NULLs as equal, so a key with a null part finds the row that
    // holds NULL there; with = it would find nothing.
    on += fmt::format("{}.{} <=> `k`.`k{}`", target, quote_identifier(key_columns[c]), c);
  }
  const std::size_t width = key_columns.size() + 1;
  const std::size_t budget = limits.max_packet > 2 * kPacketReserve ? limits.max_packet - kPacketReserve
                                                                      : limits.max_packet / 2;

  std::size_t begin = 0;
  while (begin < keys.size()) {
    // The keys of one statement: a derived table of one row per key, joined with the table, so
    // that the server compares as it does for single rows.
    std::size_t end = begin;
    std::size_t bytes = 0;
    while (end < keys.size() && (end - begin + 1) * width <= limits.max_placeholders &&
           (end - begin) < limits.max_rows) {
      if (keys[end].size() != key_columns.size()) throw std::invalid_argument("Key of the wrong width");
      // Counts the key's text along with its values, so here both share one budget: with two key
      // columns 32 + 8 * 3 = 56 bytes, and then the values. The number of the key is counted as a
      // placeholder too, which errs on the small side.
      std::size_t row_bytes = 32 + 8 * width;
      for (const Value& value : keys[end]) row_bytes += packet_bytes(value);
      // The first key is taken whatever its size. Otherwise a key above the budget would leave
      // `end` at `begin` and the outer loop would not move on.
      if (end > begin && bytes + row_bytes > budget) break;
      bytes += row_bytes;
      ++end;
    }
    BoundStatement statement;
    statement.kind = StatementKind::query;
    statement.prepared = true;
    statement.sql = "SELECT `k`.`n`, MIN(" + target + "." + quote_identifier(id_column) + ") AS `id` FROM (";
    for (std::size_t k = begin; k < end; ++k) {
      // The key's number is our own, written into the text.
      if (k == begin) {
        // A UNION takes its column names from its first SELECT, so later keys need no aliases.
        statement.sql += fmt::format("SELECT {} AS `n`", k);
        for (std::size_t c = 0; c < key_columns.size(); ++c) statement.sql += fmt::format(", ? AS `k{}`", c);
      } else {
        statement.sql += fmt::format(" UNION ALL SELECT {}", k);
        for (std::size_t c = 0; c < key_columns.size(); ++c) statement.sql += ", ?";
      }
      // Has to run before the key's values are appended, since the positions are counted from the
      // present end of the list.
      for (std::size_t c = 0; c < key_columns.size(); ++c) {
        if (kelm::logging::is_secret_name(key_columns[c])) statement.secret_values.push_back(statement.values.size() + c);
      }
      for (const Value& value : keys[k]) statement.values.push_back(&value);
    }
    statement.sql += fmt::format(") AS `k` JOIN {} ON {} GROUP BY `k`.`n`", target, on);
    for (const Map& row : session.execute(statement).rows) {
      const Value* n = row.find("n");
      const Value* id = row.find("id");
      if (n == nullptr || !n->is_int() || id == nullptr || !id->is_int()) continue;
      // The number is the key's index in the whole list and not in this statement, so later
      // statements fill their own places without an offset.
      const auto at = static_cast<std::size_t>(n->as_int());
      if (at < ids.size()) ids[at] = id->as_int();
    }
    begin = end;
  }
  return ids;
}

// Each object adds one bracketed group of conditions, and the groups are joined by OR: "(`id` =
// :p1) OR (`id` = :p2)". `idents` lists just the objects that made it into the statement, so the
// caller can tell which were left out.
DeleteStatement delete_query(const TableMap& tables, std::string_view table, const ObjectClass& object_type,
                             const List& objs, const AceList& ace) {
  const std::vector<std::string>& idents = object_type.ident_attributes();
  const std::string table_name(table);
  const ColumnMap columns = get_columns(tables, std::span<const std::string>(&table_name, 1), ace);
  const auto client_ids = get_allowed_client_ids(ace);

  DeleteStatement statement;
  int counter = 0;
  std::vector<std::string> contributions;
  for (const Value& item : objs) {
    if (!item.is_map()) throw ValueError(fmt::format("Not an object: {}", kelm::types::repr(item)));
    const Map data = item.as_map().contains("ident") ? kelm::objects::decode_ident(object_type, item.as_map())
                                                      : item.as_map();
    struct Part {
      const std::string* attribute;
      const ColumnInfo* column;
      const Value* value;
    };
    std::vector<Part> parts;
    bool skipped = false;
    for (const std::string& attribute : idents) {
      const Value* value = data.find(attribute);
      // A missing or empty type is no error; the object is then matched by its other ident
      // attributes.
      if (attribute == "type" && (value == nullptr || value->is_null() ||
                                  (value->is_string() && value->as_string().empty()))) {
        continue;
      }
      if (value == nullptr || value->is_null()) {
        throw ValueError(fmt::format("No value for ident attribute '{}'", attribute));
      }
      const ColumnInfo* column = find_column(columns, attribute);
      if (column == nullptr) throw ValueError(fmt::format("No column for ident attribute '{}'", attribute));
      // The whole object has to go, not just this condition: without it the remaining ones could
      // match rows of other hosts.
      if (column->client_id_column && client_ids && !in_list(*client_ids, *value)) {
        // Another host's row: left out as a whole.
        skipped = true;
        break;
      }
      parts.push_back({&attribute, column, value});
    }
    // The parts are gathered before parameters are numbered, so a skipped object leaves none
    // behind. An object with no parts would give empty brackets.
    if (skipped || parts.empty()) continue;
    std::vector<std::string> conditions;
    Map ident;
    for (const Part& part : parts) {
      const std::string name = fmt::format("p{}", ++counter);
      conditions.push_back(fmt::format("{} = :{}", quote_identifier(part.column->column), name));
      statement.params.append_unique(name, *part.value);
      ident.insert_or_assign(*part.attribute, *part.value);
    }
    // The group table's key is the kind and the id: a group of a named kind takes only its row.
    if (table == "GROUP") {
      const Value* kind = data.find("type");
      if (kind != nullptr && kind->is_string() &&
          (kind->as_string() == "HostGroup" || kind->as_string() == "ProductGroup")) {
        const std::string name = fmt::format("p{}", ++counter);
        conditions.push_back(fmt::format("`type` = :{}", name));
        statement.params.append_unique(name, *kind);
      }
    }
    contributions.push_back(fmt::format("({})", fmt::join(conditions, " AND ")));
    statement.idents.emplace_back(std::move(ident));
  }
  // Raised if each object was skipped or the list was empty; a DELETE with nothing after WHERE
  // would not be valid.
  if (contributions.empty()) throw KelmServicePermissionError("No objects to delete");
  statement.sql = fmt::format("DELETE FROM {} WHERE {}", quote_identifier(table), fmt::join(contributions, " OR "));
  return statement;
}

// Returns the idents the statement was built for, whether or not a row was there to delete.
List delete_objects(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type,
                    const List& objs, const AceList& ace) {
  if (!mysql.connected()) throw std::runtime_error("Not connected to MySQL server");
  const std::shared_ptr<const TableMap> tables = mysql.tables();
  DeleteStatement statement = delete_query(*tables, table, object_type, objs, ace);
  auto scope = mysql.session();
  scope->execute(statement.sql, statement.params);
  scope.close();
  return std::move(statement.idents);
}

List delete_objects(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type,
                    const ObjectList& objs, const AceList& ace) {
  List maps;
  maps.reserve(objs.size());
  for (const auto& obj : objs) maps.emplace_back(obj->to_hash());
  return delete_objects(mysql, table, object_type, maps, ace);
}

}  // namespace vozarerid::backend::mysql::query
