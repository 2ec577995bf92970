/*
 * Keeps the results of credential checks in a hash map, beside a queue that records when each was
 * remembered. A caller computes digest() and passes the result to find(), remember() or forget().
 * remember() writes both structures, while find() and forget() change just the map, so the queue
 * can hold records whose entry is gone or renewed; trim() copes with both. One mutex guards the
 * two.
 */
#include "server/auth/verified_credentials.hpp"

#include <cstdint>

#include "common/crypto/crypto_bytes.hpp"
#include "common/utils/random.hpp"

namespace vozarerid::auth {

VerifiedCredentials::VerifiedCredentials(Clock::duration lifetime, std::size_t capacity)
    : key_(kelm::utils::random_bytes(32)), lifetime_(lifetime), capacity_(capacity) {}

std::string VerifiedCredentials::digest(std::initializer_list<std::string_view> parts) const {
  std::string data;
  for (const std::string_view part : parts) {
    const auto length = static_cast<std::uint64_t>(part.size());
    // Eight length bytes, lowest first, precede each part; without them {"ab", "c"} and {"a",
    // "bc"} would both hash as abc.
    for (int shift = 0; shift < 64; shift += 8) data.push_back(static_cast<char>((length >> shift) & 0xff));
    data.append(part);
  }
  return kelm::crypto::hmac_sha256(key_, data);
}

std::optional<std::string> VerifiedCredentials::find(const std::string& digest) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(digest);
  if (found == entries_.end()) return std::nullopt;
  if (Clock::now() >= found->second.expires) {
    entries_.erase(found);
    return std::nullopt;
  }
  return found->second.text;
}

void VerifiedCredentials::remember(const std::string& digest, std::string text) {
  std::lock_guard lock(mutex_);
  // Read under the lock: with one fixed lifetime the queue then stays sorted by expiry, and trim()
  // need look only at its front.
  const auto now = Clock::now();
  trim(now);
  entries_.insert_or_assign(digest, Entry{std::move(text), now + lifetime_});
  order_.emplace_back(digest, now + lifetime_);
}

void VerifiedCredentials::forget(const std::string& digest) {
  std::lock_guard lock(mutex_);
  entries_.erase(digest);
}

std::size_t VerifiedCredentials::size() {
  std::lock_guard lock(mutex_);
  trim(Clock::now());
  return entries_.size();
}

void VerifiedCredentials::trim(Clock::time_point now) {
  while (!order_.empty() && (order_.front().second <= now || entries_.size() >= capacity_)) {
    const auto& [digest, expires] = order_.front();
    // Only the entry this record made: one remembered again later is the newer record's.
    if (const auto found = entries_.find(digest); found != entries_.end() && found->second.expires == expires) {
      entries_.erase(found);
    }
    order_.pop_front();
  }
}

}  // namespace vozarerid::auth
