/*
 * Forms the prefixed ids of hosts, users, nodes and workers, and turns a channel name into its
 * normal form or refuses it with a ValueError. The validator picks a branch by the prefix as
 * written, lower-cases the name except for events, splits it at the colons, checks the fields and
 * returns the result. Shared state is two memos and the worker id of the process, each behind a
 * mutex. The worker id has to be set before it is asked for.
 */
#include "server/messagebus/identities.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/messagebus/message_types.hpp"
#include "common/types/force.hpp"
#include "server/config/node_name.hpp"

namespace vozarerid::messagebus {
namespace {

using kelm::exceptions::ValueError;
using kelm::types::Value;

// A small process-wide memo of text -> text; the argument sets are tiny (a node, a worker).
class TextMemo {
 public:
  // `make` runs without the lock, so two threads may both compute a missing key; emplace keeps the
  // first value and both return it. If `make` throws, nothing is stored and the next call tries
  // again. Entries are not removed, so keys must come from a small set.
  template <class F>
  std::string get(std::string_view key, F&& make) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = values_.find(std::string(key)); it != values_.end()) return it->second;
    }
    std::string value = make();
    std::lock_guard lock(mutex_);
    return values_.emplace(std::string(key), std::move(value)).first->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> values_;
};

// Keeps empty fields: "host:" gives "host" and "", and an empty text gives one empty field. A name
// with a colon thus has at least two fields, which lets check_channel_name use index 1 after a
// prefix match.
std::vector<std::string> split_channel(const std::string& channel) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const auto pos = channel.find(':', start);
    fields.push_back(channel.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return fields;
    start = pos + 1;
  }
}

std::string join_channel(const std::vector<std::string>& fields) {
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) joined += ':';
    joined += fields[i];
  }
  return joined;
}

// Braces and hyphens are skipped wherever they stand; what counts is that exactly 32 hex digits
// remain.
bool is_session_id(std::string_view field) {
  std::string digits;
  for (char c : field) {
    if (c == '{' || c == '}' || c == '-') continue;
    digits += c;
  }
  return digits.size() == 32 &&
         std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// `kind` carries its own trailing space, so "host " gives "Invalid host channel: ..." and "" gives
// "Invalid channel: ...".
[[noreturn]] void invalid(std::string_view kind, std::string_view channel) {
  throw ValueError(fmt::format("Invalid {}channel: {}", kind, kelm::types::quote(channel)));
}

// The id keeps its spelling apart from case, so the forms with and without hyphens remain two
// different channels.
std::string check_session_channel(const std::string& lower) {
  const auto fields = split_channel(lower);
  if (fields.size() != 2) invalid("session ", lower);
  if (!is_session_id(fields[1])) throw ValueError(fmt::format("Invalid session id: {}", kelm::types::quote(fields[1])));
  return lower;
}

std::string check_service_channel(const std::string& lower) {
  if (lower == "service:messagebus") return lower;
  auto fields = split_channel(lower);
  // The field count is tested first, since the indexes 1 and 3 exist only then.
  const bool kind_ok = fields.size() == 4 && fields[1] == "depot" &&
                       std::find(std::begin(kServiceChannelKinds), std::end(kServiceChannelKinds), fields[3]) !=
                           std::end(kServiceChannelKinds);
  if (!kind_ok) invalid("service ", lower);
  try {
    // Normalises the host id, for example "depot.test.local." to "depot.test.local". Its own error
    // is replaced by one that names the whole channel.
    fields[2] = kelm::types::forceHostId(Value(fields[2]));
  } catch (const ValueError&) {
    invalid("service ", lower);
  }
  return join_channel(fields);
}

// "host:", "user:", "service_node:", "service_worker:": the fields after the prefix normalised
// by `check`, which throws ValueError for a bad field.
template <class F>
std::string check_fields(std::string_view kind, const std::string& lower, F&& check) {
  auto fields = split_channel(lower);
  try {
    // A false result and a ValueError from `check` end in the same text. The error thrown by this
    // call is itself caught below and raised again unchanged. It quotes `lower`, not the fields,
    // which `check` may have altered by then.
    if (!check(fields)) invalid(kind, lower);
  } catch (const ValueError&) {
    invalid(kind, lower);
  }
  return join_channel(fields);
}

}  // namespace

std::string get_user_id_for_host(std::string_view host_id) {
  return "host:" + kelm::types::forceHostId(Value(std::string(host_id)));
}

std::string get_user_id_for_user(std::string_view user_id) {
  return "user:" + kelm::types::forceUserId(Value(std::string(user_id)));
}

std::string get_user_id_for_service_node(std::string_view node_name) {
  // Keyed by the argument as written, so "Node1" and "node1" take two entries with the same value.
  // The worker function needs a memo of its own because its prefix differs.
  static TextMemo memo;
  return memo.get(node_name,
                  [&] { return "service_node:" + kelm::types::forceStringLower(Value(std::string(node_name))); });
}

std::string get_user_id_for_service_worker(std::string_view worker_id) {
  static TextMemo memo;
  return memo.get(worker_id,
                  [&] { return "service_worker:" + kelm::types::forceStringLower(Value(std::string(worker_id))); });
}

namespace {

std::mutex& worker_id_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns a bare reference without locking; callers hold worker_id_mutex for as long as they use
// it.
std::string& worker_id_slot() {
  static std::string id;
  return id;
}

}  // namespace

void set_messagebus_worker_id(std::string worker_id) {
  std::lock_guard lock(worker_id_mutex());
  // Stores the full form, "Node1:3" as "service_worker:node1:3". It is never empty, so an empty
  // slot means that no id was set. The memo's mutex is taken inside this one, so code under the
  // memo's lock must not ask for the worker id.
  worker_id_slot() = get_user_id_for_service_worker(worker_id);
}

std::string get_messagebus_worker_id() {
  std::lock_guard lock(worker_id_mutex());
  if (worker_id_slot().empty()) throw std::runtime_error("Not running in a worker process");
  return worker_id_slot();
}

// Swaps the prefix and leaves the rest unchecked: "service:config:jsonrpc" with
// "config.test.local" becomes "service:depot:config.test.local:jsonrpc". check_channel_name
// refuses the alias itself, so it has to be resolved first.
std::string get_config_service_channel(std::string_view channel, std::string_view configserver_id) {
  constexpr std::string_view prefix = "service:config:";
  if (!channel.starts_with(prefix)) {
    throw ValueError(fmt::format("Invalid config service channel: {}", kelm::types::quote(channel)));
  }
  return fmt::format("service:depot:{}:{}", configserver_id, channel.substr(prefix.size()));
}

std::string check_channel_name(std::string_view channel) {
  // Called per branch, because event names are case-sensitive and the final error shows the name
  // as given.
  const auto lower = [&] { return kelm::types::forceStringLower(Value(std::string(channel))); };
  if (channel.starts_with("session:")) return check_session_channel(lower());
  if (channel.starts_with("service:")) return check_service_channel(lower());
  if (channel.starts_with("host:")) {
    return check_fields("host ", lower(), [](std::vector<std::string>& f) {
      f[1] = kelm::types::forceHostId(Value(f[1]));
      return true;
    });
  }
  if (channel.starts_with("user:")) {
    return check_fields("user ", lower(), [](std::vector<std::string>& f) {
      f[1] = kelm::types::forceUserId(Value(f[1]));
      return true;
    });
  }
  if (channel.starts_with("service_node:")) {
    return check_fields("service_node ", lower(), [](std::vector<std::string>& f) {
      if (f.size() != 2) return false;
      f[1] = config::force_nodename(Value(f[1]));
      return true;
    });
  }
  if (channel.starts_with("service_worker:")) {
    return check_fields("service_worker ", lower(), [](std::vector<std::string>& f) {
      // Node and number are required; further fields are kept, lower-cased.
      if (f.size() < 3) return false;
      f[1] = config::force_nodename(Value(f[1]));
      // Passing through an integer gives one spelling per number, so "007" becomes "7".
      f[2] = std::to_string(kelm::types::forceUnsignedInt(Value(f[2])));
      return true;
    });
  }
  if (channel.starts_with("event:")) {
    const auto fields = split_channel(std::string(channel));
    if (fields.size() != 2 || !kelm::messagebus::is_event_type(fields[1])) invalid("event ", channel);
    return std::string(channel);
  }
  invalid("", channel);
}

}  // namespace vozarerid::messagebus
