#pragma once
// Statements are written with named parameters (":name") and run with their values bound, never
// spliced into the text. `bind_statement` turns the text into the server's "?" form and lists the
// values in placeholder order; a list value bound to a parameter that follows IN becomes a
// parenthesised list of placeholders, one per element ("id IN :ids" -> "id IN (?, ?)"), and an
// empty list becomes a sub-query without rows, so that IN matches nothing and NOT IN everything.
//
// Quoted texts, quoted identifiers and comments are never searched for parameters; "::" and a
// colon after a letter or digit are no parameter either. The parse of each distinct text is
// cached for the process.
//
// Identifiers (table, column, index and database names) cannot be bound: they come from the
// schema constants or the table map, are checked with `is_plain_identifier` where they come from
// a file, and are written with `quote_identifier`.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"

namespace vozarerid::backend::mysql {

// How a statement runs: DML and queries as server-side prepared statements, everything else
// (DDL, LOCK/UNLOCK, SET, SHOW, KILL, transactions) over the text protocol.
enum class StatementKind { query, write, other };

struct BoundStatement {
  // The text with "?" placeholders.
  std::string sql;
  // One value per placeholder, pointing into the parameter map given to `bind_statement`.
  std::vector<const kelm::types::Value*> values;
  StatementKind kind = StatementKind::other;
  // The statement has parameters or is a query or write: it runs as a prepared statement.
  bool prepared = false;
  // Some placeholder list came from a list value: the text depends on the list's length.
  bool expanded = false;
  // A query that takes row locks (FOR UPDATE, FOR SHARE, LOCK IN SHARE MODE): the locks last
  // until the end of its transaction, so it cannot run on its own.
  bool locking = false;
  // The indexes in `values` of those bound to secret columns (kelm::logging::is_secret_name), which
  // the statement log masks; filled by the builders of statements in this form.
  std::vector<std::size_t> secret_values = {};
};

// The most values one prepared statement binds (the server refuses more placeholders).
inline constexpr std::size_t kMaxBoundValues = 65535;

// Throws kelm::exceptions::ValueError "A value is required for bind parameter '<name>'" for a
// parameter missing from `params`, "List value of bind parameter '<name>' is only allowed after
// IN" for a list elsewhere, and "Too many values in one statement: <n>, at most 65535" when the
// lists make more than kMaxBoundValues placeholders. Parameters not used by the text are ignored.
BoundStatement bind_statement(std::string_view sql, const kelm::types::Map& params);

// The first word of a statement (after blanks, opening parentheses and comments), upper-cased.
std::string first_keyword(std::string_view sql);
// The kind of a statement from its first keyword.
StatementKind statement_kind(std::string_view sql);
// Whether a statement's text (outside quotes and comments) asks for row locks: FOR UPDATE,
// FOR SHARE or LOCK IN SHARE MODE.
bool takes_row_locks(std::string_view sql);

// A name of letters, digits and "_" only (at most 64 characters): safe in any SQL position.
bool is_plain_identifier(std::string_view name);
// The name in backquotes, a backquote inside doubled. Throws ValueError for an empty name or one
// holding a NUL character.
std::string quote_identifier(std::string_view name);

}  // namespace vozarerid::backend::mysql
