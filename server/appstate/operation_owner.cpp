#include "server/appstate/operation_owner.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits.h>
#include <string_view>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/system/paths.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/types/value.hpp"
#include "common/utils/msgpack.hpp"
#include "server/appstate/app_state_manager.hpp"
#include "server/redis/client.hpp"
#include "server/redis/lock.hpp"

namespace vozarerid::appstate {

using application::AppState;
using kelm::types::Map;
using kelm::types::Value;

namespace {

kelm::logging::KELMLogger& owner_log() { return kelm::logging::get_logger("vozarerid.application"); }

// Deletes the lock key only while it holds the identifier: a lock taken since stays.
constexpr std::string_view kReleaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";
// Deletes an owner record only while it holds the value read: of two processes ending the same
// record (the manager's pass, a starting backup) one does, and a record written since stays.
constexpr std::string_view kClaimScript =
    "if redis.call('HGET', KEYS[1], ARGV[1]) == ARGV[2] then return redis.call('HDEL', KEYS[1], ARGV[1]) end "
    "return 0";

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

struct ProcessStat {
  char state = 0;
  std::uint64_t start_time = 0;
};

// State and start time of "/proc/<pid>/stat"; none when it cannot be read. The name in parentheses
// may hold spaces and parentheses itself, so the fields are counted from its last ")".
std::optional<ProcessStat> read_stat(pid_t pid) {
  std::ifstream in(kelm::utils::fixed_path(fmt::format("{}/{}/stat", kelm::system::paths::kProc, pid)));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return std::nullopt;
  ProcessStat stat{.state = line[paren + 2]};
  // After ")": state is field 3, start time field 22.
  std::string_view rest = std::string_view(line).substr(paren + 2);
  for (int field = 3; field < 22; ++field) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return stat;
    rest.remove_prefix(space + 1);
  }
  const auto end = rest.find(' ');
  const std::string_view text = rest.substr(0, end);
  std::from_chars(text.data(), text.data() + text.size(), stat.start_time);
  return stat;
}

std::optional<AppState> decoded_state(const Value& value) {
  if (!value.is_map()) return std::nullopt;
  return AppState::from_dict(value.as_map());
}

bool same_state(AppState a, AppState b) {
  a.accomplished = b.accomplished = false;
  return a == b;
}

// Sets `previous` again when the stored state is still `maintenance`, under the state's lock.
void leave_orphaned_maintenance(const redis::RedisAccess& redis, const AppState& maintenance, AppState previous,
                                pid_t pid) {
  redis::RedisLock lock(redis, std::string(application::kAppStateLockName), application::kAppStateLockAcquireTimeout,
                        application::kAppStateLockTimeout);
  const redis::Reply stored = redis.client().command("GET", app_state_key(redis));
  if (!stored.is_string()) {
    owner_log().info("No app state stored: nothing to end of process {}", pid);
    return;
  }
  std::optional<AppState> current;
  try {
    current = decoded_state(kelm::utils::msgpack_decode(stored.str));
  } catch (const std::exception& error) {
    owner_log().warning("Failed to read the stored app state: {}", error.what());
    return;
  }
  if (!current || !same_state(*current, maintenance)) {
    owner_log().info("The stored app state is no longer the maintenance mode of process {}: left as it is", pid);
    return;
  }
  previous.accomplished = false;
  owner_log().notice("Leaving the maintenance mode of process {}, which is gone: reentering {} mode", pid,
                     previous.type_text());
  store_app_state_in_redis(redis, previous);
}

// Removes the partial file of a process that is gone; false when it is still there. Only a file
// named as partial files are (".<name>.partial") is removed, never what a link points to. The
// first failure is a warning, repeated ones (each maintenance pass tries again) are debug lines.
bool remove_partial_file(const std::filesystem::path& path, pid_t pid, bool first_try) {
  const std::string name = path.filename().string();
  if (!path.is_absolute() || !name.starts_with('.') || !name.ends_with(".partial")) {
    owner_log().warning("Not removing {} of process {}: no partial file", kelm::types::repr(path.string()), pid);
    return true;
  }
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return true;
  if (std::filesystem::remove(path, error) || !error) {
    owner_log().notice("Removed the partial file {} of process {}, which is gone", path.string(), pid);
    return true;
  }
  owner_log().log(first_try ? kelm::logging::WARNING : kelm::logging::DEBUG,
                  "Failed to remove the partial file {} of process {}, which is gone: {}", path.string(), pid,
                  error.message());
  return false;
}

}  // namespace

std::string operation_owners_key(const redis::RedisAccess& redis) { return redis.key("state:operation_owners"); }

ProcessIdentity ProcessIdentity::current() {
  ProcessIdentity identity{.host = host_name(), .pid = ::getpid()};
  if (const auto stat = read_stat(identity.pid)) identity.start_time = stat->start_time;
  return identity;
}

bool ProcessIdentity::running() const {
  if (host != host_name()) return true;
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // Where "/proc" can be read it also tells a zombie and a new process under the same pid.
  const auto stat = read_stat(pid);
  if (!stat) return true;
  if (stat->state == 'Z' || stat->state == 'X') return false;
  return start_time == 0 || stat->start_time == 0 || stat->start_time == start_time;
}

OperationOwner::OperationOwner(redis::RedisAccess redis, const redis::RedisLock& lock, ProcessIdentity process)
    : redis_(std::move(redis)),
      lock_name_(lock.name()),
      lock_identifier_(lock.identifier()),
      process_(std::move(process)) {
  write();
}

OperationOwner::~OperationOwner() {
  try {
    redis_.client().command("HDEL", operation_owners_key(redis_), lock_name_);
  } catch (const std::exception& error) {
    owner_log().error("Failed to remove the owner of the {} lock: {}", lock_name_, error.what());
  }
}

void OperationOwner::note_maintenance(const AppState& maintenance, const AppState& previous) {
  maintenance_ = maintenance;
  previous_ = previous;
  write();
}

void OperationOwner::note_partial_file(const std::filesystem::path& partial) {
  partial_ = partial;
  write();
}

void OperationOwner::write() const {
  Map record{{"host", process_.host},
             {"pid", static_cast<std::int64_t>(process_.pid)},
             {"start_time", process_.start_time},
             {"lock", lock_identifier_}};
  if (maintenance_ && previous_) {
    record.insert_or_assign("maintenance", Value(maintenance_->to_dict()));
    record.insert_or_assign("previous", Value(previous_->to_dict()));
  }
  if (partial_) record.insert_or_assign("partial", partial_->string());
  redis_.client().command("HSET", operation_owners_key(redis_), lock_name_, kelm::utils::msgpack_encode(Value(record)));
}

std::size_t end_orphaned_operations(const redis::RedisAccess& redis) {
  const std::string key = operation_owners_key(redis);
  const redis::Reply all = redis.client().command("HGETALL", key);
  std::size_t ended = 0;
  for (std::size_t i = 0; i + 1 < all.elements.size(); i += 2) {
    const std::string& lock_name = all.elements[i].str;
    Map record;
    try {
      const Value value = kelm::utils::msgpack_decode(all.elements[i + 1].str);
      if (value.is_map()) record = value.as_map();
    } catch (const std::exception& error) {
      owner_log().warning("Invalid owner record of the {} lock: {}", lock_name, error.what());
    }
    const auto text = [&record](std::string_view field) {
      const Value* value = record.find(field);
      return value && value->is_string() ? value->as_string() : std::string();
    };
    const auto number = [&record](std::string_view field) -> std::int64_t {
      const Value* value = record.find(field);
      return value && value->is_int() ? value->as_int() : 0;
    };
    const ProcessIdentity owner{.host = text("host"),
                                .pid = static_cast<pid_t>(number("pid")),
                                .start_time = static_cast<std::uint64_t>(number("start_time"))};
    if (!record.empty() && owner.running()) continue;
    // A record marked "partial_only" names what an earlier pass could not remove; while the lock is
    // taken again a run of the same file name may be writing it.
    const bool lock_left = record.find("partial_only") == nullptr;
    if (!lock_left && redis.client().command("EXISTS", redis::lock_key(redis, lock_name)).as_int() != 0) continue;
    if (redis.client().command("EVAL", kClaimScript, "1", key, lock_name, all.elements[i + 1].str).as_int() != 1) {
      continue;
    }
    if (lock_left) {
      owner_log().warning("Process {} that held the {} lock is gone: ending its lock and maintenance mode", owner.pid,
                          lock_name);
    }
    if (const Value* maintenance = record.find("maintenance"); maintenance && record.find("previous")) {
      const auto set = decoded_state(*maintenance);
      const auto previous = decoded_state(*record.find("previous"));
      if (set && previous) leave_orphaned_maintenance(redis, *set, *previous, owner.pid);
    }
    // Before the lock is released: no later run can be writing a partial file of the same name.
    const std::string partial = text("partial");
    const bool partial_left = !partial.empty() && !remove_partial_file(partial, owner.pid, lock_left);
    const std::string identifier = text("lock");
    if (!identifier.empty()) {
      redis.client().command("EVAL", kReleaseScript, "1", redis::lock_key(redis, lock_name), identifier);
    }
    if (partial_left) {
      const Map rest{{"host", owner.host},
                     {"pid", static_cast<std::int64_t>(owner.pid)},
                     {"start_time", owner.start_time},
                     {"partial", partial},
                     {"partial_only", true}};
      // A record a new owner wrote meanwhile stays.
      redis.client().command("HSETNX", key, lock_name, kelm::utils::msgpack_encode(Value(rest)));
    }
    if (lock_left) ++ended;
  }
  return ended;
}

}  // namespace vozarerid::appstate
