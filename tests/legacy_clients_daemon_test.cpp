// The older API's licence, depot and miscellaneous methods, the kiosk, the client lists and group
// helpers and the deprecated aliases over /rpc of a running daemon.
#include <fstream>

#include "common/types/json.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using ::testing::HasSubstr;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Prepares a small world of hosts, depot assignments, groups and one product as database rows,
// then drives a running daemon with curl and compares the JSON text of its answers. SetUp writes
// the rows before a test starts the daemon, so both tests call start_daemon and wait_for_workers
// themselves. Every call goes through rpc_as, which folds success and failure into one string; rpc
// adds the administrator's login, and outcome reduces a failure to its message. The first test
// changes the seeded rows as it goes, so its calls depend on their order.
class LegacyClientsDaemonTest : public DaemonLoginTest {
 protected:
  // The base class runs first because the rows below need its backend_. A skip raised there ends
  // only the base's SetUp, hence the IsSkipped check before the database is touched.
  void SetUp() override {
    DaemonLoginTest::SetUp();
    if (IsSkipped()) return;
    // Written as rows: product writes through the backend would clear a result cache in Redis,
    // which this process has not set up.
    auto scope = backend_->mysql().session();
    // client1.example.org is not inserted here although later rows refer to it: the base fixture
    // already provides that host. Together with client2 it makes the two clients the first test
    // counts.
    scope->execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('cs.example.org', 'KelmConfigserver'), "
                   "('depot1.example.org', 'KelmDepotserver'), ('client2.example.org', 'KelmClient')");
    scope->execute("INSERT INTO `CONFIG` (`configId`, `type`, `multiValue`) VALUES "
                   "('clientconfig.depot.id', 'UnicodeConfig', 0), "
                   "('software-on-demand.product-group-ids', 'UnicodeConfig', 1)");
    // The values column holds a JSON list as text, even for a single value. Both clients point to
    // depot1, which is where the depotId of the client list comes from; only client1 gets a kiosk
    // group.
    scope->execute("INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES "
                   "('clientconfig.depot.id', 'client1.example.org', '[\"depot1.example.org\"]'), "
                   "('clientconfig.depot.id', 'client2.example.org', '[\"depot1.example.org\"]'), "
                   "('software-on-demand.product-group-ids', 'client1.example.org', '[\"kiosk\"]')");
    scope->execute("INSERT INTO `GROUP` (`type`, `groupId`) VALUES ('ProductGroup', 'kiosk'), ('HostGroup', 'hg')");
    // There is no column list, so the values must match the table's columns in number and order:
    // group type, group id, object id. Only client1 is in hg, so the host group calls of the first
    // test must leave client2 alone.
    scope->execute("INSERT INTO `OBJECT_TO_GROUP` VALUES ('ProductGroup', 'kiosk', 'app'), "
                   "('HostGroup', 'hg', 'client1.example.org')");
    // setup.py is the only script given, and the kiosk answer is expected to offer setup as a
    // possible action.
    scope->execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, `name`, "
                   "`setupScript`) VALUES ('app', '1.0', '1', 'LocalbootProduct', 'App', 'setup.py')");
    // Only depot1 receives the product. That is why areDepotsSynchronous is expected to be true
    // for depot1 alone but false for cs and depot1 together.
    scope->execute("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
                   "`productType`) VALUES ('app', '1.0', '1', 'depot1.example.org', 'LocalbootProduct')");
    // The two clients differ in installation status, so a search for installed "app" must find
    // client2 only. Both start with the request none, so a later "setup" can only come from a call
    // of the test.
    scope->execute("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `productType`, `clientId`, `installationStatus`, "
                   "`actionRequest`) VALUES ('app', 'LocalbootProduct', 'client1.example.org', 'not_installed', 'none'), "
                   "('app', 'LocalbootProduct', 'client2.example.org', 'installed', 'none')");
    scope.close();
  }

  // The JSON text of the answer's result, or "error " and the error, for the given login.
  std::string rpc_as(const std::string& login, const std::string& method, const List& params) {
    // The request travels through a file, so quotes in the parameters need no escaping. The same
    // file is overwritten by each call, so calls must run one after another.
    const fs::path body = dir_.path() / "rpc-body";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before curl opens it.
    std::ofstream(body, std::ios::binary | std::ios::trunc)
        << kelm::types::json_encode(Value(Map{{"id", 1}, {"method", method}, {"params", params}}));
    // Without --fail, curl still prints the body of an answer with an HTTP error status, and any
    // exit code is accepted, so an RPC error reaches the decoding below instead of ending the call
    // here.
    const std::string answer =
        kelm::system::execute({"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", login,
                               "--data-binary", "@" + body.string(), fmt::format("https://localhost:{}/rpc", port_)},
                              kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60))
            .standard_output;
    const Value decoded = kelm::types::json_decode(answer);
    const Value* error = decoded.as_map().find("error");
    // A missing error and a null error both count as success. The prefix cannot be mistaken for a
    // result, since no JSON text starts with the letter e; a string result would start with a
    // quote.
    if (error != nullptr && !error->is_null()) return "error " + kelm::types::json_encode(*error);
    return kelm::types::json_encode(decoded.as_map().at("result"));
  }
  std::string rpc(const std::string& method, const List& params = {}) {
    return rpc_as("adminuser:admin-secret", method, params);
  }
  // The result's JSON text, or the error's message.
  std::string outcome(const std::string& method, const List& params = {}) {
    // Dropping the 6 characters of "error " leaves the error's JSON, of which only the message is
    // kept. Two methods that fail alike therefore compare equal even if other fields of their
    // errors differ.
    const std::string answer = rpc(method, params);
    if (!answer.starts_with("error ")) return answer;
    return "error: " + kelm::types::json_decode(answer.substr(6)).as_map().at("message").as_string();
  }
};

TEST_F(LegacyClientsDaemonTest, ClientListKioskAndTheOlderMethods) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());

  // The console's client list.
  const Value clients = kelm::types::json_decode(rpc("getClients"));
  ASSERT_TRUE(clients.is_list()) << log();
  ASSERT_EQ(clients.as_list().size(), 2u) << kelm::types::json_encode(clients);
  for (const Value& client : clients.as_list()) {
    // The HOST rows hold no depot, so this value has to be resolved from each client's
    // clientconfig.depot.id state.
    EXPECT_EQ(client.as_map().at("depotId"), Value("depot1.example.org"));
    EXPECT_FALSE(client.as_map().contains("id"));
  }

  // The kiosk of the client's own session, under the default access-control lines for clients.
  const std::string kiosk = rpc_as(fmt::format("client1.example.org:{}", kClientKey), "getKioskProductInfosForClient",
                                   {"client1.example.org", true});
  EXPECT_THAT(kiosk, HasSubstr(R"("software-on-demand.product-group-ids":["kiosk"])")) << kiosk << log();
  // The match covers several neighbouring keys at once, so it also fixes their order in the JSON
  // text. The versionStr joins product version 1.0 and package version 1 as "1.0-1".
  EXPECT_THAT(kiosk, HasSubstr(R"("productId":"app","productVersion":"1.0","packageVersion":"1","versionStr":"1.0-1")"))
      << kiosk;
  EXPECT_THAT(kiosk, HasSubstr(R"("possibleAction":"setup")")) << kiosk;

  // One call of every other method, in an order that builds what the later ones read.
  struct Row {
    const char* method;
    List params;
    // Text that must occur somewhere in the answer, either a fragment or the whole result. Errors
    // are matched the same way, as with "Missing action requests", because rpc returns them as
    // text too.
    const char* result;
  };
  // Rows share state, so moving one can break others. For example, "setup" is set through hg,
  // found on client1, then reset to none through the kiosk group; hg is renamed to hg2, and
  // deleteGroup then needs the new name. The last-seen time of client2 is read before that client
  // is deleted. Licence ids are given in upper case and come back in lower case, so K1 is
  // addressed as k1 afterwards. Contract, licence, pool and key are built in that order, and the
  // usages go before the objects they refer to. An argument that is itself a list is wrapped in
  // Value to stay one parameter.
  const Row table[] = {
      // Client lists and group helpers.
      {"getClientIDs", {}, R"("client1.example.org")"},
      {"getClientsOnDepot", {"depot1.example.org"}, R"("client2.example.org")"},
      {"getClientsWithProducts", {"app", "installed"}, R"(["client2.example.org"])"},
      {"getClientsWithActionRequest", {Value(List{"undefined"})}, "Missing action requests"},
      {"setProductActionRequestForHostGroup", {"hg", "app", "setup"}, "null"},
      {"getClientsWithActionRequest", {"setup"}, R"(["client1.example.org"])"},
      {"setProductActionRequestForProductGroup", {"hg", "kiosk", "none"}, "null"},
      {"setProductPropertyForHostGroup", {"app", "lang", "de", "hg"}, "null"},
      {"getPossibleImagefileValuesForHostGroup", {"hg"}, "[]"},
      {"groupname_exists", {"hg"}, "true"},
      {"group_rename", {"hg", "hg2"}, "null"},
      {"groupname_exists", {"hg"}, "false"},
      // Deprecated aliases.
      {"createKelmBase", {}, "null"},
      {"createServer", {"Other", "Example.org"}, R"("other.example.org")"},
      {"deleteServer", {"other.example.org"}, "null"},
      {"deleteDepot", {"nothing.example.org"}, "null"},
      {"deleteGroup", {"hg2"}, "null"},
      {"deleteProductDependency", {"app"}, "null"},
      {"setHostLastSeen", {"client2.example.org", "20250102030405"}, "null"},
      {"getClients_listOfHashes", {}, R"("lastSeen":"20250102030405")"},
      {"getClientIds_list", {Value(), List{"depot1.example.org"}}, R"("client1.example.org")"},
      {"deleteClient", {"client2.example.org"}, "null"},
      {"getClientIDs", {}, R"(["client1.example.org"])"},
      // Licences.
      {"createLicenseContract", {"K1", "vendor", "2024-01-02 03:04:05"}, R"("k1")"},
      {"createLicenseContract", {}, R"("c_)"},
      {"getLicenseContractIds_list", {}, R"("k1")"},
      {"getLicenseContract_hash", {"k1"}, R"("conclusionDate":"2024-01-02")"},
      {"getLicenseContracts_listOfHashes", {}, R"("licenseContractId":"k1")"},
      {"createSoftwareLicense", {"L1", "k1", "retail", 2}, R"("l1")"},
      {"getSoftwareLicenseIds_list", {}, R"(["l1"])"},
      {"getSoftwareLicense_hash", {"l1"}, R"("licenseType":"RETAIL")"},
      {"getSoftwareLicenses_listOfHashes", {}, R"("softwareLicenseId":"l1")"},
      {"createLicensePool", {"P1", "pool", List{"app"}}, R"("p1")"},
      {"getLicensePoolIds_list", {}, R"(["p1"])"},
      {"addSoftwareLicenseToLicensePool", {"l1", "p1", "KEY-1"}, "null"},
      {"addProductIdsToLicensePool", {"extra", "p1"}, "null"},
      {"getLicensePool_hash", {"p1"}, R"("productIds":["app","extra"])"},
      {"removeProductIdsFromLicensePool", {"extra", "p1"}, "null"},
      {"setWindowsSoftwareIdsToLicensePool", {List{}, "p1"}, "null"},
      {"getLicensePools_listOfHashes", {}, R"("productIds":["app"],"windowsSoftwareIds":[])"},
      {"getAndAssignSoftwareLicenseKey", {"client1.example.org", "p1"}, R"("KEY-1")"},
      {"getLicenseKey", {"app", "client1.example.org"}, R"("KEY-1")"},
      {"getOrCreateSoftwareLicenseUsage_hash", {"client1.example.org", "p1"}, R"("licenseKey":"KEY-1")"},
      {"getSoftwareLicenseUsages_listOfHashes", {}, R"("hostId":"client1.example.org")"},
      {"setSoftwareLicenseUsage", {"client1.example.org", "p1", "l1", "KEY-1", "note"},
       R"({"hostId":"client1.example.org","softwareLicenseId":"l1","licensePoolId":"p1"})"},
      {"getLicenseStatistics_hash", {}, R"("p1":{"licenses":1,"used_by":["client1.example.org"],"usageCount":1)"},
      {"deleteAllSoftwareLicenseUsages", {Value(List{"client1.example.org"})}, "null"},
      {"removeSoftwareLicenseFromLicensePool", {"l1", "p1"}, "null"},
      {"deleteSoftwareLicense", {"l1"}, "null"},
      {"deleteLicensePool", {"p1"}, "null"},
      {"deleteLicenseContract", {"k1"}, "null"},
      // The remaining older methods.
      {"userIsAdmin", {}, "true"},
      {"areDepotsSynchronous", {Value(List{"depot1.example.org"})}, "true"},
      {"areDepotsSynchronous", {Value(List{"cs.example.org", "depot1.example.org"})}, "false"},
      {"setHostInventoryNumber", {"client1.example.org", "inv-7"}, "null"},
      {"setKelmHostKey", {"client1.example.org", "short"}, R"("message":"Bad KELM host key: short")"},
  };
  // A mismatch does not stop the loop, so one failing row can make later rows fail too; look at
  // the first failure.
  for (const Row& row : table) {
    EXPECT_THAT(rpc(row.method, row.params), HasSubstr(row.result)) << row.method << "\n" << log();
  }
  // The depot-file names and the depot user's password answer as the methods they stand for.
  const std::string password = outcome("user_getCredentials");
  // user_getCredentials answers a map while the alias answers the bare password, so that one field
  // is encoded again for the comparison. If the credentials call fails, the alias must fail with
  // the same message.
  EXPECT_EQ(outcome("getWexfoldPassword", {""}),
            password.starts_with("error") ? password
                                          : kelm::types::json_encode(kelm::types::json_decode(password).as_map().at("password")));
  for (const auto& [alias, method, params] :
       std::vector<std::tuple<const char*, const char*, List>>{{"getMD5Sum", "depot_getMD5Sum", {"/etc/hostname"}},
                                                              {"librsyncSignature", "depot_librsyncSignature", {"/etc/hostname"}},
                                                              {"getDiskSpaceUsage", "depot_getDiskSpaceUsage", {"/"}},
                                                              {"getHostRSAPublicKey", "depot_getHostRSAPublicKey", {}}}) {
    // Each pair gets the same parameters and is compared by outcome, so the check also holds where
    // both methods fail, provided their messages agree.
    const std::string answer = outcome(alias, params);
    const std::string expected = outcome(method, params);
    if (std::string_view(alias) == "getDiskSpaceUsage" && !expected.starts_with("error")) {
      // The free space of a live file system moves between two calls; its size does not.
      EXPECT_EQ(kelm::types::json_decode(answer).as_map().at("capacity"),
                kelm::types::json_decode(expected).as_map().at("capacity"));
    } else {
      EXPECT_EQ(answer, expected) << alias;
    }
  }

  // The daemon must end by itself with exit code 0 within 30 seconds of the interrupt, after
  // having served all the calls above.
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// The hosts connected to the message bus, as the daemon's Redis holds their connections: depot
// servers first, then clients; a host without a WebSocket counts as not connected.
TEST_F(LegacyClientsDaemonTest, MessagebusConnectedIds) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  // Written once the workers serve: a starting broker clears the connections it finds.
  for (const char* key : {"clients:client2.example.org", "depots:depot1.example.org", "clients:client1.example.org"}) {
    // The keys are written as client2, depot1, client1, so the expected order of depot1, client1,
    // client2 cannot simply be the order of insertion.
    redis({"HSET", prefix_ + ":messagebus:connections:" + key, "websocket_count", "1"});
  }
  // This connection entry exists but counts zero WebSockets, so the host must be left out by its
  // count and not by a missing key.
  redis({"HSET", prefix_ + ":messagebus:connections:clients:client3.example.org", "websocket_count", "0"});

  EXPECT_EQ(rpc("host_getMessagebusConnectedIds"),
            R"(["depot1.example.org","client1.example.org","client2.example.org"])") << log();
  // With ids given, the answer is the overlap of asked and connected hosts: client3 is asked for
  // but has no WebSocket, while depot1 and client1 are connected but not asked for.
  EXPECT_EQ(rpc("host_getMessagebusConnectedIds", List{Value(List{"client2.example.org", "client3.example.org"})}),
            R"(["client2.example.org"])");
}

}  // namespace
}  // namespace vozarerid::e2e
