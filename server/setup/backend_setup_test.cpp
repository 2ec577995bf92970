/*
 * Runs the backend step of the set-up and the default configs after it against a scratch MySQL
 * database, with the configuration and legacy files in a temporary directory. The fixture builds
 * the schema, hands out contexts that share one backend and one global configuration, and the
 * tests then call the set-up functions directly and read the outcome back from the database, the
 * files and the captured log. Legacy conversions run either against recording doubles or against a
 * small real file tree. The tests of the default configs reuse the same fixture and first run the
 * backend step, which creates the configuration server's host object. Tests that rename a server
 * are skipped without a test Redis.
 */
#include "server/setup/backend_setup.hpp"
#include "server/setup/default_configs.hpp"
#include "server/setup/legacy_conversion.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/objects/transport.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/test_support.hpp"
#include "server/config/errors.hpp"
#include "server/main/groups/method_groups.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::setup {
namespace {

namespace mysql = backend::mysql;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

TEST(DispatchConfig, RulesAndTheFileBackend) {
  // Six lines go in and three rules come out: the comment, the blank line and the line without a
  // colon are dropped, though the comment does contain a colon. The last line shows that blanks
  // around the pattern and the backend names are trimmed.
  const std::string text =
      "# comment: file\n"
      "\n"
      "backend_.*         : mysql, kelmpxeconfd\n"
      "host_.*: file,  mysql\n"
      "no colon here file\n"
      "  .*  :  mysql  \n";
  const auto rules = parse_dispatch_config(text);
  ASSERT_EQ(rules.size(), 3U);
  EXPECT_EQ(rules[0].pattern, "backend_.*");
  EXPECT_EQ(rules[0].backends, (std::vector<std::string>{"mysql", "kelmpxeconfd"}));
  EXPECT_EQ(rules[1].backends, (std::vector<std::string>{"file", "mysql"}));
  EXPECT_EQ(rules[2].pattern, ".*");
  EXPECT_TRUE(dispatch_uses_file_backend(text));
  // "file" counts only behind the colon of a real rule: here it stands in a comment, in a pattern
  // and in a line without a colon, and none of the three triggers a conversion.
  EXPECT_FALSE(dispatch_uses_file_backend("# .* : file\nfile_.* : mysql\nno colon file\n"));
  // The name does not have to be exactly "file": the backend name kelm_file is also taken for the
  // file backend.
  EXPECT_TRUE(dispatch_uses_file_backend(".*: mysql, kelm_file\n"));
  // Lines with nothing but colons still make rules, so a caller has to cope with empty patterns
  // and empty backend lists.
  EXPECT_TRUE(parse_dispatch_config(":::\n:\n").size() == 2);
}

// The conversion's legacy side as fixtures: a file backend of given servers and a replicator that
// records what it was asked and what the target held at that time.
struct RecordingFileBackend : FileBackend {
  std::vector<std::string> configservers;
  std::vector<std::string> depots;
  std::vector<std::string> configserver_ids() override { return configservers; }
  std::vector<std::string> depotserver_ids() override { return depots; }
};

// Belongs to the fixture and not to the doubles, because the conversion owns the file backend and
// the replicator it opens and the notes have to outlive both. Counts and ids add up over several
// conversions within one test.
struct Recording {
  std::vector<std::string> opened_with;
  int replications = 0;
  // The start value -1 tells "never replicated" from "replicated into an empty HOST table", which
  // gives 0.
  std::int64_t hosts_at_replication = -1;
  // Both flags start as true, the opposite of what a conversion has to show, so a false can only
  // have been written by the replicator.
  bool events_enabled_at_replication = true;
  bool unique_addresses_at_replication = true;
};

class BackendStep : public mysql::testing::ScratchDatabase {
 protected:
  // The tables are created before read_tables, which has to find them, and the configuration file
  // is written before the object that loads it.
  void SetUp() override {
    ScratchDatabase::SetUp();
    // A skip raised in the base class only leaves the base method, so it has to be checked here
    // before the database is touched.
    if (IsSkipped()) return;
    // A rename moves the server's keys in Redis.
    if (!redis::testing::redis_url().empty()) redis_prefix_ = redis::testing::use_test_server();
    {
      auto scope = mysql().session();
      mysql::create_tables(scope.session());
      scope.close();
    }
    mysql().read_tables();
    // The file has an id and a role but no host.key, so a key found in it later was put there by
    // the step under test.
    kelm::testing::write_file(dir_.path() / "kelm.conf", "[host]\nid = \"cs.example.org\"\nserver-role = \"configserver\"\n");
    global_ = std::make_unique<kelm::config::KelmConfig>(false, dir_.path() / "kelm.conf");
  }
  // GoogleTest calls this even after a skipped or failed SetUp, so it has to work with an unset
  // backend and an empty Redis prefix. The backend goes first, since its connection uses the
  // scratch database that the base class then tears down.
  void TearDown() override {
    backend_.reset();
    if (!redis_prefix_.empty()) redis::testing::delete_test_keys(redis_prefix_);
    ScratchDatabase::TearDown();
  }
  // Opens a second connection to the scratch database, separate from the fixture's mysql(). The
  // depot id is read from the configuration once, at this moment; a later change of host.id does
  // not reach a backend that exists already.
  std::shared_ptr<backend::Backend> make_backend() {
    backend::BackendParts parts;
    parts.groups = main::method_groups();
    parts.mysql = std::make_unique<mysql::MySQLConnection>(mysql::testing::test_settings(database()));
    return std::make_shared<backend::Backend>(
        backend::Flavour::unprotected,
        backend::BackendSettings{.server_role = "configserver",
                                 .depot_id = global_->get_text("host", "id"),
                                 .acl_file = dir_.path() / "acl.conf",
                                 .extension_config_dir = dir_.path() / "extend.d"},
        std::make_shared<backend::NoEvents>(), std::move(parts));
  }
  // The backend is made on the first call and shared afterwards, so a second context stands for a
  // second set-up run on the same installation. Host name and addresses are fixed so that results
  // do not depend on the machine running the tests. The conversion and the certificate callback
  // stay unset; a test that needs them adds them.
  BackendSetupContext context() {
    if (!backend_) backend_ = make_backend();
    BackendSetupContext context;
    context.backend = backend_;
    // A plain pointer: the fixture keeps ownership, so a context must not be used after the test
    // has ended.
    context.global = global_.get();
    context.dispatch_config_file = dir_.path() / "dispatch.conf";
    context.fqdn = "cs.example.org";
    context.ip_address = "192.0.2.10";
    context.network_address = "192.0.2.0/24";
    return context;
  }
  FileConversion recording_conversion(std::vector<std::string> configservers, std::vector<std::string> depots) {
    FileConversion conversion;
    // The id lists are captured by value because this function's parameters are gone when the
    // conversion calls the lambda. Each call notes the server id it was given, which lets a test
    // check both how often the source was opened and under which id.
    conversion.open_file_backend = [this, configservers, depots](const std::string& id) {
      recording_.opened_with.push_back(id);
      auto source = std::make_unique<RecordingFileBackend>();
      source->configservers = configservers;
      source->depots = depots;
      return std::unique_ptr<FileBackend>(std::move(source));
    };
    struct Replicator : BackendReplicator {
      Recording* recording;
      explicit Replicator(Recording* r) : recording(r) {}
      // Copies nothing; it only notes the target's state at the moment of the call. That is the
      // one point where the switched-off events and uniqueness test can be seen, as the conversion
      // switches both on again before it returns.
      void replicate(FileBackend&, backend::Backend& target) override {
        ++recording->replications;
        recording->events_enabled_at_replication = target.events_enabled();
        recording->unique_addresses_at_replication = target.mysql().unique_hardware_addresses();
        auto scope = target.mysql().session();
        recording->hosts_at_replication = scope->query_value("SELECT COUNT(*) FROM `HOST`").as_int();
        scope.close();
      }
    };
    // Each call makes a new replicator, but they all write to the fixture's single recording.
    conversion.make_replicator = [this] { return std::unique_ptr<BackendReplicator>(new Replicator(&recording_)); };
    return conversion;
  }
  // Gives an empty map unless exactly one configuration server has this id, so the tests can use
  // empty() to mean "no such host". Asking by type as well as id keeps a depot server or client
  // with the same id from matching.
  Map configserver(backend::Backend& backend, const std::string& id) {
    const auto hosts = backend.registry()
                           .call(backend::acl::CallContext::internal(), "host_getObjects", {},
                                 Map{{"type", "KelmConfigserver"}, {"id", id}})
                           .objects();
    if (hosts.size() != 1) return {};
    return hosts.front()->to_hash();
  }
  // Counts over the fixture's own connection, not the backend's, and includes hosts of every type.
  std::int64_t host_count() {
    auto scope = mysql().session();
    const auto count = scope->query_value("SELECT COUNT(*) FROM `HOST`").as_int();
    scope.close();
    return count;
  }

  // Declared first and therefore destroyed last: the directory outlasts the configuration object
  // and the backend that use paths inside it.
  kelm::testing::TempDir dir_;
  std::unique_ptr<kelm::config::KelmConfig> global_;
  std::shared_ptr<backend::Backend> backend_;
  Recording recording_;
  // Empty when no test Redis is configured; the rename tests take that as their sign to skip.
  std::string redis_prefix_;
};

// An empty database gets the configuration server's host object of this host; host.id and host.key
// follow it; a second run keeps it.
TEST_F(BackendStep, CreatesAndKeepsTheConfigurationServer) {
  kelm::testing::LogCapture capture("vozarerid.setup");
  auto ctx = context();
  setup_backend(ctx);
  EXPECT_TRUE(capture.contains(kelm::logging::NOTICE, "Creating config server 'cs.example.org'"));
  const Map host = configserver(*backend_, "cs.example.org");
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(host.at("depotLocalUrl").as_string(), "file:///var/lib/kelm/depot");
  EXPECT_EQ(host.at("depotRemoteUrl").as_string(), "smb://cs.example.org/kelm_depot");
  EXPECT_EQ(host.at("depotWebdavUrl").as_string(), "webdavs://cs.example.org:4447/depot");
  EXPECT_EQ(host.at("repositoryLocalUrl").as_string(), "file:///var/lib/kelm/repository");
  EXPECT_EQ(host.at("repositoryRemoteUrl").as_string(), "webdavs://cs.example.org:4447/repository");
  EXPECT_EQ(host.at("workbenchLocalUrl").as_string(), "file:///var/lib/kelm/workbench");
  EXPECT_EQ(host.at("workbenchRemoteUrl").as_string(), "smb://cs.example.org/kelm_workbench");
  EXPECT_EQ(host.at("ipAddress").as_string(), "192.0.2.10");
  EXPECT_EQ(host.at("networkAddress").as_string(), "192.0.2.0/24");
  EXPECT_EQ(host.at("maxBandwidth").as_int(), 0);
  // The configuration server is its own master depot, so the flag is set and there is no id of
  // another master.
  EXPECT_TRUE(host.at("isMasterDepot").truthy());
  EXPECT_TRUE(host.at("masterDepotId").is_null());
  const std::string key = host.at("kelmHostKey").as_string();
  EXPECT_EQ(key.size(), 32U);

  // A fresh object loads the file from disk, which proves that id and key were written and not
  // just changed in memory.
  kelm::config::KelmConfig reread(false, dir_.path() / "kelm.conf");
  EXPECT_EQ(reread.get_text("host", "id"), "cs.example.org");
  EXPECT_EQ(reread.get_text("host", "key"), key);

  // A new capture is needed because the first one already holds the creation notice of the first
  // run.
  kelm::testing::LogCapture again("vozarerid.setup");
  auto second = context();
  setup_backend(second);
  EXPECT_FALSE(again.contains(kelm::logging::NOTICE, "Creating config server 'cs.example.org'"));
  // An unchanged key matters as much as the row count: a host object created again under the same
  // id would still count as one row but would carry a new key.
  EXPECT_EQ(configserver(*backend_, "cs.example.org").at("kelmHostKey").as_string(), key);
  EXPECT_EQ(host_count(), 1);
}

// A database of another configuration server is refused unless a rename is asked for; the rename
// moves the host object and host.id follows.
TEST_F(BackendStep, MismatchedIdIsRefusedOrRenamed) {
  if (redis_prefix_.empty()) GTEST_SKIP() << "a rename needs the test Redis";
  auto ctx = context();
  setup_backend(ctx);
  const std::string key = configserver(*backend_, "cs.example.org").at("kelmHostKey").as_string();
  // Changes only the configuration; the database still holds cs.example.org, which produces the
  // mismatch.
  global_->set("host", "id", kelm::types::Value("new.example.org"), true);
  const std::string file = global_->config_file().string();
  // Caught by hand instead of with EXPECT_THROW because the text is checked too: it has to name
  // both ids and, twice, the file to edit.
  try {
    setup_backend(ctx);
    ADD_FAILURE() << "no ConfigurationError";
  } catch (const config::ConfigurationError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Config server ID 'cs.example.org' in database differs from host.id 'new.example.org' in " + file +
                  ". Please change host.id in " + file +
                  " to 'cs.example.org' or use `vozarerid setup --rename-server` to fix this issue.");
  }
  kelm::testing::LogCapture capture("vozarerid.setup");
  setup_backend(ctx, std::string("new.example.org"));
  // host.id is already the new name at this point, so the old name in the notice cannot have come
  // from the configuration file.
  EXPECT_TRUE(capture.contains(kelm::logging::NOTICE, "Renaming configserver from 'cs.example.org' to 'new.example.org', do not abort"));
  EXPECT_TRUE(configserver(*backend_, "cs.example.org").empty());
  // The same key under the new id shows that the host object was moved; deleting and creating it
  // would have given another key.
  EXPECT_EQ(configserver(*backend_, "new.example.org").at("kelmHostKey").as_string(), key);
  kelm::config::KelmConfig reread(false, dir_.path() / "kelm.conf");
  EXPECT_EQ(reread.get_text("host", "id"), "new.example.org");
  EXPECT_EQ(reread.get_text("host", "key"), key);
}

// A depot server's backend step renames it on request only: its host object moves to the new id,
// host.id follows and the certificate for the new name is fetched.
TEST_F(BackendStep, DepotServerRename) {
  if (redis_prefix_.empty()) GTEST_SKIP() << "a rename needs the test Redis";
  // The first run provides the configuration server that shares the database with the depot
  // server; the end of the test checks that it was left alone.
  auto cs = context();
  setup_backend(cs);
  backend_->registry().call(backend::acl::CallContext::internal(), "host_createObjects",
                            {List{Map{{"type", "KelmDepotserver"}, {"id", "depot1.example.org"},
                                      {"depotLocalUrl", "file:///var/lib/kelm/depot"},
                                      {"depotRemoteUrl", "smb://depot1.example.org/kelm_depot"},
                                      {"repositoryLocalUrl", "file:///var/lib/kelm/repository"},
                                      {"repositoryRemoteUrl", "webdavs://depot1.example.org:4447/repository"},
                                      {"isMasterDepot", true}}}});
  // From here on the same configuration object describes a depot server. The changed role makes
  // setup_backend take the depot branch, although the shared backend was built with the role of a
  // configuration server.
  global_->set("host", "id", kelm::types::Value("depot1.example.org"), true);
  global_->set("host", "server-role", kelm::types::Value("depotserver"), true);
  // Gives 1 or 0 for an id, so a rename shows as the old id dropping to 0 and the new one rising
  // to 1.
  const auto depots = [&](const std::string& id) {
    return backend_->registry()
        .call(backend::acl::CallContext::internal(), "host_getObjects", {},
              Map{{"type", "KelmDepotserver"}, {"id", id}})
        .objects()
        .size();
  };
  int fetched = 0;
  auto ctx = context();
  ctx.fetch_server_cert = [&] { ++fetched; };
  setup_backend(ctx);
  // Asking for the id the server already has must count as no rename: otherwise a certificate
  // would be fetched for nothing.
  setup_backend(ctx, std::string("depot1.example.org"));
  EXPECT_EQ(fetched, 0) << "no new id, no rename";
  EXPECT_EQ(depots("depot1.example.org"), 1U);

  setup_backend(ctx, std::string("depot2.example.org"));
  EXPECT_EQ(depots("depot1.example.org"), 0U);
  EXPECT_EQ(depots("depot2.example.org"), 1U);
  // Exactly one fetch over all three runs, from the only one that changed the id.
  EXPECT_EQ(fetched, 1);
  kelm::config::KelmConfig reread(false, dir_.path() / "kelm.conf");
  EXPECT_EQ(reread.get_text("host", "id"), "depot2.example.org");
  EXPECT_FALSE(configserver(*backend_, "cs.example.org").empty()) << "the configuration server stays";
}

// No dispatch file: nothing happens; a file that names only the database is retired without a
// conversion.
TEST_F(BackendStep, DispatchFileWithoutTheFileBackendIsRetired) {
  auto ctx = context();
  ctx.conversion = recording_conversion({}, {});
  // The first call finds no dispatch file and returns without opening the source; the second,
  // after the file is written, takes the other path.
  file_mysql_migration(ctx);
  EXPECT_TRUE(recording_.opened_with.empty());
  // The word "file" in the comment line must not start a conversion; the only rule names mysql.
  kelm::testing::write_file(dir_.path() / "dispatch.conf", "# file\n.* : mysql\n");
  file_mysql_migration(ctx);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "dispatch.conf"));
  // Retiring means renaming with the suffix .old, so the administrator's rules stay readable while
  // later runs no longer find a dispatch file.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "dispatch.conf.old"));
  EXPECT_TRUE(recording_.opened_with.empty());
}

// A file naming the file backend: the database is built anew and the replicator copies into it
// with events and uniqueness tests off; the file is retired afterwards.
TEST_F(BackendStep, DispatchFileNamingTheFileBackendConverts) {
  {
    auto scope = mysql().session();
    // This row stands for old content of the database. It has to be gone when the replicator
    // starts, because the replicator itself does not clean its target.
    scope->execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('old.example.org', 'KelmClient')");
    scope.close();
  }
  kelm::testing::write_file(dir_.path() / "dispatch.conf", "backend_.* : file, mysql\n.* : file\n");
  auto ctx = context();
  ctx.conversion = recording_conversion({"cs.example.org"}, {});
  kelm::testing::LogCapture capture("vozarerid.setup");
  // Runs the whole step of the configuration server and not just the conversion, so the host
  // object is handled after the copy. The recorded count of 0 hosts therefore also shows the
  // order: conversion first, own host object second.
  setup_backend_configserver(ctx);
  EXPECT_TRUE(capture.contains(kelm::logging::NOTICE, "Converting File to MySQL backend, please wait..."));
  // The source lists cs.example.org, which is also host.id, so a single opening under that id is
  // enough.
  EXPECT_EQ(recording_.opened_with, (std::vector<std::string>{"cs.example.org"}));
  EXPECT_EQ(recording_.replications, 1);
  EXPECT_EQ(recording_.hosts_at_replication, 0);
  EXPECT_FALSE(recording_.events_enabled_at_replication);
  EXPECT_FALSE(recording_.unique_addresses_at_replication);
  // Both settings are back on after the conversion; left off, the running backend would send no
  // events and accept duplicate hardware addresses.
  EXPECT_TRUE(backend_->events_enabled());
  EXPECT_TRUE(backend_->mysql().unique_hardware_addresses());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "dispatch.conf"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "dispatch.conf.old"));
}

// The legacy side of the composition converts a file tree: its hosts and states arrive in the new
// schema, the configuration server with its key.
TEST_F(BackendStep, ConvertsAFileTree) {
  const auto tree = dir_.path() / "filetree";
  // The server lies among the depots in the tree, but its id equals host.id, so it has to arrive
  // as KelmConfigserver. Its [generalconfig] entry becomes a config state of the config "label"
  // that config.ini defines.
  kelm::testing::write_file(tree / "depots/cs.example.org.ini",
                            "[depotserver]\nismasterdepot = true\n\n[generalconfig]\nlabel = [\"server\"]\n");
  kelm::testing::write_file(tree / "clients/client1.example.org.ini", "[info]\ndescription = First\n");
  kelm::testing::write_file(tree / "config.ini", "[label]\ntype = UnicodeConfig\ndefaultvalues = [\"x\"]\n");
  std::filesystem::create_directories(tree / "products");
  for (const char* groups : {"clientgroups.ini", "productgroups.ini"}) kelm::testing::write_file(tree / groups, "");
  // The keys live apart from the host files, one "id:key" per line, and have to end up in the
  // matching host rows.
  kelm::testing::write_file(dir_.path() / "pckeys",
                            "cs.example.org:0123456789abcdef0123456789abcdef\n"
                            "client1.example.org:fedcba9876543210fedcba9876543210\n");
  kelm::testing::write_file(dir_.path() / "dispatch.conf", ".* : file\n");
  auto ctx = context();
  // User and group of the file backend are those the test process runs under, so no special
  // account has to exist on the machine.
  ctx.conversion = legacy_file_conversion(Map{{"baseDir", tree.string()},
                                              {"hostKeyFile", (dir_.path() / "pckeys").string()},
                                              {"fileUserName", std::string(::getpwuid(::geteuid())->pw_name)},
                                              {"fileGroupName", std::string(::getgrgid(::getegid())->gr_name)}});
  // Only the conversion runs here, without the step that creates the host object, so both hosts in
  // the table come from the tree.
  file_mysql_migration(ctx);
  auto scope = backend_->mysql().session();
  // IFNULL is needed because CONCAT gives NULL as soon as one argument is NULL and GROUP_CONCAT
  // leaves NULLs out: a host without a key would silently be missing from the text instead of
  // showing "-". Ordering by hostId keeps the comparison stable.
  EXPECT_EQ(scope->query_value("SELECT GROUP_CONCAT(CONCAT(`hostId`, ' ', `type`, ' ', IFNULL(`kelmHostKey`, '-')) "
                               "ORDER BY `hostId` SEPARATOR ', ') FROM `HOST`")
                .as_string(),
            "client1.example.org KelmClient fedcba9876543210fedcba9876543210, cs.example.org KelmConfigserver "
            "0123456789abcdef0123456789abcdef");
  // The one state is the server's value for "label"; the client file has only an [info] section
  // and adds none.
  EXPECT_EQ(scope->query_value("SELECT COUNT(*) FROM `CONFIG_STATE`").as_int(), 1);
  scope.close();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "dispatch.conf"));
}

// One depot server and no configuration server: its id becomes host.id. Several: the error lists
// them and the file stays. Without the legacy backends the step fails and the file stays.
TEST_F(BackendStep, ConversionServerIdAndFailures) {
  kelm::testing::write_file(dir_.path() / "dispatch.conf", ".* : file\n");
  auto ctx = context();
  // The context has no conversion functions yet, so a dispatch file naming the file backend has to
  // fail.
  EXPECT_THROW(file_mysql_migration(ctx), std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "dispatch.conf"));

  // With two depot servers and no configuration server there is no single id to take over, so the
  // administrator has to choose.
  ctx.conversion = recording_conversion({}, {"depot1.example.org", "depot2.example.org"});
  try {
    file_mysql_migration(ctx);
    ADD_FAILURE() << "no ValueError";
  } catch (const kelm::exceptions::ValueError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot convert File to MySQL backend:\nConfigserver 'cs.example.org' not found in File backend.\nDepot "
              "servers in File backend are: depot1.example.org, depot2.example.org.\nSet host.id in '" +
                  global_->config_file().string() + "' to one of these IDs and retry.");
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "dispatch.conf"));
  // The refusal comes before any copying; opening the source to read its ids is all that happened.
  EXPECT_EQ(recording_.replications, 0);

  ctx.conversion = recording_conversion({}, {"depot1.example.org"});
  file_mysql_migration(ctx);
  // The count covers the whole test, so 1 means that only this last attempt replicated and the
  // refused one did not.
  EXPECT_EQ(recording_.replications, 1);
  kelm::config::KelmConfig reread(false, dir_.path() / "kelm.conf");
  EXPECT_EQ(reread.get_text("host", "id"), "depot1.example.org");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "dispatch.conf"));
}

}  // namespace
}  // namespace vozarerid::setup

namespace vozarerid::setup {
namespace {

class DefaultConfigs : public BackendStep {
 protected:
  // Uses the same backend as context(), so the configs go into the database the backend step has
  // prepared. The server id matches the host object created there.
  ConfigsContext configs_context() {
    if (!backend_) backend_ = make_backend();
    ConfigsContext context;
    context.backend = backend_;
    context.server_role = "configserver";
    context.server_id = "cs.example.org";
    context.external_url = "https://cs.example.org:4447";
    context.depot_user = "wexfold";
    // Reads domain_ when it is called, not when the context is made, so a test can change the
    // domain at any time before setup_configs. The counter shows how often the set-up asks, and an
    // unset value stands for a machine without a domain.
    context.windows_domain = [this]() -> std::optional<std::string> {
      ++domain_lookups_;
      return domain_;
    };
    return context;
  }
  // Every config by id, as the backend returns it.
  std::map<std::string, Map> configs() {
    // Keyed by id so that two snapshots can be compared as a whole, whatever order the backend
    // returns the objects in.
    std::map<std::string, Map> out;
    const Value all =
        kelm::objects::to_value(backend_->registry().call(backend::acl::CallContext::internal(), "config_getObjects"));
    for (const auto& value : all.as_list()) {
      out[value.as_map().at("id").as_string()] = value.as_map();
    }
    return out;
  }
  // Despite its name it returns the list as it is, also for a BoolConfig, whose list holds
  // booleans.
  List texts(const Map& config, const char* field) { return config.at(field).as_list(); }
  // Passes the whole list as one argument of the named method. With config_createObjects the tests
  // count on an id that exists already being overwritten, which is how they imitate an
  // administrator's change.
  void create(const List& objects, const char* method = "config_createObjects") {
    backend_->registry().call(backend::acl::CallContext::internal(), method, {Value(objects)});
  }

  std::optional<std::string> domain_ = "EXAMPLE";
  int domain_lookups_ = 0;
};

TEST_F(DefaultConfigs, EveryDefaultOnAnEmptyDatabaseAndASecondRunChangesNothing) {
  auto ctx = context();
  setup_backend(ctx);
  auto configs_ctx = configs_context();
  setup_configs(configs_ctx);
  const auto first = configs();
  // The exact number of defaults on an empty database; adding or removing a default config means
  // changing it here.
  EXPECT_EQ(first.size(), 50U);
  // Two configs depend on the domain, clientconfig.depot.user and clientconfig.windows.domain. The
  // total is still 2 after the second run, so the lookup is made only when these configs have to
  // be created.
  EXPECT_EQ(domain_lookups_, 2);
  EXPECT_EQ(texts(first.at("clientconfig.configserver.url"), "defaultValues"), (List{"https://cs.example.org:4447"}));
  EXPECT_EQ(texts(first.at("clientconfig.depot.id"), "defaultValues"), (List{"cs.example.org"}));
  EXPECT_EQ(texts(first.at("clientconfig.depot.id"), "possibleValues"), (List{"cs.example.org"}));
  EXPECT_EQ(texts(first.at("clientconfig.depot.user"), "defaultValues"), (List{"EXAMPLE\\wexfold"}));
  EXPECT_EQ(texts(first.at("clientconfig.windows.domain"), "defaultValues"), (List{"EXAMPLE"}));
  EXPECT_EQ(texts(first.at("clientconfig.depot.protocol"), "defaultValues"), (List{"cifs"}));
  EXPECT_EQ(texts(first.at("clientconfig.depot.drive"), "possibleValues").size(), 27U);
  EXPECT_EQ(texts(first.at("kelm.check.ignore_products"), "defaultValues").size(), 16U);
  EXPECT_EQ(first.at("kelmclientd.global.verify_server_cert").at("type").as_string(), "BoolConfig");
  EXPECT_EQ(texts(first.at("kelmclientd.global.verify_server_cert"), "defaultValues"), (List{true}));
  EXPECT_TRUE(first.at("netboot.host_identifiers").at("multiValue").truthy());
  // The boot image's root password is stored as its SHA-512-crypt hash only.
  const List pwh = texts(first.at("netboot.linux-bootimage.cmdline.pwh"), "defaultValues");
  ASSERT_EQ(pwh.size(), 1U);
  EXPECT_TRUE(pwh.front().as_string().starts_with("$6$")) << pwh.front().as_string();
  // A salted hash of the same password comes out differently each time it is computed, so equal
  // lists show that one hash was computed and stored in both fields.
  EXPECT_EQ(texts(first.at("netboot.linux-bootimage.cmdline.pwh"), "possibleValues"), pwh);
  EXPECT_EQ(first.at("netboot.linux-bootimage.cmdline.loglevel").at("description").as_string(), kernel_loglevel_description());

  kelm::testing::LogCapture capture("vozarerid.setup");
  setup_configs(configs_ctx);
  // Compares complete objects, the password hash included: a second run that made a new password
  // would fail here even if the set of ids stayed the same.
  EXPECT_EQ(configs(), first);
  std::vector<std::string> created;
  for (const auto& record : capture.records()) {
    if (record.message.starts_with("Creating config ")) created.push_back(record.message);
  }
  // Nothing is written, not even the depot id and the descriptions, which are right already.
  EXPECT_EQ(created, std::vector<std::string>{});
  EXPECT_EQ(domain_lookups_, 2);
}

// Administrators' changes: the depot id is reset, other configs keep theirs, descriptions are
// refreshed; a new external URL joins the possible values; obsolete configs go.
TEST_F(DefaultConfigs, ChangesOfAdministratorsAndObsoleteConfigs) {
  // Has to come before the first setup_configs, since existing values are not looked up again.
  // Without a domain the depot user is the bare "wexfold" and the domain config has no default.
  domain_.reset();
  auto ctx = context();
  setup_backend(ctx);
  auto configs_ctx = configs_context();
  setup_configs(configs_ctx);
  EXPECT_EQ(texts(configs().at("clientconfig.depot.user"), "defaultValues"), (List{"wexfold"}));
  EXPECT_TRUE(texts(configs().at("clientconfig.windows.domain"), "defaultValues").empty());
  // Three kinds of change in one call: the depot id, which must be reset; two GRUB configs whose
  // values must stay; and three ids that count as obsolete and must be deleted.
  create(List{Map{{"type", "UnicodeConfig"}, {"id", "clientconfig.depot.id"}, {"defaultValues", List{"other"}},
                  {"possibleValues", List{"other"}}},
              Map{{"type", "UnicodeConfig"}, {"id", "netboot.grub.additional_menu_entries"}, {"description", "mine"},
                  {"defaultValues", List{"own entry"}}, {"possibleValues", List{"own entry"}}, {"multiValue", true}},
              Map{{"type", "UnicodeConfig"}, {"id", "netboot.grub.timeout"}, {"defaultValues", List{"10"}}},
              Map{{"type", "UnicodeConfig"}, {"id", "product_sort_algorithm"}, {"defaultValues", List{"algorithm1"}}},
              Map{{"type", "UnicodeConfig"}, {"id", "x.product_cache.outdated"}},
              Map{{"type", "UnicodeConfig"}, {"id", "vestrel.meta_config.wan_x"}}});
  configs_ctx.external_url = "https://new.example.org:4447";
  setup_configs(configs_ctx);
  const auto after = configs();
  EXPECT_EQ(texts(after.at("clientconfig.depot.id"), "defaultValues"), (List{"cs.example.org"}));
  EXPECT_EQ(texts(after.at("netboot.grub.additional_menu_entries"), "defaultValues"), (List{"own entry"}));
  // Description and values are treated apart: the text "mine" is replaced by the standard one,
  // while "own entry" just above is kept.
  EXPECT_TRUE(after.at("netboot.grub.additional_menu_entries").at("description").as_string().starts_with(
      "When a device is set to boot from the KELM server (PXE)"));
  EXPECT_EQ(texts(after.at("netboot.grub.timeout"), "defaultValues"), (List{"10"}));
  EXPECT_FALSE(after.contains("product_sort_algorithm"));
  EXPECT_FALSE(after.contains("x.product_cache.outdated"));
  EXPECT_FALSE(after.contains("vestrel.meta_config.wan_x"));
  // The default stays on the old URL, as an administrator may have chosen it; the new URL is only
  // added to the possible values.
  EXPECT_EQ(texts(after.at("clientconfig.configserver.url"), "defaultValues"), (List{"https://cs.example.org:4447"}));
  EXPECT_EQ(texts(after.at("clientconfig.configserver.url"), "possibleValues"),
            (List{"https://cs.example.org:4447", "https://new.example.org:4447"}));
}

// Legacy append values become config states of the configs created now.
TEST_F(DefaultConfigs, LegacyAppendValuesAreMigrated) {
  auto ctx = context();
  setup_backend(ctx);
  // The clients come first, then the config, then its states, because each state refers to both by
  // id.
  create(List{Map{{"type", "KelmClient"}, {"id", "c1.example.org"}}, Map{{"type", "KelmClient"}, {"id", "c2.example.org"}}},
         "host_createObjects");
  create(List{Map{{"type", "UnicodeConfig"}, {"id", "kelm-linux-bootimage.append"}, {"multiValue", true}, {"editable", true}}});
  // c1 has the ordinary forms: name=value, a bare name, a comma list and a password hash. c2 has
  // the edge cases: two empty values and a list with blanks and an empty part.
  create(List{Map{{"type", "ConfigState"}, {"configId", "kelm-linux-bootimage.append"}, {"objectId", "c1.example.org"},
                  {"values", List{"vga=791", "noapic", "pci=nomsi,noaer", "pwh=$6$abc"}}},
              Map{{"type", "ConfigState"}, {"configId", "kelm-linux-bootimage.append"}, {"objectId", "c2.example.org"},
                  {"values", List{"vga=", "pci=", "acpi= off , ,force"}}}},
         "configState_createObjects");
  kelm::testing::LogCapture capture("vozarerid.setup");
  auto configs_ctx = configs_context();
  setup_configs(configs_ctx);
  EXPECT_TRUE(capture.contains(kelm::logging::INFO, "Migrating legacy append value 'vga=791' for host 'c1.example.org'"));
  EXPECT_TRUE(capture.contains(kelm::logging::INFO, "Updating config 'kelm-linux-bootimage.append'"));
  std::map<std::pair<std::string, std::string>, List> states;
  const Value all =
      kelm::objects::to_value(backend_->registry().call(backend::acl::CallContext::internal(), "configState_getObjects"));
  for (const auto& value : all.as_list()) {
    const Map& map = value.as_map();
    states[{map.at("objectId").as_string(), map.at("configId").as_string()}] = map.at("values").as_list();
  }
  const std::string p = "netboot.linux-bootimage.cmdline.";
  EXPECT_EQ(states.at({"c1.example.org", p + "vga"}), (List{"791"}));
  // A bare name without "=" becomes the boolean true.
  EXPECT_EQ(states.at({"c1.example.org", p + "noapic"}), (List{true}));
  EXPECT_EQ(states.at({"c1.example.org", p + "pci"}), (List{"noaer", "nomsi"}));
  EXPECT_EQ(states.at({"c1.example.org", p + "pwh"}), (List{"$6$abc"}));
  // An empty value is treated by the target config: "vga=" leaves no state at all, while "pci="
  // gives a state with an empty list.
  EXPECT_FALSE(states.contains({"c2.example.org", p + "vga"}));
  EXPECT_EQ(states.at({"c2.example.org", p + "pci"}), List{});
  // " off , ,force" is split at the commas into " off ", " " and "force"; the parts are trimmed,
  // the empty one is dropped, and "force" and "off" remain, read back in sorted order.
  EXPECT_EQ(states.at({"c2.example.org", p + "acpi"}), (List{"force", "off"}));
  EXPECT_EQ(configs().at("kelm-linux-bootimage.append").at("description").as_string(),
            "**OBSOLETE**, please use the specific configs instead: netboot.linux-bootimage.cmdline.*");
}

// A pending action of a product that the client's depot lacks is reset; the same action of a
// product the depot holds stays. Wrong depot URLs are mended.
TEST_F(DefaultConfigs, PendingActionsOfUnavailableProductsAndDepotUrls) {
  auto ctx = context();
  setup_backend(ctx);
  auto configs_ctx = configs_context();
  setup_configs(configs_ctx);
  create(List{Map{{"type", "KelmClient"}, {"id", "c1.example.org"}}}, "host_createObjects");
  // Both products exist, but only "held" is put on the depot below. That difference alone decides
  // which of the two pending set-ups survives.
  create(List{Map{{"type", "LocalbootProduct"}, {"id", "missing"}, {"productVersion", "1"}, {"packageVersion", "1"}},
              Map{{"type", "LocalbootProduct"}, {"id", "held"}, {"productVersion", "1"}, {"packageVersion", "1"}}},
         "product_createObjects");
  create(List{Map{{"type", "ProductOnDepot"}, {"productId", "held"}, {"productType", "LocalbootProduct"},
                  {"productVersion", "1"}, {"packageVersion", "1"}, {"depotId", "cs.example.org"}}},
         "productOnDepot_createObjects");
  // c1 is not assigned to a depot here, so the products on cs.example.org decide what is available
  // to it.
  create(List{Map{{"type", "ProductOnClient"}, {"productId", "missing"}, {"productType", "LocalbootProduct"},
                  {"clientId", "c1.example.org"}, {"actionRequest", "setup"}},
              Map{{"type", "ProductOnClient"}, {"productId", "held"}, {"productType", "LocalbootProduct"},
                  {"clientId", "c1.example.org"}, {"actionRequest", "setup"}}},
         "productOnClient_createObjects");
  backend_->registry().call(backend::acl::CallContext::internal(), "host_updateObjects",
                            {Value(List{Map{{"type", "KelmConfigserver"}, {"id", "cs.example.org"},
                                            {"depotRemoteUrl", "smb:///cs.example.org/kelm_depot"}}})});
  kelm::testing::LogCapture capture("vozarerid.setup");
  setup_configs(configs_ctx);
  EXPECT_TRUE(capture.contains(kelm::logging::INFO,
                               "Setting action request of 1 productOnClients to 'none' for unavailable product"));
  std::map<std::string, std::string> actions;
  const Value pocs =
      kelm::objects::to_value(backend_->registry().call(backend::acl::CallContext::internal(), "productOnClient_getObjects"));
  for (const auto& value : pocs.as_list()) {
    actions[value.as_map().at("productId").as_string()] = value.as_map().at("actionRequest").as_string();
  }
  EXPECT_EQ(actions, (std::map<std::string, std::string>{{"held", "setup"}, {"missing", "none"}}));
  EXPECT_EQ(configserver(*backend_, "cs.example.org").at("depotRemoteUrl").as_string(), "smb://cs.example.org/kelm_depot");
}

TEST(DefaultConfigTexts, WindowsDomainAndDescriptions) {
  // With both lines present the domain's name is taken and not the machine's.
  EXPECT_EQ(parse_windows_domain("SID for local machine HOST is S-1-5\nSID for domain EXAMPLE is S-1-5-21\n"), "EXAMPLE");
  // The keywords match in any case, while the name keeps its own spelling. Without a domain line
  // the machine name serves as the result.
  EXPECT_EQ(parse_windows_domain("sid FOR local MACHINE Host1 is S-1"), "Host1");
  // Two blanks in a row mean the name is empty, which counts as no domain rather than as an empty
  // one.
  EXPECT_EQ(parse_windows_domain("SID for domain  is x"), std::nullopt);
  EXPECT_EQ(parse_windows_domain("nothing"), std::nullopt);
  const std::string kernel = kernel_loglevel_description();
  EXPECT_TRUE(kernel.starts_with("Kernel log level to use on boot. \n0 (KERN_EMERG)   system is unusable \n")) << kernel;
  EXPECT_TRUE(kernel.ends_with("7 (KERN_DEBUG)   debug-level messages \n")) << kernel;
  const std::string kelm = kelm_loglevel_description();
  EXPECT_TRUE(kelm.starts_with("Specifies the KELM log level for the bootimage. \n0 (NONE):         Logging disabled \n")) << kelm;
  EXPECT_NE(kelm.find("9 (LOG_SECRET):   Secret information \n"), std::string::npos) << kelm;
  // The complete text is compared, with the blanks before the line breaks and the empty cell for
  // 1152x864 at 24 bit, so any change to the table shows up here.
  EXPECT_EQ(vga_description(),
            "Configure VGA resolution and color depth. \n \n"
            "| Color Depth | 800x600 | 1024x768 | 1152x864 | 1280x1024 | 1600x1200 | \n"
            "|-------------|---------|----------|----------|-----------|-----------| \n"
            "| 8 bit       | 771     | 773      | 353      | 775       | 796       | \n"
            "| 16 bit      | 788     | 791      | 355      | 794       | 798       | \n"
            "| 24 bit      | 789     | 792      |          | 795       | 799       | \n \n"
            "Use `normal` for 80×25 text mode without framebuffer.");
  // The alphabet for boot image passwords must leave out i, j, l, o, y and z in both cases and the
  // digits 0 and 1; find gives npos for a character that is absent.
  for (const char c : std::string_view("ijloyzIJLOYZ01")) {
    EXPECT_EQ(kBootImagePasswordAlphabet.find(c), std::string_view::npos) << c;
  }
}

}  // namespace
}  // namespace vozarerid::setup
