// The general server methods, the server command store, the client report, depot selection and
// transfer slots on a running daemon: an administrator reads the system configuration and the
// options and moves both workers into maintenance and back; a client agent takes and gives back a
// transfer slot for its own host only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/testing/temp_dir.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::HasSubstr;

class GeneralMethodsDaemonTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    if (IsSkipped()) return;
    // The daemon's fixed paths below a root of the test's own (server command files, backups).
    root_ = dir_.path() / "root";
    fs::create_directories(root_ / "var/lib/vozarerid");
    fs::create_directories(root_ / "var/lib/kelm");
    fs::create_directories(root_ / "etc/kelm");
    for (const char* shared : {"tmp", "proc", "sys", "dev"}) fs::create_directory_symlink(fs::path("/") / shared, root_ / shared);
    fixed_path_root_ = root_.string();
  }
  // JSON-RPC through curl as `user` ("name:secret"); the whole answer.
  Value rpc(const std::string& user, const std::string& method, List params) {
    const std::string body = kelm::types::json_encode(
        Value(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}));
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", user, "-H",
         "Content-Type: application/json", "--data-binary", body, fmt::format("https://localhost:{}/rpc", port_)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
    EXPECT_EQ(output.exit_code, 0) << output.standard_error;
    return kelm::types::json_decode(output.standard_output);
  }
  // The result of a call that must succeed.
  Value result(const std::string& user, const std::string& method, List params = {}) {
    const Value answer = rpc(user, method, std::move(params));
    const Value* error = answer.as_map().find("error");
    EXPECT_TRUE(error == nullptr || error->is_null()) << method << ": " << kelm::types::json_encode(answer) << log();
    const Value* value = answer.as_map().find("result");
    return value == nullptr ? Value() : *value;
  }
  Value admin(const std::string& method, List params = {}) {
    return result("adminuser:admin-secret", method, std::move(params));
  }
  std::string client() const { return "client1.example.org:" + std::string(kClientKey); }

  fs::path root_;
};

TEST_F(GeneralMethodsDaemonTest, AdministratorServiceMethods) {
  set_workers(2);
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  EXPECT_EQ(kelm::types::json_encode(admin("backend_getSystemConfiguration")),
            R"({"log":{"size_limit":5.0,"keep_rotated":1,"types":["bootimage","clientconnect","instlog","vozarerid","userlogin","winpe"]}})");
  const Value options = admin("service_getConfig");
  ASSERT_TRUE(options.is_map()) << kelm::types::json_encode(options);
  EXPECT_EQ(options.as_map().at("workers"), Value(2));
  EXPECT_EQ(admin("accessControl_userIsAdmin"), Value(true));
  EXPECT_TRUE(admin("getDomain").is_string());
  EXPECT_TRUE(admin("sleep", {0}).is_null());
  EXPECT_EQ(admin("SSHCommand_getObjects"), Value(List{}));
  // The test database has no inventory tables: a depot without clients needs none.
  EXPECT_EQ(admin("reporting_getClients", {Value(List{"unknown.example.org"})}), Value(List{}));
  EXPECT_THAT(admin("getDepotSelectionAlgorithm").as_string(), HasSubstr("def selectDepot("));
  EXPECT_TRUE(admin("changeWANConfig", {false, List{}}).is_null());

  // The backup itself, returned as data.
  const Value backup = admin("service_createBackup", {false, false, false, Value(), "data"});
  ASSERT_TRUE(backup.is_map()) << kelm::types::json_encode(backup);
  EXPECT_TRUE(backup.as_map().contains("meta"));
  // Restored by a worker into the database beside the live one, whose tables then take the live
  // ones' place.
  const Value hosts = admin("host_getIdents");
  ASSERT_TRUE(hosts.is_list()) << kelm::types::json_encode(hosts);
  EXPECT_TRUE(admin("service_restoreBackup", {backup}).is_null());
  EXPECT_EQ(admin("host_getIdents"), hosts);

  // Both workers take the maintenance state before the call answers; the loopback address keeps
  // access, so the administrator sets the normal state again.
  const Value maintenance = admin(
      "service_setAppState",
      {Map{{"type", "maintenance"}, {"address_exceptions", List{"127.0.0.1/32", "::1/128"}}, {"retry_after", 5}}, 60});
  ASSERT_TRUE(maintenance.is_map()) << kelm::types::json_encode(maintenance);
  EXPECT_EQ(maintenance.as_map().at("type"), Value("maintenance"));
  EXPECT_EQ(maintenance.as_map().at("accomplished"), Value(true));
  const Value normal = admin("service_setAppState", {Map{{"type", "normal"}}, 60});
  ASSERT_TRUE(normal.is_map()) << kelm::types::json_encode(normal);
  EXPECT_EQ(normal.as_map().at("type"), Value("normal"));
  EXPECT_EQ(normal.as_map().at("accomplished"), Value(true));

  // Not for other callers.
  EXPECT_THAT(kelm::types::json_encode(rpc(client(), "service_getConfig", {})), HasSubstr("No permission for method 'service_getConfig'"));
}

TEST_F(GeneralMethodsDaemonTest, AClientTakesAndGivesBackATransferSlot) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  const Value slot = result(client(), "depot_acquireTransferSlot", {"cs.example.org", "client1.example.org"});
  ASSERT_TRUE(slot.is_map()) << kelm::types::json_encode(slot);
  EXPECT_EQ(slot.as_map().at("depot_id"), Value("cs.example.org"));
  EXPECT_EQ(slot.as_map().at("host_id"), Value("client1.example.org"));
  EXPECT_TRUE(slot.as_map().at("retry_after").is_null());
  const Value listed = admin("depot_listTransferSlot", {"cs.example.org"});
  ASSERT_EQ(listed.as_list().size(), 1u);
  EXPECT_EQ(listed.as_list()[0].as_map().at("slot_id"), slot.as_map().at("slot_id"));

  EXPECT_THAT(kelm::types::json_encode(
                  rpc(client(), "depot_acquireTransferSlot", {"cs.example.org", "client2.example.org"})),
              HasSubstr("Access denied"));
  EXPECT_TRUE(result(client(), "depot_releaseTransferSlot",
                     {"cs.example.org", "client1.example.org", slot.as_map().at("slot_id")})
                  .is_null());
  EXPECT_EQ(admin("depot_listTransferSlot", {"cs.example.org"}), Value(List{}));
}

}  // namespace
}  // namespace vozarerid::e2e
