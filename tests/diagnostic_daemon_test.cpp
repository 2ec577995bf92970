// The diagnostic report: returned to administrators by service_getDiagnosticData of a running
// daemon, and written by the sub-command `diagnostic-data` to a file compressed by its suffix,
// secrets masked; an interrupted sub-command ends with 2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vozarerid::e2e::DaemonLoginTest;

const std::vector<std::string> kReportKeys = {
    "vozarerid_version", "environment", "runtime_info", "system", "processor", "memory", "disks",
    "os_release", "lsb_release", "network", "proxy_vars", "config", "depots", "clients", "products",
    "packages", "backendmanager_extensions", "health_check", "redis_info"};

std::vector<std::string> keys_of(const kelm::types::Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

class DiagnosticDaemonTest : public DaemonLoginTest {
 protected:
  // The options that the sub-command shares with the daemon: its Redis, database and run-as user.
  std::vector<std::string> command_args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"diagnostic-data", "--log-level-stderr", "4", "--run-as-user", "",
                                     "--redis-internal-url", redis_url_, "--redis-prefix", prefix_,
                                     "--mysql-internal-url", mysql_url(), "--acl-file", acl_file_,
                                     "--extension-config-dir", (dir_.path() / "extend.d").string(),
                                     "--grafana-internal-url", "http://grafana:gr4fana-pw@localhost:3000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  kelm::system::ProcessOptions command_options(const std::vector<std::string>& extra, const std::string& path_prefix = {}) {
    kelm::system::ProcessOptions options;
    options.args = command_args(extra);
    options.args.insert(options.args.begin(), binary_.string());
    options.env = environment();
    (*options.env)["MYSQL_ROOT_PASSWORD"] = "root-pw-from-env";
    if (!path_prefix.empty()) (*options.env)["PATH"] = path_prefix + ":" + (*options.env)["PATH"];
    options.cwd = work_.path().string();
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    return options;
  }

  kelm::system::ProcessOutput run_command(const std::vector<std::string>& extra) {
    kelm::system::Popen process(command_options(extra));
    return process.communicate({}, kelm::system::Seconds(240));
  }

  // The JSON text of a report file, decompressed by the outside tool and checked by Python's reader.
  std::string read_report(const fs::path& file, const std::string& decompressor) {
    const std::string shell = decompressor.empty()
                                  ? "cat \"$1\" | python3 -m json.tool >/dev/null && cat \"$1\""
                                  : decompressor + " -dc \"$1\" | python3 -m json.tool >/dev/null && " + decompressor +
                                        " -dc \"$1\"";
    return kelm::system::execute({"sh", "-c", shell, "sh", file.string()}, {}, kelm::system::Seconds(60))
        .standard_output;
  }

  void expect_report(const std::string& json) {
    const kelm::types::Value report = kelm::types::json_decode(json);
    ASSERT_TRUE(report.is_map()) << json.substr(0, 200);
    EXPECT_EQ(keys_of(report.as_map()), kReportKeys);
    const auto& config = report.as_map().at("config").as_map();
    EXPECT_EQ(config.at("grafana_internal_url"), kelm::types::Value("http://user:*****@localhost:3000"));
    EXPECT_EQ(config.at("ssl_ca_key_passphrase"), kelm::types::Value("********"));
    EXPECT_EQ(report.as_map().at("environment").as_map().at("MYSQL_ROOT_PASSWORD"), kelm::types::Value("********"));
    EXPECT_EQ(json.find("gr4fana-pw"), std::string::npos);
    EXPECT_EQ(json.find("root-pw-from-env"), std::string::npos);
    EXPECT_EQ(report.as_map().at("clients").as_map().at("client_count"), kelm::types::Value(1));
    EXPECT_FALSE(report.as_map().at("health_check").as_list().empty());
    // Written with ASCII escapes only.
    EXPECT_TRUE(std::all_of(json.begin(), json.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  }

  kelm::testing::TempDir work_;
};

TEST_F(DiagnosticDaemonTest, TheMethodAnswersAdministratorsOnly) {
  start_daemon({"--mysql-internal-url", mysql_url(), "--grafana-internal-url",
                "http://grafana:gr4fana-pw@localhost:3000"});
  ASSERT_TRUE(wait_for_workers());
  const auto call = [&](const std::vector<std::string>& login) {
    std::vector<std::string> args = {"curl", "-sS", "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(),
                                     "-H", "Content-Type: application/json", "-d",
                                     R"({"id":1,"method":"service_getDiagnosticData","params":[]})"};
    args.insert(args.end(), login.begin(), login.end());
    args.push_back(fmt::format("https://localhost:{}/rpc", port_));
    return kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(240))
        .standard_output;
  };
  const std::string answer = call({"-u", "adminuser:admin-secret"});
  const kelm::types::Value parsed = kelm::types::json_decode(answer);
  ASSERT_TRUE(parsed.as_map().at("error").is_null()) << answer.substr(0, 2000);
  const auto& report = parsed.as_map().at("result").as_map();
  EXPECT_EQ(keys_of(report), kReportKeys);
  EXPECT_EQ(report.at("config").as_map().at("grafana_internal_url"),
            kelm::types::Value("http://user:*****@localhost:3000"));
  EXPECT_EQ(answer.find("gr4fana-pw"), std::string::npos);
  EXPECT_TRUE(report.at("depots").as_map().at("ids").is_list());
  EXPECT_EQ(report.at("clients").as_map().at("client_count"), kelm::types::Value(1));

  const std::string client = call({"-u", fmt::format("client1.example.org:{}", kClientKey)});
  EXPECT_THAT(client, HasSubstr(R"("result":null)"));
  EXPECT_THAT(client, HasSubstr("No permission for method 'service_getDiagnosticData'"));
}

TEST_F(DiagnosticDaemonTest, TheCommandWritesTheReportCompressedByItsSuffix) {
  // The default name, in the working directory, lz4-compressed.
  auto output = run_command({});
  ASSERT_EQ(output.exit_code, 0) << output.standard_output << output.standard_error;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(work_.path())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0].filename().string(),
              ::testing::MatchesRegex("vozarerid-diagnostic-data-[0-9]{8}-[0-9]{6}\\.json\\.lz4"));
  EXPECT_THAT(output.standard_output,
              HasSubstr(fmt::format("Diagnostic data file '{}' successfully created.", files[0].string())));
  expect_report(read_report(files[0], "lz4"));

  // gzip by a suffix in any case, quietly.
  const fs::path gz = work_.path() / "report.JSON.GZ";
  output = run_command({"--quiet", gz.string()});
  ASSERT_EQ(output.exit_code, 0) << output.standard_output << output.standard_error;
  EXPECT_EQ(output.standard_output, "");
  expect_report(read_report(gz, "gzip"));

  // Plain JSON, and a directory receives the default name.
  output = run_command({"plain.json"});
  ASSERT_EQ(output.exit_code, 0) << output.standard_error;
  expect_report(read_report(work_.path() / "plain.json", ""));
  fs::create_directories(work_.path() / "into");
  output = run_command({"into"});
  ASSERT_EQ(output.exit_code, 0) << output.standard_error;
  EXPECT_EQ(std::distance(fs::directory_iterator(work_.path() / "into"), fs::directory_iterator()), 1);
}

TEST_F(DiagnosticDaemonTest, AFailureEndsWithOneAndAnInterruptionWithTwo) {
  auto output = run_command({"missing-dir/report.json"});
  EXPECT_EQ(output.exit_code, 1);
  EXPECT_THAT(output.standard_output,
              HasSubstr(fmt::format("Failed to create diagnostic data file '{}':", (work_.path() / "missing-dir/report.json").string())));

  // A hostnamectl that waits: the command is interrupted while it gathers the report.
  const fs::path stubs = work_.path() / "stubs";
  fs::create_directories(stubs);
  const fs::path started = work_.path() / "hostnamectl.started";
  std::ofstream(stubs / "hostnamectl") << "#!/bin/sh\ntouch '" << started.string() << "'\nexec sleep 30\n";
  fs::permissions(stubs / "hostnamectl", fs::perms::owner_all);
  kelm::system::Popen process(command_options({"--quiet"}, stubs.string()));
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(started));
  process.send_signal(SIGINT);
  output = process.communicate({}, kelm::system::Seconds(60));
  EXPECT_EQ(output.exit_code, 2);
  EXPECT_THAT(output.standard_output, HasSubstr("Generation of diagnostic data interrupted"));
  EXPECT_THAT(output.standard_error, HasSubstr("Generation of diagnostic data interrupted"));
}

}  // namespace
