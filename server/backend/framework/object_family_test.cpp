/*
 * Runs the generated object methods against a database and checks what each call leaves behind:
 * table rows, sent events and change-hook calls. The fixture registers the group, host and
 * membership families on a test backend that records events and hook calls, and each test drives
 * the methods by their RPC name. Two tests build a family of their own from a changed host
 * descriptor, to break a connection in the middle of a write or to replace the list write. Several
 * tests write 2500 objects or hold an outer session open, to show that rows, events and hooks
 * stand or fall with the transaction.
 */
#include "server/backend/framework/object_family.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/mysql/queries.hpp"
#include "server/backend/objects/groups/groups.hpp"
#include "server/backend/objects/hosts/hosts.hpp"

namespace vozarerid::backend::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kelm::testing::error_of;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Tests that need another family or access rule call `make_backend` again; `backend()` then gives
// the backend made last, so calls and recorded events always belong to that one.
class ObjectFamilyTest : public testing::FamilyDatabase {
 protected:
  // The base class may skip the test during its own set-up, and a skip does not end this function
  // by itself. Without the early return a backend would be built for a test that does not run.
  void SetUp() override {
    FamilyDatabase::SetUp();
    if (IsSkipped()) return;
    make_backend({&register_object_to_group_methods, &register_group_methods, &register_host_methods});
  }

  // Memberships go first and groups after them, because a membership row needs its group's row.
  // Group g1 is put back so that memberships have a group to refer to. The recorded events and
  // hook calls are emptied too, so a test sees only what its own calls cause.
  void reset_tables() {
    execute("DELETE FROM `OBJECT_TO_GROUP`");
    execute("DELETE FROM `GROUP`");
    execute("DELETE FROM `HOST`");
    execute("INSERT INTO `GROUP` (`type`, `groupId`) VALUES ('HostGroup', 'g1')");
    backend().events.clear();
    backend().hooks->calls.clear();
  }
};

Map client(std::string id) { return {{"type", "KelmClient"}, {"id", std::move(id)}}; }
// Takes the map by value, so the caller's map stays as it was; a key already present is
// overwritten rather than kept.
Map with(Map map, std::string key, Value value) {
  map.insert_or_assign(std::move(key), std::move(value));
  return map;
}

// Each case prepares rows, makes one call, and compares rows, events and hook calls together, so a
// write that stores the right row but notifies wrongly fails as well.
TEST_F(ObjectFamilyTest, WritesStoreRowsSendEventsAndCallHooks) {
  const Map membership{{"groupType", "HostGroup"}, {"groupId", "g1"}, {"objectId", "c1.test.local"}};
  const Map host_group{{"type", "HostGroup"}, {"id", "g2"}, {"description", "d"}};
  const std::string memberships = "SELECT `groupType`, `groupId`, `objectId` FROM `OBJECT_TO_GROUP`";
  const std::string groups =
      "SELECT `type`, `groupId`, `description`, `notes`, `parentGroupId` FROM `GROUP` WHERE `groupId` = 'g2'";
  const std::string hosts = "SELECT `hostId`, `type`, `description`, `hardwareAddress`, `ipAddress` FROM `HOST`";
  // There is no column list, so the values follow the table's column order: the NULL is the parent
  // group, 'old' the description and 'n' the notes. The update case relies on this: it replaces
  // 'old' by "d" and keeps "n".
  const std::string old_group = "INSERT INTO `GROUP` VALUES ('HostGroup', 'g2', NULL, 'old', 'n')";
  const std::string old_client = "INSERT INTO `HOST` (`hostId`, `type`, `description`) VALUES "
                                 "('c1.test.local', 'KelmClient', 'old')";
  const std::string created_c1 = R"(host_created {"type":"KelmClient","id":"c1.test.local"})";
  const std::string updated_c1 = R"(host_updated {"type":"KelmClient","id":"c1.test.local"})";
  // The order matters, as the recorded calls are compared as a sequence.
  const std::vector<std::string> hooks_c1{"kelmpxeconfd_hosts_updated c1.test.local",
                                          "dhcpd_control_hosts_updated c1.test.local"};
  // `existing` holds SQL run after the reset, and empty `rows`, `events` or `hooks` mean that none
  // may appear. The cases tell two kinds of absent attribute apart: an insert fills the default,
  // so a group's notes become "", while updateObjects inserting a missing group leaves them null.
  // updateObject of a missing object stores no row, yet a host still sends its updated event.
  const struct {
    std::string label;
    std::string method;
    std::vector<std::string> existing;
    List args;
    std::string select;
    std::vector<std::string> rows;
    std::vector<std::string> events;
    std::vector<std::string> hooks;
  } cases[] = {
      {"membership insert", "objectToGroup_insertObject", {}, {membership}, memberships,
       {R"({"groupType":"HostGroup","groupId":"g1","objectId":"c1.test.local"})"}, {}, {}},
      {"membership create of an existing one keeps one row", "objectToGroup_create",
       {"INSERT INTO `OBJECT_TO_GROUP` VALUES ('HostGroup', 'g1', 'c1.test.local')"},
       {"HostGroup", "g1", "c1.test.local"}, memberships,
       {R"({"groupType":"HostGroup","groupId":"g1","objectId":"c1.test.local"})"}, {}, {}},
      {"membership update of a missing one", "objectToGroup_updateObject", {}, {membership}, memberships, {}, {}, {}},
      {"group insert", "group_insertObject", {}, {host_group}, groups,
       {R"({"type":"HostGroup","groupId":"g2","description":"d","notes":"","parentGroupId":null})"}, {}, {}},
      {"group insert over an existing one sets every column", "group_insertObject", {old_group}, {host_group}, groups,
       {R"({"type":"HostGroup","groupId":"g2","description":"d","notes":"","parentGroupId":null})"}, {}, {}},
      {"group update keeps what is not given", "group_updateObject", {old_group}, {host_group}, groups,
       {R"({"type":"HostGroup","groupId":"g2","description":"d","notes":"n","parentGroupId":null})"}, {}, {}},
      {"group update of a missing one", "group_updateObject", {}, {host_group}, groups, {}, {}, {}},
      {"group updateObjects inserts only what is given", "group_updateObjects", {}, {Value(List{host_group})}, groups,
       {R"({"type":"HostGroup","groupId":"g2","description":"d","notes":null,"parentGroupId":null})"}, {}, {}},
      {"group createObjects of a single map", "group_createObjects", {}, {host_group}, groups,
       {R"({"type":"HostGroup","groupId":"g2","description":"d","notes":"","parentGroupId":null})"}, {}, {}},
      {"client insert without address calls the hooks", "host_insertObject", {}, {client("c1.test.local")}, hosts,
       {R"({"hostId":"c1.test.local","type":"KelmClient","description":"","hardwareAddress":null,"ipAddress":null})"},
       {created_c1}, hooks_c1},
      {"client createObjects without address calls none", "host_createObjects", {}, {Value(List{client("c1.test.local")})},
       hosts,
       {R"({"hostId":"c1.test.local","type":"KelmClient","description":"","hardwareAddress":null,"ipAddress":null})"},
       {created_c1}, {}},
      {"client update of a missing one still sends the event", "host_updateObject", {},
       {with(client("c1.test.local"), "description", "d")}, hosts, {}, {updated_c1}, {}},
      {"client update with an address", "host_updateObject", {old_client},
       {with(client("c1.test.local"), "hardwareAddress", "AA-BB-CC-DD-EE-FF")}, hosts,
       {R"({"hostId":"c1.test.local","type":"KelmClient","description":"old","hardwareAddress":"aa:bb:cc:dd:ee:ff",)"
        R"("ipAddress":null})"},
       {updated_c1}, hooks_c1},
      {"updateObjects inserts missing hosts with what is given; hooks for clients only", "host_updateObjects", {},
       {Value(List{with(client("c1.test.local"), "ipAddress", "10.1.1.1"),
             Map{{"type", "KelmDepotserver"}, {"id", "d1.test.local"}, {"ipAddress", "10.1.1.2"}}})},
       hosts + " ORDER BY `hostId`",
       {R"({"hostId":"c1.test.local","type":"KelmClient","description":null,"hardwareAddress":null,)"
        R"("ipAddress":"10.1.1.1"})",
        R"({"hostId":"d1.test.local","type":"KelmDepotserver","description":null,"hardwareAddress":null,)"
        R"("ipAddress":"10.1.1.2"})"},
       {updated_c1, R"(host_updated {"type":"KelmDepotserver","id":"d1.test.local"})"}, hooks_c1},
      {"depot insert calls no hooks", "host_createKelmDepotserver", {}, {"d1.test.local"}, hosts,
       {R"({"hostId":"d1.test.local","type":"KelmDepotserver","description":"","hardwareAddress":null,)"
        R"("ipAddress":null})"},
       {R"(host_created {"type":"KelmDepotserver","id":"d1.test.local"})"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Makes the cases independent of their order: many of them write the same group g2 or client
    // c1.
    reset_tables();
    for (const auto& sql : c.existing) execute(sql);
    backend().call(c.method, c.args);
    EXPECT_EQ(rows(c.select), c.rows);
    EXPECT_EQ(backend().events, c.events);
    EXPECT_EQ(backend().hooks->calls, c.hooks);
  }
}

// The objects before a bad one must not survive it, whether the failure comes from the database or
// from the conversion of the arguments.
TEST_F(ObjectFamilyTest, MultiObjectWriteIsOneUnit) {
  reset_tables();
  // The first two memberships are valid and the third names a group without a row. The database
  // refuses that one, and the empty table afterwards shows that the first two were rolled back
  // with it.
  const List memberships{
      Map{{"groupType", "HostGroup"}, {"groupId", "g1"}, {"objectId", "a.test.local"}},
      Map{{"groupType", "HostGroup"}, {"groupId", "g1"}, {"objectId", "b.test.local"}},
      Map{{"groupType", "HostGroup"}, {"groupId", "missing"}, {"objectId", "c.test.local"}},
  };
  EXPECT_THROW(backend().call("objectToGroup_createObjects", {Value(memberships)}), mysql::DatabaseError);
  EXPECT_THAT(rows("SELECT * FROM `OBJECT_TO_GROUP`"), IsEmpty());

  // A conversion failure stores nothing either, and sends no event.
  const List hosts{client("a.test.local"), client("b.test.local"), Map{{"type", "Group"}, {"id", "c"}}};
  // The third map is a Group, which is not a host class. The whole argument is converted before
  // anything is written, so the two valid clients never reach a statement, and the error is a
  // ValueError instead of a DatabaseError.
  EXPECT_THROW(backend().call("host_createObjects", {Value(hosts)}), kelm::exceptions::ValueError);
  EXPECT_THAT(rows("SELECT * FROM `HOST`"), IsEmpty());
  EXPECT_THAT(backend().events, IsEmpty());
}

// The number is padded to four digits, so 7 gives c0007.test.local and the ids sort as text in
// index order up to 9999. `created_events` builds its ids with the same format; change both
// together.
List many_clients(int count) {
  List hosts;
  for (int i = 0; i < count; ++i) hosts.emplace_back(client(fmt::format("c{:04}.test.local", i)));
  return hosts;
}

// Writes of more rows than one statement takes: a refused row in the middle, by the database or
// by a check, leaves nothing of the call and sends no event.
TEST_F(ObjectFamilyTest, ALargeWriteFailingInItsMiddleLeavesNothing) {
  reset_tables();
  List memberships;
  // Only the membership at index 1700 names a missing group, so 1700 valid ones come before it and
  // 799 after it.
  for (int i = 0; i < 2500; ++i) {
    memberships.emplace_back(Map{{"groupType", "HostGroup"}, {"groupId", i == 1700 ? "missing" : "g1"},
                                 {"objectId", fmt::format("c{:04}.test.local", i)}});
  }
  EXPECT_THROW(backend().call("objectToGroup_createObjects", {Value(memberships)}), mysql::DatabaseError);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `OBJECT_TO_GROUP`"), std::vector<std::string>{R"({"n":0})"});

  // This client is stored by plain SQL and therefore sends no event. It owns the hardware address
  // that the client at index 1700 will ask for.
  execute("INSERT INTO `HOST` (`hostId`, `type`, `hardwareAddress`) VALUES ('x.test.local', 'KelmClient', "
          "'aa:bb:cc:dd:ee:ff')");
  List hosts = many_clients(2500);
  hosts[1700] = with(client("c1700.test.local"), "hardwareAddress", "aa:bb:cc:dd:ee:ff");
  // The clash is found by the check of the object, hence a ValueError and not the database's own
  // error.
  EXPECT_THROW(backend().call("host_createObjects", {Value(hosts)}), kelm::exceptions::ValueError);
  // The one row left is x.test.local from the set-up; none of the 2500 clients was kept.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `HOST`"), std::vector<std::string>{R"({"n":1})"});
  EXPECT_THAT(backend().events, IsEmpty());
  EXPECT_THAT(backend().hooks->calls, IsEmpty());
}

// Doubled braces are how fmt writes a literal brace, so index 7 gives: host_created
// {"type":"KelmClient","id":"c0007.test.local"}.
std::vector<std::string> created_events(int count) {
  std::vector<std::string> events;
  for (int i = 0; i < count; ++i) {
    events.push_back(fmt::format(R"(host_created {{"type":"KelmClient","id":"c{:04}.test.local"}})", i));
  }
  return events;
}

TEST_F(ObjectFamilyTest, EventsOfALargeWriteArriveOnceEachAfterTheCommitInOrder) {
  reset_tables();
  {
    // With a session already open, the call joins its transaction instead of committing by itself.
    // Its events therefore stay queued when the call returns, which the empty check inside the
    // block shows.
    auto scope = mysql().session();
    backend().call("host_createObjects", {Value(many_clients(2500))});
    EXPECT_THAT(backend().events, IsEmpty());
    // Closing the scope commits the transaction and releases the queued events; they are compared
    // only after that.
    scope.close();
  }
  EXPECT_EQ(backend().events, created_events(2500));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `HOST`"), std::vector<std::string>{R"({"n":2500})"});
}

// The connection of a large write is killed after its first statement: the write runs again
// from the start in a new transaction, and rows and events come once each.
TEST_F(ObjectFamilyTest, ALargeWriteWhoseConnectionIsKilledRunsAgainWhole) {
  // Static, so that the captureless lambda below can use it and the count outlives a re-run of the
  // write. It is set to 0 separately because a static's initializer runs only once, even if the
  // test is repeated in one process.
  static int kills = 0;
  kills = 0;
  make_backend({[](BackendProtocol& backend, MethodRegistry& registry) {
    // Starts from the real host descriptor and changes only the prefix and the check, so the rows
    // still go to the HOST table while methods and events carry the new name.
    ObjectTypeDescriptor type = host_type();
    type.prefix = "killedHost";
    type.check_writes = [](const WriteCall& call, const kelm::objects::ObjectList&) -> ObjectTypeDescriptor::ObjectCheck {
      // Each run of the write asks for a new check and so counts from 0 again. The counter is
      // shared because copies of a std::function must go on counting in the same place.
      auto seen = std::make_shared<int>(0);
      return [&call, seen](const kelm::objects::BaseObject&) {
        // Counts every object, but acts only at the 1500th of the first run. In the second run
        // `kills` is already 1, so the same object passes and the write can finish.
        if (++*seen != 1500 || kills > 0) return;
        ++kills;
        // A second connection sends the KILL, so that only the connection carrying the write is
        // lost and the statement that ends it can complete normally.
        mysql::MySQLConnection killer(call.backend.mysql().settings());
        killer.connect(false);
        auto scope = killer.session();
        scope->execute(fmt::format("KILL CONNECTION {}", call.session.connection_id()));
        scope.close();
      };
    };
    register_object_family(backend, registry, std::move(type));
  }});
  reset_tables();
  backend().call("killedHost_createObjects", {Value(many_clients(2500))});
  EXPECT_EQ(kills, 1);
  std::vector<std::string> events = created_events(2500);
  // Drops the four letters of "host" and puts the new prefix in front: "host_created ..." becomes
  // "killedHost_created ...".
  for (std::string& event : events) event = "killedHost" + event.substr(4);
  // Equality, not just containment: events queued by the first run before the kill must have gone
  // with its transaction, or the early clients would appear twice.
  EXPECT_EQ(backend().events, events);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `HOST`"), std::vector<std::string>{R"({"n":2500})"});
}

// A family that writes whole lists gets createObjects and updateObjects as one call of its list
// write each, in the call's transaction; a refusal it returns reaches the caller after the objects
// before it are committed. The single-object members keep their own write.
TEST_F(ObjectFamilyTest, AListWriteTakesTheWholeListOfItsMembers) {
  struct ListCall {
    WriteOperation operation;
    bool create;
    bool set_null;
    std::size_t objects;
  };
  // Static for the same reason as a captureless lambda has to reach it; cleared because it keeps
  // its content between runs of the test.
  static std::vector<ListCall> calls;
  calls.clear();
  make_backend({[](BackendProtocol& backend, MethodRegistry& registry) {
    ObjectTypeDescriptor type = host_type();
    type.prefix = "listHost";
    // Writes the objects one by one on the call's own session, so that they belong to its
    // transaction, and records how the generator called it.
    type.write_list = [](const WriteCall& call, const kelm::objects::ObjectList& objects) -> std::exception_ptr {
      calls.push_back({call.operation, call.create, call.set_null, objects.size()});
      for (const auto& object : objects) {
        if (object->get("description") == Value("refused")) {
          // The refusal is returned, not thrown: a returned failure lets the objects before it be
          // committed, while a thrown one would undo the whole call.
          return std::make_exception_ptr(kelm::exceptions::ValueError("refused " + object->getIdent()));
        }
        (void)mysql::query::insert_object(call.backend.mysql(), call.type.written_table(), *object, call.ace,
                                          call.create, call.set_null, nullptr, &call.session);
      }
      return nullptr;
    };
    register_object_family(backend, registry, std::move(type));
  }});
  reset_tables();
  const std::string hosts = "SELECT `hostId`, `description`, `notes` FROM `HOST` ORDER BY `hostId`";

  backend().call("listHost_createObjects", {Value(List{with(client("a.test.local"), "notes", "n"), client("b.test.local")})});
  EXPECT_EQ(rows(hosts), (std::vector<std::string>{R"({"hostId":"a.test.local","description":"","notes":"n"})",
                                                   R"({"hostId":"b.test.local","description":"","notes":""})"}));

  // The first update is written, the second is refused, and the third is never reached because the
  // refusal ends the list.
  const List updates{with(client("a.test.local"), "description", "d"), with(client("b.test.local"), "description", "refused"),
                     with(client("c.test.local"), "description", "d")};
  EXPECT_EQ(error_of([&] { backend().call("listHost_updateObjects", {Value(updates)}); }), "refused b.test.local");
  // Host a has its new description and keeps its notes "n", since an update leaves attributes that
  // are not given alone. Host b is unchanged and c was not inserted.
  EXPECT_EQ(rows(hosts), (std::vector<std::string>{R"({"hostId":"a.test.local","description":"d","notes":"n"})",
                                                   R"({"hostId":"b.test.local","description":"","notes":""})"}));

  // Neither of these two calls may reach the list write: an empty list has nothing to write, and
  // insertObject uses the single-object write. That is why exactly two calls are expected below.
  backend().call("listHost_createObjects", {Value(List{})});
  backend().call("listHost_insertObject", {client("d.test.local")});
  // An ASSERT, since the lines below index into the vector and must not run if it is shorter.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, WriteOperation::create_objects);
  EXPECT_TRUE(calls[0].set_null);
  EXPECT_EQ(calls[0].objects, 2u);
  EXPECT_EQ(calls[1].operation, WriteOperation::update_objects);
  EXPECT_FALSE(calls[1].set_null);
  EXPECT_EQ(calls[1].objects, 3u);
  // Hosts a and b from the create and d from the single insert; c was never written.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `HOST`"), std::vector<std::string>{R"({"n":3})"});
}

TEST_F(ObjectFamilyTest, AnEmptyDeleteNeedsNoEntries) {
  // This backend grants no access, so a call that succeeds on it cannot have asked for the
  // caller's entries.
  testing::TestBackend& refused = make_backend({&register_group_methods}, std::make_shared<testing::NoAccess>());
  EXPECT_TRUE(refused.call("group_deleteObjects", {Value(List{})}).is_null());
  EXPECT_TRUE(refused.call("group_deleteObjects", {Value()}).is_null());
  // One object is enough to need the entries, and the call is refused. Group g1 need not exist,
  // because access is judged first.
  EXPECT_THROW(refused.call("group_deleteObjects", {Map{{"id", "g1"}}}), kelm::exceptions::KelmServicePermissionError);
  EXPECT_THROW(refused.call("group_getObjects"), kelm::exceptions::KelmServicePermissionError);
}

TEST_F(ObjectFamilyTest, IdentsAndReads) {
  reset_tables();
  backend().call("objectToGroup_create", {"HostGroup", "g1", "c1.test.local"});
  // Without a return type the ident is one string, its attributes joined by semicolons in the
  // order type, group, object.
  EXPECT_EQ(backend().call("objectToGroup_getIdents"), Value(List{"HostGroup;g1;c1.test.local"}));
  EXPECT_EQ(backend().call("objectToGroup_getIdents", {"dict"}),
            Value(List{Map{{"groupType", "HostGroup"}, {"groupId", "g1"}, {"objectId", "c1.test.local"}}}));
  EXPECT_EQ(backend().call("objectToGroup_getIdents", {"list"}, {{"objectId", "other*"}}), Value(List{}));

  backend().call("host_createKelmClient", {"c1.test.local"}, {{"description", "first"}});
  // Only the description is asked for, but the type comes along, and attributes not asked for are
  // present as null instead of being left out.
  const Value hashes = backend().call("host_getHashes", {Value(List{"description"})}, {{"id", "c1.test.local"}});
  ASSERT_EQ(hashes.as_list().size(), 1u);
  const Map& hash = hashes.as_list().front().as_map();
  EXPECT_EQ(hash.at("description"), Value("first"));
  EXPECT_EQ(hash.at("type"), Value("KelmClient"));
  EXPECT_TRUE(hash.at("kelmHostKey").is_null()) << "not asked for";
  // Hosts have no such attribute: an unknown filter key is an error, not a filter that is silently
  // ignored.
  EXPECT_THROW(backend().call("host_getObjects", {}, {{"color", "red"}}), kelm::exceptions::ValueError);
}

TEST_F(ObjectFamilyTest, DeleteByParameters) {
  reset_tables();
  backend().call("host_createKelmClient", {"a1.test.local"});
  backend().call("host_createKelmClient", {"a2.test.local"});
  backend().call("host_createKelmClient", {"b1.test.local"});
  // Drops the created events of the three clients, so that the checks below see deletes only.
  backend().events.clear();
  // Nothing matches: no delete, no event.
  backend().call("host_delete", {"x*"});
  // A parameter without value selects nothing rather than everything.
  backend().call("host_delete", {Value(List{})});
  EXPECT_THAT(backend().events, IsEmpty());
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `HOST`"), std::vector<std::string>{R"({"n":3})"});
  // The wildcard covers a1 and a2 and leaves b1.
  backend().call("host_delete", {"a*"});
  EXPECT_EQ(rows("SELECT `hostId` FROM `HOST`"), std::vector<std::string>{R"({"hostId":"b1.test.local"})"});
  // One event per deleted host, and its data is the ident alone, without the type that created
  // events carry.
  EXPECT_THAT(backend().events, ElementsAre(R"(host_deleted {"id":"a1.test.local"})",
                                            R"(host_deleted {"id":"a2.test.local"})"));
  // Each hook is called once for the whole delete with both idents. The recorded calls were not
  // cleared after the creates, so this also shows that creating clients without an address called
  // no hook.
  EXPECT_THAT(backend().hooks->calls, ElementsAre("kelmpxeconfd_hosts_deleted a1.test.local,a2.test.local",
                                                  "dhcpd_control_hosts_deleted a1.test.local,a2.test.local"));
}

TEST_F(ObjectFamilyTest, EventsAndHooksWaitForTheCallersTransaction) {
  reset_tables();
  try {
    auto scope = mysql().session();
    backend().call("host_insertObject", {client("c1.test.local")});
    EXPECT_THAT(backend().events, IsEmpty());
    EXPECT_THAT(backend().hooks->calls, IsEmpty());
    // Leaves the block without closing the scope, so the caller's transaction is rolled back, and
    // the host row, its event and its hook calls go with it.
    throw std::runtime_error("caller failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THAT(rows("SELECT * FROM `HOST`"), IsEmpty());
  EXPECT_THAT(backend().events, IsEmpty());
  EXPECT_THAT(backend().hooks->calls, IsEmpty());

  // With events switched off, an insert that commits by itself sends no event and calls no hook
  // either, although the same insert does both in the table of cases above.
  backend().events_enabled_ = false;
  backend().call("host_insertObject", {client("c1.test.local")});
  EXPECT_THAT(backend().events, IsEmpty());
  EXPECT_THAT(backend().hooks->calls, IsEmpty());
}

}  // namespace
}  // namespace vozarerid::backend::rpc
