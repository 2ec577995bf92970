// Host control and client logs on running daemons: wake-on-LAN packets sent by the depot that is
// responsible for the client, and a client agent writing its own log files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "common/system/unique_fd.hpp"
#include "common/testing/temp_dir.hpp"
#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using ::testing::HasSubstr;

constexpr std::string_view kWakeDepotId = "depot.example.org";
// Also serves as the host key of the second client in the log test, where just any valid key is
// needed.
constexpr std::string_view kWakeDepotKey = "fedcba9876543210fedcba9876543210";

// A UDP socket on 127.0.0.1 that takes the packets.
class UdpListener {
 public:
  // The address is left with port 0, so the kernel picks a free port on `bind`, and `getsockname`
  // reads it back. Tests running side by side then cannot collide on a fixed number.
  UdpListener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fatal assertion cannot be used in a constructor, so a failed `bind` is only recorded and
    // the test goes on.
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }
  // Waits at most `wait_ms` milliseconds for one packet. A timeout and a failed call both give
  // nullopt, whereas an empty packet gives an empty string.
  std::optional<std::string> receive(int wait_ms) const {
    pollfd entry{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, wait_ms) != 1) return std::nullopt;
    // One `recv` takes one whole datagram and cuts off what does not fit. A wake-on-LAN packet has
    // 102 bytes, far below this size.
    char buffer[2048];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
    if (n < 0) return std::nullopt;
    // Built with the length, since the packet may hold zero bytes, and the address used in the
    // test begins with one.
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  kelm::system::UniqueFd fd_;
  int port_ = 0;
};

// JSON-RPC through curl as `user`; the answer.
Value call_rpc(const fs::path& ca, int port, const std::string& user, const std::string& method, List params) {
  const std::string body = kelm::types::json_encode(
      Value(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}));
  const auto output = kelm::system::execute(
      {"curl", "-sS", "--cacert", ca.string(), "-u", user, "-H", "Content-Type: application/json", "--data-binary",
       body, fmt::format("https://localhost:{}/rpc", port)},
      kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
  // Covers the transport only: curl without `--fail` exits with 0 for HTTP error answers too, so a
  // refused call still reaches the caller as decoded JSON.
  EXPECT_EQ(output.exit_code, 0) << output.standard_error;
  return kelm::types::json_decode(output.standard_output);
}

class HostControlDaemonTest : public DepotDaemonTest {
 protected:
  void SetUp() override {
    DepotDaemonTest::SetUp();
    if (IsSkipped()) return;
    root_ = dir_.path() / "root";
    fs::create_directories(root_);
    // Under the new root these four names lead to the real directories of the system, so paths
    // through them keep working. Everything else below `root_` belongs to the test.
    for (const char* shared : {"tmp", "proc", "sys", "dev"}) fs::create_directory_symlink(fs::path("/") / shared, root_ / shared);
    // Has to be set before a test starts its daemon. The log test then finds the daemon's files
    // under `root_` instead of the real `/var/log`.
    fixed_path_root_ = root_.string();
    fs::create_directories(root_ / "var/lib/vozarerid");
  }
  Value rpc(const std::string& user, const std::string& method, List params) {
    return call_rpc(dir_.path() / "ssl" / "ca-cert.pem", port_, user, method, std::move(params));
  }
  // An absent `error` and a null one both count as success. The whole answer is returned, so
  // callers pick `result` themselves.
  Value admin_rpc(const std::string& method, List params) {
    const Value answer = rpc("adminuser:admin-secret", method, std::move(params));
    const Value* error = answer.as_map().find("error");
    EXPECT_TRUE(error == nullptr || error->is_null()) << kelm::types::json_encode(answer) << log();
    return answer;
  }

  fs::path root_;
};

TEST_F(HostControlDaemonTest, TheResponsibleDepotSendsTheWakeOnLanPacket) {
  UdpListener listener;
  kelm::testing::write_file(
      dir_.path() / "backends/hostcontrol.conf",
      fmt::format("config = {{\n    \"broadcastAddresses\": {{\"0.0.0.0/0\": {{\"127.0.0.1\": [{}]}}}},\n}}\n",
                  listener.port()));
  start_daemon({"--mysql-internal-url", mysql_url(), "--backend-config-dir", (dir_.path() / "backends").string()});
  ASSERT_TRUE(wait_for_workers());
  DepotDaemon& depot = start_depot_daemon(std::string(kWakeDepotId), std::string(kWakeDepotKey), free_local_port());
  // The depot must listen on its own channel before the wake-up is requested, otherwise nobody
  // might be there to take the call.
  ASSERT_TRUE(wait_for_depot_log(
      depot, "Messagebus connection established, subscribing service:depot:" + std::string(kWakeDepotId) + ":jsonrpc"))
      << log();
  admin_rpc("host_insertObject", {Map{{"type", "KelmConfigserver"}, {"id", "cs.example.org"}}});
  // The default value names the config server. The config has to exist before the state below can
  // refer to it.
  admin_rpc("config_createUnicode", {"clientconfig.depot.id", "", List{}, List{"cs.example.org"}, true, false});
  admin_rpc("host_insertObject",
            {Map{{"type", "KelmClient"}, {"id", "pc1.example.org"}, {"hardwareAddress", "00:11:22:33:44:55"}}});
  // Overrides the default for this one client. It is what makes the depot, and not the config
  // server, responsible for `pc1.example.org`.
  admin_rpc("configState_insertObject", {Map{{"type", "ConfigState"},
                                             {"configId", "clientconfig.depot.id"},
                                             {"objectId", "pc1.example.org"},
                                             {"values", List{std::string(kWakeDepotId)}}}});

  const Value answer = admin_rpc("hostControl_start", {Value(List{"pc1.example.org"})});
  EXPECT_EQ(kelm::types::json_encode(answer.as_map().at("result")), R"({"pc1.example.org":{"result":"sent","error":null}})");
  // A wake-on-LAN packet is six bytes 0xff followed by the hardware address 16 times, 6 + 16 * 6 =
  // 102 bytes. The length 6 is given to the string because the literal starts with a zero byte and
  // would otherwise end up empty.
  std::string expected(6, '\xff');
  for (int i = 0; i < 16; ++i) expected += std::string("\x00\x11\x22\x33\x44\x55", 6);
  EXPECT_EQ(listener.receive(60000), expected) << log() << depot_log(depot);
  // The packet alone does not tell who sent it, so the log of the config server has to name the
  // depot.
  EXPECT_THAT(log(), HasSubstr("sending WOL broadcast via depot '" + std::string(kWakeDepotId) + "'"));
}

TEST_F(HostControlDaemonTest, AClientWritesItsOwnLogUnderTheDefaultAcl) {
  (void)backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "host_createKelmClient", {},
                                  {{"id", "client2.example.org"}, {"kelmHostKey", std::string(kWakeDepotKey)}});
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  // A client logs in with its host id as the user and its host key as the password.
  const std::string client = "client1.example.org:" + std::string(kClientKey);
  const Value own = rpc(client, "log_write", {"instlog", "installed\n", "client1.example.org"});
  // Stricter than `admin_rpc`: the answer may not have an `error` member at all.
  EXPECT_EQ(own.as_map().find("error"), nullptr) << kelm::types::json_encode(own) << log();
  EXPECT_EQ(kelm::testing::read_file(root_ / "var/log/kelm/instlog/client1.example.org.log"), "installed\n");

  // Same login and method, only the client named is another one. That client exists, so the
  // refusal is about permission and not about an unknown host.
  const Value other = rpc(client, "log_write", {"instlog", "forged\n", "client2.example.org"});
  EXPECT_THAT(kelm::types::json_encode(other), HasSubstr("No permission for method 'log_write'"));
  // The refusal must come before anything is written, so not even an empty file may be left.
  EXPECT_FALSE(fs::exists(root_ / "var/log/kelm/instlog/client2.example.org.log"));

  const Value read = admin_rpc("log_read", {"instlog", "client1.example.org"});
  EXPECT_EQ(read.as_map().at("result"), Value("installed\n"));
}

}  // namespace
}  // namespace vozarerid::e2e
