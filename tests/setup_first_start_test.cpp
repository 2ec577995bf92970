// `vozarerid setup` as the first start of a fresh machine: a database server that knows only
// root, a Redis without keys, no CA, no accounts of the daemon. It runs as root in a private mount
// namespace in which a copy of "/etc" lies over "/etc" (the account programs change only the copy)
// and with every fixed path below a temporary tree, so the machine itself stays as it was. The
// outside programs then check what the run made; a second run changes nothing, and a daemon started
// on that state serves "/status".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/system/subprocess_environment.hpp"
#include "common/testing/private_etc.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/backend/mysql/config/mysql_config.hpp"
#include "server/backend/mysql/test_support.hpp"
#include "server/redis/test_support.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace mysql = vozarerid::backend::mysql;

std::string output_of(const std::vector<std::string>& cmd, int* exit_code = nullptr) {
  const auto output = kelm::system::execute(cmd, kelm::system::AllowedExitCodes::any());
  if (exit_code != nullptr) *exit_code = output.exit_code;
  return output.standard_output + output.standard_error;
}

class SetupFirstStartTest : public vozarerid::redis::testing::PrefixedRedisTest {
 protected:
  void SetUp() override {
    PrefixedRedisTest::SetUp();
    if (IsSkipped()) return;
    REQUIRE_MYSQL();
    const char* binary_dir = std::getenv("VOZARERID_BINARY_DIR");
    if (binary_dir == nullptr) GTEST_SKIP() << "VOZARERID_BINARY_DIR is not set (run the tests through ctest)";
    binary_ = fs::path(binary_dir) / "server" / "vozarerid";
    socket_ = vozarerid::backend::mysql::testing::mysql_socket();
    if (socket_.empty()) GTEST_SKIP() << "VOZARERID_TEST_SERVICES_DIR is not set (start scripts/test-services)";
    if (::geteuid() != 0 || !fs::exists(socket_)) GTEST_SKIP() << "needs root and the test server's socket";
    if (!kelm::system::find_program("visudo", "/usr/sbin:/usr/bin:/sbin:/bin") ||
        !kelm::system::find_program("testparm", "/usr/bin:/bin")) {
      FAIL() << "needs visudo (sudo) and testparm (samba-common-bin): scripts/install-deps installs them";
    }
  }
  void TearDown() override {
    if (!socket_.empty() && fs::exists(socket_)) {
      kelm::system::execute({"mariadb", "--no-defaults", "--protocol=socket", "--socket=" + socket_, "-uroot", "-e",
                             "DROP USER IF EXISTS '" + user_ + "'@'localhost'; DROP DATABASE IF EXISTS `" + database_ + "`"},
                            kelm::system::AllowedExitCodes::any());
    }
    PrefixedRedisTest::TearDown();
  }

  // The fresh state below the fixed-path root: the global configuration, the packaged database
  // settings pointed at the test server's socket, the machine's sudoers file, a Samba
  // configuration and the kernel values the limits step reads.
  void lay_out_root() {
    const fs::path root = root_.path();
    fs::create_directories(root / "etc/kelm/backends");
    fs::create_directories(root / "etc/kelm/backendManager");
    fs::create_directories(root / "etc/samba");
    fs::create_directories(root / "proc/sys/net/core");
    fs::create_directories(root / "usr/local/share/ca-certificates");
    fs::create_directories(root / "etc/ssl/certs");
    kelm::testing::write_file(root / "etc/kelm/kelm.conf",
                              "[host]\nid = \"cs.example.org\"\nserver-role = \"configserver\"\n", 0600);
    kelm::testing::write_file(root / "etc/kelm/backends/mysql.conf",
                              "config = {\n    \"address\": \"" + socket_ + "\",\n    \"database\": \"" + database_ +
                                  "\",\n    \"username\": \"" + user_ + "\",\n    \"password\": \"\",\n}\n",
                              0600);
    kelm::testing::write_file(root / "etc/kelm/backendManager/acl.conf", ".*: sys_group(kelmadmin)\n");
    kelm::testing::write_file(root / "etc/sudoers",
                              fs::exists("/etc/sudoers") ? kelm::testing::read_file("/etc/sudoers")
                                                         : "root ALL=(ALL:ALL) ALL\n",
                              0440);
    kelm::testing::write_file(root / "etc/samba/smb.conf", "[global]\n   workgroup = WORKGROUP\n");
    // The trust store step tells the distribution by its os-release file.
    for (const char* release : {"/etc/os-release", "/usr/lib/os-release"}) {
      if (fs::exists(release)) {
        kelm::testing::write_file(root / "etc/os-release", kelm::testing::read_file(release));
        break;
      }
    }
    kelm::testing::write_file(root / "proc/sys/net/core/somaxconn", "128\n");
    // systemctl of the Samba reload answers from a stub, never from the machine's service manager.
    fs::create_directories(root / "stubs");
    kelm::testing::write_program(root / "stubs/systemctl", "exit 0");
  }

  // The environment of the run and of the daemon: every fixed path below the temporary root.
  kelm::system::Environment environment() const {
    const fs::path root = root_.path();
    kelm::system::Environment env;
    for (const auto& [name, value] : kelm::system::current_environment()) {
      if (!name.starts_with("VOZARERID_")) env[name] = value;
    }
    env["PATH"] = (root / "stubs").string() + ":" + env["PATH"];
    env["VOZARERID_FIXED_PATH_ROOT"] = root.string();
    env["VOZARERID_CONFIG_FILE"] = "/etc/kelm/vozarerid.conf";
    env["VOZARERID_REDIS_INTERNAL_URL"] = vozarerid::redis::testing::redis_url();
    env["VOZARERID_REDIS_PREFIX"] = prefix_;
    env.erase("MYSQL_ROOT_PASSWORD");
    return env;
  }

  // The options that the run and the daemon share: the access list, the extension directory,
  // the CA's and the server's files and the steps left out (the service manager is the machine's,
  // Grafana is not installed), with `skip` besides.
  std::vector<std::string> common_args(std::initializer_list<const char*> skip = {}) const {
    const fs::path root = root_.path();
    const std::string ssl = (root / "etc/kelm/ssl").string();
    std::vector<std::string> args = {"--acl-file", (root / "etc/kelm/backendManager/acl.conf").string(),
                                     "--extension-config-dir", (root / "etc/kelm/extend.d").string(),
                                     "--ssl-ca-cert", ssl + "/kelm-ca-cert.pem", "--ssl-ca-key", ssl + "/kelm-ca-key.pem",
                                     "--ssl-server-cert", ssl + "/vozarerid-cert.pem", "--ssl-server-key",
                                     ssl + "/vozarerid-key.pem", "--skip-setup", "systemd", "grafana"};
    args.insert(args.end(), skip.begin(), skip.end());
    return args;
  }

  kelm::system::ProcessOutput run_setup() {
    kelm::system::ProcessOptions options;
    options.args = {binary_.string(), "setup", "--non-interactive", "--log-level-stderr", "5"};
    const auto common = common_args();
    options.args.insert(options.args.end(), common.begin(), common.end());
    options.env = environment();
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(options));
    return process.communicate({}, kelm::system::Seconds(600));
  }

  // Starts a daemon on the state the run made and waits until "/status" answers over the server
  // certificate the run made; empty when it does, else what went wrong with the daemon's log. The
  // daemon keeps the invoking user (the temporary root is readable by root alone) and reads its
  // processes' entries from the real "/proc", so its start leaves the kernel values alone.
  std::string serve_status() const {
    const fs::path root = root_.path();
    fs::rename(root / "proc", root / "proc.setup");
    fs::create_directory_symlink("/proc", root / "proc");
    const int port = vozarerid::e2e::free_local_port();
    const fs::path log_file = root / "daemon.log";
    const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) return "cannot open the daemon's log";
    kelm::system::ProcessOptions options;
    options.args = {binary_.string(), "--log-mode", "local",        "--log-level-stderr", "5",
                    "--run-as-user",  "",           "--interface",  "127.0.0.1",          "--port",
                    std::to_string(port), "--workers", "1",          "--zeroconf",         "false"};
    const auto common = common_args({"limits"});
    options.args.insert(options.args.end(), common.begin(), common.end());
    options.env = environment();
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::descriptor;
    options.stderr_mode = kelm::system::Stdio::descriptor;
    options.descriptors = {-1, log_fd, log_fd};
    kelm::system::Popen daemon(std::move(options));
    ::close(log_fd);
    const std::vector<std::string> curl = {"curl", "-sS", "--max-time", "10", "--cacert",
                                           (root / "etc/kelm/ssl/kelm-ca-cert.pem").string(),
                                           "https://localhost:" + std::to_string(port) + "/status"};
    std::string failure = "/status did not answer within 180 s";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < deadline) {
      if (daemon.poll()) {
        failure = "the daemon ended with " + std::to_string(*daemon.poll());
        break;
      }
      int code = 0;
      const std::string answer = output_of(curl, &code);
      if (code == 0 && answer.starts_with("status: ok\n")) {
        failure.clear();
        break;
      }
      failure = "/status: " + answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!daemon.poll()) {
      daemon.send_signal(SIGTERM);
      if (!daemon.wait_for(kelm::system::Seconds(60))) {
        failure += "\nthe daemon did not stop within 60 s of SIGTERM";
        daemon.kill();
        daemon.wait();
      }
    }
    if (failure.empty()) return failure;
    return failure + "\n" + kelm::testing::read_file(log_file);
  }

  std::string snapshot() const {
    std::string text;
    for (const char* file : {"etc/kelm/kelm.conf", "etc/kelm/backends/mysql.conf", "etc/sudoers", "etc/samba/smb.conf",
                             "etc/kelm/ssl/kelm-ca-cert.pem", "etc/kelm/ssl/vozarerid-cert.pem"}) {
      text += std::string(file) + ":\n" + kelm::testing::read_file(root_.path() / file) + "\n";
    }
    return text;
  }

  fs::path binary_;
  std::string socket_;
  std::string user_ = "vzfirst_" + std::to_string(::getpid());
  std::string database_ = mysql::testing::unique_database_name();
  kelm::testing::TempDir root_;
};

TEST_F(SetupFirstStartTest, FreshMachineAndASecondRunThatChangesNothing) {
  lay_out_root();
  std::string skip;
  const int result = kelm::testing::in_private_etc(
      [&] {
        int failures = 0;
        auto expect = [&](bool ok, const std::string& what) {
          if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what.c_str());
            ++failures;
          }
        };
        const auto first = run_setup();
        expect(first.exit_code == 0, "first run: " + first.standard_output + first.standard_error);
        if (first.exit_code != 0) return 1;

        const auto settings = mysql::read_mysql_settings(root_.path() / "etc/kelm/backends/mysql.conf");
        int code = 0;
        const std::string tables =
            output_of({"mariadb", "--no-defaults", "--protocol=socket", "--socket=" + socket_, "-u" + settings.username,
                       "-p" + settings.password, settings.database, "-e", "SHOW TABLES"},
                      &code);
        expect(code == 0 && tables.find("HOST") != std::string::npos, "database login: " + tables);
        const std::string ssl = (root_.path() / "etc/kelm/ssl").string();
        const std::string verify =
            output_of({"openssl", "verify", "-CAfile", ssl + "/kelm-ca-cert.pem", ssl + "/vozarerid-cert.pem"}, &code);
        expect(code == 0, "openssl verify: " + verify + "\n" + first.standard_error);
        for (const char* group : {"kelmadmin", "kelmfileadmins"}) {
          expect(output_of({"getent", "group", group}, &code).starts_with(group), std::string("group ") + group);
        }
        for (const char* user : {"vozarerid", "wexfold"}) {
          expect(output_of({"getent", "passwd", user}, &code).starts_with(user), std::string("user ") + user);
        }
        const std::string sudoers = (root_.path() / "etc/sudoers").string();
        const std::string visudo = output_of({"visudo", "-cf", sudoers}, &code);
        expect(code == 0, "visudo: " + visudo);
        expect(kelm::testing::read_file(sudoers).find("vozarerid ALL=NOPASSWD: /usr/bin/kelm-set-rights") !=
                   std::string::npos,
               "sudoers block");
        const std::string smb = (root_.path() / "etc/samba/smb.conf").string();
        const std::string testparm = output_of({"testparm", "-s", smb}, &code);
        expect(code == 0 && testparm.find("[kelm_depot]") != std::string::npos, "testparm: " + testparm);
        expect(fs::is_directory(root_.path() / "var/lib/kelm/depot"), "depot directory");

        const std::string before = snapshot();
        const auto second = run_setup();
        expect(second.exit_code == 0, "second run: " + second.standard_error);
        expect(snapshot() == before, "the second run changed files");

        const std::string status = serve_status();
        expect(status.empty(), "daemon on the new state: " + status);
        return failures == 0 ? 0 : 1;
      },
      skip);
  if (result == 77) GTEST_SKIP() << skip;
  EXPECT_EQ(result, 0);
}

}  // namespace
