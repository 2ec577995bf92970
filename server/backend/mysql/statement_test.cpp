/*
 * Runs the statement functions on short texts without a database and compares the results with
 * tables of expected values. Parameters, kinds and lock detection are all checked through
 * `bind_statement`, so parsing and binding are exercised together, while the identifier functions
 * are called directly.
 */
#include "server/backend/mysql/statement.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"

namespace vozarerid::backend::mysql {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

TEST(StatementTest, NamedParametersBecomePlaceholders) {
  // One map serves all the cases, so each also shows that entries the text does not name are left
  // out of the values.
  const Map params{{"id", "h1"},         {"ids", List{"a", "b", "c"}}, {"none", List{}},
                   {"type", "KelmClient"}, {"n", 5},                    {"unused", 1}};
  // A name used twice yields two question marks and two values. The lower-case "in" followed by a
  // line break still allows a list. In the case with the escaped quote, only ":n" lies outside
  // quotes and comments, so 5 is its single value.
  const struct {
    const char* sql;
    const char* expected;
    std::vector<Value> values;
  } cases[] = {
      {"SELECT * FROM `HOST` WHERE `hostId` = :id", "SELECT * FROM `HOST` WHERE `hostId` = ?", {"h1"}},
      {"SELECT 1 WHERE a = :id AND b = :id", "SELECT 1 WHERE a = ? AND b = ?", {"h1", "h1"}},
      {"SELECT 1 WHERE x IN :ids AND t = :type", "SELECT 1 WHERE x IN (?, ?, ?) AND t = ?", {"a", "b", "c", "KelmClient"}},
      {"SELECT 1 WHERE x in\n  :ids", "SELECT 1 WHERE x in\n  (?, ?, ?)", {"a", "b", "c"}},
      {"SELECT 1 WHERE x NOT IN :none", "SELECT 1 WHERE x NOT IN (SELECT 1 FROM DUAL WHERE 1 = 0)", {}},
      {"SELECT ':id', \":id\", `:id`, 'it''s :id' FROM t", "SELECT ':id', \":id\", `:id`, 'it''s :id' FROM t", {}},
      {"SELECT 'a\\':id' -- :id\n, :n # :id\n/* :id */", "SELECT 'a\\':id' -- :id\n, ? # :id\n/* :id */", {5}},
      {"SELECT CAST(x AS CHAR)::text, a:id, '10:30'", "SELECT CAST(x AS CHAR)::text, a:id, '10:30'", {}},
  };
  for (const auto& c : cases) {
    const BoundStatement bound = bind_statement(c.sql, params);
    EXPECT_EQ(bound.sql, c.expected) << c.sql;
    std::vector<Value> values;
    // The bound values are pointers into `params`; they are copied out so that the comparison is
    // by content.
    for (const Value* v : bound.values) values.push_back(*v);
    EXPECT_EQ(values, c.values) << c.sql;
  }
}

// The last case stays within the limit with either list alone and fails on the sum: 65535 values
// from "many" and 1 from "list" make 65536.
TEST(StatementTest, RefusesMissingParametersAndListsOutsideIn) {
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELECT :missing", "A value is required for bind parameter 'missing'"},
      {"UPDATE t SET a = :list", "List value of bind parameter 'list' is only allowed after IN"},
      // The server takes no more placeholders than that in one statement.
      {"SELECT a FROM t WHERE a IN :many AND b IN :list", "Too many values in one statement: 65536, at most 65535"},
  };
  for (const auto& c : cases) {
    try {
      bind_statement(c.sql, Map{{"list", List{1}}, {"many", List(kMaxBoundValues, Value(1))}});
      // Reached only if no exception was thrown; without it a text that is wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << c.sql;
    } catch (const kelm::exceptions::ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // Exactly the limit must still be accepted, which fixes the comparison as "more than" and not
  // "at least".
  EXPECT_EQ(bind_statement("SELECT a FROM t WHERE a IN :many", Map{{"many", List(kMaxBoundValues, Value(1))}}).values.size(),
            kMaxBoundValues);
}

// Blanks, an opening parenthesis and a comment before the keyword must not change the kind, nor
// must lower case. The two statements without parameters that are neither query nor write stay
// unprepared.
TEST(StatementTest, KindDecidesHowAStatementRuns) {
  const struct {
    const char* sql;
    StatementKind kind;
    bool prepared;
  } cases[] = {
      {"  select 1", StatementKind::query, true},
      {"(SELECT 1) UNION (SELECT 2)", StatementKind::query, true},
      {"/* c */ INSERT INTO t VALUES (1)", StatementKind::write, true},
      {"delete from t", StatementKind::write, true},
      {"CREATE TABLE t (a int)", StatementKind::other, false},
      {"LOCK TABLES `t` WRITE", StatementKind::other, false},
      {"KILL :id", StatementKind::other, true},
  };
  for (const auto& c : cases) {
    const BoundStatement bound = bind_statement(c.sql, Map{{"id", 1}});
    EXPECT_EQ(bound.kind, c.kind) << c.sql;
    EXPECT_EQ(bound.prepared, c.prepared) << c.sql;
  }
}

// Only queries that lock rows need a transaction around them; a phrase in a text or name is none.
TEST(StatementTest, LockingQueriesAreRecognised) {
  // A comment between FOR and UPDATE does not break the phrase, but a commented-out phrase does
  // not count. GET_LOCK is one word because the underscore belongs to it. The INSERT is false
  // because of its kind, although its text contains the phrase.
  const struct {
    const char* sql;
    bool locking;
  } cases[] = {
      {"SELECT * FROM t WHERE a = 1 FOR UPDATE", true},
      {"select * from t for\n  update skip locked", true},
      {"SELECT a FROM t LOCK IN SHARE MODE", true},
      {"SELECT a FROM t FOR SHARE", true},
      {"SELECT a FROM t FOR /* rows */ UPDATE", true},
      {"SELECT 'for update' FROM t", false},
      {"SELECT `for` FROM t WHERE `update` = 1", false},
      {"SELECT a FROM t -- FOR UPDATE", false},
      {"SELECT a FROM t WHERE b = 'x' AND c = :id", false},
      {"SELECT GET_LOCK(:id, 1)", false},
      {"INSERT INTO t SELECT a FROM u FOR UPDATE", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bind_statement(c.sql, Map{{"id", 1}}).locking, c.locking) << c.sql;
  }
}

TEST(StatementTest, IdentifiersAreQuotedOrChecked) {
  EXPECT_EQ(quote_identifier("HOST"), "`HOST`");
  EXPECT_EQ(quote_identifier("we`ird"), "`we``ird`");
  EXPECT_THROW(quote_identifier(""), kelm::exceptions::ValueError);
  EXPECT_TRUE(is_plain_identifier("HARDWARE_CONFIG_PCI_DEVICE"));
  EXPECT_FALSE(is_plain_identifier("a b"));
  EXPECT_FALSE(is_plain_identifier("x`; DROP TABLE y"));
  // One character above the limit of 64, made of letters alone so that only the length can cause
  // the refusal.
  EXPECT_FALSE(is_plain_identifier(std::string(65, 'a')));
}

}  // namespace
}  // namespace vozarerid::backend::mysql
