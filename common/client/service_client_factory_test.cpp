// The service client factory over temporary global configurations: server roles, the CA file
// rules and the client certificate from the daemon settings (a stand-in "vozarerid get-config").

#include "common/client/service_client_factory.hpp"

#include <gtest/gtest.h>

#include "common/config/vozarerid_config.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::client {
namespace {

using testing::ScopedEnv;
using testing::ScopedSystemRoot;
using testing::TempDir;

// Each test gets its own root and program directory, so kelm.conf, the CA file and the daemon's
// answer come from what that test writes.
class ServiceClientFactoryTest : public ::testing::Test {
 protected:
  // The daemon settings are cached for the process. Clearing before and after keeps one test's
  // answer from reaching the next, or tests outside this fixture.
  void SetUp() override { config::clear_vozarerid_config_cache(); }
  void TearDown() override { config::clear_vozarerid_config_cache(); }

  // The URL carries the path /rpc on purpose, so the tests can see that only the base address
  // reaches the options.
  void write_kelm_conf(const std::string& role) {
    testing::write_file(root_ / "etc/kelm/kelm.conf",
                        "[host]\nid = \"depot.test.local\"\nkey = \"0123456789abcdef0123456789abcdef\"\n"
                        "server-role = \"" + role + "\"\n\n[service]\nurl = \"https://config.test.local:4447/rpc\"\n");
  }
  std::string server_ca_file() const { return (root_ / "etc/kelm/ssl/kelm-ca-cert.pem").string(); }
  // A stand-in daemon whose get-config names a server key and certificate below the root.
  void write_daemon(bool with_files) {
    const std::string key = (root_ / "etc/kelm/ssl/vozarerid-key.pem").string();
    const std::string cert = (root_ / "etc/kelm/ssl/vozarerid-cert.pem").string();
    // The flag decides only whether the files exist. The daemon's answer names both paths either
    // way, which lets a test separate "named" from "present".
    if (with_files) {
      testing::write_file(key, "key");
      testing::write_file(cert, "cert");
    }
    // The script fails with exit code 2 for any subcommand but get-config. Its answer holds four
    // settings, the count DaemonSettingsLookup expects when it asks without a template.
    testing::write_program(bin_ / "vozarerid",
                           "#!/bin/sh\n[ \"$1\" = get-config ] || exit 2\n"
                           "echo '{\"ssl_server_key\": \"" + key + "\", \"ssl_server_cert\": \"" + cert +
                               "\", \"ssl_server_key_passphrase\": \"factory-passphrase\", \"log_level\": 5}'\n");
  }

  // Members are initialised in the order of declaration, so both directories must stand before
  // system_root_ and path_, which read their paths.
  TempDir root_;
  TempDir bin_;
  ScopedSystemRoot system_root_{root_.path().string()};
  ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  // Read below the root, without upgrading the file.
  config::KelmConfig global_{false};
};

// The full set of role rules: role, CA file, key and certificate are all in place, and no option
// overrides them.
TEST_F(ServiceClientFactoryTest, DepotServerTalkingToItsService) {
  write_kelm_conf("depotserver");
  testing::write_file(server_ca_file(), "ca");
  write_daemon(true);
  const ServiceClientOptions options = service_client_options(global_, {});
  EXPECT_EQ(options.address, std::vector<std::string>{"https://config.test.local:4447"});
  EXPECT_EQ(options.username, "depot.test.local");
  EXPECT_EQ(options.password, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(options.ca_cert_file, server_ca_file());
  EXPECT_EQ(options.verify, std::vector<std::string>{"strict_check"});
  EXPECT_EQ(options.client_cert_file, (root_ / "etc/kelm/ssl/vozarerid-cert.pem").string());
  EXPECT_EQ(options.client_key_file, (root_ / "etc/kelm/ssl/vozarerid-key.pem").string());
  EXPECT_EQ(options.client_key_password, "factory-passphrase");
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // version and program name open.
  EXPECT_EQ(options.user_agent->rfind("service-client/", 0), 0u);
  // The passphrase is a log secret from the first lookup on.
  EXPECT_EQ(logging::secret_filter().masked("x factory-passphrase"), "x ***secret***");

  ServiceClientFactoryOptions accept_all;
  // accept_all is the one mode the role rule leaves alone. The client certificate is still looked
  // up, since that choice does not depend on verification.
  accept_all.verify = "accept_all";
  const ServiceClientOptions unverified = service_client_options(global_, accept_all);
  EXPECT_EQ(unverified.verify, std::vector<std::string>{"accept_all"});
  EXPECT_TRUE(unverified.client_cert_file.has_value());

  // An explicit CA file takes the server CA file's place; strict only when it names that file.
  ServiceClientFactoryOptions own_ca;
  // This file need not exist: an explicit CA path is taken unchecked, and only the server's own CA
  // file is tested for existence.
  own_ca.ca_cert_file = "/tmp/other-ca.pem";
  EXPECT_EQ(service_client_options(global_, own_ca).verify, std::vector<std::string>{"kelm_ca"});
  EXPECT_EQ(service_client_options(global_, own_ca).ca_cert_file, "/tmp/other-ca.pem");
  // Naming the server CA file by hand has the same effect as leaving the option out, because the
  // rule compares paths and not where they came from.
  own_ca.ca_cert_file = server_ca_file();
  EXPECT_EQ(service_client_options(global_, own_ca).verify, std::vector<std::string>{"strict_check"});
}

TEST_F(ServiceClientFactoryTest, ServerRoleRulesOnlyForItsOwnService) {
  write_kelm_conf("configserver");
  testing::write_file(server_ca_file(), "ca");
  write_daemon(false);
  ServiceClientFactoryOptions elsewhere;
  // The address is neither the configured service nor local, so the role block is skipped although
  // the role and the CA file would both fit.
  elsewhere.address = "https://other.test.local:4447/rpc";
  const ServiceClientOptions options = service_client_options(global_, elsewhere);
  EXPECT_EQ(options.address, std::vector<std::string>{"https://other.test.local:4447"});
  EXPECT_EQ(options.ca_cert_file, std::nullopt);
  EXPECT_EQ(options.verify, std::vector<std::string>{"kelm_ca"});
  EXPECT_EQ(options.client_cert_file, std::nullopt);
  // Certificate files that do not exist are not presented.
  const ServiceClientOptions own = service_client_options(global_, {});
  // Here the role block does run: the CA file exists and gives strict_check, while the daemon
  // names a key and certificate that were never written.
  EXPECT_EQ(own.verify, std::vector<std::string>{"strict_check"});
  EXPECT_EQ(own.client_cert_file, std::nullopt);
}

TEST_F(ServiceClientFactoryTest, ManagedClient) {
  // With an empty role the daemon is not asked at all, even though its files exist, so
  // client_cert_file stays unset.
  write_kelm_conf("");
  write_daemon(true);
  ServiceClientFactoryOptions factory_options;
  // Without this, get_service_client below would try to log in to a host that the test does not
  // provide.
  factory_options.auto_connect = false;
  factory_options.maker_ca_cert_file = "/nonexistent/maker.pem";
  const ServiceClientOptions options = service_client_options(global_, factory_options);
  EXPECT_EQ(options.verify, std::vector<std::string>{"kelm_ca"});
  EXPECT_EQ(options.client_cert_file, std::nullopt);
  const auto client = get_service_client(global_, factory_options);
  EXPECT_FALSE(client->connected());
  // No CA file was chosen by the options, so the client falls back to a path derived from its
  // address.
  EXPECT_EQ(client->ca_cert_file(), get_ca_cert_file_path("https://config.test.local:4447").string());

  // A given key file with a CA file asks for the client certificate of the daemon settings.
  factory_options.ca_cert_file = "/tmp/ca.pem";
  // The key comes without a certificate, so the pair is incomplete and the daemon's pair replaces
  // it, the given key included.
  factory_options.client_key_file = "/tmp/given-key.pem";
  const ServiceClientOptions with_key = service_client_options(global_, factory_options);
  EXPECT_EQ(with_key.client_cert_file, (root_ / "etc/kelm/ssl/vozarerid-cert.pem").string());
  EXPECT_EQ(with_key.client_key_file, (root_ / "etc/kelm/ssl/vozarerid-key.pem").string());
}

TEST_F(ServiceClientFactoryTest, NoServiceUrl) {
  // The empty url becomes "no address". auto_connect keeps its default of true, so the error
  // appears inside get_service_client during the connection attempt.
  testing::write_file(root_ / "etc/kelm/kelm.conf", "[host]\nid = \"client.test.local\"\n[service]\nurl = \"\"\n");
  ServiceClientFactoryOptions factory_options;
  factory_options.maker_ca_cert_file = "/nonexistent/maker.pem";
  EXPECT_THROW(get_service_client(global_, factory_options), exceptions::KelmServiceConnectionError);
}

TEST_F(ServiceClientFactoryTest, DaemonSettingsLookup) {
  write_daemon(false);
  // The template both selects and supplies defaults: log_level is left out of the result, and
  // "missing", which the daemon does not report, keeps its value.
  const types::Map wanted{{"ssl_server_key", ""}, {"missing", "default"}};
  const types::Map settings = config::get_vozarerid_config(&wanted);
  EXPECT_EQ(settings.size(), 2u);
  EXPECT_EQ(types::to_text(*settings.find("missing")), "default");
  EXPECT_EQ(config::get_vozarerid_config().size(), 4u);
  // A failing run is not cached and gives the template.
  config::clear_vozarerid_config_cache();
  // The cache is emptied before the program is replaced, so the next call has to run the failing
  // script. With false as second argument the failure is thrown instead of being covered by the
  // template.
  testing::write_program(bin_ / "vozarerid", "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(config::get_vozarerid_config(&wanted), wanted);
  EXPECT_THROW(config::get_vozarerid_config(&wanted, false), std::exception);
}

}  // namespace
}  // namespace kelm::client
