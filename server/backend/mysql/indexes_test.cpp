/*
 * Checks the index and foreign key operations against a real scratch database and the constructor
 * of KelmForeignKey without one. The database tests build small tables, call the operation in one
 * session and read the outcome back through information_schema. A flag set by the clean-up
 * function shows whether a key was really created or an existing one kept.
 */
#include "server/backend/mysql/indexes.hpp"

#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "server/backend/mysql/test_support.hpp"

namespace vozarerid::backend::mysql {
namespace {

using testing::ScratchDatabase;
using Columns = std::vector<std::string>;

class IndexesTest : public ScratchDatabase {
 protected:
  // Runs statements in a session of their own.
  void run(std::initializer_list<std::string> statements) {
    // The session lasts for one call, so statements run here are finished before the tested
    // operation opens its own session.
    auto scope = mysql().session();
    for (const auto& sql : statements) scope->execute(sql);
  }
  IndexMap indexes(const std::string& table) {
    auto scope = mysql().session();
    return get_indexes(scope.session(), database(), table);
  }
};

TEST_F(IndexesTest, CreateIndexBringsTheWantedForm) {
  // In the first case u on (a, b) is wrong because it is not the primary key, and PRIMARY on (c)
  // is wrong because it holds the wanted name; both go and one new primary key remains. The kept
  // index of the second case is the only one for which the clean-up must not run.
  const struct {
    const char* name;
    std::vector<std::string> setup;
    const char* index;
    Columns columns;
    bool unique;
    IndexMap expected;
    bool cleanup_runs;
  } cases[] = {
      {"primary key replaces a unique index and another primary key",
       {"CREATE TABLE `X` (`a` int NOT NULL, `b` int NOT NULL, `c` int NOT NULL, PRIMARY KEY (`c`), "
        "UNIQUE KEY `u` (`a`, `b`))"},
       "PRIMARY", {"a", "b"}, false, IndexMap{{"PRIMARY", {"a", "b"}}}, true},
      {"an index of another name with the same columns is kept",
       {"CREATE TABLE `X` (`a` int, `b` int, KEY `other` (`a`, `b`))"},
       "wanted", {"a", "b"}, false, IndexMap{{"other", {"a", "b"}}}, false},
      {"the columns in another order are replaced",
       {"CREATE TABLE `X` (`a` int, `b` int, KEY `reversed` (`b`, `a`))"},
       "wanted", {"a", "b"}, false, IndexMap{{"wanted", {"a", "b"}}}, true},
      {"the wanted name on other columns is replaced, others stay",
       {"CREATE TABLE `X` (`a` int, `b` int, KEY `wanted` (`b`), KEY `single` (`a`))"},
       "wanted", {"a", "b"}, true, IndexMap{{"single", {"a"}}, {"wanted", {"a", "b"}}}, true},
      {"a missing index is created",
       {"CREATE TABLE `X` (`a` int, `b` int)"},
       "wanted", {"b"}, false, IndexMap{{"wanted", {"b"}}}, true},
  };
  for (const auto& c : cases) {
    // Every case reuses the table name X, so the previous case's table has to go first.
    run({"DROP TABLE IF EXISTS `X`"});
    {
      auto scope = mysql().session();
      for (const auto& sql : c.setup) scope->execute(sql);
    }
    bool cleanup_ran = false;
    {
      auto scope = mysql().session();
      create_index(scope.session(), database(), "X", c.index, c.columns, c.unique,
                   [&](Session&) { cleanup_ran = true; });
    }
    EXPECT_EQ(indexes("X"), c.expected) << c.name;
    EXPECT_EQ(cleanup_ran, c.cleanup_runs) << c.name;
  }
  // The last case leaves X with a plain index named wanted, since it asked for unique = false.
  // NON_UNIQUE must therefore be 1.
  auto scope = mysql().session();
  const auto unique = scope->query_one(
      "SELECT `NON_UNIQUE` FROM `information_schema`.`STATISTICS` WHERE `TABLE_SCHEMA` = :db AND `TABLE_NAME` = 'X' "
      "AND `INDEX_NAME` = 'wanted'",
      {{"db", database()}});
  ASSERT_TRUE(unique);
  EXPECT_EQ(unique->at("NON_UNIQUE"), kelm::types::Value(1));
}

TEST_F(IndexesTest, RemoveIndexByNameOrColumnSet) {
  run({"CREATE TABLE `X` (`a` int, `b` int, `c` int, KEY `ab` (`a`, `b`), KEY `abc` (`a`, `b`, `c`), KEY `named` (`c`))"});
  {
    auto scope = mysql().session();
    // The fields (b, a) match ab regardless of order, but not abc, which has one column more.
    remove_index(scope.session(), database(), "X", std::nullopt, Columns{"b", "a"});
    // Here the name alone selects the index; its column c also occurs in abc, which stays.
    remove_index(scope.session(), database(), "X", std::string("named"));
  }
  EXPECT_EQ(indexes("X"), (IndexMap{{"abc", {"a", "b", "c"}}}));
}

TEST_F(IndexesTest, ForeignKeysAreKeptOrReplaced) {
  // The delete rule starts as RESTRICT so that a request with the default CASCADE rules differs
  // from it in exactly that rule.
  run({"CREATE TABLE `P` (`a` int NOT NULL, `b` int NOT NULL, PRIMARY KEY (`a`, `b`))",
       "CREATE TABLE `C` (`id` int, `a` int, `b` int, "
       "FOREIGN KEY (`a`, `b`) REFERENCES `P` (`a`, `b`) ON UPDATE CASCADE ON DELETE RESTRICT)"});
  bool cleanup_ran = false;
  {
    auto scope = mysql().session();
    const auto keys = get_foreign_keys(scope.session(), database(), "C");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].ref_table, "P");
    EXPECT_EQ(keys[0].f_keys, (Columns{"a", "b"}));
    EXPECT_EQ(keys[0].delete_rule, "RESTRICT");
    EXPECT_TRUE(keys[0].name);
    // The lower-case names c and p are upper-cased by the constructor and so find the existing key
    // from C to P. The columns match but the delete rule does not, so the key is replaced and the
    // clean-up runs.
    create_foreign_key(scope.session(), database(), KelmForeignKey("c", "p", {"a", "b"}),
                       [&](Session&) { cleanup_ran = true; });
  }
  EXPECT_TRUE(cleanup_ran);
  std::string name;
  {
    auto scope = mysql().session();
    const auto keys = get_foreign_keys(scope.session(), database(), "C");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].update_rule, "CASCADE");
    EXPECT_EQ(keys[0].delete_rule, "CASCADE");
    // The server chooses the constraint name, so it is remembered to compare with the name after
    // the next call.
    name = *keys[0].name;
    cleanup_ran = false;
    // The same columns in another order with the same rules: nothing happens.
    create_foreign_key(scope.session(), database(), KelmForeignKey("C", "P", {"b", "a"}),
                       [&](Session&) { cleanup_ran = true; });
  }
  EXPECT_FALSE(cleanup_ran);
  auto scope = mysql().session();
  const auto keys = get_foreign_keys(scope.session(), database(), "C");
  ASSERT_EQ(keys.size(), 1u);
  // The constraint is still there under the name seen before, together with the flag showing that
  // it was kept.
  EXPECT_EQ(*keys[0].name, name);
  remove_foreign_key(scope.session(), keys[0]);
  EXPECT_TRUE(get_foreign_keys(scope.session(), database(), "C").empty());
}

// Needs no database: table names are upper-cased, column names keep their case, and a bad rule
// throws from the constructor.
TEST(KelmForeignKeyTest, ChecksRulesAndUpperCasesTables) {
  const KelmForeignKey key("product_on_depot", "host", {"depotId"}, {"hostId"});
  EXPECT_EQ(key.table, "PRODUCT_ON_DEPOT");
  EXPECT_EQ(key.ref_table, "HOST");
  try {
    KelmForeignKey("a", "b", {}, {}, "CASCADE", "DROP");
    // Reached only when the constructor accepts the rule, which would otherwise pass unnoticed.
    ADD_FAILURE();
  } catch (const kelm::exceptions::ValueError& error) {
    EXPECT_STREQ(error.what(), "delete_rule is not a valid delete rule.");
  }
  // Rules are compared exactly, so the lower-case spelling is refused.
  EXPECT_THROW(KelmForeignKey("a", "b", {}, {}, "cascade"), kelm::exceptions::ValueError);
}

}  // namespace
}  // namespace vozarerid::backend::mysql
