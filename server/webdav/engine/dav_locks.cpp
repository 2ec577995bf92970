/*
 * Keeps each lock under its token with the steady-clock time at which it runs out. No timer runs:
 * listing, adding and refreshing first drop what has expired, so a dead lock can neither clash nor
 * be revived. One mutex covers each public operation.
 */
#include "server/webdav/engine/dav_locks.hpp"

namespace vozarerid::webdav {

// The caller must hold mutex_. A lock expiring exactly now counts as gone.
void MemoryLockStore::purge() {
  const auto now = Clock::now();
  std::erase_if(locks_, [now](const auto& entry) { return entry.second.expires <= now; });
}

std::vector<DavLock> MemoryLockStore::live() {
  std::lock_guard guard(mutex_);
  purge();
  std::vector<DavLock> locks;
  locks.reserve(locks_.size());
  for (const auto& [token, entry] : locks_) locks.push_back(entry.lock);
  return locks;
}

bool MemoryLockStore::add(const DavLock& lock, const LockConflict& conflicts) {
  std::lock_guard guard(mutex_);
  purge();
  std::vector<DavLock> locks;
  for (const auto& [token, entry] : locks_) locks.push_back(entry.lock);
  // Runs with mutex_ held, so conflicts must not call back into this store: the mutex is not
  // recursive.
  if (conflicts(locks)) return false;
  locks_[lock.token] = Entry{lock, Clock::now() + std::chrono::seconds(lock.seconds)};
  return true;
}

std::optional<DavLock> MemoryLockStore::refresh(std::string_view token, std::uint64_t seconds) {
  std::lock_guard guard(mutex_);
  purge();
  const auto found = locks_.find(token);
  if (found == locks_.end()) return std::nullopt;
  found->second.lock.seconds = seconds;
  found->second.expires = Clock::now() + std::chrono::seconds(seconds);
  return found->second.lock;
}

void MemoryLockStore::remove(std::string_view token) {
  std::lock_guard guard(mutex_);
  if (const auto found = locks_.find(token); found != locks_.end()) locks_.erase(found);
}

}  // namespace vozarerid::webdav
