// Database failures as a caller of a running daemon meets them: a delete whose clean-up fails
// leaves nothing half done, and a failure that reaches the caller says which kind it was without
// the server's text. The failures come from triggers in the daemon's scratch database.
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::HasSubstr;
using ::testing::Not;

class DatabaseFailureDaemonTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    if (IsSkipped()) return;
    // The product writes of this process reach the test's Redis, as the daemon's do.
    redis::RedisSettings settings = *redis::redis_settings();
    settings.internal_url = redis_url_;
    settings.prefix = prefix_;
    redis::set_redis_settings(std::move(settings));
    call("product_createObjects", {Value(List{Map{{"type", "LocalbootProduct"},
                                                   {"id", "failing-product"},
                                                   {"productVersion", "1.0"},
                                                   {"packageVersion", "1"}}})});
    call("productOnClient_createObjects", {Value(List{client_record()})});
    call("group_createObjects", {Value(List{Map{{"type", "ProductGroup"}, {"id", "failing-group"}}})});
    call("objectToGroup_createObjects", {Value(List{Map{{"type", "ObjectToGroup"},
                                                        {"groupType", "ProductGroup"},
                                                        {"groupId", "failing-group"},
                                                        {"objectId", "failing-product"}}})});
  }

  static Map client_record() {
    return {{"type", "ProductOnClient"},     {"productId", "failing-product"}, {"productType", "LocalbootProduct"},
            {"clientId", "client1.example.org"}, {"installationStatus", "installed"}, {"actionRequest", "none"}};
  }

  void call(const std::string& method, List params) {
    (void)backend_->registry().call(backend::acl::CallContext::internal(), method, std::move(params));
  }

  void sql(const std::string& statement) {
    auto scope = backend_->mysql().session();
    scope->execute(statement);
    scope.close();
  }

  Value count(const std::string& statement) {
    auto scope = backend_->mysql().session();
    Value value = scope->query_value(statement);
    scope.close();
    return value;
  }

  // An administrator's JSON-RPC call; the answer's body.
  std::string rpc(const std::string& method, List params) {
    const Map body{{"id", 1}, {"method", method}, {"params", std::move(params)}};
    return kelm::system::execute({"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u",
                                  "adminuser:admin-secret", "-H", "Content-Type: application/json", "-d",
                                  kelm::types::json_encode(Value(body)), fmt::format("https://localhost:{}/rpc", port_)},
                                 kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120))
        .standard_output;
  }
};

// The product row and the rows that name it go in one transaction: a clean-up that fails keeps
// the product as well as its product-on-client record and group link.
TEST_F(DatabaseFailureDaemonTest, AProductDeleteWhoseCleanUpFailsLeavesTheProductAndItsRows) {
  sql("CREATE TRIGGER `refuse_product_on_client_delete` BEFORE DELETE ON `PRODUCT_ON_CLIENT` FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'clean-up refused'");
  start_daemon();
  ASSERT_TRUE(wait_for_workers());

  const std::string answer = rpc("product_delete", {Value(List{"failing-product"})});
  EXPECT_THAT(answer, HasSubstr(R"("error":{"message":"Database error)")) << answer;
  EXPECT_THAT(answer, Not(HasSubstr("clean-up refused"))) << answer;
  EXPECT_EQ(count("SELECT COUNT(*) FROM `PRODUCT` WHERE `productId` = 'failing-product'"), Value(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM `PRODUCT_ON_CLIENT` WHERE `productId` = 'failing-product'"), Value(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM `OBJECT_TO_GROUP` WHERE `objectId` = 'failing-product'"), Value(1));

  // Without the failure the same delete takes all of it.
  sql("DROP TRIGGER `refuse_product_on_client_delete`");
  EXPECT_THAT(rpc("product_delete", {Value(List{"failing-product"})}), HasSubstr(R"("error":null)"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM `PRODUCT` WHERE `productId` = 'failing-product'"), Value(0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM `PRODUCT_ON_CLIENT` WHERE `productId` = 'failing-product'"), Value(0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM `OBJECT_TO_GROUP` WHERE `objectId` = 'failing-product'"), Value(0));
}

// Each kind of failure is named; the server's text (which may quote values and statements) stays
// in the log. A lock wait time-out is retried for minutes before it reaches the caller, so its
// answer is left to the answer's unit test.
TEST_F(DatabaseFailureDaemonTest, ADatabaseFailureTellsTheCallerItsKind) {
  start_daemon();
  ASSERT_TRUE(wait_for_workers());
  const struct {
    int code;
    std::string message;
  } cases[] = {
      {1213, "Database error: deadlock"},
      {1969, "Database error: statement time-out"},
  };
  for (const auto& c : cases) {
    sql(fmt::format("CREATE TRIGGER `refuse_product_on_client_write` BEFORE INSERT ON `PRODUCT_ON_CLIENT` FOR EACH ROW "
                    "SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = {}, MESSAGE_TEXT = 'secret-{}'",
                    c.code, c.code));
    Map record = client_record();
    record.insert_or_assign("productId", "other-product");
    const std::string answer = rpc("productOnClient_createObjects", {Value(List{Value(std::move(record))})});
    sql("DROP TRIGGER `refuse_product_on_client_write`");
    EXPECT_THAT(answer, HasSubstr(fmt::format(R"("error":{{"message":"{}")", c.message))) << c.code << ": " << answer;
    EXPECT_THAT(answer, Not(HasSubstr("secret-"))) << c.code << ": " << answer;
  }
}

}  // namespace
}  // namespace vozarerid::e2e
