// The fixed-path root that the local run lays out (scripts/local-layout) serves a daemon whole on
// its first start: an inventory of the classes a client agent reports is stored and read back by
// the reports, every hardware class and value has its text, the depot share answers WebDAV, the
// daemon's state directory is there, and the node's network statistics are found below the root.
#include <fstream>

#include "tests/daemon_fixture.hpp"

namespace vozarerid::e2e {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using namespace std::chrono_literals;

TEST_F(DaemonLoginTest, TheLocalLayoutServesAFirstStart) {
  const fs::path root = dir_.path() / "var";
  const auto laid_out = kelm::system::execute({env_or_empty("VOZARERID_SOURCE_DIR") + "/scripts/local-layout", root.string()},
                                              kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
  ASSERT_EQ(laid_out.exit_code, 0) << laid_out.standard_error;
  // The local run skips the set-up step that makes directories: the layout makes the daemon's.
  EXPECT_TRUE(fs::is_directory(root / "var" / "lib" / "vozarerid"));
  // The test's own files (the daemon's configuration, certificates) lie in the temporary directory.
  for (const char* shared : {"tmp", "dev"}) fs::create_directory_symlink(fs::path("/") / shared, root / shared);
  fixed_path_root_ = root.string();
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());

  const auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> command = {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(),
                                        "-u", "adminuser:admin-secret"};
    command.insert(command.end(), args.begin(), args.end());
    return kelm::system::execute(command, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60)).standard_output;
  };
  const fs::path body = dir_.path() / "request.json";
  const List findings{
      Map{{"hostId", "client1.example.org"}, {"hardwareClass", "PCI_DEVICE"}, {"vendorId", "8086"}, {"name", "net"},
          {"busId", "00:1f.6"}},
      Map{{"hostId", "client1.example.org"}, {"hardwareClass", "COMPUTER_SYSTEM"}, {"vendor", "ACME"}, {"model", "X1"}}};
  std::ofstream(body, std::ios::binary) << kelm::types::json_encode(
      Value(Map{{"id", 1}, {"method", "auditHardwareOnHost_createObjects"}, {"params", List{Value(findings)}}}));
  const std::string written = curl({"-H", "Content-Type: application/json", "--data-binary", "@" + body.string(),
                                    fmt::format("https://localhost:{}/rpc", port_)});
  EXPECT_TRUE(kelm::types::json_decode(written).as_map().at("error").is_null()) << written << "\n" << log();
  // The reports read values of their own choice from the inventory tables.
  for (const char* method : {"reporting_getClients", "host_getClients"}) {
    std::ofstream(body, std::ios::binary | std::ios::trunc)
        << kelm::types::json_encode(Value(Map{{"id", 1}, {"method", method}, {"params", List{}}}));
    const std::string read = curl({"-H", "Content-Type: application/json", "--data-binary", "@" + body.string(),
                                   fmt::format("https://localhost:{}/rpc", port_)});
    EXPECT_TRUE(kelm::types::json_decode(read).as_map().at("error").is_null()) << method << ": " << read;
  }
  EXPECT_EQ(count_in_log("translation"), 0u) << log();

  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "PROPFIND", "-H", "Depth: 1",
                  fmt::format("https://localhost:{}/depot/", port_)}),
            "207")
      << log();

  // The node's collector reads the network counters every few seconds.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(count_in_log("No network stats for interface"), 0u) << log();
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
}  // namespace vozarerid::e2e
