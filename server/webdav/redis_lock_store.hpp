#pragma once
// The WebDAV locks of one engine in the internal Redis, so that every worker of a server, and every
// server on the same Redis and key prefix, sees the locks any of them took.
//
// The lock "<token>" of the engine at "/<scope>" is the key "<prefix>:webdav:locks:<scope>:<token>"
// holding the lock as JSON and expiring with the lock's time-out; the set "<prefix>:webdav:locks:
// <scope>" lists the tokens and lives at least as long as its longest lock. A new lock is checked
// against the live ones and stored in one transaction that watches the set, so two workers never
// both grant clashing locks.

#include <string>

#include "server/redis/redis_access.hpp"
#include "server/webdav/engine/dav_locks.hpp"

namespace vozarerid::webdav {

class RedisLockStore final : public LockStore {
 public:
  // `scope`: the engine's mount path ("/depot").
  RedisLockStore(redis::RedisAccess redis, std::string_view scope);

  std::vector<DavLock> live() override;
  bool add(const DavLock& lock, const LockConflict& conflicts) override;
  std::optional<DavLock> refresh(std::string_view token, std::uint64_t seconds) override;
  void remove(std::string_view token) override;

  // The key of the token set.
  std::string index_key() const;

 private:
  std::string lock_key(std::string_view token) const;
  redis::RedisClient client() const;

  redis::RedisAccess redis_;
  std::string scope_;
};

// A lock as stored, and back; none for a stored value that is not a lock.
std::string encode_lock(const DavLock& lock);
std::optional<DavLock> decode_lock(std::string_view text);

}  // namespace vozarerid::webdav
