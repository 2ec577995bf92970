// The older API's product methods, action requests with dependencies and the bulk helpers over
// /rpc of a running daemon.
#include <fstream>

#include "common/types/json.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using ::testing::HasSubstr;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Fixture for product calls against one running daemon. SetUp writes a configuration server, a
// depot, three products and one dependency straight into the database, so that the daemon finds
// them when the test starts it. The client client1.example.org is used here but not inserted here;
// it has to be there already from the base fixture. Calls go out through curl as the admin user
// and come back as JSON text, which the test compares with literal strings.
class LegacyProductDaemonTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the inserts
    // below would run although the base set-up was given up.
    if (IsSkipped()) return;
    // Written as rows: product writes through the backend would clear a result cache in Redis,
    // which this process has not set up.
    auto scope = backend_->mysql().session();
    // The depot's id is what the client's config state and the PRODUCT_ON_DEPOT rows below refer
    // to; a change of it has to be made in all three places and in the expected answers.
    scope->execute("INSERT INTO `HOST` (`hostId`, `type`, `isMasterDepot`) VALUES "
                   "('cs.example.org', 'KelmConfigserver', NULL), ('depot1.example.org', 'KelmDepotserver', 1)");
    scope->execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('clientconfig.depot.id', 'UnicodeConfig')");
    // This state assigns the client to depot1. The column holds a JSON list as text, hence the
    // escaped quotes. getDepotId answers from it, and the installable products of the client are
    // the ones on that depot.
    scope->execute("INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES "
                   "('clientconfig.depot.id', 'client1.example.org', '[\"depot1.example.org\"]')");
    for (const char* id : {"app", "runtime", "unused"}) {
      // A setup script is the one script given. That is why the possible actions of these products
      // are later expected as none and setup, and why the bulk update and uninstall of an
      // installed product are expected to touch no client.
      scope->execute(fmt::format("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, "
                                 "`setupScript`) VALUES ('{}', '1.0', '1', 'LocalbootProduct', 'setup.py')", id));
      // The depot has version 1.0-1 of each product. An installed 0.9-1 therefore counts as
      // outdated further down, while a product set to installed without a version does not.
      scope->execute(fmt::format("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, "
                                 "`depotId`, `productType`) VALUES ('{}', '1.0', '1', 'depot1.example.org', "
                                 "'LocalbootProduct')", id));
    }
    // Setup of app needs setup of runtime, and needs it before its own. A request for app alone
    // thus yields two records, with runtime earlier in the sequence. The product unused stays
    // outside this chain until the test adds a dependency for it.
    scope->execute("INSERT INTO `PRODUCT_DEPENDENCY` (`productId`, `productVersion`, `packageVersion`, `productAction`, "
                   "`requiredProductId`, `requiredAction`, `requirementType`) VALUES "
                   "('app', '1.0', '1', 'setup', 'runtime', 'setup', 'before')");
    scope.close();
  }

  // The JSON text of the answer's result, or of its error.
  std::string rpc(const std::string& method, const List& params) {
    // The request goes through a file that is cut to zero length and rewritten for every call, so
    // two calls of this method must not overlap.
    const fs::path body = dir_.path() / "rpc-body";
    std::ofstream(body, std::ios::binary | std::ios::trunc)
        << kelm::types::json_encode(Value(Map{{"id", 1}, {"method", method}, {"params", params}}));
    // Any exit code of curl is accepted, so a failed transfer does not stop here; whatever reached
    // standard output goes on to the decoder.
    const std::string answer =
        kelm::system::execute({"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u",
                               "adminuser:admin-secret", "--data-binary", "@" + body.string(),
                               fmt::format("https://localhost:{}/rpc", port_)},
                              kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60))
            .standard_output;
    const Value decoded = kelm::types::json_decode(answer);
    // An error member that is missing and one that is null both mean success. The word "error" in
    // front keeps a failure apart from a JSON result, so a row can expect a failure by its text,
    // as the setRights row does.
    const Value* error = decoded.as_map().find("error");
    if (error != nullptr && !error->is_null()) return "error " + kelm::types::json_encode(*error);
    return kelm::types::json_encode(decoded.as_map().at("result"));
  }
};

// The parts of this test share one daemon and one database, and the later ones rely on the states
// the earlier ones leave. A row that is moved, added or removed can change the expected answers of
// the rows after it.
TEST_F(LegacyProductDaemonTest, ProductStatesActionRequestsAndBulkHelpers) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());

  // Action requests with dependencies: app and the runtime it needs, both sequenced.
  EXPECT_EQ(rpc("setProductActionRequestWithDependencies", {"app", "client1.example.org", "setup"}), "null") << log();
  const std::string states = rpc("productOnClient_getObjects", {Value(List{}), Value(Map{{"clientId", "client1.example.org"}})});
  const Value records = kelm::types::json_decode(states);
  // The two records are app, which was asked for, and runtime, which came in through the
  // dependency. The size is asserted because a loop over an empty list would pass without checking
  // anything.
  ASSERT_EQ(records.as_list().size(), 2u) << states;
  for (const Value& record : records.as_list()) EXPECT_EQ(record.as_map().at("actionRequest"), Value("setup")) << states;
  // The stored records carry no sequence; the getter with sequences orders the runtime first.
  const std::string sequenced =
      rpc("productOnClient_getObjectsWithSequence", {Value(), Value(Map{{"clientId", "client1.example.org"}})});
  // Keyed by product id, so the size check below also fails when two records name the same
  // product.
  std::map<std::string, std::int64_t> sequence;
  const Value sequenced_records = kelm::types::json_decode(sequenced);
  for (const Value& record : sequenced_records.as_list()) {
    sequence[record.as_map().at("productId").as_string()] = record.as_map().at("actionSequence").as_int();
  }
  ASSERT_EQ(sequence.size(), 2u) << sequenced;
  // The lower bound makes sure runtime has a real place in the order; a negative number would also
  // be smaller than app's and satisfy the next comparison.
  EXPECT_GE(sequence.at("runtime"), 0) << sequenced;
  EXPECT_LT(sequence.at("runtime"), sequence.at("app")) << sequenced;

  // One call per family beside it.
  struct Row {
    const char* method;
    List params;
    const char* result;
  };
  // The rows run from top to bottom. Setting unused to installed makes it the one entry of the
  // installed list and adds its record, with the request none, to the action requests. The setup
  // helper then finds it although its id is given in capitals, and leaves it with the request
  // setup for the calls further down.
  const Row table[] = {
      {"getDepotId", {"client1.example.org"}, R"("depot1.example.org")"},
      {"getInstallableProductIds_list", {"client1.example.org"}, R"(["app","runtime","unused"])"},
      {"setProductState", {"unused", "client1.example.org", "installed"}, "null"},
      {"getInstalledProductIds_list", {"client1.example.org"}, R"(["unused"])"},
      {"getProductActionRequests_listOfHashes", {"client1.example.org"},
       R"([{"productId":"app","actionRequest":"setup"},{"productId":"runtime","actionRequest":"setup"},)"
       R"({"productId":"unused","actionRequest":"none"}])"},
      {"getProductProperties_hash", {"app"}, "{}"},
      {"getProductDependencies_listOfHashes", {"app"},
       R"([{"productId":"app","action":"setup","requiredProductId":"runtime","requiredProductClassId":"",)"
       R"("requiredAction":"setup","requiredInstallationStatus":"","requirementType":"before"}])"},
      {"getClientsWithOutdatedProduct", {"unused"}, "[]"},
      {"updateWhereInstalled", {"unused"}, "[]"},
      {"setupWhereInstalled", {"UNUSED"}, R"(["client1.example.org"])"},
      {"setRights", {"/etc"}, R"(error {"message":"Path '/etc' is not in a valid directory","class":"ValueError")"},
  };
  // Results are matched as substrings here, so the setRights row can stop in the middle of the
  // error object.
  for (const Row& row : table) {
    EXPECT_THAT(rpc(row.method, row.params), HasSubstr(row.result)) << row.method << "\n" << log();
  }
  // The time itself changes with every run, so the check is limited to the zero UTC offset in the
  // answer.
  EXPECT_THAT(rpc("getServiceTime", {true}), HasSubstr("+00:00"));

  // Every further method once, in an order in which each row builds on the rows before it. A
  // `part` row holds a piece of an answer whose other fields (times) vary.
  struct Call {
    const char* method;
    List params;
    // A std::string, unlike in Row, because some results are joined from pieces at run time and a
    // pointer into such a temporary would dangle.
    std::string result;
    bool part = false;
  };
  const std::string client = "client1.example.org";
  const std::string depot = "depot1.example.org";
  const std::string three_products = R"(["app","runtime","unused"])";
  // The definition as both getters return it: the one by depot wraps it in a list under the
  // product id, the one by product in a plain list. Setting "Mode" without an object changes the
  // depot's value to slow, under the lower-case id, while the client's own value, set afterwards,
  // is fast; the two property reads tell them apart.
  const std::string mode = R"({"name":"mode","description":"The mode","values":["fast","slow"],"default":"fast"})";
  // On entry app and runtime have the request setup, and unused is installed with the request
  // setup. Runtime is then set to installed with the progress "half way"; taking back its request
  // gives none and also empties the progress, and the next writer sets uninstall. The request list
  // after that shows setup, uninstall and setup for the three products.
  const Call calls[] = {
      {"getInstallableLocalBootProductIds_list", {client}, three_products},
      {"getInstallableNetBootProductIds_list", {client}, "[]"},
      {"getInstalledLocalBootProductIds_list", {client}, R"(["unused"])"},
      {"getInstalledNetBootProductIds_list", {client}, "[]"},
      {"getProvidedLocalBootProductIds_list", {depot}, three_products},
      {"getProvidedNetBootProductIds_list", {depot}, "[]"},
      {"getProductInstallationStatus_hash", {"UNUSED", client}, R"("installationStatus":"installed")", true},
      {"getProductInstallationStatus_listOfHashes", {client},
       R"("packageVersion":"1","installationStatus":"installed","productId":"unused"}])", true},

      // The writers of one product state, and the readers of the states of clients.
      {"setProductInstallationStatus", {"runtime", client, "installed"}, "null"},
      {"setProductActionProgress", {"runtime", client, "half way"}, "null"},
      {"getProductStates_hash", {List{client}},
       R"("productVersion":"1.0","packageVersion":"1","installationStatus":"installed","actionRequest":"setup",)"
       R"("productActionProgress":"half way","productId":"runtime"})",
       true},
      {"unsetProductActionRequest", {"runtime", client}, "null"},
      {"getLocalBootProductStates_hash", {List{client}},
       R"("installationStatus":"installed","actionRequest":"none","productActionProgress":"","productId":"runtime"})",
       true},
      {"getNetBootProductStates_hash", {List{client}}, "{}"},
      {"setProductActionRequest", {"runtime", client, "uninstall"}, "null"},
      {"getProductActionRequests_listOfHashes", {client},
       R"([{"productId":"app","actionRequest":"setup"},{"productId":"runtime","actionRequest":"uninstall"},)"
       R"({"productId":"unused","actionRequest":"setup"}])"},

      {"getPossibleProductActions_list", {}, R"(["none","setup","uninstall","update","always","once","custom"])"},
      {"getPossibleProductActions_list", {"app", depot}, R"(["none","setup"])"},
      {"getPossibleProductActions_hash", {depot},
       R"({"app":["none","setup"],"runtime":["none","setup"],"unused":["none","setup"]})"},

      // Property definitions with their depot states, and values of the depots and of a client.
      {"createProductPropertyDefinition", {"app", "mode", "The mode", "fast", List{"fast", "slow"}}, "null"},
      {"getProductPropertyDefinitions_hash", {depot}, R"({"app":[)" + mode + "]}"},
      {"getProductPropertyDefinitions_listOfHashes", {"app"}, "[" + mode + "]"},
      {"setProductProperties", {"app", Map{{"Mode", "slow"}}}, "null"},
      {"setProductProperty", {"app", "mode", "fast", client}, "null"},
      {"getProductProperties_hash", {"app", client}, R"({"mode":"fast"})"},
      {"getProductProperties_hash", {"app", depot}, R"({"mode":"slow"})"},
      {"deleteProductPropertyDefinition", {"app", "mode"}, "null"},
      {"getProductPropertyDefinitions_listOfHashes", {"app"}, "[]"},
      {"createProductPropertyDefinition", {"runtime", "level"}, "null"},
      {"deleteProductPropertyDefinitions", {"runtime", Value()}, "null"},
      {"getProductPropertyDefinitions_hash", {}, "{}"},

      {"createProductDependency", {"unused", "setup", "runtime", "", "setup"}, "null"},
      {"getProductDependencies_listOfHashes", {"unused", depot},
       R"([{"productId":"unused","action":"setup","requiredProductId":"runtime","requiredProductClassId":"",)"
       R"("requiredAction":"setup","requiredInstallationStatus":"","requirementType":""}])"},

      {"userIsReadOnlyUser", {}, "false"},
      {"getSoftwareAuditDataCount", {}, "0"},
      {"getHardwareAuditDataCount", {}, "0"},

      // The bulk helpers on an outdated, a not installed and a failed product.
      {"setProductState", {"runtime", client, "installed", Value(), "0.9", "1"}, "null"},
      {"getClientsWithOutdatedProduct", {"runtime"}, R"(["client1.example.org"])"},
      {"setActionRequestWhereOutdated", {"setup", "runtime"}, R"(["client1.example.org"])"},
      {"setActionRequestWhereOutdatedWithDependencies", {"once", "RUNTIME"}, R"(["client1.example.org"])"},
      {"setupWhereNotInstalled", {"app"}, R"(["client1.example.org"])"},
      {"uninstallWhereInstalled", {"unused"}, "[]"},
      {"setProductState", {"unused", client, "failed"}, "null"},
      {"setupWhereFailed", {"unused"}, R"(["client1.example.org"])"},
      {"getProductActionRequests_listOfHashes", {client},
       R"([{"productId":"app","actionRequest":"setup"},{"productId":"runtime","actionRequest":"once"},)"
       R"({"productId":"unused","actionRequest":"setup"}])"},
  };
  // The last group works on versions and results. Runtime at 0.9-1 is behind the depot's 1.0-1, so
  // it gets setup and then once, which replaces it. App was never installed and gets setup; unused
  // is set to failed and gets setup. The final list therefore reads setup, once, setup. A failing
  // row does not end the loop, so look at the first failure before the ones that may follow from
  // it.
  for (const Call& call : calls) {
    const std::string answer = rpc(call.method, call.params);
    // Rows without the flag compare the whole text, so an added field or another order of keys
    // fails them too.
    if (call.part) {
      EXPECT_THAT(answer, HasSubstr(call.result)) << call.method;
    } else {
      EXPECT_EQ(answer, call.result) << call.method;
    }
  }

  // The daemon has to end by itself with exit code 0 within 30 seconds of the signal; otherwise
  // its log is printed.
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
}  // namespace vozarerid::e2e
