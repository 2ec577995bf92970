// A large multi-object write over /rpc of a running daemon.
#include <fstream>

#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using ::testing::HasSubstr;

TEST_F(DaemonLoginTest, ProductOnClientCreateObjectsOfThousandsOfRecords) {
  constexpr int kClients = 3;
  constexpr int kProducts = 1000;
  for (int c = 2; c <= kClients; ++c) {
    (void)backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "host_createKelmClient", {},
                                    {{"id", fmt::format("client{}.example.org", c)}});
  }
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());

  kelm::types::List records;
  for (int c = 1; c <= kClients; ++c) {
    for (int p = 0; p < kProducts; ++p) {
      records.emplace_back(kelm::types::Map{{"type", "ProductOnClient"},
                                            {"productId", fmt::format("product-{:04}", p)},
                                            {"productType", "LocalbootProduct"},
                                            {"clientId", fmt::format("client{}.example.org", c)},
                                            {"installationStatus", "installed"},
                                            {"actionRequest", "none"}});
    }
  }
  const kelm::types::Map call{{"id", 1}, {"method", "productOnClient_createObjects"},
                              {"params", kelm::types::List{kelm::types::Value(std::move(records))}}};
  const fs::path body = dir_.path() / "records.json";
  std::ofstream(body, std::ios::binary) << kelm::types::json_encode(kelm::types::Value(call));
  const std::string answer =
      kelm::system::execute({"curl", "-sS", "-i", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u",
                             "adminuser:admin-secret", "-H", "Content-Type: application/json", "--data-binary",
                             "@" + body.string(), fmt::format("https://localhost:{}/rpc", port_)},
                            kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120))
          .standard_output;
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr(R"({"id":1,"result":null,"error":null})")) << log();

  auto scope = backend_->mysql().session();
  EXPECT_EQ(scope->query_value("SELECT COUNT(*) FROM `PRODUCT_ON_CLIENT` WHERE `installationStatus` = 'installed'"),
            kelm::types::Value(kClients * kProducts));
  scope.close();

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
}  // namespace vozarerid::e2e
