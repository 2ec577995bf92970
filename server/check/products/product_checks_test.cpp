/*
 * Runs the product checks against a test database, Redis and a local HTTP server that stands in
 * for the package repository. The fixture's helpers write hosts, products and configuration states
 * straight into the tables; the code under test then gets settings() and sources(), and its
 * messages, details and statuses are compared. Ages count back from one fixed time shared by the
 * rows, the release dates and the checks, so the outcome does not depend on the day of the run.
 */
#include "server/check/products/product_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/configs/config_states.hpp"
#include "server/backend/objects/configs/configs.hpp"
#include "server/backend/objects/hosts/hosts.hpp"
#include "server/backend/objects/products/products.hpp"
#include "server/config/version_text.hpp"
#include "server/http/plain_http_server.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::check::product_checks {
namespace {

namespace rpc = backend::rpc;
using ::testing::HasSubstr;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// 2025-06-01 00:00:00 UTC.
constexpr std::time_t kNow = 1748736000;

// "YYYY-MM-DD HH:MM:SS" of `days` days before kNow, local time as the database holds it.
std::string days_ago(int days) {
  // A day is counted as 86400 seconds, so across a change of summer time the local hour shifts by
  // one. Where local time is UTC, 30 gives 2025-05-02 00:00:00.
  const std::time_t when = kNow - static_cast<std::time_t>(days) * 86400;
  std::tm local{};
  ::localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// "YYYY-MM-DDTHH:MM:SSZ" of `days` days before kNow.
std::string released_days_ago(int days) {
  const std::time_t when = kNow - static_cast<std::time_t>(days) * 86400;
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// One package of a repository document; `release_date` empty: none.
std::string package(const std::string& product, const std::string& product_version, const std::string& package_version,
                    const std::string& release_date) {
  // Doubled braces come out as single ones. Product "p" with "1.0" and "1" yields an entry keyed
  // "1.0-1"; without a date the release_date key is absent rather than empty.
  return fmt::format(R"("{}-{}": {{"url": "{}.kelm", "size": 1, "product_id": "{}", "product_version": "{}",)"
                     R"( "package_version": "{}"{}}})",
                     product_version, package_version, product, product, product_version, package_version,
                     release_date.empty() ? "" : fmt::format(R"(, "release_date": "{}")", release_date));
}

// The package repository: serves the document it holds at "/stable/packages.msgpack.zstd".
class Repository {
 public:
  // Port 0 lets the system pick a free port, which url() asks for afterwards. The handler captures
  // this, so the object must stay where it was built while the server runs.
  Repository()
      : http_(0, [this](const http::PlainRequest& request) {
          const int status = status_.load();
          if (status != 200) return http::PlainAnswer{status, {}, "failing"};
          if (request.target != "/stable/packages.msgpack.zstd") return http::PlainAnswer{404, {}, "no such file"};
          // The handler and set() can run on different threads, so the document is copied into the
          // answer under the lock.
          std::lock_guard lock(mutex_);
          return http::PlainAnswer{200, {{"Content-Type", "application/octet-stream"}}, document_};
        }, true) {}

  // Products by id, each with its packages (see `package`).
  void set(const std::vector<std::pair<std::string, std::vector<std::string>>>& products) {
    // The order given here becomes the order in the document, which the version test relies on.
    // The text is built before the lock is taken, so a request waits only for the assignment.
    std::string text;
    for (const auto& [id, packages] : products) {
      std::string versions;
      for (const auto& entry : packages) versions += (versions.empty() ? "" : ", ") + entry;
      text += fmt::format(R"({}"{}": {{{}}})", text.empty() ? "" : ", ", id, versions);
    }
    std::lock_guard lock(mutex_);
    // JSON text, neither packed nor compressed in spite of the name in the URL.
    document_ = R"({"schema_version": "1.2", "packages": {)" + text + "}}";
  }
  void fail_with(int status) { status_ = status; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/stable/packages.msgpack.zstd", http_.port()); }

 private:
  std::mutex mutex_;
  std::string document_ = "{}";
  std::atomic<int> status_{200};
  // Declared last so that the mutex, document and status the handler uses exist before the server
  // starts and outlive it: members are destroyed in reverse order.
  http::PlainHttpServer http_;
};

class ProductChecksTest : public rpc::testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    // A skip in the base class ends only the base's SetUp, so this one has to ask before it goes
    // on without a database.
    if (IsSkipped()) return;
    REQUIRE_REDIS();
    prefix_ = redis::testing::use_test_server();
    make_backend({&rpc::register_host_methods, &rpc::register_config_methods, &rpc::register_config_state_methods,
                  &rpc::register_product_methods, &rpc::register_product_on_depot_methods});
    execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('kelm.check.enabled', 'BoolConfig'), "
            "('clientconfig.depot.id', 'UnicodeConfig')");
    // Checks are on for a host unless disable_checks stores a state for it: 1 is the default, 0
    // only the other possible value. A client without a depot state belongs to d1.test.local.
    execute("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES ('kelm.check.enabled', '1', 1), "
            "('kelm.check.enabled', '0', 0), ('clientconfig.depot.id', 'd1.test.local', 1)");
  }
  void TearDown() override {
    // The prefix is still empty when SetUp stopped early; this test has then written no keys.
    if (!prefix_.empty()) redis::testing::delete_test_keys(prefix_);
    FamilyDatabase::TearDown();
  }
  // The backend is reached through this fixture, so the settings may not outlive the test. The
  // cache keys start with the prefix that TearDown hands to delete_test_keys.
  CheckSettings settings() {
    return CheckSettings{.redis = redis::testing::test_access(),
                         .cache_key_base = prefix_ + ":checkcache",
                         .backend = [this]() -> rpc::BackendProtocol& { return backend(); }};
  }
  ProductCheckSources sources() { return ProductCheckSources{.repo_file_url = repository_.url(), .now = kNow}; }

  void host(const std::string& id, const std::string& type, const std::string& last_seen = {}) {
    execute(fmt::format("INSERT INTO `HOST` (`hostId`, `type`, `lastSeen`) VALUES ('{}', '{}', {})", id, type,
                        last_seen.empty() ? "NULL" : "'" + last_seen + "'"));
  }
  void disable_checks(const std::string& host_id) {
    execute("INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES ('kelm.check.enabled', '" + host_id +
            "', '[false]')");
  }
  // A product on a depot installed `days` days before kNow.
  void on_depot(const std::string& depot, const std::string& product, const std::string& version, int days,
                const std::string& type = "LocalbootProduct", bool locked = false) {
    const auto dash = version.rfind('-');
    // IGNORE because a test may put one version on two depots, as with firefox 2.0-1: the product
    // row exists once, the depot row per depot.
    execute(fmt::format("INSERT IGNORE INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) "
                        "VALUES ('{}', '{}', '{}', '{}')",
                        product, version.substr(0, dash), version.substr(dash + 1), type));
    execute(fmt::format("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
                        "`productType`, `locked`, `installationTime`) VALUES ('{}', '{}', '{}', '{}', '{}', {}, '{}')",
                        product, version.substr(0, dash), version.substr(dash + 1), depot, type, locked ? 1 : 0,
                        days_ago(days)));
  }
  void on_client(const std::string& client, const std::string& product, const std::string& version,
                 const std::string& status = "installed") {
    const auto dash = version.rfind('-');
    execute(fmt::format("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`, "
                        "`installationStatus`, `productVersion`, `packageVersion`) VALUES ('{}', '{}', "
                        "'LocalbootProduct', '{}', '{}', '{}')",
                        product, client, status, version.substr(0, dash), version.substr(dash + 1)));
  }

  // "<status> <message>" of each partial result, in order.
  static std::vector<std::string> partials(const CheckResult& result) {
    std::vector<std::string> out;
    for (const auto& partial : result.partial_results) {
      out.push_back(std::string(status_text(partial.check_status)) + " " + partial.message);
    }
    return out;
  }

  std::string prefix_;
  Repository repository_;
};

TEST_F(ProductChecksTest, AvailableVersionsFollowReleaseDates) {
  repository_.set({{"p", {package("p", "1.0", "1", released_days_ago(30)), package("p", "2.0", "1", released_days_ago(2))}},
                   {"q", {package("q", "1.0", "1", "")}},
                   {"unwanted", {package("unwanted", "1.0", "1", released_days_ago(30))}},
                   {"fresh", {package("fresh", "1.0", "1", released_days_ago(1))}}});
  // The package of "unwanted" is 30 days old, so only the id filter can drop it. The set sorts as
  // fresh, p, q, while the results below follow the document.
  const std::set<std::string> wanted{"p", "q", "fresh"};
  using Versions = std::vector<std::pair<std::string, std::string>>;
  // A week's minimum age: the newest version of "p" and the only one of "fresh" are not expected
  // yet, nor is "q", whose package has no release date and so counts as new.
  EXPECT_EQ(get_available_product_versions(settings(), sources(), wanted, 7 * 86400), (Versions{{"p", "1.0-1"}}));
  // For "p", 2.0-1 comes later in the document and takes the place of 1.0-1 without moving, so "p"
  // stays first. "q" passes now: its missing date matters only when an age is asked for.
  EXPECT_EQ(get_available_product_versions(settings(), sources(), wanted),
            (Versions{{"p", "2.0-1"}, {"q", "1.0-1"}, {"fresh", "1.0-1"}}));

  // A release date without time zone cannot be compared with the current time.
  repository_.set({{"p", {package("p", "1.0", "1", "2025-01-01T00:00:00")}}});
  EXPECT_THROW(get_available_product_versions(settings(), sources(), wanted), std::runtime_error);
}

TEST_F(ProductChecksTest, ProductsOnDepots) {
  repository_.set({{"kelm-script", {package("kelm-script", "4.3.1.0", "1", released_days_ago(30))}},
                   {"kelm-linux-client-agent", {package("kelm-linux-client-agent", "4.3.0.0", "1", released_days_ago(30))}},
                   {"win10", {package("win10", "2.0", "1", released_days_ago(30))}},
                   {"kelm-client-agent", {package("kelm-client-agent", "4.3.0.0", "1", released_days_ago(30))}}});
  for (const char* depot : {"d1.test.local", "d2.test.local", "d3.test.local", "d4.test.local"}) {
    host(depot, "KelmDepotserver");
  }
  // d1: an outdated mandatory product; a Linux agent counts as client agent.
  on_depot("d1.test.local", "kelm-script", "4.3.0.0-1", 30);
  on_depot("d1.test.local", "kelm-linux-client-agent", "4.3.0.0-1", 30);
  // d2: no script, no agent, an outdated netboot product.
  on_depot("d2.test.local", "win10", "1.0-1", 30, "NetbootProduct");
  // d3 carries nothing and is not seen; d4 has its checks switched off.
  on_depot("d4.test.local", "win10", "1.0-1", 30, "NetbootProduct");
  disable_checks("d4.test.local");

  const auto check = make_products_on_depots_check(sources());
  const CheckResult result = check->check(settings());
  EXPECT_EQ(result.check_status, CheckStatus::error);
  const std::string version = config::get_version_string();
  // The order counts: d1 before d2, and on d2 what is missing before what is outdated. The missing
  // agent is a warning, while kelm-script is an error both times because it is mandatory.
  EXPECT_THAT(partials(result),
              ::testing::ElementsAre(
                  "error Mandatory product 'kelm-script' is outdated on depot 'd1.test.local'. Installed version "
                  "'4.3.0.0-1' < available version '4.3.1.0-1'.",
                  "warning No client-agent is installed on depot 'd2.test.local'.",
                  "error Mandatory product 'kelm-script' is not installed on depot 'd2.test.local'.",
                  "warning Product 'win10' is outdated on depot 'd2.test.local'. Installed version '1.0-1' < "
                  "available version '2.0-1'."));
  EXPECT_EQ(result.partial_results[0].upgrade_issue, version);
  EXPECT_EQ(result.partial_results[1].upgrade_issue, std::nullopt);
  EXPECT_EQ(result.partial_results[2].upgrade_issue, version);
  EXPECT_EQ(result.partial_results[2].details.at("installed_version"), Value());
  // A netboot product that is not mandatory still carries the upgrade issue.
  EXPECT_EQ(result.partial_results[3].upgrade_issue, version);
  // The three products are the two on d1 and win10 on d2; win10 on d4 is not counted. Agent and
  // script are missing on d2; kelm-script on d1 and win10 on d2 are outdated.
  EXPECT_EQ(result.details, (Map{{"products", 3}, {"depots", 2}, {"not_installed", 2}, {"outdated", 2}}));
  EXPECT_EQ(result.message,
            "Out of 3 products on 2 depots checked, 2 mandatory products are not installed, 2 are out of date.");

  // An unreachable repository: one error, no partial results.
  repository_.fail_with(503);
  // The same check object has to ask the repository again; a result kept from the first run would
  // hide the failure.
  const CheckResult failed = check->check(settings());
  EXPECT_EQ(failed.check_status, CheckStatus::error);
  EXPECT_THAT(failed.message, ::testing::StartsWith("Failed to get package info from repository '" +
                                                    repository_.url() + "': 503"));
  EXPECT_TRUE(failed.partial_results.empty());
}

TEST_F(ProductChecksTest, ProductsOnClients) {
  host("cs.test.local", "KelmConfigserver");
  host("d1.test.local", "KelmDepotserver");
  host("d2.test.local", "KelmDepotserver");
  host("c1.test.local", "KelmClient", days_ago(1));
  host("c2.test.local", "KelmClient", days_ago(2));
  // Ninety days without contact, like the NULL time in the next row, takes a client out of the
  // count.
  host("old.test.local", "KelmClient", days_ago(90));
  host("never.test.local", "KelmClient");
  execute("INSERT INTO `CONFIG` (`configId`, `type`) VALUES ('kelm.check.ignore_products', 'UnicodeConfig')");
  execute("INSERT INTO `CONFIG_VALUE` (`configId`, `value`, `isDefault`) VALUES "
          "('kelm.check.ignore_products', 'ignored', 1)");
  // Moves c2 to d2, so its firefox is compared with the row there; the other clients keep the
  // default d1.
  execute("INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES "
          "('clientconfig.depot.id', 'c2.test.local', '[\"d2.test.local\"]')");
  on_depot("d1.test.local", "firefox", "2.0-1", 30);
  on_depot("d1.test.local", "kelm-client-agent", "4.3.1.0-1", 30);
  // Two days is under the limit of seven, so 3.0-1 does not yet count against the 2.0-1 on c1.
  on_depot("d1.test.local", "chrome", "3.0-1", 2);
  // Only the ignore option keeps this one out of the result: c1 has 1.0-1, and 9.0-1 has been on
  // the depot for 30 days.
  on_depot("d1.test.local", "ignored", "9.0-1", 30);
  on_depot("d2.test.local", "firefox", "2.0-1", 30);
  // c1: two outdated products; chrome's new version is on the depot for too short a time.
  on_client("c1.test.local", "firefox", "1.0-1");
  on_client("c1.test.local", "kelm-client-agent", "4.3.0.0-1");
  on_client("c1.test.local", "chrome", "2.0-1");
  on_client("c1.test.local", "ignored", "1.0-1");
  // c2 is up to date on its own depot; the others are not examined.
  on_client("c2.test.local", "firefox", "2.0-1");
  // This client and the next are behind 2.0-1, so examining either would add a partial result and
  // raise the counts in the message.
  on_client("old.test.local", "firefox", "1.0-1");
  on_client("never.test.local", "firefox", "1.0-1");

  const CheckResult result = make_products_on_clients_check(sources())->check(settings());
  EXPECT_EQ(result.check_status, CheckStatus::error);
  EXPECT_THAT(partials(result),
              ::testing::UnorderedElementsAre(
                  "warning Product 'firefox' is outdated on client 'c1.test.local'. Installed version '1.0-1' < depot "
                  "version '2.0-1'",
                  "error Mandatory product 'kelm-client-agent' is outdated on client 'c1.test.local'. Installed "
                  "version '4.3.0.0-1' < depot version '4.3.1.0-1'"));
  for (const auto& partial : result.partial_results) {
    EXPECT_EQ(partial.details.at("depot_id"), Value("d1.test.local"));
    // Only the mandatory product carries an upgrade issue, here the fixed text 4.3 instead of the
    // version string the depot check uses.
    EXPECT_EQ(partial.upgrade_issue,
              partial.check_status == CheckStatus::error ? std::optional<std::string>("4.3") : std::nullopt);
  }
  // Clients are counted, not findings: c1 has two outdated products and counts once, and c2 is the
  // second client checked.
  EXPECT_EQ(result.message, "Out-of-date products were found on 1 out of 2 clients checked.");

  // One client checked: the singular.
  disable_checks("c2.test.local");
  EXPECT_EQ(make_products_on_clients_check(sources())->check(settings()).message,
            "Out-of-date products were found on 1 out of 1 client checked.");
}

// d1 has a locked and an unlocked product, d2 none at all, and d3 a locked one that must not show
// because its checks are switched off.
TEST_F(ProductChecksTest, LockedProductsPerDepot) {
  host("d1.test.local", "KelmDepotserver");
  host("d2.test.local", "KelmDepotserver");
  host("d3.test.local", "KelmDepotserver");
  on_depot("d1.test.local", "firefox", "2.0-1", 30, "LocalbootProduct", true);
  on_depot("d1.test.local", "chrome", "2.0-1", 30);
  on_depot("d3.test.local", "firefox", "2.0-1", 30, "LocalbootProduct", true);
  disable_checks("d3.test.local");

  const CheckResult result = make_locked_products_check(sources())->run(settings(), true);
  EXPECT_EQ(result.check_status, CheckStatus::warning);
  // Only the warning for d1 counts as an issue; the ok result of d2 is listed but not counted.
  EXPECT_EQ(result.message, "1 issue(s) found.");
  EXPECT_THAT(partials(result), ::testing::ElementsAre("warning Locked products found on depot: d1.test.local",
                                                       "ok No locked products found on depot: d2.test.local."));
  EXPECT_EQ(result.partial_results[0].details, (Map{{"locked_products", List{Value("firefox")}}}));
  // The depot id in the check id keeps the partial checks of different depots apart.
  EXPECT_EQ(result.partial_results[0].check->id, "locked_products_depot:d1.test.local");
  EXPECT_EQ(result.partial_results[0].check->name, "Locked products on depot: d1.test.local");
}

}  // namespace
}  // namespace vozarerid::check::product_checks
