#pragma once
// The process that runs a long operation under a Redis lock (backup, restore) and may have put the
// service into maintenance for it. Its record in the hash "<prefix>:state:operation_owners", under
// the lock's name, names the process (host name, pid and start time from "/proc/<pid>/stat"), the
// lock identifier it holds, the maintenance state it set with the state it replaced and the
// partial file it writes. A process killed on the way leaves lock, maintenance and partial file
// behind: the daemon (at its start and on each maintenance pass of its manager) and the next such
// operation see that the owner is gone and end them, with a log line.
//
//   end_orphaned_operations(redis);                // what a killed run left
//   RedisLock lock(redis, "backup-restore", ...);
//   OperationOwner owner(redis, lock);             // the record, removed when the scope ends
//   owner.note_maintenance(maintenance, previous); // before the state is stored

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "server/application/app_state.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::redis {
class RedisLock;
}

namespace vozarerid::appstate {

// "<redis-prefix>:state:operation_owners".
std::string operation_owners_key(const redis::RedisAccess& redis);

// A process as a later one can tell it from another that got the same pid.
struct ProcessIdentity {
  std::string host;
  pid_t pid = 0;
  // Clock ticks after boot ("/proc/<pid>/stat", field 22); 0 when it could not be read.
  std::uint64_t start_time = 0;

  static ProcessIdentity current();
  // Running on this host (a zombie counts as gone); a process of another host counts as running,
  // as nothing here can tell.
  bool running() const;
};

class OperationOwner {
 public:
  // Writes the record of `process` (this one outside tests) for the lock it holds.
  OperationOwner(redis::RedisAccess redis, const redis::RedisLock& lock,
                 ProcessIdentity process = ProcessIdentity::current());
  // Removes the record (a failure is logged: the record then names a process that is gone).
  ~OperationOwner();
  OperationOwner(const OperationOwner&) = delete;
  OperationOwner& operator=(const OperationOwner&) = delete;

  // Notes the maintenance state this process is about to store and the state it replaces, which
  // a later process sets again when this one is gone.
  void note_maintenance(const application::AppState& maintenance, const application::AppState& previous);
  // Notes the partial file this process is about to write (".<name>.partial"), which a later
  // process removes when this one is gone.
  void note_partial_file(const std::filesystem::path& partial);

 private:
  void write() const;

  redis::RedisAccess redis_;
  std::string lock_name_;
  std::string lock_identifier_;
  ProcessIdentity process_;
  std::optional<application::AppState> maintenance_;
  std::optional<application::AppState> previous_;
  std::optional<std::filesystem::path> partial_;
};

// Ends what the owners that are gone left: their lock (when it still holds their identifier), the
// maintenance state they stored (when it is still the stored state: it becomes the state they
// replaced, pending, as a worker takes it), their partial file and their record. A partial file
// this process may not remove stays named in the record, for a later process that may. Returns
// the number of owners whose lock and maintenance were ended. Redis errors pass on.
std::size_t end_orphaned_operations(const redis::RedisAccess& redis);

}  // namespace vozarerid::appstate
