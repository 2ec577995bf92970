/*
 * Turns request bodies into call records and response records into answer bytes. On the way in, a
 * body is decoded once and its maps are taken apart by moving; one bad call throws and so fails
 * the whole body. On the way out, a lone success record with rows is written key by key from its
 * source, while other answers first become values for the body codec. That second way empties the
 * records, so whoever needs them afterwards must keep a copy.
 */
#include "server/jsonrpc/jsonrpc_records.hpp"

#include <ctime>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/json.hpp"
#include "common/utils/body_codec.hpp"
#include "common/utils/msgpack.hpp"

namespace vozarerid::jsonrpc {
namespace {

// Splits the time into whole seconds for strftime and a six-digit rest: 1500000 microseconds give
// "1970-01-01T00:00:01.500000+00:00".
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
  // gmtime_r fills this local struct, where gmtime would use a buffer shared between threads.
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

// Works on a copy, so one function builds the wire forms and the record itself keeps its result
// and texts.
Value JsonRpcResponse::to_value() const& { return JsonRpcResponse(*this).to_value(); }

Value JsonRpcResponse::to_value() && {
  // Built entry by entry: an initializer list would copy the result once more.
  const auto map_of = [](std::initializer_list<const char*> names, std::initializer_list<Value*> values) {
    // Names and values are walked in step, so both lists need the same length. Each value is moved
    // out, so a variable can go into one map once.
    Map map;
    map.reserve(names.size());
    auto value = values.begin();
    for (const char* name : names) map.append_unique(name, std::move(**value++));
    return map;
  };
  Value null;
  Value version("2.0");
  // An error record skips this read: its rows, if set, stay untouched and don't reach the wire.
  if (!is_error && rows) {
    result = kelm::objects::to_value(kelm::objects::ObjectValue(std::move(rows)));
    rows = nullptr;
  }
  if (!is_error) {
    if (jsonrpc20) return map_of({"id", "result", "jsonrpc"}, {&id, &result, &version});
    return map_of({"id", "result", "error"}, {&id, &result, &null});
  }
  Value message(std::move(error_message));
  Value class_name(std::move(error_class));
  Value code(0);
  if (jsonrpc20) {
    Value data(map_of({"class", "details"}, {&class_name, &error_details}));
    Value error(map_of({"message", "code", "data"}, {&message, &code, &data}));
    return map_of({"id", "error", "jsonrpc"}, {&id, &error, &version});
  }
  Value error(map_of({"message", "class", "details"}, {&message, &class_name, &error_details}));
  return map_of({"id", "error", "result"}, {&id, &error, &null});
}

namespace {

// A success record with rows, as `to_value` would encode it: the record's map written key by key
// with the rows' list in place of the result.
void encode_with_rows(const JsonRpcResponse& response, std::string_view serialization, std::string& out,
                      AnswerSink* sink) {
  // `out` may already hold bytes of the caller; a failure cuts back to this point, not to empty.
  const std::size_t start = out.size();
  const bool msgpack = serialization == "msgpack";
  const auto key = [&](std::string_view name, bool first) {
    if (msgpack) {
      kelm::utils::msgpack_write_str(name, out);
    } else {
      if (!first) out += ',';
      kelm::types::write_json_string(name, out);
      out += ':';
    }
  };
  const auto value = [&](const Value& v) { kelm::utils::encode_body(v, serialization, out); };
  try {
    // Both forms are maps of three keys: "id", "result", then "jsonrpc" or "error".
    if (msgpack) {
      // MessagePack's head byte for a small map is 0x80 plus the entry count, here 3. Another key
      // would have to change it.
      out += static_cast<char>(0x83);
    } else {
      out += '{';
    }
    key("id", true);
    value(response.id);
    key("result", false);
    const kelm::objects::ObjectSource& rows = *response.rows;
    if (sink == nullptr || !rows.lists_objects()) {
      // Whole, in the source's own encoding: only a list of objects has pieces to hand on.
      if (msgpack) {
        rows.write_msgpack(out);
      } else {
        rows.write_json(out);
      }
    } else if (msgpack) {
      // The rows wait (with the sink) until they are counted.
      std::string held;
      // The array head needs the row count, known once the last row is written, so rows go to
      // `held` and not to `out`. With 500 rows of which the sink took 300, `out` then gets the
      // head for 500, the 300 released rows and the 200 left in `held`.
      const std::size_t count = kelm::objects::write_source_msgpack_elements(
          rows, held, [sink](std::string& so_far) { sink->hold(so_far); });
      kelm::utils::msgpack_write_array_head(count, out);
      sink->release(out);
      out += held;
    } else {
      (void)kelm::objects::write_source_json(rows, out, [sink](std::string& so_far) { sink->pass(so_far); });
    }
    if (response.jsonrpc20) {
      key("jsonrpc", false);
      value(Value("2.0"));
    } else {
      key("error", false);
      value(Value());
    }
    if (!msgpack) out += '}';
  } catch (...) {
    // Once the sink has sent bytes from the front of `out`, `start` no longer marks the same
    // place, and a resize could even lengthen the text.
    if (sink == nullptr || !sink->sent()) out.resize(start);
    throw;
  }
}

// Both forms of `jsonrpc_request_from_dict`: `M` is `const Map` (copies) or `Map` (takes).
template <typename M>
JsonRpcRequest request_from_dict(M& call, std::string client) {
  JsonRpcRequest request;
  const Value* method = call.find("method");
  if (method == nullptr) throw kelm::exceptions::KeyError("'method'");
  request.method = method->as_string();
  // For a `const Map` the pointer is const too, so std::move falls back to a copy; for `Map` it
  // takes the value. An id of null, false or "" keeps the default 0.
  if (auto* id = call.find("id"); id != nullptr && id->truthy()) request.id = std::move(*id);
  // The truth test comes before the type test: an empty text passes as no params, a filled one
  // such as "a" throws TypeError.
  if (auto* params = call.find("params"); params != nullptr && params->truthy()) {
    if (!params->is_list() && !params->is_map()) {
      throw kelm::exceptions::TypeError(fmt::format("Invalid params of type {}: list or dict expected", kind_name(params->kind())));
    }
    request.params = std::move(*params);
  }
  const Value* version = call.find("jsonrpc");
  request.jsonrpc20 = version != nullptr && version->is_string() && version->as_string() == "2.0";
  request.info.client = std::move(client);
  return request;
}

}  // namespace

void encode_responses(std::vector<JsonRpcResponse>& responses, std::string_view serialization, std::string& out,
                      AnswerSink* sink) {
  // One record is answered without a list around it, even if the call came in an array of one; no
  // records give an empty list.
  if (responses.size() == 1) {
    JsonRpcResponse& single = responses.front();
    if (!single.is_error && single.rows && (serialization == "json" || serialization == "msgpack")) {
      return encode_with_rows(single, serialization, out, sink);
    }
    return kelm::utils::encode_body(std::move(single).to_value(), serialization, out);
  }
  // In a batch, rows are read into values first and the sink is not used.
  List list;
  list.reserve(responses.size());
  for (JsonRpcResponse& response : responses) list.push_back(std::move(response).to_value());
  kelm::utils::encode_body(Value(std::move(list)), serialization, out);
}

JsonRpcRequest jsonrpc_request_from_dict(const Map& call, std::string client) {
  return request_from_dict(call, std::move(client));
}

JsonRpcRequest jsonrpc_request_from_dict(Map&& call, std::string client) {
  // `call` has a name and is thus an lvalue here, so M becomes `Map` and the template takes id and
  // params.
  return request_from_dict(call, std::move(client));
}

std::vector<JsonRpcRequest> jsonrpc_request_from_data(std::string_view data, std::string_view serialization,
                                                      const std::string& client) {
  Value decoded = kelm::utils::decode_body(data, serialization);
  std::vector<JsonRpcRequest> requests;
  if (decoded.is_list()) {
    requests.reserve(decoded.as_list().size());
    for (Value& call : decoded.as_list()) requests.push_back(jsonrpc_request_from_dict(std::move(call.as_map()), client));
  } else {
    requests.push_back(jsonrpc_request_from_dict(std::move(decoded.as_map()), client));
  }
  return requests;
}

}  // namespace vozarerid::jsonrpc
