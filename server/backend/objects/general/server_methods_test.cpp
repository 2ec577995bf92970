/*
 * Runs the server-wide methods by name against a TestBackend and compares the answers, error texts
 * and calls that reach the services behind them. The fixture reads the daemon's options from an
 * empty configuration file, and `admin_` carries callbacks that the tests fill with lambdas
 * recording their arguments. A test fills `admin_` first and then calls setup(), which hands the
 * services to the backend and registers the methods. The domain lookup and the option name form
 * are tested as plain functions, without a backend.
 */
#include "server/backend/objects/general/server_methods.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/testing/scoped_state.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/types/json.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "server/backend/objects/general/general_methods.hpp"
#include "server/config/config.hpp"

namespace vozarerid::backend::rpc {
namespace {

namespace fs = std::filesystem;
using acl::CallContext;
using acl::Caller;
using acl::CallerKind;
using kelm::testing::TempDir;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using Admin = GroupServices::Admin;
using testing::TestBackend;

// Builds the caller of a session. A client is known by its host, so its name doubles as the host
// id and it counts as a client host; for a user both fields keep their defaults.
Caller caller(CallerKind kind, std::string name, std::set<std::string> groups, bool is_admin = false) {
  Caller caller;
  caller.kind = kind;
  caller.name = std::move(name);
  caller.groups = std::move(groups);
  caller.is_admin = is_admin;
  if (kind == CallerKind::client) {
    // Copied from the member, because `name` has already been moved from.
    caller.host_id = caller.name;
    caller.client_host = true;
  }
  return caller;
}
// The client address set here comes back as the last maintenance address exception in the backup
// and restore tests, so the two places must agree.
CallContext admin_session() {
  return CallContext::of(caller(CallerKind::user, "adminuser", {"kelmadmin"}, true))
      .with_client_address(std::string("192.0.2.7"));
}
// The groups are held in a std::set, so they are listed in sorted order: "staff" before "users",
// however they are written here.
CallContext user_session() { return CallContext::of(caller(CallerKind::user, "alice", {"users", "staff"})); }
CallContext client_session() { return CallContext::of(caller(CallerKind::client, "c1.test.local", {})); }

// The answer as JSON, a map as "{map}", or "<class>: <message>" of the error.
std::string answer(TestBackend& backend, const CallContext& context, std::string_view method, List args = {},
                   Map kwargs = {}) {
  // Filled inside the lambda and returned only if nothing was thrown; otherwise the error text
  // takes its place.
  std::string text;
  const std::string failure = testing::failure_of([&] {
    const Value result = backend.call_as(context, method, std::move(args), std::move(kwargs));
    // A map is reduced to a marker so that the access table can check that a call got through
    // without fixing the contents of whole configurations.
    text = result.is_map() ? "{map}" : kelm::types::json_encode(result);
  });
  return failure == "<no error>" ? text : failure;
}

// The methods without a database: the stand-in's connection stays closed. The options come from
// an empty configuration below a scratch root.
class ServerMethodsTest : public ::testing::Test {
 protected:
  // Needs `root_` and `root_guard_`, which are constructed with the fixture before SetUp runs.
  void SetUp() override {
    fs::create_directories(root_.path() / "etc/kelm");
    std::ofstream(root_.path() / "etc/kelm/vozarerid.conf") << "";
    config::ConfigSources sources;
    sources.global = &global_;
    // Answers "not set" for every variable, so the environment of the machine running the tests
    // cannot change an option.
    sources.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    options_ = std::make_unique<config::Config>(std::move(sources));
  }

  // A backend whose access is that of the daemon's protected backend with an access-control list
  // that lets every session call every method by name.
  std::unique_ptr<TestBackend> protected_backend() {
    // The list is shared with the backend's access object and loaded at the end: load() takes the
    // registered method names, and those exist only after setup() has run.
    auto acl = std::make_shared<acl::AccessControlList>();
    auto backend = std::make_unique<TestBackend>(mysql_, std::make_shared<acl::ProtectedAccess>(acl));
    setup(*backend);
    const fs::path acl_file = root_.path() / "acl.conf";
    std::ofstream(acl_file) << ".* : all\n";
    acl->load(acl_file, backend->registry().names(), {});
    return backend;
  }
  // Call this after the test has filled `admin_`; a callback assigned later is not part of what is
  // handed over here.
  void setup(TestBackend& backend) {
    backend.services.config = options_.get();
    backend.services.admin = admin_;
    register_general_methods(backend, backend.registry());
  }

  // The order of these members matters: the guard is initialised from the path of `root_`, and
  // `options_` is destroyed before the `global_` it was built from.
  TempDir root_;
  kelm::testing::ScopedSystemRoot root_guard_{root_.path().string()};
  kelm::config::KelmConfig global_{false};
  std::unique_ptr<config::Config> options_;
  mysql::MySQLConnection mysql_{mysql::MySQLSettings{}};
  Admin admin_;
};

TEST_F(ServerMethodsTest, AccessOfEachMethodBySession) {
  // Echoes the state, so an admitted call answers a map.
  admin_.set_app_state = [](Map state, double) { return state; };
  // Reports a single result through the callback; the expected answer is therefore a list with one
  // element.
  admin_.health_check = [](bool, const std::function<void(Value)>& on_result) { on_result(Value(Map{{"check", "x"}})); };
  const auto backend = protected_backend();
  const CallContext none = CallContext::no_session();
  // One row is one call: the method, the session that makes it and the expected text. `args` has a
  // default so that rows without arguments can leave it out.
  struct Case {
    std::string method;
    CallContext context;
    std::string expected;
    List args = {};
  };
  // The access-control list admits every session to every name, so the refusals below come from
  // the rules beyond that list. The same user may read backend_getOptions but gets "Insufficient
  // permissions" for service_getConfig, and a missing session is told apart from an insufficient
  // one.
  const Case cases[] = {
      {"backend_getSystemConfiguration", none, "{map}"},
      {"accessControl_authenticated", user_session(), "true"},
      {"accessControl_authenticated", none, "KelmServiceAuthenticationError: Not authenticated"},
      {"accessControl_userIsAdmin", admin_session(), "true"},
      {"accessControl_userIsAdmin", client_session(), "false"},
      {"accessControl_userIsAdmin", none, "KelmServicePermissionError: Access denied"},
      {"accessControl_userIsReadOnlyUser", user_session(), "false"},
      {"accessControl_userIsReadOnlyUser", none, "KelmServicePermissionError: Access denied"},
      {"accessControl_getUserGroups", user_session(), R"(["staff","users"])"},
      {"accessControl_getUserGroups", none, "KelmServicePermissionError: Access denied"},
      {"backend_createBase", user_session(), "null"},
      {"backend_deleteBase", none, "KelmServicePermissionError: Invalid session"},
      {"backend_getOptions", user_session(), "{map}"},
      {"backend_setOptions", user_session(), "null", List{Map{}}},
      {"service_getConfig", admin_session(), "{map}"},
      {"service_getConfig", user_session(), "KelmServicePermissionError: Insufficient permissions"},
      {"service_getConfig", client_session(), "KelmServicePermissionError: Insufficient permissions"},
      {"service_getConfig", none, "KelmServicePermissionError: Invalid session"},
      {"service_healthCheck", admin_session(), R"([{"check":"x"}])"},
      {"service_healthCheck", user_session(), "KelmServicePermissionError: Insufficient permissions"},
      {"service_setAppState", admin_session(), "{map}", List{Map{{"type", "normal"}}}},
      {"service_setAppState", client_session(), "KelmServicePermissionError: Insufficient permissions",
       List{Map{{"type", "normal"}}}},
      {"service_createBackup", user_session(), "KelmServicePermissionError: Insufficient permissions"},
      {"service_restoreBackup", user_session(), "KelmServicePermissionError: Insufficient permissions", List{Map{}}},
      {"service_updateConfig", user_session(), "KelmServicePermissionError: Insufficient permissions", List{Map{}}},
      {"sleep", client_session(), "null"},
  };
  for (const auto& c : cases) {
    // The method name is added to the failure output because all rows share this one expectation.
    EXPECT_EQ(answer(*backend, c.context, c.method, c.args), c.expected) << c.method;
  }
  // Methods without a session still reach their own refusal on a backend without protection.
  TestBackend plain(mysql_);
  setup(plain);
  // The text differs from the "Invalid session" that protected access gives for a missing session,
  // which shows that the method itself refuses here.
  EXPECT_EQ(answer(plain, none, "service_createBackup"), "KelmServicePermissionError: Access denied");
  EXPECT_EQ(answer(plain, none, "service_restoreBackup", {Map{}}), "KelmServicePermissionError: Access denied");
}

TEST_F(ServerMethodsTest, SystemConfigurationOfTheDefaultOptions) {
  TestBackend backend(mysql_);
  setup(backend);
  // Compared as text, so the order of the keys and the number format count too: the size limit has
  // to stay a float, 5.0 and not 5.
  EXPECT_EQ(kelm::types::json_encode(backend.call("backend_getSystemConfiguration")),
            R"({"log":{"size_limit":5.0,"keep_rotated":1,"types":["bootimage","clientconnect","instlog","vozarerid","userlogin","winpe"]}})");
}

TEST_F(ServerMethodsTest, BackupReachesTheBackupWithFileAndAddressExceptions) {
  // Gathers the requests of all three calls below; index 0 is the file-store backup, 1 the one in
  // the backup directory and 2 the one returned as data.
  std::vector<Admin::BackupRequest> requests;
  admin_.create_backup = [&requests](const Admin::BackupRequest& request) {
    // The returned map is what the caller sees only with the return type "data"; the other two
    // calls answer a file id or a path.
    requests.push_back(request);
    return Value(Map{{"meta", Map{{"type", "backup"}}}});
  };
  admin_.file_store = root_.path() / "store";
  std::vector<std::string> prepared_for;
  // Stands in for the file-transfer store: it notes who asked for which file and gives a fixed id,
  // without creating anything on disk.
  admin_.prepare_file = [&](const std::string& username, const std::string& filename, const std::string& content_type) {
    prepared_for.push_back(username + " " + content_type + " " + filename);
    return Admin::PreparedFile{"0f0e0d0c-0b0a-4908-8706-050403020100", admin_.file_store / "0f0e0d0c-0b0a-4908-8706-050403020100"};
  };
  TestBackend backend(mysql_);
  setup(backend);

  // The default return type: a file of the transfer store, named by its id.
  EXPECT_EQ(backend.call_as(admin_session(), "service_createBackup"), Value("0f0e0d0c-0b0a-4908-8706-050403020100"));
  ASSERT_EQ(prepared_for.size(), 1u);
  // The file belongs to the session's user. Only the start and end of its name are compared, since
  // the middle is the current time.
  EXPECT_TRUE(prepared_for[0].starts_with("adminuser binary/octet-stream vozarerid-backup-")) << prepared_for[0];
  EXPECT_TRUE(prepared_for[0].ends_with(".msgpack.lz4")) << prepared_for[0];
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].backup_file, admin_.file_store / "0f0e0d0c-0b0a-4908-8706-050403020100");
  // Both loopback networks and the address of the calling session, so that the administrator who
  // started the backup is still let in during maintenance.
  EXPECT_EQ(requests[0].maintenance_address_exceptions,
            (std::vector<std::string>{"::1/128", "127.0.0.1/32", "192.0.2.7"}));
  // The call had no arguments, so this pins the defaults: all three switches are on.
  EXPECT_TRUE(requests[0].config_files && requests[0].redis_data && requests[0].maintenance);
  EXPECT_EQ(requests[0].file_encoding, "msgpack");
  EXPECT_EQ(requests[0].file_compression, "lz4");

  // Into the backup directory, encrypted.
  const Value path = backend.call_as(admin_session(), "service_createBackup", {false, false, false, "secret", "backup_dir"});
  const fs::path written(path.as_string());
  EXPECT_EQ(written.parent_path(), root_.path() / "var/lib/kelm/backup");
  // The fixture itself creates only etc/kelm, and the recording callback writes nothing.
  EXPECT_TRUE(fs::is_directory(written.parent_path()));
  EXPECT_TRUE(written.filename().string().starts_with("vozarerid-backup-"));
  EXPECT_TRUE(written.filename().string().ends_with(".msgpack.lz4.aes"));
  // Checks the length of the time stamp without knowing the time: 17 characters before it, 15 for
  // the stamp and 16 for the endings make 48.
  EXPECT_EQ(written.filename().string().size(), std::string("vozarerid-backup-20250101-120000.msgpack.lz4.aes").size());
  EXPECT_EQ(requests[1].backup_file, written);
  EXPECT_EQ(requests[1].password, "secret");
  EXPECT_FALSE(requests[1].config_files || requests[1].redis_data || requests[1].maintenance);

  // The data itself, nothing written.
  EXPECT_EQ(kelm::types::json_encode(backend.call_as(admin_session(), "service_createBackup", {}, {{"return_type", "data"}})),
            R"({"meta":{"type":"backup"}})");
  // No file is requested, and the count of prepared files stays at the one from the first call.
  EXPECT_FALSE(requests[2].backup_file.has_value());
  EXPECT_EQ(prepared_for.size(), 1u);
}

TEST_F(ServerMethodsTest, RestoreFromAFileIdDeletesTheFileAfterSuccessOnly) {
  admin_.file_store = root_.path() / "store";
  fs::create_directories(admin_.file_store);
  const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // The file has to exist, because an id without a file in the store is refused further down.
  std::ofstream(admin_.file_store / id) << "backup";
  std::vector<std::string> restored;
  // Captured by reference, so the first restore fails and the later ones succeed with the same
  // callback.
  bool fail = true;
  admin_.restore_backup = [&](const Admin::RestoreRequest& request) {
    // The request holds either the path of a file or the backup data itself; both are recorded as
    // text in one list.
    const auto* file = std::get_if<fs::path>(&request.data_or_file);
    restored.push_back(file != nullptr ? file->string() : kelm::types::json_encode(std::get<Value>(request.data_or_file)));
    EXPECT_EQ(request.maintenance_address_exceptions, (std::vector<std::string>{"::1/128", "127.0.0.1/32", "192.0.2.7"}));
    if (fail) throw kelm::exceptions::ValueError("Invalid backup");
  };
  std::vector<std::string> deleted;
  admin_.delete_file = [&deleted](const std::string& file_id) { deleted.push_back(file_id); };
  TestBackend backend(mysql_);
  setup(backend);

  // A failed restore must leave the uploaded file in place, so that the administrator can try
  // again.
  EXPECT_EQ(answer(backend, admin_session(), "service_restoreBackup", {id}), "ValueError: Invalid backup");
  EXPECT_TRUE(deleted.empty());
  fail = false;
  // Upper case names the same file.
  EXPECT_EQ(answer(backend, admin_session(), "service_restoreBackup", {"0F0E0D0C-0B0A-4908-8706-050403020100"}), "null");
  EXPECT_EQ(deleted, std::vector<std::string>{id});
  // Both attempts reached the same path, so the id was brought to lower case before it was joined
  // to the store's directory.
  EXPECT_EQ(restored, (std::vector<std::string>{(admin_.file_store / id).string(), (admin_.file_store / id).string()}));

  // A well-formed id that names no file in the store.
  EXPECT_EQ(answer(backend, admin_session(), "service_restoreBackup", {"1f0e0d0c-0b0a-4908-8706-050403020100"}),
            "ValueError: Invalid file ID");
  // Text that is not a UUID is refused by the parser, so it never becomes part of a path.
  EXPECT_EQ(answer(backend, admin_session(), "service_restoreBackup", {"../../etc/passwd"}),
            "ValueError: Badly formed hexadecimal UUID string: '../../etc/passwd'");
  // A map is taken as the backup data. There is no file behind it, so the number of deletions
  // stays at one.
  EXPECT_EQ(answer(backend, admin_session(), "service_restoreBackup", {Map{{"meta", Map{}}}}), "null");
  EXPECT_EQ(restored.back(), R"({"meta":{}})");
  EXPECT_EQ(deleted.size(), 1u);
}

TEST_F(ServerMethodsTest, UpdateConfigNormalisesNamesAndPassesTheChangeOn) {
  std::vector<config::OnChange> changes;
  // The control function is static and refers to the local `changes`; it is reset near the end of
  // the test so that nothing calls it after the vector is gone.
  config::Config::set_daemon_control([&changes](config::OnChange change) { changes.push_back(change); });
  TestBackend backend(mysql_);
  setup(backend);

  // Trimming gives "--Workers-", lower case "--workers-", and stripping the dashes at both ends
  // "workers".
  EXPECT_EQ(answer(backend, admin_session(), "service_updateConfig", {Map{{" --Workers- ", 2}}, "restart"}), "null");
  EXPECT_EQ(options_->get_int("workers"), 2);
  EXPECT_EQ(changes, std::vector<config::OnChange>{config::OnChange::restart});
  // The same value again changes nothing, so nothing restarts.
  EXPECT_EQ(answer(backend, admin_session(), "service_updateConfig", {Map{{"workers", 2}}, "restart"}), "null");
  EXPECT_EQ(changes.size(), 1u);

  // One bad name rejects the whole change: the valid `workers` next to it keeps its value 2.
  EXPECT_EQ(answer(backend, admin_session(), "service_updateConfig", {Map{{"workers", 3}, {"No-Such-Option", 1}}, "reload"}),
            "ValueError: Invalid option 'no_such_option'");
  EXPECT_EQ(options_->get_int("workers"), 2);
  // With an on-change word other than restart or reload the value is stored, but the daemon is not
  // told.
  EXPECT_EQ(answer(backend, admin_session(), "service_updateConfig", {Map{{"workers", 3}}, "other"}), "null");
  EXPECT_EQ(options_->get_int("workers"), 3);
  EXPECT_EQ(changes.size(), 1u);
  config::Config::set_daemon_control(nullptr);

  EXPECT_EQ(backend.call_as(admin_session(), "service_getConfig").as_map().at("workers"), Value(3));
}

TEST_F(ServerMethodsTest, OptionNamesAreNormalised) {
  EXPECT_EQ(normalize_option_name("--Log-Level"), "log_level");
  EXPECT_EQ(normalize_option_name("  workers "), "workers");
  // A name of dashes only has nothing left after stripping.
  EXPECT_EQ(normalize_option_name("---"), "");
}

TEST(GetDomainTest, ReverseNameOrOwnDomain) {
  const auto own = [] { return std::string("server.own.example"); };
  // Makes a lookup that gives the same names for whatever address it is asked.
  const auto names = [](std::vector<std::string> answer) {
    return [answer](const std::string&) { return answer; };
  };
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit the lookup's std::function.
  const auto failing = [](const std::string&) -> std::vector<std::string> { throw std::runtime_error("no name"); };
  // Had the lookup been used for a loopback address, the answer would be "b.c".
  EXPECT_EQ(domain_for_client(std::string("127.0.0.1"), names({"a.b.c"}), own), "own.example");
  EXPECT_EQ(domain_for_client(std::string("::1"), names({"a.b.c"}), own), "own.example");
  EXPECT_EQ(domain_for_client(std::nullopt, names({"a.b.c"}), own), "own.example");
  // Two dots are enough: "client.site.example" loses its first label. The next name has only one
  // dot, so the server's own domain is answered instead.
  EXPECT_EQ(domain_for_client(std::string("192.0.2.1"), names({"client.site.example"}), own), "site.example");
  EXPECT_EQ(domain_for_client(std::string("192.0.2.1"), names({"client.example"}), own), "own.example");
  EXPECT_EQ(domain_for_client(std::string("192.0.2.1"), failing, own), "own.example");
  // When the server's own name has no dot either, the domain is empty rather than an error.
  EXPECT_EQ(domain_for_client(std::string("192.0.2.1"), failing, [] { return std::string("nodots"); }), "");
}

TEST_F(ServerMethodsTest, SleepWaitsAndAppStateIsPassedOn) {
  std::vector<std::string> calls;
  admin_.set_app_state = [&calls](Map state, double wait) {
    // Recorded before "accomplished" is added, so `calls` shows the state as it arrived and the
    // answer shows the state as it was returned.
    calls.push_back(kelm::types::json_encode(Value(state)) + " " + std::to_string(wait));
    state.insert_or_assign("accomplished", true);
    return state;
  };
  TestBackend backend(mysql_);
  setup(backend);
  // A steady clock, so that a change of the system time cannot shorten or stretch the measured
  // wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(backend.call("sleep", {0.2}).is_null());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(backend.call("sleep").is_null());

  EXPECT_EQ(kelm::types::json_encode(backend.call_as(admin_session(), "service_setAppState",
                                                     {Map{{"type", "maintenance"}, {"retry_after", 60}}, 5})),
            R"({"type":"maintenance","retry_after":60,"accomplished":true})");
  // The wait was passed as the integer 5 and arrives as a double, which std::to_string prints with
  // six decimals.
  EXPECT_EQ(calls, std::vector<std::string>{R"({"type":"maintenance","retry_after":60} 5.000000)"});
}

}  // namespace
}  // namespace vozarerid::backend::rpc
