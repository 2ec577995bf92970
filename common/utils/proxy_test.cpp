#include "common/utils/proxy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/utils/fixed_paths.hpp"
#include "common/testing/log_capture.hpp"

namespace kelm::utils {
namespace {

using kelm::testing::LogCapture;

namespace fs = std::filesystem;

const char* const kVariables[] = {"http_proxy", "https_proxy", "no_proxy", "CURL_CA_BUNDLE"};

// Each test starts with no proxy variables and system files below a scratch root; the
// environment and root are restored afterwards.
class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kelm-proxy-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    set_fixed_path_root(root_.string());
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      if (auto it = saved_.find(name); it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    set_fixed_path_root("/");
    fs::remove_all(root_);
  }

  void write_system_file(const std::string& path, const std::string& content) {
    fs::create_directories((root_ / path.substr(1)).parent_path());
    std::ofstream(root_ / path.substr(1)) << content;
  }

  static std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  static std::set<std::string> no_proxy_set() {
    std::set<std::string> entries;
    std::string value = env("no_proxy").value_or("");
    for (std::size_t start = 0; start <= value.size();) {
      const auto comma = std::min(value.find(',', start), value.size());
      if (comma > start) entries.insert(value.substr(start, comma - start));
      start = comma + 1;
    }
    return entries;
  }

  fs::path root_;
  std::map<std::string, std::string> saved_;
};

const std::set<std::string> kDefaultNoProxy = {"::1", "127.0.0.1", "ip6-localhost", "ip6-loopback", "localhost"};

TEST_F(Proxy, SystemSettingsGetASchemeAndTheLocalAddresses) {
  ::setenv("http_proxy", "proxy.local:3128", 1);
  ::setenv("https_proxy", "https://secure.local:3129", 1);
  ::setenv("no_proxy", " intra.lan, ,localhost", 1);
  ::setenv("CURL_CA_BUNDLE", "/somewhere/else.pem", 1);
  LogCapture log;
  const HttpSessionSettings session = prepare_proxy_environment("server.example.org");
  EXPECT_TRUE(session.proxies.empty());
  EXPECT_EQ(env("http_proxy"), "http://proxy.local:3128");
  EXPECT_EQ(env("https_proxy"), "https://secure.local:3129");
  EXPECT_EQ(env("CURL_CA_BUNDLE"), std::nullopt);
  std::set<std::string> expected = kDefaultNoProxy;
  expected.insert("intra.lan");
  EXPECT_EQ(no_proxy_set(), expected);
  // Each entry once.
  const std::string no_proxy = *env("no_proxy");
  EXPECT_EQ(std::count(no_proxy.begin(), no_proxy.end(), ','), 5);
  EXPECT_TRUE(log.contains(logging::DEBUG,
                           "Adding schema 'http://' to form proxy url from host 'proxy.local:3128'"));
  EXPECT_TRUE(log.contains(logging::DEBUG,
                           "Current proxy related environment variables: http_proxy=proxy.local:3128, "
                           "https_proxy=https://secure.local:3129, no_proxy= intra.lan, ,localhost, "
                           "no_proxy_list=['intra.lan', 'localhost']"));
  EXPECT_TRUE(log.contains(logging::INFO, "Using proxy settings: http_proxy='http://proxy.local:3128', "
                                                "https_proxy='https://secure.local:3129', no_proxy='" +
                                                    *env("no_proxy") + "'"));
}

TEST_F(Proxy, SystemNoProxyStarStays) {
  ::setenv("no_proxy", "*", 1);
  prepare_proxy_environment("server.example.org", "SYSTEM");
  EXPECT_EQ(env("no_proxy"), "*");
}

TEST_F(Proxy, ExplicitUrl) {
  ::setenv("http_proxy", "http://env-proxy:1", 1);
  ::setenv("https_proxy", "http://env-proxy:2", 1);
  ::setenv("no_proxy", "intra.lan", 1);
  HttpSessionSettings session = prepare_proxy_environment("server.example.org", "proxy.example.org:8080");
  EXPECT_EQ(session.proxies, (std::map<std::string, std::string>{{"http", "http://proxy.example.org:8080"},
                                                                 {"https", "http://proxy.example.org:8080"}}));
  EXPECT_EQ(env("http_proxy"), std::nullopt);
  EXPECT_EQ(env("https_proxy"), std::nullopt);
  EXPECT_EQ(no_proxy_set(), kDefaultNoProxy);

  session = prepare_proxy_environment("server.example.org", "https://proxy.example.org", std::vector<std::string>{"a"});
  EXPECT_EQ(session.proxies.at("https"), "https://proxy.example.org");
  EXPECT_EQ(env("no_proxy"), "a");
}

TEST_F(Proxy, ExplicitUrlIsNotUsedForALocalHost) {
  ::setenv("http_proxy", "http://env-proxy:1", 1);
  LogCapture log;
  HttpSessionSettings given;
  given.proxies["ftp"] = "kept";
  const HttpSessionSettings session = prepare_proxy_environment("localhost", "http://proxy:8080", std::nullopt, given);
  EXPECT_EQ(session, given);
  EXPECT_EQ(env("http_proxy"), "http://env-proxy:1");
  EXPECT_EQ(no_proxy_set(), kDefaultNoProxy);
  EXPECT_TRUE(log.contains(logging::INFO, "Not using proxy for address localhost"));
  EXPECT_TRUE(log.contains(logging::INFO, "Using proxy settings: http_proxy='http://proxy:8080', "
                                                "https_proxy='http://proxy:8080', no_proxy='" +
                                                    *env("no_proxy") + "'"));
}

TEST_F(Proxy, NoProxyUrl) {
  for (const std::optional<std::string>& url : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ::setenv("no_proxy", "intra.lan", 1);
    LogCapture log;
    const HttpSessionSettings session = prepare_proxy_environment("server.example.org", url);
    EXPECT_TRUE(session.proxies.empty());
    EXPECT_EQ(env("no_proxy"), "*");
    EXPECT_TRUE(log.contains(logging::DEBUG, "Not using a proxy"));
  }
}

TEST_F(Proxy, PasswordsInProxyUrlsAreNotLogged) {
  ::setenv("http_proxy", "http://user:s3cret@proxy:3128", 1);
  LogCapture log;
  prepare_proxy_environment("server.example.org", "system");
  prepare_proxy_environment("server.example.org", "user:s3cret@proxy:3128");
  ASSERT_FALSE(log.records().empty());
  for (const auto& record : log.records()) EXPECT_EQ(record.message.find("s3cret"), std::string::npos) << record.message;

  struct Case {
    const char* url;
    const char* redacted;
  } cases[] = {
      {"http://user:pw@proxy:3128/path", "http://user:***@proxy:3128/path"},
      {"user:pw@proxy:3128", "user:***@proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"http://us:er:p@w@proxy", "http://us:***@proxy"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_password(c.url), c.redacted) << c.url;
}

TEST_F(Proxy, SystemFilesFillUnsetVariablesFirstFileWins) {
  write_system_file("/etc/environment", "# comment\nPATH=/usr/bin\nno equals sign\nexport https_proxy = 'http://first:2'\n");
  write_system_file("/etc/sysconfig/proxy",
                    "PROXY_ENABLED=\"yes\"\nHTTP_PROXY=\"http://proxy.sysconfig:3128\"\n"
                    "https_proxy=http://second:2\nNO_PROXY=\"\"\n");
  fs::create_directories(root_ / "etc/default");
  ::setenv("no_proxy", "", 1);  // empty counts as unset
  update_environment_from_config_files();
  EXPECT_EQ(env("http_proxy"), "http://proxy.sysconfig:3128");
  EXPECT_EQ(env("https_proxy"), "http://first:2");
  EXPECT_EQ(env("no_proxy"), "");
  EXPECT_EQ(env("PROXY_ENABLED"), std::nullopt);
  EXPECT_EQ(env("path"), std::nullopt);
}

TEST_F(Proxy, SystemFilesNeverReplaceSetVariables) {
  write_system_file("/etc/environment", "http_proxy=http://from-file:1\nno_proxy=\"a, b\"\n");
  ::setenv("http_proxy", "http://from-env:1", 1);
  LogCapture log;
  update_environment_from_config_files();
  EXPECT_EQ(env("http_proxy"), "http://from-env:1");
  EXPECT_EQ(env("no_proxy"), "a, b");
  EXPECT_TRUE(log.contains(logging::DEBUG, "Updating environment from " + (root_ / "etc/environment").string()));
  EXPECT_EQ(log.records().size(), 1u);  // the missing files and the directory are skipped silently
}

TEST_F(Proxy, GivenFilesReplaceTheDefaults) {
  write_system_file("/etc/environment", "http_proxy=http://default:1\n");
  write_system_file("/custom", "http_proxy=http://custom:1\n");
  update_environment_from_config_files(std::vector<fs::path>{root_ / "custom", root_ / "missing"});
  EXPECT_EQ(env("http_proxy"), "http://custom:1");
}

TEST_F(Proxy, SystemProxyReadsTheFiles) {
  write_system_file("/etc/sysconfig/proxy", "HTTP_PROXY=\"proxy.sysconfig:3128\"\n");
  prepare_proxy_environment("server.example.org", "system");
  EXPECT_EQ(env("http_proxy"), "http://proxy.sysconfig:3128");
}

}  // namespace
}  // namespace kelm::utils
