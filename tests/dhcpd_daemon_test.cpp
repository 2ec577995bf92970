// Host writes through JSON-RPC keep the DHCP server's configuration file in step: on the
// configuration server itself, and on a depot server that the configuration server's hook reaches
// through the depot's message-bus channel. A write's answer says whether the file holds the host.
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kDhcpDepotId = "depot.example.org";
constexpr std::string_view kDhcpDepotKey = "fedcba9876543210fedcba9876543210";
constexpr std::string_view kDhcpSubnet =
    "subnet 10.0.0.0 netmask 255.0.0.0 {\n"
    "\tgroup {\n"
    "\t\tnext-server 10.0.0.1;\n"
    "\t}\n"
    "}\n";

class DhcpdDaemonTest : public vozarerid::e2e::DepotDaemonTest {
 protected:
  void SetUp() override {
    DepotDaemonTest::SetUp();
    if (IsSkipped()) return;
    // The daemons' fixed paths lie below this root; the test's own files (in the temporary
    // directory) and the process information stay reachable through it.
    root_ = dir_.path() / "root";
    fs::create_directories(root_);
    for (const char* shared : {"tmp", "proc", "sys", "dev"}) fs::create_directory_symlink(fs::path("/") / shared, root_ / shared);
    fixed_path_root_ = root_.string();
    kelm::testing::write_file(root_ / "etc/dhcp/dhcpd.conf", std::string(kDhcpSubnet));
    fs::create_directories(root_ / "var/lib/vozarerid");
  }

  // A settings file "dhcpd.conf" in `dir` that restarts nothing real.
  static void settings(const fs::path& dir, const std::string& more) {
    kelm::testing::write_file(dir / "dhcpd.conf", "config = {\n    \"enabled\": True,\n"
                                                  "    \"reloadConfigCommand\": [\"true\"],\n"
                                                  "    \"defaultClientParameters\": {},\n" +
                                                      more + "}\n");
  }

  Value rpc(const std::string& method, List params) {
    const Value answer = call(method, std::move(params));
    const Value* error = answer.as_map().find("error");
    EXPECT_TRUE(error == nullptr || error->is_null()) << kelm::types::json_encode(answer) << log();
    return answer;
  }

  // The answer, whether it carries an error or not.
  Value call(const std::string& method, List params) {
    const std::string body = kelm::types::json_encode(
        Value(Map{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}));
    const auto output = kelm::system::execute(
        {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-u", "adminuser:admin-secret",
         "-H", "Content-Type: application/json", "--data-binary", body,
         fmt::format("https://localhost:{}/rpc", port_)},
        kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
    EXPECT_EQ(output.exit_code, 0) << output.standard_error;
    return kelm::types::json_decode(output.standard_output);
  }

  // The error message of an answer; empty for a success.
  static std::string error_message(const Value& answer) {
    const Value* error = answer.as_map().find("error");
    if (error == nullptr || error->is_null()) return {};
    const Value* message = error->is_map() ? error->as_map().find("message") : nullptr;
    return message != nullptr && message->is_string() ? message->as_string() : kelm::types::json_encode(*error);
  }

  static Value client(const std::string& name, int number) {
    return Map{{"type", "KelmClient"},
               {"id", name + ".example.org"},
               {"hardwareAddress", fmt::format("00:11:22:33:{:02x}:{:02x}", number / 256, number % 256)},
               {"ipAddress", fmt::format("10.0.{}.{}", number / 200, number % 200 + 10)}};
  }

  // Polls `file` until `holds` says yes about its text.
  bool file_becomes(const fs::path& file, const std::function<bool(const std::string&)>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds(kelm::testing::read_file(file))) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static auto containing(std::string text) {
    return [text](const std::string& content) { return content.find(text) != std::string::npos; };
  }
  static auto lacking(std::string text) {
    return [text](const std::string& content) { return content.find(text) == std::string::npos; };
  }

  fs::path root_;
};

TEST_F(DhcpdDaemonTest, ClientWritesChangeTheLocalFile) {
  settings(dir_.path() / "backends", "");
  start_daemon({"--mysql-internal-url", mysql_url(), "--backend-config-dir", (dir_.path() / "backends").string()});
  ASSERT_TRUE(wait_for_workers());
  const fs::path conf = root_ / "etc/dhcp/dhcpd.conf";

  rpc("host_insertObject", {Map{{"type", "KelmClient"},
                                {"id", "pc1.example.org"},
                                {"hardwareAddress", "00:11:22:33:44:55"},
                                {"ipAddress", "10.0.0.5"}}});
  // Where the entry goes depends on the next server of the client's depot (this server, whose
  // address the set-up found): its lines are what the write gave.
  ASSERT_TRUE(file_becomes(conf, [](const std::string& text) {
    return containing("host pc1 {")(text) && containing("\tfixed-address 10.0.0.5;\n")(text) &&
           containing("\thardware ethernet 00:11:22:33:44:55;\n")(text);
  })) << kelm::testing::read_file(conf) << log();
  EXPECT_THAT(kelm::testing::read_file(root_ / "var/lib/vozarerid/.kelm-dhcpd-lock"),
              ::testing::HasSubstr(";config_update\n"));

  rpc("host_delete", {"pc1.example.org"});
  ASSERT_TRUE(file_becomes(conf, lacking("host pc1"))) << kelm::testing::read_file(conf) << log();
  EXPECT_EQ(kelm::testing::read_file(conf), kDhcpSubnet);
}

TEST_F(DhcpdDaemonTest, TheHookReachesTheClientsDepot) {
  settings(dir_.path() / "backends", "    \"dhcpdOnDepot\": True,\n");
  const fs::path depot_conf = dir_.path() / "depot-dhcpd.conf";
  kelm::testing::write_file(depot_conf, std::string(kDhcpSubnet));
  settings(dir_.path() / "depot-backends",
           "    \"dhcpdOnDepot\": True,\n    \"dhcpdConfigFile\": \"" + depot_conf.string() + "\",\n");
  start_daemon({"--mysql-internal-url", mysql_url(), "--backend-config-dir", (dir_.path() / "backends").string()});
  ASSERT_TRUE(wait_for_workers());
  DepotDaemon& depot = start_depot_daemon(std::string(kDhcpDepotId), std::string(kDhcpDepotKey), free_local_port(),
                                          {"--backend-config-dir", (dir_.path() / "depot-backends").string()});
  ASSERT_TRUE(wait_for_depot_log(
      depot, "Messagebus connection established, subscribing service:depot:" + std::string(kDhcpDepotId) + ":jsonrpc"))
      << log();

  // The client belongs to the depot before it gets its addresses.
  rpc("host_insertObject", {Map{{"type", "KelmConfigserver"}, {"id", "cs.example.org"}}});
  rpc("config_createUnicode", {"clientconfig.depot.id", "", List{}, List{"cs.example.org"}, true, false});
  rpc("host_insertObject", {Map{{"type", "KelmClient"}, {"id", "pc2.example.org"}}});
  rpc("configState_insertObject", {Map{{"type", "ConfigState"},
                                       {"configId", "clientconfig.depot.id"},
                                       {"objectId", "pc2.example.org"},
                                       {"values", List{std::string(kDhcpDepotId)}}}});
  rpc("host_updateObject", {Map{{"type", "KelmClient"},
                                {"id", "pc2.example.org"},
                                {"hardwareAddress", "00:11:22:33:44:66"},
                                {"ipAddress", "10.0.0.6"}}});
  ASSERT_TRUE(file_becomes(depot_conf, containing("host pc2 {")))
      << kelm::testing::read_file(depot_conf) << log() << depot_log(depot);
  EXPECT_THAT(log(), ::testing::HasSubstr("forwarding request to depot '" + std::string(kDhcpDepotId) + "'"));
  // The configuration server's own file stays as it was.
  EXPECT_EQ(kelm::testing::read_file(root_ / "etc/dhcp/dhcpd.conf"), kDhcpSubnet);
}

// Writers in several workers at once: each answer tells the truth about the file. A success means
// the declaration is in it; a failure names the client as not written, and it is not there.
TEST_F(DhcpdDaemonTest, ConcurrentWritersAreAnsweredAsTheFileIs) {
  settings(dir_.path() / "backends", "");
  set_workers(2);
  start_daemon({"--mysql-internal-url", mysql_url(), "--backend-config-dir", (dir_.path() / "backends").string()});
  ASSERT_TRUE(wait_for_workers());
  const fs::path conf = root_ / "etc/dhcp/dhcpd.conf";

  constexpr int kWriters = 4;
  constexpr int kWritesEach = 4;
  struct Write {
    std::string name;
    std::string error;
    double seconds = 0;
  };
  std::vector<Write> writes;
  std::mutex mutex;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWritesEach; ++i) {
        const int number = w * kWritesEach + i;
        const std::string name = fmt::format("pc{}", number);
        const auto start = std::chrono::steady_clock::now();
        const Value answer = call("host_insertObject", {client(name, number)});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::lock_guard lock(mutex);
        writes.push_back({name, error_message(answer), took.count()});
      }
    });
  }
  for (auto& writer : writers) writer.join();

  const std::string text = kelm::testing::read_file(conf);
  std::vector<double> seconds;
  for (const Write& write : writes) {
    SCOPED_TRACE(write.name);
    seconds.push_back(write.seconds);
    const bool in_file = text.find("host " + write.name + " {") != std::string::npos;
    if (write.error.empty()) {
      EXPECT_TRUE(in_file) << text;
    } else {
      EXPECT_THAT(write.error, ::testing::HasSubstr("Failed to update dhcpd configuration for client " + write.name +
                                                    ".example.org"));
      EXPECT_FALSE(in_file) << text;
    }
    // No writer waits for another's restart of the DHCP server long enough to give up.
    EXPECT_EQ(write.error, "");
  }
  std::sort(seconds.begin(), seconds.end());
  std::cout << "host writes: " << seconds.size() << ", median " << seconds[seconds.size() / 2] << " s, slowest "
            << seconds.back() << " s\n";
}

// A full disk under the DHCP server's configuration file: the write of a client fails and says so,
// and the file stays whole. The daemon runs in a mount namespace of its own, the file on a small
// file system that the test fills before the daemon starts.
TEST_F(DhcpdDaemonTest, AFullDiskFailsTheWriteAndKeepsTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system of the test's own needs a mount namespace (root)";
  const fs::path full = dir_.path() / "full";
  fs::create_directories(full);
  // One page exactly: any declaration more needs a page that the file system no longer has.
  const std::string padding = "# " + std::string(4096 - kDhcpSubnet.size() - 3, '-') + "\n";
  const std::string original = padding + std::string(kDhcpSubnet);
  ASSERT_EQ(original.size(), 4096u);
  kelm::testing::write_file(dir_.path() / "original.conf", original);
  settings(dir_.path() / "backends", "    \"dhcpdConfigFile\": \"" + (full / "dhcpd.conf").string() + "\",\n");

  kelm::system::ProcessOptions options;
  options.args = {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                  "mount -t tmpfs -o size=64k tmpfs \"$0\" && cp \"$1\" \"$0/dhcpd.conf\" && "
                  "{ dd if=/dev/zero of=\"$0/filler\" bs=4096 2>/dev/null || true; } && shift && exec \"$@\"",
                  full.string(), (dir_.path() / "original.conf").string(), binary_.string()};
  for (const std::string& arg : daemon_args({"--mysql-internal-url", mysql_url(), "--backend-config-dir",
                                             (dir_.path() / "backends").string()})) {
    options.args.push_back(arg);
  }
  options.env = environment();
  options.stdin_mode = kelm::system::Stdio::null;
  options.stdout_mode = kelm::system::Stdio::null;
  options.stderr_mode = kelm::system::Stdio::pipe;
  launch(std::move(options));
  ASSERT_TRUE(wait_for_workers());
  // The daemon's view of its file system.
  const fs::path seen = fs::path("/proc") / std::to_string(daemon_->pid()) / "root" / full.relative_path();

  const Value answer = call("host_insertObject", {client("pc1", 1)});
  EXPECT_THAT(error_message(answer),
              ::testing::AllOf(::testing::HasSubstr("Failed to update dhcpd configuration for client pc1.example.org"),
                               ::testing::HasSubstr("No space left on device")))
      << kelm::types::json_encode(answer) << log();
  EXPECT_EQ(kelm::testing::read_file(seen / "dhcpd.conf"), original);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(seen)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre("dhcpd.conf", "filler"));

  // With room again, the client's next write puts it in.
  fs::remove(seen / "filler");
  rpc("host_updateObject", {client("pc1", 1)});
  EXPECT_THAT(kelm::testing::read_file(seen / "dhcpd.conf"), ::testing::HasSubstr("host pc1 {"));
}

}  // namespace
