/*
 * Runs the older API's group, host and inventory calls against a test database and a test Redis
 * server, and often reads the result back through the newer object methods to prove what was
 * stored. Each test starts from the fixture's five hosts and a backend that allows everything. Two
 * tests replace that backend, one to refuse a single method and one to load only the general
 * methods. Calls go through the fixture's call helper, and its JSON helpers turn answers into text
 * for exact comparison. Failures are compared as an error class name followed by its message.
 */
#include "server/backend/objects/legacy_methods/legacy_hosts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/audit/audit_hardware.hpp"
#include "server/backend/objects/audit/audit_software.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/general/general_methods.hpp"
#include "server/backend/objects/groups/groups.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/legacy_methods/legacy_methods.hpp"
#include "server/redis/settings.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backend::legacy_methods {
namespace {

using ::testing::HasSubstr;
using kelm::types::json_encode;
using rpc::testing::failure_of;

// Everything allowed except one method.
class DenyOne : public acl::AccessPolicy {
 public:
  explicit DenyOne(std::string denied) : denied_(std::move(denied)) {}
  acl::AceList get_ace(const acl::CallContext&, std::string_view method) const override {
    // The name tested is that of whichever method is being checked, inner calls included. Denying
    // host_updateObject therefore lets setMacAddress start and stops it at its update.
    if (method == denied_) {
      throw kelm::exceptions::BackendPermissionDeniedError(fmt::format("No permission for method '{}'", method));
    }
    return {};
  }
  // Roles are accepted by returning normally and no client id is reported, which leaves get_ace as
  // the sole place where this policy refuses.
  void check_role(const acl::CallContext&, std::string_view) const override {}
  std::optional<std::string> get_client_id(const acl::CallContext&) const override { return std::nullopt; }

 private:
  std::string denied_;
};

// Supplies each test with a seeded database, a Redis prefix of its own and a backend holding both
// the legacy methods and the object methods they call.
class LegacyHostsTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip raised in the base class only returns from the base's SetUp, so the flag is checked
    // here before Redis or the database is touched.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    redis_prefix_ = redis::testing::use_test_server();
    backend_with(std::make_shared<acl::PlainAccess>());
    // The rows cover the cases the tests tell apart: d1 is a master depot and d2 is not, c1 has
    // timestamps and a hardware address, and c2 has nulls in their place.
    execute("INSERT INTO `HOST` (`hostId`, `type`, `isMasterDepot`, `created`, `lastSeen`, `hardwareAddress`) VALUES "
            "('config.test.local', 'KelmConfigserver', 1, NULL, NULL, NULL), "
            "('d1.test.local', 'KelmDepotserver', 1, NULL, NULL, NULL), "
            "('d2.test.local', 'KelmDepotserver', 0, NULL, NULL, NULL), "
            "('c1.test.local', 'KelmClient', NULL, '2023-04-05 06:07:08', '2024-01-02 03:04:05', '00:11:22:33:44:55'), "
            "('c2.test.local', 'KelmClient', NULL, NULL, NULL, NULL)");
  }
  void TearDown() override {
    // The prefix is still empty when SetUp stopped early, and then there are no keys to delete and
    // no Redis settings to reset.
    if (!redis_prefix_.empty()) {
      redis::testing::delete_test_keys(redis_prefix_);
      redis::set_redis_settings({});
    }
    FamilyDatabase::TearDown();
  }
  // Builds the backend with the given policy. A test may call it again after SetUp to change the
  // policy, and the rows already inserted stay in place. The object families are registered beside
  // the legacy group because the legacy handlers reach their data through those methods.
  void backend_with(std::shared_ptr<const acl::AccessPolicy> access) {
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  &rpc::register_group_methods, &rpc::register_object_to_group_methods,
                  &rpc::register_audit_software_methods, &rpc::register_audit_software_on_client_methods,
                  &rpc::register_audit_hardware_methods, &rpc::register_audit_hardware_on_host_methods,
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
    // The answer is kept in a local because the loop walks a list inside it, which a temporary
    // would not keep alive for the whole loop.
    const Value objects = call(method, {Value(attributes)}, std::move(filter));
    for (const Value& object : objects.as_list()) {
      Map fields;
      for (const Value& name : attributes) fields.insert_or_assign(name.as_string(), object.as_map().at(name.as_string()));
      picked.emplace_back(std::move(fields));
    }
    return json_encode(Value(std::move(picked)));
  }

  std::string redis_prefix_;
};

// Checks the registration of a sample of methods: whether they are deprecated, which method
// replaces them and whether they carry an access list of their own.
TEST_F(LegacyHostsTest, RegistrationFollowsTheOlderApiRules) {
  struct Row {
    const char* method;
    bool deprecated;
    const char* alternative;
  };
  for (const Row& row : {Row{"getGroupIds_list", true, "group_getIdents"}, Row{"getHostGroupTree_hash", true, ""},
                         Row{"createGroup", true, "group_create"}, Row{"getHostId", true, ""},
                         Row{"powerOnHost", true, "hostControl_start"},
                         Row{"createClient", true, "host_createKelmClient"},
                         Row{"getSoftwareInformation_hash", true, "auditSoftwareOnClient_getObjects"},
                         Row{"setHardwareInformation", true, "auditHardwareOnHost_updateObjects"},
                         Row{"getHost_hash", true, "host_getObject"}, Row{"getDepotId", false, "configState_getClientToDepotserver"},
                         Row{"createDepot", true, "host_createKelmDepotserver"},
                         Row{"setMacAddress", true, "host_updateObject"}}) {
    const rpc::MethodSpec* spec = backend().registry().find(row.method);
    ASSERT_NE(spec, nullptr) << row.method;
    // The legacy name has no access check of its own; rights are tested on the inner calls, as the
    // DenyOne test shows.
    EXPECT_FALSE(spec->check_acl.enabled()) << row.method;
    EXPECT_EQ(spec->is_deprecated(), row.deprecated) << row.method;
    EXPECT_EQ(spec->alternative_method.value_or(""), row.alternative) << row.method;
    // With false as its argument the interface description leaves deprecated methods out, so of
    // these rows getDepotId alone is expected in it.
    EXPECT_EQ(backend().registry().describe_interface(false).contains(row.method), !row.deprecated) << row.method;
  }
}

TEST_F(LegacyHostsTest, HostGroupTreeWhateverTheReadOrder) {
  // Created children first, so that the parents are met after their children.
  call("createGroup", {"c", Value(), "", "b"});
  // Hosts given with a group become its members, and the last argument names the parent, here a
  // group that does not exist yet.
  call("createGroup", {"b", List{"c1.test.local", "c2.test.local"}, "The B", "a"});
  call("createGroup", {"a", List{}, "", ""});
  call("createGroup", {"z"});
  // The tree nests c under b and b under a although they were created in the reverse order. The
  // two hosts in b do not show up, because the tree holds groups only.
  EXPECT_EQ(json("getHostGroupTree_hash"), R"({"a":{"b":{"c":{}}},"z":{}})");
  EXPECT_EQ(json("getGroupIds_list"), json("group_getIdents", {"str"}));
  // The empty parent given for a is stored as null, which makes it a root.
  EXPECT_EQ(pick("group_getObjects", List{"id", "parentGroupId", "description"}, {{"id", List{"a", "b"}}}),
            R"([{"id":"a","parentGroupId":null,"description":""},{"id":"b","parentGroupId":"a","description":"The B"}])");
  EXPECT_EQ(json("objectToGroup_getIdents", {"str"}), R"(["HostGroup;b;c1.test.local","HostGroup;b;c2.test.local"])");

  // A parent that is never created leaves this group unreachable from any root, and the tree call
  // must report that instead of dropping the group.
  call("createGroup", {"orphan", Value(), "", "nowhere"});
  EXPECT_EQ(failure_of([&] { call("getHostGroupTree_hash"); }), "BackendUnaccomplishableError: Error in host groups");
}

// Compares the legacy host map field by field with the object method's answer, so a field added to
// the host object must also reach the legacy map.
TEST_F(LegacyHostsTest, HostMapsMatchTheHostObjects) {
  Map expected = call("host_getObjects", {}, {{"id", "c1.test.local"}}).as_list().front().as_map();
  // These three are removed because they have no counterpart under the same name: the legacy map
  // carries the id as hostId.
  expected.erase("type");
  expected.erase("id");
  expected.erase("ident");
  // The upper-case letter checks that the id is normalised before the lookup.
  const std::string host = json("getHost_hash", {"C1.test.local"});
  EXPECT_THAT(host, HasSubstr(R"("created":"20230405060708")"));
  EXPECT_THAT(host, HasSubstr(R"("lastSeen":"20240102030405")"));
  EXPECT_THAT(host, HasSubstr(R"("hostId":"c1.test.local")"));
  Value decoded = kelm::types::json_decode(host);
  for (const auto& [key, value] : expected) {
    // Timestamps are checked above because their form differs: '2023-04-05 06:07:08' becomes the
    // bare digits 20230405060708.
    if (key == "created" || key == "lastSeen") continue;
    // Null fields of the object are expected as empty text in the legacy map.
    EXPECT_EQ(json_encode(decoded.as_map().at(key)), json_encode(value.is_null() ? Value("") : value)) << key;
  }
  const std::string depot = json("getHost_hash", {"d1.test.local"});
  // A depot's map omits lastSeen altogether, whereas a client's contains it.
  EXPECT_THAT(depot, ::testing::Not(HasSubstr("lastSeen")));
  EXPECT_THAT(depot, ::testing::Not(HasSubstr(R"("type")")));
  EXPECT_EQ(failure_of([&] { call("getHost_hash", {"c9.test.local"}); }),
            "BackendMissingDataError: Host 'c9.test.local' not found");
  EXPECT_EQ(failure_of([&] { call("getHost_hash", {"bad"}); }), "ValueError: Bad fqdn: 'bad'");
}

TEST_F(LegacyHostsTest, ClientsAndDepotsAreCreatedAndChanged) {
  // Name and domain are joined with a dot and lower-cased, giving new.test.local; the null and
  // empty arguments after the description end up as null fields.
  EXPECT_EQ(json("createClient", {"New", "Test.Local", "desc", Value(), "", ""}), R"("new.test.local")");
  EXPECT_EQ(pick("host_getObjects", List{"description", "ipAddress", "hardwareAddress"}, {{"id", "new.test.local"}}),
            R"([{"description":"desc","ipAddress":null,"hardwareAddress":null}])");
  EXPECT_EQ(json("createDepot", {"depot3", "test.local", "file:///var/lib/depot", "smb://depot3/install",
                                 "file:///var/lib/repository", "https://depot3/repository", "192.168.0.0/24"}),
            R"("depot3.test.local")");
  // The bandwidth is not among the arguments given to createDepot and is expected to be 0.
  EXPECT_EQ(pick("host_getObjects", List{"depotRemoteUrl", "networkAddress", "maxBandwidth"}, {{"id", "depot3.test.local"}}),
            R"([{"depotRemoteUrl":"smb://depot3/install","networkAddress":"192.168.0.0/24","maxBandwidth":0}])");

  call("setHostDescription", {"new.test.local", "described"});
  call("setHostNotes", {"new.test.local", "noted"});
  // Dashes and capitals are accepted on input; the address is stored in lower case with colons, as
  // the next query shows.
  call("setMacAddress", {"new.test.local", "AA-BB-CC-DD-EE-FF"});
  call("setKelmHostKey", {"new.test.local", "0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(pick("host_getObjects", List{"description", "notes", "hardwareAddress", "kelmHostKey"}, {{"id", "new.test.local"}}),
            R"([{"description":"described","notes":"noted","hardwareAddress":"aa:bb:cc:dd:ee:ff",)"
            R"("kelmHostKey":"0123456789abcdef0123456789abcdef"}])");
  EXPECT_EQ(json("getKelmHostKey", {"new.test.local"}), R"("0123456789abcdef0123456789abcdef")");
  EXPECT_EQ(json("getMacAddress", {"new.test.local"}), R"("aa:bb:cc:dd:ee:ff")");
  // A host without an address yields a list holding one empty string, not an empty list.
  EXPECT_EQ(json("getMacAddresses_list", {"c2.test.local"}), R"([""])");
  EXPECT_EQ(json("getClientIdByMac", {"00-11-22-33-44-55"}), R"("c1.test.local")");
  // An address that no host has is answered with empty text, not with an error.
  EXPECT_EQ(json("getClientIdByMac", {"00:11:22:33:44:56"}), R"("")");
  EXPECT_EQ(json("getIpAddress", {"c2.test.local"}), R"("")");
  // Only the first address of the list is kept, since a host has a single hardware address.
  call("setMacAddresses", {"c2.test.local", List{"00:00:00:00:00:01", "00:00:00:00:00:02"}});
  EXPECT_EQ(json("getMacAddresses_list", {"c2.test.local"}), R"(["00:00:00:00:00:01"])");

  // With no first element to take, an empty list is refused and does not clear the address.
  EXPECT_EQ(failure_of([&] { call("setMacAddresses", {"c2.test.local", List{}}); }),
            "BackendMissingDataError: No hardware address given");
  EXPECT_EQ(failure_of([&] { call("setKelmHostKey", {"c2.test.local", "short"}); }), "ValueError: Bad KELM host key: short");
  EXPECT_EQ(failure_of([&] { call("getKelmHostKey", {""}); }), "ValueError: No host id given");
  EXPECT_EQ(failure_of([&] { call("setHostNotes", {"c9.test.local", "x"}); }),
            "BackendMissingDataError: Host 'c9.test.local' not found");
  EXPECT_EQ(failure_of([&] { call("createClient", {"bad name", "test.local"}); }), "ValueError: Bad hostname: 'bad name'");
}

TEST_F(LegacyHostsTest, ServerAndDepotIds) {
  EXPECT_EQ(json("getServerIds_list"), R"(["config.test.local"])");
  // The argument plays no part in the answer: it need not name an existing host.
  EXPECT_EQ(json("getServerId", {"anything"}), R"("config.test.local")");
  // The config server counts as a depot here, while d2 is left out because its isMasterDepot is 0.
  EXPECT_EQ(json("getDepotIds_list"), R"(["config.test.local","d1.test.local"])");
  EXPECT_EQ(failure_of([&] { call("getDepot_hash", {"d9.test.local"}); }),
            "BackendMissingDataError: Depot 'd9.test.local' not found");
  // Names under .invalid are reserved and never resolve, so this depot exercises the path where no
  // address can be found: both address fields become empty text and the call still succeeds.
  execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('d3.nowhere.invalid', 'KelmDepotserver')");
  const Value unresolved = call("getDepot_hash", {"d3.nowhere.invalid"});
  EXPECT_EQ(unresolved.as_map().at("ip"), Value(""));
  EXPECT_EQ(unresolved.as_map().at("ipAddress"), Value(""));
  EXPECT_EQ(unresolved.as_map().at("id"), Value("d3.nowhere.invalid"));
  EXPECT_EQ(unresolved.as_map().find("type"), nullptr);
  // Removing the config server leaves getServerId nothing to answer with, even for a client that
  // exists.
  execute("DELETE FROM `HOST` WHERE `type` = 'KelmConfigserver'");
  EXPECT_EQ(failure_of([&] { call("getServerId", {"c1.test.local"}); }), "BackendMissingDataError: No configserver found");
}

TEST_F(LegacyHostsTest, SoftwareInformationRoundTrip) {
  // A client without software still gets a SCANPROPERTIES entry, whose fixed scan time stands for
  // no scan.
  EXPECT_EQ(json("getSoftwareInformation_hash", {"c1.test.local"}), R"({"SCANPROPERTIES":{"scantime":"2000-01-01 00:00:00"}})");
  // The input mixes the cases the setter has to cope with: a key in another letter case, an
  // unknown key, an entry without details, and SCANPROPERTIES, which is not software.
  call("setSoftwareInformation",
       {"c1.test.local", Map{{"{id-1}", Map{{"DisplayName", "Editor"}, {"DISPLAYVERSION", "2.1"}, {"UninstallString", "rm"},
                                             {"installSize", 10}, {"unknown", "x"}}},
                             {"{id-2}", Map{}},
                             {"SCANPROPERTIES", Map{{"scantime", "2020-01-01 00:00:00"}}}}});
  // An entry without details takes its Windows id as its name, an empty version and an install
  // size of -1.
  EXPECT_EQ(pick("auditSoftware_getObjects", List{"name", "version", "windowsSoftwareId", "windowsDisplayName", "installSize"}),
            R"([{"name":"Editor","version":"2.1","windowsSoftwareId":"{id-1}","windowsDisplayName":"Editor","installSize":10},)"
            R"({"name":"{id-2}","version":"","windowsSoftwareId":"{id-2}","windowsDisplayName":"","installSize":-1}])");
  const Value info = call("getSoftwareInformation_hash", {"c1.test.local"});
  const Map& editor = info.as_map().at("{id-1}").as_map();
  EXPECT_EQ(editor.at("uninstallString"), Value("rm"));
  EXPECT_EQ(editor.at("displayName"), Value("Editor"));
  EXPECT_EQ(editor.at("displayVersion"), Value("2.1"));
  EXPECT_EQ(editor.at("type"), Value("AuditSoftwareOnClient"));
  // Only a difference from the no-scan time is checked, because the reported time depends on when
  // the test runs.
  EXPECT_NE(info.as_map().at("SCANPROPERTIES").as_map().at("scantime"), Value("2000-01-01 00:00:00"));

  const Value catalogue = call("getSoftwareInformation_listOfHashes");
  // A size of two proves that SCANPROPERTIES was not stored as a software record.
  ASSERT_EQ(catalogue.as_list().size(), 2u);
  EXPECT_EQ(json_encode(catalogue.as_list().front().as_map().at("installedOn")), R"(["c1.test.local"])");
  EXPECT_EQ(catalogue.as_list().front().as_map().at("installationCount"), Value(1));
  EXPECT_EQ(catalogue.as_list().front().as_map().at("uninstallString"), Value("rm"));

  call("deleteSoftwareInformation", {"c1.test.local"});
  EXPECT_EQ(json("auditSoftwareOnClient_getObjects"), "[]");
}

TEST_F(LegacyHostsTest, HardwareInformationRoundTrip) {
  EXPECT_EQ(json("getHardwareInformation_hash", {"c1.test.local"}),
            R"({"SCANPROPERTIES":[{"scantime":"2000-01-01 00:00:00"}]})");
  // The unknown column has to be dropped and SCANPROPERTIES must not be taken for a hardware
  // class.
  call("setHardwareInformation",
       {"c1.test.local", Map{{"COMPUTER_SYSTEM", List{Map{{"name", "pc"}, {"unknown", 1}}}},
                             {"SCANPROPERTIES", List{Map{{"scantime", "x"}}}}}});
  const Value info = call("getHardwareInformation_hash", {"c1.test.local"});
  EXPECT_EQ(json_encode(info.as_map().at("COMPUTER_SYSTEM")), R"([{"name":"pc","type":"AuditHardwareOnHost"}])");
  EXPECT_NE(info.as_map().at("SCANPROPERTIES").as_list().front().as_map().at("scantime"), Value("2000-01-01 00:00:00"));
  // Records no longer current are left out.
  execute("UPDATE `HARDWARE_CONFIG_COMPUTER_SYSTEM` SET `state` = 0");
  EXPECT_EQ(json("getHardwareInformation_hash", {"c1.test.local"}),
            R"({"SCANPROPERTIES":[{"scantime":"2000-01-01 00:00:00"}]})");
  // The record set to state 0 above is still stored, so the empty list below proves that deletion
  // covers such records too.
  call("deleteHardwareInformation", {"c1.test.local"});
  EXPECT_EQ(json("auditHardwareOnHost_getObjects"), "[]");
  EXPECT_THAT(json("getKelmHWAuditConf"), HasSubstr("COMPUTER_SYSTEM"));
}

TEST_F(LegacyHostsTest, EachInnerCallIsCheckedForTheCaller) {
  backend_with(std::make_shared<DenyOne>("host_updateObject"));
  EXPECT_EQ(json("getMacAddress", {"c1.test.local"}), R"("00:11:22:33:44:55")");
  // The refusal comes from the inner update, and the message names that method and not
  // setMacAddress.
  EXPECT_EQ(failure_of([&] { call("setMacAddress", {"c1.test.local", "00:11:22:33:44:66"}); }),
            "KelmServicePermissionError: No permission for method 'host_updateObject'");
  // Reads the address again to show that the refused call changed nothing.
  EXPECT_EQ(json("getMacAddress", {"c1.test.local"}), R"("00:11:22:33:44:55")");
}

TEST_F(LegacyHostsTest, HostIdOfANameTakesTheCallersDomain) {
  // This backend has the general methods only, which is enough for getDomain and getHostId.
  make_backend({&rpc::register_general_methods, &register_legacy_group});
  const std::string domain = json_encode(call("getDomain"));
  // The domain is JSON text with its quotes; dropping the first quote lets the rest follow the
  // host name and the dot, as in "My-Host.test.local". The capitals of the name are kept.
  EXPECT_EQ(json("getHostId", {"My-Host"}), "\"My-Host." + domain.substr(1));
  EXPECT_EQ(failure_of([&] { call("getHostId", {""}); }), "ValueError: Hostname required");
}

}  // namespace
}  // namespace vozarerid::backend::legacy_methods
