// JSON-RPC request bodies: the first byte picks the encoding (even: JSON, odd: MessagePack), the
// rest is the body. Any body becomes call records or fails with a value, type or key error; every
// record has a method and list or map params.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "server/jsonrpc/jsonrpc_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view serialization = (data[0] % 2) == 0 ? "json" : "msgpack";
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    for (const auto& request : vozarerid::jsonrpc::jsonrpc_request_from_data(body, serialization, "fuzz")) {
      if (!request.params.is_list() && !request.params.is_map()) std::abort();
    }
  } catch (const kelm::exceptions::ValueError&) {
  } catch (const kelm::exceptions::TypeError&) {
  } catch (const kelm::exceptions::KeyError&) {
  }
  return 0;
}
