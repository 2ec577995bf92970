// A software inventory of hundreds of findings written over /rpc of a running daemon.
#include <fstream>

#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using ::testing::HasSubstr;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// The five fields after `type` depend on `p` alone, so a product and a finding made with the same
// `p` describe the same software. The number has at least three digits: 7 gives `software 007`.
Map software(int p, std::string_view type) {
  return Map{{"type", std::string(type)}, {"name", fmt::format("software {:03}", p)}, {"version", "1.0"},
             {"subVersion", ""}, {"language", "en"}, {"architecture", "x64"}};
}

TEST_F(DaemonLoginTest, SoftwareInventoryOfHundredsOfFindings) {
  constexpr int kProducts = 400;
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());

  // Reads the database through the test's own backend and not through the daemon, so it shows what
  // was really stored.
  const auto count = [&](const std::string& sql) {
    auto scope = backend_->mysql().session();
    const Value value = scope->query_value(sql);
    scope.close();
    return value;
  };

  // The list of findings is the single parameter of the call. With `-i` the answer starts with the
  // HTTP headers, which is why the checks look for a substring.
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
  // Fatal, because every finding sent below refers to one of these products.
  ASSERT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE`"), Value(kProducts));

  List findings;
  for (int p = 0; p < kProducts; ++p) {
    Map finding = software(p, "AuditSoftwareOnClient");
    finding.insert_or_assign("clientId", "client1.example.org");
    finding.insert_or_assign("licenseKey", fmt::format("key-{}", p));
    findings.emplace_back(std::move(finding));
  }
  // `findings` is passed as a copy, unlike the products, which are moved into their call.
  answer = post("auditSoftwareOnClient_createObjects", findings);
  EXPECT_THAT(answer, HasSubstr(R"({"id":1,"result":null,"error":null})")) << log();
  // No `state` was sent, so 1 is the value a finding gets by default. The license keys tell the
  // rows of this test from others.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE_CONFIG` WHERE `licenseKey` LIKE 'key-%' AND `state` = 1"), Value(kProducts));

  // A finding of a product that is not stored ends the list; those before it stay.
  List refused;
  // The names are `software 000`, `software 400` and `software 002`. Products run from 000 to 399,
  // so the second has no match.
  for (int p = 0; p < 3; ++p) {
    Map finding = software(p == 1 ? kProducts : p, "AuditSoftwareOnClient");
    finding.insert_or_assign("clientId", "client1.example.org");
    finding.insert_or_assign("state", 0);
    refused.emplace_back(std::move(finding));
  }
  answer = post("auditSoftwareOnClient_updateObjects", refused);
  EXPECT_THAT(answer, HasSubstr("BackendReferentialIntegrityError")) << log();
  EXPECT_THAT(answer, HasSubstr("Software not found for")) << answer;
  // Only `software 000` got state 0. A 0 here would mean the whole list was rolled back, a 2 that
  // the call went on after the error.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE_CONFIG` WHERE `state` = 0"), Value(1));
  // Still 400: the updated row has kept its license key although the update did not send one, and
  // no row was lost.
  EXPECT_EQ(count("SELECT COUNT(*) FROM `SOFTWARE_CONFIG` WHERE `licenseKey` LIKE 'key-%'"), Value(kProducts));

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// A finding whose name holds ";" comes back from a read with an ident that splits into too many
// parts; passed back as it came, it is still deleted.
TEST_F(DaemonLoginTest, FindingWithSeparatorInItsNameIsDeletedAsRead) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  // Unlike `post` above, takes the complete parameter list, so the callers wrap their list of
  // objects themselves.
  const auto rpc = [&](std::string_view method, List params) {
    const std::string body = kelm::types::json_encode(
        Value(Map{{"id", 1}, {"method", std::string(method)}, {"params", std::move(params)}}));
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", "adminuser:admin-secret",
         "-H", "Content-Type: application/json", "--data-binary", body, fmt::format("https://localhost:{}/rpc", port_)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
    const Value answer = kelm::types::json_decode(output.standard_output);
    EXPECT_TRUE(answer.as_map().at("error").is_null()) << output.standard_output << log();
    return answer.as_map().at("result");
  };
  Map software{{"type", "AuditSoftware"}, {"name", "7-Zip; x64"}, {"version", "19.00"}, {"subVersion", ""},
               {"language", ""}, {"architecture", "x64"}};
  rpc("auditSoftware_createObjects", List{Value(List{Value(software)})});
  // The same map becomes the finding: only `type` is replaced and the client added, so the fields
  // that identify the product stay equal.
  software.insert_or_assign("type", "AuditSoftwareOnClient");
  software.insert_or_assign("clientId", "client1.example.org");
  rpc("auditSoftwareOnClient_createObjects", List{Value(List{Value(software)})});
  const Value found = rpc("auditSoftwareOnClient_getObjects", List{List{}, Map{{"clientId", "client1.example.org"}}});
  ASSERT_EQ(found.as_list().size(), 1u) << kelm::types::repr(found);
  // The ident joins name, version, subVersion, language, architecture and client with ";", six
  // parts, of which subVersion and language are empty here. The separator in the name makes a
  // split yield seven.
  EXPECT_EQ(found.as_list()[0].as_map().at("ident"), Value("7-Zip; x64;19.00;;;x64;client1.example.org"));
  // The objects go back unchanged, ident included, since that is the case under test. A null
  // answer alone does not prove the deletion, so the read is repeated and must come back empty.
  EXPECT_TRUE(rpc("auditSoftwareOnClient_deleteObjects", List{found}).is_null());
  EXPECT_EQ(rpc("auditSoftwareOnClient_getObjects", List{List{}, Map{{"clientId", "client1.example.org"}}}),
            Value(List{}));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
}  // namespace vozarerid::e2e
