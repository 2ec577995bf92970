/*
 * Checks how access entries, filters and objects turn into SQL, first on text and then against a
 * real server. The first tests hand a small fixed table map to the builders and compare
 * statements, parameters and error texts, so they need no database. The later ones run on a
 * scratch database whose set-up stores three hosts and one product row for each of two clients,
 * and they count on exactly those rows. One entry bound to the first client plays the "self"-only
 * caller in both halves. Several database tests build the same result in two ways, such as row by
 * row and in a batch, and demand equal rows.
 */
#include "server/backend/mysql/queries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "common/exceptions/errors.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/select_cache.hpp"
#include "server/backend/mysql/test_support.hpp"

namespace vozarerid::backend::mysql::query {
namespace {

using acl::AceType;
using acl::RPCACE;
using kelm::objects::get_object_type;
using kelm::objects::make_object;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a table description that carries field names and nothing else, so the builders under test
// can rely on no more than those. `mysql::ColumnInfo` must be qualified: inside this namespace the
// plain name means the query column of queries.hpp. The loop variable hides the parameter `name`,
// which has been moved from by then.
TableInfo table(std::string name, std::vector<std::string> columns) {
  TableInfo info;
  info.name = std::move(name);
  for (auto& name : columns) {
    mysql::ColumnInfo column;
    column.field = std::move(name);
    info.columns.push_back(std::move(column));
  }
  return info;
}

// A few tables as the server lists them.
const TableMap& fixture_tables() {
  // Built once on first use and shared by the tests, hence const; a test that needs another table
  // copies the map first, as the one expecting "No where" does.
  static const TableMap tables = [] {
    TableMap map;
    // The elements of a braced list are const, so the loop takes each table by value; a reference
    // could not be moved from below.
    for (TableInfo info : {
             table("HOST", {"hostId", "type", "description", "hardwareAddress", "ipAddress", "kelmHostKey",
                            "systemUUID"}),
             table("PRODUCT_ON_CLIENT", {"productId", "clientId", "productType", "installationStatus",
                                         "actionRequest", "actionResult"}),
             table("CONFIG_STATE", {"configId", "objectId", "values"}),
             table("LICENSE_POOL", {"licensePoolId", "type", "description"}),
         }) {
      map.emplace(info.name, std::move(info));
    }
    TableInfo device = table("HARDWARE_DEVICE_CHASSIS", {"hardware_id", "name"});
    // An empty name differs from having none: it marks rows shared by all hosts. A "self" entry
    // then reads this table without an IF around its columns, while on LICENSE_POOL the same entry
    // raises an error.
    device.client_id_column = "";
    map.emplace(device.name, std::move(device));
    return map;
  }();
  return tables;
}

// An entry for any method name, as its pattern is ".*". An empty `allowed` set admits all
// attributes but the denied ones, so `entry(AceType::all, std::nullopt, {}, {"kelmHostKey"})`
// hides one attribute, and `entry(AceType::all, std::nullopt, {"id"})` shows one.
RPCACE entry(AceType type, std::optional<std::string> id = std::nullopt, std::set<std::string, std::less<>> allowed = {},
             std::set<std::string, std::less<>> denied = {}) {
  return RPCACE{std::make_shared<const kelm::types::Pattern>(".*"), type, std::move(id), std::move(allowed),
                std::move(denied)};
}

// The id is the caller's host and is what `:self_client_id` gets bound to. It equals the first
// client stored by the database set-up, so under this entry alone one of the two product rows is
// the caller's own.
const RPCACE kSelf = entry(AceType::self, "client1.test.local");

// One filter with its entries and the expected result. A non-empty `error` turns the case into an
// expected failure, and `clause` and `params` are then not looked at.
struct WhereCase {
  std::string name;
  std::string table;
  Map filter;
  AceList ace;
  std::string clause;
  Map params;
  std::string error = {};
};

// Placeholders are numbered in the order the conditions are written, and the entries' row
// restriction comes after the filter: with `productId` filtered as `:p1`, the caller's own host
// list becomes `:p2`. `self_client_id` is bound as soon as a "self" entry is present, even if the
// clause stays empty, because the select expressions may refer to it.
TEST(GetWhere, BuildsConditionsAndParameters) {
  List eleven;
  // Each text ends in "*", which on its own would ask for LIKE. In a list this long the values are
  // bound unchanged to one IN, so "h0*" is compared as the literal text; the shorter lists in the
  // cases below become conditions joined by OR.
  for (int i = 0; i < 11; ++i) eleven.emplace_back("h" + std::to_string(i) + "*");
  // In the wildcard case the text 50%_x\* turns into 50\%\_x\\% as a pattern: percent sign,
  // underscore and backslash each get a backslash in front, and the final star becomes the one
  // active wildcard. Without the escapes the first two would match arbitrary characters.
  const std::vector<WhereCase> cases = {
      {"no filter", "HOST", {}, {}, "", {}},
      {"equality", "HOST", {{"id", "a.b.c"}}, {}, "WHERE (`HOST`.`hostId` = :p1)", {{"p1", "a.b.c"}}},
      {"wildcard escapes LIKE characters",
       "HOST",
       {{"description", "50%_x\\*"}},
       {},
       "WHERE (`HOST`.`description` LIKE :p1)",
       {{"p1", "50\\%\\_x\\\\%"}}},
      {"less and greater",
       "HOST",
       {{"description", List{"<2024-01-01 00:00:00", ">b"}}},
       {},
       "WHERE (`HOST`.`description` < :p1 OR `HOST`.`description` > :p2)",
       {{"p1", "2024-01-01 00:00:00"}, {"p2", "b"}}},
      {"boolean and null in a list",
       "HOST",
       {{"description", List{true, Value(), false}}},
       {},
       "WHERE (`HOST`.`description` = :p1 OR `HOST`.`description` IS NULL OR `HOST`.`description` = :p2)",
       {{"p1", 1}, {"p2", 0}}},
      {"eleven values become one IN list, literally",
       "HOST",
       {{"id", eleven}},
       {},
       "WHERE (`HOST`.`hostId` IN :p1)",
       {{"p1", eleven}}},
      {"null and empty list set no condition", "HOST", {{"id", Value()}, {"description", List{}}}, {}, "", {}},
      {"depot type also finds the configuration server",
       "HOST",
       {{"type", "KelmDepotserver"}},
       {},
       "WHERE (`HOST`.`type` = :p1 OR `HOST`.`type` = :p2)",
       {{"p1", "KelmDepotserver"}, {"p2", "KelmConfigserver"}}},
      {"several attributes joined by AND",
       "PRODUCT_ON_CLIENT",
       {{"productId", "p1"}, {"clientId", "c1"}},
       {},
       "WHERE (`PRODUCT_ON_CLIENT`.`productId` = :p1) AND (`PRODUCT_ON_CLIENT`.`clientId` = :p2)",
       {{"p1", "p1"}, {"p2", "c1"}}},
      {"self-only entries restrict rows",
       "PRODUCT_ON_CLIENT",
       {{"productId", "firefox"}},
       {kSelf},
       "WHERE (`PRODUCT_ON_CLIENT`.`productId` = :p1) AND (`PRODUCT_ON_CLIENT`.`clientId` IN :p2)",
       {{"p1", "firefox"}, {"p2", List{"client1.test.local"}}, {"self_client_id", "client1.test.local"}}},
      {"mixed entries keep all rows but bind the self id",
       "PRODUCT_ON_CLIENT",
       {},
       {kSelf, entry(AceType::kelm_client, std::nullopt, {"productId"})},
       "",
       {{"self_client_id", "client1.test.local"}}},
      {"unknown attribute",
       "LICENSE_POOL",
       {{"name", "x"}},
       {},
       "",
       {},
       "Invalid filter 'name'='x' used, possible attributes are: id, type, description"},
      {"type without column is ignored", "PRODUCT_ON_CLIENT", {{"type", "ProductOnClient"}}, {}, "", {}},
      {"denied attribute",
       "HOST",
       {{"kelmHostKey", "x"}},
       {entry(AceType::all, std::nullopt, {}, {"kelmHostKey"})},
       "",
       {},
       "No permission for attribute kelmHostKey"},
      {"attribute outside the allowed set",
       "HOST",
       {{"description", "x"}},
       {entry(AceType::all, std::nullopt, {"id"})},
       "",
       {},
       "No permission for attribute description"},
  };
  for (const WhereCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> names{c.table};
    // The columns are built without entries, so every attribute is readable here. A refusal in the
    // cases below therefore comes from the entries given to `get_where` and not from a column that
    // has no select expression.
    const ColumnMap columns = get_columns(fixture_tables(), names, {});
    if (!c.error.empty()) {
      try {
        (void)get_where(columns, c.ace, &c.filter);
        ADD_FAILURE() << "no error";
      } catch (const std::exception& error) {
        // A part of the message is enough, as the cases give just the stretch that matters.
        EXPECT_THAT(kelm::exceptions::error_text(error), HasSubstr(c.error));
      }
      continue;
    }
    const Where where = get_where(columns, c.ace, &c.filter);
    EXPECT_EQ(where.clause, c.clause);
    // The whole map is compared, so a parameter too many, such as a `self_client_id` bound without
    // a "self" entry, fails as well as one too few.
    EXPECT_EQ(where.params, c.params);
  }
}

// One read with the statement it must produce. As with the filter cases, a non-empty `error` means
// the builder has to throw and `sql` is ignored.
struct SelectCase {
  std::string name;
  std::string table;
  std::string type;
  ReturnType return_type;
  SelectOptions options;
  std::string sql;
  std::string error = {};
};

// The statements are compared as complete text, so the order of the columns is part of what is
// checked. Asking for `actionRequest` alone still reads `productId`, `clientId` and `productType`,
// since an object cannot be identified without them.
TEST(SelectQuery, ReadsOnlyWhatTheEntriesAdmit) {
  const std::string poc = "`PRODUCT_ON_CLIENT`.";
  // The start of a guarded column: the value is shown where the row belongs to the caller and is
  // NULL elsewhere. With a "self" entry alone the rows are restricted as well; once another entry
  // admits `productId` for all hosts, the WHERE disappears and these guards alone keep the other
  // hosts' values hidden.
  const std::string own = "IF(`PRODUCT_ON_CLIENT`.`clientId` = :self_client_id, ";
  // In the join case the first table, CONFIG_STATE, has no `type` column, so `type` is taken from
  // HOST. The grouping uses the ident columns of the first table, giving one row per config state
  // however many hosts are joined to it.
  const std::vector<SelectCase> cases = {
      {"plain",
       "LICENSE_POOL",
       "LicensePool",
       ReturnType::object,
       {},
       "SELECT `LICENSE_POOL`.`licensePoolId` AS `id`, `LICENSE_POOL`.`type` AS `type`, "
       "`LICENSE_POOL`.`description` AS `description` FROM `LICENSE_POOL`"},
      {"attribute list adds the ident, type always read",
       "HOST",
       "Host",
       ReturnType::object,
       {.attributes = std::vector<std::string>{"description"}},
       "SELECT `HOST`.`hostId` AS `id`, `HOST`.`type` AS `type`, `HOST`.`description` AS `description` FROM `HOST`"},
      {"ident return type",
       "PRODUCT_ON_CLIENT",
       "ProductOnClient",
       ReturnType::ident,
       {},
       "SELECT " + poc + "`productId` AS `productId`, " + poc + "`clientId` AS `clientId`, " + poc +
           "`productType` AS `productType` FROM `PRODUCT_ON_CLIENT`"},
      {"self only: own rows, values shown only there",
       "PRODUCT_ON_CLIENT",
       "ProductOnClient",
       ReturnType::object,
       {.ace = {kSelf}, .attributes = std::vector<std::string>{"actionRequest"}},
       "SELECT " + own + poc + "`productId`, NULL) AS `productId`, " + own + poc + "`clientId`, NULL) AS `clientId`, " +
           own + poc + "`productType`, NULL) AS `productType`, " + own + poc +
           "`actionRequest`, NULL) AS `actionRequest` FROM `PRODUCT_ON_CLIENT` WHERE (" + poc + "`clientId` IN :p1)"},
      {"self with a client entry for productId",
       "PRODUCT_ON_CLIENT",
       "ProductOnClient",
       ReturnType::object,
       {.ace = {kSelf, entry(AceType::kelm_client, std::nullopt, {"productId"})},
        .attributes = std::vector<std::string>{"actionRequest"}},
       "SELECT " + poc + "`productId` AS `productId`, " + own + poc + "`clientId`, NULL) AS `clientId`, " + own + poc +
           "`productType`, NULL) AS `productType`, " + own + poc +
           "`actionRequest`, NULL) AS `actionRequest` FROM `PRODUCT_ON_CLIENT`"},
      {"denied attribute is not read",
       "HOST",
       "Host",
       ReturnType::object,
       {.ace = {entry(AceType::all, std::nullopt, {}, {"kelmHostKey", "description", "hardwareAddress", "ipAddress",
                                                       "systemUUID"})}},
       "SELECT `HOST`.`hostId` AS `id`, `HOST`.`type` AS `type` FROM `HOST`"},
      {"self on shared device rows reads plainly",
       "HARDWARE_DEVICE_CHASSIS",
       "AuditHardware",
       ReturnType::object,
       {.ace = {kSelf}},
       "SELECT `HARDWARE_DEVICE_CHASSIS`.`hardware_id` AS `hardware_id`, `HARDWARE_DEVICE_CHASSIS`.`name` AS `name` "
       "FROM `HARDWARE_DEVICE_CHASSIS`"},
      {"self on a table without client id",
       "LICENSE_POOL",
       "LicensePool",
       ReturnType::object,
       {.ace = {kSelf}},
       "",
       "No client id attribute defined for table LICENSE_POOL using ace"},
      {"aggregates first, grouped by the main table's ident",
       "CONFIG_STATE LEFT JOIN HOST ON CONFIG_STATE.objectId = HOST.hostId",
       "ConfigState",
       ReturnType::object,
       {.aggregates = {{"hosts", "GROUP_CONCAT(`HOST`.`hostId` SEPARATOR '\xE2\x90\x9E')"}},
        .attributes = std::vector<std::string>{"values"}},
       "SELECT GROUP_CONCAT(`HOST`.`hostId` SEPARATOR '\xE2\x90\x9E') AS `hosts`, `CONFIG_STATE`.`configId` AS "
       "`configId`, `CONFIG_STATE`.`objectId` AS `objectId`, `CONFIG_STATE`.`values` AS `values`, `HOST`.`type` AS "
       "`type` FROM CONFIG_STATE LEFT JOIN HOST ON CONFIG_STATE.objectId = HOST.hostId GROUP BY "
       "`CONFIG_STATE`.`configId`, `CONFIG_STATE`.`objectId`"},
      {"unknown table", "NO_SUCH_TABLE", "Host", ReturnType::object, {}, "", "Unknown table 'NO_SUCH_TABLE'"},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& cls = get_object_type(c.type);
    if (!c.error.empty()) {
      try {
        (void)select_query(fixture_tables(), c.table, cls, c.return_type, c.options);
        ADD_FAILURE() << "no error";
      } catch (const std::exception& error) {
        EXPECT_THAT(kelm::exceptions::error_text(error), HasSubstr(c.error));
      }
      continue;
    }
    // Just the text is compared; the parameters that go with a filter and with the entries are
    // covered by the `GetWhere` cases.
    EXPECT_EQ(select_query(fixture_tables(), c.table, cls, c.return_type, c.options).sql, c.sql);
  }
}

// The null in the middle shows how the forms differ: the text form leaves an empty place between
// two semicolons, "p;;c", so the positions of the other parts hold, while the list form keeps the
// null itself.
TEST(GetIdent, Forms) {
  const Map row{{"productId", "p"}, {"productType", Value()}, {"clientId", "c"}};
  const std::vector<std::string> idents{"productId", "productType", "clientId"};
  EXPECT_EQ(get_ident(row, idents, "str"), Value("p;;c"));
  EXPECT_EQ(get_ident(row, idents, "unicode"), Value("p;;c"));
  EXPECT_EQ(get_ident(row, idents, "list"), Value(List{"p", Value(), "c"}));
  // The map form equals the input here because the row holds nothing besides its three ident
  // attributes.
  EXPECT_EQ(get_ident(row, idents, "dict"), Value(row));
  EXPECT_THROW(get_ident(row, idents, "set"), kelm::exceptions::ValueError);
}

// The parameter names are the object's attribute names while the columns carry the table's names,
// which is why `hostId` is paired with `:id`.
TEST(InsertQuery, CreateAndUpdate) {
  const auto client = make_object("KelmClient", {{"id", "client1.test.local"}, {"hardwareAddress", ""}});
  const WriteStatement insert = insert_query(fixture_tables(), "HOST", client, {});
  EXPECT_THAT(insert.sql, HasSubstr("INSERT INTO `HOST` (`hostId`, `type`, `description`, `hardwareAddress`"));
  EXPECT_THAT(insert.sql, HasSubstr("ON DUPLICATE KEY UPDATE `hostId` = :id, `type` = :type"));
  // The empty hardware address given above is bound as null, not as an empty text.
  EXPECT_TRUE(insert.params.at("hardwareAddress").is_null());

  // Without set_null only the set attributes are written, and an update keeps the host's kind.
  const auto changed = make_object("KelmClient", {{"id", "client1.test.local"}, {"description", "d"}});
  const WriteStatement update = insert_query(fixture_tables(), "HOST", changed, {}, false, false);
  // The ident column stands both in SET and in WHERE and both places use the same `:id`, so the
  // assignment leaves the key as it is. The hardware address and the other unset attributes are
  // absent, so their stored values survive.
  EXPECT_EQ(update.sql, "UPDATE `HOST` SET `hostId` = :id, `description` = :description WHERE `hostId` = :id");

  // "Host" is the general class and not a kind of host that a row can have, so its name must not
  // reach the `type` column, neither in the column list nor in the update part.
  const auto abstract = make_object("Host", {{"id", "client1.test.local"}});
  EXPECT_THAT(insert_query(fixture_tables(), "HOST", abstract, {}).sql, Not(HasSubstr("`type`")));

  // The values of a config state go as JSON text.
  const auto state = make_object("ConfigState", {{"configId", "c"}, {"objectId", "h"}, {"values", List{"a", "b"}}});
  EXPECT_EQ(insert_query(fixture_tables(), "CONFIG_STATE", state, {}).params.at("values"), Value("[\"a\",\"b\"]"));
}

TEST(InsertQuery, SelfEntriesWriteOnlyOwnRowsAndKeepTheirKind) {
  const auto own = make_object("KelmClient", {{"id", "client1.test.local"}});
  const WriteStatement statement = insert_query(fixture_tables(), "HOST", own, {kSelf});
  // A new row needs its kind, so `type` stays in the INSERT column list. The check after this one
  // makes sure the ON DUPLICATE KEY part leaves it out, because otherwise a host could turn its
  // own existing row into another kind.
  EXPECT_THAT(statement.sql, HasSubstr("(`hostId`, `type`,"));
  EXPECT_THAT(statement.sql, Not(HasSubstr("`type` = :type")));

  const auto other = make_object("KelmClient", {{"id", "client2.test.local"}});
  try {
    (void)insert_query(fixture_tables(), "HOST", other, {kSelf});
    ADD_FAILURE() << "no error";
  } catch (const kelm::exceptions::KelmServicePermissionError& error) {
    // The message has to name the column that decided the refusal and the object concerned, so
    // both parts are checked.
    EXPECT_THAT(error.text(), HasSubstr("`HOST`.`hostId`")) << error.text();
    EXPECT_THAT(error.text(), HasSubstr("/id: client2.test.local"));
  }
}

TEST(InsertQuery, UpdateWithoutIdentHasNoWhere) {
  // A copy, because the fixture map is shared by the other tests.
  TableMap tables = fixture_tables();
  // This table has no column for the object's `id`, so an UPDATE would have nothing to select its
  // row by. The builder must throw instead of returning a statement without WHERE, which would
  // change every row of the table.
  tables.emplace("PLAIN", table("PLAIN", {"description"}));
  const auto pool = make_object("LicensePool", {{"id", "pool"}, {"description", "d"}});
  try {
    (void)insert_query(tables, "PLAIN", pool, {}, false);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "No where");
  }
}

TEST(DeleteQuery, SkipsOtherHostsUnderSelf) {
  // The other host's object comes first on purpose: the numbering must start at `:p1` with the
  // first object that is kept, not with the first one given.
  const List objs{make_object("ProductOnClient", {{"productId", "p"}, {"productType", "LocalbootProduct"},
                                                  {"clientId", "client2.test.local"}})
                      .to_hash(),
                  make_object("ProductOnClient", {{"productId", "p"}, {"productType", "LocalbootProduct"},
                                                  {"clientId", "client1.test.local"}})
                      .to_hash()};
  const auto& cls = get_object_type("ProductOnClient");
  const DeleteStatement statement = delete_query(fixture_tables(), "PRODUCT_ON_CLIENT", cls, objs, {kSelf});
  EXPECT_EQ(statement.sql, "DELETE FROM `PRODUCT_ON_CLIENT` WHERE (`productId` = :p1 AND `productType` = :p2 AND "
                           "`clientId` = :p3)");
  // `idents` must agree with the statement, since `delete_objects` returns it as the list of what
  // was covered.
  ASSERT_EQ(statement.idents.size(), 1u);
  EXPECT_EQ(statement.idents[0].as_map().at("clientId"), Value("client1.test.local"));

  const DeleteStatement both = delete_query(fixture_tables(), "PRODUCT_ON_CLIENT", cls, objs, {});
  EXPECT_EQ(both.idents.size(), 2u);
  // Without entries both objects are covered, each as its own group of ident conditions joined by
  // OR.
  EXPECT_THAT(both.sql, HasSubstr(") OR ("));

  // If nothing is left after the other hosts' objects are dropped, the call fails; there is no
  // statement with an empty condition.
  const List foreign{objs[0]};
  EXPECT_THROW(delete_query(fixture_tables(), "PRODUCT_ON_CLIENT", cls, foreign, {kSelf}),
               kelm::exceptions::KelmServicePermissionError);
  // A null ident value is refused. In SQL a comparison with `= NULL` matches no row, so the delete
  // would otherwise pass without effect.
  const List missing{Map{{"productId", "p"}, {"productType", Value()}, {"clientId", "c"}}};
  EXPECT_THROW(delete_query(fixture_tables(), "PRODUCT_ON_CLIENT", cls, missing, {}), kelm::exceptions::ValueError);
}

// The same against the database.
class QueriesDatabase : public testing::ScratchDatabase {
 protected:
  // Leaves three hosts, two clients and one configuration server, and one "firefox" row per
  // client. The row counts in the tests below are derived from these, so a change here moves them.
  void SetUp() override {
    ScratchDatabase::SetUp();
    // A skip in the base class ends just its own function; without this check the set-up would go
    // on to use a database that is not there.
    if (IsSkipped()) return;
    auto scope = mysql().session();
    create_tables(scope.session());
    scope.close();
    // The builders take table and column names from the table map, so it has to be read after the
    // tables were created and before the first insert.
    mysql().read_tables();
    for (const char* id : {"client1.test.local", "client2.test.local"}) {
      (void)insert_object(mysql(), "HOST", make_object("KelmClient", {{"id", id}}), {});
    }
    (void)insert_object(mysql(), "HOST",
                        make_object("KelmConfigserver", {{"id", "config.test.local"}, {"kelmHostKey", "0123456789abcdef0123456789abcdef"}}), {});
    // The hosts are stored first because the database refuses a product row whose client it does
    // not know; the batch failure test relies on that same refusal.
    for (const char* id : {"client1.test.local", "client2.test.local"}) {
      (void)insert_object(mysql(), "PRODUCT_ON_CLIENT",
                          make_object("ProductOnClient", {{"productId", "firefox"},
                                                          {"productType", "LocalbootProduct"},
                                                          {"clientId", id},
                                                          {"actionRequest", "setup"}}),
                          {});
    }
  }
};

// The second read returns both rows, since the added entry admits the three ident attributes for
// all hosts. `actionRequest` is admitted by the "self" entry alone, so it reads "setup" on the row
// of client1 and null on that of client2, although both rows store "setup".
TEST_F(QueriesDatabase, SelfAndMixedEntriesOnProductOnClient) {
  const auto& cls = get_object_type("ProductOnClient");
  ObjectList own = get_objects(mysql(), "PRODUCT_ON_CLIENT", cls, {.ace = {kSelf}});
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]->get("clientId"), Value("client1.test.local"));
  EXPECT_EQ(own[0]->get("actionRequest"), Value("setup"));

  ObjectList mixed = get_objects(
      mysql(), "PRODUCT_ON_CLIENT", cls,
      {.ace = {kSelf, entry(AceType::kelm_client, std::nullopt, {"productId", "productType", "clientId"})}});
  ASSERT_EQ(mixed.size(), 2u);
  for (const auto& obj : mixed) {
    EXPECT_EQ(obj->get("productId"), Value("firefox"));
    const bool is_own = obj->get("clientId") == Value("client1.test.local");
    EXPECT_EQ(obj->get("actionRequest").is_null(), !is_own) << obj->repr();
  }
}

TEST_F(QueriesDatabase, FiltersAttributesAndIdents) {
  const auto& host = get_object_type("Host");
  // No host was stored as a depot server; the configuration server is found because a filter on
  // the depot type also looks for that type.
  const Map depots{{"type", "KelmDepotserver"}};
  ObjectList found = get_objects(mysql(), "HOST", host, {.attributes = std::vector<std::string>{"kelmHostKey"},
                                                         .filter = &depots});
  ASSERT_EQ(found.size(), 1u);
  // The read asked for the general class "Host" and for `kelmHostKey` only, yet the object has its
  // concrete class, as `type` is read whatever the attribute list says.
  EXPECT_EQ(found[0]->getType(), "KelmConfigserver");
  EXPECT_EQ(found[0]->get("kelmHostKey"), Value("0123456789abcdef0123456789abcdef"));

  // The underscore is escaped and so stands for itself. Left as a LIKE wildcard, it would match
  // the digit in "client1.test.local" and the read would find both clients.
  const Map wildcard{{"id", "client_*"}};
  EXPECT_TRUE(get_idents(mysql(), "HOST", host, {}, "str", &wildcard).empty());
  const Map star{{"id", "client*"}};
  EXPECT_EQ(get_idents(mysql(), "HOST", host, {}, "str", &star),
            (List{"client1.test.local", "client2.test.local"}));

  const List hashes = get_hashes(mysql(), "HOST", host, {.attributes = std::vector<std::string>{"id"}});
  ASSERT_EQ(hashes.size(), 3u);
  // `description` was not asked for, but its key is still present with a null, because the maps
  // hold all fields of the class.
  EXPECT_TRUE(hashes[0].as_map().at("description").is_null());
}

TEST_F(QueriesDatabase, DeleteOwnRowOnlyAndUpdateKeepsType) {
  const auto& cls = get_object_type("ProductOnClient");
  const ObjectList all = get_objects(mysql(), "PRODUCT_ON_CLIENT", cls);
  // Both rows are handed in and the entry reduces them to the caller's one. The returned idents
  // tell what was covered, and the read after it confirms that the other client's row is still
  // stored.
  const List deleted = delete_objects(mysql(), "PRODUCT_ON_CLIENT", cls, all, {kSelf});
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].as_map().at("clientId"), Value("client1.test.local"));
  EXPECT_EQ(get_objects(mysql(), "PRODUCT_ON_CLIENT", cls).size(), 1u);

  // Same id as a stored client but of another class, written as an update without nulls: the
  // description must arrive while the row's kind stays "KelmClient".
  const auto as_depot = make_object("KelmDepotserver", {{"id", "client2.test.local"}, {"description", "x"}});
  (void)insert_object(mysql(), "HOST", as_depot, {}, false, false);
  const Map filter{{"id", "client2.test.local"}};
  const ObjectList hosts = get_objects(mysql(), "HOST", get_object_type("Host"), {.filter = &filter});
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]->getType(), "KelmClient");
  EXPECT_EQ(hosts[0]->get("description"), Value("x"));
}

// A filter list longer than one statement binds is read in shares; each host comes once, also when
// the list names it twice or in another case.
TEST_F(QueriesDatabase, FilterListsBeyondOneStatement) {
  const auto& host = get_object_type("Host");
  List ids;
  // The texts are filler that matches no host and pushes the list beyond the 65535 placeholders
  // one prepared statement can hold.
  for (int i = 0; i < 70000; ++i) ids.emplace_back(fmt::format("absent{}.test.local", i));
  ids.emplace_back("client1.test.local");
  // The upper-case form goes to the very front and the lower-case one stands behind the 70000
  // fillers, so a list cut in order puts them into different statements. The server finds the same
  // host for both, and the shares have to be merged without handing it out twice.
  ids.insert(ids.begin(), Value("CLIENT1.test.local"));
  ids.emplace_back("client2.test.local");
  ids.emplace_back("client2.test.local");
  const Map filter{{"id", ids}};
  EXPECT_EQ(get_idents(mysql(), "HOST", host, {}, "str", &filter), (List{"client1.test.local", "client2.test.local"}));
  EXPECT_EQ(get_objects(mysql(), "HOST", host, {.ace = {kSelf}, .filter = &filter}).size(), 1u);

  // A read with aggregates stays one statement and is refused with the limit.
  try {
    (void)get_objects(mysql(), "HOST", host, {.aggregates = {{"n", "COUNT(*)"}}, .filter = &filter});
    ADD_FAILURE() << "no error";
  } catch (const kelm::exceptions::ValueError& error) {
    // 70000 fillers plus the four client names make 70004. An aggregate cannot be split like the
    // plain reads above, since a COUNT(*) over each share would give partial numbers instead of
    // one result.
    EXPECT_STREQ(error.what(), "Too many values in one statement: 70004, at most 65535");
  }
}

// A count is the number of objects the same read hands out, under entries, filters and groups; a
// read of several statements has none.
TEST_F(QueriesDatabase, CountIsWhatTheReadHandsOut) {
  {
    auto scope = mysql().session();
    scope->execute("INSERT INTO `LICENSE_POOL` (`licensePoolId`, `type`) VALUES ('pool1', 'LicensePool'), "
                   "('pool2', 'LicensePool')");
    // Three products on the first pool and none on the second: the left join yields 3 + 1 = 4
    // rows, which the grouping folds into two objects. A count of the joined rows would say 4,
    // while the read hands out 2.
    scope->execute("INSERT INTO `PRODUCT_ID_TO_LICENSE_POOL` (`licensePoolId`, `productId`) VALUES ('pool1', 'a'), "
                   "('pool1', 'b'), ('pool1', 'c')");
    // Closed before the reads below, which are given the connection and not this session, so that
    // they find the new rows.
    scope.close();
  }
  const auto& host = get_object_type("Host");
  const auto& poc_class = get_object_type("ProductOnClient");
  const auto& pool = get_object_type("LicensePool");
  // The options hold a plain pointer to their filter, so these maps must outlive the table of
  // cases.
  const Map clients{{"type", "KelmClient"}};
  const Map pattern{{"id", "client*"}};
  const struct {
    std::string label;
    std::string_view table;
    const ObjectClass& cls;
    SelectOptions options;
  } cases[] = {
      {"all hosts", "HOST", host, {}},
      {"a filter", "HOST", host, {.filter = &clients}},
      {"a pattern", "HOST", host, {.filter = &pattern}},
      {"self entries", "PRODUCT_ON_CLIENT", poc_class, {.ace = {kSelf}}},
      {"grouped rows",
       "LICENSE_POOL LEFT JOIN `PRODUCT_ID_TO_LICENSE_POOL` ON "
       "`LICENSE_POOL`.`licensePoolId` = `PRODUCT_ID_TO_LICENSE_POOL`.`licensePoolId`",
       pool,
       {.aggregates = {{"productIds", fmt::format("GROUP_CONCAT(`PRODUCT_ID_TO_LICENSE_POOL`.`productId` SEPARATOR '{}')",
                                                  MySQLConnection::record_separator)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The left side is an optional, and an empty one equals no number, so a count that is wrongly
    // withheld fails here too.
    EXPECT_EQ(count_objects(mysql(), c.table, c.cls, c.options), get_objects(mysql(), c.table, c.cls, c.options).size());
  }
  List ids;
  // Enough values to need more than one statement. A host can be found by several shares, as the
  // list test above shows, so adding up their counts would not give the number of objects.
  for (int i = 0; i < 70000; ++i) ids.emplace_back(fmt::format("absent{}.test.local", i));
  const Map many{{"id", ids}};
  EXPECT_EQ(count_objects(mysql(), "HOST", host, {.filter = &many}), std::nullopt);
}

// Every stored object type's table, id column and client-id column, as the class table names them,
// are in the schema the server creates, and the column builder reads them as `id` and as the
// column that a self entry restricts.
TEST_F(QueriesDatabase, ClassTableMatchesTheSchema) {
  // Holding the pointer keeps this table map alive for the whole test.
  const std::shared_ptr<const TableMap> tables = mysql().tables();
  std::size_t stored = 0;
  for (const kelm::objects::ObjectClass* type : kelm::objects::object_types()) {
    const kelm::objects::StorageSpec& storage = *type->storage();
    if (storage.table.empty()) continue;  // hardware tables, made from the hardware configuration
    ++stored;
    SCOPED_TRACE(std::string(type->name()));
    ASSERT_TRUE(tables->contains(storage.table));
    const std::vector<std::string> names{std::string(storage.table)};
    const ColumnMap columns = get_columns(*tables, names, {}, nullptr);
    for (const auto& [attribute, column] : columns) {
      // The flag must be set on the named column and on no other. For a class without a client-id
      // column the name is empty, so the flag has to be false on every column.
      EXPECT_EQ(column.client_id_column, column.column == storage.client_id_column) << attribute;
    }
    if (!storage.id_column.empty()) {
      const ColumnInfo* id = find_column(columns, "id");
      ASSERT_NE(id, nullptr);
      EXPECT_EQ(id->column, storage.id_column);
      // The id column is reachable as `id` alone. If `hostId`, say, were also an attribute of its
      // own, a filter could address the same column under two names.
      EXPECT_EQ(find_column(columns, storage.id_column), nullptr);
    }
    if (!storage.client_id_column.empty()) {
      EXPECT_EQ(client_id_column(*tables, storage.table), std::string(storage.client_id_column));
    } else {
      // No column at all is expected here, not the empty name, which is reserved for shared
      // hardware rows and would let a "self" entry read the table unrestricted.
      EXPECT_EQ(client_id_column(*tables, storage.table), std::nullopt);
    }
  }
  // Guards against a loop that skips too much and so checks nothing; the number has to follow when
  // a stored object type is added or removed.
  EXPECT_EQ(stored, 20u);
}

// A read whose statement this thread built before answers as a read built anew: reads of every
// filter kind, attribute list, entry list and return type, run after each other in both orders with
// the statements kept, find the rows each found with an empty cache.
TEST_F(QueriesDatabase, KeptStatementsReadWhatFreshOnesRead) {
  (void)insert_object(mysql(), "HOST", make_object("KelmClient", {{"id", "client1.test.local"}, {"description", "first"}, {"ipAddress", "192.0.2.1"}}),
                      {}, false, false);
  // One stored id and ten that match nothing make eleven values, enough for the single IN list
  // instead of conditions joined by OR.
  List eleven{"client1.test.local"};
  for (int i = 0; i < 10; ++i) eleven.emplace_back(fmt::format("absent{}.test.local", i));
  const auto hide = [](std::set<std::string, std::less<>> denied) {
    return entry(AceType::all, std::nullopt, {}, std::move(denied));
  };
  // One read with the number of rows it finds. The position in the list matters, since some
  // results are picked by index further down.
  struct ReadCase {
    std::string name;
    std::string table;
    std::string type;
    ReturnType return_type;
    std::optional<std::vector<std::string>> attributes;
    AceList ace;
    Map filter;
    // Rows found, or the error.
    std::size_t rows;
    std::string error = {};
  };
  // The counts follow from the three stored hosts. With "<client2" just "client1.test.local" sorts
  // lower, as "client2.test.local" is longer than the text compared with and so greater, and
  // "config.test.local" is greater too: 1 row below, 2 above. An IP address is set on client1
  // alone, so a null inside a list finds 2 rows, whereas a bare null sets no condition and finds
  // all 3.
  const std::vector<ReadCase> cases = {
      {"everything", "HOST", "Host", ReturnType::dict, std::nullopt, {}, {}, 3},
      {"plain value", "HOST", "Host", ReturnType::dict, std::nullopt, {}, {{"id", "client1.test.local"}}, 1},
      {"wildcard", "HOST", "Host", ReturnType::dict, std::nullopt, {}, {{"id", "client*"}}, 2},
      {"plain value like a LIKE pattern", "HOST", "Host", ReturnType::dict, std::nullopt, {}, {{"id", "client_"}}, 0},
      {"less than", "HOST", "Host", ReturnType::dict, std::nullopt, {}, {{"id", "<client2"}}, 1},
      {"greater than", "HOST", "Host", ReturnType::dict, std::nullopt, {}, {{"id", ">client2"}}, 2},
      {"null in a list", "HOST", "Host", ReturnType::dict, std::nullopt, {}, {{"ipAddress", List{Value()}}}, 2},
      {"null or a value", "HOST", "Host", ReturnType::dict, std::nullopt, {}, {{"ipAddress", List{Value(), "192.0.2.1"}}}, 3},
      {"null value sets no condition", "HOST", "Host", ReturnType::dict, std::nullopt, {}, {{"ipAddress", Value()}}, 3},
      {"two values", "HOST", "Host", ReturnType::dict, std::nullopt, {},
       {{"id", List{"client1.test.local", "client2.test.local"}}}, 2},
      {"eleven values", "HOST", "Host", ReturnType::dict, std::nullopt, {}, {{"id", eleven}}, 1},
      {"depot type", "HOST", "Host", ReturnType::dict, std::nullopt, {}, {{"type", "KelmDepotserver"}}, 1},
      {"client type", "HOST", "Host", ReturnType::dict, std::nullopt, {}, {{"type", "KelmClient"}}, 2},
      {"two attributes", "HOST", "Host", ReturnType::dict, std::nullopt, {},
       {{"type", "KelmClient"}, {"id", "client2*"}}, 1},
      {"the same two the other way round", "HOST", "Host", ReturnType::dict, std::nullopt, {},
       {{"id", "client2*"}, {"type", "KelmClient"}}, 1},
      {"one attribute", "HOST", "Host", ReturnType::dict, std::vector<std::string>{"description"}, {},
       {{"id", "client1.test.local"}}, 1},
      {"another attribute", "HOST", "Host", ReturnType::dict, std::vector<std::string>{"kelmHostKey"}, {},
       {{"id", "client1.test.local"}}, 1},
      {"idents", "HOST", "Host", ReturnType::ident, std::nullopt, {}, {{"id", "client1.test.local"}}, 1},
      {"hidden attribute", "HOST", "Host", ReturnType::dict, std::nullopt, {hide({"description"})},
       {{"id", "client1.test.local"}}, 1},
      {"another hidden attribute", "HOST", "Host", ReturnType::dict, std::nullopt, {hide({"kelmHostKey"})},
       {{"id", "client1.test.local"}}, 1},
      {"filter on a hidden attribute", "HOST", "Host", ReturnType::dict, std::nullopt, {hide({"description"})},
       {{"description", "first"}}, 0, "No permission for attribute description"},
      {"unknown attribute", "HOST", "Host", ReturnType::dict, std::nullopt, {}, {{"name", "x"}}, 0,
       "Invalid filter 'name'='x' used"},
      {"own rows", "PRODUCT_ON_CLIENT", "ProductOnClient", ReturnType::dict, std::nullopt, {kSelf}, {}, 1},
      {"own and shown rows", "PRODUCT_ON_CLIENT", "ProductOnClient", ReturnType::dict, std::nullopt,
       {kSelf, entry(AceType::kelm_client, std::nullopt, {"productId", "clientId", "productType"})}, {}, 2},
      {"all rows", "PRODUCT_ON_CLIENT", "ProductOnClient", ReturnType::dict, std::nullopt, {}, {}, 2},
      {"own rows of another host", "PRODUCT_ON_CLIENT", "ProductOnClient", ReturnType::dict, std::nullopt,
       {entry(AceType::self, "client2.test.local")}, {}, 1},
  };
  // The rows of a read, or its error.
  const auto read = [&](const ReadCase& c) -> Value {
    // An error is returned as its text, so a read that must fail can be compared between the fresh
    // and the kept run just like one that returns rows.
    const auto& cls = get_object_type(c.type);
    try {
      if (c.return_type == ReturnType::ident) return Value(get_idents(mysql(), c.table, cls, c.ace, "list", &c.filter));
      return Value(get_hashes(mysql(), c.table, cls, {.ace = c.ace, .attributes = c.attributes, .filter = &c.filter}));
    } catch (const std::exception& error) {
      return Value(kelm::exceptions::error_text(error));
    }
  };
  std::vector<Value> fresh;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied before each read, so none of the results kept for comparison can come from a
    // statement an earlier case left behind.
    clear_select_cache();
    fresh.push_back(read(c));
    if (c.error.empty()) {
      // A failed read gives a text instead of a list; stopping here shows that text and keeps the
      // `as_list` calls below from running on it.
      ASSERT_TRUE(fresh.back().is_list()) << kelm::types::repr(fresh.back());
      EXPECT_EQ(fresh.back().as_list().size(), c.rows);
    } else {
      EXPECT_THAT(kelm::types::to_text(fresh.back()), HasSubstr(c.error));
    }
  }
  // The two hosts' rows differ as the entries and attribute lists say.
  EXPECT_EQ(fresh[15].as_list()[0].as_map().at("description"), Value("first"));
  // Indexes 15, 16, 18 and 19 are the positions in `cases` of the two attribute lists and the two
  // hidden attributes; a case inserted before them shifts these numbers. Here `kelmHostKey` alone
  // was read, so `description` is null although the row stores "first". A cache that mixed up the
  // two attribute lists or the two entries would show the wrong one of the two values.
  EXPECT_TRUE(fresh[16].as_list()[0].as_map().at("description").is_null());
  EXPECT_TRUE(fresh[18].as_list()[0].as_map().at("description").is_null());
  EXPECT_EQ(fresh[19].as_list()[0].as_map().at("description"), Value("first"));

  clear_select_cache();
  // The starting point for the differences taken after each pass, so the check does not depend on
  // whether emptying the cache also resets the counters.
  SelectCacheCounts counts = select_cache_counts();
  // The failing cases are left out because they count neither as a hit nor as a miss: of the 26
  // cases two end in an error, which leaves 24 per pass.
  const std::size_t reads = static_cast<std::size_t>(
      std::count_if(cases.begin(), cases.end(), [](const ReadCase& c) { return c.error.empty(); }));
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t n = 0; n < cases.size(); ++n) {
      // The middle pass runs backwards, from the last case to the first, so every statement is
      // reused after different neighbours than when it was built.
      const std::size_t i = pass == 1 ? cases.size() - 1 - n : n;
      EXPECT_EQ(read(cases[i]), fresh[i]) << cases[i].name << " in pass " << pass;
    }
    // The first pass builds each statement (reads of the same filter shape share one); the later
    // ones find them all.
    const SelectCacheCounts now = select_cache_counts();
    // Every successful read must ask the cache exactly once. The number of misses in the first
    // pass is left open, as reads of equal shape share a statement.
    EXPECT_EQ(now.hits + now.misses - counts.hits - counts.misses, reads) << "pass " << pass;
    if (pass > 0) {
      EXPECT_EQ(now.misses, counts.misses) << "pass " << pass;
    }
    counts = now;
  }
}

// ---- multi-row writes ----

// The rows of one write in a transaction that is rolled back afterwards.
std::vector<Map> rows_after(MySQLConnection& mysql, const std::function<void(Session&)>& write) {
  // The second argument keeps the session from committing. The rows are therefore read in this
  // same session, before it closes, because no other one would see them.
  auto scope = mysql.session(nullptr, false);
  write(scope.session());
  // A fixed order makes the results of two runs comparable as whole lists.
  auto rows = scope->query(
      "SELECT `productId`, `clientId`, `productType`, `targetConfiguration`, `installationStatus`, `actionRequest`, "
      "`actionResult`, `productVersion` FROM `PRODUCT_ON_CLIENT` ORDER BY `productId`, `clientId`");
  scope.close();
  return rows;
}

// The ident values are assigned last and replace any of the same name in `more`, so the row's key
// is the one given by the arguments.
BaseObject poc(std::string product, std::string client, kelm::types::Map more = {}) {
  more.insert_or_assign("productId", std::move(product));
  more.insert_or_assign("clientId", std::move(client));
  more.insert_or_assign("productType", "LocalbootProduct");
  return make_object("ProductOnClient", more);
}

// Rows given with different attributes, the same key twice and a key already stored: the batch
// leaves what one statement per row leaves, whatever the statement limits.
TEST_F(QueriesDatabase, BatchWritesWhatRowByRowWritesWould) {
  // "firefox" on client1 is already stored by the set-up, and "gimp" on client1 and "vlc" on
  // client2 come twice, so updates of stored rows and of rows from the same batch both occur. When
  // just the given attributes are written, "gimp" on client1 must end with the request and version
  // of its first row and the result of its second, which holds only if the rows arrive in order.
  const std::vector<BaseObject> objects{
      poc("firefox", "client1.test.local", {{"installationStatus", "installed"}}),
      poc("gimp", "client1.test.local", {{"actionRequest", "setup"}, {"productVersion", "2.10"}}),
      poc("gimp", "client2.test.local", {{"actionRequest", "setup"}, {"productVersion", "2.10"}}),
      poc("gimp", "client1.test.local", {{"actionResult", "failed"}}),
      poc("vlc", "client2.test.local", {{"targetConfiguration", "installed"}}),
      poc("vlc", "client2.test.local", {{"targetConfiguration", "forbidden"}, {"actionRequest", "none"}}),
  };
  // Statements sent with all columns written (set_null) and with the given ones only: rows of
  // different columns never share a statement.
  const struct {
    std::string label;
    BatchLimits limits;
    // With all columns written the six rows have the same columns, so the limits alone divide
    // them: one statement by default and 6 / 2 = 3 at two rows each. Under the last two limits
    // every row goes alone, 6 in all; a row that exceeds the placeholder limit by itself is still
    // sent.
    std::size_t all_columns;
    // With the given columns only, the two "gimp" rows holding request and version are the one
    // neighbouring pair with equal columns: 1 + 2 + 1 + 1 + 1 rows make 5 statements, also at two
    // rows each. The tight limits split that pair too, giving 6.
    std::size_t given_columns;
  } limits[] = {
      {"default limits", BatchLimits{}, 1, 5},
      {"two rows per statement", BatchLimits{.max_rows = 2}, 3, 5},
      {"three placeholders per statement", BatchLimits{.max_placeholders = 3}, 6, 6},
      {"a packet too small for two rows", BatchLimits{.max_packet = 200}, 6, 6},
  };
  for (const bool set_null : {true, false}) {
    // The reference result, one statement per row. The session is passed on so that these writes
    // belong to the transaction that is rolled back and do not show up in the batch runs.
    const std::vector<Map> expected = rows_after(mysql(), [&](Session& session) {
      for (const auto& obj : objects) (void)insert_object(mysql(), "PRODUCT_ON_CLIENT", obj, {}, true, set_null, nullptr, &session);
    });
    for (const auto& l : limits) {
      SCOPED_TRACE(fmt::format("{}, set_null {}", l.label, set_null));
      std::size_t statements = 0;
      const std::vector<Map> written = rows_after(mysql(), [&](Session& session) {
        InsertBatch batch(session, mysql().tables(), "PRODUCT_ON_CLIENT", {}, set_null, l.limits);
        for (const auto& obj : objects) batch.add(obj);
        // The last rows wait in the batch until this call; the statement count and the rows read
        // afterwards are complete only once it has returned.
        batch.flush();
        statements = batch.statements();
      });
      EXPECT_EQ(written, expected);
      EXPECT_EQ(statements, set_null ? l.all_columns : l.given_columns);
    }
  }
}

TEST_F(QueriesDatabase, BatchRefusesOtherHostsRowsBeforeSendingThem) {
  auto scope = mysql().session(nullptr, false);
  InsertBatch batch(scope.session(), mysql().tables(), "PRODUCT_ON_CLIENT", {kSelf}, true, BatchLimits{});
  batch.add(poc("gimp", "client1.test.local"));
  // The refusal comes from `add`, before anything is sent, and must not spoil the row that is
  // already waiting: the flush below still writes it, in one statement.
  EXPECT_THROW(batch.add(poc("gimp", "client2.test.local")), kelm::exceptions::KelmServicePermissionError);
  batch.flush();
  EXPECT_EQ(batch.statements(), 1u);
  EXPECT_EQ(scope->query_value("SELECT COUNT(*) FROM `PRODUCT_ON_CLIENT` WHERE `productId` = 'gimp'"), Value(1));
}

// A batch that fails in its middle leaves nothing of it once its transaction ends: a row the
// database refuses, or the connection killed between two statements of the batch.
TEST_F(QueriesDatabase, BatchFailingInItsMiddleLeavesNothing) {
  // The set-up stores no "gimp" row, so any number above zero is a leftover of the failed batch.
  const std::string count = "SELECT COUNT(*) FROM `PRODUCT_ON_CLIENT` WHERE `productId` = 'gimp'";
  // Ends the server side of the batch's connection from a second one, so the batch finds out at
  // its next statement and not through a call of its own.
  const auto kill = [&](Session& session) {
    MySQLConnection killer(mysql().settings());
    killer.connect(false);
    auto scope = killer.session();
    scope->execute(fmt::format("KILL CONNECTION {}", session.connection_id()));
    scope.close();
  };
  const struct {
    std::string label;
    // Called before each row is added. At two rows per statement, rows 0 to 3 have gone out when
    // row 5 is reached and row 4 is waiting, so the failure hits the third statement and there is
    // something written that has to be undone.
    std::function<void(Session&, InsertBatch&, int)> before_row;
  } cases[] = {
      {"a row of an unknown client", [](Session&, InsertBatch& batch, int row) {
         if (row == 5) batch.add(poc("gimp", "unknown.test.local"));
       }},
      {"the connection killed", [&](Session& session, InsertBatch&, int row) {
         if (row == 5) kill(session);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The exception leaves the block before `scope.close()`, so the transaction ends without a
    // commit. Both objects live inside the block, and the batch, declared after the scope, is
    // destroyed first while its session still exists.
    EXPECT_ANY_THROW({
      auto scope = mysql().session();
      InsertBatch batch(scope.session(), mysql().tables(), "PRODUCT_ON_CLIENT", {}, true, BatchLimits{.max_rows = 2});
      for (int row = 0; row < 10; ++row) {
        c.before_row(scope.session(), batch, row);
        // Ten rows but two keys, taken in turn, so later statements update rows written by earlier
        // ones of the same transaction.
        batch.add(poc("gimp", row % 2 == 0 ? "client1.test.local" : "client2.test.local",
                      {{"productVersion", std::to_string(row)}}));
      }
      batch.flush();
      scope.close();
    });
    // A new session sees what was committed and nothing else. In the second case it also shows
    // that the pool still serves sessions after one of its connections was killed.
    auto scope = mysql().session();
    EXPECT_EQ(scope->query_value(count), Value(0));
    scope.close();
  }
}

// Keys are matched by the server as it compares single rows: null matches null, texts by the
// column's collation; the first id of several matching rows counts, also over several statements.
TEST_F(QueriesDatabase, FindRowIdsMatchesAsTheServerCompares) {
  auto scope = mysql().session(nullptr, false);
  scope->execute(
      "INSERT INTO `SOFTWARE` (`software_id`, `name`, `version`, `subVersion`, `language`, `architecture`, "
      "`windowsSoftwareId`) VALUES (7, 'Editor', '1', 'a', '', '', NULL), (3, 'editor', '1', 'b', '', '', NULL), "
      "(5, 'Editor', '1', 'c', '', '', 'w1'), (9, 'Viewer', '2', '', '', '', NULL)");
  // The third column may be null, which an ordinary `=` would never match; this is what the
  // null-safe comparison is needed for.
  const std::vector<std::string> columns{"name", "version", "windowsSoftwareId"};
  const std::vector<List> keys{List{"EDITOR", "1", Value()}, List{"Editor", "1", "W1"}, List{"Viewer", "2", "w1"},
                               List{"viewer", 2, Value()}};
  // "EDITOR" with a null id matches rows 7 and 3, which differ in case only, and the smaller id
  // counts: 3. "W1" finds the "w1" of row 5. "Viewer" with "w1" finds nothing, as row 9 holds a
  // null there, while the last key reaches row 9 although its version is given as a number.
  const std::vector<std::optional<std::int64_t>> expected{3, 5, std::nullopt, 9};
  // First all four keys fit into one statement, then each needs its own; the results must stay in
  // the order of the keys either way.
  for (const std::size_t rows : {std::size_t{1000}, std::size_t{1}}) {
    SCOPED_TRACE(rows);
    EXPECT_EQ(find_row_ids(scope.session(), "SOFTWARE", "software_id", columns, keys, BatchLimits{.max_rows = rows}), expected);
  }
  EXPECT_TRUE(find_row_ids(scope.session(), "SOFTWARE", "software_id", columns, {}, BatchLimits{}).empty());
}

// The objects name their key `id` while the table calls it `hostId`, so the plain insert has to
// translate the name just as the updating one does.
TEST_F(QueriesDatabase, BulkInsertWritesTheIdIntoTheTablesIdColumn) {
  bulk_insert_objects(mysql(), "HOST",
                      {std::make_shared<BaseObject>(make_object("KelmClient", {{"id", "bulk1.test.local"}})),
                       std::make_shared<BaseObject>(make_object("KelmClient", {{"id", "bulk2.test.local"}}))});
  auto scope = mysql().session();
  EXPECT_EQ(scope->query_value("SELECT COUNT(*) FROM `HOST` WHERE `hostId` IN ('bulk1.test.local', 'bulk2.test.local') "
                               "AND `type` = 'KelmClient'"),
            Value(2));
  scope.close();
}

TEST_F(QueriesDatabase, BulkInsertWritesEveryColumnAndFailsWholeOnADuplicate) {
  ObjectList objects;
  // More than the default of 1000 rows per statement, so the objects go out in several statements,
  // 1000 + 1000 + 500 if no other limit cuts in earlier.
  for (int i = 0; i < 2500; ++i) {
    objects.push_back(std::make_shared<BaseObject>(
        make_object("ProductOnClient", {{"productId", fmt::format("p{:04}", i)},
                                        {"productType", "LocalbootProduct"},
                                        {"clientId", "client1.test.local"},
                                        {"installationStatus", "installed"},
                                        {"actionRequest", "none"}})));
  }
  bulk_insert_objects(mysql(), "PRODUCT_ON_CLIENT", objects);
  auto scope = mysql().session();
  EXPECT_EQ(scope->query_value("SELECT COUNT(*) FROM `PRODUCT_ON_CLIENT` WHERE `installationStatus` = 'installed' "
                               "AND `actionRequest` = 'none'"),
            Value(2500));
  scope.close();

  // The last row repeats a stored key, or lacks a value the table requires (which a statement
  // of many rows would fill with an empty text): none of the batch stays.
  const auto fresh = [](std::string product) {
    return std::make_shared<BaseObject>(poc(std::move(product), "client2.test.local",
                                            {{"installationStatus", "installed"}, {"actionRequest", "none"}}));
  };
  const auto without_request = std::make_shared<BaseObject>(
      poc("p9999", "client2.test.local", {{"installationStatus", "installed"}}));
  // In both lists the bad row is the third of four, so there are good rows before and after it
  // that must not stay. The duplicate is the last object stored above, "p2499" on client1.
  for (const ObjectList& failing : {ObjectList{fresh("new1"), fresh("new2"), objects.back(), fresh("new3")},
                                    ObjectList{fresh("new1"), fresh("new2"), without_request, fresh("new3")}}) {
    EXPECT_THROW(bulk_insert_objects(mysql(), "PRODUCT_ON_CLIENT", failing), DatabaseError);
    auto check = mysql().session();
    // The one row client2 had before is its "firefox" row from the set-up, so anything else
    // counted here was left by the failed insert.
    EXPECT_EQ(check->query_value("SELECT COUNT(*) FROM `PRODUCT_ON_CLIENT` WHERE `clientId` = 'client2.test.local' "
                                 "AND `productId` != 'firefox'"),
              Value(0));
    check.close();
  }
}

}  // namespace
}  // namespace vozarerid::backend::mysql::query
