// Query strings of requests (WebSocket endpoints, REST lists): any text is decoded into name/value
// pairs or refused with a value error; the values of each name read as a list without failing.

#include <cstdint>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "server/application/websocket_endpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  try {
    const auto params = vozarerid::application::parse_query(query);
    for (const auto& [name, value] : params) {
      (void)vozarerid::application::parse_list(vozarerid::application::query_values(params, name));
    }
  } catch (const kelm::exceptions::ValueError&) {
  }
  return 0;
}
