/*
 * Implements four console commands: create a backup, restore one, show its meta data, and unpack
 * it into a directory tree. Each installs a SIGINT handler that ends the process at once, then
 * settles the password and works on the absolute path of the file. Backup and restore next switch
 * to a handler that only sets a shared flag; ConsoleProgress turns that flag into an exception, so
 * the stack unwinds and destructors run. Restore, and backup when maintenance is wanted, also run
 * an application-state manager on a background thread. The commands return 0 on success and 1 on
 * failure; an interrupt ends them with 2.
 */
#include "server/backup/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/exceptions/errors.hpp"
#include "common/logging/console_handler.hpp"
#include "common/logging/logger.hpp"
#include "common/types/json.hpp"
#include "common/utils/base64.hpp"
#include "common/types/force.hpp"
#include "server/application/app_state.hpp"
#include "server/appstate/app_state_manager.hpp"
#include "server/appstate/operation_owner.hpp"
#include "server/backup/backup.hpp"
#include "server/backup/format/backup_file.hpp"
#include "server/config/config.hpp"
#include "server/redis/lock.hpp"

namespace vozarerid::backup {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
namespace fs = std::filesystem;

kelm::logging::KELMLogger& command_log() { return kelm::logging::get_logger("vozarerid.backup"); }

// The line an interrupted command prints (bold red) before it ends with 2; written by the signal
// handler, so it is prepared before the handler is installed.
char g_interrupted_line[64];
// Number of valid bytes in the buffer, which has no terminating NUL; the handler writes exactly
// this many.
std::size_t g_interrupted_length = 0;

// Runs in signal context, where only async-signal-safe calls are allowed. That is why it uses
// write and _exit on ready-made bytes: formatting, logging or exit could deadlock on a lock or
// heap state held by the interrupted code. No destructors run, so this handler suits only phases
// with nothing to undo.
extern "C" void on_command_interrupt(int) {
  ssize_t ignored = ::write(STDERR_FILENO, g_interrupted_line, g_interrupted_length);
  (void)ignored;
  ::_exit(2);
}

// The message has to be short: 13 bytes of the 64 go to the newlines and colour codes. "Backup
// extract interrupted" has 26 characters and gives 39 bytes. A longer line is cut at 64, which
// would drop the colour reset at its end.
void end_with_2_on_interrupt(std::string_view message) {
  const std::string line = fmt::format("\n\x1b[1;31m{}\x1b[0m\n", message);
  g_interrupted_length = std::min(line.size(), sizeof g_interrupted_line);
  std::copy_n(line.data(), g_interrupted_length, g_interrupted_line);
  ::signal(SIGINT, on_command_interrupt);
}

// Backup and restore stop in order when interrupted: the handler only notes the signal, and the
// next step of the progress display ends the operation with Interrupted, so that maintenance mode
// is left as found, the lock released and no partial file kept.
std::atomic<bool> g_interrupt_requested{false};

// Throwing from a signal handler is not possible, so it stores the flag and lets check_interrupt
// throw from ordinary code.
extern "C" void on_orderly_interrupt(int) { g_interrupt_requested.store(true); }

// Derives from std::runtime_error, so a handler for std::exception also matches it. The commands
// must therefore catch Interrupted first, or an interrupt would be reported as a failure with exit
// code 1.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("Interrupted") {}
};

// From here on there is work to undo: the signal only asks for a stop.
void stop_in_order_on_interrupt() {
  // The flag is cleared before the handler is installed; in the other order a signal arriving in
  // between would be erased.
  g_interrupt_requested.store(false);
  ::signal(SIGINT, on_orderly_interrupt);
}

// The flag stays set after the throw, so every later check throws again until
// stop_in_order_on_interrupt clears it. Cleanup code that runs after an interrupt must not depend
// on calls that check it.
void check_interrupt() {
  if (g_interrupt_requested.load()) throw Interrupted();
}

// The console as a progress display for the backup operations.
class ConsoleProgress : public BackupProgress {
 public:
  explicit ConsoleProgress(kelm::logging::Console& console) : console_(console) {}
  // Removes the tasks still on display, also while an exception unwinds the stack. It goes through
  // complete, which does not check for an interrupt: a throw from a destructor would terminate the
  // process.
  ~ConsoleProgress() override {
    for (std::size_t i = 0; i < tasks_.size(); ++i) complete(i);
  }
  // The returned id is an index into tasks_, not the console's own number. The interrupt check
  // comes first, so an interrupted call adds no task.
  TaskId add_task(std::string_view description, std::optional<std::size_t> total) override {
    check_interrupt();
    // An absent total is passed on as nullopt, not as 0, so an unknown amount stays distinct from
    // an empty one.
    tasks_.push_back(console_.add_task(std::string(description),
                                       total ? std::optional<double>(static_cast<double>(*total)) : std::nullopt));
    return tasks_.size() - 1;
  }
  void advance(TaskId task, std::size_t steps) override {
    check_interrupt();
    console_.advance(tasks_.at(task), static_cast<double>(steps));
  }
  void complete(TaskId task) override {
    // Makes a second call harmless, which the destructor relies on when it completes every index
    // again. An id that was never handed out makes at() throw std::out_of_range.
    if (tasks_.at(task) < 0) return;
    console_.remove_task(tasks_[task]);
    // The slot is marked with -1 instead of being erased, because erasing would shift the ids of
    // the tasks added later.
    tasks_[task] = -1;
  }
  void print(std::string_view line) override {
    check_interrupt();
    console_.print(line);
  }

 private:
  kelm::logging::Console& console_;
  // Console task numbers by TaskId; -1 stands for a task already removed.
  std::vector<int> tasks_;
};

// The application-state manager of this process in manager mode, on an event loop of its own in a
// background thread, for the length of a backup or restore.
class StateManagerTask {
 public:
  // The manager gets a message handler that does nothing. The constructor returns once the initial
  // state has been read or after 5 seconds, whichever comes first.
  explicit StateManagerTask(const redis::RedisAccess& redis, const std::string& node_name)
      : manager_(redis, node_name, [](kelm::messagebus::Message) -> boost::asio::awaitable<void> { co_return; }) {
    // Both objects are shared with the callback because it may run after this constructor has
    // timed out and returned; references to locals would dangle then.
    auto initialized = std::make_shared<std::promise<void>>();
    // A promise accepts a value only once and throws on the second attempt, so call_once lets the
    // callback be invoked repeatedly.
    auto once = std::make_shared<std::once_flag>();
    boost::asio::co_spawn(loop_,
                          manager_.app_state_manager_task(
                              true, {application::AppState::maintenance(), application::AppState::normal()},
                              [initialized, once] { std::call_once(*once, [&] { initialized->set_value(); }); }),
                          boost::asio::detached);
    // The coroutine is spawned before the thread starts, since run() returns immediately on a loop
    // that has no work.
    thread_ = std::thread([this] { loop_.run(); });
    // A timeout is only logged and the operation goes on, so users of manager() cannot assume that
    // the state has been read.
    if (initialized->get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      command_log().warning("The application state was not read from Redis within 5 seconds");
    }
  }
  // The order matters: the manager is told to stop while its loop still runs, then stop() makes
  // run() return, then the thread is joined. Destroying a thread that is still joinable would
  // terminate the process.
  ~StateManagerTask() {
    manager_.stop_app_state_manager_task(true);
    loop_.stop();
    thread_.join();
  }
  StateManagerTask(const StateManagerTask&) = delete;
  StateManagerTask& operator=(const StateManagerTask&) = delete;
  appstate::AppStateManager& manager() { return manager_; }

 private:
  // Declared before loop_ so that it is destroyed after it: destroying the loop can still destroy
  // suspended coroutine frames that refer to the manager.
  appstate::AppStateManager manager_;
  boost::asio::io_context loop_;
  std::thread thread_;
};

std::string bool_text(bool value) { return value ? "True" : "False"; }

// The console as a progress display for the reading commands, which end at once when interrupted.
class ReadProgress : public BackupProgress {
 public:
  // Unlike ConsoleProgress, this display does not look at the interrupt flag: its command keeps
  // the handler that calls _exit, so there is no orderly stop to trigger.
  explicit ReadProgress(kelm::logging::Console& console) : console_(console) {}
  ~ReadProgress() override {
    for (std::size_t i = 0; i < tasks_.size(); ++i) complete(i);
  }
  TaskId add_task(std::string_view description, std::optional<std::size_t> total) override {
    tasks_.push_back(console_.add_task(std::string(description),
                                       total ? std::optional<double>(static_cast<double>(*total)) : std::nullopt));
    return tasks_.size() - 1;
  }
  void advance(TaskId task, std::size_t steps) override { console_.advance(tasks_.at(task), static_cast<double>(steps)); }
  // Keeps the same -1 marking as ConsoleProgress, so ids stay valid and the destructor may
  // complete a task again.
  void complete(TaskId task) override {
    if (tasks_.at(task) < 0) return;
    console_.remove_task(tasks_[task]);
    tasks_[task] = -1;
  }
  void print(std::string_view line) override { console_.print(line); }

 private:
  kelm::logging::Console& console_;
  std::vector<int> tasks_;
};

// The password of the option: absent (false), a text, or asked for (given without value).
std::string settle_password(const config::Config& config, kelm::logging::Console& console, bool has_quiet) {
  const Value password = config.get("password");
  if (password.is_string()) return password.as_string();
  if (!password.is_null()) return {};
  if (has_quiet && console.quiet()) {
    throw kelm::exceptions::ValueError("Interactive password prompt not available in quiet mode");
  }
  // Without a terminal nobody could answer the prompt, so a script or pipe gets an error instead
  // of waiting for input.
  if (!console.is_terminal()) throw kelm::exceptions::ValueError("Interactive password prompt only available with tty");
  return console.prompt("Please enter password", {}, true);
}

// Normalising is purely textual: "/a/b/../c" becomes "/a/c" without looking at the disk, even if
// "/a/b" is a symbolic link.
fs::path absolute_path(const std::string& path) { return fs::absolute(fs::path(path)).lexically_normal(); }

// Text from outside, such as paths and names, goes through here before it is put into a console
// line; otherwise square brackets in it could be taken for style tags.
std::string markup(std::string_view text) { return kelm::logging::escape_markup(text); }

// JSON with an indentation of 2 spaces and every character outside ASCII as a \u escape.
void write_pretty_json(const Value& value, std::string& out, int depth) {
  const auto newline = [&out](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (value.kind()) {
    case kelm::types::Kind::String:
      kelm::types::write_json_string_ascii(value.as_string(), out);
      return;
    case kelm::types::Kind::Bytes:
      // JSON has no binary type, so bytes are written as a base64 string and can no longer be told
      // apart from text in the output.
      kelm::types::write_json_string_ascii(kelm::utils::base64_encode(value.as_bytes().data), out);
      return;
    case kelm::types::Kind::List: {
      // Empty containers are closed on the same line; the general path would put a line break
      // between the brackets.
      if (value.as_list().empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.as_list()) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_pretty_json(item, out, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case kelm::types::Kind::Map: {
      if (value.as_map().empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.as_map()) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        kelm::types::write_json_string_ascii(key, out);
        out += ": ";
        write_pretty_json(item, out, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    default:
      kelm::types::json_encode(value, out);
  }
}

// A new file of the extract tree, readable by the owner alone.
void write_private_file(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Failed to create " + path.string());
  // write may take fewer bytes than offered, so the rest is offered again: if 4096 of 10000 bytes
  // are taken, the next call gets 5904. EINTR means that nothing was written, so the call is
  // repeated unchanged.
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      // errno is saved first because close may overwrite it before the exception is built.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "Failed to write " + path.string());
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only on close, so its result counts as a write error
  // too.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "Failed to write " + path.string());
}

void write_json_file(const fs::path& path, const Value& value) {
  std::string text;
  write_pretty_json(value, text, 0);
  write_private_file(path, text);
}

// Directories of the extract tree, open to the owner alone.
void create_private_directories(const fs::path& path) {
  if (fs::is_directory(path)) return;
  create_private_directories(path.parent_path());
  // EEXIST is accepted because the directory may have appeared since the check. It also occurs
  // with a trailing slash: for "/x/foo/" the parent is "/x/foo", which the recursion has just
  // created.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "Failed to create " + path.string());
  }
}

// Also serves as the check that the data is a backup at all: it throws unless record is a map
// whose "meta" map has the expected "type". The result refers into record, which must outlive it.
const Map& meta_of(const Value& record) {
  const Value* meta = record.is_map() ? record.as_map().find("meta") : nullptr;
  const Value* type = meta && meta->is_map() ? meta->as_map().find("type") : nullptr;
  if (!type || !type->is_string() || type->as_string() != "vozarerid_backup") {
    throw kelm::exceptions::ValueError("Not an kelmconfd backup");
  }
  return meta->as_map();
}

// Requires record to be a map, which holds once meta_of has accepted it. A missing entry, or one
// of another kind, is treated as an empty map.
const Map& map_entry(const Value& record, std::string_view key) {
  // Static, so the returned reference stays valid after the call.
  static const Map empty;
  const Value* value = record.as_map().find(key);
  return value && value->is_map() ? value->as_map() : empty;
}

// The place of a stored configuration-file path below the tree's "config_files": its leading "/"
// removed; a ".." component, which would lead outside, is refused.
fs::path config_file_target(const std::string& stored) {
  // Joining a directory with an absolute path by "/" discards the directory, so the root has to
  // go: "/etc/app/x.conf" becomes "etc/app/x.conf" and lands below the tree.
  const fs::path relative = fs::path(stored).relative_path();
  for (const auto& part : relative) {
    if (part == "..") throw kelm::exceptions::ValueError(fmt::format("Invalid config file path '{}'", stored));
  }
  // A path that is empty or consists only of "/" leaves nothing to name a file with.
  if (relative.empty()) throw kelm::exceptions::ValueError(fmt::format("Invalid config file path '{}'", stored));
  return relative;
}

// A class name becomes a file name: no separators, no "..", not empty.
void check_class_name(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw kelm::exceptions::ValueError(fmt::format("Invalid object class name '{}'", name));
  }
}

// path is empty when the failure came before the file name was settled, and is then left out of
// the text. The preposition carries its own leading space: the default gives "Failed to restore
// backup from '/x': ...", an empty one "Failed to create backup file '/x': ...".
void print_failure(kelm::logging::Console& console, std::string_view what, const std::optional<fs::path>& path,
                   const std::exception& error, std::string_view preposition = " from") {
  // Quiet mode is lifted so that the reason for a failure is shown even when normal output is
  // suppressed.
  console.set_quiet(false);
  const std::string text = fmt::format("{}{}: {}", what,
                                       path ? fmt::format("{} '{}'", preposition, path->string()) : "", error.what());
  command_log().error("{}", text);
  console.print("[bold][red]" + markup(text) + "[/red][/bold]");
}

// The text goes into the markup unescaped, so callers must pass fixed wording without square
// brackets.
void print_interrupted(kelm::logging::Console& console, std::string_view text) {
  console.set_quiet(false);
  command_log().error("{}", text);
  console.print(fmt::format("[bold][red]{}[/red][/bold]", text));
}

// The suffix matters beyond display: backup_main derives encoding and compression from the final
// file name. The stamp is local time with a resolution of one second.
std::string default_backup_name(bool encrypted) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("vozarerid-backup-{}.msgpack.lz4{}", stamp, encrypted ? ".aes" : "");
}

}  // namespace

int backup_main(config::Config& config, const redis::RedisAccess& redis, const CommandServices& services) {
  end_with_2_on_interrupt("Backup interrupted");
  kelm::logging::Console console;
  console.set_quiet(config.get_bool("quiet"));
  // Declared outside the try block so that the catch clause can still name the file.
  std::optional<fs::path> file;
  try {
    if (config.get_bool("delete_locks")) redis::delete_locks(redis);
    const std::string password = settle_password(config, console, true);
    // Comes after the password prompt on purpose: while the prompt waits, no progress call would
    // notice the flag, so until here an interrupt has to end the process directly.
    stop_in_order_on_interrupt();
    ConsoleProgress progress(console);
    const auto target = config.get_optional_string("backup_target");
    file = absolute_path(target && !target->empty() ? *target : default_backup_name(!password.empty()));
    // A directory as target receives a file with the default name. This comes before the checks
    // for an existing file and for the format, as both need the final path.
    if (fs::is_directory(*file)) *file /= default_backup_name(!password.empty());
    if (fs::exists(*file) && !config.get_bool("overwrite")) {
      throw kelm::exceptions::ValueError(
          fmt::format("Backup file '{}' already exists, use --overwrite to replace.", file->string()));
    }
    const BackupFileFormat format = backup_file_format(file->filename().string());
    const bool config_files = !config.get_bool("no_config_files");
    const bool redis_data = !config.get_bool("no_redis_data");
    const bool maintenance = !config.get_bool("no_maintenance");
    console.print(fmt::format("Creating backup [bold]{}[/bold]", markup(file->filename().string())));
    console.print(fmt::format(
        "Using arguments: config_files={}, redis_data={}, maintenance={}, encoding={}, compression={}, encrypt={}",
        bool_text(config_files), bool_text(redis_data), bool_text(maintenance), format.encoding,
        format.compression.value_or("none"), bool_text(!password.empty())));
    // Before this process learns the application state: a killed run may have left maintenance.
    appstate::end_orphaned_operations(redis);
    std::optional<StateManagerTask> state;
    // Without maintenance there is no manager, and create_backup receives a null pointer for it.
    if (maintenance) state.emplace(redis, config.get_string("node_name"));
    const auto backend = services.backend();
    BackupServices backup_services{.config = &config,
                                   .backend = backend.get(),
                                   .redis = redis,
                                   .app_state_manager = state ? &state->manager() : nullptr};
    create_backup(backup_services, {.backup_file = *file,
                                    .config_files = config_files,
                                    .redis_data = redis_data,
                                    .file_encoding = format.encoding,
                                    .file_compression = format.compression,
                                    .password = password,
                                    .maintenance = maintenance,
                                    .progress = &progress});
    // Stops the manager and joins its thread before success is reported. On an exception the
    // unwinding does the same, before the catch clause prints.
    state.reset();
    // Printed through the console, not through progress, so an interrupt arriving after the backup
    // is complete does not turn it into an interrupted one.
    console.print(fmt::format("Backup file '{}' successfully created.", markup(file->string())));
    return 0;
  } catch (const Interrupted&) {
    print_interrupted(console, "Backup interrupted");
    return 2;
  } catch (const std::exception& error) {
    print_failure(console, "Failed to create backup file", file, error, "");
    return 1;
  }
}

int restore_main(config::Config& config, const redis::RedisAccess& redis, const CommandServices& services) {
  end_with_2_on_interrupt("Restore interrupted");
  kelm::logging::Console console;
  console.set_quiet(config.get_bool("quiet"));
  std::optional<fs::path> file;
  try {
    if (config.get_bool("delete_locks")) redis::delete_locks(redis);
    const std::string password = settle_password(config, console, true);
    stop_in_order_on_interrupt();
    ConsoleProgress progress(console);
    file = absolute_path(config.get_string("backup_file"));
    if (!fs::exists(*file)) throw kelm::exceptions::ValueError(fmt::format("Backup file '{}' not found", file->string()));
    std::string server_id = config.get_string("server_id");
    // "backup" and "local" are keywords that are passed on unchanged; anything else goes through
    // forceHostId. This happens before the manager starts or the database is touched.
    if (server_id != "backup" && server_id != "local") server_id = kelm::types::forceHostId(Value(server_id));
    RestoreBackupOptions options{.config_files = config.get_bool("config_files"),
                                 .redis_data = config.get_bool("redis_data"),
                                 .hw_audit = !config.get_bool("no_hw_audit"),
                                 .sw_audit = !config.get_bool("no_sw_audit"),
                                 .server_id = server_id,
                                 .password = password,
                                 .batch = !config.get_bool("ignore_errors"),
                                 .ignore_errors = config.get_bool("ignore_errors"),
                                 .progress = &progress};
    console.print(fmt::format("Restoring from [bold]{}[/bold]", markup(file->filename().string())));
    console.print(fmt::format(
        "Using arguments: server_id={}, decrypt={}, config_files={}, redis_data={}, hw_audit={}, sw_audit={}, "
        "ignore_errors={}",
        server_id, bool_text(!password.empty()), bool_text(options.config_files), bool_text(options.redis_data),
        bool_text(options.hw_audit), bool_text(options.sw_audit), bool_text(options.ignore_errors)));
    appstate::end_orphaned_operations(redis);
    // Unlike in backup, the manager is not optional here. It is declared after progress, so it is
    // destroyed first.
    StateManagerTask state(redis, config.get_string("node_name"));
    // The hook is optional; when set, it runs before restore_backup and with the state manager
    // already running.
    if (services.prepare_database) services.prepare_database();
    BackupServices backup_services{.config = &config,
                                   .live_database = services.live_database,
                                   .backend_on = services.backend_on,
                                   .redis = redis,
                                   .app_state_manager = &state.manager(),
                                   .setup_metric_downsampling = services.setup_metric_downsampling,
                                   .hardware_tables = services.hardware_tables,
                                   .set_rights = services.set_rights};
    restore_backup(backup_services, *file, options);
    console.print(fmt::format("Backup file '{}' successfully restored.", markup(file->string())));
    return 0;
  } catch (const Interrupted&) {
    print_interrupted(console, "Restore interrupted");
    return 2;
  } catch (const std::exception& error) {
    print_failure(console, "Failed to restore backup", file, error);
    return 1;
  }
}

int backup_info_main(const config::Config& config) {
  end_with_2_on_interrupt("Backup info interrupted");
  kelm::logging::Console console;
  std::optional<fs::path> file;
  try {
    // This command does not read the quiet option, hence has_quiet is false.
    const std::string password = settle_password(config, console, false);
    file = absolute_path(config.get_string("backup_file"));
    if (!fs::exists(*file)) throw kelm::exceptions::ValueError(fmt::format("Backup file '{}' not found", file->string()));
    const Value record = read_backup_file_data(*file, nullptr, password);
    for (const auto& [field, value] : meta_of(record)) {
      if (field == "type") continue;
      console.print(fmt::format("[bold]{}[/bold]: {}", markup(field),
                                markup(value.is_string() ? value.as_string() : kelm::types::json_encode(value))));
    }
    return 0;
  } catch (const std::exception& error) {
    print_failure(console, "Failed to get backup info", file, error);
    return 1;
  }
}

int backup_extract_main(const config::Config& config) {
  end_with_2_on_interrupt("Backup extract interrupted");
  kelm::logging::Console console;
  console.set_quiet(config.get_bool("quiet"));
  std::optional<fs::path> file;
  try {
    const std::string password = settle_password(config, console, true);
    file = absolute_path(config.get_string("backup_file"));
    ReadProgress progress(console);
    if (!fs::exists(*file)) throw kelm::exceptions::ValueError(fmt::format("Backup file '{}' not found", file->string()));
    const fs::path dir = absolute_path(config.get_string("extract_dir"));
    if (fs::exists(dir)) {
      if (!config.get_bool("overwrite")) {
        throw kelm::exceptions::ValueError(
            fmt::format("Extract directory '{}' already exists, use --overwrite to replace.", dir.string()));
      }
      // The old tree is removed as a whole, so files of an earlier extract cannot mix with the new
      // ones.
      fs::remove_all(dir);
    }
    console.print(fmt::format("Extracting backup [bold]{}[/bold] to [bold]{}[/bold]", markup(file->filename().string()),
                              markup(dir.string())));
    const Value record = read_backup_file_data(*file, &progress, password);
    // Must precede the map_entry calls, which rely on record being a map. These references point
    // into record, which lives until the end of the block.
    const Map& meta = meta_of(record);
    const Map& objects = map_entry(record, "objects");
    const Map& config_files = map_entry(record, "config_files");
    // Every name that becomes a path is checked before anything is written.
    for (const auto& [name, list] : objects) check_class_name(name);
    // Holds the stored path and its checked relative path, in the iteration order of config_files.
    // The writing loop below pairs them by index, so both loops must walk the same unchanged map.
    std::vector<std::pair<std::string, fs::path>> file_targets;
    for (const auto& [name, entry] : config_files) {
      const Value* path = entry.is_map() ? entry.as_map().find("path") : nullptr;
      if (!path || !path->is_string()) throw kelm::exceptions::ValueError(fmt::format("Invalid config file entry '{}'", name));
      file_targets.emplace_back(path->as_string(), config_file_target(path->as_string()));
    }
    create_private_directories(dir);

    {
      const auto task = progress.add_task("Extracting meta data", 1);
      write_json_file(dir / "meta.json", Value(meta));
      console.print(fmt::format("Extracted meta data to {}", markup((dir / "meta.json").string())));
      progress.advance(task, 1);
    }
    {
      const auto task = progress.add_task("Extracting database objects", objects.size());
      create_private_directories(dir / "objects");
      for (const auto& [name, list] : objects) {
        const fs::path target = dir / "objects" / (name + ".json");
        write_json_file(target, list);
        // An entry that is not a list is still written as it is, but is reported with a count of
        // 0.
        console.print(fmt::format("Extracted {} {} objects to {}", list.is_list() ? list.as_list().size() : 0,
                                  markup(name), markup(target.string())));
        progress.advance(task, 1);
      }
    }
    {
      const auto task = progress.add_task("Extracting config files", config_files.size());
      if (!config_files.empty()) create_private_directories(dir / "config_files");
      std::size_t index = 0;
      for (const auto& [name, entry] : config_files) {
        const auto& [stored, relative] = file_targets[index++];
        const fs::path target = dir / "config_files" / relative;
        create_private_directories(target.parent_path());
        // as_map() needs no check here, since the first pass refused entries that are not maps.
        // Missing or non-text content produces an empty file.
        const Value* content = entry.as_map().find("content");
        write_private_file(target, content && content->is_string() ? std::string_view(content->as_string()) : "");
        console.print(fmt::format("Extracted config file {} to {}", markup(stored), markup(target.string())));
        progress.advance(task, 1);
      }
    }
    const Value* redis = record.as_map().find("redis");
    const Value* keys = redis && redis->is_map() ? redis->as_map().find("dumped_keys") : nullptr;
    // A backup without a list of Redis keys gets no "redis" directory, and that is not an error.
    if (keys && keys->is_list()) {
      const auto task = progress.add_task("Extracting Redis data", keys->as_list().size());
      create_private_directories(dir / "redis");
      // The values are copied unchanged; the conversion to base64 happens in write_pretty_json
      // when the file is written.
      List dumped;
      for (const Value& key : keys->as_list()) {
        // Bytes become base64 text; a text value (read from a JSON file) already is.
        dumped.push_back(key);
        progress.advance(task, 1);
      }
      write_json_file(dir / "redis" / "dumped_keys.json", Value(std::move(dumped)));
      console.print(fmt::format("Extracted Redis data to {}", markup((dir / "redis" / "dumped_keys.json").string())));
    }
    console.print(fmt::format("Backup contents successfully extracted to '{}'", markup(dir.string())));
    return 0;
  } catch (const std::exception& error) {
    print_failure(console, "Failed to extract backup", file, error);
    return 1;
  }
}

}  // namespace vozarerid::backup
