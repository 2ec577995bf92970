#pragma once
// Object reads and writes of the management database under the caller's access entries. This is
// the one place where access entries become SQL: attributes an entry does not admit are read as
// NULL or not at all, "self"-only callers see and change only their own host's rows, and writes
// or deletes of other hosts' rows are refused or skipped.
//
// Every value, the caller's own host id included, is a bound ":name" parameter; table and column
// names come from the live table map and are written in backquotes. The entries are always an
// explicit argument: callers mix the lists of several methods.
//
// The builders (`get_columns`, `get_where`, `select_query`, `insert_query`, `delete_query`) work
// on a table map and touch no database; the runners take a connected `MySQLConnection` and block
// (run them on the executor pool).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/types/value.hpp"
#include "server/backend/acl/ace.hpp"
#include "server/backend/mysql/connection.hpp"

namespace vozarerid::backend::mysql::query {

using acl::AceList;
using kelm::objects::BaseObject;
using kelm::objects::ObjectClass;
using kelm::objects::ObjectList;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// A filter text as a LIKE pattern: the LIKE wildcards escaped, each "*" a "%"; "\" is the
// escape character.
std::string like_pattern(std::string_view text);

// One attribute of a query.
struct ColumnInfo {
  std::string table;
  std::string column;
  // The column names the host a row of the query's first table belongs to.
  bool client_id_column = false;
  // The SQL expression that reads the attribute; none when the attribute is not read.
  std::optional<std::string> select;

  // "`<table>`.`<column>`"
  std::string qualified() const;
  // "ColumnInfo(table='HOST', column='hostId', client_id_column=True, select='...')"
  std::string repr() const;
};

// Attribute name to column, in table order (first table first).
using ColumnMap = std::vector<std::pair<std::string, ColumnInfo>>;
const ColumnInfo* find_column(const ColumnMap& columns, std::string_view attribute);

// The column naming the host of a row of `table`: none when the table has no such column, empty
// for the hardware device tables (rows shared by all hosts).
std::optional<std::string> client_id_column(const TableMap& tables, std::string_view table);

// Every column of `tables` under its attribute name, with the select expression the entries
// allow; `attributes`, when given, limits what is read (`type` is always read). Throws
// std::runtime_error "No client id attribute defined for table <table> using ace <entry>" when a
// "self" entry alone admits an attribute of a table without client-id column.
ColumnMap get_columns(const TableMap& tables, std::span<const std::string> table_names, const AceList& ace,
                      const std::vector<std::string>* attributes = nullptr);

// Null unless every entry is a "self" entry; then the caller's host id (the id the entries were
// bound to), or an empty list when they carry none.
std::optional<std::vector<std::string>> get_allowed_client_ids(const AceList& ace);

struct Where {
  // "WHERE (...) AND (...)" or empty.
  std::string clause;
  Map params;
};

// The conditions of a filter (attribute to value or list of values) and of the entries' row
// restriction. ValueError "Invalid filter ..." for an attribute without column (but `type`),
// KelmServicePermissionError "No permission for attribute <attribute>" for one the entries hide.
Where get_where(const ColumnMap& columns, const AceList& ace, const Map* filter = nullptr);

// One ident of a row: ident type "str"/"unicode" (texts joined by ";"), "dict"/"hash", "list",
// "tuple"; ValueError "Invalid ident type '<type>'" otherwise.
Value get_ident(const Map& data, std::span<const std::string> ident_attributes, std::string_view ident_type);

struct SelectOptions {
  // Attribute name to SQL aggregate expression (values joined by the record separator).
  std::vector<std::pair<std::string, std::string>> aggregates = {};
  AceList ace = {};
  std::string ident_type = "str";
  std::optional<std::vector<std::string>> attributes = std::nullopt;
  const Map* filter = nullptr;
};

enum class ReturnType { object, dict, ident };

struct SelectQuery {
  std::string sql;
  Map params;
  // The tables named after FROM and JOIN, first the main table.
  std::vector<std::string> tables;
  // The attribute list used (with the ident attributes added where needed).
  std::optional<std::vector<std::string>> attributes;
};

// `table` is a table name, a join text ("CONFIG LEFT JOIN CONFIG_VALUE ON ...") or a text
// beginning with "FROM"; every table it names must be in the table map.
SelectQuery select_query(const TableMap& tables, std::string_view table, const ObjectClass& object_type,
                         ReturnType return_type, const SelectOptions& options);

struct SelectStatement {
  std::string sql;
  Map params;
};

// The statement and parameters of `select_query`, the text taken from this thread's cache
// (select_cache.hpp) when a read of the same kind and filter shape came before; the parameters are
// bound anew from the filter each time. The object reads below run their statements through it.
SelectStatement cached_select(const std::shared_ptr<const TableMap>& tables, std::string_view table,
                              const ObjectClass& object_type, ReturnType return_type, const SelectOptions& options);

// Reads objects; the class of each comes from its `type` column when it has one. The rows are
// turned into objects as they arrive.
ObjectList get_objects(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type,
                       const SelectOptions& options = {});
// The same objects handed to `on_object` one at a time as their rows arrive; none is kept.
void read_objects(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type,
                  const SelectOptions& options, const std::function<void(BaseObject&&)>& on_object);
// The number of objects `read_objects` hands out with the same arguments, counted by the server
// in one statement: read in the same transaction as the rows (a consistent snapshot), it is
// their number. None when the read runs as several statements (a filter of many values).
std::optional<std::size_t> count_objects(MySQLConnection& mysql, std::string_view table,
                                         const ObjectClass& object_type, const SelectOptions& options);
// The full field maps of the objects.
List get_hashes(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type,
                const SelectOptions& options = {});
// ValueError "Failed to get ident attributes for <class>" for a class without ident attributes.
List get_idents(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type, const AceList& ace,
                std::string_view ident_type = "str", const Map* filter = nullptr);

struct WriteStatement {
  // Empty when there is nothing to write.
  std::string sql;
  Map params;
};

// INSERT ... ON DUPLICATE KEY UPDATE (create) or UPDATE ... WHERE <ident columns> of one object;
// `obj` may be the object's map form (its "type" names the class). Under "self"-only entries a
// client-id value other than the caller's fails with KelmServicePermissionError and `type` is
// never written into an existing row.
WriteStatement insert_query(const TableMap& tables, std::string_view table, const BaseObject& obj,
                            const AceList& ace, bool create = true, bool set_null = true,
                            const Map* additional_data = nullptr);
WriteStatement insert_query(const TableMap& tables, std::string_view table, const Map& obj, const AceList& ace,
                            bool create = true, bool set_null = true, const Map* additional_data = nullptr);

// Runs `insert_query` in `session` or a session of its own; the AUTO_INCREMENT id of an insert
// into a table with such a key, else none (also when nothing was written).
std::optional<std::uint64_t> insert_object(MySQLConnection& mysql, std::string_view table, const BaseObject& obj,
                                           const AceList& ace, bool create = true, bool set_null = true,
                                           const Map* additional_data = nullptr, Session* session = nullptr);

// Plain INSERT of every object over every column of the table, without entries and without
// duplicate handling, in multi-row statements (InsertBatch). std::invalid_argument for an empty
// list.
void bulk_insert_objects(MySQLConnection& mysql, std::string_view table, const ObjectList& objs,
                         Session* session = nullptr);

// The size bounds of one multi-row statement.
struct BatchLimits {
  // The server's max_allowed_packet: neither the statement's text nor its values may exceed it.
  std::size_t max_packet = 16000000;
  // Placeholders of one prepared statement (the protocol counts them in 16 bits).
  std::size_t max_placeholders = 65535;
  // Rows of one statement: full statements of the same columns share one prepared text.
  std::size_t max_rows = 1000;
};
// The limits for `session`'s connection (one query of its max_allowed_packet).
BatchLimits batch_limits(Session& session);

// The writes of many objects into one table as multi-row statements: `INSERT ... ON DUPLICATE KEY
// UPDATE` with the rows of `insert_query` (create), or the plain rows of `bulk_insert_objects`.
// Each row is checked and converted by `add` (a refused row throws there, nothing of it is kept);
// consecutive rows with the same columns share a statement, which is sent when it is full or the
// next row's columns differ, so rows reach the table in the order added. `flush` sends the rest.
// The statements run in `session`, whose transaction makes the whole batch one unit.
//
// Plain inserts send each statement from a thread of their own while the caller converts the next
// rows: at most one statement is on its way, and its failure is raised by the next `add` that
// sends or by `flush`. The caller leaves the session alone from the first `add` until `flush` has
// returned (or the batch is gone: its destructor waits for the statement on its way).
class InsertBatch {
 public:
  enum class Mode { insert_or_update, plain_insert };

  InsertBatch(Session& session, std::shared_ptr<const TableMap> tables, std::string_view table, const AceList& ace,
              bool set_null, BatchLimits limits, Mode mode = Mode::insert_or_update);
  ~InsertBatch();
  InsertBatch(const InsertBatch&) = delete;
  InsertBatch& operator=(const InsertBatch&) = delete;

  // An object's row, checked and converted as `add` does, to be added later: a caller can judge
  // every object of a call before it sends any row, and add columns it learns only afterwards.
  class Row {
   public:
    Row();
    ~Row();
    Row(Row&&) noexcept;
    Row& operator=(Row&&) noexcept;
    // The object writes no column.
    bool empty() const;

   private:
    friend class InsertBatch;
    struct Data;
    std::unique_ptr<Data> data_;
  };

  Row row(const BaseObject& obj);
  void add(const BaseObject& obj);
  // Adds a row of `row` with further columns (column name -> value, such as a parent row's key or
  // the key of the row to rewrite); the names must be plain identifiers (ValueError).
  void add(Row row, const Map* additional_data = nullptr);
  void flush();
  // Statements sent so far.
  std::size_t statements() const { return statements_; }

 private:
  struct Pending;
  struct Sending;
  struct PlainColumns;
  // Sends the pending rows first when a row of these columns and values cannot join them.
  void make_room(const std::string& signature, std::size_t columns, std::size_t row_bytes, bool alone);
  void send();
  void execute(const Pending& sent);
  // Waits for the statement on its way and raises its failure.
  void wait_sent();

  Session& session_;
  std::shared_ptr<const TableMap> tables_;
  std::string table_;
  bool set_null_;
  BatchLimits limits_;
  Mode mode_;
  // The table's columns under the entries, and their row restriction.
  ColumnMap columns_;
  std::optional<std::vector<std::string>> client_ids_;
  // NOT NULL columns whose NULL the server refuses (not timestamps, not AUTO_INCREMENT).
  std::vector<std::string> not_null_;
  // Plain inserts convert every row as the first object's class.
  const ObjectClass* plain_class_ = nullptr;
  std::unique_ptr<Pending> pending_;
  std::unique_ptr<PlainColumns> plain_;
  std::unique_ptr<Sending> sending_;
  std::size_t statements_ = 0;
};

// For each key, the smallest `id_column` of the rows of `table` whose `key_columns` hold the
// key's values (one per column), compared as the server compares them (`<=>`: null matches null,
// texts by the column's collation); none when no row matches. The keys go out in few statements
// within `limits` (a derived table of the keys joined with the table), never one per key. Names
// must come from the table map, never from a request.
std::vector<std::optional<std::int64_t>> find_row_ids(Session& session, std::string_view table, std::string_view id_column,
                                                     std::span<const std::string> key_columns, std::span<const List> keys,
                                                     const BatchLimits& limits);

struct DeleteStatement {
  std::string sql;
  Map params;
  // The ident maps of the objects the statement covers.
  List idents;
};

// One DELETE over the idents of the given objects (field or transport maps); under "self"-only
// entries objects of other hosts are left out; none left is KelmServicePermissionError "No
// objects to delete".
DeleteStatement delete_query(const TableMap& tables, std::string_view table, const ObjectClass& object_type,
                             const List& objs, const AceList& ace);
// Runs `delete_query` in a session of its own and returns the idents it covered.
List delete_objects(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type,
                    const List& objs, const AceList& ace);
List delete_objects(MySQLConnection& mysql, std::string_view table, const ObjectClass& object_type,
                    const ObjectList& objs, const AceList& ace);

}  // namespace vozarerid::backend::mysql::query
