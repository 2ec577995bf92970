// The built `vozarerid` executable shows and extracts backup files as the sub-commands
// backup-info and backup-extract, with prompts through a pseudo-terminal.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/system/process.hpp"
#include "common/types/value.hpp"
#include "common/utils/temp_dir.hpp"
#include "common/objects/object_registry.hpp"
#include "common/utils/msgpack.hpp"
#include "server/backend/mysql/queries.hpp"
#include "server/backup/format/backup_file.hpp"
#include "server/config/version_text.hpp"
#include "server/redis/redis_access.hpp"
#include "tests/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using kelm::types::Bytes;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Runs the built executable as a child process and judges it by its exit code, its printed text
// and the files and data it leaves. The first fixture needs just a temporary directory: backup
// files are encoded in this process and handed to the command, on a pseudo-terminal where a
// password prompt is tested. The second builds on the daemon fixture and looks into MySQL and
// Redis directly, before and after a command. Tests that interrupt or kill a process first wait
// for a certain text in its output, which fixes the point the process has reached.
std::string extracted_text(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks at the entry itself and does not follow a symbolic link. The mask drops the file type, so
// a directory with st_mode 040700 gives 0700. A failed lstat gives 0, which equals neither of the
// modes the tests expect.
mode_t extracted_mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The values cover the awkward cases of the formats: a non-ASCII host id, an object class without
// objects, a config file whose content is null, and Redis bytes that start with NUL, which is why
// their length 7 is given explicitly. The timestamp ends in .25, which a double holds exactly, so
// it prints unchanged. A test may replace the objects to try other class names.
Value sample_backup(Map objects = Map{{"User", List{}}, {"Host", List{Map{{"id", "c\u00e4.test.local"}, {"type", "KelmClient"}}}}}) {
  return Map{{"meta", Map{{"type", "vozarerid_backup"}, {"version", "1"}, {"vozarerid_version", "4.3.0"},
                          {"timestamp", 1718000000.25}, {"server_id", "config.test.local"}}},
             {"objects", std::move(objects)},
             {"config_files", Map{{"kelm_conf", Map{{"path", "/etc/kelm/kelm.conf"}, {"content", "[host]\n"}}},
                                  {"acl_conf", Map{{"path", "/etc/kelm/acl.conf"}, {"content", Value()}}}}},
             {"redis", Map{{"dumped_keys", List{Map{{"name", "vozarerid:key"},
                                                   {"value", Bytes(std::string("\x00\x01 dump", 7))},
                                                   {"expires", Value()}}}}}}};
}

// Needs neither database nor Redis. Each test gets its own temporary directory, which is also the
// working directory of the commands it runs.
class BackupCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary_dir = std::getenv("VOZARERID_BINARY_DIR");
    // Skipping in SetUp keeps the test body from running, so binary_ is never used unset.
    if (binary_dir == nullptr) GTEST_SKIP() << "VOZARERID_BINARY_DIR is not set (run the tests through ctest)";
    binary_ = fs::path(binary_dir) / "server" / "vozarerid";
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
  }

  // Builds the start options that run() and the terminal tests share; the caller adds the pipes or
  // the terminal.
  kelm::system::ProcessOptions options(const std::vector<std::string>& args) const {
    kelm::system::Environment env;
    for (const auto& [name, value] : kelm::system::current_environment()) {
      // Settings inherited from the caller's shell would otherwise steer the command under test.
      if (!name.starts_with("VOZARERID_")) env[name] = value;
    }
    // Both paths lie in the temporary directory, where this fixture writes no such files, so the
    // machine's own configuration stays out of the test.
    env["VOZARERID_CONFIG_FILE"] = (dir_.path() / "vozarerid.conf").string();
    env["VOZARERID_KELM_CONFIG"] = (dir_.path() / "kelm.conf").string();
    kelm::system::ProcessOptions result;
    result.args = {binary_.string()};
    result.args.insert(result.args.end(), args.begin(), args.end());
    result.env = std::move(env);
    // Relative names such as "out" or "other.json" resolve against this directory, and the tests
    // look for the results there.
    result.cwd = dir_.path().string();
    return result;
  }

  kelm::system::ProcessOutput run(const std::vector<std::string>& args) const {
    auto opts = options(args);
    // With no terminal on standard input, a password prompt has to be refused instead of waiting
    // for an answer.
    opts.stdin_mode = kelm::system::Stdio::null;
    opts.stdout_mode = kelm::system::Stdio::pipe;
    opts.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(opts));
    return process.communicate({}, kelm::system::Seconds(60));
  }

  // Runs on a pseudo-terminal until `until` shows in its output (or 60 s pass); returns the output.
  static std::string read_terminal_until(kelm::system::Popen& process, const std::string& until, std::string output = {}) {
    // One deadline covers the whole wait, however many pieces the output comes in. It is looked at
    // again at least after each poll of 100 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (output.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{process.terminal_fd(), POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(process.terminal_fd(), buffer, sizeof buffer);
      // On Linux, reading the terminal's master side fails once the process has ended and closed
      // its side. What was read up to then is still returned, so the caller's check can print it.
      if (n <= 0) break;
      // The awaited text may be split between two reads, so the search runs over the joined output
      // and not over the single piece.
      output.append(buffer, static_cast<std::size_t>(n));
    }
    return output;
  }

  // Encodes the data in this process, so a test can also make files the backup command would not
  // write. The name is not derived from the encoding, compression or password; the caller keeps
  // its suffixes in step with them. An empty password goes with an unencrypted file.
  fs::path write_backup(const std::string& name, const Value& data, const std::string& encoding,
                        const std::optional<std::string>& compression, const std::string& password = "") const {
    const fs::path path = dir_.path() / name;
    vozarerid::backup::write_backup_file(path, vozarerid::backup::encode_backup_data(data, encoding, compression, password));
    return path;
  }

  fs::path binary_;
  kelm::utils::TempDir dir_ = kelm::utils::make_temp_dir(fs::temp_directory_path());
};

TEST_F(BackupCommandTest, InfoShowsTheMetaRecord) {
  const fs::path file = write_backup("b.msgpack.lz4", sample_backup(), "msgpack", "lz4");
  const auto output = run({"backup-info", file.string()});
  EXPECT_EQ(output.exit_code, 0) << output.standard_error;
  // The record's type is checked but not printed; the other four fields appear in this order, one
  // to a line.
  EXPECT_EQ(output.standard_output,
            "version: 1\nvozarerid_version: 4.3.0\ntimestamp: 1718000000.25\nserver_id: config.test.local\n");

  const fs::path other = write_backup("other.json", Map{{"meta", Map{{"type", "other"}}}}, "json", {});
  // Given by a relative name, while the message below shows the full path: the command resolves
  // the name against its working directory. The refusal goes to standard output, with exit code 1.
  const auto refused = run({"backup-info", "other.json"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.standard_output, "Failed to get backup info from '" + other.string() + "': Not an kelmconfd backup\n");

  const auto missing = run({"backup-info", "missing.json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.standard_output.find("Backup file '" + (dir_.path() / "missing.json").string() + "' not found"),
            std::string::npos);
}

TEST_F(BackupCommandTest, PasswordPromptOnATerminalOnly) {
  // The password holds a non-ASCII letter, two bytes in UTF-8, so the prompt's answer has to
  // arrive at the decryption byte for byte.
  const fs::path file = write_backup("b.json.gz.aes", sample_backup(), "json", "gz", "P\u00e4ss");
  const auto wrong = run({"backup-info", "--password", "other", file.string()});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.standard_output.find("Failed to decrypt, password incorrect or file corrupted"), std::string::npos);

  // Without a value, --password asks for a prompt. It stands last because a following argument
  // would be taken as the password, as in the call above.
  const auto no_tty = run({"backup-info", file.string(), "--password"});
  EXPECT_EQ(no_tty.exit_code, 1);
  EXPECT_EQ(no_tty.standard_output, "Failed to get backup info: Interactive password prompt only available with tty\n");
  // Both reasons to refuse hold here, quiet mode and the missing terminal; the message shows that
  // quiet mode is reported first.
  const auto quiet = run({"backup-extract", "--quiet", file.string(), "out", "--password"});
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_EQ(quiet.standard_output, "Failed to extract backup: Interactive password prompt not available in quiet mode\n");

  auto opts = options({"backup-info", file.string(), "--password"});
  // Gives the process a terminal in place of pipes, so the prompt is allowed. Its output is then
  // read from terminal_fd().
  opts.terminal = kelm::system::TerminalSize{24, 100};
  kelm::system::Popen process(std::move(opts));
  std::string output = read_terminal_until(process, "Please enter password");
  ASSERT_NE(output.find("Please enter password"), std::string::npos) << output;
  // The line break stands for the Enter key; without it the prompt would go on waiting.
  const std::string answer = "P\u00e4ss\n";
  ASSERT_EQ(::write(process.terminal_fd(), answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  // Passing the earlier output on keeps the text in one piece, so the echo check below also covers
  // what came between the prompt and the result.
  output = read_terminal_until(process, "server_id", output);
  EXPECT_EQ(process.wait_for(kelm::system::Seconds(60)), 0) << output;
  EXPECT_EQ(output.find("P\u00e4ss"), std::string::npos) << "the answer is not echoed";
  EXPECT_NE(output.find("config.test.local"), std::string::npos) << output;
}

TEST_F(BackupCommandTest, InterruptedAtThePromptEndsWith2) {
  const fs::path file = write_backup("b.msgpack.aes", sample_backup(), "msgpack", {}, "secret");
  // This fixture sets up no database and no Redis, so backup and restore have to reach their
  // prompt before they need either.
  const std::map<std::string, std::string> messages{{"backup-info", "Backup info interrupted"},
                                                     {"backup-extract", "Backup extract interrupted"},
                                                     {"backup", "Backup interrupted"},
                                                     {"restore", "Restore interrupted"}};
  for (const auto& [command, message] : messages) {
    std::vector<std::string> args{command};
    // backup gets no file name, since it would create the file; the other commands get an existing
    // one to read.
    if (command != "backup") args.push_back(file.string());
    if (command == "backup-extract") args.push_back("out");
    args.push_back("--password");
    auto opts = options(args);
    opts.terminal = kelm::system::TerminalSize{24, 100};
    kelm::system::Popen process(std::move(opts));
    std::string output = read_terminal_until(process, "Please enter password");
    ASSERT_NE(output.find("Please enter password"), std::string::npos) << output;
    // Sent only once the prompt shows. An earlier signal could hit the process during its start,
    // before it handles the interruption.
    process.send_signal(SIGINT);
    // Exit code 2 tells an interruption from a failure, which ends with 1.
    EXPECT_EQ(process.wait_for(kelm::system::Seconds(60)), 2) << command;
    // The message may already have been read together with the prompt, so the search goes on from
    // the output collected so far.
    output = read_terminal_until(process, "interrupted", output);
    EXPECT_NE(output.find(message), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(dir_.path() / "out"));
  }
}

TEST_F(BackupCommandTest, ExtractWritesAPrivateTree) {
  // The same data in two encodings. JSON has no type for raw bytes and MessagePack has one, yet
  // both files must extract to the same tree.
  const fs::path json_file = write_backup("b.json", sample_backup(), "json", {});
  const fs::path msgpack_file = write_backup("b.msgpack.lz4", sample_backup(), "msgpack", "lz4");
  const auto first = run({"backup-extract", "--quiet", json_file.string(), "from-json"});
  ASSERT_EQ(first.exit_code, 0) << first.standard_output << first.standard_error;
  // Quiet mode prints nothing on success, while the run without it names the full path of the
  // directory.
  EXPECT_EQ(first.standard_output, "");
  const auto second = run({"backup-extract", msgpack_file.string(), "from-msgpack"});
  ASSERT_EQ(second.exit_code, 0) << second.standard_output << second.standard_error;
  EXPECT_NE(second.standard_output.find("Backup contents successfully extracted to '" + (dir_.path() / "from-msgpack").string() + "'"),
            std::string::npos);

  const fs::path tree = dir_.path() / "from-msgpack";
  EXPECT_EQ(extracted_text(tree / "redis/dumped_keys.json"), extracted_text(dir_.path() / "from-json/redis/dumped_keys.json"));
  // The bytes come out as base64: 00 01 20 gives AAEg, "dum" gives ZHVt and the last "p" gives
  // cA==. A null expiry stays null.
  EXPECT_EQ(extracted_text(tree / "redis/dumped_keys.json"),
            "[\n  {\n    \"name\": \"vozarerid:key\",\n    \"value\": \"AAEgZHVtcA==\",\n    \"expires\": null\n  }\n]");
  EXPECT_EQ(extracted_text(tree / "objects/Host.json"),
            "[\n  {\n    \"id\": \"c\\u00e4.test.local\",\n    \"type\": \"KelmClient\"\n  }\n]");
  // A class without objects still gets its file, holding an empty list.
  EXPECT_EQ(extracted_text(tree / "objects/User.json"), "[]");
  // The absolute path from the backup is laid out below config_files instead of being written to
  // its place in the system.
  EXPECT_EQ(extracted_text(tree / "config_files/etc/kelm/kelm.conf"), "[host]\n");
  // A config file whose content is null in the backup extracts as empty text.
  EXPECT_EQ(extracted_text(tree / "config_files/etc/kelm/acl.conf"), "");
  EXPECT_NE(extracted_text(tree / "meta.json").find("\"timestamp\": 1718000000.25"), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    EXPECT_EQ(extracted_mode(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
  // The recursive iterator visits what lies below the directory but not the directory itself, so
  // its mode is checked on its own.
  EXPECT_EQ(extracted_mode(tree), 0700u);

  const auto exists = run({"backup-extract", msgpack_file.string(), "from-msgpack"});
  EXPECT_EQ(exists.exit_code, 1);
  EXPECT_NE(exists.standard_output.find("Extract directory '" + tree.string() + "' already exists, use --overwrite to replace."),
            std::string::npos);
  // One file taken away and one foreign file added tell a rebuilt tree from a merged one: after
  // --overwrite the first must be back and the second gone.
  fs::remove(tree / "objects/Host.json");
  std::ofstream(tree / "stray") << "x";
  const auto overwrite = run({"backup-extract", "--overwrite", msgpack_file.string(), "from-msgpack"});
  EXPECT_EQ(overwrite.exit_code, 0) << overwrite.standard_output;
  EXPECT_TRUE(fs::exists(tree / "objects/Host.json"));
  EXPECT_FALSE(fs::exists(tree / "stray"));
}

TEST_F(BackupCommandTest, ExtractRefusesNamesLeadingOutside) {
  struct Case {
    Value data;
    std::string error;
  };
  // Joined below tree/config_files, this path would resolve to tree/escape: the first ".." undoes
  // etc, the second leaves config_files.
  Value bad_path = sample_backup();
  bad_path.as_map().at("config_files").as_map().at("kelm_conf").as_map().at("path") = "/etc/../../escape";
  // A class name becomes a file name below objects, so separators and the empty name are refused
  // as well as "..". The backslash is refused although it is an ordinary character in POSIX file
  // names.
  for (const Case& c : {Case{sample_backup(Map{{"../escape", List{}}}), "Invalid object class name '../escape'"},
                        Case{sample_backup(Map{{"a/b", List{}}}), "Invalid object class name 'a/b'"},
                        Case{sample_backup(Map{{"a\\b", List{}}}), "Invalid object class name 'a\\b'"},
                        Case{sample_backup(Map{{"", List{}}}), "Invalid object class name ''"},
                        Case{bad_path, "Invalid config file path '/etc/../../escape'"}}) {
    const fs::path file = write_backup("bad.json", c.data, "json", {});
    const auto output = run({"backup-extract", file.string(), "tree"});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_NE(output.standard_output.find(c.error), std::string::npos) << output.standard_output;
    // A refused backup leaves no half-written tree behind, even though other parts of the same
    // file are valid.
    EXPECT_FALSE(fs::exists(dir_.path() / "tree"));
    EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
  }
}

}  // namespace

// backup and restore run beside the daemon's data: a database and a Redis prefix of their own.
namespace {

// Adds commands, direct database access and direct Redis access to the daemon fixture. Only two of
// the tests start the daemon; in the others the command works on the data alone.
class BackupRestoreCommandTest : public vozarerid::e2e::DaemonTest {
 protected:
  kelm::system::ProcessOutput command(const std::vector<std::string>& args) const {
    kelm::system::ProcessOptions options;
    // The command line is the binary, then the daemon's own arguments, then the sub-command with
    // its options. The commands thus work on the same database and Redis prefix as the fixture.
    options.args = daemon_args({});
    options.args.insert(options.args.begin(), binary_.string());
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = environment();
    options.cwd = dir_.path().string();
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    options.stderr_mode = kelm::system::Stdio::pipe;
    kelm::system::Popen process(std::move(options));
    return process.communicate({}, kelm::system::Seconds(300));
  }

  // Opens a connection of its own for each count, so it sees what other processes have committed
  // by then. The table name goes into the statement as it is; callers pass fixed names.
  std::int64_t count_rows(const std::string& table) const {
    vozarerid::backend::mysql::MySQLConnection connection(database_);
    connection.connect(false);
    auto scope = connection.session();
    const auto count = scope->query_value("SELECT COUNT(*) FROM `" + table + "`").as_int();
    scope.close();
    return count;
  }
  std::int64_t count_hosts() const { return count_rows("HOST"); }

  // Like command(), but leaves starting the process to the test, which can then watch its output
  // and kill it halfway.
  kelm::system::ProcessOptions command_options(const std::vector<std::string>& args) const {
    kelm::system::ProcessOptions options;
    options.args = daemon_args({});
    options.args.insert(options.args.begin(), binary_.string());
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = environment();
    options.cwd = dir_.path().string();
    options.stdin_mode = kelm::system::Stdio::null;
    options.stdout_mode = kelm::system::Stdio::pipe;
    // read_until() reads just the standard output. Log output sent to a pipe nobody empties could
    // fill it and block the process.
    options.stderr_mode = kelm::system::Stdio::null;
    return options;
  }

  // Reads the process's standard output until `text` shows (true) or it ends.
  static bool read_until(kelm::system::Popen& process, const std::string& text) {
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (output.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{process.stdout_fd(), POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(process.stdout_fd(), buffer, sizeof buffer);
      // Zero bytes mean the process closed its output, as it does when it ends; the final search
      // then decides the result.
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    // Output after the awaited text is left unread, so a longer run could block on a full pipe.
    // Callers kill the process at this point.
    return output.find(text) != std::string::npos;
  }

  vozarerid::redis::RedisClient redis_client() const {
    vozarerid::redis::RedisSettings settings;
    settings.internal_url = redis_url_;
    settings.prefix = prefix_;
    return vozarerid::redis::RedisAccess(settings).client();
  }

  // The type of the stored application state.
  std::string app_state_type() const {
    const auto stored = redis_client().command("GET", prefix_ + ":state:application:app_state");
    // A missing key is reported as "none", which equals neither "normal" nor "maintenance".
    if (!stored.is_string()) return "none";
    const Value state = kelm::utils::msgpack_decode(stored.str);
    return state.as_map().at("type").as_string();
  }

  // The state of a service that runs normally (a command finding none stores maintenance).
  void store_normal_app_state() const {
    redis_client().command("SET", prefix_ + ":state:application:app_state",
                           kelm::utils::msgpack_encode(Value(Map{{"accomplished", true}, {"type", "normal"}})));
  }

  // Takes pairs of object type and id and writes them to the HOST table from this process. Each
  // test starts with this call, so there is data before the first command runs.
  void insert_hosts(const std::vector<std::pair<std::string, std::string>>& hosts) const {
    vozarerid::backend::mysql::MySQLConnection connection(database_);
    connection.connect();
    for (const auto& [type, id] : hosts) {
      (void)vozarerid::backend::mysql::query::insert_object(connection, "HOST", kelm::objects::make_object(type, {{"id", id}}), {});
    }
  }
};

TEST_F(BackupRestoreCommandTest, BackupAndRestoreAsProcesses) {
  insert_hosts({{"KelmConfigserver", "cs.example.org"}, {"KelmClient", "client.example.org"}});
  auto client = redis_client();
  // Stands for the Redis data of the service: deleted further down, it has to come back from the
  // backup.
  client.command("SET", prefix_ + ":kept", "value");

  // The file name alone selects the format: ".json.gz" gives encoding=json and compression=gz in
  // the argument line checked below.
  const auto made = command({"backup", "--no-config-files", "b.json.gz"});
  ASSERT_EQ(made.exit_code, 0) << made.standard_output << made.standard_error;
  const fs::path file = dir_.path() / "b.json.gz";
  EXPECT_NE(made.standard_output.find("Using arguments: config_files=False, redis_data=True, maintenance=True, "
                                      "encoding=json, compression=gz, encrypt=False"),
            std::string::npos)
      << made.standard_output;
  EXPECT_NE(made.standard_output.find("Backup file '" + file.string() + "' successfully created."), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The backup holds host keys and other private data, so group and others get no access.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The compressed file has to be readable by the ordinary gzip tool too, not just by this
  // program.
  EXPECT_EQ(std::system(("gzip -t " + file.string()).c_str()), 0);
  EXPECT_EQ(client.command("EXISTS", prefix_ + ":stats:backup").as_int(), 1);
  // The meta record names the daemon's whole version text.
  const auto info = command({"backup-info", "b.json.gz"});
  // The line breaks on both sides make this a match of the whole line, so a shortened version text
  // would fail.
  EXPECT_NE(info.standard_output.find("\nvozarerid_version: " + vozarerid::config::get_version_string() + "\n"),
            std::string::npos)
      << info.standard_output;

  const auto exists = command({"backup", "b.json.gz"});
  EXPECT_EQ(exists.exit_code, 1);
  EXPECT_NE(exists.standard_output.find("Failed to create backup file '" + file.string() + "': Backup file '" +
                                        file.string() + "' already exists, use --overwrite to replace."),
            std::string::npos)
      << exists.standard_output;
  // A lock left by a dead run is removed on request; the default name is the time's, MessagePack
  // and lz4 compressed.
  client.command("SET", prefix_ + ":locks:backup-restore", "dead-holder");
  const auto unlocked = command({"backup", "--delete-locks", "--no-config-files"});
  ASSERT_EQ(unlocked.exit_code, 0) << unlocked.standard_output << unlocked.standard_error;
  std::vector<std::string> default_names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("vozarerid-backup-")) default_names.push_back(name);
  }
  // The refused run above must not have left a file under a default name; b.json.gz does not match
  // the prefix.
  ASSERT_EQ(default_names.size(), 1u);
  EXPECT_TRUE(default_names[0].ends_with(".msgpack.lz4")) << default_names[0];
  // Only the length is compared, since the time in the name varies: 17 characters of prefix, 15 of
  // date and time and 12 of suffix make 44.
  EXPECT_EQ(default_names[0].size(), std::string("vozarerid-backup-20240101-000000.msgpack.lz4").size());
  // These are the bytes an LZ4 frame starts with, so the content is compressed as the name says.
  EXPECT_EQ(extracted_text(dir_.path() / default_names[0]).substr(0, 4), std::string("\x04\x22\x4D\x18", 4));

  // An unknown suffix is an error; the backup does not fall back to an uncompressed file.
  const auto zip = command({"backup", "b.zip"});
  EXPECT_EQ(zip.exit_code, 1);
  EXPECT_NE(zip.standard_output.find("Invalid compression 'zip', valid compressions are 'lz4' and 'gz'"), std::string::npos);

  client.command("DEL", prefix_ + ":kept");
  {
    vozarerid::backend::mysql::MySQLConnection connection(database_);
    connection.connect(false);
    auto scope = connection.session();
    // One host and one Redis key are taken away after the backup, so that the restore has
    // something visible to bring back in each store.
    scope->execute("DELETE FROM `HOST` WHERE `hostId` = 'client.example.org'");
    scope.close();
  }
  ASSERT_EQ(count_hosts(), 1);
  // Redis data is restored on request, unlike in the backup, where the argument line above shows
  // it as included without an option.
  const auto restored = command({"restore", "--redis-data", "b.json.gz"});
  ASSERT_EQ(restored.exit_code, 0) << restored.standard_output << restored.standard_error;
  EXPECT_NE(restored.standard_output.find("Backup file '" + file.string() + "' successfully restored."), std::string::npos);
  EXPECT_EQ(count_hosts(), 2);
  EXPECT_EQ(client.command("GET", prefix_ + ":kept").string(), "value");
  // The restored Redis data gets the metric series' rules again.
  const std::string load = prefix_ + ":stats:node:avg_load:e2e";
  // The rule for the minute series says 60000, one minute in milliseconds, and averages the
  // values.
  EXPECT_EQ(client.command("HGET", load + ":settings", "rule:" + load + ":minute").string(), "60000 avg");

  const auto bad_id = command({"restore", "--server-id", "not a host", "b.json.gz"});
  EXPECT_EQ(bad_id.exit_code, 1);
  EXPECT_NE(bad_id.standard_output.find("Failed to restore backup from '" + file.string() + "'"), std::string::npos);
  // The invalid server id has to be noticed before the live tables are replaced, so both hosts are
  // still there.
  EXPECT_EQ(count_hosts(), 2);

  // A restore onto another server id renames the server, and the Redis keys of its node name with it.
  client.command("SET", prefix_ + ":log:cs", "entry");
  // Runs without --redis-data, so the existing keys stay and are renamed in place. The node name
  // is the first label of the server id: cs.example.org gives cs, renamed.example.org gives
  // renamed.
  const auto renamed = command({"restore", "--server-id", "renamed.example.org", "b.json.gz"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.standard_output << renamed.standard_error;
  EXPECT_EQ(client.command("EXISTS", prefix_ + ":log:cs").as_int(), 0);
  EXPECT_EQ(client.command("GET", prefix_ + ":log:renamed").string(), "entry");
}

// A restore killed (SIGKILL) while it fills the database, at a quarter and at three quarters of its
// objects: the live tables serve on as they were. The lock and the maintenance mode the
// killed process left end with the next command and with the next daemon start.
TEST_F(BackupRestoreCommandTest, AKilledRestoreLeavesTheDataAsItWas) {
  // Two hosts and no rows in the other three tables: a single row leaking from an unfinished
  // restore would change one of the counts below.
  insert_hosts({{"KelmConfigserver", "cs.example.org"}, {"KelmClient", "old.example.org"}});
  store_normal_app_state();
  // The backup holds 12002 objects: 3001 hosts, 1 config, 3000 config states, 3000 products on
  // clients, 1 group and 3000 memberships. In that order 3002 objects precede the config states,
  // about a quarter, and 9003 precede the memberships, about three quarters.
  constexpr int kClients = 3000;
  List hosts{Map{{"type", "KelmConfigserver"},
                 {"id", "cs.example.org"},
                 {"kelmHostKey", "0123456789abcdef0123456789abcdef"}}};
  List config_states;
  List products_on_clients;
  List members;
  for (int i = 0; i < kClients; ++i) {
    const std::string id = "client" + std::to_string(i) + ".example.org";
    hosts.emplace_back(Map{{"type", "KelmClient"}, {"id", id}});
    members.emplace_back(
        Map{{"type", "ObjectToGroup"}, {"groupType", "HostGroup"}, {"groupId", "group1"}, {"objectId", id}});
    config_states.emplace_back(
        Map{{"type", "ConfigState"}, {"configId", "test.config"}, {"objectId", id}, {"values", List{"b"}}});
    products_on_clients.emplace_back(Map{{"type", "ProductOnClient"}, {"productId", "prod1"},
                                         {"productType", "LocalbootProduct"}, {"clientId", id},
                                         {"installationStatus", "installed"}, {"actionRequest", "none"}});
  }
  // The meta record has no timestamp and no program version; the restore at the end succeeds
  // without them.
  const Value record = Map{
      {"meta", Map{{"type", "vozarerid_backup"}, {"version", "1"}, {"server_id", "cs.example.org"}}},
      {"objects", Map{{"Host", std::move(hosts)},
                      {"Config", List{Map{{"type", "UnicodeConfig"},
                                          {"id", "test.config"},
                                          {"possibleValues", List{"a", "b"}},
                                          {"defaultValues", List{"a"}},
                                          {"editable", true},
                                          {"multiValue", false}}}},
                      {"ConfigState", std::move(config_states)},
                      {"ProductOnClient", std::move(products_on_clients)},
                      {"Group", List{Map{{"type", "HostGroup"}, {"id", "group1"}}}},
                      {"ObjectToGroup", std::move(members)}}}};
  const fs::path file = dir_.path() / "big.msgpack";
  vozarerid::backup::write_backup_file(file,
                                       vozarerid::backup::encode_backup_data(record, "msgpack", std::nullopt, ""));
  const std::string lock = prefix_ + ":locks:backup-restore";
  // Both ways of ending a dead process's leftovers log this same text: the next command on its
  // standard error, the starting daemon in its log.
  const std::string gone = "that held the backup-restore lock is gone: ending its lock and maintenance mode";

  struct Case {
    // The class whose objects go in when the restore is killed.
    std::string kill_at;
    // The next command ends what it left, or the next daemon start.
    bool next_is_start;
  };
  // The order matters: the daemon started in the second round keeps running, so the round without
  // a daemon has to come first. Each round leaves the state normal and the lock gone, which the
  // next one builds on.
  for (const Case& c : {Case{"ConfigState", false}, Case{"ObjectToGroup", true}}) {
    kelm::system::Popen restore(command_options({"restore", file.string()}));
    // The message appears when the restore turns to this class, so the classes before it are
    // already written when the signal comes.
    ASSERT_TRUE(read_until(restore, "objects of type " + c.kill_at)) << c.kill_at;
    // SIGKILL cannot be caught, so the process gets no chance to release its lock or end the
    // maintenance mode.
    restore.send_signal(SIGKILL);
    // Waits until the process is really gone; before that, its lock could still count as held by a
    // living process.
    ASSERT_TRUE(restore.wait_for(kelm::system::Seconds(60)).has_value());
    // The new hosts were already written by then, yet the live table still shows the two old ones.
    EXPECT_EQ(count_hosts(), 2) << c.kill_at;
    EXPECT_EQ(count_rows("CONFIG_STATE"), 0) << c.kill_at;
    EXPECT_EQ(count_rows("PRODUCT_ON_CLIENT"), 0) << c.kill_at;
    EXPECT_EQ(count_rows("OBJECT_TO_GROUP"), 0) << c.kill_at;
    // What the killed process left.
    EXPECT_EQ(app_state_type(), "maintenance") << c.kill_at;
    EXPECT_EQ(redis_client().command("EXISTS", lock).as_int(), 1) << c.kill_at;

    if (c.next_is_start) {
      start_daemon();
      EXPECT_TRUE(wait_for_log(gone));
      ASSERT_TRUE(wait_for_workers(1));
    } else {
      const auto next = command({"backup", "--no-config-files", "after-kill.msgpack"});
      EXPECT_EQ(next.exit_code, 0) << next.standard_output << next.standard_error;
      EXPECT_NE(next.standard_error.find(gone), std::string::npos) << next.standard_error;
    }
    // The state stored before the restore is back, not just some state without maintenance.
    EXPECT_EQ(app_state_type(), "normal") << c.kill_at;
    EXPECT_EQ(redis_client().command("EXISTS", lock).as_int(), 0) << c.kill_at;
  }

  // A restore that runs to its end replaces the data.
  const auto restored = command({"restore", file.string()});
  ASSERT_EQ(restored.exit_code, 0) << restored.standard_output << restored.standard_error;
  // The 3000 clients and the config server. The former old.example.org is gone, as the restore
  // replaces the hosts instead of adding to them.
  EXPECT_EQ(count_hosts(), kClients + 1);
  EXPECT_EQ(count_rows("PRODUCT_ON_CLIENT"), kClients);
  EXPECT_EQ(count_rows("OBJECT_TO_GROUP"), kClients);
}

// The live tables are the restore's to replace: a restore does not update or clean them up
// beforehand, so one that fails on its file leaves even the rows a clean-up would drop.
TEST_F(BackupRestoreCommandTest, ARestoreThatFailsOnItsFileLeavesTheLiveRowsAsTheyWere) {
  insert_hosts({{"KelmConfigserver", "cs.example.org"}});
  store_normal_app_state();
  {
    vozarerid::backend::mysql::MySQLConnection connection(database_);
    connection.connect(false);
    auto scope = connection.session();
    // The row names a config that does not exist and holds just a null value, which makes it one
    // that a clean-up would drop.
    scope->execute("INSERT INTO `CONFIG_STATE` (`configId`, `objectId`, `values`) "
                   "VALUES ('gone.config', 'cs.example.org', '[null]')");
    scope.close();
  }
  const fs::path file = dir_.path() / "broken.msgpack";
  std::ofstream(file) << "not a backup";

  const auto failed = command({"restore", file.string()});
  EXPECT_EQ(failed.exit_code, 1) << failed.standard_output << failed.standard_error;
  EXPECT_NE(failed.standard_output.find("Failed to restore backup from '" + file.string() + "'"), std::string::npos)
      << failed.standard_output;
  // The orphaned row is still there, so the restore failed before touching the live tables.
  EXPECT_EQ(count_rows("CONFIG_STATE"), 1);
  EXPECT_EQ(count_hosts(), 1);
  // A restore that fails by itself leaves no maintenance mode behind, in contrast to a killed one.
  EXPECT_EQ(app_state_type(), "normal");
}

// A restore onto a server whose database is gone or empty (a fresh installation) makes it anew.
TEST_F(BackupRestoreCommandTest, ARestoreFillsADatabaseThatHadNoTables) {
  insert_hosts({{"KelmConfigserver", "cs.example.org"}, {"KelmClient", "client.example.org"}});
  const auto made = command({"backup", "--no-config-files", "--no-redis-data", "fresh.msgpack"});
  ASSERT_EQ(made.exit_code, 0) << made.standard_output << made.standard_error;
  {
    vozarerid::backend::mysql::MySQLConnection connection(database_);
    connection.connect(false);
    auto scope = connection.session();
    // Removes the whole database and not just its rows, so the restore has to create both the
    // database and its tables.
    scope->execute("DROP DATABASE `" + database_.database + "`");
    scope.close();
  }

  const auto restored = command({"restore", "fresh.msgpack"});
  ASSERT_EQ(restored.exit_code, 0) << restored.standard_output << restored.standard_error;
  EXPECT_EQ(count_hosts(), 2);
}

// A backup killed while it runs leaves its lock and maintenance mode to the next command.
TEST_F(BackupRestoreCommandTest, AKilledBackupLeavesItsLockAndMaintenanceToTheNextCommand) {
  insert_hosts({{"KelmConfigserver", "cs.example.org"}});
  store_normal_app_state();
  const std::string lock = prefix_ + ":locks:backup-restore";
  {
    // The backup waits for a table the test holds, in maintenance mode, when the test kills it.
    vozarerid::backend::mysql::MySQLConnection locker(database_);
    locker.connect(false);
    auto scope = locker.session();
    // The write lock makes the backup wait when it reads this table. It can therefore not finish
    // before the signal arrives, however small the data is.
    scope->execute("LOCK TABLES `CONFIG_STATE` WRITE");
    kelm::system::Popen backup(command_options({"backup", "--no-config-files", "killed.msgpack"}));
    ASSERT_TRUE(read_until(backup, "Backing up objects of type ConfigState"));
    backup.send_signal(SIGKILL);
    // The tables are unlocked only after the process has ended; unlocked earlier, the backup could
    // go on.
    ASSERT_TRUE(backup.wait_for(kelm::system::Seconds(60)).has_value());
    scope->execute("UNLOCK TABLES");
    scope.close();
  }
  EXPECT_EQ(app_state_type(), "maintenance");
  EXPECT_EQ(redis_client().command("EXISTS", lock).as_int(), 1);

  // The new name differs from the killed one's, so the partial file is not simply overwritten but
  // has to be found and removed.
  const auto next = command({"backup", "--no-config-files", "next.msgpack"});
  EXPECT_EQ(next.exit_code, 0) << next.standard_output << next.standard_error;
  EXPECT_NE(next.standard_error.find("that held the backup-restore lock is gone: ending its lock and maintenance mode"),
            std::string::npos)
      << next.standard_error;
  EXPECT_EQ(app_state_type(), "normal") << next.standard_error;
  EXPECT_EQ(redis_client().command("EXISTS", lock).as_int(), 0);
  // The next backup, of another name, removed the killed one's partial file as well.
  EXPECT_FALSE(fs::exists(dir_.path() / ".killed.msgpack.partial"));
  EXPECT_TRUE(fs::exists(dir_.path() / "next.msgpack"));
}

// With the daemon running, its manager ends a killed backup's lock, maintenance mode and partial
// file by itself on its next maintenance pass: clients are served again without a restart or
// another backup.
TEST_F(BackupRestoreCommandTest, TheDaemonEndsAKilledBackupByItself) {
  insert_hosts({{"KelmConfigserver", "cs.example.org"}});
  store_normal_app_state();
  // The setting shortens the pause between the manager's maintenance passes, so the clean-up falls
  // within the waiting time below.
  start_daemon({}, {{"VOZARERID_MANAGER_PERIODS", "maintenance-pause=2"}});
  ASSERT_TRUE(wait_for_workers(1)) << log();
  const std::string lock = prefix_ + ":locks:backup-restore";
  // While a backup runs, its data goes to a hidden file in the target directory, named after the
  // target with ".partial" added.
  const fs::path partial = dir_.path() / ".killed.msgpack.partial";
  {
    vozarerid::backend::mysql::MySQLConnection locker(database_);
    locker.connect(false);
    auto scope = locker.session();
    scope->execute("LOCK TABLES `CONFIG_STATE` WRITE");
    kelm::system::Popen backup(command_options({"backup", "--no-config-files", "killed.msgpack"}));
    ASSERT_TRUE(read_until(backup, "Backing up objects of type ConfigState"));
    // Proves that the partial file was there, so its absence at the end means it was removed.
    EXPECT_TRUE(fs::exists(partial));
    backup.send_signal(SIGKILL);
    ASSERT_TRUE(backup.wait_for(kelm::system::Seconds(60)).has_value());
    scope->execute("UNLOCK TABLES");
    scope.close();
  }
  EXPECT_TRUE(wait_for_log("that held the backup-restore lock is gone: ending its lock and maintenance mode", 1,
                           std::chrono::seconds(60)))
      << log();
  // The log line does not tell that the new state is already stored, so the state is polled. The
  // same deadline also limits the wait for the workers further down.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app_state_type() != "normal" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(app_state_type(), "normal") << log();
  EXPECT_EQ(redis_client().command("EXISTS", lock).as_int(), 0);
  EXPECT_FALSE(fs::exists(partial));
  // Clients of other addresses than the exceptions of the maintenance mode are served again, once
  // the workers took the stored state.
  const auto status = [this] {
    // Prints the HTTP status alone and drops the body. The header presents the request as coming
    // from another address, since a local one could be among the exceptions.
    return kelm::system::execute({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                  (dir_.path() / "ssl" / "ca-cert.pem").string(), "-H",
                                  "X-Forwarded-For: 192.0.2.50", fmt::format("https://localhost:{}/", port_)},
                                 kelm::system::AllowedExitCodes::any(), kelm::system::Seconds(30))
        .standard_output;
  };
  std::string answer = status();
  while (answer == "503" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answer = status();
  }
  // Any status other than 503 will do, such as a demand to log in: the point is that maintenance
  // no longer turns the client away.
  EXPECT_NE(answer, "503") << log();
}

}  // namespace
