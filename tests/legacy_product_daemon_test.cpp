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

class LegacyProductDaemonTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    if (IsSkipped()) return;
    // Written as rows: product writes through the backend would clear a result cache in Redis,
    // which this process has not set up.
    auto scope = backend_->mysql().session();
    scope->execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('cs.example.org', 'KelmConfigserver'), "
                   "('depot1.example.org', 'KelmDepotserver')");
    scope->execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('clientconfig.depot.id', 'UnicodeConfig')");
    scope->execute("INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES "
                   "('clientconfig.depot.id', 'client1.example.org', '[\"depot1.example.org\"]')");
    for (const char* id : {"app", "runtime", "unused"}) {
      scope->execute(fmt::format("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`, "
                                 "`setupScript`) VALUES ('{}', '1.0', '1', 'LocalbootProduct', 'setup.py')", id));
      scope->execute(fmt::format("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, "
                                 "`depotId`, `productType`) VALUES ('{}', '1.0', '1', 'depot1.example.org', "
                                 "'LocalbootProduct')", id));
    }
    scope->execute("INSERT INTO `PRODUCT_DEPENDENCY` (`productId`, `productVersion`, `packageVersion`, `productAction`, "
                   "`requiredProductId`, `requiredAction`, `requirementType`) VALUES "
                   "('app', '1.0', '1', 'setup', 'runtime', 'setup', 'before')");
    scope.close();
  }

  // The JSON text of the answer's result, or of its error.
  std::string rpc(const std::string& method, const List& params) {
    const fs::path body = dir_.path() / "rpc-body";
    std::ofstream(body, std::ios::binary | std::ios::trunc)
        << kelm::types::json_encode(Value(Map{{"id", 1}, {"method", method}, {"params", params}}));
    const std::string answer =
        kelm::system::execute({"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u",
                               "adminuser:admin-secret", "--data-binary", "@" + body.string(),
                               fmt::format("https://localhost:{}/rpc", port_)},
                              kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60))
            .standard_output;
    const Value decoded = kelm::types::json_decode(answer);
    const Value* error = decoded.as_map().find("error");
    if (error != nullptr && !error->is_null()) return "error " + kelm::types::json_encode(*error);
    return kelm::types::json_encode(decoded.as_map().at("result"));
  }
};

TEST_F(LegacyProductDaemonTest, ProductStatesActionRequestsAndBulkHelpers) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());

  // Action requests with dependencies: app and the runtime it needs, both sequenced.
  EXPECT_EQ(rpc("setProductActionRequestWithDependencies", {"app", "client1.example.org", "setup"}), "null") << log();
  const std::string states = rpc("productOnClient_getObjects", {Value(List{}), Value(Map{{"clientId", "client1.example.org"}})});
  const Value records = kelm::types::json_decode(states);
  ASSERT_EQ(records.as_list().size(), 2u) << states;
  for (const Value& record : records.as_list()) EXPECT_EQ(record.as_map().at("actionRequest"), Value("setup")) << states;
  // The stored records carry no sequence; the getter with sequences orders the runtime first.
  const std::string sequenced =
      rpc("productOnClient_getObjectsWithSequence", {Value(), Value(Map{{"clientId", "client1.example.org"}})});
  std::map<std::string, std::int64_t> sequence;
  const Value sequenced_records = kelm::types::json_decode(sequenced);
  for (const Value& record : sequenced_records.as_list()) {
    sequence[record.as_map().at("productId").as_string()] = record.as_map().at("actionSequence").as_int();
  }
  ASSERT_EQ(sequence.size(), 2u) << sequenced;
  EXPECT_GE(sequence.at("runtime"), 0) << sequenced;
  EXPECT_LT(sequence.at("runtime"), sequence.at("app")) << sequenced;

  // One call per family beside it.
  struct Row {
    const char* method;
    List params;
    const char* result;
  };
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
  for (const Row& row : table) {
    EXPECT_THAT(rpc(row.method, row.params), HasSubstr(row.result)) << row.method << "\n" << log();
  }
  EXPECT_THAT(rpc("getServiceTime", {true}), HasSubstr("+00:00"));

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
}  // namespace vozarerid::e2e
