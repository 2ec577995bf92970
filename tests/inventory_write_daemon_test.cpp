// A software inventory of hundreds of findings written over /rpc of a running daemon.
#include <fstream>

#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using ::testing::HasSubstr;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

Map software(int p, std::string_view type) {
  return Map{{"type", std::string(type)}, {"name", fmt::format("software {:03}", p)}, {"version", "1.0"},
             {"subVersion", ""}, {"language", "en"}, {"architecture", "x64"}};
}

TEST_F(DaemonLoginTest, SoftwareInventoryOfHundredsOfFindings) {
  constexpr int kProducts = 400;
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());

  const auto count = [&](const std::string& sql) {
    auto scope = backend_->mysql().session();
    const Value value = scope->query_value(sql);
    scope.close();
    return value;
  };

  const auto post = [&](std::string_view method, List findings) {
    const Map call{{"id", 1}, {"method", std::string(method)}, {"params", List{Value(std::move(findings))}}};
    const fs::path body = dir_.path() / "findings.json";
    std::ofstream(body, std::ios::binary) << kelm::types::json_encode(Value(call));
    return kelm::system::execute({"curl", "-sS", "-i", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u",
                                  "adminuser:admin-secret", "-H", "Content-Type: application/json", "--data-binary",
                                  "@" + body.string(), fmt::format("https://localhost:{}/rpc", port_)},
                                 kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120))
        .standard_output;
  };
  List products;
  for (int p = 0; p < kProducts; ++p) products.emplace_back(software(p, "AuditSoftware"));
  std::string answer = post("auditSoftware_createObjects", std::move(products));
  EXPECT_THAT(answer, HasSubstr(R"({"id":1,"result":null,"error":null})")) << log();
  ASSERT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE`"), Value(kProducts));

  List findings;
  for (int p = 0; p < kProducts; ++p) {
    Map finding = software(p, "AuditSoftwareOnClient");
    finding.insert_or_assign("clientId", "client1.example.org");
    finding.insert_or_assign("licenseKey", fmt::format("key-{}", p));
    findings.emplace_back(std::move(finding));
  }
  answer = post("auditSoftwareOnClient_createObjects", findings);
  EXPECT_THAT(answer, HasSubstr(R"({"id":1,"result":null,"error":null})")) << log();
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE_CONFIG` WHERE `licenseKey` LIKE 'key-%' AND `state` = 1"), Value(kProducts));

  // A finding of a product that is not stored ends the list; those before it stay.
  List refused;
  for (int p = 0; p < 3; ++p) {
    Map finding = software(p == 1 ? kProducts : p, "AuditSoftwareOnClient");
    finding.insert_or_assign("clientId", "client1.example.org");
    finding.insert_or_assign("state", 0);
    refused.emplace_back(std::move(finding));
  }
  answer = post("auditSoftwareOnClient_updateObjects", refused);
  EXPECT_THAT(answer, HasSubstr("BackendReferentialIntegrityError")) << log();
  EXPECT_THAT(answer, HasSubstr("Software not found for")) << answer;
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE_CONFIG` WHERE `state` = 0"), Value(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE_CONFIG` WHERE `licenseKey` LIKE 'key-%'"), Value(kProducts));

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
}  // namespace vozarerid::e2e
