// Backup and restore of a generated database: `vozarerid backup --no-config-files --no-redis-data`
// beside `mysqldump --single-transaction` of the same database piped to `lz4`, then
// `vozarerid restore` of that backup into an empty database beside `mysql` reading the same dump
// into another, in interleaved rounds whose order flips (medians count; the peer's dump is synced
// to disk as ours is). The four times are printed with both ratios (aim: ours at most 2x the outside
// tools' time, a ratio of at least 0.5).
//
// The database holds clients with 20 product states each, counted at 2.6 KB per client from
// "--size-mb=N" (1024 by default); the program prints the size of data and indexes it made. Needs the test services
// (VOZARERID_MYSQL_INTERNAL_URL, VOZARERID_REDIS_INTERNAL_URL) and runs the `vozarerid` of this
// build.

#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "common/system/execute.hpp"
#include "common/system/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/settings.hpp"
#include "server/backend/mysql/statement.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/redis_access.hpp"
#include "server/redis/settings.hpp"

namespace {

namespace fs = std::filesystem;
using vozarerid::backend::mysql::MySQLConnection;
using vozarerid::backend::mysql::MySQLSettings;

// Used both as the host id in kelm.conf and as the config server's row in HOST; the two have to
// agree.
constexpr const char* kServerId = "cs.bench.local";
constexpr std::size_t kProductsPerClient = 20;
// Estimated space of one client with its product states, used to turn the wanted size into a
// number of clients.
constexpr std::size_t kBytesPerClient = 2600;
// Limits one INSERT to 20,000 clients, which means 400,000 product rows in the statement that
// follows it.
constexpr std::size_t kClientsPerInsert = 20000;
// Four hours for each command, because the time grows with the chosen database size.
const kelm::system::Seconds kCommandTimeout(4 * 3600);

// Makes an unset variable and an empty one look the same to the constructor.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Gives 0 for a missing or unreadable file, so the size counter of a failed backup can't throw.
std::size_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : static_cast<std::size_t>(size);
}

// Owns all that a run leaves on the services: three databases, a Redis prefix and a temporary
// folder. The constructor fills the source database and the destructor removes everything again.
// Copying is forbidden because a second object would drop the same databases.
class BackupBench {
 public:
  explicit BackupBench(std::size_t size_mb) : size_mb_(size_mb) {
    redis_url_ = env_or_empty("VOZARERID_REDIS_INTERNAL_URL");
    const std::string mysql_url = env_or_empty("VOZARERID_MYSQL_INTERNAL_URL");
    if (redis_url_.empty() || mysql_url.empty()) {
      // Returning here leaves the database names and the prefix empty, which is how the destructor
      // knows there is nothing to remove. The benchmarks read the text through failure() and skip
      // themselves.
      failure_ = "VOZARERID_REDIS_INTERNAL_URL and VOZARERID_MYSQL_INTERNAL_URL must be set (scripts/test-services)";
      return;
    }
    vozarerid::backend::mysql::apply_mysql_url(settings_, mysql_url);
    // Keeps the URL up to and including its last slash, so that vozarerid() can append the name of
    // the database it is to work on.
    mysql_base_ = mysql_url.substr(0, mysql_url.rfind('/') + 1);
    // The process id in the names keeps runs at the same time out of each other's databases and
    // keys.
    const std::string suffix = std::to_string(::getpid());
    source_ = "bench_backup_source_" + suffix;
    restored_ = "bench_backup_restored_" + suffix;
    dumped_ = "bench_backup_dumped_" + suffix;
    prefix_ = "bench-backup-" + suffix;
    // Goes from this program's folder to its sibling "server": build/bench/bench_backup leads to
    // build/server/vozarerid.
    binary_ = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "server" / "vozarerid";

    kelm::testing::write_file(dir_ / "kelm.conf", fmt::format("[host]\nid = \"{}\"\nkey = \"{}\"\n"
                                                              "server-role = \"configserver\"\n",
                                                              kServerId, "fedcba9876543210fedcba9876543210"));
    kelm::testing::write_file(dir_ / "vozarerid.conf", "workers = 1\n");
    kelm::testing::write_file(dir_ / "acl.conf", ".* : sys_group(kelmadmin)\n");
    // The folder stays empty and is passed as --extension-config-dir, so extensions configured on
    // the machine play no part.
    fs::create_directories(dir_ / "extend.d");
    // The client programs read the credentials from a file only we can read, never the command line.
    kelm::testing::write_file(client_options(),
                              fmt::format("[client]\nuser={}\npassword={}\nhost={}\nport={}\n", settings_.username,
                                          settings_.password, settings_.address, settings_.port));
    ::chmod(client_options().c_str(), 0600);
    // Comes last because it needs the settings and the source name from above.
    generate();
  }

  // Errors are caught and printed, here and in drop(), because an exception leaving a destructor
  // would end the program. The temporary folder is a member and therefore outlives this body.
  ~BackupBench() {
    for (const std::string& database : {source_, restored_, dumped_}) {
      if (!database.empty()) drop(database);
    }
    if (!prefix_.empty()) {
      try {
        vozarerid::redis::RedisSettings settings;
        settings.internal_url = redis_url_;
        settings.prefix = prefix_;
        auto client = vozarerid::redis::RedisAccess(settings).client();
        vozarerid::redis::delete_recursively(client, prefix_);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "Failed to delete the Redis keys under %s: %s\n", prefix_.c_str(), error.what());
      }
    }
  }

  BackupBench(const BackupBench&) = delete;
  BackupBench& operator=(const BackupBench&) = delete;

  const std::string& failure() const { return failure_; }
  fs::path backup_file() const { return dir_ / "backup.msgpack.lz4"; }
  fs::path dump_file() const { return dir_ / "dump.sql.lz4"; }

  // `vozarerid <args>` against `database`; the exit code and what it printed on failure.
  std::optional<std::string> vozarerid(const std::string& database, const std::vector<std::string>& args) const {
    kelm::system::ProcessOptions options;
    // The options common to all calls come first; the subcommand with its own arguments is
    // appended after them.
    options.args = {binary_.string(),       "--log-mode",       "local",     "--log-level-stderr", "3",
                    "--run-as-user",        "",                 "--node-name", "bench",             "--redis-internal-url",
                    redis_url_,             "--redis-prefix",   prefix_,     "--mysql-internal-url", mysql_base_ + database,
                    "--acl-file",           (dir_ / "acl.conf").string(), "--extension-config-dir",
                    (dir_ / "extend.d").string()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    kelm::system::Environment env;
    // Inherited VOZARERID_ variables are left out so that the caller's setup can't change the
    // measured program. The two config paths are set after this filter, and the service URLs go on
    // the command line.
    for (const auto& [variable, value] : kelm::system::current_environment()) {
      if (!variable.starts_with("VOZARERID_")) env[variable] = value;
    }
    env["VOZARERID_CONFIG_FILE"] = (dir_ / "vozarerid.conf").string();
    env["VOZARERID_KELM_CONFIG"] = (dir_ / "kelm.conf").string();
    options.env = std::move(env);
    options.cwd = dir_.path().string();
    // Without input from a terminal the child can't stop to wait for an answer.
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(options));
    // Reads both pipes while waiting, since a child that fills an unread pipe would block.
    const auto output = process.communicate({}, kCommandTimeout);
    // An empty optional means success. Otherwise the text carries the exit code and both output
    // streams, and run_timed shows it as the benchmark's error.
    if (output.exit_code == 0) return std::nullopt;
    return fmt::format("exit code {}: {}{}", output.exit_code, output.standard_output, output.standard_error);
  }

  // A shell pipeline with the client options file at hand as $OPTIONS.
  std::optional<std::string> shell(const std::string& script) const {
    // The word after the script becomes $0, so the options file is $1 in the scripts. pipefail
    // reports a failing mysqldump even when lz4 behind it succeeds. All exit codes are allowed
    // here because the code is turned into text below.
    const auto output = kelm::system::execute({"bash", "-c", "set -eo pipefail; " + script, "bash",
                                               client_options().string()},
                                              kelm::system::AllowedExitCodes::any(), kCommandTimeout);
    if (output.exit_code == 0) return std::nullopt;
    return fmt::format("exit code {}: {}{}", output.exit_code, output.standard_output, output.standard_error);
  }

  const std::string& source() const { return source_; }
  const std::string& restored() const { return restored_; }
  const std::string& dumped() const { return dumped_; }

  // A connection to a database that does not exist creates it.
  void drop(const std::string& database) const {
    // Connects to the very database it removes, so one that was missing is first created and then
    // dropped. Failures are only printed, as the destructor calls this too.
    try {
      MySQLConnection mysql(with_database(database));
      mysql.connect(false);
      auto scope = mysql.session();
      scope->execute("DROP DATABASE IF EXISTS " + vozarerid::backend::mysql::quote_identifier(database));
      scope.close();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "Failed to drop %s: %s\n", database.c_str(), error.what());
    }
  }

  // Dropping and then connecting leaves a new database without tables, because connecting creates
  // a missing one. Leftovers of an earlier round are gone before the next restore.
  void create_empty(const std::string& database) const {
    drop(database);
    MySQLConnection mysql(with_database(database));
    mysql.connect(false);
  }

  std::size_t clients() const { return clients_; }
  std::int64_t data_mb() const { return data_mb_; }

 private:
  fs::path client_options() const { return dir_ / "client.cnf"; }

  // Works on a copy, so the common settings keep the database named in the URL.
  MySQLSettings with_database(const std::string& database) const {
    MySQLSettings settings = settings_;
    settings.database = database;
    return settings;
  }

  // Clients with their product states, made by the server from number sequences.
  void generate() {
    // For 1024 MB this is 1,073,741,824 / 2600, rounded down to 412,977 clients. A size of 0 still
    // gives one client, so the tables are never empty.
    clients_ = std::max<std::size_t>(1, size_mb_ * 1024 * 1024 / kBytesPerClient);
    std::fprintf(stderr, "Generating %zu clients with %zu product states each in %s ...\n", clients_,
                 kProductsPerClient, source_.c_str());
    // One statement makes the rows of thousands of clients: on a busy machine that takes longer
    // than a connection's usual read time-out.
    MySQLSettings settings = with_database(source_);
    settings.read_timeout = 0;
    settings.write_timeout = 0;
    MySQLConnection mysql(settings);
    mysql.connect(false);
    auto scope = mysql.session();
    // The new database has no tables yet, so the schema has to be made before the first INSERT.
    vozarerid::backend::mysql::create_tables(scope.session());
    scope->execute(fmt::format(
        "INSERT INTO `HOST` (`hostId`, `type`, `description`, `created`, `lastSeen`, `kelmHostKey`, "
        "`depotLocalUrl`, `depotRemoteUrl`, `repositoryLocalUrl`, `repositoryRemoteUrl`, `isMasterDepot`) VALUES "
        "('{0}', 'KelmConfigserver', 'config server', NOW(), NOW(), 'fedcba9876543210fedcba9876543210', "
        "'file:///var/lib/kelm/depot', 'webdavs://{0}:4447/depot', 'file:///var/lib/kelm/repository', "
        "'webdavs://{0}:4447/repository', 1)",
        kServerId));
    // Ranges include both ends and the last one is cut to the total: 412,977 clients take 21
    // rounds, the last from 400001 to 412977.
    for (std::size_t first = 1; first <= clients_; first += kClientsPerInsert) {
      const std::size_t last = std::min(clients_, first + kClientsPerInsert - 1);
      // A table name such as seq_1_to_20000 makes MariaDB's sequence engine produce those numbers,
      // so no rows travel from here. Number 300 becomes client-00000300.bench.local with hardware
      // address 02:00:00:00:01:2c and IP address 10.0.1.44. The padding to eight digits keeps the
      // names distinct up to 99,999,999.
      scope->execute(fmt::format(
          "INSERT INTO `HOST` (`hostId`, `type`, `description`, `notes`, `hardwareAddress`, `ipAddress`, "
          "`inventoryNumber`, `created`, `lastSeen`, `kelmHostKey`, `systemUUID`) "
          "SELECT CONCAT('client-', LPAD(seq, 8, '0'), '.bench.local'), 'KelmClient', CONCAT('bench client ', seq), "
          "CONCAT('Notes of client ', seq, ': ', REPEAT('lorem ipsum ', 16)), "
          "LOWER(CONCAT('02:00:', LPAD(HEX((seq >> 24) & 255), 2, '0'), ':', LPAD(HEX((seq >> 16) & 255), 2, '0'), ':', "
          "LPAD(HEX((seq >> 8) & 255), 2, '0'), ':', LPAD(HEX(seq & 255), 2, '0'))), "
          "CONCAT('10.', (seq >> 16) & 255, '.', (seq >> 8) & 255, '.', seq & 255), CONCAT('inv-', seq), "
          "NOW(), NOW(), MD5(seq), UUID() FROM seq_{}_to_{}",
          first, last));
      // The join has no condition, so each client of this range is paired with the numbers 1 to
      // 20. That gives it product-01 with version 1.1 up to product-20 with version 1.20. The
      // client names are built by the same expression as in HOST and have to stay equal to it.
      scope->execute(fmt::format(
          "INSERT INTO `PRODUCT_ON_CLIENT` (`productId`, `clientId`, `productType`, `targetConfiguration`, "
          "`installationStatus`, `actionRequest`, `actionProgress`, `actionResult`, `lastAction`, `productVersion`, "
          "`packageVersion`, `modificationTime`) "
          "SELECT CONCAT('product-', LPAD(p.seq, 2, '0')), CONCAT('client-', LPAD(c.seq, 8, '0'), '.bench.local'), "
          "'LocalbootProduct', 'installed', 'installed', 'none', '', 'successful', 'setup', CONCAT('1.', p.seq), "
          "'1', NOW() FROM seq_{}_to_{} c JOIN seq_1_to_{} p",
          first, last, kProductsPerClient));
    }
    // Refreshes the table statistics first, because the lengths read from information_schema below
    // come from them.
    scope->execute("ANALYZE TABLE `HOST`, `PRODUCT_ON_CLIENT`");
    // DIV rounds down to whole units of 1,048,576 bytes, and the cast makes the sum a signed
    // integer for as_int().
    data_mb_ = scope
                   ->query_value(fmt::format("SELECT CAST(SUM(DATA_LENGTH + INDEX_LENGTH) DIV 1048576 AS SIGNED) FROM "
                                             "information_schema.TABLES WHERE TABLE_SCHEMA = '{}'",
                                             source_))
                   .as_int();
    scope.close();
  }

  std::size_t size_mb_;
  // Holds the configuration, the credentials file, the backup and the dump, so both restores
  // depend on it.
  kelm::testing::TempDir dir_;
  std::string redis_url_;
  std::string mysql_base_;
  MySQLSettings settings_;
  // The backups read source_; `vozarerid restore` fills restored_ and `mysql` fills dumped_, so
  // neither restore touches the other's data.
  std::string source_;
  std::string restored_;
  std::string dumped_;
  std::string prefix_;
  fs::path binary_;
  std::size_t clients_ = 0;
  std::int64_t data_mb_ = 0;
  // Stays empty when the constructor got through.
  std::string failure_;
};

// The registered benchmark functions receive nothing but the state, so they reach the setup
// through this pointer. It points at a local variable of main().
BackupBench* bench = nullptr;

// Runs `step` once per iteration, timed as a whole; a failure ends the benchmark with its text.
template <typename Step>
void run_timed(benchmark::State& state, Step step) {
  // Tested before the loop, so a missing setup shows up as a skipped benchmark and no command is
  // run.
  if (bench == nullptr || !bench->failure().empty()) {
    state.SkipWithError(bench == nullptr ? "no bench" : bench->failure().c_str());
    return;
  }
  for (auto _ : state) {
    // A step returns text only on failure, so an empty optional lets the loop go on.
    if (const std::optional<std::string> failure = step()) {
      state.SkipWithError(failure->c_str());
      return;
    }
  }
}

void BM_BackupVozarerid(benchmark::State& state) {
  run_timed(state, [] {
    // Each round writes to the same file, hence --overwrite. BM_RestoreVozarerid later reads that
    // file.
    return bench->vozarerid(bench->source(), {"backup", "--no-config-files", "--no-redis-data", "--overwrite",
                                              "--quiet", bench->backup_file().string()});
  });
  // Shows the compressed size beside the time, since a smaller file also costs less to write:
  // 157,286,400 bytes appear as 150.
  state.counters["file_mb"] = static_cast<double>(size_of(bench->backup_file())) / 1048576.0;
}

void BM_BackupMysqldumpLz4(benchmark::State& state) {
  run_timed(state, [] {
    // Our backup syncs its file before it ends; the peer pays the same.
    return bench->shell(fmt::format(
        "mysqldump --defaults-extra-file=\"$1\" --single-transaction {0} | lz4 -q -f - {1} && sync {1}",
        bench->source(), bench->dump_file().string()));
  });
  state.counters["file_mb"] = static_cast<double>(size_of(bench->dump_file())) / 1048576.0;
}

void BM_RestoreVozarerid(benchmark::State& state) {
  // Done before the timed loop, so dropping and creating don't count. The database is emptied once
  // per run, not per iteration, so with more than one iteration the later ones would restore into
  // a filled database.
  bench->create_empty(bench->restored());
  run_timed(state, [] { return bench->vozarerid(bench->restored(), {"restore", "--quiet", bench->backup_file().string()}); });
}

void BM_RestoreMysql(benchmark::State& state) {
  // Gives the peer the same start as our restore, an empty database prepared outside the timed
  // loop.
  bench->create_empty(bench->dumped());
  run_timed(state, [] {
    return bench->shell(fmt::format("lz4 -dc {} | mysql --defaults-extra-file=\"$1\" {}", bench->dump_file().string(),
                                    bench->dumped()));
  });
}

// The restores are registered after the backups because they read the files these write. Real time
// is needed, as the work is done by child processes and the database server.
BENCHMARK(BM_BackupVozarerid)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BackupMysqldumpLz4)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RestoreVozarerid)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RestoreMysql)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::size_t size_mb = 1024;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    // This option is kept from the benchmark library, which gets only the remaining arguments. The
    // 10 is the length of "--size-mb=", so the number starts right behind it.
    if (std::strncmp(argv[i], "--size-mb=", 10) == 0) {
      size_mb = std::strtoull(argv[i] + 10, nullptr, 10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  // Generates the whole database here, before any benchmark starts.
  BackupBench setup(size_mb);
  bench = &setup;
  std::printf("database: %zu MB asked, %zu clients, %lld MB of data and indexes\n", size_mb, setup.clients(),
              static_cast<long long>(setup.data_mb()));
  vozarerid::bench::RatioReporter reporter;
  // The aim of 0.5 allows twice the peer's time: 20 s against 10 s gives exactly 0.5.
  reporter.compare("backup", "BM_BackupVozarerid", "BM_BackupMysqldumpLz4", 0.5);
  reporter.compare("restore", "BM_RestoreVozarerid", "BM_RestoreMysql", 0.5);
  const int code = vozarerid::bench::run_benchmarks(rest_count, rest.data(), reporter);
  // Cleared before `setup` is destroyed at the return, so the pointer never refers to a dead
  // object. The databases are dropped only then, after all rounds.
  bench = nullptr;
  return code;
}
