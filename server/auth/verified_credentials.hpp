#pragma once
// Credentials a worker verified lately, so that a caller who sends the same ones again and again
// (Basic credentials on every call) pays the password hash once. Entries are keyed by an
// HMAC-SHA-256 of their parts under a key drawn for the process: neither a password nor anything
// from which one could be tried offline stays in memory. Each entry lives for a short time and
// holds one text (a session id, or nothing); the memory keeps at most `capacity` of them, the
// oldest given up first. Safe to use from any thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vozarerid::auth {

class VerifiedCredentials {
 public:
  using Clock = std::chrono::steady_clock;

  explicit VerifiedCredentials(Clock::duration lifetime = std::chrono::seconds(60), std::size_t capacity = 4096);

  // The digest of the parts (each one's length is taken in, so that no two lists meet).
  std::string digest(std::initializer_list<std::string_view> parts) const;

  // The text remembered under the digest while its entry lives.
  std::optional<std::string> find(const std::string& digest);
  void remember(const std::string& digest, std::string text = {});
  void forget(const std::string& digest);
  std::size_t size();

 private:
  struct Entry {
    std::string text;
    Clock::time_point expires;
  };
  // Drops the entries that expired, and the oldest ones beyond the capacity.
  void trim(Clock::time_point now);

  const std::string key_;
  const Clock::duration lifetime_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  // Digests in the order they were remembered (with the expiry they had then).
  std::deque<std::pair<std::string, Clock::time_point>> order_;
};

}  // namespace vozarerid::auth
