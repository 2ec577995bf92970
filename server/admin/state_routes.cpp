// The application state, the message bus and the reload of the administration interface.
#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/types/patterns.hpp"
#include "server/admin/routes.hpp"
#include "server/redis/client.hpp"

namespace vozarerid::admin {
namespace {

namespace asio = boost::asio;
using application::Request;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rest::RestResult;

// The state of a request body, with the caller's address added to the exceptions on request.
application::AppState state_from_body(Map body, const std::string& client_address) {
  // Turns the body into a state in two steps: first the exceptions are extended if asked for, then
  // from_dict reads the rest. The flag is an instruction to this function and no part of the
  // state, so it is erased in either case.
  bool auto_add = false;
  if (const Value* flag = body.find("auto_add_to_address_exceptions")) auto_add = flag->truthy();
  body.erase("auto_add_to_address_exceptions");
  // Looked up only after the erase, so that the pointer does not refer to an entry of the map as
  // it was before.
  const Value* type = body.find("type");
  // Only the maintenance state gets the extra addresses; for another type the flag has no effect.
  if (auto_add && type != nullptr && type->is_string() && type->as_string() == "maintenance") {
    List exceptions;
    // A missing value, or one that is no list, counts as an empty list and is replaced below.
    if (const Value* given = body.find("address_exceptions"); given != nullptr && given->is_list()) {
      exceptions = given->as_list();
    }
    exceptions.insert(exceptions.end(), {Value("127.0.0.1/32"), Value("::1/128")});
    // The caller's address is added so that whoever switches maintenance on is among the
    // exceptions. An empty address would be no usable entry and is left out.
    if (!client_address.empty()) exceptions.emplace_back(client_address);
    body.insert_or_assign("address_exceptions", std::move(exceptions));
  }
  return application::AppState::from_dict(std::move(body));
}

// Takes the texts by value, so that it can sort and move them without touching the caller's. The
// order is that of the bytes, with "B" before "a", and duplicates stay.
List sorted_texts(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  List list;
  for (auto& text : texts) list.emplace_back(std::move(text));
  return list;
}

// HGETALL answers with a flat array of fields and values in turn: "a", "1", "b", "2" becomes a = 1
// and b = 2. A reply that is no array gives an empty map, and a last field without a value is
// dropped.
Map hash_map(const redis::Reply& reply) {
  Map map;
  if (!reply.is_array()) return map;
  for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    map.insert_or_assign(reply.elements[i].str, Value(reply.elements[i + 1].str));
  }
  return map;
}

// Filters in two stages: the "channel" expression is tested on the key before anything is read,
// the other expressions on the info hash afterwards. A channel must pass all of them. The answer
// repeats the filters that were applied and groups the channels by type.
asio::awaitable<Map> channel_info(const redis::RedisAccess& redis, Map filter) {
  // Empty expressions are no filters.
  std::vector<std::pair<std::string, std::unique_ptr<kelm::types::Pattern>>> patterns;
  Map echoed;
  for (auto& [attribute, expression] : filter) {
    if (!expression.truthy()) continue;
    const std::string source = kelm::types::to_text(expression);
    patterns.emplace_back(attribute,
                          std::make_unique<kelm::types::Pattern>(source, kelm::types::PatternMode::search));
    echoed.insert_or_assign(attribute, expression);
  }
  auto client = co_await redis.async_client();
  const std::string base = redis.key("messagebus:channels:");
  std::vector<std::string> keys = co_await client.scan_keys(base + "*", 1000);
  // The info hash of a channel lies under the channel's key plus ":info" and matches the same
  // scan. Without this step it would be listed as a channel of its own.
  std::erase_if(keys, [](const std::string& key) { return key.ends_with(":info"); });
  std::map<std::string, std::vector<std::pair<std::string, Map>>> channels;
  std::vector<redis::Command> reads;
  std::vector<std::string> kept;
  for (auto& key : keys) {
    // The expression sees the full key, including the common prefix, and not just the name shown
    // in the answer. An expression anchored at the start has to allow for that.
    const auto channel = std::find_if(patterns.begin(), patterns.end(), [](const auto& p) { return p.first == "channel"; });
    if (channel != patterns.end() && !channel->second->matches(key)) continue;
    // Reads and kept keys grow in step, so that reply i belongs to key i further down. Whoever
    // skips a key must skip it in both lists.
    reads.emplace_back("HGETALL", key + ":info");
    kept.push_back(std::move(key));
  }
  std::vector<redis::Reply> replies;
  // With no key left there is nothing to ask, and the loop below does not run either.
  if (!reads.empty()) replies = co_await client.call_all(std::move(reads));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    Map info = hash_map(replies[i]);
    // An attribute that is missing or empty in the info hash fails its filter. The "channel"
    // filter is let through here, because it was already applied to the key.
    const bool passes = std::all_of(patterns.begin(), patterns.end(), [&info](const auto& p) {
      if (p.first == "channel") return true;
      const Value* value = info.find(p.first);
      return value != nullptr && value->truthy() && p.second->matches(kelm::types::to_text(*value));
    });
    if (!passes) continue;
    // Cuts the common prefix and splits at the first colon only: "session:abc:1" gives the type
    // "session" and the rest "abc:1". A name without a colon is a type with an empty rest.
    const std::string name = kept[i].substr(base.size());
    const auto colon = name.find(':');
    const std::string type = name.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : name.substr(colon + 1);
    channels[type].emplace_back(rest, std::move(info));
  }
  Map counts;
  Map by_type;
  for (auto& [type, entries] : channels) {
    // The types are keys of a std::map, so each occurs once and in sorted order, which
    // append_unique relies on.
    counts.append_unique(type, static_cast<std::int64_t>(entries.size()));
    Map of_type;
    for (auto& [rest, info] : entries) of_type.insert_or_assign(rest, std::move(info));
    by_type.append_unique(type, std::move(of_type));
  }
  co_return Map{{"filter", std::move(echoed)}, {"number_of_channels", std::move(counts)}, {"channels", std::move(by_type)}};
}

}  // namespace

void add_state_routes(RouteAdder& add, const std::shared_ptr<const AdminSettings>& settings) {
  add.rest("/app-state", {"GET"}, "get_app_state", [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
    co_return Value(settings->app_state()->to_dict());
  });
  add.rest(
      "/app-state", {"POST"}, "set_app_state",
      [settings](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
        // The body is parsed and completed before the state is set, so an error in it leaves the
        // current state alone.
        application::AppState state = state_from_body(json_body_map(request), request.scope.client.host);
        co_await settings->set_app_state(std::move(state));
        // The answer is read back from the settings and not from the body, so the caller sees the
        // state now in force.
        co_return Value(settings->app_state()->to_dict());
      },
      500);
  add.rest("/messagebus-connected-clients", {"GET"}, "get_messagebus_connected_clients",
           [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
             // Pairs the user type asked of the bus with the key under which its ids appear in the
             // answer.
             static constexpr std::array<std::pair<const char*, const char*>, 3> kKinds = {
                 {{"depot", "depot_ids"}, {"client", "client_ids"}, {"user", "user_ids"}}};
             Map ids;
             for (const auto& [type, key] : kKinds) {
               // Both arguments are moved into the call, so each round needs new ones.
               std::vector<std::string> all;
               std::string kind = type;
               std::vector<std::string> connected =
                   co_await settings->bus.get_websocket_connected_users(std::move(all), std::move(kind));
               ids.append_unique(key, sorted_texts(std::move(connected)));
             }
             co_return Value(std::move(ids));
           });
  add.rest(
      "/messagebus-channel-info", {"POST"}, "get_messagebus_channel_info",
      [settings](Request& request, const rest::Commons&) -> asio::awaitable<RestResult> {
        Map body = json_body_map(request);
        Map filter;
        // Without a filter map in the body the filter stays empty, and all channels are listed.
        if (const Value* given = body.find("filter"); given != nullptr && given->is_map()) filter = given->as_map();
        co_return Value(co_await channel_info(settings->redis, std::move(filter)));
      },
      500);
  add.rest("/reload", {"POST"}, "reload", [settings](Request&, const rest::Commons&) -> asio::awaitable<RestResult> {
    // An unset callback and one that reports failure give the same error. The success text says
    // only that the reload was sent, not that it has finished.
    if (!settings->reload_manager || !settings->reload_manager()) fail(500, "Manager pid not found");
    co_return Value("reload sent");
  });
}

}  // namespace vozarerid::admin
