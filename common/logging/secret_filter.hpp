#pragma once
// The process-wide register of secrets. Every part of the system that learns one of the
// daemon's own passwords, pass phrases or keys registers it here; formatters then replace every
// occurrence of it, and of its percent-encoded form, by "***secret***". What a client sends with
// one request (its credentials) belongs to that request's task instead (add_task_secrets): the
// register must not grow with the number of clients, since every log line is matched against it.
//
// Adding, removing and masking may happen on any thread: the set is replaced as a whole under a
// mutex, and each masking call works on one consistent set. Masking makes one pass over the text
// whatever the number of registered secrets; adding a secret rebuilds the matcher.

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/logging/secret_matcher.hpp"
#include "common/logging/task_secrets.hpp"

namespace kelm::logging {

class SecretFilter {
 public:
  static SecretFilter& instance();

  // Texts shorter than this (in characters) are not registered; 5 unless changed.
  std::size_t min_length() const { return min_length_.load(std::memory_order_relaxed); }
  void set_min_length(std::size_t min_length) { min_length_.store(min_length, std::memory_order_relaxed); }

  // Registers each text that is at least min_length() long, together with its percent-encoded
  // form (UTF-8 bytes as "%XX" with upper-case hex; letters, digits and "_.-~/" stay). Shorter
  // texts are ignored. First gives every formatted handler of the root logger a masking
  // formatter, so that secrets never reach an output unmasked.
  void add_secrets(std::initializer_list<std::string_view> secrets);
  void add_secrets(const std::vector<std::string>& secrets);
  // Removes the given texts (their percent-encoded forms stay registered).
  void remove_secrets(std::initializer_list<std::string_view> secrets);
  void remove_secrets(const std::vector<std::string>& secrets);
  void clear_secrets();

  // Replaces every occurrence of every registered secret, and of every secret of `task` (a log
  // record's task secrets), in `text`. Where occurrences overlap, their whole span is replaced once.
  void mask(std::string& text, const TaskSecrets& task = nullptr) const;
  std::string masked(std::string_view text, const TaskSecrets& task = nullptr) const;
  // The number of registered texts (plain and percent-encoded forms).
  std::size_t size() const;
  // True when `text` is exactly one of the registered secrets (or a percent-encoded form).
  bool is_secret(std::string_view text) const;

 private:
  SecretFilter() = default;
  void add(const std::vector<std::string_view>& secrets);
  void remove(const std::vector<std::string_view>& secrets);

  // Plain and percent-encoded forms, and the matcher built from them.
  struct Secrets {
    std::unordered_set<std::string> texts;
    SecretMatcher matcher;
  };
  static std::shared_ptr<const Secrets> make_secrets(std::unordered_set<std::string> texts);
  std::atomic<std::size_t> min_length_{5};
  std::atomic<std::shared_ptr<const Secrets>> secrets_;
  std::mutex write_mutex_;
};

inline SecretFilter& secret_filter() { return SecretFilter::instance(); }

// Adds secrets to the running task's own set (TaskSecrets), under the same rules as
// add_secrets: records that the task logs from now on mask them, wherever they are formatted,
// and other tasks never see them. Work the task hands on (bind_context, context_executor) takes
// the set along; the request scope puts back the set of before the request when it ends.
void add_task_secrets(std::initializer_list<std::string_view> secrets);

// The percent-encoded form that add_secrets registers beside a secret.
std::string percent_encode(std::string_view text);

}  // namespace kelm::logging
