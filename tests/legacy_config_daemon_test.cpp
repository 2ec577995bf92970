// The older API's host and configuration methods over /rpc of a running daemon: a call sequence
// of an older client, the deprecated-call statistics it leaves, and `exit` through a depot server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "common/types/json.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using ::testing::HasSubstr;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using namespace std::chrono_literals;

constexpr std::string_view kDepotId = "depot.example.org";
constexpr std::string_view kDepotKey = "fedcba9876543210fedcba9876543210";

// The JSON text of the answer's result, or "error <error object>"; with a cookie jar, the session
// cookie is kept, and `user` may be empty to call with the cookie alone.
std::string rpc_call(const fs::path& dir, int port, const std::string& user, const std::string& jar,
                     const std::string& method, const List& params) {
  const fs::path body = dir / "rpc-body";
  std::ofstream(body, std::ios::binary | std::ios::trunc)
      << kelm::types::json_encode(Value(Map{{"id", 1}, {"method", method}, {"params", params}}));
  std::vector<std::string> args{"curl", "-sS", "--cacert", (dir / "ssl" / "ca-cert.pem").string()};
  if (!user.empty()) args.insert(args.end(), {"-u", user});
  if (!jar.empty()) args.insert(args.end(), {"-c", (dir / jar).string(), "-b", (dir / jar).string()});
  args.insert(args.end(), {"--data-binary", "@" + body.string(), fmt::format("https://localhost:{}/rpc", port)});
  const std::string answer =
      kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60)).standard_output;
  Value decoded;
  try {
    decoded = kelm::types::json_decode(answer);
  } catch (const std::exception&) {
    return "answer " + answer;
  }
  if (!decoded.is_map()) return "answer " + answer;
  const Value* error = decoded.as_map().find("error");
  if (error != nullptr && !error->is_null()) return "error " + kelm::types::json_encode(*error);
  return kelm::types::json_encode(decoded.as_map().at("result"));
}

class LegacyConfigDaemonTest : public DaemonLoginTest {
 protected:
  std::string rpc(const std::string& method, const List& params = {}) {
    return rpc_call(dir_.path(), port_, "adminuser:admin-secret", "", method, params);
  }
  // Polls Redis for the count of a deprecated method's calls (written after the answer).
  bool wait_for_count(const std::string& method, const std::string& count) {
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string value = redis({"GET", prefix_ + ":stats:rpcs:deprecated:" + method + ":count"});
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
      if (value == count) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(LegacyConfigDaemonTest, OlderClientCallSequence) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());

  EXPECT_EQ(rpc("createClient", {"legacy", "example.org", "first"}), R"("legacy.example.org")") << log();
  EXPECT_EQ(rpc("setHostDescription", {"legacy.example.org", "second"}), "null") << log();
  EXPECT_EQ(rpc("setMacAddress", {"legacy.example.org", "AA-BB-CC-00-11-22"}), "null") << log();
  const std::string host = rpc("getHost_hash", {"legacy.example.org"});
  EXPECT_THAT(host, HasSubstr(R"("hostId":"legacy.example.org")")) << host;
  EXPECT_THAT(host, HasSubstr(R"("description":"second")")) << host;
  EXPECT_THAT(host, HasSubstr(R"("hardwareAddress":"aa:bb:cc:00:11:22")")) << host;
  EXPECT_THAT(host, ::testing::ContainsRegex(R"("created":"[0-9]{14}")")) << host;
  EXPECT_EQ(rpc("setGeneralConfigValue", {"legacy.flag", "yes"}), "null") << log();
  EXPECT_THAT(rpc("getGeneralConfig_hash"), HasSubstr(R"("legacy.flag":"True")"));
  EXPECT_THAT(rpc("getGeneralConfig_hash", {"legacy.example.org"}), HasSubstr(R"("legacy.flag":"True")"));
  // A client without hardware address cannot be woken; the per-host map says so.
  EXPECT_EQ(rpc("createClient", {"nomac", "example.org"}), R"("nomac.example.org")");
  EXPECT_THAT(rpc("powerOnHost", {"nomac.example.org"}), HasSubstr(R"({"nomac.example.org":{"result":null,"error":")"));
  // The one method of these that is not deprecated is answered like any other.
  EXPECT_THAT(rpc("getProduct_hash", {"none"}), HasSubstr("No product with id 'none' found"));

  for (const char* method : {"createClient", "getGeneralConfig_hash"}) {
    EXPECT_TRUE(wait_for_count(method, "2")) << method;
  }
  for (const char* method : {"setHostDescription", "setMacAddress", "getHost_hash", "setGeneralConfigValue", "powerOnHost"}) {
    EXPECT_TRUE(wait_for_count(method, "1")) << method;
  }
  EXPECT_EQ(redis({"EXISTS", prefix_ + ":stats:rpcs:deprecated:getProduct_hash:count"}), "0\n");

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// Without the deprecated methods the interface leaves them out and a call of one is an unknown
// method; the legacy methods that are not deprecated stay.
TEST_F(LegacyConfigDaemonTest, DeprecatedMethodsHiddenWhenNotProvided) {
  start_daemon({"--mysql-internal-url", mysql_url(), "--provide-deprecated-methods", "false"});
  ASSERT_TRUE(wait_for_workers());

  const Value interface = kelm::types::json_decode(rpc("backend_getInterface"));
  ASSERT_TRUE(interface.is_list()) << log();
  std::set<std::string> names;
  for (const Value& method : interface.as_list()) names.insert(method.as_map().at("name").as_string());
  for (const char* hidden : {"getHost_hash", "createClient", "getGeneralConfig_hash", "setMacAddress"}) {
    EXPECT_FALSE(names.contains(hidden)) << hidden;
    EXPECT_THAT(rpc(hidden, {"legacy.example.org"}), HasSubstr(fmt::format("Invalid method '{}'", hidden))) << hidden;
  }
  EXPECT_TRUE(names.contains("host_getObjects"));
  EXPECT_TRUE(names.contains("getProduct_hash"));
  EXPECT_THAT(rpc("getProduct_hash", {"none"}), HasSubstr("No product with id 'none' found"));
  EXPECT_EQ(redis({"EXISTS", prefix_ + ":stats:rpcs:deprecated:getHost_hash:count"}), "0\n");

  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

class LegacyExitDepotTest : public DepotDaemonTest {};

TEST_F(LegacyExitDepotTest, ExitThroughADepotLeavesTheCallersDepotSessionAlive) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  DepotDaemon& depot = start_depot_daemon(std::string(kDepotId), std::string(kDepotKey), free_local_port());
  ASSERT_TRUE(wait_for_depot_log(
      depot, "Messagebus connection established, subscribing service:depot:" + std::string(kDepotId) + ":jsonrpc"))
      << log();

  const std::string admin = "adminuser:admin-secret";
  EXPECT_EQ(rpc_call(dir_.path(), depot.port, admin, "depot.cookies", "accessControl_authenticated", {}), "true");
  EXPECT_EQ(rpc_call(dir_.path(), depot.port, "", "depot.cookies", "accessControl_authenticated", {}), "true");
  EXPECT_EQ(rpc_call(dir_.path(), depot.port, "", "depot.cookies", "exit", {}), "null") << log();
  // The depot's session of the caller remains; the next forwarded call opens a new one upstream.
  EXPECT_EQ(rpc_call(dir_.path(), depot.port, "", "depot.cookies", "accessControl_authenticated", {}), "true");
  EXPECT_THAT(rpc_call(dir_.path(), depot.port, "", "depot.cookies", "getServerIds_list", {}), HasSubstr("["));

  // On the configuration server itself, `exit` ends the caller's session.
  EXPECT_EQ(rpc_call(dir_.path(), port_, admin, "config.cookies", "accessControl_authenticated", {}), "true");
  EXPECT_EQ(rpc_call(dir_.path(), port_, "", "config.cookies", "exit", {}), "null");
  EXPECT_THAT(rpc_call(dir_.path(), port_, "", "config.cookies", "accessControl_authenticated", {}), ::testing::Not("true"));
}

}  // namespace
}  // namespace vozarerid::e2e
