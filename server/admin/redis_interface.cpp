// The Redis interface of administrators below "/redis-interface": raw commands, statistics,
// per-key debug facts, the JSON-RPC result cache and the deprecated-call statistics.
#include <algorithm>
#include <map>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/async/run_blocking.hpp"
#include "common/logging/logger.hpp"
#include "common/utils/text_encoding.hpp"
#include "server/admin/routes.hpp"
#include "server/backend/framework/rpc_cache.hpp"
#include "server/redis/client.hpp"
#include "server/redis/errors.hpp"
#include "server/redis/info.hpp"

namespace vozarerid::admin {
namespace {

namespace asio = boost::asio;
using application::Request;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rest::RestResult;

// Gives administrators direct access to Redis over REST: it runs typed commands, reports
// statistics and key facts, and reads or clears the RPC cache and the records of deprecated calls.
// Most handlers are coroutines that await the asynchronous client; the RPC cache uses the blocking
// client and therefore runs on the pool. Replies shown to the caller are first turned into plain
// values or parsed into maps. The setup function puts all routes on one router and then includes
// it in the application.
kelm::logging::KELMLogger& redis_log() { return kelm::logging::get_logger("vozarerid.admin"); }

// The plain protocol form of a reply; bulk strings must be UTF-8.
Value plain_reply(const redis::Reply& reply) {
  switch (reply.type) {
    case redis::Reply::Type::Nil: return Value();
    case redis::Reply::Type::Status: return Value(reply.str);
    // An error reply becomes an exception, also when it sits inside an array, so one failed
    // element fails the whole reply.
    case redis::Reply::Type::Error: throw std::runtime_error(reply.str);
    case redis::Reply::Type::Integer: return Value(reply.integer);
    case redis::Reply::Type::String: {
      auto text = kelm::utils::decode_utf8_strict(reply.str);
      if (!text) throw std::runtime_error("The reply is no valid UTF-8 text");
      return Value(std::move(*text));
    }
    case redis::Reply::Type::Array: {
      List list;
      list.reserve(reply.elements.size());
      // Arrays may be nested; the recursion keeps their order and depth.
      for (const auto& element : reply.elements) list.push_back(plain_reply(element));
      return list;
    }
  }
  return Value();
}

// The command line split at white space; no quoting.
redis::Command command_of(std::string_view line) {
  // Quotes are ordinary characters here: SET a "b c" gives four arguments, the last two being "b
  // and c".
  redis::Command command;
  std::size_t pos = 0;
  while (true) {
    pos = line.find_first_not_of(" \t\r\n\f\v", pos);
    if (pos == std::string_view::npos) break;
    // The last word has no white space behind it, so the search gives npos, which min turns into
    // the end of the line.
    const std::size_t end = std::min(line.find_first_of(" \t\r\n\f\v", pos), line.size());
    command.arg(line.substr(pos, end - pos));
    pos = end;
  }
  // A line that is empty or only white space stops here, before anything is sent.
  if (command.empty()) throw std::runtime_error("Empty command");
  return command;
}

// DEBUG OBJECT's reply "Value at:0x7f refcount:1 encoding:listpack serializedlength:12 lru:1 ..."
Map debug_facts(const std::string& reply) {
  static constexpr std::array<std::string_view, 4> kIntegers = {"refcount", "serializedlength", "lru",
                                                                "lru_seconds_idle"};
  Map facts;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    // Without a further space find gives npos, so the last word reaches to the end of the reply;
    // pos then lies past the end and the loop stops.
    const std::size_t end = std::min(reply.find(' ', pos), reply.size());
    const std::string word = reply.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    // The reply opens with "Value at:0x7f", two words. The first has no colon and is stored as the
    // type, the second becomes the field "at" with the text "0x7f".
    if (word == "Value") {
      facts.insert_or_assign("type", "Value");
      continue;
    }
    // Only the first colon splits, so later ones stay in the value. A word without a colon becomes
    // a field with an empty text.
    const auto colon = word.find(':');
    const std::string field = word.substr(0, colon);
    const std::string value = colon == std::string::npos ? std::string() : word.substr(colon + 1);
    if (std::find(kIntegers.begin(), kIntegers.end(), field) != kIntegers.end()) {
      // "refcount:1" is stored as the number 1. If the text is no number or is too large, stoll
      // throws and the field is stored as text below instead of failing the reply.
      try {
        facts.insert_or_assign(field, static_cast<std::int64_t>(std::stoll(value)));
        continue;
      } catch (const std::exception&) {
      }
    }
    facts.insert_or_assign(field, value);
  }
  return facts;
}

// Finds the keys below the server's prefix, or below a narrower one, and asks Redis about each.
// The result maps each key to its parsed facts.
asio::awaitable<Map> debug_keys(const redis::RedisAccess& redis, std::optional<std::string> prefix) {
  const std::string key_prefix = redis.key("");
  // Drops the last character of the prefix, since the scan pattern adds its own colon.
  std::string base = key_prefix.substr(0, key_prefix.size() - 1);
  if (prefix) {
    std::string given = *prefix;
    while (!given.empty() && given.front() == ':') given.erase(0, 1);
    while (!given.empty() && given.back() == ':') given.pop_back();
    // With the base "p", the prefix ":stats:" gives "p:stats", and "p:stats" is taken as it is;
    // the scan then looks for "p:stats:*". A prefix of nothing but colons leaves the base
    // unchanged.
    if (!given.empty()) base = given.starts_with(base) ? given : base + ":" + given;
  }
  auto client = co_await redis.async_client();
  std::vector<std::string> keys = co_await client.scan_keys(base + ":*", 1000);
  // SCAN returns keys in no useful order; sorting gives a steady answer. It has to happen before
  // the commands are built, because replies are matched to keys by position.
  std::sort(keys.begin(), keys.end());
  std::vector<redis::Command> commands;
  commands.reserve(keys.size());
  for (const auto& key : keys) commands.emplace_back("DEBUG", "OBJECT", key);
  std::vector<redis::Reply> replies;
  if (!commands.empty()) replies = co_await client.call_all(std::move(commands));
  Map facts;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // One error reply fails the whole request. That includes a key that expired after the scan,
    // for which Redis answers with an error.
    if (replies[i].is_error()) throw std::runtime_error(replies[i].str);
    facts.append_unique(keys[i], debug_facts(replies[i].str));
  }
  co_return facts;
}

// The prefix is optional, so a missing body, broken JSON or an unsuitable field counts as no
// prefix and the whole key space of the server is listed.
std::optional<std::string> prefix_of(const Request& request) {
  try {
    const Value body = json_body(request);
    if (!body.is_map()) return std::nullopt;
    return text_field(body.as_map(), "prefix");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void redis_interface_setup(application::VozareridApp& app, std::shared_ptr<const AdminSettings> settings) {
  application::Router router;
  // The prefix given here must match the one used when the router is included at the end.
  RouteAdder add(router, *settings->route_names, "/redis-interface");
  const auto redis_command = [settings](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
    const Value body = json_body(request);
    const Value* cmd = body.is_map() ? body.as_map().find("cmd") : nullptr;
    // This failure, like an empty command or a reply that can't be shown as text, answers 422
    // through the status given when the route is added.
    if (cmd == nullptr || !cmd->is_string()) throw std::runtime_error("'cmd' missing");
    auto client = co_await settings->redis.async_client();
    redis::Reply reply;
    std::string refused;
    // Only refusals by Redis itself are caught, so that their text reaches the caller as the
    // message. Other errors pass through to the common handling.
    try {
      reply = co_await client.call(command_of(cmd->as_string()));
    } catch (const redis::ResponseError& error) {
      // The server's own text: the administrator typed the command.
      refused = error.what();
    }
    if (!refused.empty()) fail(422, refused);
    co_return Value(Map{{"result", plain_reply(reply)}});
  };
  add.rest("", {"POST"}, "redis_command", redis_command, 422);
  add.rest("/", {"POST"}, "redis_command", redis_command, 422);
  add.rest("/redis-stats", {"GET"}, "get_redis_stats", [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
    std::string error;
    try {
      // Connecting is inside the try as well, so an unreachable Redis is logged and answered like
      // a failed read.
      auto client = co_await settings->redis.async_client();
      co_return Value(co_await redis::async_get_redis_info(client));
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    redis_log().error("Error while reading redis data: {}", error);
    // Reached only after a failure, as success has already returned. The message stays general and
    // the cause goes into the details.
    fail(500, "Error while reading redis data", error);
  });
  add.rest("/redis-debug-keys", {"GET", "POST"}, "get_redis_debug_keys",
           [settings](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
             std::string error;
             try {
               co_return Value(co_await debug_keys(settings->redis, prefix_of(request)));
             } catch (const std::exception& failure) {
               error = failure.what();
             }
             redis_log().error("Error while reading redis data: {}", error);
             fail(500, "Error while reading redis data", error);
           });
  add.rest("/load-rpc-cache-info", {"GET"}, "load_rpc_cache_info",
           [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
             // The cache works through the blocking client, so it is created and read inside the
             // pool job and doesn't hold up the event loop.
             auto read = [settings] { return backend::rpc::RpcCache(settings->redis.client()).info(); };
             Map counts = co_await kelm::async::run_blocking(settings->pool, read);
             co_return Value(Map{{"result", std::move(counts)}});
           });
  add.rest("/clear-rpc-cache", {"POST"}, "clear_rpc_cache",
           [settings](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
             const Value body = json_body(request);
             std::optional<std::string> name;
             if (body.is_map()) name = text_field(body.as_map(), "cache_name");
             auto clear = [settings, name] {
               backend::rpc::RpcCache cache(settings->redis.client());
               // Without a name every cache is cleared. That also applies to an empty name and to
               // a JSON body that is no map; a body that is no JSON fails earlier with 500.
               if (name) {
                 cache.clear(*name);
               } else {
                 cache.clear();
               }
             };
             co_await kelm::async::run_blocking(settings->pool, clear);
             co_return Value(Map{{"result", "OK"}});
           },
           500);
  add.rest("/deprecated-calls", {"DELETE"}, "delete_deprecated_calls",
           [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
             auto client = co_await settings->redis.async_client();
             // The pattern also covers the "methods" set that the GET route below reads, so that
             // list is emptied too.
             const std::vector<std::string> keys = co_await client.scan_keys(settings->redis.key("stats:rpcs:deprecated:*"), 1000);
             std::vector<redis::Command> deletes;
             List deleted;
             for (const auto& key : keys) {
               redis_log().debug("redis key to delete: {}", key);
               deletes.emplace_back("DEL", key);
               deleted.emplace_back(key);
             }
             // The deletes go out together, and the call is skipped when the scan found nothing.
             // The answer then holds an empty list.
             if (!deletes.empty()) (void)co_await client.call_all(std::move(deletes));
             co_return Value(Map{{"redis-keys", std::move(deleted)}});
           });
  add.rest("/deprecated-calls", {"GET"}, "get_deprecated_calls",
           [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
             auto client = co_await settings->redis.async_client();
             // Redis treats a missing key as an empty set, so without recorded calls the answer is
             // an empty list, not an error.
             const redis::Reply members = co_await client.command("SMEMBERS", settings->redis.key("stats:rpcs:deprecated:methods"));
             co_return Value(Map{{"deprecated calls", plain_reply(members)}});
           });
  app.include_router(router, "/redis-interface");
}

}  // namespace vozarerid::admin
