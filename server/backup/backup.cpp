/*
 * Writes the server's database objects, config files and Redis keys into one backup record, and
 * restores such a record. Both directions hold the same Redis lock. A backup reads its objects
 * from one database snapshot and streams them to a file, or returns the record in memory. A
 * restore checks the record's meta data, fills a separate database through a backend of its own,
 * puts back Redis keys and config files, and then swaps the tables with the live ones in a single
 * statement. Long lists pass through in batches, so a large file is never held whole.
 */
#include "server/backup/backup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/config/atomic_file.hpp"
#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/console_handler.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_attributes.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text_encoding.hpp"
#include "server/application/app_state.hpp"
#include "server/appstate/app_state_manager.hpp"
#include "server/appstate/operation_owner.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/core/backend.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/framework/rpc_cache.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/migration.hpp"
#include "server/backend/mysql/restore_database.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/backend/mysql/statement.hpp"
#include "server/config/config.hpp"
#include "server/config/constants.hpp"
#include "server/config/version_text.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/lock.hpp"

namespace vozarerid::backup {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& backup_log() { return kelm::logging::get_logger("vozarerid.backup"); }

void show(BackupProgress* progress, std::string_view line) {
  if (progress) progress->print(line);
}

// A task of the progress display, completed when the scope ends.
class Task {
 public:
  // Without a progress display the id is a dummy 0 that is never used, because each other method
  // tests progress_ first. A total of nullopt stands for work whose length is not known
  // beforehand.
  Task(BackupProgress* progress, std::string_view description, std::optional<std::size_t> total)
      : progress_(progress), id_(progress ? progress->add_task(description, total) : 0) {}
  ~Task() { complete(); }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  void advance(std::size_t steps = 1) {
    if (progress_) progress_->advance(id_, steps);
  }
  // May be called early and again by the destructor; done_ makes the second call do nothing.
  void complete() {
    if (progress_ && !done_) progress_->complete(id_);
    done_ = true;
  }

 private:
  BackupProgress* progress_;
  BackupProgress::TaskId id_;
  bool done_ = false;
};

// Encoded objects of a class and their number.
struct EncodedPiece {
  std::size_t count = 0;
  std::string bytes;
};
// 1,048,576 bytes. It is the size at which a piece counts as full, not a cap: the check follows an
// append or precedes the next one, so a piece can exceed it by the last object.
constexpr std::size_t kEncodedPiece = std::size_t{1} << 20;

// Gives the name part of the backend methods of a class: "ProductOnClient" becomes
// "productOnClient", to which callers add "_getObjects" or "_insertObject". The class name must
// not be empty.
std::string method_prefix(std::string_view object_class) {
  std::string prefix(object_class);
  prefix[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(prefix[0])));
  return prefix;
}

bool is_hardware_class(std::string_view name) { return name == "AuditHardware" || name == "AuditHardwareOnHost"; }
bool is_software_class(std::string_view name) { return name == "AuditSoftware" || name == "AuditSoftwareOnClient"; }

// Classes without a plain multi-row insert go through createObjects.
bool has_bulk_insert(std::string_view name) {
  return name != "Config" && name != "ProductProperty" && name != "AuditSoftwareOnClient" &&
         name != "AuditHardwareOnHost" && name != "LicensePool";
}

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "Failed to read " + path.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end sets only eof and fail; bad() singles out a real read error, which would
  // otherwise pass as a shorter file.
  if (in.bad()) throw std::runtime_error("Failed to read " + path.string());
  return text;
}

std::string utc_datetime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Passed both to the dump of a backup and to the deletion that precedes the restore of Redis keys,
// so the two leave out the same keys.
std::vector<std::string> redis_excludes(const redis::RedisAccess& redis) { return {redis.key("locks")}; }

// Stores the time of the last backup under a key that expires by itself. For a max_backup_age of
// 24 hours the lifetime is 24 * 3600 + 12240 = 98640 seconds; for 0 it is still the 3600 seconds
// of the tolerance, so EX gets a positive number.
void set_marker(const BackupServices& services, double timestamp) {
  const std::int64_t max_age = services.config->get_int("max_backup_age");
  const std::int64_t expiry = max_age * 3600 + BACKUP_TIME_TOLERANCE(max_age);
  auto client = services.redis.client();
  client.command("SET", backup_marker_key(services.redis), fmt::format("{:.6f}", timestamp), "EX",
                 std::to_string(expiry));
}

// The maintenance state is noted as this process's before it is stored, so that a later process
// ends it should this one be killed.
void run_maintained(const BackupServices& services, appstate::OperationOwner& owner, bool maintenance,
                    const std::string& message, const std::optional<std::vector<std::string>>& exceptions,
                    BackupProgress* progress, const std::function<void()>& block) {
  // Without maintenance the block runs directly and no app-state manager is needed. A restore
  // always passes true and therefore always needs one.
  if (!maintenance) return block();
  if (services.app_state_manager == nullptr) throw std::logic_error("Maintenance mode needs an app-state manager");
  maintenance_mode(*services.app_state_manager, message, 30.0, exceptions, progress, block,
                   [&owner](const application::AppState& state, const application::AppState& previous) {
                     owner.note_maintenance(state, previous);
                   });
}

// Ends what a killed backup or restore left, then takes the lock as this process's.
struct BackupLock {
  explicit BackupLock(const redis::RedisAccess& redis) : lock(take(redis)), owner(redis, lock) {}

  // A static function, so that the cleanup of orphaned operations runs before the lock member is
  // constructed. Done afterwards, the cleanup would come too late to clear the way for acquiring
  // the lock.
  static redis::RedisLock take(const redis::RedisAccess& redis) {
    appstate::end_orphaned_operations(redis);
    return redis::RedisLock(redis, std::string(kBackupLockName), kBackupLockAcquireTimeout, kBackupLockTimeout);
  }

  // The declaration order matters: owner is constructed from lock, so lock has to come first. On
  // destruction owner goes before the lock it refers to.
  redis::RedisLock lock;
  appstate::OperationOwner owner;
};

}  // namespace

// The order is used for writing a backup and for inserting on restore. Classes that others refer
// to come earlier: Host and Product before ProductOnClient, Group before ObjectToGroup,
// LicensePool before AuditSoftwareToLicensePool. The size is also written as the length of the
// "objects" map, so create_backup has to write one entry for each name here.
const std::vector<std::string> OBJECT_CLASSES = {
    "User",          "Host",           "Config",           "ConfigState",           "Product",
    "ProductProperty", "ProductDependency", "ProductOnDepot", "ProductOnClient",     "ProductPropertyState",
    "Group",         "ObjectToGroup",  "AuditSoftware",    "AuditSoftwareOnClient", "AuditHardware",
    "AuditHardwareOnHost", "LicenseContract", "SoftwareLicense", "LicensePool", "AuditSoftwareToLicensePool",
    "SoftwareLicenseToLicensePool", "LicenseOnClient"};

// A tenth of the maximum age plus one hour, in seconds. For 24 hours that is (2.4 + 1) * 3600 =
// 12240.
std::int64_t BACKUP_TIME_TOLERANCE(std::int64_t max_backup_age_hours) {
  return std::llround((static_cast<double>(max_backup_age_hours) * 0.1 + 1) * 3600);
}

std::string backup_marker_key(const redis::RedisAccess& redis) { return redis.key("stats:backup"); }

// Pairs the stable names used in a backup record with the paths of this server. A backup stores
// contents under the names; a restore calls this again and writes to the paths found here, so
// renaming an entry makes older backups skip that file.
std::vector<std::pair<std::string, std::filesystem::path>> get_config_files(const config::Config& config) {
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  // Keeps names unique: adding a name again replaces its path and leaves its place in the list.
  // The result is searched linearly, which is enough for a list this short.
  auto add = [&files](std::string name, std::filesystem::path path) {
    for (auto& entry : files) {
      if (entry.first == name) {
        entry.second = std::move(path);
        return;
      }
    }
    files.emplace_back(std::move(name), std::move(path));
  };
  const std::filesystem::path backend_dir = config.get_string("backend_config_dir");
  add("vozarerid_conf", kelm::utils::placed_path(config.get_string("config_file")));
  add("kelm_conf", kelm::config::kelm_config().config_file());
  add("ssl_ca_key", config.get_string("ssl_ca_key"));
  add("ssl_ca_cert", config.get_string("ssl_ca_cert"));
  add("ssl_server_key", config.get_string("ssl_server_key"));
  add("ssl_server_cert", config.get_string("ssl_server_cert"));
  add("ssh_commands_custom", kelm::utils::fixed_path(config::SSH_COMMANDS_CUSTOM_FILE));
  add("ssh_commands_default", kelm::utils::fixed_path(config::SSH_COMMANDS_DEFAULT_FILE));
  add("dhcpd_conf", backend_dir / "dhcpd.conf");
  add("hostcontrol_conf", backend_dir / "hostcontrol.conf");
  add("mysql_conf", backend_dir / "mysql.conf");
  add("kelmpxeconfd_conf", backend_dir / "kelmpxeconfd.conf");
  add("acl_conf", config.get_string("acl_file"));
  // With the error code a missing extension directory gives an empty range instead of an
  // exception.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(config.get_string("extension_config_dir"), ignored)) {
    if (entry.is_regular_file(ignored) && entry.path().extension() == ".conf") {
      // The stem drops the suffix, so "foo.conf" is recorded as "extension_conf_foo".
      add("extension_conf_" + entry.path().stem().string(), entry.path());
    }
  }
  // Only the backup command has the option; other callers add nothing.
  const auto additional_files =
      config.has_option("add_config_files") ? config.get_string_list("add_config_files") : std::vector<std::string>{};
  for (const std::string& additional : additional_files) {
    const std::filesystem::path path(additional);
    // A directory contributes its regular files at any depth, a single file just itself. In both
    // cases the name comes from the file name without its directories, so "/srv/x/a.txt" becomes
    // "additional_a.txt".
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) add("additional_" + entry.path().filename().string(), entry.path());
      }
    } else if (std::filesystem::exists(path)) {
      add("additional_" + path.filename().string(), path);
    } else {
      throw kelm::exceptions::ValueError(fmt::format("Additional config file '{}' not found", additional));
    }
  }
  return files;
}

// Runs block with the server in maintenance mode and puts the earlier state back whether block
// returns or throws. before_store, when given, sees the new and the previous state before the new
// one is set.
void maintenance_mode(appstate::AppStateManager& manager, const std::string& message, double wait_accomplished,
                      const std::optional<std::vector<std::string>>& address_exceptions, BackupProgress* progress,
                      const std::function<void()>& block, const MaintenanceNote& before_store) {
  backup_log().notice("Entering maintenance mode");
  std::optional<application::AppState> previous;
  {
    Task task(progress, "Entering maintenance mode", std::nullopt);
    const auto current = manager.app_state();
    // When maintenance is already on, previous stays empty. The block then runs under the existing
    // state, and leave() does not end a maintenance that was not started here.
    if (!current || current->type != application::AppStateType::maintenance) {
      previous = current ? *current : application::AppState::normal();
      List exceptions;
      for (const auto& network : address_exceptions.value_or(std::vector<std::string>{})) exceptions.emplace_back(network);
      application::AppState maintenance =
          application::AppState::maintenance(Value(300), message, Value(std::move(exceptions)));
      // Has to precede set_app_state: a process killed between the two has then left a note
      // without a state, not a state without a note.
      if (before_store) before_store(maintenance, *previous);
      manager.set_app_state(std::move(maintenance), wait_accomplished);
    }
  }
  // Does nothing unless this call entered maintenance. The previous state goes back marked as not
  // accomplished, since it has to be reached anew, and without the wait time that was used on
  // entry.
  auto leave = [&] {
    if (!previous) return;
    backup_log().notice("Reentering {} mode", previous->type_text());
    show(progress, fmt::format("Reentering {} mode", previous->type_text()));
    application::AppState state = *previous;
    state.accomplished = false;
    manager.set_app_state(std::move(state), std::nullopt);
  };
  try {
    block();
  } catch (...) {
    // A failure to leave is only logged here so that the block's own exception, the actual cause,
    // is the one that reaches the caller. After a successful block the same failure does
    // propagate.
    try {
      leave();
    } catch (const std::exception& error) {
      backup_log().error("Failed to leave maintenance mode: {}", error.what());
    }
    throw;
  }
  leave();
}

// Collects the record in the order meta, objects, config_files and, if asked for, redis. With a
// backup file each part goes to the writer as soon as it is read; otherwise it is gathered in the
// record that is returned. The backup marker is set last, so a backup that throws leaves the
// marker of the previous one in place.
Value create_backup(const BackupServices& services, const CreateBackupOptions& options) {
  BackupProgress* progress = options.progress;
  if (services.clear_backup_check_cache) services.clear_backup_check_cache();
  BackupLock lock(services.redis);
  if (services.config->get_server_role() != "configserver") throw std::runtime_error("Not a config server");
  // Taken before any data is read, so the recorded time is never later than the content it
  // describes. The same instant goes into the meta data and the marker.
  const auto now = std::chrono::system_clock::now();
  const double timestamp = std::chrono::duration<double>(now.time_since_epoch()).count();

  backend::Backend& backend = *services.backend;
  const auto context = backend::acl::CallContext::internal();
  const kelm::objects::ObjectList servers =
      backend.registry()
          .call(context, "host_getObjects", {}, Map{{"attributes", List{"id"}}, {"type", "KelmConfigserver"}})
          .objects();
  if (servers.empty()) throw std::runtime_error("No configserver in database");
  Map meta{{"type", "vozarerid_backup"},
           {"version", "1"},
           {"vozarerid_version", config::get_version_string()},
           {"timestamp", timestamp},
           {"datetime", utc_datetime(now)},
           {"node_name", services.config->get_string("node_name")},
           {"fqdn", config::FQDN()},
           {"host_id", kelm::config::kelm_config().get_text("host", "id")},
           {"server_id", servers.front()->get("id")}};
  // With a file the record is written as it is read, class by class; it is built whole only for
  // a caller that wants it back.
  std::optional<BackupFileWriter> file;
  if (options.backup_file) {
    // Named before it exists: a process killed at any point leaves no partial file unnamed.
    lock.owner.note_partial_file(partial_file_path(std::filesystem::absolute(*options.backup_file)));
    file.emplace(*options.backup_file, options.file_encoding, options.file_compression, options.password, progress);
    // The number of entries is declared before they are written, so it must match the keys that
    // follow: meta, objects and config_files are always written, which makes 3, and redis brings
    // it to 4. Adding a top-level key means changing this number.
    file->begin_map(options.redis_data ? 4 : 3);
    file->key("meta");
    file->value(meta);
  }
  // When a file is written, nothing else is added to this record, so the caller gets back a map
  // with "meta" alone.
  Map record{{"meta", std::move(meta)}};

  run_maintained(services, lock.owner, options.maintenance,
                 "Maintenance mode, backup in progress, please try again later",
                 options.maintenance_address_exceptions, progress, [&] {
    backup_log().notice("Backing up objects");
    show(progress, "Backing up database objects");
    Map objects;
    if (file) {
      file->key("objects");
      file->begin_map(OBJECT_CLASSES.size());
    }
    {
      // The reads of this thread join this session: every class, its count and its rows come
      // from one snapshot of the database, as of the start of its transaction.
      auto snapshot = backend.mysql().session();
      snapshot->execute("START TRANSACTION WITH CONSISTENT SNAPSHOT");
      // Counts classes, not objects: it advances once per class, however many rows the class has.
      Task task(progress, "Backing up database objects", OBJECT_CLASSES.size());
      for (const std::string& object_class : OBJECT_CLASSES) {
        backup_log().notice("Fetching objects of type {}", object_class);
        show(progress, fmt::format("Backing up objects of type [bold]{}[/bold]", object_class));
        const std::string method = method_prefix(object_class) + "_getObjects";
        if (file) {
          const bool json = file->json();
          // JSON needs a comma between list items, which goes before every object but the first of
          // a piece; msgpack items simply follow one another.
          const auto encode = [json](const kelm::objects::BaseObject& object, std::string& out, bool first) {
            if (json) {
              if (!first) out.push_back(',');
              object.write_hash_json(out);
            } else {
              object.write_msgpack(out, false);
            }
          };
          const kelm::objects::ObjectValue result = backend.registry().call(context.pulling_results(), method);
          // Three cases follow from this: a source that knows its count is streamed straight to
          // the file, a source without one is buffered first, and a plain object list takes the
          // buffered way too.
          const std::optional<std::size_t> known = result.is_source() ? result.source()->count() : std::nullopt;
          std::size_t count = 0;
          if (known) {
            // Counted in the snapshot the rows come from: the list's head (its length) goes first
            // and the objects stream after it, one buffer's worth at a time.
            file->key(object_class);
            file->begin_list(*known);
            EncodedPiece piece;
            // The buffer is written out only after an object has pushed it to 1 MiB or beyond. The
            // extra eighth, 131072 bytes, takes that last object without a reallocation as long as
            // it is no larger than this.
            piece.bytes.reserve(kEncodedPiece + kEncodedPiece / 8);
            result.source()->for_each([&](const kelm::objects::BaseObject& object) {
              encode(object, piece.bytes, piece.count == 0);
              ++piece.count;
              ++count;
              if (piece.bytes.size() >= kEncodedPiece) {
                // exchange() hands over the number of objects and resets it to 0 in one step, so
                // the next object again counts as the first of its piece. The string is cleared
                // afterwards and used again.
                file->encoded_items(std::exchange(piece.count, 0), piece.bytes);
                piece.bytes.clear();
              }
            });
            // The rest that never reached 1 MiB. For an empty class nothing is written between the
            // list's head and its end.
            if (piece.count > 0) file->encoded_items(piece.count, piece.bytes);
            // The length is already in the file by now and cannot be corrected, so a differing
            // number of objects must abort the backup instead of leaving a list that contradicts
            // its head.
            if (count != *known) {
              throw std::runtime_error(
                  fmt::format("Read {} objects of type {}, counted {}", count, object_class, *known));
            }
            backup_log().info("Read {} objects of type {}", count, object_class);
          } else {
            // Without a count the class's encoding is held until its objects are read, in pieces:
            // one string of a large class would be copied whole each time it grows, into fresh
            // pages that each cost a fault.
            std::vector<EncodedPiece> pieces;
            const auto add = [&](const kelm::objects::BaseObject& object) {
              // Opens a new piece once the last one is full, so existing pieces are not moved into
              // a larger string. With 2.5 MiB of small objects this gives two full pieces and a
              // half-filled third.
              if (pieces.empty() || pieces.back().bytes.size() >= kEncodedPiece) {
                pieces.emplace_back();
                pieces.back().bytes.reserve(kEncodedPiece + kEncodedPiece / 8);
              }
              EncodedPiece& piece = pieces.back();
              encode(object, piece.bytes, piece.count == 0);
              ++piece.count;
              ++count;
            };
            if (result.is_source()) {
              result.source()->for_each(add);
            } else {
              for (const auto& object : result.objects()) add(*object);
            }
            backup_log().info("Read {} objects of type {}", count, object_class);
            file->key(object_class);
            file->begin_list(count);
            for (EncodedPiece& piece : pieces) {
              file->encoded_items(piece.count, piece.bytes);
              // Swapping with an empty string releases the memory at once, where clear() would
              // keep the capacity. The held encoding thus shrinks while it is being written.
              std::string().swap(piece.bytes);
            }
          }
          // Ends the list of this class, begun in either branch above.
          file->end();
        } else {
          // Without a file the objects are turned into field maps and kept, so the caller gets the
          // whole record; memory use grows with the database here.
          const kelm::objects::ObjectList found = backend.registry().call(context, method).objects();
          backup_log().info("Read {} objects of type {}", found.size(), object_class);
          List maps;
          maps.reserve(found.size());
          for (const auto& object : found) maps.emplace_back(object->to_hash());
          objects.append_unique(object_class, Value(std::move(maps)));
        }
        task.advance();
      }
      snapshot.close();
    }
    if (file) {
      file->end();
    } else {
      record.append_unique("objects", Value(std::move(objects)));
    }
    // Stays an empty map when config files are not wanted. It is stored all the same, since the
    // file's map was announced with a "config_files" entry.
    Map entries;
    if (options.config_files) {
      backup_log().notice("Backing up config files");
      const auto files = get_config_files(*services.config);
      show(progress, fmt::format("Backing up {} config files", files.size()));
      Task task(progress, "Backing up config files", files.size());
      for (const auto& [name, path] : files) {
        Value content;
        if (std::filesystem::exists(path)) {
          std::string text = read_text_file(path);
          // The record holds texts: a file that is no UTF-8 cannot go into it.
          if (!kelm::utils::decode_utf8_strict(text)) {
            throw kelm::exceptions::ValueError(fmt::format("Config file '{}' is not valid UTF-8", path.string()));
          }
          content = std::move(text);
        } else {
          backup_log().warning("Config file '{}' not found, skipping in backup", path.string());
        }
        // A missing file keeps its entry with a null content. A restore writes only entries whose
        // content is a string, so it leaves such a file alone instead of emptying it.
        entries.append_unique(name, Map{{"path", path.string()}, {"content", std::move(content)}});
        task.advance();
      }
    }
    if (file) {
      file->key("config_files");
      file->value(Value(std::move(entries)));
    } else {
      record.append_unique("config_files", Value(std::move(entries)));
    }
    if (options.redis_data) {
      backup_log().notice("Backing up redis data");
      show(progress, "Backing up redis data");
      Task task(progress, "Backing up redis data", std::nullopt);
      auto client = services.redis.client();
      const auto excludes = redis_excludes(services.redis);
      List dumped;
      redis::dump(client, services.redis.settings()->prefix, excludes, [&dumped](redis::DumpedKey&& key) {
        // A key without an expiry is recorded with null, which keeps it distinct from any number.
        dumped.emplace_back(Map{{"name", std::move(key.name)},
                                {"value", std::move(key.value)},
                                {"expires", key.expires ? Value(*key.expires) : Value()}});
      });
      Value redis_entry(Map{{"dumped_keys", Value(std::move(dumped))}});
      if (file) {
        file->key("redis");
        file->value(redis_entry);
      } else {
        record.append_unique("redis", std::move(redis_entry));
      }
    }
  });

  if (file) {
    Task task(progress, "Creating backup file", std::nullopt);
    // Closes the outermost map, begun before "meta" was written. By now run_maintained has
    // returned, so the server is out of the maintenance mode entered for this backup while the
    // file is completed.
    file->end();
    backup_log().notice("Writing data to file {}", options.backup_file->string());
    show(progress, "Writing data to file");
    file->commit();
  }
  Value result(std::move(record));
  // Reached only after the file, if any, has been committed, so the marker never reports a backup
  // whose file failed.
  set_marker(services, timestamp);
  return result;
}

namespace {

// The parts of a record that a restore goes through one after the other: the object list of each
// class, and the dumped Redis keys under this name.
constexpr std::string_view kRedisKeys = "redis.dumped_keys";

// The record of a restore: "meta" and "config_files" at hand, the long lists handed out in
// batches, in the order asked for.
class RestoreRecord {
 public:
  // The items are the callee's: a batch read from a file is handed over, not copied.
  using OnBatch = std::function<void(const std::string& part, List&& items)>;
  virtual ~RestoreRecord() = default;
  // Null when missing.
  virtual const Value& meta() const = 0;
  virtual const Value& config_files() const = 0;
  // Items of a part (0 when it is missing or no list).
  virtual std::size_t count(std::string_view part) const = 0;
  // Hands the items of `parts` to `on_batch`, part after part in the order given.
  virtual void read(const std::vector<std::string>& parts, const OnBatch& on_batch) = 0;
};

// A record in memory: each part is one batch.
class RecordInMemory final : public RestoreRecord {
 public:
  // Keeps a reference, not a copy: the value has to outlive this object. In restore_backup it is
  // the caller's argument, which does.
  explicit RecordInMemory(const Value& record) : record_(record) {}

  const Value& meta() const override { return entry(record_, "meta"); }
  const Value& config_files() const override { return entry(record_, "config_files"); }
  std::size_t count(std::string_view part) const override {
    const Value* items = list(part);
    return items ? items->as_list().size() : 0;
  }
  void read(const std::vector<std::string>& parts, const OnBatch& on_batch) override {
    for (const std::string& part : parts) {
      // on_batch takes ownership of its list, so it gets a copy and the record stays intact for
      // later calls of count() and read(). A part that is missing or no list is passed over
      // without a call.
      if (const Value* items = list(part)) on_batch(part, List(items->as_list()));
    }
  }

 private:
  static const Value& entry(const Value& map, std::string_view key) {
    // A static null gives a missing entry something to refer to, so lookups can be nested without
    // checks: an absent "redis" yields null, and "dumped_keys" in that yields null again.
    static const Value null;
    const Value* found = map.is_map() ? map.as_map().find(key) : nullptr;
    return found ? *found : null;
  }

  const Value* list(std::string_view part) const {
    const Value& found = part == kRedisKeys ? entry(entry(record_, "redis"), "dumped_keys")
                                            : entry(entry(record_, "objects"), part);
    return found.is_list() ? &found : nullptr;
  }

  const Value& record_;
};

// A record in a backup file, read as a stream. The file is read through once when this is made:
// the whole file is decoded and, when encrypted, authenticated before a restore changes anything;
// "meta" and "config_files" are kept, of the lists only their length and order. read() reads the
// file again, as often as the order asked for needs.
class RecordInFile final : public RestoreRecord {
 public:
  RecordInFile(std::filesystem::path path, std::string password, BackupProgress* progress)
      : path_(std::move(path)), password_(std::move(password)) {
    const auto task = progress ? progress->add_task("Processing backup file", std::nullopt) : 0;
    BackupFileReader reader(path_, password_, progress);
    try {
      scan(reader);
      reader.finish();
    } catch (...) {
      // Damaged or wrongly decrypted data fails with the decryption error.
      reader.check_authentic();
      throw;
    }
    if (progress) progress->complete(task);
  }

  const Value& meta() const override { return meta_; }
  const Value& config_files() const override { return config_files_; }
  // A part that is not a list in the file was never entered in parts_, so it counts 0 like a
  // missing one.
  std::size_t count(std::string_view part) const override {
    const auto found = parts_.find(std::string(part));
    return found == parts_.end() ? 0 : found->second.count;
  }

  void read(const std::vector<std::string>& parts, const OnBatch& on_batch) override {
    // One read of the file takes the parts that come in the file's order.
    std::size_t next = 0;
    // Suppose the file holds Host, Product, Group and the order asked for is Host, Group, Product.
    // The first pass takes Host and Group; Product lies before Group, which ends the pass, and a
    // second one fetches it. If the orders agree, one pass is enough. Parts the file lacks are
    // stepped over and cost no pass.
    while (next < parts.size()) {
      std::set<std::string> wanted;
      std::size_t last_index = 0;
      for (; next < parts.size(); ++next) {
        const auto found = parts_.find(parts[next]);
        if (found == parts_.end()) continue;
        if (!wanted.empty() && found->second.index < last_index) break;
        last_index = found->second.index;
        wanted.insert(parts[next]);
      }
      if (!wanted.empty()) read_once(wanted, on_batch);
    }
  }

 private:
  // The index is the position of the list among all lists recorded from the file, starting at 0.
  // read() compares indexes to see whether a part can still be reached in the current pass.
  struct Part {
    std::size_t index;
    std::size_t count;
  };

  // Items of a part handed out together: memory holds one batch.
  static constexpr std::size_t kBatchItems = 5000;
  static constexpr std::size_t kBatchBytes = std::size_t{16} << 20;

  [[noreturn]] static void repeated(std::string_view key) {
    throw kelm::exceptions::ValueError(fmt::format("Invalid backup: key '{}' repeated", key));
  }

  // Decodes each item and drops it at once. This costs time but brings a malformed item to light
  // while nothing has been changed yet.
  std::size_t count_list(BackupFileReader& reader) {
    reader.begin_list();
    std::size_t count = 0;
    while (reader.next_item()) {
      (void)reader.value();
      ++count;
    }
    return count;
  }

  void add_part(const std::string& name, std::size_t count) {
    // The index is computed before the insertion, so the first part gets 0, the second 1. A second
    // list under one name is refused, as read() could not tell which of them is meant.
    if (!parts_.emplace(name, Part{parts_.size(), count}).second) repeated(name);
  }

  void scan(BackupFileReader& reader) {
    // A file whose top level is no map leaves meta_ null, which restore_backup then rejects as an
    // invalid backup.
    if (reader.peek() != BackupFileReader::Next::map) {
      (void)reader.value();
      return;
    }
    reader.begin_map();
    std::set<std::string> keys;
    while (const auto key = reader.next_key()) {
      // A repeated key could replace meta data that was already read, so it fails the whole file.
      if (!keys.insert(*key).second) repeated(*key);
      if (*key == "meta") {
        meta_ = reader.value();
      } else if (*key == "config_files") {
        config_files_ = reader.value();
      } else if (*key == "objects" && reader.peek() == BackupFileReader::Next::map) {
        reader.begin_map();
        while (const auto object_class = reader.next_key()) {
          if (reader.peek() == BackupFileReader::Next::list) {
            add_part(*object_class, count_list(reader));
          } else if (!parts_.contains(*object_class)) {
            (void)reader.value();
          } else {
            // The class already has a list recorded, so a further entry under that name is a
            // repetition even though it is no list itself.
            repeated(*object_class);
          }
        }
      } else if (*key == "redis" && reader.peek() == BackupFileReader::Next::map) {
        reader.begin_map();
        while (const auto name = reader.next_key()) {
          if (*name == "dumped_keys" && reader.peek() == BackupFileReader::Next::list) {
            add_part(std::string(kRedisKeys), count_list(reader));
          } else {
            (void)reader.value();
          }
        }
      } else {
        (void)reader.value();
      }
    }
  }

  // The file is read and decoded on a thread of its own while the caller works on the batch before.
  void read_once(const std::set<std::string>& wanted, const OnBatch& on_batch) {
    BatchQueue queue;
    // The queue lives in this frame and the thread uses it by reference, so both ways out of this
    // function join the thread first. Batches still reach on_batch on the caller's thread.
    std::thread reading([&] {
      try {
        walk(wanted, [&queue](const std::string& part, List&& items) { queue.push(part, std::move(items)); });
        queue.close(nullptr);
      } catch (const BatchQueue::Stopped&) {
        queue.close(nullptr);
      } catch (...) {
        // An exception must not leave a thread function, as that would end the process. It is
        // carried through the queue, and pop() throws it on the caller's thread.
        queue.close(std::current_exception());
      }
    });
    try {
      while (auto batch = queue.pop()) on_batch(batch->first, std::move(batch->second));
    } catch (...) {
      // stop() has to come before join(): the reading thread may be waiting in push() on a full
      // queue, and with nobody taking batches it would wait forever. The path also serves a
      // failure of the reading thread itself, where stop() changes nothing.
      queue.stop();
      reading.join();
      throw;
    }
    reading.join();
  }

  // Batches handed from the reading thread to the caller, two at most waiting.
  class BatchQueue {
   public:
    // Thrown into the reading thread when the caller stopped taking batches.
    struct Stopped {};

    void push(const std::string& part, List&& items) {
      std::unique_lock lock(mutex_);
      // Blocks the reader while two batches wait, which bounds memory: two queued, one being read
      // and one with the caller. A stop also ends the wait, and the throw below then unwinds
      // walk().
      changed_.wait(lock, [this] { return stopped_ || batches_.size() < 2; });
      if (stopped_) throw Stopped{};
      batches_.emplace_back(part, std::move(items));
      changed_.notify_all();
    }
    // The end of the batches, with the reading thread's failure or none.
    void close(std::exception_ptr error) {
      std::lock_guard lock(mutex_);
      closed_ = true;
      error_ = std::move(error);
      changed_.notify_all();
    }
    // The next batch; none at the end; the reading thread's failure after the batches before it.
    std::optional<std::pair<std::string, List>> pop() {
      std::unique_lock lock(mutex_);
      // Wakes for a batch or for the end. Batches are looked at first, so those queued before
      // close() are still delivered.
      changed_.wait(lock, [this] { return closed_ || !batches_.empty(); });
      if (!batches_.empty()) {
        auto batch = std::move(batches_.front());
        batches_.pop_front();
        // Room has become free, so a reader waiting in push() can go on.
        changed_.notify_all();
        return batch;
      }
      if (error_) std::rethrow_exception(error_);
      return std::nullopt;
    }
    void stop() {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      changed_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::string, List>> batches_;
    bool closed_ = false;
    bool stopped_ = false;
    std::exception_ptr error_;
  };

  // One pass over the file that emits the wanted lists in batches and skips all else. It follows
  // the same structure as scan(); a list recorded there has to be found here under the same name.
  void walk(const std::set<std::string>& wanted, const std::function<void(const std::string&, List&&)>& emit) {
    BackupFileReader reader(path_, password_);
    const auto take_list = [&](const std::string& part) {
      if (!wanted.contains(part)) return reader.skip();
      reader.begin_list();
      List batch;
      std::size_t start = reader.position();
      while (reader.next_item()) {
        batch.push_back(reader.value());
        // Whichever limit comes first ends a batch. A list of 12000 small items goes out as 5000,
        // 5000 and 2000; a list of large items goes out sooner, once the reader has moved on 16
        // MiB since the batch began. The limit is tested after an item is added, so a single huge
        // item still forms a batch.
        if (batch.size() >= kBatchItems || reader.position() - start >= kBatchBytes) {
          emit(part, std::move(batch));
          // A moved-from list has no guaranteed content, so a fresh one is assigned before it is
          // filled again.
          batch = List();
          start = reader.position();
        }
      }
      if (!batch.empty()) emit(part, std::move(batch));
    };
    // No check for a map is needed: if the file had none at the top, scan() recorded no parts and
    // read() never starts a pass.
    reader.begin_map();
    while (const auto key = reader.next_key()) {
      if (*key == "objects" && reader.peek() == BackupFileReader::Next::map) {
        reader.begin_map();
        while (const auto object_class = reader.next_key()) {
          if (reader.peek() == BackupFileReader::Next::list) {
            take_list(*object_class);
          } else {
            reader.skip();
          }
        }
      } else if (*key == "redis" && reader.peek() == BackupFileReader::Next::map) {
        reader.begin_map();
        while (const auto name = reader.next_key()) {
          if (*name == "dumped_keys" && reader.peek() == BackupFileReader::Next::list) {
            take_list(std::string(kRedisKeys));
          } else {
            reader.skip();
          }
        }
      } else {
        reader.skip();
      }
    }
    // The file was authenticated before; a file changed since fails here.
    reader.finish();
  }

  std::filesystem::path path_;
  std::string password_;
  Value meta_;
  Value config_files_;
  std::map<std::string, Part> parts_;
};

// "<type> <ident>" of an object in its field-map form, for the report of one that was skipped; the
// ident attributes carry no secrets, unlike the whole map.
std::string describe_object(std::string_view object_class, const Value& item) {
  const Map* fields = item.is_map() ? &item.as_map() : nullptr;
  const Value* type = fields ? fields->find("type") : nullptr;
  // The item's own type is preferred because it can be more specific than the class of the list: a
  // "Host" list can hold an object of type "KelmConfigserver".
  const std::string type_name = type && type->is_string() ? type->as_string() : std::string(object_class);
  const kelm::objects::ObjectClass* cls = kelm::objects::find_object_type(type_name);
  std::string ident;
  if (cls && fields) {
    // Joins the identifying values with semicolons, so "a" and "b" give 'a;b'. If none can be
    // found, the report falls back to the type name alone.
    for (const std::string& attribute : kelm::objects::get_ident_attributes(*cls)) {
      if (!ident.empty()) ident += ';';
      const Value* value = fields->find(attribute);
      if (value && !value->is_null()) ident += kelm::types::to_text(*value);
    }
  }
  return ident.empty() ? type_name : fmt::format("{} '{}'", type_name, ident);
}

// The base tables of a database.
std::set<std::string> base_tables(backend::mysql::Session& session, const std::string& database) {
  // The restriction to base tables leaves out views, so that only real tables take part in the
  // swap.
  std::set<std::string> names;
  for (const Map& row : session.query("SELECT `TABLE_NAME` FROM `information_schema`.`TABLES` "
                                      "WHERE `TABLE_SCHEMA` = :database AND `TABLE_TYPE` = 'BASE TABLE'",
                                      {{"database", database}})) {
    names.insert(kelm::types::to_text(row.at("TABLE_NAME")));
  }
  return names;
}

// Moves the restored tables in place of the live ones in one RENAME TABLE, which the server applies
// whole or not at all (foreign keys follow their tables): until it has run the live tables serve
// unchanged, afterwards the restored ones. The live tables end in the restore's database.
void replace_live_tables(const backend::mysql::MySQLSettings& live, const backend::mysql::MySQLSettings& restored) {
  using backend::mysql::quote_identifier;
  backend::mysql::MySQLConnection connection(restored);
  connection.connect(false);
  {
    auto scope = connection.session();
    backend::mysql::Session& session = scope.session();
    const std::set<std::string> new_tables = base_tables(session, restored.database);
    const std::set<std::string> old_tables = base_tables(session, live.database);
    // Without this check an empty restored database would lead to every live table being moved
    // away with nothing put in its place.
    if (new_tables.empty()) throw std::runtime_error("The restored database holds no tables");
    const std::string live_prefix = quote_identifier(live.database) + ".";
    const std::string restored_prefix = quote_identifier(restored.database) + ".";
    // A name no table of ours has: a live table waits there while its successor takes its name.
    const std::string parked = restored_prefix + quote_identifier("restore_parked_table");
    std::string statement;
    const auto rename = [&statement](const std::string& from, const std::string& to) {
      statement += statement.empty() ? "RENAME TABLE " : ", ";
      statement += from + " TO " + to;
    };
    for (const std::string& table : new_tables) {
      const std::string name = quote_identifier(table);
      // A table on both sides needs three renames. For "HOST": live to parked, restored to live,
      // parked to restored. The server works through the list from left to right, so the parked
      // name is free again when the next table needs it.
      if (old_tables.contains(table)) {
        rename(live_prefix + name, parked);
        rename(restored_prefix + name, live_prefix + name);
        rename(parked, restored_prefix + name);
      } else {
        rename(restored_prefix + name, live_prefix + name);
      }
    }
    // A live table the restored schema lacks goes as well: the result is the backup's database.
    for (const std::string& table : old_tables) {
      if (!new_tables.contains(table)) {
        rename(live_prefix + quote_identifier(table), restored_prefix + quote_identifier(table));
      }
    }
    // All renames have to stay in this one statement; split up, a failure halfway would leave the
    // live database with a mixture of old and new tables. It cannot be empty, as there is at least
    // one new table.
    session.execute(statement);
    scope.close();
  }
  connection.disconnect();
}

// Drops the restore's database; a failure to drop is logged (the next restore drops it first).
void drop_restored_database(const backend::mysql::MySQLSettings& restored) noexcept {
  try {
    backend::mysql::MySQLConnection connection(restored);
    connection.connect(false);
    backend::mysql::drop_database(connection);
    connection.disconnect();
  } catch (const std::exception& error) {
    backup_log().error("Failed to drop database '{}': {}", restored.database, error.what());
  }
}

}  // namespace

// Checks the record, then works under maintenance in these steps: prepare a separate database,
// insert the objects, restore Redis keys and config files, rename the server if required, swap the
// tables, and adapt the global configuration to the restored server. The live tables stay
// untouched until the swap, so a failure before it costs only the separate database.
void restore_backup(const BackupServices& services, const std::variant<Value, std::filesystem::path>& data_or_file,
                    const RestoreBackupOptions& options) {
  BackupProgress* progress = options.progress;
  BackupLock lock(services.redis);
  std::unique_ptr<RestoreRecord> record;
  if (const auto* path = std::get_if<std::filesystem::path>(&data_or_file)) {
    record = std::make_unique<RecordInFile>(*path, options.password, progress);
  } else {
    record = std::make_unique<RecordInMemory>(std::get<Value>(data_or_file));
  }

  // A record without "meta" gives a null value and so no map, which ends in the same error as a
  // wrong type.
  const Map* meta = record->meta().is_map() ? &record->meta().as_map() : nullptr;
  const Value* type = meta ? meta->find("type") : nullptr;
  if (!type || !type->is_string() || type->as_string() != "vozarerid_backup") {
    throw kelm::exceptions::ValueError("Invalid backup");
  }
  // The version is compared as text: the string "1" passes, while a number 1 is refused and shown
  // in the message.
  const Value* version = meta->find("version");
  if (!version || !version->is_string() || version->as_string() != "1") {
    throw kelm::exceptions::ValueError(
        fmt::format("Invalid backup version: {}", version ? kelm::types::repr(*version) : "None"));
  }
  const Value* backup_server = meta->find("server_id");
  if (!backup_server || !backup_server->is_string() || backup_server->as_string().empty()) {
    throw kelm::exceptions::ValueError("Server id missing in backup meta data");
  }
  const std::string backup_server_id = backup_server->as_string();
  std::string server_id;
  // Chooses the id the config server has after the restore: "backup" keeps the one in the record,
  // "local" takes host.id of this machine, and anything else is read as a host id itself. If the
  // result differs from the backup's id, the server is renamed further down.
  if (options.server_id == "backup") {
    server_id = backup_server_id;
  } else if (options.server_id == "local") {
    server_id = kelm::config::kelm_config().get_text("host", "id");
  } else {
    server_id = kelm::types::forceHostId(Value(options.server_id));
  }
  // Each audit option covers two classes, the audit objects and their assignment to hosts or
  // clients.
  auto skipped = [&options](std::string_view object_class) {
    return (!options.hw_audit && is_hardware_class(object_class)) ||
           (!options.sw_audit && is_software_class(object_class));
  };

  if (!services.backend_on) throw std::logic_error("A restore needs a backend on the database beside the live one");
  // The settings supplied by the service have precedence over those of the running backend. The
  // restored settings are a copy in which only the database name differs, so both databases are
  // reached on the same server with the same account.
  const backend::mysql::MySQLSettings live =
      services.live_database ? services.live_database() : services.backend->mysql().settings();
  backend::mysql::MySQLSettings restored = live;
  restored.database = backend::mysql::restore_database_name(live.database);
  run_maintained(services, lock.owner, true, "Maintenance mode, restore in progress, please try again later",
                 options.maintenance_address_exceptions, progress, [&] {
    // The objects go into a database of their own; the live one serves on until its tables are
    // replaced in one step at the end.
    std::shared_ptr<backend::Backend> filling;
    try {
      backup_log().notice("Preparing database");
      {
        // The three steps are dropping, creating and updating the database.
        Task task(progress, "Preparing database", 3);
        backend::mysql::MySQLConnection admin(restored);
        admin.connect(false);
        // What a restore that did not finish left.
        show(progress, "Dropping database");
        backup_log().notice("Dropping database '{}'", restored.database);
        backend::mysql::drop_database(admin);
        task.advance();
        show(progress, "Creating database");
        backup_log().notice("Creating database '{}'", restored.database);
        backend::mysql::create_database(admin);
        admin.disconnect();
        task.advance();
        show(progress, "Updating database");
        backup_log().notice("Updating database");
        backend::mysql::MySQLConnection schema(restored);
        schema.connect();
        backend::mysql::update_database(schema, services.hardware_tables ? services.hardware_tables() : Map{}, true);
        schema.disconnect();
        // Opened only after the schema is complete, since this backend works on the tables just
        // created.
        filling = services.backend_on(restored);
        task.advance();
      }
      backend::Backend& backend = *filling;
      backend::mysql::MySQLConnection& mysql = backend.mysql();

      std::size_t total = 0;
      std::vector<std::string> parts;
      for (const std::string& object_class : OBJECT_CLASSES) {
        // Leaves out classes that are not wanted or have no items, so no pass over the file is
        // spent on them and the total matches what will be inserted.
        if (skipped(object_class) || record->count(object_class) == 0) continue;
        total += record->count(object_class);
        parts.push_back(object_class);
      }
      const std::size_t redis_keys = options.redis_data ? record->count(kRedisKeys) : 0;
      // Put last on purpose: the present Redis keys are deleted when the first batch of this part
      // arrives, by which time the database objects have been inserted. With no dumped keys the
      // part is not requested and the present keys remain.
      if (redis_keys > 0) parts.emplace_back(kRedisKeys);
      backup_log().notice("Restoring {} database objects", total);
      std::size_t failed_objects = 0;
      {
        Task task(progress, "Restoring database objects", total);
        // Both results are kept in named variables so that they last to the end of this block,
        // which takes in the inserts as well as the renaming of the server.
        const auto events_off = backend.events_disabled();
        const auto unique_off = mysql.disable_unique_hardware_addresses();
        const auto context = backend::acl::CallContext::internal();
        auto ignore = [&](const std::exception& error) {
          // The progress line is markup, so brackets in the error text are escaped before it is
          // shown; the log takes the text as it is.
          backup_log().error("Ignoring error: {}", error.what());
          show(progress, fmt::format("[red]Ignoring error: {}[/red]", kelm::logging::escape_markup(error.what())));
        };
        // One object that fails is skipped and reported; with ignore_errors the rest goes on.
        // `argument`: the object, or a list of it alone for a method that takes lists.
        auto insert_one = [&](const std::string& object_class, const std::string& method, const Value& item,
                              const Value& argument) {
          try {
            backend.registry().call(context, method, List{argument});
          } catch (const std::exception& error) {
            // Without ignore_errors the first failure ends the restore, and the separate database
            // is dropped. Otherwise the object is counted and described by its ident, and the
            // caller goes on with the next one.
            if (!options.ignore_errors) throw;
            ++failed_objects;
            backup_log().error("Skipping {} object {}", object_class, describe_object(object_class, item));
            ignore(error);
          }
        };
        std::string current;
        // Filled at the first Redis batch. Later it also tells whether Redis data was restored at
        // all, which decides about the downsampling setup.
        std::optional<Task> redis_task;
        auto client = services.redis.client();
        record->read(parts, [&](const std::string& part, List&& items) {
          // A part can arrive in several batches. exchange() returns the previous part name, so
          // this is true only for the first batch: for Host, Host, Product it gives true, false,
          // true.
          const bool first = std::exchange(current, part) != part;
          if (part == kRedisKeys) {
            if (first) {
              backup_log().notice("Restoring redis data");
              show(progress, fmt::format("Restoring {} redis keys", redis_keys));
              redis_task.emplace(progress, "Restoring redis data", std::nullopt);
              // Must run for the first batch only; repeated for the second, it would delete the
              // keys the first one has just restored.
              redis::delete_recursively(client, services.redis.settings()->prefix, true,
                                        redis_excludes(services.redis));
            }
            std::vector<redis::DumpedKey> dumped;
            dumped.reserve(items.size());
            for (const Value& key : items) {
              if (!key.is_map()) throw kelm::exceptions::ValueError("Invalid dumped key in backup");
              dumped.push_back(redis::DumpedKey::from_dict(key.as_map()));
            }
            redis::restore(client, dumped);
            return;
          }
          const std::string& object_class = part;
          if (first) {
            backup_log().notice("Restoring {} objects of type {}", record->count(object_class), object_class);
            show(progress, fmt::format("Restoring {} objects of type [bold]{}[/bold]", record->count(object_class),
                                       object_class));
          }
          const std::string prefix = method_prefix(object_class);
          if (options.batch) {
            // "Product" goes to "product_bulkInsertObjects", while "Config" goes to
            // "config_createObjects". Both take a list of objects, which the fallback below has to
            // respect.
            const std::string method =
                prefix + (has_bulk_insert(object_class) ? "_bulkInsertObjects" : "_createObjects");
            // Read before the items are moved into the call, as the log and the progress still
            // need the number afterwards.
            const std::size_t count = items.size();
            backup_log().info("Batch inserting {} objects", count);
            // The call takes the items; only a batch that may go in again object by object keeps them.
            const List kept = options.ignore_errors ? items : List();
            try {
              backend.registry().call(context, method, List{Value(std::move(items))});
            } catch (const std::exception& error) {
              if (!options.ignore_errors) throw;
              // A batch goes in whole or not at all: one bad object must not cost the others, so the
              // batch goes in again object by object.
              backup_log().warning("Failed to insert a batch of {} objects of type {} ({}), inserting them one by one",
                                   count, object_class, error.what());
              for (const Value& item : kept) insert_one(object_class, method, item, Value(List{item}));
            }
            // Counts the whole batch, including objects the fallback skipped, so the display still
            // reaches its total.
            task.advance(count);
          } else {
            for (const Value& item : items) {
              // Building the text is costly for each object, so the level is tested first. Fields
              // that hold secrets are masked before the object reaches the log.
              if (backup_log().is_enabled_for(kelm::logging::TRACE)) {
                backup_log().trace("Insert {} object: {}", object_class,
                                   kelm::types::repr(kelm::logging::mask_secret_fields(item)));
              }
              insert_one(object_class, prefix + "_insertObject", item, item);
              task.advance();
            }
          }
        });
        if (failed_objects > 0) {
          backup_log().error("{} objects could not be restored and were skipped", failed_objects);
          show(progress, fmt::format("[red]{} objects could not be restored and were skipped[/red]", failed_objects));
        }
        if (redis_task) {
          // Destroying the task completes it on the display before the downsampling setup starts.
          redis_task.reset();
          if (services.setup_metric_downsampling) {
            // The data is back by then: a failure here leaves only the compactions to a later run.
            try {
              services.setup_metric_downsampling();
            } catch (const std::exception& error) {
              backup_log().warning("Failed to setup redis downsampling: {}", error.what());
            }
          }
        }

        const Value& files_value = record->config_files();
        if (options.config_files && files_value.is_map() && !files_value.as_map().empty()) {
          const Map& entries = files_value.as_map();
          backup_log().notice("Restoring config files");
          std::size_t with_content = 0;
          for (const auto& [name, entry] : entries) {
            // Counts the entries that carry text; those stored with null, for files that were
            // missing at backup time, are left out.
            const Value* content = entry.is_map() ? entry.as_map().find("content") : nullptr;
            if (content && content->is_string()) ++with_content;
          }
          show(progress, fmt::format("Restoring {} config files", with_content));
          Task files_task(progress, "Restoring config files", with_content);
          // Goes by the files this server knows, not by the record: the content is matched by name
          // and written to the local path, and the path stored in the backup is not used. An entry
          // whose name is unknown here is not written.
          for (const auto& [name, path] : get_config_files(*services.config)) {
            const Value* entry = entries.find(name);
            const Value* content = entry && entry->is_map() ? entry->as_map().find("content") : nullptr;
            if (content && content->is_string()) {
              backup_log().info("Restoring config file '{}' ({})", name, path.string());
              // Has to be asked before the write, after which the file exists in any case. Rights
              // are set only for a file that was not there.
              const bool created = !std::filesystem::exists(path);
              kelm::config::write_file_atomically(path, content->as_string(), 0600);
              if (created && services.set_rights) services.set_rights(path);
              files_task.advance();
            } else {
              backup_log().info("Skipping config file '{}' ({})", name, path.string());
            }
          }
        }

        // The rename runs in the separate database, so the live one never shows the restored data
        // under the backup's server id.
        if (server_id != backup_server_id) {
          backup_log().notice("Renaming server from '{}' to '{}'", backup_server_id, server_id);
          show(progress, fmt::format("Renaming server from '{}' to '{}'", backup_server_id, server_id));
          Task rename_task(progress, "Renaming server", std::nullopt);
          backend.registry().call(context, "host_renameKelmDepotserver", List{backup_server_id, server_id});
        }
      }

      // Fetched now because the backend on the restored data is about to be released; the host key
      // is needed after the swap. The lookup uses the final server id and therefore has to follow
      // the rename.
      const kelm::objects::ObjectList servers =
          backend.registry()
              .call(backend::acl::CallContext::internal(), "host_getObjects", {},
                    Map{{"id", server_id}, {"type", "KelmConfigserver"}})
              .objects();
      // Its connections end before its tables move.
      filling.reset();
      {
        Task task(progress, "Replacing database", std::nullopt);
        show(progress, "Replacing database");
        backup_log().notice("Replacing the tables of database '{}' with the restored ones", live.database);
        replace_live_tables(live, restored);
      }
      // The live tables it now holds are the ones replaced.
      drop_restored_database(restored);

      // Cached results still describe the replaced tables. Cleared before the swap, the cache
      // could have been filled from them again.
      backend::rpc::RpcCache(services.redis.client()).clear();
      auto& global = kelm::config::kelm_config();
      // The global configuration follows only after the tables are in place, so a restore that
      // fails earlier leaves this server's id and key as they were.
      if (global.get_text("host", "id") != server_id) {
        backup_log().notice("Setting host.id to '{}' in '{}'", server_id, global.config_file().string());
        global.set("host", "id", server_id, true);
      }
      if (!servers.empty()) {
        const Value host_key = servers.front()->get("kelmHostKey");
        // The restored key is made known to the log filter before anything more is logged or the
        // key is stored.
        if (host_key.is_string()) kelm::logging::secret_filter().add_secrets({host_key.as_string()});
        if (host_key.is_string() && global.get_text("host", "key") != host_key.as_string()) {
          backup_log().notice("Updating host.key in '{}'", global.config_file().string());
          global.set("host", "key", host_key, true);
        }
      }
    } catch (...) {
      // The backend's connections end before its database is dropped, as on the successful path.
      // The original exception then goes on, and maintenance_mode puts the previous state back.
      filling.reset();
      drop_restored_database(restored);
      throw;
    }
  });
}

}  // namespace vozarerid::backup
