#pragma once
// Where an engine keeps its WebDAV locks. A lock lives for its time-out; the store forgets it
// afterwards on its own. The workers of a server each run their own engines, so the daemon keeps
// its locks in a store all of them share (server/webdav/redis_lock_store.hpp); the store in
// memory serves a single process. Called from pool threads, several at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vozarerid::webdav {

struct DavLock {
  // "opaquelocktoken:<uuid>".
  std::string token;
  // The engine path of the locked resource.
  std::string root;
  bool exclusive = true;
  bool infinite = true;
  // The client's owner element content, as XML.
  std::string owner;
  // The time-out granted.
  std::uint64_t seconds = 0;

  bool operator==(const DavLock&) const = default;
};

// Whether a new lock clashes with one of the live locks.
using LockConflict = std::function<bool(const std::vector<DavLock>& live)>;

class LockStore {
 public:
  virtual ~LockStore() = default;
  // The locks whose time-out has not run out.
  virtual std::vector<DavLock> live() = 0;
  // Stores `lock` for `lock.seconds` unless `conflicts` finds a clash among the live locks (checked
  // and stored as one step against other writers; `conflicts` may be asked more than once). False
  // when it clashed.
  virtual bool add(const DavLock& lock, const LockConflict& conflicts) = 0;
  // The live lock `token` with the new time-out; none when it is gone.
  virtual std::optional<DavLock> refresh(std::string_view token, std::uint64_t seconds) = 0;
  virtual void remove(std::string_view token) = 0;
};

// Locks in the memory of one process.
class MemoryLockStore final : public LockStore {
 public:
  std::vector<DavLock> live() override;
  bool add(const DavLock& lock, const LockConflict& conflicts) override;
  std::optional<DavLock> refresh(std::string_view token, std::uint64_t seconds) override;
  void remove(std::string_view token) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    DavLock lock;
    Clock::time_point expires;
  };
  void purge();

  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> locks_;
};

}  // namespace vozarerid::webdav
