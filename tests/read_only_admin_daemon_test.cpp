// Read-only administrators over JSON-RPC on a running daemon: every method that changes state is
// refused with a permission error, whichever family it belongs to (objects, the older API, the
// extended methods, host control, server commands); reads still answer; the same calls of an
// administrator outside the read-only group are not refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kReadOnly = "readonlyuser:readonly-secret";
constexpr const char* kAdmin = "adminuser:admin-secret";

class ReadOnlyAdminDaemonTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    if (IsSkipped()) return;
    // The read-only group is named by the global configuration, read at the daemon's start.
    std::ofstream(dir_.path() / "kelm.conf", std::ios::app) << "\n[groups]\nreadonly = \"kelmreadonly\"\n";
    (void)backend_->registry().call(backend::acl::CallContext::internal(), "user_insertObject",
                                    {Value(Map{{"type", "User"},
                                               {"id", "readonlyuser"},
                                               {"passwordHash", kelm::testing::light_password_hash("readonly-secret")},
                                               {"groups", List{"kelmadmin", "kelmreadonly"}}})});
    (void)backend_->registry().call(backend::acl::CallContext::internal(), "host_createKelmClient", {},
                                    {{"id", "client2.example.org"}});
    start_daemon();
    ASSERT_TRUE(wait_for_workers());
  }

  // The answer of one JSON-RPC call through curl as `user` ("name:secret").
  Map rpc(const std::string& user, const std::string& method, const List& params) {
    const std::string body =
        kelm::types::json_encode(Value(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}));
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", user, "-H",
         "Content-Type: application/json", "--data-binary", body, fmt::format("https://localhost:{}/rpc", port_)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
    EXPECT_EQ(output.exit_code, 0) << output.standard_error;
    return kelm::types::json_decode(output.standard_output).as_map();
  }

  static std::string error_text(const Map& answer) {
    const Value* error = answer.find("error");
    return error == nullptr || error->is_null() ? std::string() : kelm::types::json_encode(*error);
  }

  std::vector<std::string> host_ids() {
    const Map answer = rpc(kAdmin, "host_getIdents", List{"str"});
    std::vector<std::string> ids;
    for (const Value& id : answer.find("result")->as_list()) ids.push_back(id.as_string());
    return ids;
  }
};

TEST_F(ReadOnlyAdminDaemonTest, ChangesAreRefusedReadsAnswer) {
  const Map new_host{{"type", "KelmClient"}, {"id", "intruder.example.org"}};
  const Map config{{"type", "UnicodeConfig"}, {"id", "readonly.test"}, {"defaultValues", List{"x"}}};
  const Map state{{"type", "ConfigState"},
                  {"configId", "readonly.test"},
                  {"objectId", "client2.example.org"},
                  {"values", List{"y"}}};
  const struct {
    const char* method;
    List params;
    // Also called by the administrator outside the read-only group (not for changes of the
    // machine's own accounts).
    bool admin_too = true;
  } writes[] = {
      {"host_createObjects", List{List{Value(new_host)}}},
      {"host_delete", List{"client2.example.org"}},
      {"config_createObjects", List{List{Value(config)}}},
      {"configState_updateObjects", List{List{Value(state)}}},
      {"group_createHostGroup", List{"readonly-group"}},
      {"deleteClient", List{"client2.example.org"}},
      {"setProductActionRequest", List{"someproduct", "client2.example.org", "setup"}},
      {"setProductActionRequestWithDependencies", List{"someproduct", "client2.example.org", "setup"}},
      {"hostControl_showPopup", List{"hello", List{"client2.example.org"}}},
      {"hostControlSafe_reboot", List{List{"client2.example.org"}}},
      {"service_setAppState", List{Map{{"type", "normal"}}}},
      {"user_setCredentials", List{"wexfold", "new-depot-secret"}, false},
      {"host_getTLSCertificate", List{"client1.example.org"}},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.method);
    const std::string error = error_text(rpc(kReadOnly, c.method, c.params));
    EXPECT_THAT(error, HasSubstr("PermissionError"));
    EXPECT_THAT(error, HasSubstr(fmt::format("No permission for method '{}': read-only user 'readonlyuser'", c.method)));
  }
  EXPECT_THAT(host_ids(), ::testing::UnorderedElementsAre("cs.example.org", "client1.example.org", "client2.example.org"));

  const struct {
    const char* method;
    List params;
  } reads[] = {
      {"host_getObjects", List{List{}, Map{{"id", "client2.example.org"}}}},
      {"getClientIds_list", List{}},
      {"configState_getValues", List{List{}, List{"client2.example.org"}}},
      {"accessControl_userIsReadOnlyUser", List{}},
      {"backend_getInterface", List{}},
      {"service_healthCheck", List{}},
      // Older names of reading methods read alike.
      {"authenticated", List{}},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(error_text(rpc(kReadOnly, c.method, c.params)), "");
  }

  // The administrator outside the read-only group: none of the changes is refused (some fail for
  // want of products or reachable clients, which is not what this test is about).
  for (const auto& c : writes) {
    if (!c.admin_too) continue;
    SCOPED_TRACE(c.method);
    EXPECT_THAT(error_text(rpc(kAdmin, c.method, c.params)), Not(HasSubstr("PermissionError")));
  }
  EXPECT_THAT(host_ids(), ::testing::UnorderedElementsAre("cs.example.org", "client1.example.org", "intruder.example.org"));
}

}  // namespace
}  // namespace vozarerid::e2e
