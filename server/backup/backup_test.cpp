/*
 * Runs whole backups and restores against a real MySQL server and a real Redis and checks that
 * what comes back is what went in. The fixture builds a temporary installation with its own
 * configuration files, Redis key prefix and state manager, and creates and fills databases on
 * request. The tests share one pattern: fill a database, back it up, damage or replace something,
 * restore, then compare records, SQL dumps, Redis keys and files. Root path, host configuration
 * and hardware cache are process-wide, so SetUp() redirects them and TearDown() puts them back. A
 * test whose backup or restore enters maintenance mode starts a StateManagerThread first.
 */
#include "server/backup/backup.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/objects/transport.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/eventually.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/appstate/app_state_manager.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/hwaudit/hwaudit.hpp"
#include "server/backend/mysql/migration.hpp"
#include "server/backend/mysql/restore_database.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/test_support.hpp"
#include "server/config/config.hpp"
#include "server/main/groups/method_groups.hpp"
#include "server/redis/lock.hpp"
#include "server/redis/test_support.hpp"

namespace vozarerid::backup {
namespace {

namespace asio = boost::asio;
using kelm::testing::error_of;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Serves as host id in kelm.conf, as depot id of the backends and as id of the config server
// object in fill(); the three have to agree.
constexpr const char* kServerId = "config.test.local";
constexpr const char* kHostKey = "0123456789abcdef0123456789abcdef";

// Reads byte for byte, without newline conversion. A file that cannot be opened gives an empty
// text, so a comparison with expected content fails instead of throwing.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. A
// missing file gives 0, which none of the expected modes equals.
mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The state manager of this process, in manager mode on a loop of its own.
class StateManagerThread {
 public:
  // The order matters: the interval is set before another thread can read it, and the task is
  // queued before run() starts, because an io_context without work returns from run() at once.
  explicit StateManagerThread(appstate::AppStateManager& app) : app_(app) {
    app_.app_state_interval = std::chrono::milliseconds(100);
    asio::co_spawn(loop_, app_.app_state_manager_task(true, {application::AppState::normal()}), asio::detached);
    thread_ = std::thread([this] { loop_.run(); });
  }
  // The task has to end first: run() returns only when the loop has no work left, so a join
  // without the stop would wait forever.
  ~StateManagerThread() {
    app_.stop_app_state_manager_task(true);
    thread_.join();
  }

 private:
  // Only a reference: the manager has to outlive this object. The tests keep this object in the
  // test body and the manager in the fixture, which is destroyed later.
  appstate::AppStateManager& app_;
  asio::io_context loop_;
  std::thread thread_;
};

// Gives each test an installation of its own below a temporary directory. Databases are not made
// here but by new_backend(), so a test can have a source and a target side by side.
class BackupRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MYSQL();
    REQUIRE_REDIS();
    // This prefix starts the Redis keys that the tests set themselves, and TearDown() deletes by
    // it.
    prefix_ = redis::testing::use_test_server();
    // Fixed system paths resolve below the temporary directory from here on, which keeps the tests
    // away from the configuration of the machine they run on.
    kelm::utils::set_fixed_path_root(root_.path().string());
    std::filesystem::create_directories(root_.path() / "etc/kelm/backends");
    std::filesystem::create_directories(root_.path() / "etc/kelm/extend.d");
    std::filesystem::create_directories(root_.path() / "etc/kelm/ssl");
    // The host section matters to the restore under another server id, which is expected to
    // rewrite the id in this very file and to keep the key.
    std::ofstream(root_.path() / "etc/kelm/kelm.conf")
        << "[host]\nid = \"" << kServerId << "\"\nkey = \"" << kHostKey << "\"\nserver-role = \"configserver\"\n";
    kelm::config::kelm_config().set_config_file(root_.path() / "etc/kelm/kelm.conf");
    // One hardware class: a disk is model and size, found with a serial number.
    kelm::testing::write_file(root_.path() / "etc/kelm/hwaudit/kelmhwaudit.conf",
                              "KELM_HARDWARE_CLASSES = [{'Class': {'Type': 'STRUCTURAL', 'Kelm': 'HARDDISK_DRIVE'}, "
                              "'Values': [{'Kelm': 'model', 'Type': 'varchar(100)', 'Scope': 'g'}, "
                              "{'Kelm': 'size', 'Type': 'bigint', 'Scope': 'g'}, "
                              "{'Kelm': 'serialNumber', 'Type': 'varchar(100)', 'Scope': 'i'}]}]\n");
    // The cache belongs to the process and may hold the classes of an earlier test; without this
    // the file just written might not be read.
    backend::hwaudit::clear_audit_hardware_config_cache();
    const auto etc = root_.path() / "etc/kelm";
    // The paths name the files a backup collects, and some of them do not exist until a test
    // writes them. The maximum age of 24 hours decides the lifetime of the backup marker that the
    // first test checks.
    config_ = std::make_unique<config::Config>(
        config::ConfigSources{.args = {}, .environment = {}, .global = &kelm::config::kelm_config()},
        Map{{"config_file", (etc / "vozarerid.conf").string()},
            {"backend_config_dir", (etc / "backends").string()},
            {"extension_config_dir", (etc / "extend.d").string()},
            {"acl_file", (etc / "acl.conf").string()},
            {"ssl_ca_key", (etc / "ssl/ca-key.pem").string()},
            {"ssl_ca_cert", (etc / "ssl/ca.pem").string()},
            {"ssl_server_key", (etc / "ssl/key.pem").string()},
            {"ssl_server_cert", (etc / "ssl/cert.pem").string()},
            {"node_name", "node1"},
            {"max_backup_age", 24}});
    // The callback drops messages, since no client is connected that could receive them.
    app_ = std::make_unique<appstate::AppStateManager>(redis::testing::test_access(), "node1",
                                                       [](kelm::messagebus::Message) -> asio::awaitable<void> { co_return; });
  }
  void TearDown() override {
    // Releases the backends before their databases are dropped, so that none of them still works
    // on a database that goes away.
    backends_.clear();
    for (const auto& database : databases_) {
      backend::mysql::MySQLConnection dropper(backend::mysql::testing::test_settings(database));
      dropper.connect(false);
      auto scope = dropper.session();
      scope->execute("DROP DATABASE IF EXISTS `" + database + "`");
      // A restore that a test interrupted or saw fail may have left its second database; IF EXISTS
      // lets the usual case, where there is none, pass as well.
      scope->execute("DROP DATABASE IF EXISTS `" + backend::mysql::restore_database_name(database) + "`");
      scope.close();
    }
    // The prefix is still empty when SetUp() ended before choosing one, and then there are no keys
    // to delete.
    if (!prefix_.empty()) redis::testing::delete_test_keys(prefix_);
    // The temporary directory is removed with the fixture, so nothing in the process may go on
    // pointing into it.
    kelm::config::kelm_config().set_config_file(std::nullopt);
    kelm::utils::set_fixed_path_root("/");
    backend::hwaudit::clear_audit_hardware_config_cache();
  }

  // A backend on a new database with every table.
  backend::Backend& new_backend() {
    // Without an argument the settings name a new database on each call, which is why a second
    // call gives a separate target.
    const auto settings = backend::mysql::testing::test_settings();
    // Noted before the database is created, so that TearDown() also drops it when one of the
    // following steps throws.
    databases_.push_back(settings.database);
    {
      // Two connections are needed: this one works while the database does not exist yet, the
      // second one connects to the created database and builds the tables.
      backend::mysql::MySQLConnection creator(settings);
      creator.connect(false);
      backend::mysql::create_database(creator);
      creator.disconnect();
      backend::mysql::MySQLConnection connection(settings);
      connection.connect();
      // The hardware tables follow from the hardware classes in the configuration, so the file
      // written by SetUp() decides which tables exist.
      backend::mysql::update_database(connection, backend::hwaudit::get_audit_hardware_database_config());
    }
    std::ofstream(root_.path() / "etc/kelm/acl.conf") << ".* : all\n";
    backends_.push_back(backend_on(settings));
    // The reference stays valid when another backend is added: the vector may move its pointers,
    // but the backends themselves stay where they are.
    return *backends_.back();
  }

  // Used for the test's own databases and, through services(), by a restore for the database it
  // fills beside the live one. Both therefore get the same methods, ACL file and depot id.
  std::shared_ptr<backend::Backend> backend_on(const backend::mysql::MySQLSettings& settings) const {
    backend::BackendParts parts;
    parts.groups = main::method_groups();
    parts.mysql = std::make_unique<backend::mysql::MySQLConnection>(settings);
    return std::make_shared<backend::Backend>(
        backend::Flavour::unprotected,
        backend::BackendSettings{.server_role = "configserver",
                                 .depot_id = kServerId,
                                 .acl_file = root_.path() / "etc/kelm/acl.conf",
                                 .extension_config_dir = root_.path() / "etc/kelm/extend.d"},
        std::make_shared<backend::NoEvents>(), std::move(parts));
  }

  // Holds plain pointers into the fixture and to the given backend, so it must not outlive them.
  // `live_database` stays unset because `backend` is given, and a test may fill in further
  // callbacks on the returned copy, as the first one does with `set_rights`.
  BackupServices services(backend::Backend& backend) {
    return {.config = config_.get(), .backend = &backend,
            .backend_on = [this](const backend::mysql::MySQLSettings& settings) { return backend_on(settings); },
            .redis = redis::testing::test_access(), .app_state_manager = app_.get(),
            .hardware_tables = [] { return backend::hwaudit::get_audit_hardware_database_config(); }};
  }

  // The objects are wrapped in one Value, so the method receives a single argument that is a list,
  // not one argument for each object. The internal call context stands for the process itself, not
  // for a logged-in user.
  static void create(backend::Backend& backend, const std::string& prefix, List objects) {
    backend.registry().call(backend::acl::CallContext::internal(), prefix + "_createObjects", List{Value(std::move(objects))});
  }

  // Creates at least one object of every class in OBJECT_CLASSES, which the first test checks.
  // Objects come after those they refer to: hosts before their states, the contract before its
  // license, the license and pool before the license in use.
  static void fill(backend::Backend& backend) {
    // Two clients share a hardware address: the restore must take them as they are.
    const auto shared_addresses = backend.mysql().disable_unique_hardware_addresses();
    // The umlaut and the check mark in the description show whether text outside ASCII survives
    // the database, the file encodings and the restore.
    create(backend, "host",
           {Map{{"type", "KelmConfigserver"}, {"id", kServerId}, {"kelmHostKey", kHostKey}},
            Map{{"type", "KelmClient"}, {"id", "client1.test.local"}, {"hardwareAddress", "00:11:22:33:44:55"},
                {"description", "Büro ✓"}},
            Map{{"type", "KelmClient"}, {"id", "client2.test.local"}, {"hardwareAddress", "00:11:22:33:44:55"}}});
    create(backend, "config",
           {Map{{"type", "UnicodeConfig"}, {"id", "test.config"}, {"possibleValues", List{"a", "b"}},
                {"defaultValues", List{"a"}}, {"editable", true}, {"multiValue", false}}});
    // The value "b" differs from the default "a", so a state lost on the way cannot be hidden by
    // the default.
    create(backend, "configState",
           {Map{{"type", "ConfigState"}, {"configId", "test.config"}, {"objectId", "client1.test.local"},
                {"values", List{"b"}}}});
    create(backend, "product",
           {Map{{"type", "LocalbootProduct"}, {"id", "prod1"}, {"productVersion", "1.0"}, {"packageVersion", "1"},
                {"name", "Product ä"}}});
    create(backend, "productOnDepot",
           {Map{{"type", "ProductOnDepot"}, {"productId", "prod1"}, {"productType", "LocalbootProduct"},
                {"productVersion", "1.0"}, {"packageVersion", "1"}, {"depotId", kServerId}}});
    create(backend, "productOnClient",
           {Map{{"type", "ProductOnClient"}, {"productId", "prod1"}, {"productType", "LocalbootProduct"},
                {"clientId", "client1.test.local"}, {"installationStatus", "installed"}, {"actionRequest", "none"}}});
    create(backend, "group", {Map{{"type", "HostGroup"}, {"id", "group1"}}});
    create(backend, "objectToGroup",
           {Map{{"type", "ObjectToGroup"}, {"groupType", "HostGroup"}, {"groupId", "group1"},
                {"objectId", "client1.test.local"}}});
    create(backend, "auditSoftware",
           {Map{{"type", "AuditSoftware"}, {"name", "sw"}, {"version", "1"}, {"subVersion", ""}, {"language", ""},
                {"architecture", "x64"}}});
    // Software has no id of its own: the entry repeats name, version, sub-version, language and
    // architecture of the object above to refer to it.
    create(backend, "auditSoftwareOnClient",
           {Map{{"type", "AuditSoftwareOnClient"}, {"name", "sw"}, {"version", "1"}, {"subVersion", ""},
                {"language", ""}, {"architecture", "x64"}, {"clientId", "client1.test.local"}}});
    create(backend, "licenseContract", {Map{{"type", "LicenseContract"}, {"id", "contract1"}}});
    // The user goes in through the method for a single object, so the argument is the object
    // itself and not a list of objects.
    backend.registry().call(backend::acl::CallContext::internal(), "user_insertObject",
                            List{Map{{"type", "User"}, {"id", "alice"}}});
    create(backend, "auditHardware",
           {Map{{"type", "AuditHardware"}, {"hardwareClass", "HARDDISK_DRIVE"}, {"model", "ssd"}, {"size", 512}}});
    // Repeats model and size, the values with scope 'g', to match the hardware above, and adds the
    // serial number, the value with scope 'i'.
    create(backend, "auditHardwareOnHost",
           {Map{{"type", "AuditHardwareOnHost"}, {"hardwareClass", "HARDDISK_DRIVE"}, {"hostId", "client1.test.local"},
                {"model", "ssd"}, {"size", 512}, {"serialNumber", "S-1"}}});
    create(backend, "productProperty",
           {Map{{"type", "UnicodeProductProperty"}, {"productId", "prod1"}, {"productVersion", "1.0"},
                {"packageVersion", "1"}, {"propertyId", "lang"}, {"possibleValues", List{"de", "en"}},
                {"defaultValues", List{"de"}}, {"editable", false}, {"multiValue", false}}});
    create(backend, "productPropertyState",
           {Map{{"type", "ProductPropertyState"}, {"productId", "prod1"}, {"propertyId", "lang"},
                {"objectId", "client1.test.local"}, {"values", List{"en"}}}});
    // The required product "prod2" is created nowhere: a dependency may name a product the
    // database does not hold, and the restore has to take it as it is.
    create(backend, "productDependency",
           {Map{{"type", "ProductDependency"}, {"productId", "prod1"}, {"productVersion", "1.0"},
                {"packageVersion", "1"}, {"productAction", "setup"}, {"requiredProductId", "prod2"},
                {"requiredInstallationStatus", "installed"}, {"requirementType", "before"}}});
    create(backend, "licensePool", {Map{{"type", "LicensePool"}, {"id", "pool1"}, {"productIds", List{"prod1"}}}});
    create(backend, "softwareLicense",
           {Map{{"type", "RetailSoftwareLicense"}, {"id", "license1"}, {"licenseContractId", "contract1"},
                {"maxInstallations", 2}}});
    create(backend, "softwareLicenseToLicensePool",
           {Map{{"type", "SoftwareLicenseToLicensePool"}, {"softwareLicenseId", "license1"},
                {"licensePoolId", "pool1"}, {"licenseKey", "KEY-1"}}});
    create(backend, "licenseOnClient",
           {Map{{"type", "LicenseOnClient"}, {"softwareLicenseId", "license1"}, {"licensePoolId", "pool1"},
                {"clientId", "client1.test.local"}}});
    create(backend, "auditSoftwareToLicensePool",
           {Map{{"type", "AuditSoftwareToLicensePool"}, {"name", "sw"}, {"version", "1"}, {"subVersion", ""},
                {"language", ""}, {"architecture", "x64"}, {"licensePoolId", "pool1"}}});
  }

  // The tables and rows of a database as the MariaDB dump tool writes them, without its name. Left
  // out: the schema's own update log (when each database was set up) and the depots' product
  // installation times, which no object carries and a restore therefore sets anew.
  std::string dump_database(const std::string& database) const {
    const auto settings = backend::mysql::testing::test_settings(database);
    // One file for each database, overwritten by the next dump. To compare two moments of the same
    // database, keep the returned text.
    const auto out = root_.path() / (database + ".sql");
    // Rows are sorted by primary key, so two databases with the same rows give the same text
    // whatever the order of insertion. Date and comments are left out because they would differ
    // between any two dumps.
    const std::string command = fmt::format(
        "mysqldump --skip-dump-date --order-by-primary --skip-comments --ignore-table={0}.KELM_SCHEMA "
        "--ignore-table={0}.PRODUCT_ON_DEPOT -h {1} -P {2} -u {3} -p{4} {0} > {5}",
        database, settings.address, settings.port, settings.username, settings.password, out.string());
    // A failing tool marks the test as failed but does not stop it; the text returned then is
    // whatever reached the file.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return file_text(out);
  }

  // Statements and questions on the server, through the first database.
  void sql(const std::string& statement) const {
    // Needs an earlier new_backend(), as front() requires an entry. Statements may name other
    // databases in full; a bare table name, as in the snapshot test, means a table of the first
    // database.
    backend::mysql::MySQLConnection connection(backend::mysql::testing::test_settings(databases_.front()));
    connection.connect(false);
    auto scope = connection.session();
    scope->execute(statement);
    scope.close();
  }

  bool database_exists(const std::string& database) const {
    backend::mysql::MySQLConnection connection(backend::mysql::testing::test_settings(databases_.front()));
    connection.connect(false);
    auto scope = connection.session();
    // The name is matched as a bound value against the server's own list of databases, so a
    // database that does not exist counts 0 instead of raising an error.
    const auto count =
        scope->query_value("SELECT COUNT(*) FROM `information_schema`.`SCHEMATA` WHERE `SCHEMA_NAME` = :name",
                           {{"name", database}})
            .as_int();
    scope.close();
    return count > 0;
  }

  // The state stored in Redis, which maintenance mode sets back without waiting.
  bool back_to_normal() const {
    // Polls instead of reading once, because the restored state may arrive after the backup or
    // restore has returned.
    return kelm::testing::eventually([this] { return app_->app_state()->type == application::AppStateType::normal; });
  }

  kelm::testing::TempDir root_;
  std::string prefix_;
  std::unique_ptr<config::Config> config_;
  std::unique_ptr<appstate::AppStateManager> app_;
  // In order of creation: in the tests with two databases, entry 0 is the source and entry 1 the
  // target.
  std::vector<std::string> databases_;
  std::vector<std::shared_ptr<backend::Backend>> backends_;
};

// The full round trip through an encrypted file: everything is backed up, then deleted or changed,
// then restored, and each part is compared with what it was before.
TEST_F(BackupRoundTrip, DatabaseRedisAndConfigFiles) {
  StateManagerThread state_manager(*app_);
  backend::Backend& source = new_backend();
  fill(source);
  auto client = redis::testing::test_client();
  client.command("SET", prefix_ + ":plain", "value");
  // Expires in 600000 ms, ten minutes, which is long enough to outlast the test; the remaining
  // time is checked after the restore.
  client.command("SET", prefix_ + ":expiring", "soon", "PX", "600000");
  // Keys of locks belong to running processes. This one must be missing from the backup and yet
  // still exist after the restore.
  client.command("SET", prefix_ + ":locks:held", "lock");
  const auto etc = root_.path() / "etc/kelm";
  // This file is changed later but not deleted, so the restore replaces it and the mode 0640 has
  // to remain.
  kelm::testing::write_file(etc / "vozarerid.conf", "[vozarerid]\nnode-name = \"node1\"\n", 0640);
  // This file is deleted later, so the restore has to create it anew, with mode 0600 and the
  // non-ASCII content intact.
  kelm::testing::write_file(etc / "ssl/ca-key.pem", "KEY ÿ", 0600);

  const auto file = root_.path() / "backup.msgpack.lz4.aes";
  const Value returned = create_backup(services(source), {.backup_file = file, .password = "Pässwort"});
  EXPECT_EQ(file_mode(file), 0600u);
  // The file was written as the classes were read: the caller gets the meta data only.
  const Value record = read_backup_file_data(file, nullptr, "Pässwort");
  EXPECT_EQ(returned, Value(Map{{"meta", record.as_map().at("meta")}}));
  // The four entries are the meta data, the objects, the configuration files and the Redis data; a
  // part that was switched off would be missing here.
  EXPECT_EQ(record.as_map().size(), 4u);
  EXPECT_TRUE(back_to_normal());
  const Map& meta = record.as_map().at("meta").as_map();
  EXPECT_EQ(meta.at("type"), Value("vozarerid_backup"));
  EXPECT_EQ(meta.at("server_id"), Value(kServerId));
  EXPECT_EQ(record.as_map().at("objects").as_map().size(), OBJECT_CLASSES.size());
  // An empty class would make the later comparisons prove nothing for it. Whoever adds a class to
  // OBJECT_CLASSES has to create an object of it in fill(), or this fails.
  for (const auto& [object_class, list] : record.as_map().at("objects").as_map()) {
    EXPECT_FALSE(list.as_list().empty()) << object_class;
  }
  // The marker lives max-backup-age hours plus the tolerance.
  const auto marker_ttl = client.command("TTL", prefix_ + ":stats:backup").as_int();
  // 24 hours are 86400 s; the tolerance is a tenth of that, 8640 s, plus 3600 s, so 12240 s, and
  // both together are 98640 s. The 60 s below allow for the time since the marker was set.
  EXPECT_GT(marker_ttl, 98640 - 60);
  EXPECT_LE(marker_ttl, 98640);
  EXPECT_EQ(BACKUP_TIME_TOLERANCE(24), 12240);
  List dumped_names;
  for (const Value& key : record.as_map().at("redis").as_map().at("dumped_keys").as_list()) {
    dumped_names.push_back(key.as_map().at("name"));
  }
  EXPECT_EQ(std::count(dumped_names.begin(), dumped_names.end(), Value(prefix_ + ":locks:held")), 0);
  EXPECT_EQ(std::count(dumped_names.begin(), dumped_names.end(), Value(prefix_ + ":plain")), 1);

  // A fresh database and Redis, changed files.
  backend::Backend& target = new_backend();
  client.command("DEL", prefix_ + ":plain", prefix_ + ":expiring", prefix_ + ":stats:backup");
  // Not in the backup: a restore of Redis replaces the keys under the prefix instead of adding to
  // them, so this one has to be gone afterwards.
  client.command("SET", prefix_ + ":stray", "x");
  kelm::testing::write_file(etc / "vozarerid.conf", "changed", 0640);
  std::filesystem::remove(etc / "ssl/ca-key.pem");
  std::vector<std::filesystem::path> rights_set;
  BackupServices restoring = services(target);
  restoring.set_rights = [&rights_set](const std::filesystem::path& path) { rights_set.push_back(path); };
  // Restoring from the path instead of a record takes the streaming way. The server id stays at
  // its default "backup", which keeps the id in the backup, so the two databases can be equal.
  restore_backup(restoring, file, {.config_files = true, .redis_data = true, .password = "Pässwort"});
  // Only the file the restore created gets the rights of the installation.
  EXPECT_EQ(rights_set, std::vector<std::filesystem::path>{etc / "ssl/ca-key.pem"});
  EXPECT_TRUE(back_to_normal());

  const Value again = create_backup(services(target), {.config_files = false, .redis_data = false, .maintenance = false});
  // Two comparisons that complement each other: the records show what the backend reads as
  // objects, the dumps also show table definitions and columns that no object carries.
  EXPECT_EQ(again.as_map().at("objects"), record.as_map().at("objects"));
  EXPECT_EQ(dump_database(databases_[0]), dump_database(databases_[1]));
  EXPECT_EQ(client.command("GET", prefix_ + ":plain").string(), "value");
  // Redis answers -1 for a key that exists without an expiry, so the restore has not given this
  // key one.
  EXPECT_EQ(client.command("PTTL", prefix_ + ":plain").as_int(), -1);
  // The key continues with the lifetime left at the backup: more than 500000 ms remain, and never
  // more than the original 600000 ms.
  const auto pttl = client.command("PTTL", prefix_ + ":expiring").as_int();
  EXPECT_GT(pttl, 500000);
  EXPECT_LE(pttl, 600000);
  EXPECT_EQ(client.command("EXISTS", prefix_ + ":stray").as_int(), 0);
  EXPECT_EQ(client.command("EXISTS", prefix_ + ":locks:held").as_int(), 1);
  EXPECT_EQ(file_text(etc / "vozarerid.conf"), "[vozarerid]\nnode-name = \"node1\"\n");
  EXPECT_EQ(file_mode(etc / "vozarerid.conf"), 0640u);
  EXPECT_EQ(file_text(etc / "ssl/ca-key.pem"), "KEY ÿ");
  EXPECT_EQ(file_mode(etc / "ssl/ca-key.pem"), 0600u);
}

TEST_F(BackupRoundTrip, MaintenanceIsLeftAsFoundAndErrorsCanBeIgnored) {
  StateManagerThread state_manager(*app_);
  backend::Backend& backend = new_backend();
  fill(backend);
  Value record = create_backup(services(backend), {.config_files = false, .redis_data = false});
  EXPECT_TRUE(back_to_normal());
  // A copy taken before the list is changed below; it is what the database must hold after the bad
  // object has been skipped.
  const Value original_objects = record.as_map().at("objects");
  List& hosts = record.as_map().at("objects").as_map().at("Host").as_list();
  // Second in the list, so valid hosts stand on both sides of it. This shows that objects after
  // the failing one are still inserted, also when they share a batch with it.
  hosts.insert(hosts.begin() + 1, Map{{"type", "KelmClient"}, {"id", "not a host id"}});

  const std::string before = dump_database(databases_[0]);
  const std::string beside = backend::mysql::restore_database_name(databases_[0]);
  // Default options do not ignore errors, so the single bad host makes the whole restore fail.
  EXPECT_THROW(restore_backup(services(backend), record, {}), kelm::exceptions::ValueError);
  EXPECT_TRUE(back_to_normal());
  // A restore that fails leaves the live data as it was, and nothing beside it.
  EXPECT_EQ(dump_database(databases_[0]), before);
  EXPECT_FALSE(database_exists(beside));

  // Batch by batch or object by object, the bad one is passed over and the rest goes in; what a
  // restore that did not end left beside the database goes.
  for (const bool batch : {false, true}) {
    // Imitates a restore that was killed midway: its database is there with a table the schema
    // does not know. The next restore has to drop it before it fills its own.
    sql("CREATE DATABASE `" + beside + "`");
    sql("CREATE TABLE `" + beside + "`.`LEFT_OVER` (`id` int)");
    kelm::testing::LogCapture capture("vozarerid.backup");
    restore_backup(services(backend), record, {.batch = batch, .ignore_errors = true});
    // The message is the same for both values of `batch`, because a failed batch goes in again
    // object by object and the skipping happens there.
    EXPECT_TRUE(capture.contains(kelm::logging::ERROR, "Skipping Host object KelmClient 'not a host id'"));
    EXPECT_TRUE(back_to_normal());
    EXPECT_EQ(create_backup(services(backend), {.config_files = false, .redis_data = false}).as_map().at("objects"),
              original_objects)
        << "batch " << batch;
    EXPECT_FALSE(database_exists(beside));
  }

  // Without the inventories: the database then holds none.
  restore_backup(services(backend), Value(Map{{"meta", record.as_map().at("meta")}, {"objects", original_objects}}),
                 {.hw_audit = false, .sw_audit = false});
  const Value without = create_backup(services(backend), {.config_files = false, .redis_data = false});
  for (const auto& [object_class, list] : without.as_map().at("objects").as_map()) {
    // AuditHardware and AuditHardwareOnHost share a prefix that no other class has. The software
    // classes are compared by full name because AuditSoftwareToLicensePool starts the same way but
    // belongs to the licenses and must stay.
    const bool inventory = object_class.starts_with("AuditHardware") || object_class == "AuditSoftware" ||
                           object_class == "AuditSoftwareOnClient";
    // Checks both directions: the inventory classes are empty and each of the others still holds
    // objects.
    EXPECT_EQ(list.as_list().empty(), inventory) << object_class;
  }

  // Found in maintenance, left in maintenance.
  app_->set_app_state(application::AppState::maintenance(), 10.0);
  create_backup(services(backend), {.config_files = false, .redis_data = false});
  // Read at once instead of polled, since the state should not have changed at all.
  EXPECT_EQ(app_->app_state()->type, application::AppStateType::maintenance);
}

TEST_F(BackupRoundTrip, RestoreUnderAnotherServerIdRenamesTheServer) {
  StateManagerThread state_manager(*app_);
  backend::Backend& backend = new_backend();
  fill(backend);
  const Value record = create_backup(services(backend), {.config_files = false, .redis_data = false});
  // Mixed case on purpose: the id has to arrive in lower case in the database and in kelm.conf.
  restore_backup(services(backend), record, {.server_id = "New.Test.Local"});
  const auto servers = backend.registry()
                           .call(backend::acl::CallContext::internal(), "host_getObjects", {},
                                 Map{{"type", "KelmConfigserver"}})
                           .objects();
  // Stops the test unless there is exactly one server: a second would mean the old one was kept
  // beside the renamed one, and front() needs at least one.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers.front()->get("id"), Value("new.test.local"));
  EXPECT_EQ(servers.front()->get("kelmHostKey"), Value(kHostKey));
  // Reads the file again, so the checks below see what the restore wrote to disk and not values
  // held in memory.
  kelm::config::kelm_config().read_config_file();
  EXPECT_EQ(kelm::config::kelm_config().get_text("host", "id"), "new.test.local");
  EXPECT_EQ(kelm::config::kelm_config().get_text("host", "key"), kHostKey);
  EXPECT_TRUE(back_to_normal());
}

// Each restore here is expected to be refused for its meta data or its server id, and no
// StateManagerThread runs.
TEST_F(BackupRoundTrip, RestoreRefusesBadRecordsBeforeTouchingAnything) {
  backend::Backend& backend = new_backend();
  const Map meta{{"type", "vozarerid_backup"}, {"version", "1"}, {"server_id", kServerId}};
  // Starts from valid meta data and replaces single entries, so each case has just one fault. With
  // {{"version", "2"}}, type and server id stay valid and only the version can be refused; with no
  // changes the record is valid.
  auto with_meta = [](Map changes) {
    Map changed{{"type", "vozarerid_backup"}, {"version", "1"}, {"server_id", kServerId}};
    for (auto& [key, value] : changes) changed.insert_or_assign(key, value);
    return Value(Map{{"meta", Value(std::move(changed))}, {"objects", Map{}}});
  };
  struct Case {
    Value record;
    std::string error;
  };
  for (const Case& c : {Case{Value(Map{}), "Invalid backup"}, Case{with_meta({{"type", "other"}}), "Invalid backup"},
                        Case{with_meta({{"version", "2"}}), "Invalid backup version: '2'"},
                        Case{with_meta({{"server_id", ""}}), "Server id missing in backup meta data"}}) {
    EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] { restore_backup(services(backend), c.record, {}); }), c.error);
  }
  // The record is valid this time; the fault is in the requested server id, which is no host name.
  EXPECT_THROW(restore_backup(services(backend), with_meta({}), {.server_id = "not a host"}), kelm::exceptions::ValueError);
}

// A file is read as a stream: one whose parts come in another order than a restore takes them
// restores the same; a damaged or cut file is refused before the database is touched.
TEST_F(BackupRoundTrip, RestoreStreamsFilesInAnyOrderAndRefusesDamagedOnes) {
  StateManagerThread state_manager(*app_);
  backend::Backend& source = new_backend();
  fill(source);
  const Value record = create_backup(services(source), {.config_files = false, .redis_data = false});
  // Meta last, the classes in reverse order.
  Map objects;
  const Map& forward = record.as_map().at("objects").as_map();
  std::vector<std::string> classes;
  for (const auto& [object_class, list] : forward) classes.push_back(object_class);
  // Walks the names backwards and inserts them one by one. This relies on Map keeping the order of
  // insertion; a sorting map would undo the reversal and the test would show nothing.
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) objects.insert_or_assign(*it, forward.at(*it));
  const Value reordered(Map{{"objects", Value(std::move(objects))}, {"meta", record.as_map().at("meta")}});
  const auto file = root_.path() / "reordered.json.gz";
  // The empty password leaves the file unencrypted. JSON with gzip also takes the restore through
  // another pair of formats than the default msgpack with LZ4.
  write_backup_file(file, encode_backup_data(reordered, "json", "gz", ""));

  backend::Backend& target = new_backend();
  restore_backup(services(target), file, {});
  EXPECT_TRUE(back_to_normal());
  EXPECT_EQ(dump_database(databases_[0]), dump_database(databases_[1]));

  // The target keeps its objects when a file fails.
  const std::string before = dump_database(databases_[1]);
  const std::string encrypted = encode_backup_data(record, "msgpack", "lz4", "secret");
  std::string damaged = encrypted;
  // Flips the lowest bit of one byte in the middle. The length stays the same, so only the
  // authentication tag can reveal the change.
  damaged[damaged.size() / 2] ^= 1;
  // Keeps the first half: the start of the file is intact and the end is missing, so the fault
  // shows only once reading is under way.
  const auto cut = [](const std::string& data) { return data.substr(0, data.size() / 2); };
  struct Case {
    std::string data;
    std::string password;
    std::string error;
  };
  // A damaged file and a wrong password give the same message, because a tag that does not match
  // cannot tell the two apart. The cut file is not encrypted, so there the LZ4 reader reports the
  // missing end.
  for (const Case& c : {Case{damaged, "secret",
                             "Failed to decrypt, password incorrect or file corrupted (authentication tag mismatch)"},
                        Case{encrypted, "wrong",
                             "Failed to decrypt, password incorrect or file corrupted (authentication tag mismatch)"},
                        Case{cut(encode_backup_data(record, "msgpack", "lz4", "")), "", "Truncated LZ4 frame"}}) {
    const auto bad = root_.path() / "bad.msgpack.lz4";
    write_backup_file(bad, c.data);
    EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] {
                restore_backup(services(target), bad, {.password = c.password});
              }),
              c.error);
    // Compared after each case, so a failure points to the case that changed the data.
    EXPECT_EQ(dump_database(databases_[1]), before);
  }
  EXPECT_TRUE(back_to_normal());
}

// A class whose encoding is several MiB long reaches a file in pieces; each file form holds the
// objects a backup without a file returns.
TEST_F(BackupRoundTrip, LargeClassesReachEveryFileFormWhole) {
  backend::Backend& backend = new_backend();
  fill(backend);
  List clients;
  // 1200 clients with 2000 bytes of notes each make 2,400,000 bytes in the one class Host, before
  // any other field is counted.
  for (int i = 0; i < 1200; ++i) {
    // The letter changes from client to client and starts again after 26, so client 27 has "b"
    // like client 1. Pieces lost or swapped in the file therefore change the result.
    clients.push_back(Map{{"type", "KelmClient"}, {"id", fmt::format("bulk{:05}.test.local", i)},
                          {"notes", std::string(2000, static_cast<char>('a' + i % 26))}});
  }
  create(backend, "host", std::move(clients));
  const Value expected =
      create_backup(services(backend), {.config_files = false, .redis_data = false, .maintenance = false});
  struct Form {
    std::string name;
    std::string encoding;
    std::optional<std::string> compression;
  };
  // One form without compression and one with it. The empty option is needed for plain JSON,
  // because leaving the field out would mean "lz4".
  for (const Form& form : {Form{"large.json", "json", std::nullopt}, Form{"large.msgpack.lz4", "msgpack", "lz4"}}) {
    const auto file = root_.path() / form.name;
    create_backup(services(backend), {.backup_file = file, .config_files = false, .redis_data = false,
                                      .file_encoding = form.encoding, .file_compression = form.compression,
                                      .maintenance = false});
    const Value record = read_backup_file_data(file, nullptr, "");
    EXPECT_EQ(record.as_map().at("objects"), expected.as_map().at("objects")) << form.name;
  }
}

// Every class comes from the database as it was when the backup began reading: what is written
// while it reads is in none of its lists, in a file or not.
TEST_F(BackupRoundTrip, ObjectsComeFromOneSnapshotOfTheDatabase) {
  backend::Backend& backend = new_backend();
  fill(backend);
  // Copied out of the temporary record, which ends with this statement; a reference would be left
  // dangling.
  const Value expected =
      create_backup(services(backend), {.config_files = false, .redis_data = false, .maintenance = false})
          .as_map()
          .at("objects");
  // Writes through a connection of its own as the backup comes to a class.
  struct WritingProgress final : BackupProgress {
    std::function<void(std::string_view)> on_print;
    TaskId add_task(std::string_view, std::optional<std::size_t>) override { return 0; }
    void advance(TaskId, std::size_t) override {}
    void complete(TaskId) override {}
    // The backup prints a line for each class it comes to, and that call serves as the hook for
    // the writes. `on_print` must be set before a backup uses this object, since calling an empty
    // std::function throws.
    void print(std::string_view line) override { on_print(line); }
  } progress;
  const auto file = root_.path() / "snapshot.msgpack.lz4";
  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "file" : "record");
    const std::string late = to_file ? "late2.test.local" : "late1.test.local";
    // Captures the host id of the current round by reference, so each round sets the function anew
    // before its backup starts.
    progress.on_print = [&](std::string_view line) {
      // Depends on the exact text the backup prints. If that text changes, no row is written, and
      // the counts at the end of the round fail instead of the test passing unnoticed.
      if (line == "Backing up objects of type [bold]Host[/bold]") {
        sql("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('" + late + "', 'KelmClient')");
      } else if (line == "Backing up objects of type [bold]ProductOnClient[/bold]") {
        // Refers to the host inserted above, so it relies on Host coming before ProductOnClient in
        // the backup. Without a common snapshot this row could appear in the backup without its
        // client.
        sql("INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `productType`, `clientId`) VALUES ('prod1', "
            "'LocalbootProduct', '" + late + "')");
      }
    };
    Value record = create_backup(services(backend), {.backup_file = to_file ? std::optional(file) : std::nullopt,
                                                     .config_files = false, .redis_data = false, .maintenance = false,
                                                     .progress = &progress});
    // A backup to a file returns only the meta data, so the objects have to be read back from the
    // file.
    if (to_file) record = read_backup_file_data(file, nullptr, "");
    EXPECT_EQ(record.as_map().at("objects"), expected);
    // The writes did happen, beside the backup.
    const Value after =
        create_backup(services(backend), {.config_files = false, .redis_data = false, .maintenance = false});
    for (const char* object_class : {"Host", "ProductOnClient"}) {
      // Exactly one more than before: the row written during the backup is in the database, though
      // the backup did not contain it.
      EXPECT_EQ(after.as_map().at("objects").as_map().at(object_class).as_list().size(),
                expected.as_map().at(object_class).as_list().size() + 1)
          << object_class;
    }
    // Its product state goes with it.
    sql("DELETE FROM `HOST` WHERE `hostId` = '" + late + "'");
  }
}

TEST_F(BackupRoundTrip, BackupNeedsAConfigServerAndTheLock) {
  backend::Backend& backend = new_backend();
  // The new database has tables but no hosts yet, so the backup finds no server whose id it could
  // record.
  EXPECT_EQ(error_of<std::runtime_error>([&] {
              create_backup(services(backend), {.config_files = false, .redis_data = false, .maintenance = false});
            }),
            "No configserver in database");
  fill(backend);
  // The bytes FF and FE occur in no valid UTF-8 text. The length counts these two, the space and
  // the six letters, 9 in all. The path is the one set as `ssl_ca_cert`, which makes the file part
  // of a backup.
  kelm::testing::write_file(root_.path() / "etc/kelm/ssl/ca.pem", std::string("\xFF\xFE binary", 9));
  EXPECT_EQ(error_of<kelm::exceptions::ValueError>([&] { create_backup(services(backend), {.redis_data = false, .maintenance = false}); }),
            "Config file '" + (root_.path() / "etc/kelm/ssl/ca.pem").string() + "' is not valid UTF-8");
  // A backup to a file that fails after the objects were written leaves no file, partial or whole.
  const auto file = root_.path() / "failed.msgpack.lz4.aes";
  EXPECT_THROW(create_backup(services(backend), {.backup_file = file, .redis_data = false, .password = "pw",
                                                 .maintenance = false}),
               kelm::exceptions::ValueError);
  EXPECT_FALSE(std::filesystem::exists(file));
  // The name a backup file has while it is being written: a dot in front, ".partial" at the end,
  // in the same directory. It has to be gone after a failure too.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / ".failed.msgpack.lz4.aes.partial"));
  redis::RedisLock held(redis::testing::test_access(), "backup-restore", 1.0);
  EXPECT_THROW(create_backup(services(backend), {.maintenance = false}), std::exception);
}

}  // namespace
}  // namespace vozarerid::backup
