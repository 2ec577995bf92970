#include "server/jsonrpc/jsonrpc_records.hpp"

#include <ctime>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"
#include "common/utils/msgpack.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::jsonrpc {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string rfc3339(std::chrono::system_clock::time_point time) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06d}+00:00", text, static_cast<int>(micros % 1000000));
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

Value JsonRpcRequest::to_debug_value() const {
  Map map{{"method", method}, {"id", id}, {"params", params}};
  if (jsonrpc20) map.append_unique("jsonrpc", "2.0");
  map.append_unique("info", Map{{"client", info.client},
                                {"date", rfc3339(info.date)},
                                {"deprecated", info.deprecated},
                                {"duration", info.duration}});
  return map;
}

Value JsonRpcResponse::to_value() const {
  if (!is_error) {
    if (jsonrpc20) return Map{{"id", id}, {"result", result}, {"jsonrpc", "2.0"}};
    return Map{{"id", id}, {"result", result}, {"error", Value()}};
  }
  if (jsonrpc20) {
    return Map{{"id", id},
               {"error", Map{{"message", error_message}, {"code", 0}, {"data", Map{{"class", error_class}, {"details", error_details}}}}},
               {"jsonrpc", "2.0"}};
  }
  return Map{{"id", id},
             {"error", Map{{"message", error_message}, {"class", error_class}, {"details", error_details}}},
             {"result", Value()}};
}

JsonRpcRequest jsonrpc_request_from_dict(const Map& call, std::string client) {
  JsonRpcRequest request;
  const Value* method = call.find("method");
  if (method == nullptr) throw kelm::exceptions::KeyError("'method'");
  request.method = method->as_string();
  if (const Value* id = call.find("id"); id != nullptr && id->truthy()) request.id = *id;
  if (const Value* params = call.find("params"); params != nullptr && params->truthy()) {
    if (!params->is_list() && !params->is_map()) {
      throw kelm::exceptions::TypeError(fmt::format("Invalid params of type {}: list or dict expected", kind_name(params->kind())));
    }
    request.params = *params;
  }
  const Value* version = call.find("jsonrpc");
  request.jsonrpc20 = version != nullptr && version->is_string() && version->as_string() == "2.0";
  request.info.client = std::move(client);
  return request;
}

std::vector<JsonRpcRequest> jsonrpc_request_from_data(std::string_view data, std::string_view serialization,
                                                      const std::string& client) {
  const Value decoded = deserialize_data(data, serialization);
  std::vector<JsonRpcRequest> requests;
  if (decoded.is_list()) {
    requests.reserve(decoded.as_list().size());
    for (const Value& call : decoded.as_list()) requests.push_back(jsonrpc_request_from_dict(call.as_map(), client));
  } else {
    requests.push_back(jsonrpc_request_from_dict(decoded.as_map(), client));
  }
  return requests;
}

std::optional<std::string> get_serialization(std::string_view header) {
  const std::string text = kelm::utils::to_lower(header);
  if (contains(text, "msgpack")) return "msgpack";
  if (contains(text, "json")) return "json";
  return std::nullopt;
}

std::optional<std::string> get_compression(std::string_view header) {
  if (header.empty()) return std::nullopt;
  const std::string text = kelm::utils::to_lower(header);
  if (text == "identity") return std::nullopt;
  for (const char* name : {"lz4", "deflate", "gzip"}) {
    if (contains(text, name)) return std::string(name);
  }
  throw kelm::exceptions::ValueError(fmt::format("Unhandled Content-Encoding '{}'", text));
}

Value deserialize_data(std::string_view data, std::string_view serialization) {
  if (serialization == "msgpack") return kelm::utils::msgpack_decode(data);
  if (serialization == "json") return kelm::types::json_decode(data);
  throw kelm::exceptions::ValueError(fmt::format("Unhandled serialization '{}'", serialization));
}

std::string serialize_data(const Value& value, std::string_view serialization) {
  if (serialization == "msgpack") return kelm::utils::msgpack_encode(value);
  if (serialization == "json") return kelm::types::json_encode(value);
  throw kelm::exceptions::ValueError(fmt::format("Unhandled serialization '{}'", serialization));
}

}  // namespace vozarerid::jsonrpc
