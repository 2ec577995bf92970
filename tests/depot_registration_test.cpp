// `vozarerid setup --register-depot` against a running configuration server: the depot's host
// object made there, the configuration server's CA and a certificate for the depot taken over, the
// depot's identity written. Unattended once with a CA file that verifies the server, once without
// one, which falls back to an unverified login with the server's fingerprint logged; and as a
// dialogue on a pseudo-terminal. The depot's files lie below a temporary fixed-path root and the
// run leaves the machine's steps out.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// A program on a pseudo-terminal: what it showed so far, and answers typed once a question shows.
class TerminalDialogue {
 public:
  explicit TerminalDialogue(kelm::system::Popen& process) : process_(process) {}

  // Waits until `text` shows after what the last wait found.
  bool wait_for(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (const auto found = screen_.find(text, seen_); found != std::string::npos) {
        seen_ = found + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline || !read_some()) break;
    }
    ADD_FAILURE() << "not shown: " << text << "\n" << screen_;
    return false;
  }

  void type(const std::string& line) {
    const std::string input = line + "\n";
    ASSERT_EQ(kelm::system::write_without_sigpipe(process_.terminal_fd(), input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
  }

  // Reads what the program still shows until it closes the terminal; its exit code.
  std::optional<int> finish(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && read_some()) {
    }
    return process_.wait_for(kelm::system::Seconds(30));
  }

  const std::string& screen() const { return screen_; }

 private:
  // False once the terminal is closed on the program's side.
  bool read_some() {
    pollfd ready{process_.terminal_fd(), POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(process_.terminal_fd(), buffer, sizeof buffer);
    if (n > 0) {
      screen_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }

  kelm::system::Popen& process_;
  std::string screen_;
  std::size_t seen_ = 0;
};

class DepotRegistrationTest : public vozarerid::e2e::DaemonLoginTest {
 protected:
  // The configuration server, signing the certificates of the depots it registers with the CA of
  // the fixture's files.
  void start_registering_daemon() {
    std::vector<std::string> args = fixture_ca_key_args();
    args.insert(args.end(), {"--mysql-internal-url", mysql_url()});
    start_daemon(args);
  }

  // A depot whose files lie below `root`: its global configuration with its id, an empty options
  // file and the system UUID written as firmware does (upper case, a blank and a line end).
  static void lay_out_depot(const fs::path& root, const std::string& depot_id) {
    fs::create_directories(root / "etc/kelm/ssl");
    kelm::testing::write_file(root / "etc/kelm/kelm.conf", "[host]\nid = \"" + depot_id + "\"\n", 0600);
    kelm::testing::write_file(root / "etc/kelm/vozarerid.conf", "", 0600);
    fs::create_directories(root / "sys/class/dmi/id");
    kelm::testing::write_file(root / "sys/class/dmi/id/product_uuid",
                              " 4C4C4544-0042-4A10-8054-B4C04F4A4E3" + depot_id.substr(5, 1) + "\n");
  }

  // `vozarerid setup --register-depot` with the files below `root`, the machine's steps left out.
  kelm::system::ProcessOptions registration(const fs::path& root, const std::string& ca_file,
                                            const std::vector<std::string>& extra) const {
    const std::string ssl = (root / "etc/kelm/ssl").string();
    std::vector<std::string> args = {binary_.string(), "setup", "--register-depot", "--skip-setup", "all",
                                     "--log-level-stderr", "5", "--ssl-ca-cert", ca_file, "--ssl-server-cert",
                                     ssl + "/vozarerid-cert.pem", "--ssl-server-key", ssl + "/vozarerid-key.pem",
                                     "--redis-internal-url", redis_url_, "--redis-prefix", prefix_ + "-registered"};
    args.insert(args.end(), extra.begin(), extra.end());
    kelm::system::Environment env;
    for (const auto& [name, value] : kelm::system::current_environment()) {
      if (!name.starts_with("VOZARERID_")) env[name] = value;
    }
    env["VOZARERID_FIXED_PATH_ROOT"] = root.string();
    kelm::system::ProcessOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    return options;
  }

  // The unattended registration of `depot_id`.
  kelm::system::ProcessOutput register_depot(const fs::path& root, const std::string& depot_id,
                                             const std::string& ca_file) {
    lay_out_depot(root, depot_id);
    const std::string unattended = fmt::format(
        R"({{"configserver": "https://localhost:{}", "depot_id": "{}", "description": "second depot", )"
        R"("username": "adminuser", "password": "admin-secret"}})",
        port_, depot_id);
    kelm::system::ProcessOptions options = registration(root, ca_file, {"--non-interactive", "--unattended", unattended});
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
    expect_depot(root, depot_id, text);
  }

  // The depot as the configuration server holds it and the depot's files.
  void expect_depot(const fs::path& root, const std::string& depot_id, const std::string& text) {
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
  start_registering_daemon();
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

// The dialogue on a terminal, without a CA file: a wrong password first (the unverified server's
// fingerprint shown and "Continue?" asked before the password goes out, then the failure and the
// first question again), then the administrator's password, the depot id taken as offered and a
// description. The passwords never show: the terminal does not echo hidden answers.
TEST_F(DepotRegistrationTest, InteractiveOnATerminal) {
  start_registering_daemon();
  ASSERT_TRUE(wait_for_workers());
  kelm::testing::TempDir root;
  const std::string depot_id = "depot4.example.org";
  lay_out_depot(root.path(), depot_id);
  const std::string ca_file = (root / "etc/kelm/ssl/kelm-ca-cert.pem").string();
  kelm::system::ProcessOptions options = registration(root.path(), ca_file, {});
  options.terminal = kelm::system::TerminalSize{50, 400};
  kelm::system::Popen process(std::move(options));
  TerminalDialogue dialogue(process);
  const std::string fingerprint = kelm::ssl::sha256_fingerprint(
      kelm::ssl::load_certificate((dir_.path() / "ssl" / "server-cert.pem").string()).get());

  struct Round {
    std::string address;
    std::string password;
  };
  for (const Round& round : {Round{fmt::format("https://localhost:{}", port_), "wrong-secret"},
                             Round{fmt::format("localhost:{}", port_), "admin-secret"}}) {
    ASSERT_TRUE(dialogue.wait_for("Do you want to register this server as a depotserver? [y/n]: "));
    dialogue.type("y");
    // No service URL is configured yet: nothing is offered.
    ASSERT_TRUE(dialogue.wait_for("Enter KELM server address or service url: "));
    dialogue.type(round.address);
    ASSERT_TRUE(dialogue.wait_for("Enter username for service connection: "));
    dialogue.type("adminuser");
    ASSERT_TRUE(dialogue.wait_for("Enter password for 'adminuser': "));
    dialogue.type(round.password);
    ASSERT_TRUE(dialogue.wait_for(fmt::format("Connecting to service 'https://localhost:{}'", port_)));
    ASSERT_TRUE(dialogue.wait_for("could not be verified"));
    ASSERT_TRUE(dialogue.wait_for(fingerprint));
    ASSERT_TRUE(dialogue.wait_for("Continue? [y/n]: "));
    dialogue.type("y");
    if (round.password == "wrong-secret") {
      ASSERT_TRUE(dialogue.wait_for("Failed to connect to KELM Service"));
    }
  }
  ASSERT_TRUE(dialogue.wait_for("Connected to service as 'adminuser'"));
  ASSERT_TRUE(dialogue.wait_for(fmt::format("Enter ID of the depot [{}]: ", depot_id)));
  dialogue.type("");
  ASSERT_TRUE(dialogue.wait_for("Enter a description for the depot: "));
  dialogue.type("second depot");
  ASSERT_TRUE(dialogue.wait_for("Depot succesfully registered"));
  const std::optional<int> exit_code = dialogue.finish();
  ASSERT_EQ(exit_code, std::optional<int>(0)) << dialogue.screen();

  for (const char* password : {"admin-secret", "wrong-secret"}) {
    EXPECT_EQ(dialogue.screen().find(password), std::string::npos) << password << " shows:\n" << dialogue.screen();
  }
  expect_depot(root.path(), depot_id, dialogue.screen());
  EXPECT_TRUE(fs::exists(ca_file)) << "the configuration server's CA was fetched into the CA file";
}

}  // namespace
