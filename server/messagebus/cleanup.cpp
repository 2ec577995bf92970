#include "server/messagebus/cleanup.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "common/messagebus/message_types.hpp"
#include "server/messagebus/identities.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/client.hpp"
#include "server/redis/info.hpp"
#include "server/redis/keys.hpp"
#include "server/redis/operations.hpp"
#include "server/redis/pools.hpp"

namespace vozarerid::messagebus {

namespace asio = boost::asio;
using redis::Command;

namespace {

bool is_info_key(std::string_view key) { return key.ends_with(kChannelInfoSuffix); }

// The milliseconds part of a stream entry id; 0 when it cannot be read.
std::int64_t entry_id_time(std::string_view id) {
  const std::string_view ms = id.substr(0, id.find('-'));
  std::int64_t value = 0;
  for (char c : ms) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return ms.empty() ? 0 : value;
}

// "host:<id>" of a host channel ("host:<id>[:...]").
std::string host_user_id_of(const std::string& channel) {
  const auto second = channel.find(':', 5);
  return second == std::string::npos ? channel : channel.substr(0, second);
}

// "service:depot:<id>:<kind>" whatever the id: a server whose host id is no fully qualified name
// (a host named "vm") still serves its channels, and their consumer groups belong to running
// workers.
bool is_service_channel_of_any_id(std::string_view channel) {
  constexpr std::string_view depot = "service:depot:";
  if (!channel.starts_with(depot)) return false;
  const std::string_view rest = channel.substr(depot.size());
  const auto colon = rest.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  const std::string_view kind = rest.substr(colon + 1);
  return std::find(std::begin(kServiceChannelKinds), std::end(kServiceChannelKinds), kind) !=
         std::end(kServiceChannelKinds);
}

Command trim_command(const std::string& key, const std::string& prefix, bool approximate, bool minid) {
  Command command("XTRIM", key);
  if (minid) {
    command.arg("MINID");
    if (approximate) command.arg("~");
    command.arg(kelm::messagebus::timestamp() - kStreamRecordMaxAgeSeconds * 1000);
    return command;
  }
  std::int64_t length = kMaxStreamLength;
  if (key.starts_with(prefix + "host:")) length = kMaxStreamLengthHost;
  if (key.starts_with(prefix + "event:")) length = kMaxStreamLengthEvent;
  command.arg("MAXLEN");
  if (approximate) command.arg("~");
  command.arg(length);
  return command;
}

// KEYS: session channel streams; ARGV[1]: the info suffix, ARGV[2]: the time in milliseconds from
// which an entry keeps its channel. A channel that no reader counts and that holds no entry that
// recent goes with its info hash; in one step, so that a reader starting meanwhile keeps it.
const redis::Script& unread_channels_script() {
  static const redis::Script script(R"lua(
local removed = 0
local since = tonumber(ARGV[2])
for _, key in ipairs(KEYS) do
  local info = key .. ARGV[1]
  local readers = tonumber(redis.call("HGET", info, "reader-count") or "0") or 0
  if readers <= 0 then
    local newest = redis.pcall("XREVRANGE", key, "+", "-", "COUNT", 1)
    local keep = type(newest) ~= "table"
    if not keep and #newest > 0 then
      keep = (tonumber(string.match(newest[1][1], "^%d+")) or 0) >= since
    end
    if not keep then
      redis.call("UNLINK", key, info)
      removed = removed + 1
    end
  end
end
return removed
)lua");
  return script;
}

// Session channels outlive their users when a connection dies with its worker or a late answer
// recreates a deleted one; nobody reads them, so they go once their entries are old.
asio::awaitable<void> cleanup_unread_session_channels(redis::AsyncRedisClient& client, const std::string& prefix,
                                                      const std::set<std::string>& streams) {
  constexpr std::size_t kBatch = 500;
  const std::string since = std::to_string(kelm::messagebus::timestamp() - kStreamRecordMaxAgeSeconds * 1000);
  const std::string session_prefix = prefix + "session:";
  std::vector<std::vector<std::string>> batches;
  for (auto it = streams.lower_bound(session_prefix); it != streams.end() && it->starts_with(session_prefix); ++it) {
    if (batches.empty() || batches.back().size() == kBatch) batches.emplace_back();
    batches.back().push_back(*it);
  }
  for (auto& keys : batches) {
    std::vector<std::string> args{std::string(kChannelInfoSuffix), since};
    co_await client.run_script(unread_channels_script(), std::move(keys), std::move(args));
  }
}

// Host, user and event channels: idle ones and those without info go, the others' reader count
// is reset (no reader survives a manager start).
asio::awaitable<void> cleanup_idle_channels(redis::AsyncRedisClient& client, const std::string& prefix) {
  const std::int64_t now = kelm::messagebus::timestamp();
  for (const std::string_view kind : {"host", "user", "event"}) {
    std::vector<std::string> keys;
    std::string match = redis::escape_glob(prefix + std::string(kind) + ":") + "*";
    auto found = co_await client.scan_keys(std::move(match), 1000);
    for (auto& key : found) {
      if (!is_info_key(key)) keys.push_back(std::move(key));
    }
    if (keys.empty()) continue;
    // One round trip reads every info hash's state.
    std::vector<Command> reads;
    for (const auto& key : keys) {
      const std::string info = key + std::string(kChannelInfoSuffix);
      reads.emplace_back("EXISTS", info);
      reads.emplace_back("HGET", info, "last-delivered-id");
    }
    const std::vector<redis::Reply> replies = co_await client.call_all(std::move(reads));
    auto pipeline = client.pipeline(false);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string info = keys[i] + std::string(kChannelInfoSuffix);
      const redis::Reply& exists = replies.at(2 * i);
      const redis::Reply& last = replies.at(2 * i + 1);
      if (exists.integer == 0) {
        pipeline.command("UNLINK", keys[i]);
      } else if (!last.is_nil() && now - entry_id_time(last.is_string() ? last.str : std::string()) > kChannelIdleLimitMs) {
        pipeline.command("UNLINK", keys[i], info);
      } else {
        pipeline.command("HSET", info, "reader-count", 0);
      }
    }
    if (pipeline.size() > 0) co_await pipeline.execute();
  }
}

}  // namespace

asio::awaitable<void> cleanup_channels(Transport transport, bool full, bool trim_approximate, HostIdsFunction host_ids) {
  const std::string prefix = transport.channels_key_prefix();
  auto client = co_await transport.redis().async_client();
  if (full) {
    for (const char* kind : {"service_worker", "service_node", "session"}) {
      std::string below = prefix + kind;
      co_await redis::async_delete_recursively(client, std::move(below));
    }
  }

  std::optional<std::set<std::string>> host_user_ids;
  if (host_ids) {
    host_user_ids.emplace();
    const std::vector<std::string> ids = co_await host_ids();
    for (const auto& id : ids) {
      try {
        host_user_ids->insert(get_user_id_for_host(id));
      } catch (const kelm::exceptions::ValueError&) {
        // A stored host id that is no host name has no channel either.
      }
    }
  }

  std::set<std::string> streams;
  std::vector<std::string> infos;
  std::vector<std::string> remove;
  std::string match = redis::escape_glob(prefix) + "*";
  auto found = co_await client.scan_keys(std::move(match), 1000);
  for (auto& key : found) {
    if (is_info_key(key)) {
      infos.push_back(std::move(key));
      continue;
    }
    bool valid = true;
    try {
      const std::string channel = check_channel_name(std::string_view(key).substr(prefix.size()));
      if (host_user_ids && channel.starts_with("host:") && !host_user_ids->contains(host_user_id_of(channel))) {
        valid = false;
      }
    } catch (const kelm::exceptions::ValueError&) {
      valid = is_service_channel_of_any_id(std::string_view(key).substr(prefix.size()));
    }
    if (valid) {
      streams.insert(std::move(key));
    } else {
      remove.push_back(std::move(key));
    }
  }
  for (auto& info : infos) {
    if (!streams.contains(info.substr(0, info.size() - kChannelInfoSuffix.size()))) remove.push_back(std::move(info));
  }

  auto pipeline = client.pipeline(false);
  for (const auto& key : remove) pipeline.command("UNLINK", key);
  const bool minid = co_await redis::redis_supports_xtrim_minid(client);
  for (const auto& key : streams) pipeline.add(trim_command(key, prefix, trim_approximate, minid));
  if (pipeline.size() > 0) co_await pipeline.execute();
  co_await cleanup_unread_session_channels(client, prefix, streams);

  if (full) co_await cleanup_idle_channels(client, prefix);
}

asio::awaitable<void> messagebus_cleanup(Transport transport, bool full, HostIdsFunction host_ids) {
  if (full) {
    auto client = co_await transport.redis().async_client();
    std::string connections = transport.key_prefix() + ":connections";
    co_await redis::async_delete_recursively(client, std::move(connections));
  }
  co_await cleanup_channels(std::move(transport), full, true, std::move(host_ids));
}

}  // namespace vozarerid::messagebus
