// The TLS step of running daemons: a configuration server makes its CA and server certificate in
// its own directory at the start, and the manager's certificate check replaces a lost certificate
// and restarts the workers, which then serve the new one; a depot server fetches its certificate
// from the configuration server, and gives up after five attempts when that server is gone.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ssl/certificates.hpp"
#include "common/types/json.hpp"
#include "server/config/constants.hpp"
#include "server/ssl/server_cert.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDepotId = "depot.example.org";
constexpr std::string_view kDepotKey = "fedcba9876543210fedcba9876543210";

// The serial number of the certificate that the TLS server on `port` presents; empty when none.
std::string served_serial(int port) {
  const auto output = kelm::system::execute(
      {"openssl", "s_client", "-connect", fmt::format("localhost:{}", port), "-servername", "localhost"},
      kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30), std::string_view());
  const auto certs = kelm::ssl::certs_from_pem(output.standard_output);
  if (certs.empty()) return {};
  return vozarerid::ssl::get_cert_info(certs.front().get()).at("serial_number").as_string();
}

std::string file_serial(const fs::path& file) {
  const auto certs = kelm::ssl::certs_from_pem(kelm::testing::read_file(file));
  if (certs.empty()) return {};
  return vozarerid::ssl::get_cert_info(certs.front().get()).at("serial_number").as_string();
}

std::string common_name_served(int port) {
  const auto output = kelm::system::execute(
      {"openssl", "s_client", "-connect", fmt::format("localhost:{}", port), "-servername", "localhost"},
      kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30), std::string_view());
  const auto certs = kelm::ssl::certs_from_pem(output.standard_output);
  return certs.empty() ? std::string() : kelm::ssl::common_name(certs.front().get());
}

// The common name of the certificate in `file` once it is `expected`, or as it is after 60 s: the
// daemon logs that it stores a new certificate before it writes the file.
std::string file_common_name(const fs::path& file, std::string_view expected) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::string name;
    try {
      name = kelm::ssl::common_name(kelm::ssl::load_certificate(file.string()).get());
    } catch (const std::exception&) {
      // Not written whole yet.
    }
    if (name == expected || std::chrono::steady_clock::now() >= deadline) return name;
    std::this_thread::sleep_for(100ms);
  }
}

class ServerCertDaemonTest : public vozarerid::e2e::DepotDaemonTest {
 protected:
  // The daemons' fixed paths lie below a root of the test, so that a CA step run as root puts the
  // CA into the trust store there and never into the machine's; the test's own files and the
  // process information stay reachable through it.
  void SetUp() override {
    DepotDaemonTest::SetUp();
    if (IsSkipped()) return;
    root_ = dir_.path() / "root";
    fs::create_directories(root_ / "usr/local/share/ca-certificates");
    fs::create_directories(root_ / "etc/ssl/certs");
    for (const char* shared : {"tmp", "proc", "sys", "dev"}) fs::create_directory_symlink(fs::path("/") / shared, root_ / shared);
    for (const char* release : {"/etc/os-release", "/usr/lib/os-release"}) {
      if (fs::exists(release)) {
        fs::copy_file(release, root_ / "etc/os-release");
        break;
      }
    }
    fixed_path_root_ = root_.string();
  }

  // The certificate files in the root's trust store.
  std::vector<fs::path> trusted() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(root_ / "usr/local/share/ca-certificates")) files.push_back(entry.path());
    return files;
  }

  fs::path root_;
  // Every certificate file of the daemon in `dir`, made there by the TLS step.
  static std::vector<std::string> own_tls(const fs::path& dir) {
    std::vector<std::string> args = vozarerid::e2e::skip_setup_args({"saml"});
    args.insert(args.end(), {"--ssl-ca-cert", (dir / "kelm-ca-cert.pem").string(), "--ssl-ca-key",
                             (dir / "kelm-ca-key.pem").string(), "--ssl-ca-key-passphrase", "e2e ca secret",
                             "--ssl-server-cert", (dir / "server-cert.pem").string(), "--ssl-server-key",
                             (dir / "server-key.pem").string(), "--ssl-server-key-passphrase", "e2e server secret"});
    return args;
  }

  // Starts the daemon with the manager's maintenance pass and supervision a second apart (the
  // fixed 60 s between passes would otherwise decide when a lost certificate is noticed).
  void start_daemon_checking_often(const std::vector<std::string>& extra) {
    start_daemon(extra, {{"VOZARERID_MANAGER_PERIODS", "maintenance-pause=1,check-interval=1,restart-gap=1"}});
  }
};

TEST_F(ServerCertDaemonTest, ManagerReplacesALostCertificateAndRestartsTheWorkers) {
  const fs::path tls = dir_.path() / "tls";
  std::vector<std::string> args = own_tls(tls);
  args.insert(args.end(), {"--ssl-server-cert-check-interval", "1"});
  set_workers(2);
  start_daemon_checking_often(args);
  ASSERT_TRUE(wait_for_workers());
  ASSERT_TRUE(wait_for_log("Storing new server cert with serial"));
  const std::string first = file_serial(tls / "server-cert.pem");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(served_serial(port_), first);
  EXPECT_TRUE(fs::exists(tls / "kelm-ca-key.pem"));
  // Run as root, the CA step puts the CA into the trust store (the one below the root).
  if (::geteuid() == 0) EXPECT_EQ(trusted().size(), 1u);
  const auto verify = kelm::system::execute({"openssl", "verify", "-CAfile", (tls / "kelm-ca-cert.pem").string(),
                                             (tls / "server-cert.pem").string()},
                                            kelm::system::AllowedExitCodes::any());
  EXPECT_EQ(verify.exit_code, 0) << verify.standard_output << verify.standard_error;
  // The certificate names the host as the daemon knows it, also a host name without a domain.
  {
    const auto certs = kelm::ssl::certs_from_pem(kelm::testing::read_file(tls / "server-cert.pem"));
    ASSERT_FALSE(certs.empty());
    const auto alt = vozarerid::ssl::get_cert_info(certs.front().get()).at("alt_names").as_list();
    EXPECT_NE(std::find(alt.begin(), alt.end(), kelm::types::Value(vozarerid::config::FQDN())), alt.end())
        << vozarerid::config::FQDN() << " " << kelm::types::json_encode(kelm::types::Value(alt));
  }

  // The certificate is lost: the next check makes a new one and the restarted workers serve it.
  const std::size_t stored = count_in_log("Storing new server cert with serial");
  fs::remove(tls / "server-cert.pem");
  ASSERT_TRUE(wait_for_log("Storing new server cert with serial", stored + 1, 120s));
  ASSERT_TRUE(wait_for_log("Server certificate changed, restarting all workers", 1, 120s));
  const std::string second = file_serial(tls / "server-cert.pem");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  // The restarted workers serve the certificate of the file (read again: a slow name lookup on a
  // loaded machine may have made the pass replace it once more meanwhile).
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::string served;
  std::string current = second;
  while (std::chrono::steady_clock::now() < deadline && (served = served_serial(port_)) != current) {
    std::this_thread::sleep_for(200ms);
    current = file_serial(tls / "server-cert.pem");
  }
  EXPECT_EQ(served, current) << log();
  EXPECT_NE(served, first);
}

TEST_F(ServerCertDaemonTest, DepotFetchesItsCertificateFromTheConfigurationServer) {
  // The configuration server signs with the CA of the fixture's files.
  std::vector<std::string> args = fixture_ca_key_args();
  args.insert(args.end(), {"--mysql-internal-url", mysql_url()});
  start_daemon(args);
  ASSERT_TRUE(wait_for_workers());
  const fs::path depot_dir = dir_.path() / ("depot-" + std::string(kDepotId));
  std::vector<std::string> extra = vozarerid::e2e::skip_setup_args({"saml"});
  extra.insert(extra.end(), {"--ssl-ca-key", (depot_dir / "ca-key.pem").string()});
  DepotDaemon& depot = start_depot_daemon(std::string(kDepotId), std::string(kDepotKey), free_local_port(), extra);
  ASSERT_TRUE(wait_for_depot_log(depot, "Storing new server cert with serial", 120s)) << log();
  // The worker is listening once it subscribes to the depot's JSON-RPC channel.
  ASSERT_TRUE(wait_for_depot_log(
      depot, "Messagebus connection established, subscribing service:depot:" + std::string(kDepotId) + ":jsonrpc", 60s));
  // The configuration server's CA and a certificate of the depot's name, served by the depot.
  EXPECT_THAT(depot_log(depot), ::testing::HasSubstr("Updating CA cert from configserver"));
  EXPECT_THAT(depot_log(depot), ::testing::Not(::testing::HasSubstr("Failed to setup SSL")));
  EXPECT_EQ(kelm::testing::read_file(depot_dir / "ssl" / "ca-cert.pem"),
            kelm::testing::read_file(dir_.path() / "ssl" / "ca-cert.pem"));
  EXPECT_EQ(kelm::ssl::common_name(kelm::ssl::load_certificate((depot_dir / "ssl" / "server-cert.pem").string()).get()),
            kDepotId);
  EXPECT_EQ(common_name_served(depot.port), kDepotId);
  const auto verify = kelm::system::execute({"openssl", "verify", "-CAfile", (dir_.path() / "ssl" / "ca-cert.pem").string(),
                                             (depot_dir / "ssl" / "server-cert.pem").string()},
                                            kelm::system::AllowedExitCodes::any());
  EXPECT_EQ(verify.exit_code, 0) << verify.standard_output << verify.standard_error;
}

// A depot server's start waits for its configuration server (the set-up run's connection test,
// attempts 5 seconds apart) and goes on once it answers: then it fetches its certificate.
TEST_F(ServerCertDaemonTest, DepotStartWaitsForTheConfigurationServer) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());
  register_depot(std::string(kDepotId), std::string(kDepotKey));
  stop_daemon_process(*daemon_, stderr_, "the daemon");
  daemon_.reset();

  const fs::path depot_dir = dir_.path() / ("depot-" + std::string(kDepotId));
  std::vector<std::string> extra = vozarerid::e2e::skip_setup_args({"kelm_ca", "saml"});
  extra.insert(extra.end(), {"--ssl-ca-key", (depot_dir / "ca-key.pem").string()});
  DepotDaemon& depot = start_depot_daemon(std::string(kDepotId), std::string(kDepotKey), free_local_port(), extra);
  ASSERT_TRUE(wait_for_depot_log(depot, "(attempt 2, retry in 5 seconds)", 120s));
  EXPECT_EQ(depot_log(depot).find("Fetching certificate from config server"), std::string::npos)
      << "nothing else runs while the configuration server is away";

  // The depot's manager runs: the configuration server starts beside it, and signs with the CA of
  // the fixture's files (not with one that another test may have left in the machine's default
  // place).
  std::vector<std::string> args = fixture_ca_key_args();
  args.insert(args.end(), {"--mysql-internal-url", mysql_url(), "--check-running", "false"});
  start_daemon(args);
  ASSERT_TRUE(wait_for_depot_log(depot, "Storing new server cert with serial", 180s)) << log();
  EXPECT_EQ(file_common_name(depot_dir / "ssl" / "server-cert.pem", kDepotId), kDepotId);
}

}  // namespace
