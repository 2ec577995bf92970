// The administration interface, the Redis interface and the memory diagnostics of a running
// daemon, called by an administrator, by a user who is none and without login.
#include "server/grafana/grafana_stand_in_testing.hpp"
#include "tests/daemon_fixture.hpp"

#include <set>
#include <string>

namespace vozarerid::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using kelm::types::json_decode;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

struct Answer {
  int status = 0;
  std::string head;
  std::string body;

  Value json() const { return json_decode(body); }
};

class AdminDaemonTest : public DaemonLoginTest {
 protected:
  void SetUp() override {
    DaemonLoginTest::SetUp();
    if (IsSkipped()) return;
    (void)backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "user_insertObject",
                                    {Value(Map{{"type", "User"},
                                               {"id", "plainuser"},
                                               {"passwordHash", kelm::testing::light_password_hash("plain-secret")},
                                               {"groups", List{}}})});
  }

  void start(std::vector<std::string> extra = {}) {
    const std::string source_dir = env_or_empty("VOZARERID_SOURCE_DIR");
    std::vector<std::string> args = {"--mysql-internal-url", mysql_url(), "--static-dir", source_dir + "/data/static"};
    args.insert(args.end(), extra.begin(), extra.end());
    start_daemon(args);
    ASSERT_TRUE(wait_for_workers());
  }

  // A request as "admin", "user" (no administrator), "readonly" (see add_read_only_admin()) or
  // "anonymous", each with a cookie jar of its
  // own, from `address` (the trusted proxy's X-Forwarded-For).
  Answer call(const std::string& who, const std::string& method, const std::string& path, const std::string& body = {},
              std::vector<std::string> extra = {}, const std::string& address = "192.0.2.50") {
    const fs::path head = dir_.path() / "answer-head";
    const fs::path content = dir_.path() / "answer-body";
    const std::string jar = (dir_.path() / (who + "-" + address + ".cookies")).string();
    std::vector<std::string> args = {"curl", "-sS", "-D", head.string(), "-o", content.string(), "-w", "%{http_code}",
                                     "--cacert", (dir_.path() / "ssl" / "ca-cert.pem").string(), "-c", jar, "-b", jar,
                                     "-H", "X-Forwarded-For: " + address, "-X", method};
    if (who == "admin") args.insert(args.end(), {"-u", "adminuser:admin-secret"});
    if (who == "user") args.insert(args.end(), {"-u", "plainuser:plain-secret"});
    if (who == "readonly") args.insert(args.end(), {"-u", "readonlyuser:readonly-secret"});
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(fmt::format("https://localhost:{}{}", port_, path));
    const auto output = kelm::system::execute(args, kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(60));
    Answer answer;
    answer.status = std::atoi(output.standard_output.c_str());
    answer.head = read_file(head);
    answer.body = read_file(content);
    return answer;
  }

  Answer admin(const std::string& method, const std::string& path, const std::string& body = {},
               std::vector<std::string> extra = {}) {
    return call("admin", method, path, body, std::move(extra));
  }

  // An administrator in the read-only group, which the global configuration names (read at the
  // daemon's start).
  void add_read_only_admin() {
    std::ofstream(dir_.path() / "kelm.conf", std::ios::app) << "\n[groups]\nreadonly = \"kelmreadonly\"\n";
    (void)backend_->registry().call(vozarerid::backend::acl::CallContext::internal(), "user_insertObject",
                                    {Value(Map{{"type", "User"},
                                               {"id", "readonlyuser"},
                                               {"passwordHash", kelm::testing::light_password_hash("readonly-secret")},
                                               {"groups", List{"kelmadmin", "kelmreadonly"}}})});
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string key(const std::string& type) const { return prefix_ + ":" + type; }

  void sql(const std::string& statement) {
    auto scope = backend_->mysql().session();
    scope->execute(statement);
    scope.close();
  }
};

std::string text(const Answer& answer) { return fmt::format("{} {}", answer.status, answer.body); }

// Every route of the interface refuses callers without login and callers who are no
// administrators before it runs: the blocked client stays blocked.
TEST_F(AdminDaemonTest, RoutesServeAdministratorsOnly) {
  start();
  redis({"SET", key("stats:client:blocked:192.0.2.7"), "1"});
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/admin/app-state"},           {"POST", "/admin/app-state"},
      {"GET", "/admin/messagebus-connected-clients"}, {"POST", "/admin/messagebus-channel-info"},
      {"POST", "/admin/reload"},             {"POST", "/admin/unblock-all"},
      {"POST", "/admin/unblock-client"},     {"POST", "/admin/delete-client-sessions"},
      {"GET", "/admin/session-list"},        {"GET", "/admin/blocked-clients"},
      {"GET", "/admin/rpc-list"},            {"GET", "/admin/rpc-count"},
      {"GET", "/admin/depots"},              {"POST", "/admin/depot-create"},
      {"GET", "/admin/addons"},              {"GET", "/admin/addons/failed"},
      {"POST", "/admin/addons/install"},     {"GET", "/admin/user-list"},
      {"POST", "/admin/set-internal-user-password"}, {"POST", "/admin/update-user-token-auth"},
      {"POST", "/admin/update-multi-factor-auth"},   {"POST", "/admin/create-user"},
      {"POST", "/admin/delete-user"},        {"GET", "/admin/locked-products-list"},
      {"POST", "/admin/products/p1/unlock"}, {"POST", "/admin/products/unlock"},
      {"GET", "/admin/grafana"},             {"GET", "/admin/config"},
      {"GET", "/admin/routes"},              {"GET", "/admin/"},
      {"GET", "/admin/memory/allocation-snapshot-new"}, {"GET", "/admin/memory/object-snapshot-new"},
      {"GET", "/admin/memory/object-snapshot-update"},  {"GET", "/admin/memory/object-show-backrefs?obj_id=1"},
      {"POST", "/admin/memory/snapshot"},    {"DELETE", "/admin/memory/snapshot"},
      {"GET", "/admin/memory/diff"},         {"POST", "/admin/memory/classtracker"},
      {"GET", "/admin/memory/classtracker/summary"}, {"DELETE", "/admin/memory/classtracker"},
      {"POST", "/redis-interface"},          {"POST", "/redis-interface/"},
      {"GET", "/redis-interface/redis-stats"}, {"POST", "/redis-interface/redis-debug-keys"},
      {"GET", "/redis-interface/load-rpc-cache-info"}, {"POST", "/redis-interface/clear-rpc-cache"},
      {"GET", "/redis-interface/deprecated-calls"},    {"DELETE", "/redis-interface/deprecated-calls"},
  };
  for (const auto& [method, path] : routes) {
    for (const char* who : {"anonymous", "user"}) {
      SCOPED_TRACE(fmt::format("{} {} {}", who, method, path));
      const Answer answer = call(who, method, path, "{}");
      // The pages send a browser to the login page instead.
      const bool to_login = answer.status == 307 && answer.head.find("Location: /login") != std::string::npos &&
                            (path == "/admin/" || path == "/admin/grafana");
      EXPECT_TRUE(answer.status == 401 || answer.status == 403 || to_login)
          << text(answer);
    }
  }
  EXPECT_EQ(redis({"EXISTS", key("stats:client:blocked:192.0.2.7")}), "1\n");
  // The administrator is served.
  EXPECT_EQ(admin("GET", "/admin/blocked-clients").status, 200);
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

TEST_F(AdminDaemonTest, ApplicationStateAndMessageBus) {
  start();
  Answer answer = admin("GET", "/admin/app-state");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(answer.json().as_map().at("type"), Value("normal"));

  // The caller's address joins the exceptions; the answer comes once this worker shows the state.
  answer = admin("POST", "/admin/app-state", R"({"type": "maintenance", "auto_add_to_address_exceptions": true})");
  ASSERT_EQ(answer.status, 200) << text(answer);
  Map state = answer.json().as_map();
  EXPECT_EQ(state.at("type"), Value("maintenance"));
  EXPECT_EQ(state.at("accomplished"), Value(true));
  EXPECT_EQ(state.at("address_exceptions"), Value(List{"127.0.0.1/32", "192.0.2.50/32", "::1/128"}));
  // The flag is ignored for other states.
  answer = admin("POST", "/admin/app-state", R"({"type": "normal", "auto_add_to_address_exceptions": true})");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(answer.json().as_map().at("type"), Value("normal"));
  EXPECT_EQ(answer.json().as_map().find("address_exceptions"), nullptr);

  const struct {
    const char* body;
    int status;
    const char* message;
  } failures[] = {
      {R"({"type": "bogus"})", 500, "Invalid AppState type 'bogus'"},
      {R"({"type": "maintenance", "address_exceptions": ["no address"]})", 500, "no address"},
      {"not json", 500, ""},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.body);
    answer = admin("POST", "/admin/app-state", failure.body);
    EXPECT_EQ(answer.status, failure.status) << text(answer);
    EXPECT_THAT(answer.body, HasSubstr(failure.message));
    EXPECT_THAT(answer.body, HasSubstr("\"details\""));
  }

  answer = admin("GET", "/admin/messagebus-connected-clients");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(answer.json(), Value(Map{{"depot_ids", List{}}, {"client_ids", List{}}, {"user_ids", List{}}}));

  // Channels of the bus: the info hash beside each stream, grouped by channel type.
  redis({"XADD", key("messagebus:channels:host:client1.example.org"), "*", "m", "1"});
  redis({"HSET", key("messagebus:channels:host:client1.example.org:info"), "reader-count", "1"});
  redis({"XADD", key("messagebus:channels:session:abc"), "*", "m", "1"});
  answer = admin("POST", "/admin/messagebus-channel-info", R"({"filter": {"channel": "(host|session):", "owner-id": ""}})");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(answer.json(),
            Value(Map{{"filter", Map{{"channel", "(host|session):"}}},
                      {"number_of_channels", Map{{"host", 1}, {"session", 1}}},
                      {"channels", Map{{"host", Map{{"client1.example.org", Map{{"reader-count", "1"}}}}},
                                       {"session", Map{{"abc", Map{}}}}}}}));
  answer = admin("POST", "/admin/messagebus-channel-info", R"({"filter": {"channel": "host:", "reader-count": "^1$"}})");
  EXPECT_EQ(answer.json().as_map().at("number_of_channels"), Value(Map{{"host", 1}})) << text(answer);
  answer = admin("POST", "/admin/messagebus-channel-info", R"({"filter": {"channel": "("}})");
  EXPECT_EQ(answer.status, 500) << text(answer);

  // The manager re-reads its options.
  clear_log();
  wait_until_manager_takes_sighup();
  answer = admin("POST", "/admin/reload");
  EXPECT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(answer.json(), Value("reload sent"));
  EXPECT_TRUE(wait_for_reload());
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

TEST_F(AdminDaemonTest, BlockedClientsSessionsAndCallRecords) {
  start();
  for (const char* address : {"192.0.2.7", "2001:db8::1"}) {
    const std::string part = std::string(address) == "192.0.2.7" ? "192.0.2.7" : "2001.0db8.0000.0000.0000.0000.0000.0001";
    redis({"SET", key("stats:client:blocked:" + part), "1"});
    redis({"SET", key("stats:client:failed_auth:" + part), "1"});
  }
  Answer answer = admin("GET", "/admin/blocked-clients");
  ASSERT_EQ(answer.status, 200) << text(answer);
  // The key part of an IPv6 address comes back in its exploded colon form.
  EXPECT_THAT(answer.json().as_list(),
              ::testing::UnorderedElementsAre(Value("192.0.2.7"), Value("2001:0db8:0000:0000:0000:0000:0000:0001")));
  EXPECT_THAT(answer.head, HasSubstr("X-Total-Count: 2"));

  answer = admin("POST", "/admin/unblock-client", R"({"client_addr": "2001:db8::1"})");
  ASSERT_EQ(answer.status, 200) << text(answer);
  const std::string v6 = "2001.0db8.0000.0000.0000.0000.0000.0001";
  EXPECT_EQ(answer.json(), Value(Map{{"client", "2001:db8::1"},
                                     {"redis-keys", List{key("stats:client:failed_auth:" + v6), key("stats:client:blocked:" + v6)}}}));
  answer = admin("POST", "/admin/unblock-client", R"({"client_addr": "2001:db8::1"})");
  EXPECT_EQ(answer.json(), Value(Map{{"client", "2001:db8::1"}, {"redis-keys", List{}}})) << text(answer);
  for (const char* body : {"{}", "not json"}) {
    answer = admin("POST", "/admin/unblock-client", body);
    EXPECT_EQ(answer.status, 500) << text(answer);
    EXPECT_EQ(answer.json().as_map().at("message"), Value("Error while removing redis client keys."));
  }
  answer = admin("POST", "/admin/unblock-all");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(answer.json().as_map().at("clients"), Value(List{"192.0.2.7"}));
  EXPECT_EQ(answer.json().as_map().at("redis-keys").as_list().size(), 2u);
  answer = admin("GET", "/admin/blocked-clients");
  EXPECT_EQ(answer.json(), Value(List{}));
  EXPECT_THAT(answer.head, HasSubstr("X-Total-Count: 0"));

  // Sessions: the administrator's own, and one of a client at another address, deleted by address.
  ASSERT_EQ(call("admin", "POST", "/rpc", R"({"id":1,"method":"backend_info","params":[]})", {}, "192.0.2.60").status, 200);
  answer = admin("GET", "/admin/session-list");
  ASSERT_EQ(answer.status, 200) << text(answer);
  std::vector<std::string> addresses;
  const Value sessions = answer.json();
  for (const Value& session : sessions.as_list()) {
    const Map& fields = session.as_map();
    addresses.push_back(fields.at("address").as_string());
    EXPECT_THAT(fields.at("session_id").as_string(), ::testing::MatchesRegex("^[0-9a-f]{6}\\.\\.\\.$"));
    EXPECT_GT(fields.at("validity").as_int(), 0);
    if (fields.at("address") == Value("192.0.2.50")) {
      EXPECT_EQ(fields.at("username"), Value("adminuser"));
      EXPECT_THAT(fields.at("auth_methods").as_list(), ::testing::Contains(Value("password_database")));
    }
  }
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));
  EXPECT_THAT(addresses, ::testing::Contains("192.0.2.60"));
  answer = admin("POST", "/admin/delete-client-sessions", R"({"client_addr": "192.0.2.60"})");
  ASSERT_EQ(answer.status, 200) << text(answer);
  const List deleted = answer.json().as_map().at("redis-keys").as_list();
  ASSERT_EQ(deleted.size(), 1u) << text(answer);
  EXPECT_EQ(redis({"EXISTS", deleted[0].as_string(), key("address_to_session:192.0.2.60")}), "0\n");
  answer = admin("POST", "/admin/delete-client-sessions", R"({"client_addr": "192.0.2.99"})");
  EXPECT_EQ(answer.json(), Value(Map{{"client", "192.0.2.99"}, {"sessions", List{}}, {"redis-keys", List{}}}));
  for (const char* body : {"{}", "null"}) {
    answer = admin("POST", "/admin/delete-client-sessions", body);
    EXPECT_EQ(answer.status, 500) << text(answer);
    EXPECT_EQ(answer.json().as_map().at("message"), Value("client_addr missing"));
  }
  EXPECT_EQ(admin("POST", "/admin/delete-client-sessions", "not json").status, 500);

  // JSON-RPC call records are written after the answer.
  ASSERT_EQ(admin("POST", "/rpc", R"({"id":1,"method":"host_getIdents","params":[]})").status, 200);
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  // Two calls: backend_info above and host_getIdents.
  while (admin("GET", "/admin/rpc-count").json() != Value(Map{{"rpc_count", 2}}) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(admin("GET", "/admin/rpc-count").json(), Value(Map{{"rpc_count", 2}}));
  answer = admin("GET", "/admin/rpc-list");
  ASSERT_EQ(answer.status, 200) << text(answer);
  const Value records = answer.json();
  ASSERT_EQ(records.as_list().size(), 2u);
  std::vector<std::string> methods;
  for (const Value& record : records.as_list()) {
    methods.push_back(record.as_map().at("method").as_string());
    const std::string address = methods.back() == "host_getIdents" ? "192.0.2.50/" : "192.0.2.60/";
    EXPECT_THAT(record.as_map().at("client").as_string(), ::testing::StartsWith(address));
    if (methods.back() == "host_getIdents") EXPECT_EQ(record.as_map().at("error"), Value(false));
  }
  EXPECT_THAT(methods, ::testing::UnorderedElementsAre("backend_info", "host_getIdents"));
  EXPECT_GT(records.as_list()[0].as_map().at("rpc_num").as_int(), records.as_list()[1].as_map().at("rpc_num").as_int());
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}


// A ZIP archive of the given members (name, content; a name ending in "/" is a folder), made by
// zip(1) in a scratch folder. Names outside the folder are written with Python's zipfile.
std::string zip_archive(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& members) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
  for (const auto& [name, content] : members) {
    script += fmt::format("z.writestr({}, {})\n", kelm::types::json_encode(Value(name)), kelm::types::json_encode(Value(content)));
  }
  script += "z.close()\n";
  const fs::path archive = scratch / "addon.zip";
  kelm::system::execute({"python3", "-c", script, archive.string()});
  return archive.string();
}

TEST_F(AdminDaemonTest, DepotsAndAddons) {
  // The daemon's fixed paths lie below this root; the process information stays reachable.
  const fs::path root = dir_.path() / "root";
  fs::create_directories(root);
  for (const char* shared : {"tmp", "proc", "sys", "dev"}) fs::create_directory_symlink(fs::path("/") / shared, root / shared);
  fixed_path_root_ = root.string();
  start();
  Answer answer = admin("POST", "/admin/depot-create", R"({"id": "depot1.example.org", "description": "First"})");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(answer.json(), Value("ok"));
  const struct {
    const char* body;
    const char* message;
  } refused[] = {{R"({"id": "depot1.example.org"})", "Depot already exists"},
                 {R"({"id": "client1.example.org"})", "Depot already exists"},
                 {R"({"description": "x"})", "Depot ID missing"}};
  for (const auto& failure : refused) {
    answer = admin("POST", "/admin/depot-create", failure.body);
    EXPECT_EQ(answer.status, 422) << text(answer);
    EXPECT_EQ(answer.json().as_map().at("message"), Value(failure.message));
  }
  const Value depot = kelm::objects::to_value(backend_->registry().call(
      vozarerid::backend::acl::CallContext::internal(), "host_getObjects", {}, Map{{"id", "depot1.example.org"}}));
  ASSERT_EQ(depot.as_list().size(), 1u);
  EXPECT_EQ(depot.as_list()[0].as_map().at("depotWebdavUrl"), Value("webdavs://depot1.example.org:4447/depot"));
  EXPECT_EQ(depot.as_list()[0].as_map().at("isMasterDepot"), Value(true));

  // A second depot with a slot limit and a held slot.
  ASSERT_EQ(admin("POST", "/admin/depot-create", R"({"id": "depot2.example.org", "master": false})").status, 200);
  // The slot config without default values: a depot without a value, or with one that is no
  // integer, gets 1000.
  sql("DELETE FROM `CONFIG_VALUE` WHERE `configId` = 'vozarerid.transfer.slots_kelmclientd_product_sync'");
  sql("INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) VALUES "
      "('vozarerid.transfer.slots_kelmclientd_product_sync', 'depot2.example.org', '[\"7\"]'), "
      "('vozarerid.transfer.slots_kelmclientd_product_sync', 'depot1.example.org', '[\"many\"]')");
  redis({"SET", key("slot:depot2.example.org:kelmclientd_product_sync:client1.example.org:s1"), "1"});
  answer = admin("GET", "/admin/depots");
  ASSERT_EQ(answer.status, 200) << text(answer);
  std::vector<std::string> ids;
  const Value depots = answer.json();
  for (const Value& entry : depots.as_list()) {
    const Map& fields = entry.as_map();
    ids.push_back(fields.at("id").as_string());
    if (fields.at("id") == Value("depot1.example.org")) {
      EXPECT_EQ(fields.at("max_product_sync_transfer_slots"), Value(1000));
      EXPECT_EQ(fields.at("used_product_sync_transfer_slots"), Value(0));
      EXPECT_EQ(fields.at("configserver"), Value(false));
      EXPECT_EQ(fields.at("description"), Value("First"));
    }
    if (fields.at("id") == Value("depot2.example.org")) {
      EXPECT_EQ(fields.at("max_product_sync_transfer_slots"), Value(7));
      EXPECT_EQ(fields.at("used_product_sync_transfer_slots"), Value(1));
      EXPECT_EQ(fields.at("isMasterDepot"), Value(false));
    }
  }
  EXPECT_THAT(ids, ::testing::IsSupersetOf({"depot1.example.org", "depot2.example.org"}));
  EXPECT_TRUE(wait_for_log("Invalid value for config 'vozarerid.transfer.slots_kelmclientd_product_sync': 'many'"));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  EXPECT_EQ(admin("GET", "/admin/addons").json(), Value(List{}));
  redis({"RPUSH", key("state:application:addons:errors"), "broken"});
  redis({"HSET", key("state:application:addons:errors:broken"), "addon_path", "/x/broken", "error", "bad code"});
  EXPECT_EQ(admin("GET", "/admin/addons/failed").json(),
            Value(List{Map{{"name", "broken"}, {"addon_path", "/x/broken"}, {"error", "bad code"}}}));

  // Installation: the folder holding the code entry replaces the installed one; members outside
  // the folder and folders without code stay out; the manager reloads.
  const fs::path addons = root / "var/lib/vozarerid/addons";
  fs::create_directories(addons / "myaddon");
  std::ofstream(addons / "myaddon" / "old-file") << "old";
  const fs::path scratch = dir_.path() / "zip";
  const auto install = [&](const std::string& archive, const std::string& field = "addonfile") {
    return admin("POST", "/admin/addons/install", {}, {"-F", field + "=@" + archive});
  };
  clear_log();
  wait_until_manager_takes_sighup();
  answer = install(zip_archive(scratch, {{"myaddon/lib/addon.so", "code"},
                                        {"myaddon/data/readme", "text"},
                                        {"../escaped", "x"},
                                        {"other/readme", "no code"}}));
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(answer.json(), Value("Addon installed"));
  EXPECT_TRUE(fs::exists(addons / "myaddon" / "lib" / "addon.so"));
  EXPECT_TRUE(fs::exists(addons / "myaddon" / "data" / "readme"));
  EXPECT_FALSE(fs::exists(addons / "myaddon" / "old-file"));
  EXPECT_FALSE(fs::exists(addons / "other"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
  EXPECT_EQ(fs::status(addons / "myaddon" / "lib" / "addon.so").permissions() &
                (fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
  EXPECT_TRUE(wait_for_reload());

  const struct {
    std::string archive;
    std::string field;
  } invalid[] = {{zip_archive(dir_.path() / "zip2", {{"other/readme", "no code"}}), "addonfile"},
                 {(dir_.path() / "kelm.conf").string(), "addonfile"},
                 {zip_archive(dir_.path() / "zip3", {{"myaddon/lib/addon.so", "code"}}), "otherfield"}};
  for (const auto& failure : invalid) {
    SCOPED_TRACE(failure.archive + " " + failure.field);
    answer = install(failure.archive, failure.field);
    EXPECT_EQ(answer.status, 500) << text(answer);
  }
  answer = install(zip_archive(dir_.path() / "zip4", {{"other/readme", "no code"}}));
  EXPECT_EQ(answer.json().as_map().at("message"), Value("Invalid addon")) << text(answer);
  EXPECT_FALSE(fs::exists(addons / "other"));
  // A field that is no file.
  answer = admin("POST", "/admin/addons/install", {}, {"-F", "addonfile=text"});
  EXPECT_EQ(answer.status, 500) << text(answer);
  EXPECT_EQ(answer.json().as_map().at("message"), Value("Invalid addon"));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}


// A read-only administrator reads what an administrator reads and changes nothing: no user, no
// Redis key, no unblocked client.
TEST_F(AdminDaemonTest, ReadOnlyAdministratorsChangeNothing) {
  add_read_only_admin();
  start();
  redis({"SET", key("stats:client:blocked:192.0.2.7"), "1"});
  const struct {
    const char* method;
    const char* path;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/admin/user-list", "", 200},
      {"GET", "/admin/blocked-clients", "", 200},
      {"GET", "/admin/app-state", "", 200},
      {"GET", "/redis-interface/redis-stats", "", 200},
      {"POST", "/admin/create-user", R"({"user_id": "intruder", "password": "Abcdefg1!", "admin": true})", 403},
      {"POST", "/admin/unblock-all", "{}", 403},
      {"POST", "/redis-interface", fmt::format(R"({{"cmd": "SET {} x"}})", key("written")), 403},
      {"POST", "/redis-interface", R"({"cmd": "PING"})", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.method, c.path, c.body));
    const Answer answer = call("readonly", c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << text(answer);
  }
  EXPECT_EQ(redis({"EXISTS", key("written")}), "0\n");
  EXPECT_EQ(redis({"EXISTS", key("stats:client:blocked:192.0.2.7")}), "1\n");
  const Value users = admin("GET", "/admin/user-list").json();
  for (const Value& user : users.as_list()) EXPECT_NE(user.as_map().at("id"), Value("intruder"));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

TEST_F(AdminDaemonTest, UsersAndLockedProducts) {
  start();
  const auto user_entry = [this](const std::string& id) {
    const Value users = admin("GET", "/admin/user-list").json();
    for (const Value& user : users.as_list()) {
      if (user.as_map().at("id") == Value(id)) return user.as_map();
    }
    return Map{};
  };
  const Map admin_user = user_entry("adminuser");
  EXPECT_EQ(admin_user.at("type"), Value("User"));
  EXPECT_EQ(admin_user.at("groups"), Value(List{"kelmadmin"}));
  EXPECT_EQ(admin_user.at("internal_auth"), Value(true));
  EXPECT_EQ(admin_user.at("token_auth"), Value(false));
  for (const char* hidden : {"passwordHash", "otpSecret", "tokenHash", "encryptedPassword"}) {
    EXPECT_EQ(admin_user.find(hidden), nullptr) << hidden;
  }
  std::set<std::string> keys;
  for (const auto& [key, value] : admin_user) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"created", "groups", "id", "internal_auth", "lastLogin", "mfaState", "token_auth",
                                         "type"}));

  // Each request checks what it is given, then the user, then the password.
  const struct {
    const char* path;
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"/admin/create-user", R"({"user_id": "u1", "password": "Abcdefg1!"})", 200, "\"ok\""},
      {"/admin/create-user", R"({"user_id": "u1"})", 409, "User already exists"},
      {"/admin/create-user", R"({"password": "Abcdefg1!"})", 400, "Invalid request"},
      {"/admin/create-user", R"({"user_id": "u2", "password": "Abcdefg1_"})", 422,
       "Password must contain at least one special character"},
      {"/admin/create-user", R"({"user_id": "u2", "password": "Ab1!"})", 422, "Password must be at least 8 characters long"},
      {"/admin/create-user", R"({"user_id": "u2", "password": "abcdefg1!"})", 422,
       "Password must contain at least one uppercase letter"},
      {"/admin/create-user", R"({"user_id": "u2", "password": "Abcdefgh!\u0663"})", 200, "\"ok\""},
      {"/admin/create-user", R"({"user_id": "u3", "admin": true, "readonly": true})", 200, "\"ok\""},
      {"/admin/create-user",
       R"({"user_id": "u4", "password": "Aa1!aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", 500,
       "Password cannot be longer than 64 bytes"},
      {"/admin/set-internal-user-password", R"({"user_id": "u1"})", 400, "Invalid request"},
      {"/admin/set-internal-user-password", R"({"user_id": "nobody", "password": "Abcdefg1!"})", 404, "User not found"},
      {"/admin/set-internal-user-password", R"({"user_id": "u1", "password": "short"})", 422,
       "Password must be at least 8 characters long"},
      {"/admin/update-user-token-auth", R"({"user_id": "u1"})", 400, "Invalid request"},
      {"/admin/update-user-token-auth", R"({"user_id": "nobody", "enable": true})", 404, "User not found"},
      {"/admin/update-multi-factor-auth", R"({"user_id": "u1"})", 400, "Invalid request"},
      {"/admin/delete-user", R"({})", 400, "Invalid request"},
      {"/admin/delete-user", R"({"user_id": "nobody"})", 404, "User not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.path, c.body));
    const Answer answer = admin("POST", c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << text(answer);
    EXPECT_THAT(answer.body, HasSubstr(c.answer));
  }
  EXPECT_EQ(user_entry("u3").at("groups"), Value(List{"{admingroup}"}));
  EXPECT_EQ(user_entry("u3").at("internal_auth"), Value(false));
  EXPECT_TRUE(user_entry("u4").empty());
  EXPECT_EQ(user_entry("u1").at("internal_auth"), Value(true));

  // The new password logs in; an empty one turns password login off.
  EXPECT_EQ(admin("POST", "/admin/set-internal-user-password", R"({"user_id": "u3", "password": "Newpass1!"})").status, 200);
  EXPECT_EQ(user_entry("u3").at("internal_auth"), Value(true));
  const std::vector<std::string> rpc = {"-H", "Content-Type: application/json", "--data-binary",
                                       R"({"id":1,"method":"backend_info","params":[]})"};
  const auto with = [&rpc](std::vector<std::string> credentials) {
    credentials.insert(credentials.end(), rpc.begin(), rpc.end());
    return credentials;
  };
  EXPECT_THAT(request("u3", "/rpc", with({"-u", "u3:Newpass1!"})), HasSubstr("HTTP/1.1 200"));
  EXPECT_EQ(admin("POST", "/admin/set-internal-user-password", R"({"user_id": "u3", "password": ""})").status, 200);
  EXPECT_EQ(user_entry("u3").at("internal_auth"), Value(false));

  // A token is shown once and logs in as bearer; switched off, it is gone.
  Answer answer = admin("POST", "/admin/update-user-token-auth", R"({"user_id": "u3", "enable": true})");
  ASSERT_EQ(answer.status, 200) << text(answer);
  const std::string token = answer.json().as_string();
  EXPECT_THAT(token, ::testing::MatchesRegex("^[0-9a-f]{64}$"));
  EXPECT_EQ(user_entry("u3").at("token_auth"), Value(true));
  EXPECT_THAT(request("token", "/rpc", with({"-H", "Authorization: Bearer " + token})), HasSubstr("HTTP/1.1 200"));
  answer = admin("POST", "/admin/update-user-token-auth", R"({"user_id": "u3", "enable": false})");
  EXPECT_EQ(answer.json(), Value("")) << text(answer);
  EXPECT_EQ(user_entry("u3").at("token_auth"), Value(false));

  answer = admin("POST", "/admin/update-multi-factor-auth", R"({"user_id": "u1", "type": "totp"})");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_THAT(answer.json().as_string(), ::testing::ContainsRegex("\n[A-Z2-7]+$"));
  EXPECT_EQ(user_entry("u1").at("mfaState"), Value("totp_active"));
  EXPECT_EQ(admin("POST", "/admin/update-multi-factor-auth", R"({"user_id": "u1", "type": "inactive"})").json(), Value(""));
  EXPECT_EQ(admin("POST", "/admin/delete-user", R"({"user_id": "u1"})").json(), Value("ok"));
  EXPECT_TRUE(user_entry("u1").empty());

  // Products locked on two depots.
  sql("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('d1.example.org', 'KelmDepotserver'), "
      "('d2.example.org', 'KelmDepotserver')");
  for (const char* product : {"p1", "p2"}) {
    sql(fmt::format("INSERT INTO `PRODUCT` (`productId`, `productVersion`, `packageVersion`, `type`) VALUES "
                    "('{}', '1.0', '1', 'LocalbootProduct')", product));
    for (const char* depot : {"d1.example.org", "d2.example.org"}) {
      sql(fmt::format("INSERT INTO `PRODUCT_ON_DEPOT` (`productId`, `productVersion`, `packageVersion`, `depotId`, "
                      "`productType`, `locked`) VALUES ('{}', '1.0', '1', '{}', 'LocalbootProduct', 1)", product, depot));
    }
  }
  const Value all_locked = Value(Map{{"p1", List{"d1.example.org", "d2.example.org"}}, {"p2", List{"d1.example.org", "d2.example.org"}}});
  EXPECT_EQ(admin("GET", "/admin/locked-products-list").json(), all_locked);
  answer = admin("POST", "/admin/products/p1/unlock", R"({"depots": ["d1.example.org"]})");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(answer.json(), Value(Map{{"product", "p1"}, {"action", "unlock"}}));
  EXPECT_EQ(admin("GET", "/admin/locked-products-list").json(),
            Value(Map{{"p1", List{"d2.example.org"}}, {"p2", List{"d1.example.org", "d2.example.org"}}}));
  EXPECT_EQ(admin("POST", "/admin/products/p2/unlock").json(), Value(Map{{"product", "p2"}, {"action", "unlock"}}));
  EXPECT_EQ(admin("GET", "/admin/locked-products-list").json(), Value(Map{{"p1", List{"d2.example.org"}}}));
  answer = admin("POST", "/admin/products/unlock");
  EXPECT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(answer.json(), Value());
  EXPECT_EQ(admin("GET", "/admin/locked-products-list").json(), Value(Map{}));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}


TEST_F(AdminDaemonTest, OptionViewRouteListAndGrafana) {
  start({"--grafana-internal-url", "http://grafana:geheim@localhost:3000", "--admin-password", "setup-secret"});
  Answer answer = admin("GET", "/admin/config");
  ASSERT_EQ(answer.status, 200) << text(answer);
  const Map shown = answer.json().as_map().at("config").as_map();
  EXPECT_EQ(shown.at("grafana-internal-url"), Value("http://user:*****@localhost:3000"));
  EXPECT_EQ(shown.at("port"), Value(port_)) << text(answer);
  for (const char* hidden : {"version", "node-name", "ssl-server-key-passphrase", "admin-password", "database-encryption-keys",
                             "executor-workers"}) {
    EXPECT_EQ(shown.find(hidden), nullptr) << hidden;
  }
  std::vector<std::string> names;
  for (const auto& [name, value] : shown) names.push_back(name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(answer.body, Not(HasSubstr("geheim")));
  EXPECT_THAT(answer.body, Not(HasSubstr("setup-secret")));

  answer = admin("GET", "/admin/config?all=true");
  const Map all = answer.json().as_map().at("config").as_map();
  for (const char* secret : {"ssl-server-key-passphrase", "ssl-ca-key-passphrase", "admin-password", "database-encryption-keys",
                             "saml-sp-private-key"}) {
    EXPECT_EQ(all.at(secret), Value("********")) << secret;
  }
  EXPECT_EQ(all.at("node-name"), Value("e2e"));
  EXPECT_THAT(answer.body, Not(HasSubstr("geheim")));
  EXPECT_THAT(answer.body, Not(HasSubstr("setup-secret")));

  answer = admin("GET", "/admin/routes");
  ASSERT_EQ(answer.status, 200) << text(answer);
  const Map routes = answer.json().as_map();
  EXPECT_EQ(routes.at("/admin/app-state"), Value("vozarerid.admin.get_app_state"));
  EXPECT_EQ(routes.at("/redis-interface/redis-stats"), Value("vozarerid.admin.get_redis_stats"));
  EXPECT_EQ(routes.at("/admin/memory/diff"), Value("vozarerid.admin.get_memory_diff"));
  EXPECT_EQ(routes.at("/static"), Value("mount"));
  std::vector<std::string> paths;
  for (const auto& [path, name] : routes) paths.push_back(path);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));

  // Without a host in grafana-external-url: the dashboard below it; with no Grafana listening,
  // without its session.
  answer = admin("GET", "/admin/grafana");
  EXPECT_EQ(answer.status, 307) << text(answer);
  EXPECT_THAT(answer.head, HasSubstr("Location: /grafana/d/vozarerid_main/vozarerid-main-dashboard?kiosk=tv\r\n"));
  EXPECT_THAT(answer.head, Not(HasSubstr("grafana_session")));
  EXPECT_THAT(log(), HasSubstr("Failed to log in to Grafana"));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// A grafana-external-url on "localhost" asked for under another name sends the browser there first.
// The browser's Grafana session is made only under that name.
TEST_F(AdminDaemonTest, GrafanaRedirectsToItsOwnHostName) {
  grafana::testing::ThreadedGrafanaStandIn grafana;
  start({"--grafana-external-url", "https://localhost/grafana/", "--grafana-internal-url", grafana->url()});
  Answer answer = admin("GET", "/admin/grafana", {}, {"-H", "Host: 127.0.0.1:" + std::to_string(port_)});
  EXPECT_EQ(answer.status, 307) << text(answer);
  EXPECT_THAT(answer.head, HasSubstr(fmt::format("Location: https://localhost:{}/admin/grafana\r\n", port_)));
  EXPECT_THAT(answer.head, Not(HasSubstr("grafana_session")));
  EXPECT_TRUE(grafana->users().empty());
  answer = admin("GET", "/admin/grafana");
  EXPECT_THAT(answer.head, HasSubstr("Location: https://localhost/grafana/d/vozarerid_main/vozarerid-main-dashboard?kiosk=tv\r\n"));
  EXPECT_THAT(answer.head, HasSubstr(fmt::format("Set-Cookie: grafana_session={}; Path=/grafana",
                                                 grafana::testing::GrafanaStandIn::kLoginSession)));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

TEST_F(AdminDaemonTest, RedisInterface) {
  start();
  const struct {
    const char* body;
    int status;
    const char* answer;
  } commands[] = {
      {R"({"cmd": "PING"})", 200, R"({"result":"PONG"})"},
      {R"({"cmd": "ECHO  hello"})", 200, R"({"result":"hello"})"},
      {R"({"cmd": "GET"})", 422, "wrong number of arguments"},
      {R"({"other": 1})", 422, "cmd"},
      {"no json", 422, "\"status\":422"},
  };
  for (const char* path : {"/redis-interface", "/redis-interface/"}) {
    for (const auto& c : commands) {
      SCOPED_TRACE(fmt::format("{} {}", path, c.body));
      const Answer answer = admin("POST", path, c.body);
      EXPECT_EQ(answer.status, c.status) << text(answer);
      EXPECT_THAT(answer.body, HasSubstr(c.answer));
    }
  }
  redis({"RPUSH", key("mylist"), "a", "b"});
  EXPECT_EQ(admin("POST", "/redis-interface", fmt::format(R"({{"cmd": "LRANGE {} 0 -1"}})", key("mylist"))).json(),
            Value(Map{{"result", List{"a", "b"}}}));
  EXPECT_EQ(admin("POST", "/redis-interface", fmt::format(R"({{"cmd": "LLEN {}"}})", key("mylist"))).json(),
            Value(Map{{"result", 2}}));

  Answer answer = admin("GET", "/redis-interface/redis-stats");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_TRUE(answer.json().as_map().contains("key_info"));
  EXPECT_TRUE(answer.json().as_map().contains("server"));

  // Debug facts below a prefix, given with or without the key prefix.
  redis({"SET", key("dbg:one"), "1"});
  redis({"HSET", key("dbg:two"), "f", "v"});
  for (const std::string& body : {std::string(R"({"prefix": ":dbg:"})"), fmt::format(R"({{"prefix": "{}"}})", key("dbg"))}) {
    answer = admin("POST", "/redis-interface/redis-debug-keys", body);
    ASSERT_EQ(answer.status, 200) << text(answer);
    const Map facts = answer.json().as_map();
    ASSERT_EQ(facts.size(), 2u) << text(answer);
    EXPECT_EQ(facts.entries()[0].first, key("dbg:one"));
    EXPECT_TRUE(facts.at(key("dbg:two")).as_map().at("refcount").is_int()) << text(answer);
    EXPECT_TRUE(facts.at(key("dbg:two")).as_map().at("encoding").is_string()) << text(answer);
  }
  answer = admin("GET", "/redis-interface/redis-debug-keys");
  EXPECT_EQ(answer.status, 200) << text(answer);
  EXPECT_TRUE(answer.json().as_map().contains(key("mylist")));

  redis({"SET", key("rpccache:product_ordering:abc"), "x"});
  redis({"SET", key("rpccache:other:def"), "x"});
  EXPECT_EQ(admin("GET", "/redis-interface/load-rpc-cache-info").json(),
            Value(Map{{"result", Map{{"other", 1}, {"product_ordering", 1}}}}));
  EXPECT_EQ(admin("POST", "/redis-interface/clear-rpc-cache", R"({"cache_name": "product_ordering"})").json(),
            Value(Map{{"result", "OK"}}));
  EXPECT_EQ(admin("GET", "/redis-interface/load-rpc-cache-info").json(), Value(Map{{"result", Map{{"other", 1}}}}));
  EXPECT_EQ(admin("POST", "/redis-interface/clear-rpc-cache", "null").json(), Value(Map{{"result", "OK"}}));
  EXPECT_EQ(redis({"EXISTS", key("rpccache:other:def")}), "0\n");
  EXPECT_EQ(admin("POST", "/redis-interface/clear-rpc-cache", "no json").status, 500);

  redis({"SADD", key("stats:rpcs:deprecated:methods"), "getClientIds_list"});
  redis({"SET", key("stats:rpcs:deprecated:getClientIds_list:count"), "3"});
  EXPECT_EQ(admin("GET", "/redis-interface/deprecated-calls").json(),
            Value(Map{{"deprecated calls", List{"getClientIds_list"}}}));
  answer = admin("DELETE", "/redis-interface/deprecated-calls");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_THAT(answer.json().as_map().at("redis-keys").as_list(),
              ::testing::UnorderedElementsAre(Value(key("stats:rpcs:deprecated:methods")),
                                              Value(key("stats:rpcs:deprecated:getClientIds_list:count"))));
  EXPECT_EQ(admin("GET", "/redis-interface/deprecated-calls").json(), Value(Map{{"deprecated calls", List{}}}));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// A Redis server that refuses DEBUG (the default of Redis 7): the debug facts fail, and so say.
TEST_F(OwnRedisDaemonTest, RedisDebugKeysRefusedByTheServer) {
  const std::string source_dir = env_or_empty("VOZARERID_SOURCE_DIR");
  start_daemon({"--mysql-internal-url", mysql_url(), "--static-dir", source_dir + "/data/static"});
  ASSERT_TRUE(wait_for_workers());
  redis({"SET", prefix_ + ":dbg:one", "1"});
  const std::string head = request("admin", "/redis-interface/redis-debug-keys", {"-u", "adminuser:admin-secret"});
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 500"));
  EXPECT_TRUE(wait_for_log("Error while reading redis data"));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

TEST_F(AdminDaemonTest, MemoryDiagnostics) {
  // One worker, so that the trackers of every request are the same.
  start({"--workers", "1"});
  const std::string summaries = key("stats:memory:summary:e2e");
  const auto data = [](const Answer& answer) { return answer.json().as_map().at("data"); };
  Answer answer = admin("POST", "/admin/memory/snapshot");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(answer.json().as_map().at("status"), Value(200));
  EXPECT_EQ(answer.json().as_map().at("error"), Value());
  const Map summary = data(answer).as_map();
  std::int64_t count = 0;
  for (const Value& row : summary.at("memory_summary").as_list()) {
    count += row.as_list().at(1).as_int();
    EXPECT_THAT(row.as_list().at(2).as_string(), ::testing::MatchesRegex("^-?[0-9]+\\.[0-9]{2} (B|KB|MB|GB)$"));
  }
  EXPECT_EQ(summary.at("count"), Value(count));
  EXPECT_THAT(answer.body, HasSubstr("vozarerid.auth.Authenticator"));

  // With one stored summary both ends of the difference are the same.
  answer = admin("GET", "/admin/memory/diff");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(data(answer).as_map().at("count"), Value(0));
  EXPECT_EQ(data(answer).as_map().at("total_size"), Value("0.00 B"));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(admin("POST", "/admin/memory/snapshot").status, 200);
  EXPECT_EQ(redis({"LLEN", summaries}), "10\n");
  EXPECT_EQ(admin("GET", "/admin/memory/diff?snapshot1=1&snapshot2=-1").status, 200);
  EXPECT_EQ(admin("GET", "/admin/memory/diff?snapshot1=0").status, 500);
  EXPECT_EQ(admin("GET", "/admin/memory/diff?snapshot1=x").status, 422);
  answer = admin("DELETE", "/admin/memory/snapshot");
  EXPECT_EQ(data(answer), Value(Map{{"msg", "Deleted all memory snapshots."}})) << text(answer);
  EXPECT_EQ(redis({"EXISTS", summaries}), "0\n");

  // The first allocation snapshot starts the tracing and takes the baseline; blocks allocated
  // since then and still alive show up by the function that asked for them.
  answer = admin("GET", "/admin/memory/allocation-snapshot-new?num_stats=3");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_GT(data(answer).as_map().at("memory_info_rss").as_int(), 0);
  EXPECT_EQ(data(answer).as_map().at("memory_info_rss_diff_start").as_int(), 0);
  EXPECT_LE(data(answer).as_map().at("start").as_map().at("stats").as_list().size(), 3u);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(admin("POST", "/admin/memory/snapshot").status, 200);
  answer = admin("GET", "/admin/memory/allocation-snapshot-new?num_stats=5");
  ASSERT_EQ(answer.status, 200) << text(answer);
  const Map allocations = data(answer).as_map();
  EXPECT_GT(allocations.at("start").as_map().at("size").as_int(), 0) << text(answer);
  const List start_lines = allocations.at("start").as_map().at("stats").as_list();
  EXPECT_FALSE(start_lines.empty()) << text(answer);
  EXPECT_LE(start_lines.size(), 5u);
  for (const Value& line : start_lines) {
    EXPECT_THAT(line.as_string(), ::testing::MatchesRegex("^.+: size=-?[0-9]+\\.[0-9]{2} (B|KB|MB|GB), count=[0-9]+, "
                                                          "average=[0-9]+\\.[0-9]{2} (B|KB|MB|GB)$"));
  }
  for (const Value& line : allocations.at("prev").as_map().at("stats").as_list()) {
    EXPECT_THAT(line.as_string(), ::testing::MatchesRegex("^.+ \\([-+][0-9]+\\), count=[0-9]+ \\([-+][0-9]+\\)$"));
  }
  EXPECT_EQ(admin("DELETE", "/admin/memory/snapshot").status, 200);

  answer = admin("POST", "/admin/memory/classtracker",
                 R"({"module": "vozarerid.auth", "class": "Authenticator", "description": "first"})");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(data(answer), Value(Map{{"msg", "class snapshot created."},
                                    {"class", "Authenticator"},
                                    {"description", "first"},
                                    {"module", "vozarerid.auth"}}));
  EXPECT_EQ(admin("POST", "/admin/memory/classtracker", R"({"module": "os", "class": "system", "description": "x"})").status,
            500);
  answer = admin("GET", "/admin/memory/classtracker/summary");
  ASSERT_EQ(answer.status, 200) << text(answer);
  const List snapshots = data(answer).as_map().at("summary").as_list();
  ASSERT_EQ(snapshots.size(), 1u) << text(answer);
  EXPECT_EQ(snapshots[0].as_map().at("description"), Value("first"));
  EXPECT_EQ(snapshots[0].as_map().at("classes").as_list().size(), 1u) << text(answer);
  EXPECT_TRUE(wait_for_log("---- SUMMARY -----"));
  EXPECT_EQ(data(admin("DELETE", "/admin/memory/classtracker")), Value(Map{{"msg", "Deleted class tracker."}}));

  // Object snapshots: the first one only starts the tracker, the second lists every live tracked
  // instance (the worker's one authenticator), later ones what is new since.
  answer = admin("GET", "/admin/memory/object-snapshot-new");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(data(answer).as_map().at("new_ids"), Value(Map{}));
  EXPECT_TRUE(data(answer).as_map().contains("memory_info_rss_diff"));
  answer = admin("GET", "/admin/memory/object-snapshot-new?max_obj_types=5&max_obj=2");
  ASSERT_EQ(answer.status, 200) << text(answer);
  const Map new_ids = data(answer).as_map().at("new_ids").as_map();
  ASSERT_TRUE(new_ids.contains("vozarerid.auth.Authenticator")) << text(answer);
  const Map authenticators = new_ids.at("vozarerid.auth.Authenticator").as_map();
  const std::int64_t live_authenticators = authenticators.at("count").as_int();
  EXPECT_GE(live_authenticators, 1);
  ASSERT_EQ(authenticators.at("objects").as_map().size(), static_cast<std::size_t>(std::min<std::int64_t>(live_authenticators, 2)));
  const auto& [object_id, object] = authenticators.at("objects").as_map().entries().front();
  EXPECT_GT(object.as_map().at("size").as_int(), 0);
  EXPECT_EQ(object.as_map().at("repr"), Value("<vozarerid.auth.Authenticator object #" + object_id + ">"));
  answer = admin("GET", "/admin/memory/object-snapshot-new");
  EXPECT_EQ(data(answer).as_map().at("new_ids"), Value(Map{})) << text(answer);
  answer = admin("GET", "/admin/memory/object-snapshot-update");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(data(answer).as_map().at("new_ids"), Value(Map{})) << text(answer);
  EXPECT_EQ(admin("GET", "/admin/memory/object-snapshot-new?max_obj=many").status, 422);

  // A live object's referrers are not known; an id that names no live object is not found.
  answer = admin("GET", "/admin/memory/object-show-backrefs?obj_id=" + object_id + "&output_format=dot");
  EXPECT_EQ(answer.status, 501) << text(answer);
  EXPECT_THAT(answer.json().as_map().at("error").as_string(), HasSubstr("not known"));
  answer = admin("GET", "/admin/memory/object-show-backrefs?obj_id=140000000");
  EXPECT_EQ(answer.status, 404) << text(answer);
  EXPECT_EQ(answer.body, "Object at address 140000000 not found");
  EXPECT_EQ(admin("GET", "/admin/memory/object-show-backrefs?obj_id=1&output_format=gif").status, 500);
  EXPECT_EQ(admin("GET", "/admin/memory/object-show-backrefs").status, 422);
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// With the memory tracer among the profilers a worker traces from its start, so the first
// allocation snapshot already shows what the worker allocated while starting.
TEST_F(AdminDaemonTest, MemoryTracerTracesFromTheWorkersStart) {
  start({"--workers", "1", "--profiler", "memory-tracer"});
  const Answer answer = admin("GET", "/admin/memory/allocation-snapshot-new?num_stats=2");
  ASSERT_EQ(answer.status, 200) << text(answer);
  const Map start_stats = answer.json().as_map().at("data").as_map().at("start").as_map();
  EXPECT_GT(start_stats.at("size").as_int(), 0) << text(answer);
  EXPECT_EQ(start_stats.at("stats").as_list().size(), 2u) << text(answer);
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

TEST_F(AdminDaemonTest, WelcomeAndAdministrationPages) {
  start();
  Answer answer = call("anonymous", "GET", "/welcome/", {}, {"-H", "Accept-Language: de-DE"});
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_THAT(answer.body, HasSubstr("<html lang=\"de\">"));
  EXPECT_THAT(answer.body, HasSubstr("/welcome/deactivate"));
  answer = call("anonymous", "GET", "/");
  EXPECT_THAT(answer.head, HasSubstr("Location: /welcome"));

  EXPECT_EQ(call("anonymous", "GET", "/welcome").status, 200);
  EXPECT_EQ(admin("GET", "/admin").status, 200);
  answer = admin("GET", "/admin/");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_THAT(answer.head, HasSubstr("text/html"));
  EXPECT_THAT(answer.body, HasSubstr("adminuser"));
  EXPECT_THAT(answer.body, HasSubstr("<td>host_getObjects</td>"));
  EXPECT_THAT(answer.body, HasSubstr("/static/admin/admininterface.js"));
  // The page's script is served.
  EXPECT_EQ(call("anonymous", "GET", "/static/admin/admininterface.js").status, 200);

  // Switching the welcome page off writes the option and reloads.
  clear_log();
  wait_until_manager_takes_sighup();
  answer = call("anonymous", "POST", "/welcome/deactivate");
  ASSERT_EQ(answer.status, 200) << text(answer);
  EXPECT_EQ(answer.json(), Value());
  EXPECT_TRUE(wait_for_reload());
  EXPECT_THAT(read_file(dir_.path() / "vozarerid.conf"), HasSubstr("welcome-page = false"));
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (call("anonymous", "GET", "/").head.find("Location: /admin") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_THAT(call("anonymous", "GET", "/").head, HasSubstr("Location: /admin"));
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// The welcome page applies admin-networks itself.
TEST_F(AdminDaemonTest, WelcomePageOutsideTheAdminNetworks) {
  start({"--admin-networks", "10.0.0.0/8"});
  for (const auto& [method, path] : {std::pair{"GET", "/welcome/"}, std::pair{"POST", "/welcome/deactivate"}}) {
    const Answer answer = call("anonymous", method, path);
    EXPECT_EQ(answer.status, 403) << text(answer);
    EXPECT_TRUE(wait_for_log(fmt::format("No permissions to access {} from '192.0.2.50'", path)));
  }
  EXPECT_EQ(call("anonymous", "GET", "/welcome/", {}, {}, "10.1.2.3").status, 200);
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

// Opening Grafana brings its data source and dashboard up to date and logs the browser in as the
// dashboard user: made at the first opening, given a new password at each further one.
TEST_F(AdminDaemonTest, GrafanaLogsTheBrowserInAsTheDashboardUser) {
  grafana::testing::ThreadedGrafanaStandIn grafana;
  start({"--grafana-internal-url", grafana->url()});
  std::string first_password;
  for (int opening = 0; opening < 2; ++opening) {
    const Answer answer = admin("GET", "/admin/grafana");
    EXPECT_EQ(answer.status, 307) << text(answer);
    EXPECT_THAT(answer.head, HasSubstr("Location: /grafana/d/vozarerid_main/vozarerid-main-dashboard?kiosk=tv\r\n"));
    EXPECT_THAT(answer.head, HasSubstr(fmt::format("Set-Cookie: grafana_session={}; Path=/grafana; HttpOnly; SameSite=Lax; Secure\r\n",
                                                   grafana::testing::GrafanaStandIn::kLoginSession)))
        << answer.head << log();
    const auto users = grafana->users();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].login, "kelmdashboard");
    EXPECT_EQ(users[0].password.size(), 16u);
    if (opening == 0) first_password = users[0].password;
    else EXPECT_NE(users[0].password, first_password);
  }
  EXPECT_EQ(grafana->datasources().size(), 1u);
  EXPECT_EQ(grafana->dashboards().count("vozarerid_main"), 1u);
  std::vector<Value> logins;
  for (const auto& request : grafana->requests()) {
    if (request.target != "/login") continue;
    EXPECT_EQ(request.method, "POST");
    logins.push_back(json_decode(request.body));
  }
  EXPECT_EQ(logins, (std::vector<Value>{Value(Map{{"password", first_password}, {"user", "kelmdashboard"}}),
                                        Value(Map{{"password", grafana->users()[0].password}, {"user", "kelmdashboard"}})}));

  // Not for a user who is no administrator: sent to the login page.
  const Answer refused = call("user", "GET", "/admin/grafana");
  EXPECT_THAT(refused.head, HasSubstr("Location: /login")) << text(refused);
  EXPECT_THAT(refused.head, Not(HasSubstr("grafana_session")));
  EXPECT_EQ(grafana->users().size(), 1u);
  daemon_->send_signal(SIGINT);
  EXPECT_EQ(daemon_->wait_for(kelm::system::Seconds(30)), 0) << log();
}

}  // namespace
}  // namespace vozarerid::e2e
