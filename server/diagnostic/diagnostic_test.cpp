#include "server/diagnostic/diagnostic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/logging/secret_filter.hpp"
#include "common/system/errors.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "common/utils/compression.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/config/config.hpp"
#include "server/redis/test_support.hpp"
#include "server/utils/system_programs_testing.hpp"

namespace vozarerid::diagnostic {
namespace {

namespace rpc = backend::rpc;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

TEST(DiagnosticMaskingTest, UrlCredentials) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"http://grafana:s3cret@localhost:3000", "http://user:*****@localhost:3000"},
      {"redis://:pass@word@redis:6379/0", "redis://user:*****@redis:6379/0"},
      {"mysql://root@db/x", "mysql://root@db/x"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"user:pw@host", "user:pw@host"},
      {"a //b@c:d", "a //b@c:d"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_credentials(c.text), c.expected) << c.text;
}

TEST(DiagnosticMaskingTest, SecretVariables) {
  kelm::logging::secret_filter().add_secrets({"registered-secret-value"});
  const struct {
    const char* name;
    const char* value;
    bool secret;
  } cases[] = {
      {"MYSQL_ROOT_PASSWORD", "x", true},
      {"VOZARERID_SSL_CA_KEY_PASSPHRASE", "x", true},
      {"VOZARERID_SETUP_ADMIN_PASSWORD", "", true},
      {"github_token", "x", true},
      {"Client_Secret", "x", true},
      {"TLS_PRIVATE_KEY", "x", true},
      {"ANYTHING", "registered-secret-value", true},
      {"ANYTHING", "registered-secret", false},
      {"HOME", "/root", false},
      {"PRIVATEKEY", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_variable(c.name, c.value), c.secret) << c.name;
  kelm::logging::secret_filter().remove_secrets({"registered-secret-value"});
}

TEST(DiagnosticMaskingTest, EnvironmentMasksSecretsAndCredentials) {
  kelm::testing::ScopedEnv root_password("MYSQL_ROOT_PASSWORD", "topsecret-root");
  kelm::testing::ScopedEnv passphrase("VOZARERID_SSL_CA_KEY_PASSPHRASE", "ca-passphrase");
  kelm::testing::ScopedEnv url("VOZARERID_GRAFANA_INTERNAL_URL", "http://admin:pw@grafana:3000");
  kelm::testing::ScopedEnv plain("DIAGNOSTIC_TEST_PLAIN", "plain value");
  const Map environment = get_environment();
  EXPECT_EQ(environment.at("MYSQL_ROOT_PASSWORD"), Value("********"));
  EXPECT_EQ(environment.at("VOZARERID_SSL_CA_KEY_PASSPHRASE"), Value("********"));
  EXPECT_EQ(environment.at("VOZARERID_GRAFANA_INTERNAL_URL"), Value("http://user:*****@grafana:3000"));
  EXPECT_EQ(environment.at("DIAGNOSTIC_TEST_PLAIN"), Value("plain value"));
  const std::string json = kelm::types::json_encode(Value(environment));
  for (const char* secret : {"topsecret-root", "ca-passphrase", "admin:pw"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;
  }
}

TEST(DiagnosticMaskingTest, ConfigMasksSecretOptionsAndCredentials) {
  kelm::testing::TempDir root;
  std::filesystem::create_directories(root / "etc/kelm");
  kelm::testing::ScopedSystemRoot root_guard(root.path());
  kelm::config::KelmConfig global(false);
  config::ConfigSources sources;
  sources.args = {"--grafana-internal-url", "http://grafana:gr4fana@localhost:3000",
                  "--redis-internal-url", "redis://default:r3dis@localhost:6379"};
  sources.global = &global;
  sources.environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "VOZARERID_SSL_CA_KEY_PASSPHRASE") return "ca-secret-passphrase";
    return std::nullopt;
  };
  config::Config config(std::move(sources));
  ASSERT_EQ(config.get_string("ssl_ca_key_passphrase"), "ca-secret-passphrase");

  const Map options = get_config(config);
  EXPECT_EQ(keys_of(options), keys_of(config.items()));
  for (const char* name : {"ssl_ca_key_passphrase", "ssl_server_key_passphrase", "saml_sp_private_key",
                           "database_encryption_keys", "admin_password"}) {
    if (options.contains(name)) {
      EXPECT_EQ(options.at(name), Value("********")) << name;
    }
  }
  EXPECT_EQ(options.at("grafana_internal_url"), Value("http://user:*****@localhost:3000"));
  EXPECT_EQ(options.at("redis_internal_url"), Value("redis://user:*****@localhost:6379"));
  EXPECT_EQ(options.at("workers"), config.get("workers"));
  const std::string json = kelm::types::json_encode(Value(options));
  for (const char* secret : {"ca-secret-passphrase", "gr4fana", "r3dis"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;
  }
}

TEST(DiagnosticSectionsTest, WholeDaysSinceLastSeen) {
  // 2025-06-01 12:00:00 local time.
  std::tm noon{};
  noon.tm_year = 125;
  noon.tm_mon = 5;
  noon.tm_mday = 1;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  const std::time_t now = std::mktime(&noon);
  const struct {
    const char* last_seen;
    std::optional<long long> days;
  } cases[] = {
      {"2025-06-01 12:00:00", 0},       {"2025-06-01 11:59:59", 0},       {"2024-06-01 12:00:00", 365},
      {"2024-06-01 12:00:01", 364},     {"2024-06-01 13:00:00", 364},     {"2025-05-31 12:00:00", 1},
      {"2025-06-02 12:00:00", -1},      {"not a time", std::nullopt},     {"2025-06-01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_days_since(c.last_seen, now), c.days) << c.last_seen;
}

TEST(DiagnosticSectionsTest, OsRelease) {
  utils::testing::StubSystem system;
  EXPECT_EQ(get_os_release(), Map{});
  system.system_file("/etc/os-release",
                     "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                     "NAME=\"Debian GNU/Linux\"\n"
                     "  version_id = \"12\"\n"
                     "# COMMENT=x\n"
                     "ID=debian\n"
                     "X=short key\n"
                     "EMPTY=\"\"\n"
                     "ID=\"debian-later\" trailing\n");
  EXPECT_EQ(get_os_release(), (Map{{"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
                                   {"NAME", "Debian GNU/Linux"},
                                   {"VERSION_ID", "12"},
                                   {"ID", "debian-later"}}));
}

TEST(DiagnosticSectionsTest, SystemInfo) {
  utils::testing::StubSystem system;
  system.system_file("/sys/devices/virtual/dmi/id/product_name", "  Virtual Machine \n");
  system.output("hostnamectl",
                " Static hostname: config\n       Icon name: computer-vm\nno colon here\n"
                "Operating System: Debian GNU/Linux 12 (bookworm)\n");
  Map info = get_system_info();
  EXPECT_EQ(info.at("product_name"), Value("Virtual Machine"));
  EXPECT_TRUE(info.at("docker").is_bool());
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"product_name", "docker", "Static hostname", "Icon name",
                                                     "Operating System"}));
  EXPECT_EQ(info.at("Operating System"), Value("Debian GNU/Linux 12 (bookworm)"));
  EXPECT_EQ(system.calls(), std::vector<std::string>{"hostnamectl [status]"});

  // No product name file, and a failing hostnamectl: warnings and no entries.
  std::filesystem::remove(system.root() + "/sys/devices/virtual/dmi/id/product_name");
  system.exit_code("hostnamectl", 1);
  kelm::testing::LogCapture log;
  info = get_system_info();
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"product_name", "docker"}));
  EXPECT_TRUE(info.at("product_name").is_null());
  EXPECT_TRUE(log.contains(kelm::logging::WARNING, "Could not read '/sys/devices/virtual/dmi/id/product_name'"));
  EXPECT_TRUE(log.contains(kelm::logging::WARNING, "hostnamectl command not found."));
  system.remove("hostnamectl");
  kelm::testing::ScopedEnv path("PATH", system.root() + "/stubs");
  EXPECT_EQ(keys_of(get_system_info()), (std::vector<std::string>{"product_name", "docker"}));
}

TEST(DiagnosticSectionsTest, LsbRelease) {
  utils::testing::StubSystem system;
  system.output("lsb_release",
                "No LSB modules are available.\nDistributor ID:\tDebian\nDescription:\tDebian GNU/Linux 12 (bookworm)\n"
                "Release:\t12\nCodename:\tbookworm\n");
  EXPECT_EQ(get_lsb_release(), (Map{{"DISTRIBUTOR_ID", "Debian"},
                                    {"DESCRIPTION", "Debian GNU/Linux 12 (bookworm)"},
                                    {"RELEASE", "12"},
                                    {"CODENAME", "bookworm"}}));
  // Its exit code does not matter.
  system.exit_code("lsb_release", 3);
  EXPECT_EQ(get_lsb_release().at("RELEASE"), Value("12"));

  system.output("lsb_release", "Distributor ID:\tUnivention\nRelease:\t5.0-7 errata\n");
  system.output("ucr", "domaincontroller_master\n");
  system.clear_calls();
  EXPECT_EQ(get_lsb_release(), (Map{{"DISTRIBUTOR_ID", "Univention"},
                                    {"RELEASE", "5.0-7 errata"},
                                    {"UCS_ROLE", "domaincontroller_master"}}));
  EXPECT_EQ(system.calls(), (std::vector<std::string>{"lsb_release [-a]", "ucr [get] [server/role]"}));

  kelm::testing::ScopedEnv path("PATH", system.root() + "/nowhere");
  EXPECT_EQ(get_lsb_release(), Map{});
}

TEST(DiagnosticSectionsTest, ProcessorMemoryAndDisks) {
  utils::testing::StubSystem system;
  kelm::testing::LogCapture log;
  EXPECT_EQ(get_processor_info(), Map{});
  EXPECT_TRUE(log.contains(kelm::logging::WARNING, "Could not read '/proc/cpuinfo'."));
  system.system_file("/proc/cpuinfo",
                     "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Old CPU\nflags\t\t: fpu vme\n\n"
                     "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R)\n"
                     "flags\t\t: fpu vme de pse\nbugs\t\t:\n");
  const Map processor = get_processor_info();
  EXPECT_EQ(keys_of(processor),
            (std::vector<std::string>{"vendor", "model", "flags", "bugs", "cpu_count", "load_avg"}));
  EXPECT_EQ(processor.at("model"), Value("Intel(R) Xeon(R)"));
  EXPECT_EQ(processor.at("flags"), Value(List{"fpu", "vme", "de", "pse"}));
  EXPECT_EQ(processor.at("bugs"), Value(List{}));
  EXPECT_GE(processor.at("cpu_count").as_int(), 1);
  EXPECT_EQ(processor.at("load_avg").as_list().size(), 3u);

  system.system_file("/proc/meminfo",
                     "MemTotal:       16252928 kB\nMemFree:         1000000 kB\nMemAvailable:    8220672 kB\n");
  EXPECT_EQ(get_memory_info(), (Map{{"total", std::uint64_t{16642998272}},
                                    {"available", std::uint64_t{8417968128}},
                                    {"total_human", "15.5GiB"},
                                    {"available_human", "7.84GiB"},
                                    {"used_percent", 49.4}}));
  system.system_file("/proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 16777216 kB\n");
  EXPECT_EQ(get_memory_info().at("total_human"), Value("16.0GiB"));

  system.system_file("/proc/filesystems", "nodev\tproc\n\text4\n");
  system.system_file("/proc/self/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /var/lib/kelm/depot ext4 rw 0 0\n");
  std::filesystem::create_directories(system.root() + "/var/lib/kelm/depot");
  const Map disks = get_disk_info();
  EXPECT_EQ(keys_of(disks), (std::vector<std::string>{"/var/lib/kelm/depot", "/"}));
  struct statvfs figures {};
  ASSERT_EQ(::statvfs(system.root().c_str(), &figures), 0);
  const Map& slash = disks.at("/").as_map();
  EXPECT_EQ(keys_of(slash), (std::vector<std::string>{"total", "used", "free", "total_human", "used_human", "free_human"}));
  const std::uint64_t total = figures.f_blocks * figures.f_frsize;
  EXPECT_EQ(slash.at("total").as_uint(), total);
  EXPECT_EQ(slash.at("total_human"), Value(fmt::format("{}GiB", static_cast<double>(total) / 1073741824.0)));
}

TEST(DiagnosticSectionsTest, NetworkHasTheLoopbackInterface) {
  const Map network = get_network_info();
  ASSERT_TRUE(network.contains("lo"));
  const List& entries = network.at("lo").as_list();
  ASSERT_GE(entries.size(), 2u);
  const Map& state = entries.back().as_map();
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"is up", "duplex", "speed", "mtu", "flags"}));
  EXPECT_THAT(state.at("flags").as_string(), ::testing::HasSubstr("loopback"));
  EXPECT_GT(state.at("mtu").as_int(), 0);
  bool ipv4 = false;
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    const Map& entry = entries[i].as_map();
    ASSERT_EQ(entry.size(), 1u);
    if (const Value* address = entry.find("AF_INET")) {
      ipv4 = true;
      EXPECT_EQ(address->as_map().at("address"), Value("127.0.0.1"));
      EXPECT_EQ(address->as_map().at("netmask"), Value("255.0.0.0"));
      EXPECT_EQ(keys_of(address->as_map()),
                (std::vector<std::string>{"family", "address", "netmask", "broadcast", "point to point"}));
    }
  }
  EXPECT_TRUE(ipv4);
}

TEST(DiagnosticSectionsTest, ProxyVariablesAfterThePreparation) {
  utils::testing::StubSystem system;
  kelm::testing::ScopedEnv http("http_proxy", "proxy.local:3128");
  kelm::testing::ScopedEnv https("https_proxy", "http://user:secret@proxy.local:3128");
  kelm::testing::ScopedEnv no_proxy("no_proxy", "example.org");
  const Map vars = get_proxy_vars();
  EXPECT_EQ(keys_of(vars), (std::vector<std::string>{"http_proxy", "https_proxy", "no_proxy"}));
  EXPECT_EQ(vars.at("http_proxy"), Value("http://proxy.local:3128"));
  EXPECT_EQ(vars.at("https_proxy"), Value("http://user:*****@proxy.local:3128"));
  EXPECT_THAT(vars.at("no_proxy").as_string(), ::testing::StartsWith("example.org,"));
}

TEST(DiagnosticReportTest, FileNamesAndEncodings) {
  std::tm when{};
  when.tm_year = 126;
  when.tm_mon = 0;
  when.tm_mday = 2;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 5;
  when.tm_isdst = -1;
  EXPECT_EQ(data_filename(std::mktime(&when)), "vozarerid-diagnostic-data-20260102-030405.json.lz4");

  const Map report{{"vozarerid_version", "4.3"}, {"text", "grün"}, {"empty", Map{}}};
  const std::string json = "{\n  \"vozarerid_version\": \"4.3\",\n  \"text\": \"gr\\u00fcn\",\n  \"empty\": {}\n}";
  EXPECT_EQ(encode_report(report, "/x/report.json"), json);
  EXPECT_EQ(encode_report(report, "/x/report"), json);
  EXPECT_EQ(kelm::utils::decompress_data(encode_report(report, "/x/a.json.lz4"), "lz4"), json);
  EXPECT_EQ(kelm::utils::decompress_data(encode_report(report, "/x/a.JSON.GZ"), "gz"), json);
  EXPECT_EQ(kelm::utils::decompress_data(encode_report(report, "/x/a.Lz4"), "lz4"), json);
}

// The sections that read the database, through a backend over a scratch database.
class DiagnosticDatabaseTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    if (IsSkipped()) return;
    make_backend({&rpc::register_host_methods, &rpc::register_product_methods, &rpc::register_product_on_depot_methods});
    execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('config.test.local', 'KelmConfigserver'), "
            "('depot1.test.local', 'KelmDepotserver')");
    execute(fmt::format("INSERT INTO `HOST` (`hostId`, `type`, `lastSeen`) VALUES "
                        "('c1.test.local', 'KelmClient', '{}'), ('c2.test.local', 'KelmClient', '{}'), "
                        "('c3.test.local', 'KelmClient', NULL), ('c4.test.local', 'KelmClient', '{}')",
                        local_time_ago(0), local_time_ago(365LL * 86400), local_time_ago(364LL * 86400 + 23 * 3600)));
    execute("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
            "('firefox', '1.0', '2', 'LocalbootProduct'), ('win10', '1.0', '2', 'NetbootProduct')");
    for (const auto& [product, depot, type] :
         {std::tuple{"firefox", "config.test.local", "LocalbootProduct"},
          std::tuple{"firefox", "depot1.test.local", "LocalbootProduct"},
          std::tuple{"win10", "depot1.test.local", "NetbootProduct"}}) {
      execute(fmt::format("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, "
                          "`depotId`, `productType`) VALUES ('{}', '1.0', '2', '{}', '{}')",
                          product, depot, type));
    }
  }

  // The local wall-clock time `seconds` before now, as the database holds it.
  static std::string local_time_ago(long long seconds) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const std::time_t then = ::timegm(&local) - static_cast<std::time_t>(seconds);
    std::tm wall{};
    ::gmtime_r(&then, &wall);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &wall);
    return text;
  }
};

TEST_F(DiagnosticDatabaseTest, DepotsClientsProductsAndExtensions) {
  EXPECT_EQ(get_depot_info(backend()), (Map{{"ids", List{"config.test.local", "depot1.test.local"}}}));
  // c1 was seen now, c4 364 days and 23 hours ago; c2 exactly 365 days ago, c3 never.
  EXPECT_EQ(get_client_info(backend()), (Map{{"client_count", 4}, {"active_client_count", 2}}));
  EXPECT_EQ(get_kelm_product_versions(backend()),
            (Map{{"config.test.local", Map{{"firefox", Map{{"version", "1.0-2"}, {"type", "LocalbootProduct"}}}}},
                 {"depot1.test.local", Map{{"firefox", Map{{"version", "1.0-2"}, {"type", "LocalbootProduct"}}},
                                           {"win10", Map{{"version", "1.0-2"}, {"type", "NetbootProduct"}}}}}}));
  EXPECT_EQ(get_backendmanager_extension_methods(backend()), Map{});
  backend().extender_methods = {
      {.name = "getClients", .signature = {{"depotIds", "list"}, {"*args", ""}}, .file = "/etc/kelm/extend.d/10.conf"},
      {.name = "host_getIdents", .signature = {}, .file = "/etc/kelm/extend.d/20.conf", .overwrite = true}};
  EXPECT_EQ(get_backendmanager_extension_methods(backend()),
            (Map{{"getClients", Map{{"signature", List{Map{{"depotIds", "list"}}, Map{{"*args", ""}}}},
                                    {"file", "/etc/kelm/extend.d/10.conf"},
                                    {"overwrite", false}}},
                 {"host_getIdents",
                  Map{{"signature", List{}}, {"file", "/etc/kelm/extend.d/20.conf"}, {"overwrite", true}}}}));
}

TEST_F(DiagnosticDatabaseTest, TheWholeReportInItsOrder) {
  REQUIRE_REDIS();
  const std::string prefix = redis::testing::use_test_server();
  utils::testing::StubSystem system;
  system.system_file("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  system.system_file("/proc/meminfo", "MemTotal: 1024 kB\nMemAvailable: 512 kB\n");
  system.output("dpkg", "ii  kelm-server 4.3.1-1 amd64 the server\nii  other 1.0 all other\n");
  system.output("lsb_release", "Distributor ID:\tDebian\n");
  kelm::testing::ScopedEnv root_password("MYSQL_ROOT_PASSWORD", "root-password-in-env");
  // The report prepares the proxy variables of the process: they are restored afterwards.
  kelm::testing::ScopedEnv http("http_proxy", std::nullopt);
  kelm::testing::ScopedEnv https("https_proxy", std::nullopt);
  kelm::testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
  kelm::config::KelmConfig global(false);
  config::ConfigSources sources;
  sources.global = &global;
  sources.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  config::Config config(std::move(sources));

  int health_checks = 0;
  DiagnosticServices services{.config = &config,
                              .redis = std::make_shared<const redis::RedisAccess>(redis::testing::test_access()),
                              .backend = [this]() -> rpc::BackendProtocol& { return backend(); },
                              .health_check =
                                  [&](const std::function<void(Value)>& on_result) {
                                    ++health_checks;
                                    on_result(Map{{"check_id", "a"}, {"check_status", "ok"}});
                                    on_result(Map{{"check_id", "b"}, {"check_status", "warning"}});
                                  },
                              .version = "4.3.1 [kelm-common=4.3.55.1]"};
  boost::asio::thread_pool pool(1);
  const Map report = redis::testing::run_async(get_diagnostic_data(services, pool.get_executor()));
  pool.join();
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"vozarerid_version", "environment", "runtime_info", "system", "processor",
                                      "memory", "disks", "os_release", "lsb_release", "network", "proxy_vars",
                                      "config", "depots", "clients", "products", "packages",
                                      "backendmanager_extensions", "health_check", "redis_info"}));
  EXPECT_EQ(report.at("vozarerid_version"), Value("4.3.1 [kelm-common=4.3.55.1]"));
  EXPECT_EQ(report.at("runtime_info").as_map().at("version"), Value("4.3.1 [kelm-common=4.3.55.1]"));
  EXPECT_EQ(report.at("environment").as_map().at("MYSQL_ROOT_PASSWORD"), Value("********"));
  EXPECT_EQ(report.at("os_release"), (Map{{"ID", "debian"}, {"VERSION_ID", "12"}}));
  EXPECT_EQ(report.at("lsb_release"), (Map{{"DISTRIBUTOR_ID", "Debian"}}));
  EXPECT_EQ(report.at("packages"), (Map{{"kelm-server", "4.3.1-1"}}));
  EXPECT_EQ(report.at("clients").as_map().at("client_count"), Value(4));
  EXPECT_EQ(health_checks, 1);
  EXPECT_EQ(report.at("health_check").as_list().size(), 2u);
  EXPECT_TRUE(report.at("redis_info").as_map().contains("key_info"));
  const std::string json = kelm::types::json_encode_indented(Value(report), 2, true);
  EXPECT_EQ(json.find("root-password-in-env"), std::string::npos);

  // A failing package tool fails the whole report.
  system.exit_code("dpkg", 1);
  boost::asio::thread_pool second(1);
  EXPECT_THROW(redis::testing::run_async(get_diagnostic_data(services, second.get_executor())),
               kelm::system::CommandFailedError);
  second.join();
  redis::testing::delete_test_keys(prefix);
}

}  // namespace
}  // namespace vozarerid::diagnostic
