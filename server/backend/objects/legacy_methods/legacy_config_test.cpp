/*
 * Calls the older configuration, network and log methods by name on a backend and compares their
 * answers, mostly as JSON text. Two tests at the start need no backend and check the conversions
 * of timestamps and value lists directly. The database fixture writes the hosts by SQL and creates
 * configs and states through the backend's own methods, so the older names are measured against
 * data made by the newer ones. Some tests build a second backend with another access policy; the
 * data stays, because it lives in the database. The log fixture works on a temporary system root
 * instead.
 */
#include "server/backend/objects/legacy_methods/legacy_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config/kelm_config.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/general/general_methods.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/legacy_methods/legacy_methods.hpp"
#include "server/config/config.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::legacy_methods {
namespace {

using ::testing::ElementsAre;
using kelm::types::json_encode;
using rpc::testing::failure_of;

// Everything allowed except one method.
class AllButOne : public acl::AccessPolicy {
 public:
  explicit AllButOne(std::string denied) : denied_(std::move(denied)) {}
  acl::AceList get_ace(const acl::CallContext&, std::string_view method) const override {
    // Denial is an exception, not a return value. The tests see this BackendPermissionDeniedError
    // under the name KelmServicePermissionError, with the message unchanged.
    if (method == denied_) {
      throw kelm::exceptions::BackendPermissionDeniedError(fmt::format("No permission for method '{}'", method));
    }
    return {};
  }
  void check_role(const acl::CallContext&, std::string_view) const override {}
  std::optional<std::string> get_client_id(const acl::CallContext&) const override { return std::nullopt; }

 private:
  std::string denied_;
};

// Only the exact form with two-digit fields and a blank before the time is compacted. A null
// becomes an empty text, and anything else passes through as given: a "T" separator, fractions of
// a second, a one-digit month, an already compact text or a number.
TEST(LegacyConventionsTest, CompactTimestamps) {
  struct Row {
    Value given;
    Value compact;
  };
  const Row table[] = {
      {Value("2023-04-05 06:07:08"), Value("20230405060708")},
      {Value(), Value("")},
      {Value(""), Value("")},
      {Value("2023-04-05T06:07:08"), Value("2023-04-05T06:07:08")},
      {Value("2023-04-05 06:07:08.5"), Value("2023-04-05 06:07:08.5")},
      {Value("2023-4-05 06:07:08"), Value("2023-4-05 06:07:08")},
      {Value("20230405060708"), Value("20230405060708")},
      {Value(7), Value(7)},
  };
  for (const Row& row : table) {
    // Comparing the JSON texts keeps the types apart: the number 7 must stay 7 and not turn into
    // "7".
    EXPECT_EQ(json_encode(compact_timestamp(row.given)), json_encode(row.compact)) << json_encode(row.given);
  }
  // The stricter variant gives an empty text where compact_timestamp would hand back the unchanged
  // input.
  EXPECT_EQ(compact_timestamp_or_empty(Value("2023-04-05T06:07:08")), "");
}

// A value list becomes one text: booleans are written True and False, and the parts are joined by
// a comma without a blank. A null and an empty list both give an empty text, so the two can't be
// told apart afterwards.
TEST(LegacyConventionsTest, ValueTextsAndNulls) {
  struct Row {
    Value values;
    const char* text;
  };
  const Row table[] = {
      {Value(List{true}), "True"},       {Value(List{false}), "False"}, {Value(List{"a", "b"}), "a,b"},
      {Value(List{}), ""},               {Value(), ""},                 {Value(List{1, 2.5}), "1,2.5"},
      {Value(List{"a b", true}), "a b,True"},
  };
  for (const Row& row : table) EXPECT_EQ(value_text(row.values), row.text) << json_encode(row.values);

  // The map is changed in place and only at its top level: the null under "a" becomes "", the null
  // inside the list under "b" stays, and 0 is not mistaken for a missing value.
  Map map{{"a", Value()}, {"b", Value(List{Value()})}, {"c", 0}};
  hash_values_none_to_empty_string(map);
  EXPECT_EQ(json_encode(Value(map)), R"({"a":"","b":[null],"c":0})");
}

class LegacyConfigTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base class ends only the base's SetUp, so this one has to return by itself
    // before it touches the database.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    redis_prefix_ = redis::testing::use_test_server();
    backend_with(std::make_shared<acl::PlainAccess>());
    // The address of d1 holds "install" twice, which lets the network test show that both places
    // are replaced when other addresses are derived from it.
    execute("INSERT INTO `HOST` (`hostId`, `type`, `isMasterDepot`, `depotRemoteUrl`) VALUES "
            "('config.test.local', 'KelmConfigserver', 1, 'smb://config/install'), "
            "('d1.test.local', 'KelmDepotserver', 1, 'smb://d1/install/x/install'), "
            "('c1.test.local', 'KelmClient', NULL, NULL), ('c2.test.local', 'KelmClient', NULL, NULL)");
    // The configs come before the states that refer to them by configId. They cover the cases the
    // value text must handle: a boolean, several values at once and no default value at all.
    call("config_createObjects",
         {Value(List{Map{{"type", "BoolConfig"}, {"id", "flag"}, {"defaultValues", List{true}}},
               Map{{"type", "UnicodeConfig"}, {"id", "two"}, {"possibleValues", List{"x", "y"}},
                   {"defaultValues", List{"x", "y"}}, {"multiValue", true}},
               Map{{"type", "UnicodeConfig"}, {"id", "empty"}, {"defaultValues", List{}}},
               Map{{"type", "UnicodeConfig"}, {"id", "clientconfig.depot.id"}, {"possibleValues", List{}},
                   {"defaultValues", List{"config.test.local"}}, {"editable", true}},
               Map{{"type", "UnicodeConfig"}, {"id", "clientconfig.depot.drive"}, {"defaultValues", List{"p:"}}},
               Map{{"type", "UnicodeConfig"}, {"id", "clientconfig.configserver.url"},
                   {"defaultValues", List{"https://config:4447/rpc"}}}})});
    // c1 differs from the defaults in "flag" and in its depot, c2 only in "two". An answer
    // therefore shows whether it came from a default, from the right client or from the wrong one.
    call("configState_createObjects",
         {Value(List{Map{{"type", "ConfigState"}, {"configId", "flag"}, {"objectId", "c1.test.local"}, {"values", List{false}}},
               Map{{"type", "ConfigState"}, {"configId", "clientconfig.depot.id"}, {"objectId", "c1.test.local"},
                   {"values", List{"d1.test.local"}}},
               Map{{"type", "ConfigState"}, {"configId", "two"}, {"objectId", "c2.test.local"}, {"values", List{"y"}}}})});
  }
  // This runs after a skipped SetUp too. An empty prefix then means that no test server was
  // chosen, and there are no keys to delete and no settings to put back.
  void TearDown() override {
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }
  // The older methods call the host, config and config state methods by name, so those groups must
  // be registered along with them. Calling this again in a test replaces the backend but not the
  // stored rows.
  void backend_with(std::shared_ptr<const acl::AccessPolicy> access) {
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  &register_legacy_group},
                 std::move(access));
  }

  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return backend().call(method, std::move(args), std::move(kwargs));
  }
  std::string json(std::string_view method, List args = {}, Map kwargs = {}) {
    return json_encode(call(method, std::move(args), std::move(kwargs)));
  }
  // The named fields of each object a getter returns, in the order named.
  std::string pick(std::string_view method, List attributes, Map filter = {}) {
    List picked;
    // The answer is held in a variable because the loop walks a list inside it; looping directly
    // over the list of a temporary would leave the loop with a destroyed object.
    const Value objects = call(method, {Value(attributes)}, std::move(filter));
    for (const Value& object : objects.as_list()) {
      Map fields;
      for (const Value& name : attributes) fields.insert_or_assign(name.as_string(), object.as_map().at(name.as_string()));
      picked.emplace_back(std::move(fields));
    }
    return json_encode(Value(std::move(picked)));
  }
  std::string configs() { return pick("config_getObjects", List{"id", "defaultValues"}); }
  // Reads the table itself, past the backend, and sorts the rows so that the expected order is
  // fixed. The `values` column holds JSON text, such as [true].
  std::vector<std::string> states() {
    return rows("SELECT `configId`, `objectId`, `values` FROM `CONFIG_STATE` ORDER BY `objectId`, `configId`");
  }

  std::string redis_prefix_;
};

// An older method has no access check under its own name; the rights are checked in the calls it
// makes. It is marked deprecated, appears in the interface only when deprecated methods are asked
// for, and takes no part in caching.
TEST_F(LegacyConfigTest, RegistrationFollowsTheOlderApiRules) {
  struct Row {
    const char* method;
    const char* alternative;
  };
  for (const Row& row : {Row{"exit", "backend_exit"}, Row{"writeLog", "log_write"}, Row{"readLog", "log_read"},
                         Row{"getBackendInfos_listOfHashes", "dispatcher_getConfig"},
                         Row{"getPossibleMethods_listOfHashes", "backend_getInterface"},
                         Row{"authenticated", "accessControl_authenticated"},
                         Row{"getGeneralConfig_hash", "configState_getObjects"},
                         Row{"getGeneralConfigValue", "configState_getObjects"},
                         Row{"setGeneralConfig", "configState_create"},
                         Row{"setGeneralConfigValue", "configState_create"},
                         Row{"deleteGeneralConfig", "configState_delete"},
                         Row{"setNetworkConfig", "configState_create"}, Row{"getNetworkConfig_hash", ""},
                         Row{"getNetworkConfigValue", ""}}) {
    const rpc::MethodSpec* spec = backend().registry().find(row.method);
    // A fatal check, since the lines below dereference the pointer.
    ASSERT_NE(spec, nullptr) << row.method;
    EXPECT_FALSE(spec->check_acl.enabled()) << row.method;
    EXPECT_TRUE(spec->is_deprecated()) << row.method;
    // The value_or lets an empty entry in the table stand for a method that names no alternative.
    EXPECT_EQ(spec->alternative_method.value_or(""), row.alternative) << row.method;
    EXPECT_FALSE(spec->use_cache || spec->clear_cache || spec->drop_version) << row.method;
    EXPECT_FALSE(backend().registry().describe_interface(false).contains(row.method)) << row.method;
    EXPECT_TRUE(backend().registry().describe_interface(true).contains(row.method)) << row.method;
  }
  EXPECT_EQ(json("getBackendInfos_listOfHashes"), "[{}]");
}

TEST_F(LegacyConfigTest, GeneralConfigIsTheValueTextOfEveryConfig) {
  // The text of the defaults, ordered by config id: "two" joins both its values to "x,y", and
  // "empty" is present with an empty text instead of being left out.
  const std::string server_wide =
      R"({"clientconfig.configserver.url":"https://config:4447/rpc","clientconfig.depot.drive":"p:",)"
      R"("clientconfig.depot.id":"config.test.local","empty":"","flag":"True","two":"x,y"})";
  EXPECT_EQ(json("getGeneralConfig_hash"), server_wide);
  // Neither the depot nor the configuration server has states here, so naming either gives the
  // same answer as naming no host.
  EXPECT_EQ(json("getGeneralConfig_hash", {"d1.test.local"}), server_wide);
  EXPECT_EQ(json("getGeneralConfig_hash", {"config.test.local"}), server_wide);
  // For a client the expected map is built from configState_getValues, the defaults overlaid with
  // the client's states, each passed through value_text. The capital letter in the host id below
  // must make no difference.
  const Value values = call("configState_getValues", {Value(), List{"c1.test.local"}});
  Map expected;
  for (const auto& [id, value] : values.as_map().at("c1.test.local").as_map()) expected.insert_or_assign(id, value_text(value));
  EXPECT_EQ(json("getGeneralConfig_hash", {"C1.test.local"}), json_encode(Value(expected)));
  EXPECT_EQ(json("getGeneralConfigValue", {"flag", "c1.test.local"}), R"("False")");
  EXPECT_EQ(json("getGeneralConfigValue", {"two", "c2.test.local"}), R"("y")");
  // An unknown config gives null, which keeps it apart from a known config without values, whose
  // text is empty.
  EXPECT_EQ(json("getGeneralConfigValue", {"nothing"}), "null");

  // A well-formed name that isn't stored and a malformed name fail with different errors.
  EXPECT_EQ(failure_of([&] { call("getGeneralConfig_hash", {"c9.test.local"}); }),
            "BackendMissingDataError: Object 'c9.test.local' not found in Backend");
  EXPECT_EQ(failure_of([&] { call("getGeneralConfig_hash", {"not a host"}); }),
            "ValueError: Bad fqdn: 'not a host'");
  // A client may read its own values, while another client's id is refused with an error and not
  // answered with an empty map.
  backend_with(std::make_shared<rpc::testing::ClientAccess>("c1.test.local"));
  EXPECT_EQ(json("getGeneralConfigValue", {"flag", "c1.test.local"}), R"("False")");
  EXPECT_EQ(failure_of([&] { call("getGeneralConfig_hash", {"c2.test.local"}); }),
            "KelmServicePermissionError: No permission for host 'c2.test.local'");
}

// Without a host the given map is the complete new configuration: the six configs of the fixture
// disappear, and the states of both clients with them. The id "Flag2" is stored in lower case, and
// the text "yes" makes a boolean config with the default true.
TEST_F(LegacyConfigTest, SetGeneralConfigReplacesEveryConfig) {
  call("setGeneralConfig", {Map{{"Flag2", "yes"}}});
  EXPECT_EQ(configs(), R"([{"id":"flag2","defaultValues":[true]}])");
  EXPECT_THAT(states(), ::testing::IsEmpty());
}

TEST_F(LegacyConfigTest, SetGeneralConfigForAClientWritesItsStates) {
  // The usual round trip of an older client: read the whole map, change it and write it back.
  // Whatever is missing from the map on the way back counts as deleted.
  Map config = call("getGeneralConfig_hash", {"c1.test.local"}).as_map();
  config.erase("empty");
  config.insert_or_assign("flag", "1");
  config.insert_or_assign("new", "text");
  call("setGeneralConfig", {Value(config), "c1.test.local"});
  // The missing config is gone for everybody; the new one is a text config; the flag a boolean.
  EXPECT_EQ(json("config_getIdents", {"str"}),
            R"(["clientconfig.configserver.url","clientconfig.depot.drive","clientconfig.depot.id","flag","new","two"])");
  EXPECT_EQ(json("getGeneralConfig_hash", {"c1.test.local"}),
            R"({"clientconfig.configserver.url":"https://config:4447/rpc","clientconfig.depot.drive":"p:",)"
            R"("clientconfig.depot.id":"d1.test.local","flag":"True","new":"text","two":"x,y"})");
  // The state of c1 changed from false to true, since "1" is read as a boolean for the existing
  // boolean config. The state of c2 for "two" must survive, because only the client named in the
  // call is rewritten.
  EXPECT_EQ(json("getGeneralConfigValue", {"flag"}), R"("True")");
  EXPECT_THAT(states(), ::testing::Contains(R"({"configId":"flag","objectId":"c1.test.local","values":"[true]"})"));
  EXPECT_THAT(states(), ::testing::Contains(R"({"configId":"two","objectId":"c2.test.local","values":"[\"y\"]"})"));
}

// The host and the values are checked before the first config is removed, so a refused call leaves
// the configs as they were. Values must be texts even for a boolean config: true is refused, "yes"
// would be accepted.
TEST_F(LegacyConfigTest, SetGeneralConfigRefusesBeforeDeleting) {
  const std::string before = configs();
  EXPECT_EQ(failure_of([&] { call("setGeneralConfig", {Map{{"flag", "yes"}}, "c9.test.local"}); }),
            "BackendMissingDataError: Object 'c9.test.local' not found in Backend");
  EXPECT_EQ(failure_of([&] { call("setGeneralConfig", {Map{{"flag", true}}}); }),
            "BackendBadValueError: Value of config 'flag' is not a text");
  EXPECT_EQ(configs(), before);
}

TEST_F(LegacyConfigTest, SetGeneralConfigValueKeepsTheOtherConfigs) {
  // "z" is not among the possible values x and y. Setting it makes it the default and leaves it as
  // the only possible value, while the other configs stay.
  call("setGeneralConfigValue", {"two", "z"});
  EXPECT_EQ(json("getGeneralConfig_hash"),
            R"({"clientconfig.configserver.url":"https://config:4447/rpc","clientconfig.depot.drive":"p:",)"
            R"("clientconfig.depot.id":"config.test.local","empty":"","flag":"True","two":"z"})");
  EXPECT_EQ(pick("config_getObjects", List{"id", "possibleValues"}, {{"id", "two"}}),
            R"([{"id":"two","possibleValues":["z"]}])");

  // With a host only that host's state is written: "off" makes c2 false, c1 is false from its own
  // earlier state, and the server-wide default stays true.
  call("setGeneralConfigValue", {"flag", "off", "c2.test.local"});
  EXPECT_EQ(json("getGeneralConfigValue", {"flag", "c2.test.local"}), R"("False")");
  EXPECT_EQ(json("getGeneralConfigValue", {"flag", "c1.test.local"}), R"("False")");
  EXPECT_EQ(json("getGeneralConfigValue", {"flag"}), R"("True")");

  // Removes the states of c2 alone; both states of c1 must remain.
  call("deleteGeneralConfig", {"c2.test.local"});
  EXPECT_EQ(pick("configState_getObjects", List{"configId"}, {{"objectId", "c2.test.local"}}), "[]");
  EXPECT_EQ(pick("configState_getObjects", List{"configId"}, {{"objectId", "c1.test.local"}}),
            R"([{"configId":"clientconfig.depot.id"},{"configId":"flag"}])");
}

TEST_F(LegacyConfigTest, NetworkConfigFollowsTheDepot) {
  // The depot of c1 comes from its state, d1, and depotUrl is the stored address of that depot.
  // The configUrl and utilsUrl are the same address with each "install" replaced, and the one
  // drive value p: serves all three drives.
  EXPECT_EQ(json("getNetworkConfig_hash", {"c1.test.local"}),
            R"({"kelmServer":"config.test.local","nextBootServiceURL":"https://config:4447/rpc",)"
            R"("nextBootServerType":"service","depotId":"d1.test.local","depotUrl":"smb://d1/install/x/install",)"
            R"("depotDrive":"p:","configUrl":"smb://d1/wexfold/x/wexfold","configDrive":"p:",)"
            R"("utilsUrl":"smb://d1/utils/x/utils","utilsDrive":"p:","winDomain":""})");
  // Without a host the default depot applies, here the configuration server.
  EXPECT_EQ(json("getNetworkConfigValue", {"depotId"}), R"("config.test.local")");
  EXPECT_EQ(json("getNetworkConfigValue", {"nothing"}), "null");

  // Not a backend error: the older API answered these with a not-implemented error.
  for (const List& args : {List{Value(Map{{"depotId", "d1.test.local"}})}, List{Map{{"other", "x"}}, "c2.test.local"}}) {
    try {
      call("setNetworkConfig", args);
      ADD_FAILURE() << json_encode(Value(args));
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Please use general config to change values");
    }
  }
  EXPECT_EQ(json("getNetworkConfigValue", {"depotId", "c2.test.local"}), R"("config.test.local")");
  // With both present the call succeeds, and the unknown key "other" is passed over.
  call("setNetworkConfig", {Map{{"depotId", "d1.test.local"}, {"other", "x"}}, "c2.test.local"});
  EXPECT_EQ(json("getNetworkConfigValue", {"depotId", "c2.test.local"}), R"("d1.test.local")");

  // Setting the depot doesn't check that it exists; the mistake shows only when the network
  // configuration is read.
  call("setGeneralConfigValue", {"clientconfig.depot.id", "d9.test.local", "c2.test.local"});
  EXPECT_EQ(failure_of([&] { call("getNetworkConfig_hash", {"c2.test.local"}); }),
            "BackendMissingDataError: Depotserver 'd9.test.local' not found");
  // The default depot config.test.local vanishes with this row as well, yet the error names the
  // configserver, so that is looked up first.
  execute("DELETE FROM `HOST` WHERE `type` = 'KelmConfigserver'");
  EXPECT_EQ(failure_of([&] { call("getNetworkConfig_hash"); }), "BackendMissingDataError: No configserver found");
}

// Reading a server-wide value never needs configState_getValues and still works. Reading for a
// client does, and the refusal of that inner call reaches the caller.
TEST_F(LegacyConfigTest, EachInnerCallIsCheckedForTheCaller) {
  backend_with(std::make_shared<AllButOne>("configState_getValues"));
  EXPECT_EQ(json("getGeneralConfigValue", {"flag"}), R"("True")");
  EXPECT_EQ(failure_of([&] { call("getGeneralConfig_hash", {"c1.test.local"}); }),
            "KelmServicePermissionError: No permission for method 'configState_getValues'");
}

TEST_F(LegacyConfigTest, PossibleMethodsLeaveOutKeywordFilters) {
  make_backend({&rpc::register_general_methods, &register_legacy_group});
  // The first entry is dropped for its parameter with two stars; a parameter with one star, as in
  // b_create, is no reason to leave a method out.
  backend().interface_list = List{Map{{"name", "a_getObjects"}, {"params", List{"*attributes", "**filter"}}, {"x", 1}},
                                  Map{{"name", "b_create"}, {"params", List{"id", "*description"}}},
                                  Map{{"name", "c"}, {"params", List{}}}};
  EXPECT_EQ(json("getPossibleMethods_listOfHashes"),
            R"([{"name":"b_create","params":["id","*description"]},{"name":"c","params":[]}])");
  EXPECT_EQ(json("authenticated"), "true");
}

// The log methods need no database: the stand-in's connection stays closed.
class LegacyLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_.path() / "etc/kelm");
    config::ConfigSources sources;
    sources.global = &global_;
    // Answers nothing for each variable, so the environment of the machine running the test can't
    // change the options.
    sources.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    options_ = std::make_unique<config::Config>(std::move(sources));
    // The backend gets a plain pointer; the fixture keeps the ownership of the options.
    backend_.services.config = options_.get();
    rpc::register_general_methods(backend_, backend_.registry());
    register_legacy_group(backend_, backend_.registry());
  }

  // The order of these members matters. The guard needs the path of the directory, and the backend
  // is declared last so that it is destroyed before the connection and the options it refers to.
  kelm::testing::TempDir root_;
  kelm::testing::ScopedSystemRoot root_guard_{root_.path().string()};
  kelm::config::KelmConfig global_{false};
  std::unique_ptr<config::Config> options_;
  mysql::MySQLConnection mysql_{mysql::MySQLSettings{}};
  rpc::testing::TestBackend backend_{mysql_, std::make_shared<acl::PlainAccess>()};
};

// writeLog appends unless its fourth argument is false, whereas log_write replaces the log by
// default.
TEST_F(LegacyLogTest, WriteLogAppendsWhereLogWriteReplaces) {
  backend_.call("log_write", {"instlog", "first\n", "c1.test.local"});
  backend_.call("writeLog", {"instlog", "second\n", "c1.test.local"});
  EXPECT_EQ(backend_.call("readLog", {"instlog", "c1.test.local"}), Value("first\nsecond\n"));
  backend_.call("writeLog", {"instlog", "third\n", "c1.test.local", false});
  EXPECT_EQ(backend_.call("readLog", {"instlog", "c1.test.local"}), Value("third\n"));
  backend_.call("log_write", {"instlog", "fourth\n", "c1.test.local"});
  // The text is seven bytes long with its newline, so with 7 as the third argument it still comes
  // back whole.
  EXPECT_EQ(backend_.call("readLog", {"instlog", "c1.test.local", 7}), Value("fourth\n"));
}

}  // namespace
}  // namespace vozarerid::backend::legacy_methods
