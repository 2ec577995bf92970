// `vozarerid setup --register-depot` unattended against a running configuration server: the
// depot's host object made there, the configuration server's CA and a certificate for the depot
// taken over, the depot's identity written; once with a CA file that verifies the server, once
// without one, which falls back to an unverified login with the server's fingerprint logged. The
// depot's files lie below a temporary fixed-path root and the run leaves the machine's steps out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/ssl/certificates.hpp"
#include "common/system/process.hpp"
#include "common/system/subprocess_environment.hpp"
#include "common/testing/temp_dir.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::types::List;
using kelm::types::Map;

class DepotRegistrationTest : public vozarerid::e2e::DaemonLoginTest {
 protected:
  // `vozarerid setup --register-depot` of a depot whose files lie below `root`.
  kelm::system::ProcessOutput register_depot(const fs::path& root, const std::string& depot_id,
                                             const std::string& ca_file) {
    fs::create_directories(root / "etc/kelm/ssl");
    kelm::testing::write_file(root / "etc/kelm/kelm.conf", "[host]\nid = \"" + depot_id + "\"\n", 0600);
    kelm::testing::write_file(root / "etc/kelm/vozarerid.conf", "", 0600);
    fs::create_directories(root / "sys/class/dmi/id");
    // Each depot's own system UUID, written as firmware does (upper case, a blank and a line end).
    kelm::testing::write_file(root / "sys/class/dmi/id/product_uuid",
                              " 4C4C4544-0042-4A10-8054-B4C04F4A4E3" + depot_id.substr(5, 1) + "\n");
    const std::string unattended = fmt::format(
        R"({{"configserver": "https://localhost:{}", "depot_id": "{}", "description": "second depot", )"
        R"("username": "adminuser", "password": "admin-secret"}})",
        port_, depot_id);
    const std::string ssl = (root / "etc/kelm/ssl").string();
    std::vector<std::string> args = {binary_.string(), "setup", "--non-interactive", "--register-depot", "--unattended",
                                     unattended, "--skip-setup", "all", "--log-level-stderr", "5",
                                     "--ssl-ca-cert", ca_file, "--ssl-server-cert", ssl + "/vozarerid-cert.pem",
                                     "--ssl-server-key", ssl + "/vozarerid-key.pem", "--redis-internal-url", redis_url_,
                                     "--redis-prefix", prefix_ + "-registered"};
    kelm::system::Environment env;
    for (const auto& [name, value] : kelm::system::current_environment()) {
      if (!name.starts_with("VOZARERID_")) env[name] = value;
    }
    env["VOZARERID_FIXED_PATH_ROOT"] = root.string();
    kelm::system::ProcessOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(options));
    return process.communicate({}, kelm::system::Seconds(300));
  }

  Map host(const std::string& id) {
    const auto hosts = backend_->registry()
                           .call(vozarerid::backend::acl::CallContext::internal(), "host_getObjects", {},
                                 Map{{"id", id}})
                           .objects();
    return hosts.size() == 1 ? hosts.front()->to_hash() : Map{};
  }

  void expect_registered(const fs::path& root, const std::string& depot_id, const kelm::system::ProcessOutput& output) {
    const std::string text = output.standard_output + output.standard_error;
    ASSERT_EQ(output.exit_code, 0) << text;
    EXPECT_EQ(text.find("admin-secret"), std::string::npos) << "the password shows";
    EXPECT_NE(text.find("***secret***"), std::string::npos) << text;
    const Map depot = host(depot_id);
    ASSERT_FALSE(depot.empty()) << text;
    EXPECT_EQ(depot.at("type").as_string(), "KelmDepotserver");
    EXPECT_EQ(depot.at("description").as_string(), "second depot");
    EXPECT_EQ(depot.at("depotLocalUrl").as_string(), "file:///var/lib/kelm/depot");
    EXPECT_EQ(depot.at("systemUUID").as_string(), "4c4c4544-0042-4a10-8054-b4c04f4a4e3" + depot_id.substr(5, 1));
    kelm::config::KelmConfig global(false, root / "etc/kelm/kelm.conf");
    EXPECT_EQ(global.get_text("host", "server-role"), "depotserver");
    EXPECT_EQ(global.get_text("host", "id"), depot_id);
    EXPECT_EQ(global.get_text("host", "key"), depot.at("kelmHostKey").as_string());
    EXPECT_EQ(global.get_text("service", "url"), fmt::format("https://localhost:{}", port_));
    const auto cert = kelm::ssl::load_certificate((root / "etc/kelm/ssl/vozarerid-cert.pem").string());
    EXPECT_EQ(kelm::ssl::common_name(cert.get()), depot_id);
    const auto configs = backend_->registry()
                             .call(vozarerid::backend::acl::CallContext::internal(), "config_getObjects", {},
                                   Map{{"id", "clientconfig.depot.id"}})
                             .objects();
    if (!configs.empty()) {
      const auto values = configs.front()->to_hash().at("possibleValues").as_list();
      EXPECT_NE(std::find(values.begin(), values.end(), kelm::types::Value(depot_id)), values.end());
    }
  }
};

TEST_F(DepotRegistrationTest, UnattendedWithAndWithoutAVerifyingCaFile) {
  start_daemon({"--mysql-internal-url", mysql_url()});
  ASSERT_TRUE(wait_for_workers());

  // The fixture's CA verifies the configuration server: no fallback.
  kelm::testing::TempDir verified;
  fs::create_directories(verified / "etc/kelm/ssl");
  const std::string ca_file = (verified / "etc/kelm/ssl/kelm-ca-cert.pem").string();
  fs::copy_file(dir_.path() / "ssl" / "ca-cert.pem", ca_file);
  const auto first = register_depot(verified.path(), "depot2.example.org", ca_file);
  expect_registered(verified.path(), "depot2.example.org", first);
  EXPECT_EQ((first.standard_output + first.standard_error).find("could not be verified"), std::string::npos);

  // No CA file: the login falls back, with the server's fingerprint logged.
  kelm::testing::TempDir unverified;
  const std::string missing = (unverified / "etc/kelm/ssl/kelm-ca-cert.pem").string();
  const auto second = register_depot(unverified.path(), "depot3.example.org", missing);
  expect_registered(unverified.path(), "depot3.example.org", second);
  const std::string text = second.standard_output + second.standard_error;
  const auto fingerprint = kelm::ssl::sha256_fingerprint(
      kelm::ssl::load_certificate((dir_.path() / "ssl" / "server-cert.pem").string()).get());
  EXPECT_NE(text.find("could not be verified"), std::string::npos) << text;
  EXPECT_NE(text.find(fingerprint), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(missing)) << "the configuration server's CA was fetched into the CA file";
}

}  // namespace
