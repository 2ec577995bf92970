// The older library's remote JSON-RPC backend against a running daemon with a throwaway CA: the
// login with and without certificate verification, calls through the operations made from the
// daemon's interface, and a dispatcher that sends the host methods to it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "common/types/json.hpp"
#include "legacy/backend/remote/dispatcher.hpp"
#include "legacy/backend/remote/jsonrpc_backend.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::legacy::backend::BackendDispatcher;
using kelm::legacy::backend::JSONRPCBackend;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
namespace exceptions = kelm::exceptions;

class LegacyRemoteBackendTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    if (IsSkipped()) return;
    start_daemon({"--mysql-internal-url", mysql_url()});
    ASSERT_TRUE(wait_for_workers());
  }
  std::string url() const { return fmt::format("https://localhost:{}", port_); }
  std::string ca_file() const { return (dir_.path() / "ssl" / "ca-cert.pem").string(); }
  Map admin(Map more = {}) const {
    Map options{{"username", "adminuser"}, {"password", "admin-secret"}, {"proxyUrl", ""}};
    for (auto& [key, value] : more) options.insert_or_assign(key, std::move(value));
    return options;
  }
  // The ids of the daemon's clients, read over JSON-RPC by curl.
  std::string client_ids() {
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", ca_file(), "-u", "adminuser:admin-secret", "-H", "Content-Type: application/json",
         "--data-binary", R"({"jsonrpc":"2.0","id":1,"method":"host_getIdents","params":["str",{"type":"KelmClient"}]})",
         url() + "/rpc"},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(120));
    const Value answer = kelm::types::json_decode(output.standard_output);
    return kelm::types::json_encode(answer.as_map().at("result"));
  }
};

TEST_F(LegacyRemoteBackendTest, LogsInWithAndWithoutVerificationAndCallsTheDaemonsMethods) {
  const struct {
    const char* what;
    Map options;
  } logins[] = {
      {"strict check against the CA file", admin(Map{{"caCertFile", ca_file()}})},
      {"verify flags", admin(Map{{"verify", "accept_all"}})},
      {"verifyServerCert false", admin(Map{{"verify_server_cert", false}})},
  };
  for (const auto& login : logins) {
    SCOPED_TRACE(login.what);
    JSONRPCBackend backend(Value(url()), login.options);
    EXPECT_EQ(backend.hostname(), "localhost");
    ASSERT_NE(backend.find_operation("host_getObjects"), nullptr);
    const auto hosts = backend.call("host_getObjects", {}, Map{{"id", "client1.example.org"}}).objects();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]->get("id"), Value("client1.example.org"));
    EXPECT_EQ(hosts[0]->getType(), "KelmClient");
    // The interface comes from the login, and a method the daemon lacks fails before sending.
    EXPECT_FALSE(kelm::objects::to_value(backend.call("backend_getInterface")).as_list().empty());
    EXPECT_THROW(backend.call("no_such_method"), exceptions::BackendMissingDataError);
    backend.backend_exit();
  }
}

TEST_F(LegacyRemoteBackendTest, RefusesAServerTheTrustStoreDoesNotKnowAndAWrongPassword) {
  EXPECT_THROW(JSONRPCBackend(Value(url()), admin()), exceptions::KelmServiceVerificationError);
  const std::string error = kelm::testing::error_of<exceptions::KelmServiceAuthenticationError>([&] {
    JSONRPCBackend(Value(url()), Map{{"username", "adminuser"}, {"password", "wrong"}, {"caCertFile", ca_file()}});
  });
  EXPECT_NE(error.find("401"), std::string::npos) << error;
  EXPECT_NE(error.find("Unauthorized"), std::string::npos) << error;
}

TEST_F(LegacyRemoteBackendTest, ADispatcherSendsTheHostMethodsToTheDaemon) {
  const std::string conf = (dir_.path() / "legacy-backends").string();
  kelm::testing::write_file(
      conf + "/jsonrpc.conf",
      fmt::format("# the configuration server\nmodule = 'JSONRPC'\nconfig = {{\n  'address': '{}',\n"
                  "  'username': 'adminuser',\n  'password': 'admin-secret',\n  'caCertFile': '{}',\n}}\n",
                  url(), ca_file()));
  BackendDispatcher dispatcher(
      Map{{"dispatchConfig", List{Value(List{Value("host_.*"), Value(List{"jsonrpc"})})}}, {"backendConfigDir", conf}});
  EXPECT_EQ(dispatcher.routes_of("host_getObjects"), std::vector<std::string>{"jsonrpc"});
  EXPECT_TRUE(dispatcher.routes_of("product_getObjects").empty());
  dispatcher.call("host_createKelmClient", {Value("client2.example.org")});
  EXPECT_EQ(client_ids(), R"(["client1.example.org","client2.example.org"])");
  const auto hosts = dispatcher.call("host_getObjects", {List{"id"}}, Map{{"type", "KelmClient"}}).objects();
  EXPECT_EQ(hosts.size(), 2u);
  dispatcher.backend_exit();
}

}  // namespace
}  // namespace vozarerid::e2e
