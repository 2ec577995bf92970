#pragma once
// The JSON-RPC records as the daemon speaks them over HTTP and the message bus: one request
// record per call (1.0 or 2.0), one response record per call and their wire forms; bodies and
// their compressions are the body codec's (common/utils/body_codec.hpp). Plain values and
// functions: usable from any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects/transport.hpp"
#include "common/types/value.hpp"

namespace vozarerid::jsonrpc {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Bookkeeping of a call; never on the wire.
struct RequestInfo {
  // "<client address>/<user agent>" of the session.
  std::string client;
  // When the call was decoded.
  std::chrono::system_clock::time_point date = std::chrono::system_clock::now();
  // The called method is deprecated.
  bool deprecated = false;
  // Seconds the call took, once it ended.
  double duration = 0;
};

struct JsonRpcRequest {
  std::string method;
  // Integer or text; 0 when the call gave none.
  Value id = Value(0);
  // List or map; an empty list when the call gave none.
  Value params = Value(List{});
  // "jsonrpc": "2.0" was given.
  bool jsonrpc20 = false;
  RequestInfo info;

  // The record with all its fields, `info` included (debug log files).
  Value to_debug_value() const;
};

struct JsonRpcResponse {
  Value id = Value(0);
  bool jsonrpc20 = false;
  // Success: the result in transport form.
  Value result = {};
  // Success: instead of `result`, a source of objects read while the answer is encoded.
  kelm::objects::ObjectSourcePtr rows = {};
  // Error records only.
  bool is_error = false;
  std::string error_message = {};
  std::string error_class = {};
  // The failure's details (administrators only), else null.
  Value error_details = {};

  // The wire form: 1.0 {"id", "result", "error"} or {"id", "error", "result"}, 2.0 {"id",
  // "result", "jsonrpc"} or {"id", "error": {"message", "code": 0, "data": {"class",
  // "details"}}, "jsonrpc"}.
  // With `rows`, the objects are read into the result here.
  Value to_value() const&;
  // The same, taking the result and the error texts instead of copying them.
  Value to_value() &&;
};

// Where an answer goes while its rows are written, for answers sent in pieces as they grow.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // Between rows, with the answer so far: may send bytes from the front of `out`, taking them out.
  virtual void pass(std::string& out) = 0;
  // Between MessagePack rows, whose count goes before them: may set the rows so far aside,
  // taking them out of `held`.
  virtual void hold(std::string& held) = 0;
  // Appends what was set aside to `out`, in order, passing it on in pieces.
  virtual void release(std::string& out) = 0;
  // Whether bytes of the answer left: a failure can then no longer become an error record.
  virtual bool sent() const = 0;
};

// The encoded answer of a request's responses ("json", "msgpack", …): one record alone, several
// as a list; the records' results are taken, not copied. A single record with rows has its objects
// written straight into `out` ("json", "msgpack"), with the bytes the same objects give as values,
// and, with a sink, handed to it between rows; a failure reading them leaves `out` as it was
// unless the sink sent part of it.
void encode_responses(std::vector<JsonRpcResponse>& responses, std::string_view serialization, std::string& out,
                      AnswerSink* sink = nullptr);

// One call record from a decoded call map: 2.0 when "jsonrpc" is the text "2.0"; id 0 when absent
// or false-like; params an empty list when absent or empty. KeyError "'method'" without method.
JsonRpcRequest jsonrpc_request_from_dict(const Map& call, std::string client);
// The same, taking id and params out of `call` instead of copying them.
JsonRpcRequest jsonrpc_request_from_dict(Map&& call, std::string client);
// The call records of a body ("json" or "msgpack", read by the body codec): one per element of a
// top-level array, else one.
std::vector<JsonRpcRequest> jsonrpc_request_from_data(std::string_view data, std::string_view serialization,
                                                      const std::string& client);

// "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

}  // namespace vozarerid::jsonrpc
