// The extended legacy backends and the replicator against the server's backend on the real
// MariaDB: legacy calls with named arguments reach the server's tables, and a file-based
// installation is converted into a fresh schema.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/objects/transport.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/log_capture.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/temp_dir.hpp"
#include "legacy/backend/extended_config_data_backend.hpp"
#include "legacy/backend/file_backend.hpp"
#include "legacy/backend/replicator.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/legacy/server_legacy_backend.hpp"
#include "server/backend/mysql/migration.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/test_support.hpp"
#include "server/main/groups/method_groups.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::legacy {
namespace conversion_tests {

namespace fs = std::filesystem;
namespace lb = kelm::legacy::backend;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Names the configuration server in the file installation and in the server's own settings, so
// both sides of a conversion mean the same host. It views a literal, which is why its data() can
// be used as a C string below.
constexpr std::string_view kServer = "cs.test.local";

// Prints the arguments of a failing case in the messages of the table-driven test.
std::string types_repr(const Map& map) { return kelm::types::repr(Value(map)); }

// Keeps each event instead of sending it, so that an empty list after a conversion shows that none
// left the backend.
class RecordingEvents : public EventSink {
 public:
  void send(const kelm::messagebus::Message& message) override { messages.push_back(message.to_dict()); }
  std::vector<Map> messages;
};

// The server's unprotected backend of a worker (so that events would leave) on a fresh schema.
class ConversionTest : public ::testing::Test {
 protected:
  // The steps build on each other: test services, settings, access file and fixed-path root, then
  // the schema, and the backend last, since it works on the finished tables.
  void SetUp() override {
    // Without a database the test is skipped. The members set further down then stay at their
    // defaults, which `TearDown` has to cope with.
    if (mysql::testing::mysql_url().empty()) {
      GTEST_SKIP() << "VOZARERID_MYSQL_INTERNAL_URL is not set (eval \"$(scripts/test-services start)\")";
    }
    REQUIRE_REDIS();
    // The prefix is kept so that `TearDown` can delete the keys of this test and no others.
    redis_prefix_ = redis::testing::use_test_server();
    settings_ = mysql::testing::test_settings();
    // Opens all methods to everyone; access rules are not what these tests are about.
    std::ofstream(dir_.path() / "acl.conf") << ".* : all\n";
    fs::create_directories(dir_.path() / "etc/kelm");
    kelm::utils::set_fixed_path_root(dir_.path().string());
    {
      // A connection of its own, limited to this block, prepares the schema. It is opened again
      // after `create_database`, so the tables are built on a connection made once the database
      // exists.
      mysql::MySQLConnection schema(settings_);
      schema.connect(false);
      mysql::create_database(schema);
      schema.disconnect();
      schema.connect(false);
      mysql::update_database(schema, Map{}, true);
    }
    BackendParts parts;
    // The backend is given the server's method groups, through which `server_call` and the legacy
    // adapter find their methods by name.
    parts.groups = main::method_groups();
    parts.mysql = std::make_unique<mysql::MySQLConnection>(settings_);
    // Has the role of the configuration server with the depot id used in the file tree, and a
    // worker id, without which a silent event sink would prove nothing.
    server_ = std::make_unique<Backend>(
        Flavour::unprotected,
        BackendSettings{.server_role = "configserver", .depot_id = std::string(kServer),
                        .acl_file = dir_.path() / "acl.conf", .extension_config_dir = dir_.path() / "extend.d",
                        .worker_id = "node:1"},
        events_, std::move(parts));
  }
  // GoogleTest also runs this after a skipped or failed `SetUp`, so each step checks or tolerates
  // what was never set up.
  void TearDown() override {
    kelm::utils::set_fixed_path_root("");
    // The backend goes first, before the keys and the database it works with are removed.
    server_.reset();
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    // An empty name means that `SetUp` ended before the settings were made, so there is nothing to
    // drop.
    if (settings_.database.empty()) return;
    mysql::MySQLConnection dropper(settings_);
    dropper.connect(false);
    auto scope = dropper.session();
    // IF EXISTS covers a `SetUp` that failed between making the settings and creating the
    // database.
    scope->execute("DROP DATABASE IF EXISTS `" + settings_.database + "`");
    scope.close();
  }

  // Calls a method by name in the internal context and turns the result into plain values, so that
  // tests compare maps and lists instead of objects. It goes past the legacy adapter and thus
  // shows what the server itself stores.
  Value server_call(std::string_view name, Map kwargs = {}) {
    return kelm::objects::to_value(server_->registry().call(acl::CallContext::internal(), name, {}, std::move(kwargs)));
  }
  std::int64_t rows(std::string_view table) {
    auto scope = server_->mysql().session();
    // The backticks are needed because one of the tables counted is named GROUP, a reserved word
    // in SQL.
    return scope->query_value(fmt::format("SELECT COUNT(*) FROM `{}`", table)).as_int();
  }

  // Places the whole file backend below the temporary directory. User and group are those running
  // the test, so no special account is needed, but both must have an entry in the system's user
  // and group databases.
  Map file_options() const {
    return Map{{"baseDir", (dir_.path() / "tree").string()},
               {"hostKeyFile", (dir_.path() / "pckeys").string()},
               {"fileUserName", std::string(::getpwuid(::geteuid())->pw_name)},
               {"fileGroupName", std::string(::getgrgid(::getegid())->gr_name)},
               {"depotId", std::string(kServer)}};
  }

  // The installation to convert, written through the extended backend over a file backend: the
  // configuration server, a second depot, 20 clients (two of them with one hardware address),
  // configs and states, a localboot and a netboot product with properties and a dependency on both
  // depots, product states, property states and groups with memberships; and a group whose parent
  // does not exist, whose membership the server refuses (its group is never written).
  void write_installation(lb::FileBackend& file) {
    // The tree has to exist before the extended backend writes through it, and before the group
    // file is extended at the end.
    file.backend_createBase();
    lb::ExtendedConfigDataBackend ext(file);
    const auto call = [&](const char* name, Map arguments) { ext.call(name, {}, std::move(arguments)); };
    call("host_createKelmConfigserver", Map{{"id", std::string(kServer)},
                                            {"kelmHostKey", "0123456789abcdef0123456789abcdef"},
                                            {"depotRemoteUrl", "smb://cs/kelm_depot"},
                                            {"isMasterDepot", true}});
    call("host_createKelmDepotserver", Map{{"id", "depot2.test.local"},
                                           {"kelmHostKey", "00112233445566778899aabbccddeeff"},
                                           {"isMasterDepot", true}});
    // The number fills the name, the key and the address: client 10 is client10.test.local, with a
    // key of 32 digits ending in 0a and an address ending in 0a.
    for (int i = 1; i <= 20; ++i) {
      Map client{{"id", fmt::format("client{:02}.test.local", i)},
                 {"kelmHostKey", fmt::format("{:032x}", i)},
                 {"hardwareAddress", fmt::format("02:00:00:00:00:{:02x}", i)}};
      // Gives client 2 the address of client 1. A server with its uniqueness check on would be at
      // odds with this, which is why the conversion tests switch the check off.
      if (i == 2) client.insert_or_assign("hardwareAddress", "02:00:00:00:00:01");
      call("host_createKelmClient", client);
    }
    // The text config has one value. The bool config below brings two, true and false, so the two
    // configs make the three value rows counted later.
    call("config_createUnicode",
         Map{{"id", "clientconfig.depot.id"}, {"defaultValues", List{std::string(kServer)}}, {"editable", true}});
    call("config_createBool", Map{{"id", "opt"}, {"defaultValues", List{true}}});
    // Clients 1 to 5 are assigned to the second depot; the others are left with the default of the
    // config.
    for (int i = 1; i <= 5; ++i) {
      call("configState_create", Map{{"configId", "clientconfig.depot.id"},
                                     {"objectId", fmt::format("client{:02}.test.local", i)},
                                     {"values", List{"depot2.test.local"}}});
    }
    call("product_createLocalboot", Map{{"id", "tool"}, {"productVersion", "1.0"}, {"packageVersion", "1"}});
    call("product_createNetboot", Map{{"id", "boot"}, {"productVersion", "2.0"}, {"packageVersion", "1"}});
    call("productProperty_createUnicode", Map{{"productId", "tool"}, {"productVersion", "1.0"},
                                              {"packageVersion", "1"}, {"propertyId", "lang"},
                                              {"possibleValues", List{"de", "en"}}, {"defaultValues", List{"de"}}});
    call("productDependency_create", Map{{"productId", "tool"}, {"productVersion", "1.0"}, {"packageVersion", "1"},
                                         {"productAction", "setup"}, {"requiredProductId", "boot"},
                                         {"requiredInstallationStatus", "installed"}});
    // Two products on two depots make four entries. They are written before the client states,
    // which name no version.
    for (const char* depot : {kServer.data(), "depot2.test.local"}) {
      call("productOnDepot_create", Map{{"productId", "tool"}, {"productType", "LocalbootProduct"},
                                        {"productVersion", "1.0"}, {"packageVersion", "1"}, {"depotId", depot}});
      call("productOnDepot_create", Map{{"productId", "boot"}, {"productType", "NetbootProduct"},
                                        {"productVersion", "2.0"}, {"packageVersion", "1"}, {"depotId", depot}});
    }
    // No product version is passed; the conversion test checks that client 3 still arrives with
    // "1.0".
    for (int i = 1; i <= 4; ++i) {
      call("productOnClient_create", Map{{"productId", "tool"}, {"productType", "LocalbootProduct"},
                                         {"clientId", fmt::format("client{:02}.test.local", i)},
                                         {"installationStatus", "installed"}, {"actionRequest", "none"}});
    }
    call("productPropertyState_create", Map{{"productId", "tool"}, {"propertyId", "lang"},
                                            {"objectId", "client01.test.local"}, {"values", List{"en"}}});
    // The parent comes before its child, so that "desk" names a group which exists.
    call("group_createHostGroup", Map{{"id", "room"}});
    call("group_createHostGroup", Map{{"id", "desk"}, {"parentGroupId", "room"}});
    call("objectToGroup_create", Map{{"groupType", "HostGroup"}, {"groupId", "room"}, {"objectId", "client01.test.local"}});
    call("objectToGroup_create", Map{{"groupType", "HostGroup"}, {"groupId", "desk"}, {"objectId", "client02.test.local"}});
    // Written straight into the file and not through the backend, because this group is meant to
    // be inconsistent. Append mode keeps the two groups already stored there.
    std::ofstream(dir_.path() / "tree/clientgroups.ini", std::ios::app)
        << "\n[lost]\nparentgroupid = missing\nclient03.test.local = 1\n";
  }

  mysql::MySQLSettings settings_;
  std::string redis_prefix_;
  // Created with the fixture object and removed with it, so it exists before `SetUp` and outlasts
  // `TearDown`, which still points the root away from it.
  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir();
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::unique_ptr<Backend> server_;
};

// Legacy calls with named arguments through the extended backend reach the server's tables.
TEST_F(ConversionTest, ExtendedBackendWritesIntoTheServer) {
  // The adapter makes the server look like a legacy backend, so the extended backend on top of it
  // needs no knowledge of the tables.
  ServerLegacyBackend adapter(*server_);
  lb::ExtendedConfigDataBackend ext(adapter);
  // A guard: events stay off until it goes out of scope, here at the end of the test.
  auto events_off = server_->events_disabled();
  // Created in the order of their references: the depot, the client, the product, then the entry
  // that places the product on the depot, and last the config with the state that assigns the
  // client.
  ext.call("host_createKelmDepotserver", {}, Map{{"id", "depot1.test.local"}, {"isMasterDepot", true}});
  ext.call("host_createKelmClient", {}, Map{{"id", "client1.test.local"}});
  ext.call("product_createLocalboot", {}, Map{{"id", "tool"}, {"productVersion", "1.0"}, {"packageVersion", "1"}});
  ext.call("productOnDepot_create", {},
           Map{{"productId", "tool"}, {"productType", "LocalbootProduct"}, {"productVersion", "1.0"},
               {"packageVersion", "1"}, {"depotId", "depot1.test.local"}});
  ext.call("config_createUnicode", {}, Map{{"id", "clientconfig.depot.id"}, {"defaultValues", List{"depot1.test.local"}}});
  ext.call("configState_create", {},
           Map{{"configId", "clientconfig.depot.id"}, {"objectId", "client1.test.local"},
               {"values", List{"depot1.test.local"}}});

  const Value clients = server_call("host_getObjects", Map{{"type", "KelmClient"}});
  // The depot is a host too, but the type filter leaves only the client.
  ASSERT_EQ(clients.as_list().size(), 1U);
  EXPECT_EQ(clients.as_list()[0].as_map().at("id"), Value("client1.test.local"));
  const Value on_depot = server_call("productOnDepot_getObjects", Map{{"depotId", "depot1.test.local"}});
  ASSERT_EQ(on_depot.as_list().size(), 1U);
  EXPECT_EQ(on_depot.as_list()[0].as_map().at("productId"), Value("tool"));
  const Value states = server_call("configState_getObjects", Map{{"objectId", "client1.test.local"}});
  ASSERT_EQ(states.as_list().size(), 1U);
  // The values come back as a list, in the form in which they were passed.
  EXPECT_EQ(states.as_list()[0].as_map().at("values"), Value(List{"depot1.test.local"}));

  // The conveniences read through the server as through any backend.
  EXPECT_EQ(kelm::objects::to_value(ext.call("configState_getClientToDepotserver")),
            Value(List{Map{{"depotId", "depot1.test.local"},
                           {"clientId", "client1.test.local"},
                           {"alternativeDepotIds", List{}}}}));
  // Depends on the config state above: the client belongs to depot1, which has the product.
  ext.call("productOnClient_create", {},
           Map{{"productId", "tool"}, {"productType", "LocalbootProduct"}, {"clientId", "client1.test.local"},
               {"installationStatus", "installed"}});
  const Value installed = server_call("productOnClient_getObjects", Map{{"clientId", "client1.test.local"}});
  ASSERT_EQ(installed.as_list().size(), 1U);
  // The call gave no version, so "1.0" was filled in from what is stored.
  EXPECT_EQ(installed.as_list()[0].as_map().at("productVersion"), Value("1.0"));
  // An internal server row is not reachable.
  EXPECT_THROW(ext.call("auditHardware_bulkInsertObjects", {Value(List{})}), kelm::exceptions::BackendMissingDataError);
}

// The conversion road: a file tree into a fresh schema, with events and the uniqueness checks of
// hardware addresses and system UUIDs off.
TEST_F(ConversionTest, ConvertsAFileInstallation) {
  // The function supplies the server's id to the file backend, so the result does not depend on
  // the name of the machine running the test.
  lb::FileBackend file(file_options(), [] { return std::string(kServer); });
  write_installation(file);
  ServerLegacyBackend adapter(*server_);
  // Starts before the replication, so that the refusal of the broken group is recorded.
  kelm::testing::LogCapture log("kelm.general");
  {
    // The three guards live just for this block. They must cover the whole replication, and
    // leaving the block switches the checks and events back on, which the end of the test relies
    // on.
    auto events_off = server_->events_disabled();
    // Clients 1 and 2 share an address, and both have to be stored.
    auto addresses_off = server_->mysql().disable_unique_hardware_addresses();
    auto uuids_off = server_->mysql().disable_unique_system_uuids();
    // No new server id is given here, so the configuration server keeps its name;
    // `RenamesTheServerAtTheEnd` passes one in the same place.
    lb::BackendReplicator replicator(file, adapter, Value(), Value(), false);
    replicator.replicate({.audit = false});
  }
  // The sink would have kept any event sent by the conversion.
  EXPECT_TRUE(events_->messages.empty());

  // The numbers follow from `write_installation`: 22 hosts are two servers and 20 clients, four
  // depot entries are two products on two depots, and two groups with two memberships remain
  // because "lost" and its member are not stored.
  const struct {
    const char* table;
    std::int64_t rows;
  } counts[] = {
      {"HOST", 22},
      {"CONFIG", 2},
      {"CONFIG_VALUE", 3},
      {"CONFIG_STATE", 5},
      {"PRODUCT", 2},
      {"PRODUCT_PROPERTY", 1},
      {"PRODUCT_DEPENDENCY", 1},
      {"PRODUCT_ON_DEPOT", 4},
      {"PRODUCT_ON_CLIENT", 4},
      {"PRODUCT_PROPERTY_STATE", 1},
      {"GROUP", 2},
      {"OBJECT_TO_GROUP", 2},
  };
  // Counts the rows in the tables directly, so entries that a read method would filter or fold
  // still show.
  for (const auto& c : counts) EXPECT_EQ(rows(c.table), c.rows) << c.table;

  const Value configservers = server_call("host_getObjects", Map{{"type", "KelmConfigserver"}});
  ASSERT_EQ(configservers.as_list().size(), 1U);
  EXPECT_EQ(configservers.as_list()[0].as_map().at("id"), Value(std::string(kServer)));
  // The host key is copied with the server and not generated anew, as clients and server would
  // otherwise no longer agree on it.
  EXPECT_EQ(configservers.as_list()[0].as_map().at("kelmHostKey"), Value("0123456789abcdef0123456789abcdef"));
  // Both clients with one hardware address are stored.
  EXPECT_EQ(server_call("host_getObjects", Map{{"hardwareAddress", "02:00:00:00:00:01"}}).as_list().size(), 2U);
  const Value desk = server_call("group_getObjects", Map{{"id", "desk"}});
  ASSERT_EQ(desk.as_list().size(), 1U);
  // The hierarchy of groups survives, not just their number.
  EXPECT_EQ(desk.as_list()[0].as_map().at("parentGroupId"), Value("room"));
  // Client 3 appears in the refused membership, yet its product state is there: one refused object
  // does not stop the rest.
  EXPECT_EQ(server_call("productOnClient_getObjects", Map{{"clientId", "client03.test.local"}})
                .as_list()
                .at(0)
                .as_map()
                .at("productVersion"),
            Value("1.0"));

  // The refusal must be visible in the log. Only errors that start with the replicator's message
  // and mention "lost" count, so an unrelated error cannot satisfy the check.
  bool refused_logged = false;
  for (const auto& record : log.at_least(kelm::logging::ERROR)) {
    if (record.message.starts_with("Failed to replicate object") &&
        record.message.find("lost") != std::string::npos) {
      refused_logged = true;
    }
  }
  EXPECT_TRUE(refused_logged);
  // With events on again, nothing was sent for the conversion.
  EXPECT_TRUE(server_->events_enabled());
  // Shows that the guard restored the check when its block ended.
  EXPECT_TRUE(server_->mysql().unique_hardware_addresses());
}

// A new server id renames the copied configuration server through the server's own rename.
TEST_F(ConversionTest, RenamesTheServerAtTheEnd) {
  // Starts from the same installation as the test before, so the only difference in the servers is
  // the new id.
  lb::FileBackend file(file_options(), [] { return std::string(kServer); });
  write_installation(file);
  ServerLegacyBackend adapter(*server_);
  {
    auto events_off = server_->events_disabled();
    // Needed here as well, since the installation contains the two clients with one address.
    auto addresses_off = server_->mysql().disable_unique_hardware_addresses();
    // The third argument is the id the configuration server shall have in the end; the file tree
    // still holds it as cs.test.local.
    lb::BackendReplicator replicator(file, adapter, Value("new.test.local"), Value(), false);
    replicator.replicate({.audit = false, .licenses = false});
    EXPECT_EQ(replicator.getOverallProgressSubject().getEnd(), 12);
  }
  const Value configservers = server_call("host_getObjects", Map{{"type", "KelmConfigserver"}});
  // Exactly one, so the server was renamed and not added a second time beside the old one.
  ASSERT_EQ(configservers.as_list().size(), 1U);
  EXPECT_EQ(configservers.as_list()[0].as_map().at("id"), Value("new.test.local"));
  EXPECT_TRUE(server_call("host_getObjects", Map{{"id", std::string(kServer)}}).as_list().empty());
  // The entries that referred to the old id moved along: both products are still on the renamed
  // depot.
  EXPECT_EQ(server_call("productOnDepot_getObjects", Map{{"depotId", "new.test.local"}}).as_list().size(), 2U);
  // A configuration server is also found as a depot server, so this counts the renamed server and
  // depot2.
  EXPECT_EQ(server_call("host_getObjects", Map{{"type", "KelmDepotserver"}}).as_list().size(), 2U);
}

// Licence-pool assignment against the server's licence tables.
TEST_F(ConversionTest, LicencePoolAssignment) {
  ServerLegacyBackend adapter(*server_);
  lb::ExtendedConfigDataBackend ext(adapter);
  auto events_off = server_->events_disabled();
  const auto call = [&](const char* name, Map arguments) { return ext.call(name, {}, std::move(arguments)); };
  // Four clients are enough to fill the two seats of a licence and leave one client without.
  for (const char* id : {"c1.test.local", "c2.test.local", "c3.test.local", "c4.test.local"}) {
    call("host_createKelmClient", Map{{"id", id}});
  }
  call("product_createLocalboot", Map{{"id", "office"}, {"productVersion", "1"}, {"packageVersion", "1"}});
  call("licenseContract_create", Map{{"id", "contract"}});
  // Linked to the product "office", so that a request can find this pool by product id as well as
  // by its own id.
  call("licensePool_create", Map{{"id", "office-pool"}, {"productIds", List{"office"}}});
  // Exists but gets no licence, which must be reported differently from a pool that is not found.
  call("licensePool_create", Map{{"id", "empty-pool"}});
  call("licensePool_create", Map{{"id", "win-pool"}});
  // One seat, reserved for c2, so no other client may take it even while it is free.
  call("softwareLicense_createRetail",
       Map{{"id", "bound"}, {"licenseContractId", "contract"}, {"maxInstallations", 1}, {"boundToHost", "c2.test.local"}});
  call("softwareLicense_createVolume", Map{{"id", "two"}, {"licenseContractId", "contract"}, {"maxInstallations", 2}});
  // Zero stands for no limit on installations, as the last requests of the test show.
  call("softwareLicense_createVolume", Map{{"id", "any"}, {"licenseContractId", "contract"}, {"maxInstallations", 0}});
  call("softwareLicenseToLicensePool_create",
       Map{{"softwareLicenseId", "bound"}, {"licensePoolId", "office-pool"}, {"licenseKey", "KEY-BOUND"}});
  call("softwareLicenseToLicensePool_create",
       Map{{"softwareLicenseId", "two"}, {"licensePoolId", "office-pool"}, {"licenseKey", "KEY-TWO"}});
  call("softwareLicenseToLicensePool_create", Map{{"softwareLicenseId", "any"}, {"licensePoolId", "win-pool"}});
  // Both versions share one windowsSoftwareId and lead to the same pool. A lookup by that id finds
  // the pool twice, which is the source of the error naming 'win-pool' two times.
  for (const char* version : {"1", "2"}) {
    call("auditSoftware_create", Map{{"name", "word"}, {"version", version}, {"subVersion", ""}, {"language", ""},
                                     {"architecture", "x64"}, {"windowsSoftwareId", "win-word"}});
    call("auditSoftwareToLicensePool_create", Map{{"name", "word"}, {"version", version}, {"subVersion", ""},
                                                  {"language", ""}, {"architecture", "x64"},
                                                  {"licensePoolId", "win-pool"}});
  }

  // The order matters because each case sees the licences given before it. c1 takes the first seat
  // of "two", c2 its bound licence, and c3 the second seat; c1 then asks again and keeps its seat,
  // and c4 finds the pool full.
  const struct {
    Map arguments;
    // The licence and key given, or the error's text.
    const char* licence;
    const char* key;
    // Empty where a licence is expected; otherwise the licence and key of the case are not looked
    // at.
    const char* error;
  } cases[] = {
      {Map{{"clientId", "c1.test.local"}, {"licensePoolId", "office-pool"}}, "two", "KEY-TWO", ""},
      // Bound to the client: preferred over a free licence.
      {Map{{"clientId", "c2.test.local"}, {"productId", "office"}}, "bound", "KEY-BOUND", ""},
      // The pool id wins over a product id.
      {Map{{"clientId", "c3.test.local"}, {"licensePoolId", "office-pool"}, {"productId", "nothing"}}, "two",
       "KEY-TWO", ""},
      // Already assigned: the same use again, though the licence is full now.
      {Map{{"clientId", "c1.test.local"}, {"licensePoolId", "office-pool"}}, "two", "KEY-TWO", ""},
      {Map{{"clientId", "c4.test.local"}, {"licensePoolId", "office-pool"}}, "", "",
       "No license available for pool 'office-pool' and client 'c4.test.local', or all remaining licenses are bound "
       "to a different host."},
      {Map{{"clientId", "c4.test.local"}, {"licensePoolId", "empty-pool"}}, "", "", "No licenses in pool 'empty-pool'"},
      {Map{{"clientId", "c4.test.local"}, {"licensePoolId", "nope"}}, "", "", "License pool 'nope' not found"},
      {Map{{"clientId", "c4.test.local"}, {"productId", "other"}}, "", "",
       "No license pool for product id 'other', windowsSoftwareId 'None' found"},
      {Map{{"clientId", "c4.test.local"}, {"windowsSoftwareId", "win-word"}}, "", "",
       "Multiple license pools for product id 'None', windowsSoftwareId 'win-word' found: ['win-pool', 'win-pool']"},
      {Map{{"clientId", "c4.test.local"}}, "", "", "You have to specify one of: licensePoolId, productId, windowsSoftwareId"},
  };
  for (const auto& c : cases) {
    // When the call throws, the two checks behind it in the function do not run, and the text of
    // the error is returned for the comparison below.
    const std::string error = kelm::testing::error_of([&] {
      const Value use = kelm::objects::to_value(ext.call("licenseOnClient_getOrCreateObject", {}, c.arguments));
      EXPECT_EQ(use.as_map().at("softwareLicenseId"), Value(c.licence)) << types_repr(c.arguments);
      EXPECT_EQ(use.as_map().at("licenseKey"), Value(c.key)) << types_repr(c.arguments);
    });
    if (std::string_view(c.error).empty()) {
      // This is the text returned when nothing was thrown, so a success case fails if any error
      // came up.
      EXPECT_EQ(error, "<no error of the expected class>") << types_repr(c.arguments);
    } else {
      // Searches within the message, so text around the expected part does not matter.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // Unlimited seats: every client gets the licence.
  ext.call("auditSoftware_delete", {}, Map{{"name", "word"}, {"version", "2"}});
  // With version 2 deleted, only one link from "win-word" to the pool remains and the lookup is no
  // longer ambiguous. c3 already holds a seat in office-pool, which does not keep it from getting
  // one here.
  for (const char* client : {"c3.test.local", "c4.test.local"}) {
    const Value use = kelm::objects::to_value(ext.call(
        "licenseOnClient_getOrCreateObject", {}, Map{{"clientId", client}, {"windowsSoftwareId", "win-word"}}));
    EXPECT_EQ(use.as_map().at("softwareLicenseId"), Value("any")) << client;
  }
  // Three uses from office-pool, for c1, c2 and c3, and two from win-pool, for c3 and c4. The
  // repeated request of c1 and the failed ones of c4 added none.
  EXPECT_EQ(server_call("licenseOnClient_getObjects").as_list().size(), 5U);
}

}  // namespace conversion_tests
}  // namespace vozarerid::backend::legacy
