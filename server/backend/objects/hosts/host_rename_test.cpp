/*
 * Exercises both host renames against a real database, plus the pure rules for value lists, depot
 * URLs and Redis node keys. The fixtures build a backend with the method groups registered, and
 * the tests fill tables through the object methods, run a rename by method name, then compare raw
 * rows, events and Redis keys with what was there before. Rows outlive a swap of the backend, so a
 * test can set up under full access and then rename under a restricted policy. The depot fixture
 * adds a Redis server and a key prefix that is cleared afterwards.
 */
#include "server/backend/objects/hosts/host_rename.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/audit/audit_hardware.hpp"
#include "server/backend/objects/audit/audit_software.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/groups/groups.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/hosts/node_key_rename.hpp"
#include "server/backend/objects/licenses/licenses.hpp"
#include "server/backend/objects/products/product_properties.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/pools.hpp"
#include "server/redis/test_support.hpp"
#include "server/redis/time_series.hpp"

namespace vozarerid::backend::rpc {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using Rows = std::vector<std::string>;

// Both ids are written in lower case, the form in which rows and events show them, because
// everything_of looks for them in the row text by exact match.
constexpr const char* kOldClient = "c1.test.local";
constexpr const char* kNewClient = "renamed.test.local";
constexpr const char* kHostKey = "0123456789abcdef0123456789abcdef";

// Every method group whose rows can name a host.
using Registration = void (*)(BackendProtocol&, MethodRegistry&);
// Registered on each new backend before the first call. A rename reads and writes through these
// methods by way of the registry, so a group left out here would leave the rename without the
// methods for that kind of row.
constexpr Registration kAllGroups[] = {
    &register_host_methods,
    &register_config_methods,
    &register_config_state_methods,
    &register_group_methods,
    &register_object_to_group_methods,
    &register_product_methods,
    &register_product_property_methods,
    &register_product_property_state_methods,
    &register_product_on_depot_methods,
    &register_product_on_client_methods,
    &register_license_contract_methods,
    &register_license_on_client_methods,
    &register_license_pool_methods,
    &register_software_license_to_license_pool_methods,
    &register_software_license_methods,
    &register_audit_software_methods,
    &register_audit_software_on_client_methods,
    &register_audit_hardware_methods,
    &register_audit_hardware_on_host_methods,
};

// Holds what the client and depot tests share: a backend that can be swapped mid-test, a short way
// to call methods, a fully populated client, and a snapshot of the rows under a host id.
class HostRenameTest : public testing::FamilyDatabase {
 protected:
  // A skip raised in the base set-up only ends that function, so it has to be checked here before
  // a backend is built.
  void SetUp() override {
    FamilyDatabase::SetUp();
    if (IsSkipped()) return;
    use_backend(std::make_shared<acl::PlainAccess>());
  }
  // Replaces the backend with one that answers under the given policy, while the rows in the
  // database stay. Events, hook calls and services belong to the backend object, so whatever a
  // test attached to the former one must be attached again.
  void use_backend(std::shared_ptr<const acl::AccessPolicy> access) {
    make_backend({}, std::move(access));
    for (Registration group : kAllGroups) group(backend(), backend().registry());
  }
  // Calls by method name through the backend, as a remote caller would, so the access policy in
  // force applies. Positional arguments go in `args`, filters such as an id in `kwargs`.
  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return backend().call(method, std::move(args), std::move(kwargs));
  }

  // A client with a row of every kind that names it.
  void make_client_with_everything() {
    // Written with plain SQL and placed first, since the later product, property and licence steps
    // build on rows made before them: parents come before the rows that refer to them.
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
            "('p', '1.0', '1', 'LocalbootProduct')");
    // `created` and `lastSeen` are fixed past times. A rename that stamped the new host with the
    // current time would therefore show up as a difference in the HOST row.
    call("host_insertObject", {Map{{"type", "KelmClient"},
                                   {"id", kOldClient},
                                   {"kelmHostKey", kHostKey},
                                   {"description", "desk"},
                                   {"hardwareAddress", "aa:bb:cc:dd:ee:01"},
                                   {"created", "2024-01-02 03:04:05"},
                                   {"lastSeen", "2024-02-03 04:05:06"}}});
    call("group_insertObject", {Map{{"type", "HostGroup"}, {"id", "g1"}}});
    // The group row itself does not name the client; this mapping does, and it is the one that has
    // to move.
    call("objectToGroup_create", {"HostGroup", "g1", kOldClient});
    call("productOnClient_insertObject", {Map{{"productId", "p"},
                                              {"productType", "LocalbootProduct"},
                                              {"clientId", kOldClient},
                                              {"installationStatus", "installed"}}});
    execute("INSERT INTO `PRODUCT_PROPERTY` (`productId`, `productVersion`, `packageVersion`, `propertyId`, `type`) "
            "VALUES ('p', '1.0', '1', 'x', 'UnicodeProductProperty')");
    // Property states are keyed by object id, so the same table serves clients here and depots in
    // the depot test.
    call("productPropertyState_insertObject",
         {Map{{"productId", "p"}, {"propertyId", "x"}, {"objectId", kOldClient}, {"values", List{"a"}}}});
    call("config_insertObject", {Map{{"type", "UnicodeConfig"}, {"id", "cfg"}, {"defaultValues", List{"d"}}}});
    call("configState_insertObject", {Map{{"configId", "cfg"}, {"objectId", kOldClient}, {"values", List{"v"}}}});
    // The identity of one piece of software, used twice: once for the software itself and once,
    // with the client id added to a copy, for its presence on the client. Sharing the map keeps
    // the two from drifting apart.
    const Map software{{"name", "sw"}, {"version", "1"}, {"subVersion", ""}, {"language", ""}, {"architecture", "x64"}};
    call("auditSoftware_insertObject", {software});
    Map on_client = software;
    on_client.insert_or_assign("clientId", kOldClient);
    call("auditSoftwareOnClient_insertObject", {on_client});
    call("auditHardwareOnHost_insertObject",
         {Map{{"hardwareClass", "COMPUTER_SYSTEM"}, {"name", "pc"}, {"hostId", kOldClient}}});
    call("licenseContract_create", {"lc"});
    // The last argument binds the licence to the host, which is a second way for a licence to name
    // a client besides the licenseOnClient row made below. everything_of reads it back through
    // `boundToHost`.
    call("softwareLicense_createRetail", {"sl", "lc", 1, kOldClient});
    call("licensePool_create", {"lp"});
    call("softwareLicenseToLicensePool_create", {"sl", "lp"});
    call("licenseOnClient_create", {"sl", "lp", kOldClient});
    // The inserts above have filled these records; emptying them means that what a test finds
    // later comes from the rename alone.
    backend().events.clear();
    backend().hooks->calls.clear();
  }

  // Everything stored under a host id, with the id written as "<ID>" so that two hosts compare.
  Rows everything_of(const std::string& id) {
    // One query per table that can name a host. Some select chosen columns instead of `*`, so only
    // those columns take part in the comparison. The `{}` in each is filled with the id.
    const std::pair<const char*, const char*> queries[] = {
        {"HOST", "SELECT * FROM `HOST` WHERE `hostId` = '{}'"},
        {"OBJECT_TO_GROUP", "SELECT * FROM `OBJECT_TO_GROUP` WHERE `objectId` = '{}'"},
        {"PRODUCT_ON_CLIENT",
         "SELECT `productId`, `installationStatus`, `actionRequest` FROM `PRODUCT_ON_CLIENT` WHERE `clientId` = '{}'"},
        {"PRODUCT_PROPERTY_STATE", "SELECT * FROM `PRODUCT_PROPERTY_STATE` WHERE `objectId` = '{}'"},
        {"CONFIG_STATE", "SELECT * FROM `CONFIG_STATE` WHERE `objectId` = '{}'"},
        {"SOFTWARE_CONFIG", "SELECT `software_id`, `state` FROM `SOFTWARE_CONFIG` WHERE `clientId` = '{}'"},
        {"HARDWARE_CONFIG_COMPUTER_SYSTEM",
         "SELECT `hardware_id`, `state` FROM `HARDWARE_CONFIG_COMPUTER_SYSTEM` WHERE `hostId` = '{}'"},
        {"LICENSE_ON_CLIENT", "SELECT `softwareLicenseId`, `licensePoolId` FROM `LICENSE_ON_CLIENT` WHERE `clientId` = '{}'"},
        {"SOFTWARE_LICENSE", "SELECT `softwareLicenseId` FROM `SOFTWARE_LICENSE` WHERE `boundToHost` = '{}'"},
    };
    Rows out;
    for (const auto& [table, sql] : queries) {
      // The query text is picked at run time, so fmt cannot check it while compiling and needs
      // fmt::runtime to accept it.
      for (std::string row : rows(fmt::format(fmt::runtime(sql), id))) {
        // Searches from the start again after each replacement and ends when the id is gone. That
        // holds only while `id` is not empty and does not occur in "<ID>" itself; otherwise the
        // loop would go on for good. With "c1.test.local", a HOST row holding
        // "hostId":"c1.test.local" becomes "hostId":"<ID>".
        for (std::size_t at = row.find(id); at != std::string::npos; at = row.find(id)) row.replace(at, id.size(), "<ID>");
        // The table name in front keeps equal-looking rows of two tables apart and tells in a
        // failure message where a row came from.
        out.push_back(std::string(table) + " " + row);
      }
    }
    return out;
  }
};

// Takes a snapshot under the old id, renames, and expects the same snapshot under the new id and
// nothing under the old one.
TEST_F(HostRenameTest, ClientRenameMovesEverythingThatNamesTheClient) {
  make_client_with_everything();
  const Rows before = everything_of(kOldClient);
  // One row for each of the nine queries. Without this check a set-up step that wrote nothing
  // would go unnoticed, since a missing row is equal before and after.
  ASSERT_EQ(before.size(), 9u) << ::testing::PrintToString(before);

  // The capital C is deliberate input: the stored id is "c1.test.local", so the rename only works
  // if the id is brought to lower case before the lookup. The deleted event below carries the
  // lower-case form too.
  call("host_renameKelmClient", {"C1.test.local", kNewClient});

  // Equality covers whole HOST rows, so the host key, description, hardware address and both times
  // must have been carried over.
  EXPECT_EQ(everything_of(kNewClient), before);
  EXPECT_THAT(everything_of(kOldClient), IsEmpty());
  EXPECT_THAT(backend().events, Contains(R"(host_deleted {"id":"c1.test.local"})"));
  EXPECT_THAT(backend().events, Contains(R"(host_created {"type":"KelmClient","id":"renamed.test.local"})"));
  // The deleted event goes out before the created one, after the commit.
  const auto deleted = std::find_if(backend().events.begin(), backend().events.end(),
                                    [](const std::string& e) { return e.starts_with("host_deleted"); });
  const auto created = std::find_if(backend().events.begin(), backend().events.end(),
                                    [](const std::string& e) { return e.starts_with("host_created"); });
  // Compares positions in the event list. Were either event missing, its iterator would be the
  // end; the two Contains checks above rule that out.
  EXPECT_LT(deleted, created);
}

// Runs several renames that must fail over one populated client. Since each must leave the rows as
// they were, the same `before` snapshot serves all cases in turn.
TEST_F(HostRenameTest, RefusedAndFailingClientRenamesChangeNothing) {
  make_client_with_everything();
  // Serves two cases: as a target id that is already in use, and as a source id that exists but
  // belongs to a host of another type.
  call("host_insertObject", {Map{{"type", "KelmDepotserver"}, {"id", "depot.test.local"}}});
  // Drops the event of the depot just inserted, as the loop expects an empty list after each case.
  backend().events.clear();
  const Rows before = everything_of(kOldClient);

  // `setup` may be empty, in which case the backend of the case before stays in use. `error` is
  // the full expected text; it is left blank for the case that the loop handles by name.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string new_id;
    std::string error;
  };
  // The order matters, because a backend installed by one `setup` stays for the following cases.
  // The first two need the unrestricted backend from the fixture, so they come before those that
  // restrict it.
  const Case cases[] = {
      {"target taken by any host", nullptr, "depot.test.local",
       "BackendError: Cannot rename: host 'depot.test.local' already exists"},
      {"not a client", nullptr, kNewClient, ""},
      {"read entries limited to own rows",
       [&] { use_backend(std::make_shared<testing::FixedAccess>(acl::AceList{testing::self_entry(kOldClient)})); },
       kNewClient,
       "KelmServicePermissionError: No permission for method 'host_renameKelmClient': the entries of "
       "'host_getObjects' are restricted"},
      {"read entries hiding attributes",
       [&] {
         // Starts from an entry that allows everything and hides a single attribute. A rename
         // reading under it would get the host without its key and write it back that way, which
         // is why even one hidden attribute is enough for a refusal.
         acl::RPCACE entry = acl::rpcace_allow_all();
         entry.denied_attributes = {"kelmHostKey"};
         use_backend(std::make_shared<testing::FixedAccess>(acl::AceList{entry}));
       },
       kNewClient,
       "KelmServicePermissionError: No permission for method 'host_renameKelmClient': the entries of "
       "'host_getObjects' are restricted"},
      {"a late write failing",
       [&] {
         // Goes back to full access first; under the policy of the previous case the rename would
         // be refused before it reached any write.
         use_backend(std::make_shared<acl::PlainAccess>());
         // Takes the place of the registered method that writes licence assignments. The error
         // arises in the middle of the rename, so the unchanged rows and the empty event list
         // below show that earlier steps were rolled back and their events never sent.
         MethodSpec failing{.name = "licenseOnClient_createObjects", .params = {{"licenseOnClients"}}};
         failing.check_acl = false;
         failing.handler = [](BoundArgs&) -> ObjectValue { throw kelm::exceptions::BackendError("disk full"); };
         backend().registry().add(std::move(failing));
       },
       kNewClient, "BackendError: disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling an empty std::function throws std::bad_function_call, hence the test before the
    // call.
    if (c.setup) c.setup();
    // Wrapped in a string_view so that the text is compared and not the two pointers. This case
    // passes a depot's id as the client to rename, and the answer is the same "not found" as for
    // an id that does not exist.
    if (std::string_view(c.name) == "not a client") {
      EXPECT_EQ(testing::failure_of([&] { call("host_renameKelmClient", {"depot.test.local", kNewClient}); }),
                "BackendMissingDataError: Cannot rename: client 'depot.test.local' not found");
    } else {
      EXPECT_EQ(testing::failure_of([&] { call("host_renameKelmClient", {kOldClient, c.new_id}); }), c.error);
    }
    EXPECT_EQ(everything_of(kOldClient), before);
    EXPECT_THAT(everything_of(kNewClient), IsEmpty());
    // Events and hook calls wait for the commit, so a rename that fails at any point must leave
    // both lists empty, not just the tables.
    EXPECT_THAT(backend().events, IsEmpty());
    EXPECT_THAT(backend().hooks->calls, IsEmpty());
  }
}

// Needs neither database nor Redis, so it is a plain TEST and runs even where the fixtures skip.
TEST(HostRenameRules, ValueListsAndRemoteUrls) {
  // Pairs of list before and list after. In the second, {old, x, old} loses only its first entry
  // and gains the new id at the end, giving {x, old, new}: a duplicate of the old id stays.
  const std::pair<List, List> lists[] = {
      {{"other", "old.test.local", "third"}, {"other", "third", "new.test.local"}},
      {{"old.test.local", "x", "old.test.local"}, {"x", "old.test.local", "new.test.local"}},
      {{"other"}, {"other"}},
      {{}, {}},
  };
  for (const auto& [given, expected] : lists) {
    Value values(given);
    // The return value must say whether anything changed, so it is expected to be true exactly for
    // the pairs whose two sides differ.
    EXPECT_EQ(replace_id_in_values(values, "old.test.local", "new.test.local"), given != expected);
    EXPECT_EQ(values, Value(expected));
  }
  // A default Value holds no list at all, unlike the empty list above; the function has to accept
  // it and report no change.
  Value missing;
  EXPECT_FALSE(replace_id_in_values(missing, "old.test.local", "new.test.local"));

  // The short names here are "depot" and "newdepot". The first URL contains the full old id, so
  // that is replaced and its path "/depot" stays. The next two lack the full id but have "depot"
  // as the whole first label of the host. "depotserver" merely begins with it and is kept.
  const std::pair<const char*, const char*> urls[] = {
      {"webdavs://depot.test.local:4447/depot", "webdavs://newdepot.test.local:4447/depot"},
      {"webdavs://depot:4447/repository", "webdavs://newdepot:4447/repository"},
      {"smb://depot.lan/kelm_depot", "smb://newdepot.lan/kelm_depot"},
      // Share paths and other servers keep their names.
      {"webdavs://10.1.2.3:4447/depot", "webdavs://10.1.2.3:4447/depot"},
      {"webdavs://depotserver.lan:4447/depot", "webdavs://depotserver.lan:4447/depot"},
      {"file:///var/lib/kelm/depot", "file:///var/lib/kelm/depot"},
  };
  for (const auto& [url, expected] : urls) {
    EXPECT_EQ(rename_in_remote_url(url, "depot.test.local", "newdepot.test.local"), expected) << url;
  }
}

// Keys are given without the prefix. A null second entry means the key must be left alone.
TEST(HostRenameRules, OnlyNodeLabelsOfRedisKeysAreRenamed) {
  // A node label counts only at the place its key family gives it, and only as a whole part:
  // "log:depot" is renamed, "log:depot1" and "log:depot:x" are not. Worker series need a worker
  // number after the node, so "stats:worker:sum_jsonrpc_requests:depot" stays. In "stats:depot:…"
  // the word is the kind of series and the id after it is a depot's, not a node's.
  const std::pair<const char*, const char*> keys[] = {
      {"log:depot", "log:newdepot"},
      {"state:workers:depot:1", "state:workers:newdepot:1"},
      {"stats:memory:summary:depot", "stats:memory:summary:newdepot"},
      {"stats:node:avg_cpu_percent:depot", "stats:node:avg_cpu_percent:newdepot"},
      {"stats:node:avg_cpu_percent:depot:minute", "stats:node:avg_cpu_percent:newdepot:minute"},
      {"stats:worker:sum_jsonrpc_requests:depot:2", "stats:worker:sum_jsonrpc_requests:newdepot:2"},
      {"messagebus:channels:service_node:depot", "messagebus:channels:service_node:newdepot"},
      {"messagebus:channels:service_node:depot:info", "messagebus:channels:service_node:newdepot:info"},
      {"messagebus:channels:service_worker:depot:1:terminal", "messagebus:channels:service_worker:newdepot:1:terminal"},
      {"log:depot1", nullptr},
      {"log:depot:x", nullptr},
      {"stats:node:avg_cpu_percent:depot2", nullptr},
      {"stats:depot:avg_cpu_percent:depot.test.local", nullptr},
      {"stats:worker:sum_jsonrpc_requests:depot", nullptr},
      {"messagebus:channels:service:depot:depot.test.local:jsonrpc", nullptr},
      {"messagebus:connections:depots:depot.test.local", nullptr},
      {"session:depot", nullptr},
  };
  for (const auto& [key, expected] : keys) {
    const auto renamed = renamed_node_key(key, "depot", "newdepot");
    if (expected == nullptr) {
      EXPECT_FALSE(renamed) << key << " -> " << renamed.value_or("");
    } else {
      // value_or turns a missing result into a readable mismatch, where dereferencing an empty
      // optional would be undefined behaviour.
      EXPECT_EQ(renamed.value_or("<none>"), expected) << key;
    }
  }
}

// Adds Redis to the client fixture, since a depot rename also moves the keys of the node with the
// depot's short name.
class DepotRenameTest : public HostRenameTest {
 protected:
  // The backend exists only once the base set-up has run, and its Redis access can be attached
  // only after the test server is in use. A skip by the base must end this function too.
  void SetUp() override {
    HostRenameTest::SetUp();
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    prefix_ = redis::testing::use_test_server();
    backend().services.redis = std::make_shared<const redis::RedisAccess>(redis::testing::test_access());
  }
  // The prefix is still empty when set-up ended early, and then there are no keys of this test to
  // remove.
  void TearDown() override {
    if (!prefix_.empty()) redis::testing::delete_test_keys(prefix_);
    HostRenameTest::TearDown();
  }
  // Prefix of this test's keys, without a trailing colon; the tests add ":" themselves when they
  // build a raw key.
  std::string prefix_;
};

// Places the old depot id in each spot the rename has to rewrite, next to values that look similar
// and must stay, and checks both after one call.
TEST_F(DepotRenameTest, MovesRecordsValueListsAssignmentsUrlsAndNodeKeys) {
  const std::string old_id = "depot.test.local";
  const std::string new_id = "newdepot.test.local";
  call("host_insertObject", {Map{{"type", "KelmConfigserver"}, {"id", "config.test.local"}}});
  // The URLs cover the different outcomes: one with the full id, one with the short name as host,
  // one with an address, and a local path that ends in "depot". Only the first two may change.
  call("host_insertObject", {Map{{"type", "KelmDepotserver"},
                                 {"id", old_id},
                                 {"kelmHostKey", kHostKey},
                                 {"hardwareAddress", "aa:bb:cc:dd:ee:02"},
                                 {"depotLocalUrl", "file:///var/lib/kelm/depot"},
                                 {"depotRemoteUrl", "webdavs://depot.test.local:4447/depot"},
                                 {"repositoryRemoteUrl", "webdavs://depot:4447/repository"},
                                 {"depotWebdavUrl", "webdavs://10.1.2.3:4447/depot"}}});
  call("host_insertObject", {Map{{"type", "KelmClient"}, {"id", kOldClient}}});
  call("host_insertObject", {Map{{"type", "KelmClient"}, {"id", "c2.test.local"}}});
  execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
          "('p', '1.0', '1', 'LocalbootProduct')");
  call("productOnDepot_create", {"p", "LocalbootProduct", "1.0", "1", old_id});
  // The old id is both a possible and a default value, so the two lists have to be rewritten
  // together to keep the default among the possible values.
  call("productProperty_insertObject", {Map{{"type", "UnicodeProductProperty"},
                                            {"productId", "p"},
                                            {"productVersion", "1.0"},
                                            {"packageVersion", "1"},
                                            {"propertyId", "x"},
                                            {"editable", true},
                                            {"possibleValues", List{old_id, "a"}},
                                            {"defaultValues", List{old_id}}}});
  // Names the depot twice, as the object the state belongs to and inside its values; both have to
  // change.
  call("productPropertyState_insertObject",
       {Map{{"productId", "p"}, {"propertyId", "x"}, {"objectId", old_id}, {"values", List{"a", old_id}}}});
  call("config_insertObject", {Map{{"type", "UnicodeConfig"},
                                   {"id", "clientconfig.depot.id"},
                                   {"editable", true},
                                   {"possibleValues", List{"config.test.local", old_id, "third.test.local"}},
                                   {"defaultValues", List{old_id}}}});
  // Here the state belongs to a client and only its value is the depot. The second client points
  // at another server, and its state must come through untouched.
  call("configState_insertObject", {Map{{"configId", "clientconfig.depot.id"}, {"objectId", kOldClient}, {"values", List{old_id}}}});
  call("configState_insertObject",
       {Map{{"configId", "clientconfig.depot.id"}, {"objectId", "c2.test.local"}, {"values", List{"other.test.local"}}}});

  redis::RedisClient client = redis::redis_client();
  // Both lists are raw keys below the prefix. The kept ones contain "depot" as part of a longer
  // name, as a kind of series or as a service name, never as the node label.
  const std::vector<std::string> moved{"log:depot", "stats:node:avg_cpu_percent:depot",
                                       "messagebus:channels:service_worker:depot:1:info"};
  const std::vector<std::string> kept{"log:depot1", "stats:depot:avg_cpu_percent:depot.test.local",
                                      "messagebus:channels:service:depot:depot.test.local:jsonrpc"};
  for (const auto& key : moved) client.command("SET", prefix_ + ":" + key, "v");
  for (const auto& key : kept) client.command("SET", prefix_ + ":" + key, "v");

  call("host_renameKelmDepotserver", {old_id, new_id});

  // Selecting by type and expecting a single row also shows that the old depot row is gone. The
  // configuration server has a type of its own and does not appear.
  EXPECT_THAT(
      rows("SELECT `hostId`, `hardwareAddress`, `depotLocalUrl`, `depotRemoteUrl`, `repositoryRemoteUrl`, "
           "`depotWebdavUrl`, `kelmHostKey` FROM `HOST` WHERE `type` = 'KelmDepotserver'"),
      ElementsAre(R"({"hostId":"newdepot.test.local","hardwareAddress":"aa:bb:cc:dd:ee:02",)"
                  R"("depotLocalUrl":"file:///var/lib/kelm/depot",)"
                  R"("depotRemoteUrl":"webdavs://newdepot.test.local:4447/depot",)"
                  R"("repositoryRemoteUrl":"webdavs://newdepot:4447/repository",)"
                  R"("depotWebdavUrl":"webdavs://10.1.2.3:4447/depot","kelmHostKey":"0123456789abcdef0123456789abcdef"})"));
  EXPECT_THAT(rows("SELECT `depotId` FROM `PRODUCT_ON_DEPOT`"), ElementsAre(R"({"depotId":"newdepot.test.local"})"));
  // The list was ["a", old id]; removing the old id and appending the new one gives ["a", new id]
  // in the stored JSON text.
  EXPECT_THAT(rows("SELECT `objectId`, `values` FROM `PRODUCT_PROPERTY_STATE`"),
              ElementsAre(R"({"objectId":"newdepot.test.local","values":"[\"a\",\"newdepot.test.local\"]"})"));
  const Value property = call("productProperty_getObjects").as_list().at(0);
  EXPECT_THAT(property.as_map().find("possibleValues")->as_list(), ::testing::UnorderedElementsAre("a", new_id));
  EXPECT_EQ(*property.as_map().find("defaultValues"), Value(List{new_id}));
  const Value config = call("config_getObjects", {}, {{"id", "clientconfig.depot.id"}}).as_list().at(0);
  // Value rows come back in their own order; HostRenameRules checks the order of the rule.
  EXPECT_THAT(config.as_map().find("possibleValues")->as_list(),
              ::testing::UnorderedElementsAre("config.test.local", "third.test.local", new_id));
  EXPECT_EQ(*config.as_map().find("defaultValues"), Value(List{new_id}));
  EXPECT_THAT(rows("SELECT `objectId`, `values` FROM `CONFIG_STATE` ORDER BY `objectId`"),
              ElementsAre(R"({"objectId":"c1.test.local","values":"[\"newdepot.test.local\"]"})",
                          R"({"objectId":"c2.test.local","values":"[\"other.test.local\"]"})"));

  // The expected name comes from renamed_node_key, whose results HostRenameRules checks against
  // literal keys, so this loop tests that the keys were really moved.
  for (const auto& key : moved) {
    EXPECT_EQ(client.command("EXISTS", prefix_ + ":" + key).integer, 0) << key;
    EXPECT_EQ(client.command("EXISTS", prefix_ + ":" + *renamed_node_key(key, "depot", "newdepot")).integer, 1) << key;
  }
  for (const auto& key : kept) EXPECT_EQ(client.command("EXISTS", prefix_ + ":" + key).integer, 1) << key;
}

// The node keys move below the prefix of the backend's own Redis access, which need not be the
// process's: here a key type below the process's prefix.
TEST_F(DepotRenameTest, MovesTheNodeKeysBelowTheBackendsOwnPrefix) {
  call("host_insertObject", {Map{{"type", "KelmDepotserver"}, {"id", "depot.test.local"}}});
  // Copies the process's settings and changes only the prefix, so both accesses reach the same
  // server and differ in nothing but where their keys lie.
  redis::RedisSettings own = *redis::redis_settings();
  own.prefix = prefix_ + ":own";
  backend().services.redis = std::make_shared<const redis::RedisAccess>(own);
  redis::RedisClient client = redis::testing::test_client();
  // The same key is set below both prefixes. Only the first may move; had the rename used the
  // process's prefix, the second would have moved in its place.
  client.command("SET", own.prefix + ":log:depot", "v");
  client.command("SET", prefix_ + ":log:depot", "v");

  call("host_renameKelmDepotserver", {"depot.test.local", "newdepot.test.local"});

  EXPECT_EQ(client.command("EXISTS", own.prefix + ":log:depot").integer, 0);
  EXPECT_EQ(client.command("EXISTS", own.prefix + ":log:newdepot").integer, 1);
  EXPECT_EQ(client.command("EXISTS", prefix_ + ":log:depot").integer, 1);
  EXPECT_EQ(client.command("EXISTS", prefix_ + ":log:newdepot").integer, 0);
}

// One depot goes through a series of renames, and each step relies on the id that the step before
// left behind.
TEST_F(DepotRenameTest, RefusalsAndTheRenameOntoItself) {
  call("host_insertObject", {Map{{"type", "KelmDepotserver"}, {"id", "depot.test.local"}}});
  execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
          "('p', '1.0', '1', 'LocalbootProduct')");
  call("productOnDepot_create", {"p", "LocalbootProduct", "1.0", "1", "depot.test.local"});
  EXPECT_EQ(testing::failure_of([&] { call("host_renameKelmDepotserver", {"gone.test.local", "new.test.local"}); }),
            "BackendMissingDataError: Cannot rename: depot 'gone.test.local' not found");
  // Differs from the stored id only in case, so old and new are the same host. As a rename deletes
  // the old host before writing it again, the product assignment is checked to still be there.
  call("host_renameKelmDepotserver", {"depot.test.local", "Depot.test.local"});
  EXPECT_THAT(rows("SELECT `depotId` FROM `PRODUCT_ON_DEPOT`"), ElementsAre(R"({"depotId":"depot.test.local"})"));

  // A host that holds the new id gives way.
  call("host_insertObject", {Map{{"type", "KelmClient"}, {"id", "taken.test.local"}}});
  // Unlike a client rename, which refuses an id in use, a depot rename replaces the host there:
  // the client is gone and the one remaining row is the depot.
  call("host_renameKelmDepotserver", {"depot.test.local", "taken.test.local"});
  EXPECT_THAT(rows("SELECT `hostId`, `type` FROM `HOST`"),
              ElementsAre(R"({"hostId":"taken.test.local","type":"KelmDepotserver"})"));
  EXPECT_THAT(rows("SELECT `depotId` FROM `PRODUCT_ON_DEPOT`"), ElementsAre(R"({"depotId":"taken.test.local"})"));
  // Brings the depot back to its first id, which the restricted entry below and the final check
  // both name.
  call("host_renameKelmDepotserver", {"taken.test.local", "depot.test.local"});

  use_backend(std::make_shared<testing::FixedAccess>(acl::AceList{testing::self_entry("depot.test.local")}));
  // Matches only the start of the message, so the test does not depend on which of the restricted
  // reads is named.
  EXPECT_THAT(testing::failure_of([&] { call("host_renameKelmDepotserver", {"depot.test.local", "new.test.local"}); }),
              ::testing::HasSubstr("No permission for method 'host_renameKelmDepotserver'"));
  EXPECT_THAT(rows("SELECT `hostId` FROM `HOST`"), ElementsAre(R"({"hostId":"depot.test.local"})"));
}

// After the rename the metric series of this node and of every depot under its id then have their
// companions and rules; the old id gets none. Only a configuration server prepares them.
TEST_F(DepotRenameTest, PreparesTheMetricSeriesOfTheDepotsAsTheyAreThen) {
  // The mode is set for the whole process, so it must be reset at the end or later tests would run
  // with it.
  redis::set_time_series_mode(redis::TimeSeriesMode::plain);
  const redis::RedisAccess access = redis::testing::test_access();
  // Has to be applied to each new backend, since services and settings do not carry over. Two
  // workers are configured so that a series for worker 2 can be looked for.
  const auto with_metrics = [&](testing::TestBackend& backend) {
    backend.services.redis = std::make_shared<const redis::RedisAccess>(access);
    backend.services.metrics = std::make_shared<const metrics::MetricsRegistry>(access.key("stats"));
    backend.settings.node_name = "srv1";
    backend.settings.workers = 2;
  };
  const std::string stats = prefix_ + ":stats:";
  // Reads the rules of one series and waits for the result. The series name is passed as a
  // parameter, which is copied into the coroutine's frame; a capture would live in the lambda
  // object instead.
  const auto rules = [&](const std::string& key) {
    return redis::testing::run_async([](std::string series) -> boost::asio::awaitable<std::vector<redis::TimeSeriesRule>> {
      auto client = co_await redis::testing::async_test_client();
      co_return co_await redis::time_series_rules(client, std::move(series));
    }(stats + key));
  };
  call("host_insertObject", {Map{{"type", "KelmDepotserver"}, {"id", "depot.test.local"}}});
  call("host_insertObject", {Map{{"type", "KelmDepotserver"}, {"id", "other.test.local"}}});

  // Built directly because use_backend has no argument for the role, so the method groups are
  // registered by hand here.
  make_backend({}, std::make_shared<acl::PlainAccess>(), "depotserver");
  for (Registration group : kAllGroups) group(backend(), backend().registry());
  with_metrics(backend());
  call("host_renameKelmDepotserver", {"depot.test.local", "second.test.local"});
  // The prefix is escaped so that any pattern characters in it match literally, leaving only the
  // final "*" as a wildcard. A depot server's rename must not create a single stats key.
  EXPECT_THAT(redis::testing::test_client().scan_keys(redis::escape_glob(stats) + "*"), IsEmpty());

  use_backend(std::make_shared<acl::PlainAccess>());
  with_metrics(backend());
  call("host_renameKelmDepotserver", {"second.test.local", "new.test.local"});
  // The periods are in milliseconds: 60 × 1000 = 60000 for a minute, 60 × 60000 = 3600000 for an
  // hour and 24 × 3600000 = 86400000 for a day.
  const std::vector<redis::TimeSeriesRule> depot_rules{
      {stats + "depot:avg_product_data_transfer_slots:new.test.local:minute", 60000, "avg"},
      {stats + "depot:avg_product_data_transfer_slots:new.test.local:hour", 3600000, "avg"},
      {stats + "depot:avg_product_data_transfer_slots:new.test.local:day", 86400000, "avg"}};
  EXPECT_THAT(rules("depot:avg_product_data_transfer_slots:new.test.local"), ::testing::UnorderedElementsAreArray(depot_rules));
  // This depot was not renamed, yet it gets its three rules as well, since the preparation covers
  // the depots present after the rename.
  EXPECT_EQ(rules("depot:avg_product_data_transfer_slots:other.test.local").size(), 3u);
  EXPECT_EQ(rules("depot:avg_product_data_transfer_slots:second.test.local").size(), 0u);
  EXPECT_EQ(rules("worker:avg_cpu_percent:srv1:2").size(), 3u);
  EXPECT_EQ(rules("node:avg_load:srv1").size(), 3u);
  // The checks above are EXPECT, not ASSERT, so a failed one still lets the test reach this reset.
  redis::reset_time_series_mode();
}

}  // namespace
}  // namespace vozarerid::backend::rpc
