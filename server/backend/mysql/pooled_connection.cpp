/*
 * Opens a server connection, runs statements on it over the text or the prepared-statement
 * protocol, and turns columns into Values. `Native` owns the client handle, the socket watch and a
 * cache of prepared statements; the connection's flags record what the server's session is in.
 * Switches of autocommit are sent without waiting for their answer, so every path that sends
 * another command calls `finish_deferred` first. Errors of the client library mark the connection
 * broken, while most server errors leave it usable. `check_alive` and then
 * `restore_settings_if_changed` prepare an idle connection for its next user.
 */
#include "server/backend/mysql/pooled_connection.hpp"

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/async/fiber_share.hpp"
#include "common/exceptions/errors.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/mysql/nonblocking.hpp"
#include "server/backend/mysql/settings.hpp"

namespace vozarerid::backend::mysql {

using kelm::types::Bytes;
using kelm::types::Kind;
using kelm::types::Map;
using kelm::types::Value;

// The mode list is wrapped in commas so that each mode matches as a whole word, and each
// replacement leaves one comma so that the neighbours stay separated; TRIM takes off the outer
// ones. For example "ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION" ends as
// "NO_ENGINE_SUBSTITUTION". The closing autocommit = 1 is what `apply_settings` relies on when it
// clears the transaction flags.
const std::string_view kSessionSettingsSql =
    "SET SESSION sql_mode = TRIM(BOTH ',' FROM "
    "REPLACE(REPLACE(REPLACE(REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
    "',ONLY_FULL_GROUP_BY,', ','), ',NO_ZERO_IN_DATE,', ','), ',NO_ZERO_DATE,', ','), ',STRICT_TRANS_TABLES,', ',')), "
    "SESSION group_concat_max_len = 1000000, SESSION lock_wait_timeout = 60, SESSION time_zone = '+00:00', "
    "SESSION autocommit = 1";

namespace {

// Prepared statements kept per connection; the server limits them per server
// (max_prepared_stmt_count), and IN lists of varying length make many texts.
constexpr std::size_t kMaxCachedStatements = 64;
// A string column's first buffer; longer values are fetched again at their size.
constexpr unsigned long kInitialColumnBuffer = 256;
// BLOB and TEXT columns share their field types; this character set number tells the bytes from
// the text.
constexpr unsigned kBinaryCharset = 63;
// The server's code for a statement handle it does not know; `run_statement` then drops the cached
// statement.
constexpr unsigned kUnknownStatementHandler = 1243;
// CR_UNKNOWN_ERROR of the client library.
constexpr unsigned kUnknownClientError = 2000;

// Statements over the text protocol that change nothing the pool would have to restore.
// Errors of the client library (2000-2999, and 5000-5999 of Connector/C), which leave the
// connection in an unknown state; the server's own codes run up to 1999 and from 3000 to 4999
// (4025: a CHECK constraint refused the row).
bool is_client_error(unsigned code) { return (code >= 2000 && code < 3000) || (code >= 5000 && code < 6000); }

// The error of a failed statement call. A fetch of unbuffered rows leaves the error of a lost
// connection on the connection, not on the statement; an error without code or text would be
// logged and answered without its cause.
DatabaseError statement_error(MYSQL_STMT* stmt, MYSQL* mysql) {
  // The statement's own error comes first, as it is the more specific one; the connection's is the
  // fallback.
  if (mysql_stmt_errno(stmt) != 0) return DatabaseError(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), mysql_stmt_sqlstate(stmt));
  // `mysql` is null when the caller has no use for the connection's error, as in `bind_params`.
  if (mysql != nullptr && mysql_errno(mysql) != 0) return DatabaseError(mysql_errno(mysql), mysql_error(mysql), mysql_sqlstate(mysql));
  return DatabaseError(kUnknownClientError, "The database client failed without telling why");
}

// Compares exactly, so the word must come in upper case. An empty or unlisted word gives false,
// and `run_statement` then marks the connection tainted. SET is not listed because `run_statement`
// handles it before asking here.
bool keeps_connection_state(std::string_view word) {
  static constexpr std::string_view kWords[] = {"SHOW",     "LOCK",   "UNLOCK",  "CREATE",  "ALTER",   "DROP",
                                                "KILL",     "COMMIT", "ROLLBACK", "TRUNCATE", "RENAME", "DESCRIBE",
                                                "EXPLAIN",  "ANALYZE", "OPTIMIZE", "START",   "BEGIN",  "SELECT",
                                                "INSERT",   "UPDATE", "DELETE",  "REPLACE", "WITH",    "GRANT",
                                                "REVOKE",   "FLUSH"};
  for (const auto w : kWords) {
    if (w == word) return true;
  }
  return false;
}

bool is_integer_type(enum_field_types type) {
  return type == MYSQL_TYPE_TINY || type == MYSQL_TYPE_SHORT || type == MYSQL_TYPE_INT24 || type == MYSQL_TYPE_LONG ||
         type == MYSQL_TYPE_LONGLONG || type == MYSQL_TYPE_YEAR;
}
bool is_float_type(enum_field_types type) { return type == MYSQL_TYPE_FLOAT || type == MYSQL_TYPE_DOUBLE; }
bool is_decimal_type(enum_field_types type) { return type == MYSQL_TYPE_DECIMAL || type == MYSQL_TYPE_NEWDECIMAL; }
// Decides between Bytes and text for both protocols. BIT and GEOMETRY are bytes whatever their
// character set; the string and blob types only with the binary one.
bool is_byte_type(const MYSQL_FIELD& field) {
  if (field.type == MYSQL_TYPE_BIT || field.type == MYSQL_TYPE_GEOMETRY) return true;
  const bool stringish = field.type == MYSQL_TYPE_STRING || field.type == MYSQL_TYPE_VAR_STRING ||
                         field.type == MYSQL_TYPE_VARCHAR || field.type == MYSQL_TYPE_BLOB ||
                         field.type == MYSQL_TYPE_TINY_BLOB || field.type == MYSQL_TYPE_MEDIUM_BLOB ||
                         field.type == MYSQL_TYPE_LONG_BLOB;
  return stringish && field.charsetnr == kBinaryCharset;
}

// DATETIME, TIMESTAMP and DATE columns without fractions of a second.
bool is_whole_second_datetime(const MYSQL_FIELD& field) {
  // Columns with fractions fail this test and are fetched as strings, which keeps their digits:
  // `datetime_text` writes whole seconds only.
  return (field.type == MYSQL_TYPE_DATETIME || field.type == MYSQL_TYPE_TIMESTAMP || field.type == MYSQL_TYPE_DATE) &&
         field.decimals == 0;
}

// "YYYY-MM-DD HH:MM:SS" (or "YYYY-MM-DD"), as the server writes such a column in text.
std::string datetime_text(const MYSQL_TIME& time, bool with_time) {
  // Exactly the 19 characters of the long form, without a terminating zero; hence the explicit
  // lengths given to the strings below.
  char text[19];
  // Writes the digits from right to left and pads with zeros: month 3 in two digits puts '3' at 6,
  // then '0' at 5. Digits beyond the width are dropped.
  const auto put = [&text](std::size_t at, unsigned value, std::size_t digits) {
    for (std::size_t i = digits; i > 0; --i) {
      text[at + i - 1] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, time.year, 4);
  text[4] = '-';
  put(5, time.month, 2);
  text[7] = '-';
  put(8, time.day, 2);
  if (!with_time) return std::string(text, 10);
  text[10] = ' ';
  put(11, time.hour, 2);
  text[13] = ':';
  put(14, time.minute, 2);
  text[16] = ':';
  put(17, time.second, 2);
  return std::string(text, sizeof text);
}

// A decimal as the closest number kind: whole numbers as integers, others as doubles.
Value decimal_value(std::string_view text) {
  // "12" becomes the integer 12 and "12.50" the double 12.5. A whole number outside the 64-bit
  // range, such as "99999999999999999999", fails the integer parse and goes on to the double,
  // losing precision. The text itself is returned only if that fails too.
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && ptr == text.data() + text.size()) return Value(n);
  }
  double d = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && ptr == text.data() + text.size()) return Value(d);
  return Value(std::string(text));
}

// A column of the text protocol.
Value text_value(const MYSQL_FIELD& field, const char* data, unsigned long length) {
  // A null pointer is SQL NULL; an empty string arrives as a non-null pointer with length 0.
  if (data == nullptr) return Value();
  const std::string_view text(data, length);
  if (is_integer_type(field.type)) {
    // Unsigned columns need their own parse: 18446744073709551615 does not fit a signed 64-bit
    // integer.
    if (field.flags & UNSIGNED_FLAG) {
      std::uint64_t n = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && ptr == text.data() + text.size()) return Value(n);
    } else {
      std::int64_t n = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && ptr == text.data() + text.size()) return Value(n);
    }
    // A number that does not parse completely is passed on as text, not cut short or replaced by
    // 0.
    return Value(std::string(text));
  }
  if (is_float_type(field.type)) {
    double d = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc() && ptr == text.data() + text.size()) return Value(d);
    return Value(std::string(text));
  }
  if (is_decimal_type(field.type)) return decimal_value(text);
  // `length` bounds the value, so zero bytes inside it are kept.
  if (is_byte_type(field)) return Value(Bytes(std::string(text)));
  return Value(std::string(text));
}

// The result buffers of one prepared-statement column.
struct ResultColumn {
  std::string name;
  enum_field_types type = MYSQL_TYPE_NULL;
  // Tells which member holds the fetched value: `integer` for both integer kinds, `real` for real,
  // `time` for datetime and date, `buffer` for the other three. `prepare` sets it together with
  // the matching bind, and `column_value` reads by it.
  enum class As { integer, unsigned_integer, real, decimal, text, bytes, datetime, date } as = As::text;
  std::int64_t integer = 0;
  double real = 0;
  MYSQL_TIME time{};
  // The bind holds this buffer's address, so it must not be resized once bound; longer values get
  // a separate buffer in `column_value`.
  std::vector<char> buffer;
  // The value's full length as the library reports it, which may exceed `buffer`; that is how
  // truncation is noticed.
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// Parameter storage that MYSQL_BIND points into.
struct ParamSlot {
  // Also carries unsigned values, as the same 64 bits; the bind's is_unsigned tells the server how
  // to read them.
  std::int64_t integer = 0;
  double real = 0;
  signed char tiny = 0;
  unsigned long length = 0;
};

// A prepared statement with the memory its binds point into. It does not close `stmt` when
// destroyed: `Native` does so before it drops an entry, because closing needs the connection.
struct CachedStatement {
  MYSQL_STMT* stmt = nullptr;
  std::vector<ResultColumn> columns;
  std::vector<MYSQL_BIND> result_binds;
  // The parameters' binds and storage, kept between runs so that a run allocates none.
  std::vector<MYSQL_BIND> param_binds;
  std::vector<ParamSlot> param_slots;
  // False for statements that return no rows; `run_statement` then reads affected rows and insert
  // id and never binds or fetches columns.
  bool has_result = false;
};

}  // namespace

// Owns the connection handle and the least-recently-used cache of its statements. Each list entry
// has one key in `index`, whose iterator stays valid while entries are reordered, so the two
// containers must be changed together.
struct PooledConnection::Native {
  MYSQL* mysql = nullptr;
  // The socket's registration with the loop of the fibers that wait on it, kept between calls.
  kelm::async::SocketWatch watch;
  // Most recently used first.
  std::list<std::pair<std::string, CachedStatement>> statements;
  // Finds a statement's list entry by its exact SQL text.
  std::unordered_map<std::string, std::list<std::pair<std::string, CachedStatement>>::iterator> index;

  // Statements are closed before the connection they belong to. `mysql` is null only if no handle
  // was created, and then the list is empty as well.
  ~Native() {
    for (auto& [sql, cached] : statements) nonblocking::stmt_close(mysql, watch, cached.stmt);
    if (mysql != nullptr) nonblocking::close(mysql, watch);
  }

  [[noreturn]] void fail_stmt(MYSQL_STMT* stmt) const { throw statement_error(stmt, mysql); }

  // Ends every reference that `prepare` has returned. Needed before a session reset, after which
  // the server no longer knows the handles.
  void forget_all() {
    for (auto& [sql, cached] : statements) nonblocking::stmt_close(mysql, watch, cached.stmt);
    statements.clear();
    index.clear();
  }

  // Does nothing for a text that is not cached. The index entry goes last, since its iterator is
  // needed to close and erase the list entry.
  void forget(const std::string& sql) {
    const auto it = index.find(sql);
    if (it == index.end()) return;
    nonblocking::stmt_close(mysql, watch, it->second->second.stmt);
    statements.erase(it->second);
    index.erase(it);
  }

  // Returns the cached statement for `sql`, preparing it first if needed. The reference stays
  // valid while other entries come and go, until this entry is itself evicted or forgotten. A
  // failed preparation leaves the cache as it was.
  CachedStatement& prepare(const std::string& sql) {
    if (const auto it = index.find(sql); it != index.end()) {
      // Relinks the entry to the front without copying or moving it, so the iterator in `index`
      // and the binds' pointers still hold.
      statements.splice(statements.begin(), statements, it->second);
      return it->second->second;
    }
    MYSQL_STMT* stmt = mysql_stmt_init(mysql);
    if (stmt == nullptr) throw DatabaseError(mysql_errno(mysql), mysql_error(mysql), mysql_sqlstate(mysql));
    if (nonblocking::stmt_prepare(mysql, watch, stmt, sql) != 0) {
      // Built before the close, which frees the statement that the code and text are read from.
      DatabaseError error = statement_error(stmt, mysql);
      nonblocking::stmt_close(mysql, watch, stmt);
      throw error;
    }
    CachedStatement cached;
    cached.stmt = stmt;
    // No metadata means that the statement returns no rows: `columns` and `result_binds` then stay
    // empty.
    if (MYSQL_RES* meta = mysql_stmt_result_metadata(stmt)) {
      cached.has_result = true;
      const unsigned count = mysql_num_fields(meta);
      const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
      // Sized once before any bind is filled in: the binds point into the elements, and later
      // growth would move them.
      cached.columns.resize(count);
      cached.result_binds.assign(count, MYSQL_BIND{});
      for (unsigned i = 0; i < count; ++i) {
        ResultColumn& column = cached.columns[i];
        column.name.assign(fields[i].name, fields[i].name_length);
        column.type = fields[i].type;
        MYSQL_BIND& bind = cached.result_binds[i];
        bind.is_null = &column.is_null;
        bind.error = &column.error;
        bind.length = &column.length;
        // Every integer width is fetched as 64 bits, letting the library widen it. An unsigned
        // value above the signed range sits in `column.integer` as a negative number with the same
        // bits, and `column_value` casts it back.
        if (is_integer_type(fields[i].type)) {
          column.as = (fields[i].flags & UNSIGNED_FLAG) ? ResultColumn::As::unsigned_integer : ResultColumn::As::integer;
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &column.integer;
          bind.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
        } else if (is_float_type(fields[i].type)) {
          column.as = ResultColumn::As::real;
          bind.buffer_type = MYSQL_TYPE_DOUBLE;
          bind.buffer = &column.real;
        } else if (is_whole_second_datetime(fields[i])) {
          // The client library would format these through sprintf: done here, in the same form.
          column.as = fields[i].type == MYSQL_TYPE_DATE ? ResultColumn::As::date : ResultColumn::As::datetime;
          bind.buffer_type = fields[i].type == MYSQL_TYPE_DATE ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
          bind.buffer = &column.time;
          bind.buffer_length = sizeof column.time;
        } else {
          // Decimals are fetched in text form and converted by `decimal_value`, so both protocols
          // give the same kinds for them.
          column.as = is_decimal_type(fields[i].type) ? ResultColumn::As::decimal
                      : is_byte_type(fields[i])       ? ResultColumn::As::bytes
                                                      : ResultColumn::As::text;
          column.buffer.resize(kInitialColumnBuffer);
          bind.buffer_type = column.as == ResultColumn::As::bytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
          bind.buffer = column.buffer.data();
          bind.buffer_length = column.buffer.size();
        }
      }
      mysql_free_result(meta);
    }
    // Comes after the preparation succeeded and before the new entry is added, so a failed one
    // evicts nothing and the new one cannot evict itself. With 64 entries the last, least recently
    // used one goes, which leaves 63 and then 64 again.
    if (statements.size() >= kMaxCachedStatements) {
      auto& oldest = statements.back();
      nonblocking::stmt_close(mysql, watch, oldest.second.stmt);
      // Before pop_back, because the key is a string inside the entry being removed.
      index.erase(oldest.first);
      statements.pop_back();
    }
    // Moving the vectors hands over their heap storage, so the addresses stored in the binds stay
    // right. Copying them would leave the binds pointing at the old columns.
    statements.emplace_front(sql, std::move(cached));
    index.emplace(sql, statements.begin());
    return statements.front().second;
  }
};

namespace {

// Fills the binds from the values and attaches them to the statement. `slots` and the strings of
// `statement` must stay unchanged until the statement has been executed, as the library reads them
// only then.
void bind_params(MYSQL_STMT* stmt, const BoundStatement& statement, std::vector<MYSQL_BIND>& binds,
                 std::vector<ParamSlot>& slots) {
  const auto count = statement.values.size();
  // Checked here because the library takes the bind array without a length: too few binds would
  // make it read past the end.
  if (mysql_stmt_param_count(stmt) != count) {
    throw DatabaseError(0, fmt::format("Statement expects {} parameters, {} given", mysql_stmt_param_count(stmt), count));
  }
  // Both vectors get their full size first, since the loop stores addresses of slots. The fresh
  // elements also clear what the last run left.
  binds.assign(count, MYSQL_BIND{});
  slots.assign(count, ParamSlot{});
  for (std::size_t i = 0; i < count; ++i) {
    const Value& value = *statement.values[i];
    MYSQL_BIND& bind = binds[i];
    ParamSlot& slot = slots[i];
    switch (value.kind()) {
      case Kind::Null: bind.buffer_type = MYSQL_TYPE_NULL; break;
      case Kind::Bool:
        slot.tiny = value.as_bool() ? 1 : 0;
        bind.buffer_type = MYSQL_TYPE_TINY;
        bind.buffer = &slot.tiny;
        break;
      case Kind::Int:
        slot.integer = value.as_int();
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &slot.integer;
        break;
      case Kind::UInt:
        // The cast keeps the 64 bits; without is_unsigned below, large values would reach the
        // server as negative numbers.
        slot.integer = static_cast<std::int64_t>(value.as_uint());
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &slot.integer;
        bind.is_unsigned = 1;
        break;
      case Kind::Double:
        slot.real = value.as_double();
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = &slot.real;
        break;
      case Kind::String: {
        const std::string& text = value.as_string();
        slot.length = text.size();
        bind.buffer_type = MYSQL_TYPE_STRING;
        // Points at the caller's string instead of copying it; the cast is needed because the same
        // MYSQL_BIND type serves for results, and a parameter buffer is only read.
        bind.buffer = const_cast<char*>(text.data());
        bind.buffer_length = text.size();
        bind.length = &slot.length;
        break;
      }
      case Kind::Bytes: {
        const std::string& data = value.as_bytes().data;
        slot.length = data.size();
        bind.buffer_type = MYSQL_TYPE_BLOB;
        bind.buffer = const_cast<char*>(data.data());
        bind.buffer_length = data.size();
        bind.length = &slot.length;
        break;
      }
      // Lists and maps have no SQL parameter type. Throwing here leaves the connection usable, as
      // nothing has been sent for this execution yet.
      case Kind::List:
      case Kind::Map:
        throw kelm::exceptions::TypeError(
            fmt::format("Cannot bind a {} value as a statement parameter", kelm::types::kind_name(value.kind())));
    }
  }
  // Statements without parameters skip the call, since `binds` is then empty and has no array to
  // offer.
  if (count > 0 && mysql_stmt_bind_param(stmt, binds.data()) != 0) throw statement_error(stmt, nullptr);
}

// Converts one column of the row just fetched. Call it before the next fetch, which overwrites the
// shared buffers.
Value column_value(MYSQL_STMT* stmt, MYSQL* mysql, CachedStatement& cached, unsigned index) {
  ResultColumn& column = cached.columns[index];
  // Must come first: for NULL the storage may still hold the value of an earlier row.
  if (column.is_null) return Value();
  switch (column.as) {
    case ResultColumn::As::integer: return Value(column.integer);
    case ResultColumn::As::unsigned_integer: return Value(static_cast<std::uint64_t>(column.integer));
    case ResultColumn::As::real: return Value(column.real);
    case ResultColumn::As::datetime: return Value(datetime_text(column.time, true));
    case ResultColumn::As::date: return Value(datetime_text(column.time, false));
    default: break;
  }
  std::string data;
  // With the first buffer of 256 bytes, a value of 1000 arrives cut with `length` 1000 and is
  // fetched again into 1000 bytes; one of 256 or fewer is copied from the buffer.
  if (column.length > column.buffer.size()) {
    // Truncated: fetch the whole value into a buffer of its size.
    data.resize(column.length);
    MYSQL_BIND bind{};
    unsigned long length = 0;
    bind.buffer_type = cached.result_binds[index].buffer_type;
    bind.buffer = data.data();
    bind.buffer_length = data.size();
    bind.length = &length;
    // Reads the same column of the current row again from offset 0, so the first 256 bytes are not
    // pieced together with the rest.
    if (mysql_stmt_fetch_column(stmt, &bind, index, 0) != 0) throw statement_error(stmt, mysql);
  } else {
    data.assign(column.buffer.data(), column.length);
  }
  if (column.as == ResultColumn::As::bytes) return Value(Bytes(std::move(data)));
  if (column.as == ResultColumn::As::decimal) return decimal_value(data);
  return Value(std::move(data));
}

}  // namespace

// An address starting with '/' is a socket path, one in brackets is an IPv6 address whose brackets
// are removed ("[::1]" gives "::1"), and anything else is used as the host unchanged.
ConnectTarget ConnectTarget::from_settings(const MySQLSettings& settings, bool with_database) {
  ConnectTarget target;
  if (settings.address.starts_with('/')) {
    target.socket = settings.address;
    // Not used for connecting: `open` passes a null host when a socket path is set.
    target.host = "localhost";
  } else if (settings.address.size() > 2 && settings.address.front() == '[' && settings.address.back() == ']') {
    target.host = settings.address.substr(1, settings.address.size() - 2);
  } else {
    target.host = settings.address;
  }
  target.port = static_cast<unsigned>(settings.port);
  target.username = settings.username;
  target.password = settings.password;
  // Otherwise the database stays unset and `open` connects without selecting one.
  if (with_database) target.database = settings.database;
  target.charset = settings.database_charset;
  target.ssl = settings.ssl;
  target.ssl_ca = settings.ssl_ca;
  target.ssl_key = settings.ssl_key;
  target.ssl_cert = settings.ssl_cert;
  target.ssl_check_hostname = settings.ssl_check_hostname;
  // Negative settings become 0, which `open` takes as not set, leaving the library's default.
  // Converting them directly to unsigned would give huge time-outs.
  target.read_timeout = static_cast<unsigned>(std::max(settings.read_timeout, 0));
  target.write_timeout = static_cast<unsigned>(std::max(settings.write_timeout, 0));
  return target;
}

PooledConnection::PooledConnection() : native_(std::make_unique<Native>()) {}
// Reads an answer still under way before `native_` is destroyed, whose destructor sends further
// commands on the same connection. The outcome no longer matters; on a broken connection there is
// nothing to wait for.
PooledConnection::~PooledConnection() {
  if (deferred_ && native_->mysql != nullptr && !broken_) nonblocking::read_query_result(native_->mysql, native_->watch);
}

// Returns a connected session with its settings applied, or throws. The handle goes into `native_`
// as soon as it exists, so each later throw closes it through the destructors. The options must be
// set before connecting.
std::unique_ptr<PooledConnection> PooledConnection::open(const ConnectTarget& target) {
  std::unique_ptr<PooledConnection> connection(new PooledConnection());
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) throw DatabaseError(0, "Out of memory creating a MySQL client");
  connection->native_->mysql = mysql;
  my_bool off = 0;
  my_bool on = 1;
  // Every call that waits for the server runs through its non-blocking form (nonblocking.hpp).
  if (mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr) != 0) throw DatabaseError(0, "Out of memory creating a MySQL client");
  // A silent reconnect would lose the session settings, the prepared statements and an open
  // transaction without the flags here noticing.
  mysql_options(mysql, MYSQL_OPT_RECONNECT, &off);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, target.charset.c_str());
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &target.connect_timeout);
  if (target.read_timeout > 0) mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &target.read_timeout);
  if (target.write_timeout > 0) mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &target.write_timeout);
  if (target.ssl) {
    // Key, certificate and CA are each optional; null leaves that one unset.
    mysql_ssl_set(mysql, target.ssl_key ? target.ssl_key->c_str() : nullptr,
                  target.ssl_cert ? target.ssl_cert->c_str() : nullptr, target.ssl_ca ? target.ssl_ca->c_str() : nullptr,
                  nullptr, nullptr);
    // Makes the connection fail when the server offers no TLS, instead of going on unencrypted.
    mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, target.ssl_check_hostname ? &on : &off);
  }
  // Affected rows count the rows matched, changed or not, as callers test for existence by them.
  const unsigned long flags = CLIENT_FOUND_ROWS;
  // Exactly one of host and socket path is given; the other is null.
  if (nonblocking::real_connect(mysql, connection->native_->watch, target.socket.empty() ? target.host.c_str() : nullptr, target.username.c_str(),
                         target.password.c_str(), target.database ? target.database->c_str() : nullptr, target.port,
                         target.socket.empty() ? nullptr : target.socket.c_str(), flags) == nullptr) {
    throw DatabaseError(mysql_errno(mysql), mysql_error(mysql), mysql_sqlstate(mysql));
  }
  connection->apply_settings();
  // Keeps the smaller of the time-outs that are set: read 30 and write 10 give 10, read 30 and
  // write 0 give 30. `run` uses it to recognise a time-out.
  for (const unsigned timeout : {target.read_timeout, target.write_timeout}) {
    if (timeout > 0 && (connection->io_timeout_ == 0 || timeout < connection->io_timeout_)) connection->io_timeout_ = timeout;
  }
  connection->opened_at_ = connection->last_used_ = std::chrono::steady_clock::now();
  return connection;
}

// Always throws, with the connection's last error, so call it before another library call replaces
// that error. A server error such as a duplicate key leaves the connection usable; a lost
// connection or a client error marks it broken.
void PooledConnection::fail() {
  const unsigned code = mysql_errno(native_->mysql);
  // A failed call without an error code leaves the connection's state unknown, so it is not used
  // again.
  if (code == 0) {
    broken_ = true;
    throw DatabaseError(kUnknownClientError, "The database client failed without telling why");
  }
  if (classify_failure(code, mysql_error(native_->mysql)) == FailureKind::lost_connection ||
      classify_failure(code, mysql_error(native_->mysql)) == FailureKind::server_gone_away ||
      is_client_error(code)) {
    broken_ = true;
  }
  throw DatabaseError(code, mysql_error(native_->mysql), mysql_sqlstate(native_->mysql));
}

// Needs a session outside any transaction, as after connecting or a reset; the flags are then
// cleared to match the autocommit = 1 that the statement sets.
void PooledConnection::apply_settings() {
  if (nonblocking::real_query(native_->mysql, native_->watch, kSessionSettingsSql) != 0) fail();
  settings_changed_ = false;
  in_transaction_ = false;
  autocommit_off_ = false;
}

// Reads the answer of the statement sent by `send_deferred`, if one is pending. The protocol
// answers in order, so a command sent without this would meet the wrong answer. A failure of the
// earlier statement therefore surfaces here, in the next call.
void PooledConnection::finish_deferred() {
  if (!deferred_) return;
  // Cleared before reading, so that a failure is not followed by a second read, for instance in
  // the destructor.
  deferred_ = false;
  if (nonblocking::read_query_result(native_->mysql, native_->watch) != 0) {
    // The state the statement was to set is unknown now: the connection goes.
    broken_ = true;
    fail();
  }
}

// Turns autocommit off instead of sending START TRANSACTION; the server opens the transaction with
// the next statement that needs one. A repeated call does nothing.
void PooledConnection::begin_transaction() {
  if (in_transaction_) return;
  // Still off since the last COMMIT or ROLLBACK: no switch at all.
  if (!autocommit_off_) send_deferred("SET autocommit = 0");
  // From here the switched-off autocommit belongs to the transaction, so `run_statement` must not
  // switch it back on.
  autocommit_off_ = false;
  in_transaction_ = true;
}

// Ends the transaction without a COMMIT of its own: on the server, turning autocommit on commits
// what is open. Outside a transaction it does nothing.
void PooledConnection::leave_transaction() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  switch_autocommit_on();
}

void PooledConnection::switch_autocommit_on() {
  autocommit_off_ = false;
  try {
    send_deferred("SET autocommit = 1");
  } catch (const DatabaseError&) {
    // The transaction has ended all the same; a connection that cannot take the switch goes.
    broken_ = true;
  }
}

// The server still has autocommit off although no transaction is running. If `begin_transaction`
// comes next, it needs no switch; a statement outside a transaction turns autocommit on first. A
// run of transactions thus saves two switches between each pair.
void PooledConnection::end_transaction_leaving_autocommit_off() {
  in_transaction_ = false;
  autocommit_off_ = true;
}

// If COMMIT fails, `run_text` throws and `in_transaction_` stays set.
void PooledConnection::commit() {
  run_text("COMMIT");
  end_transaction_leaving_autocommit_off();
}

void PooledConnection::rollback() {
  run_text("ROLLBACK");
  end_transaction_leaving_autocommit_off();
}

void PooledConnection::end_read_only_transaction() { leave_transaction(); }

// Sends without waiting, which saves a round trip: the answer is read just before the next
// command. At most one answer is pending, as the previous one is read first. Only for statements
// without a result set, since `finish_deferred` fetches no rows.
void PooledConnection::send_deferred(std::string_view sql) {
  finish_deferred();
  if (nonblocking::send_query(native_->mysql, native_->watch, sql) != 0) fail();
  deferred_ = true;
  touch();
}

// Checks in three steps by idle time. With the pool's 500 ms and 5 s, a connection idle for 200 ms
// is accepted at once, one idle for 2 s is pinged only if its socket has something to read, and
// one idle for 10 s is always pinged. False means that the connection should be replaced.
bool PooledConnection::check_alive(std::chrono::steady_clock::duration trust_within,
                                   std::chrono::steady_clock::duration ping_after) {
  if (broken_) return false;
  try {
    // Without this the pending answer itself would make the socket readable and look like a close.
    finish_deferred();
  } catch (const DatabaseError&) {
    return false;
  }
  // Answered moments ago: checking again would cost more than the rare failure, which the
  // statement's retry meets.
  const auto idle = std::chrono::steady_clock::now() - last_used_;
  if (idle < trust_within) return true;
  // Nothing is expected from the server now: anything readable is most likely its close or an
  // error packet sent before closing (time-out, kill, shutdown); the ping then tells for sure.
  pollfd fd{};
  fd.fd = static_cast<int>(mysql_get_socket(native_->mysql));
  fd.events = POLLIN;
  if (fd.fd < 0) {
    broken_ = true;
    return false;
  }
  // A time-out of 0 makes poll return at once. Any non-zero result counts, including a hang-up or
  // poll's own error, and the ping then decides.
  const bool readable = ::poll(&fd, 1, 0) != 0;
  if (readable || idle > ping_after) {
    if (nonblocking::ping(native_->mysql, native_->watch) != 0) {
      broken_ = true;
      return false;
    }
  }
  return true;
}

// Costs nothing unless a SET ran since the last restore. Otherwise the session is reset and set up
// as after connecting; an exception means that it could not be, and the pool's checkout replaces
// the connection.
void PooledConnection::restore_settings_if_changed() {
  if (!settings_changed_) return;
  finish_deferred();
  // The reset drops the server's prepared statements as well: ours go first.
  native_->forget_all();
  if (nonblocking::reset_connection(native_->mysql, native_->watch) != 0) fail();
  apply_settings();
}

std::uint64_t PooledConnection::thread_id() const { return mysql_thread_id(native_->mysql); }

// Runs a statement whose rows and counts do not matter. The autocommit switch comes first because
// it leaves a deferred answer, which the next line reads.
void PooledConnection::run_text(std::string_view sql) {
  if (autocommit_off_) switch_autocommit_on();
  finish_deferred();
  if (nonblocking::real_query(native_->mysql, native_->watch, sql) != 0) fail();
  // Even an unwanted result must be fetched and freed, or the next command would be out of step;
  // statements without one give null.
  if (MYSQL_RES* result = nonblocking::store_result(native_->mysql, native_->watch)) nonblocking::free_result(native_->mysql, native_->watch, result);
  touch();
}

std::string PooledConnection::quote_string(std::string_view text) const {
  // Room for every byte doubled, two quotes and the terminating zero the library writes. For
  // "it's" that is 11 bytes: the escaped text takes 5, the result 7, and the closing quote at
  // index 6 replaces the zero.
  std::string out(text.size() * 2 + 3, '\0');
  // The client library doubles quotes instead of escaping them with a backslash when the server
  // runs with NO_BACKSLASH_ESCAPES.
  const unsigned long length =
      mysql_real_escape_string(native_->mysql, out.data() + 1, text.data(), static_cast<unsigned long>(text.size()));
  out[0] = '\'';
  out.resize(length + 2);
  out[length + 1] = '\'';
  return out;
}

namespace {

// Rows handed to a callback share one map: the keys (the columns) stay and only the values are
// replaced, which spares a map and a copy of every column name per row. Kept rows (no callback)
// each take a map of their own. False: `map` is empty, reserved for the row's columns.
bool reuse_row_map(Map& map, const RowCallback* on_row, std::size_t count) {
  // The first row finds an empty map and takes the other path, which adds the keys.
  if (on_row != nullptr && map.size() == count && count > 0) return true;
  map.clear();
  map.reserve(count);
  return false;
}

}  // namespace

// Runs the statement and rewords an error that was really a time-out. With `io_timeout_` 10, a
// connection lost after 3 s is rethrown as it is, while one lost after 12 s gets the time-out text
// with the original code and state.
ExecuteResult PooledConnection::run(const BoundStatement& statement, const RowCallback* on_row, bool* rows_delivered) {
  const auto started = std::chrono::steady_clock::now();
  try {
    return run_statement(statement, on_row, rows_delivered);
  } catch (const DatabaseError& error) {
    // The client library reports a time-out as a lost connection, which would be retried: a
    // statement that waited that long would only wait again.
    if (!broken_ || io_timeout_ == 0 || std::chrono::steady_clock::now() - started < std::chrono::seconds(io_timeout_)) {
      throw;
    }
    throw DatabaseError(error.code(), fmt::format("{}{} s ({})", kTimedOutText, io_timeout_, error.message()),
                        error.sqlstate());
  }
}

ExecuteResult PooledConnection::run_statement(const BoundStatement& statement, const RowCallback* on_row,
                                              bool* rows_delivered) {
  // A statement outside a transaction runs on its own, in autocommit mode.
  if (autocommit_off_) switch_autocommit_on();
  // Comes after the switch, whose own answer it then reads as well.
  finish_deferred();
  ExecuteResult result;
  if (!statement.prepared) {
    // The flags are set before the statement runs, so they also hold if it fails halfway or its
    // outcome is never known.
    const std::string word = first_keyword(statement.sql);
    if (word == "SET") {
      settings_changed_ = true;
    } else if (!keeps_connection_state(word)) {
      tainted_ = true;
    }
    if (nonblocking::real_query(native_->mysql, native_->watch, statement.sql) != 0) fail();
    // With a callback the rows stay on the wire and are read one at a time, which keeps memory
    // small; without one they are all buffered first.
    MYSQL_RES* res = on_row != nullptr ? mysql_use_result(native_->mysql) : nonblocking::store_result(native_->mysql, native_->watch);
    if (res == nullptr) {
      // A non-zero field count means that rows were expected but could not be read; zero means a
      // statement without rows, such as an UPDATE.
      if (mysql_field_count(native_->mysql) != 0) fail();
      result.affected_rows = mysql_affected_rows(native_->mysql);
      result.insert_id = mysql_insert_id(native_->mysql);
      touch();
      return result;
    }
    struct FreeRows {
      MYSQL* mysql;
      kelm::async::SocketWatch& watch;
      MYSQL_RES* rows;
      ~FreeRows() { nonblocking::free_result(mysql, watch, rows); }
    } guard{native_->mysql, native_->watch, res};
    const unsigned count = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    result.columns.reserve(count);
    for (unsigned i = 0; i < count; ++i) result.columns.emplace_back(fields[i].name, fields[i].name_length);
    Map map;
    while (MYSQL_ROW row = nonblocking::fetch_row(native_->mysql, native_->watch, res)) {
      // Valid for the current row only, and needed because a value may contain zero bytes.
      const unsigned long* lengths = mysql_fetch_lengths(res);
      if (reuse_row_map(map, on_row, count)) {
        // By position, which fits because the first row added its keys in column order.
        for (unsigned i = 0; i < count; ++i) map.entries()[i].second = text_value(fields[i], row[i], lengths[i]);
      } else {
        for (unsigned i = 0; i < count; ++i) map.append_unique(result.columns[i], text_value(fields[i], row[i], lengths[i]));
      }
      // Rows left unread are dropped by `guard`.
      kelm::async::check_fiber_share();
      if (on_row != nullptr) {
        // Set before the callback runs, so the caller knows that a row was handed out even if the
        // callback throws.
        if (rows_delivered != nullptr) *rows_delivered = true;
        (*on_row)(map);
      } else {
        result.rows.push_back(std::move(map));
      }
    }
    // `fetch_row` returns null at the end and on an error alike; only the error code tells whether
    // the rows are complete.
    if (mysql_errno(native_->mysql) != 0) fail();
    result.affected_rows = mysql_affected_rows(native_->mysql);
    touch();
    return result;
  }

  CachedStatement* cached = nullptr;
  try {
    // The entry now stands at the front of the cache and nothing else is prepared during this run,
    // so the pointer is not evicted under it.
    cached = &native_->prepare(statement.sql);
  } catch (const DatabaseError& error) {
    if (is_client_error(error.code())) broken_ = true;
    throw;
  }
  MYSQL_STMT* stmt = cached->stmt;
  bind_params(stmt, statement, cached->param_binds, cached->param_slots);
  auto fail_statement = [&]() {
    // Taken before `forget`, which closes the statement that the error is read from.
    DatabaseError error = statement_error(stmt, native_->mysql);
    if (is_client_error(error.code())) broken_ = true;
    // A statement the server no longer knows, or one left in an unknown state, is prepared anew.
    if (is_client_error(error.code()) || error.code() == kUnknownStatementHandler) native_->forget(statement.sql);
    throw error;
  };
  if (nonblocking::stmt_execute(native_->mysql, native_->watch, stmt) != 0) fail_statement();
  if (!cached->has_result) {
    result.affected_rows = mysql_stmt_affected_rows(stmt);
    result.insert_id = mysql_stmt_insert_id(stmt);
    touch();
    return result;
  }
  result.columns.reserve(cached->columns.size());
  // Copied, not moved: the cached names are needed again by the rows below and by later runs.
  for (auto& column : cached->columns) result.columns.push_back(column.name);
  if (mysql_stmt_bind_result(stmt, cached->result_binds.data()) != 0) fail_statement();
  // Without a callback all rows are brought to the client first; with one they are fetched singly
  // from the server.
  if (on_row == nullptr && nonblocking::stmt_store_result(native_->mysql, native_->watch, stmt) != 0) fail_statement();
  struct FreeResult {
    MYSQL* mysql;
    kelm::async::SocketWatch& watch;
    MYSQL_STMT* stmt;
    ~FreeResult() { nonblocking::stmt_free_result(mysql, watch, stmt); }
  } free_result{native_->mysql, native_->watch, stmt};
  const std::size_t count = cached->columns.size();
  Map map;
  while (true) {
    const int rc = nonblocking::stmt_fetch(native_->mysql, native_->watch, stmt);
    if (rc == MYSQL_NO_DATA) break;
    // Besides 0, MYSQL_DATA_TRUNCATED also goes on as a good row: `column_value` fetches the
    // values that were cut.
    if (rc == 1) fail_statement();
    if (reuse_row_map(map, on_row, count)) {
      for (unsigned i = 0; i < count; ++i) map.entries()[i].second = column_value(stmt, native_->mysql, *cached, i);
    } else {
      for (unsigned i = 0; i < count; ++i) map.append_unique(cached->columns[i].name, column_value(stmt, native_->mysql, *cached, i));
    }
    if (on_row != nullptr) {
      if (rows_delivered != nullptr) *rows_delivered = true;
      try {
        kelm::async::check_fiber_share();
        (*on_row)(map);
      } catch (...) {
        // Rows left unread would block the connection: read and drop them.
        while (nonblocking::stmt_fetch(native_->mysql, native_->watch, stmt) == 0) {
        }
        throw;
      }
    } else {
      kelm::async::check_fiber_share();
      // Leaves `map` moved from; `reuse_row_map` clears it and reserves anew for the next row.
      result.rows.push_back(std::move(map));
    }
  }
  result.affected_rows = mysql_stmt_affected_rows(stmt);
  touch();
  return result;
}

}  // namespace vozarerid::backend::mysql
