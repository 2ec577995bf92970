// The texts a bus peer or a configuration hands the bus client: the reason of a close and the
// answer of a refused handshake (their Retry-After waits), a proxy URL and a cookie value. None
// may fail; waits are whole, non-negative seconds and proxy ports valid.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/client/messagebus_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (const auto wait : {kelm::client::retry_after_in(input), kelm::client::retry_after_line(input)}) {
    if (wait && (*wait < 0 || *wait > 1e9)) std::abort();
  }
  if (const auto proxy = kelm::client::parse_proxy_url(input); proxy && (proxy->port <= 0 || proxy->port > 65535)) {
    std::abort();
  }
  for (const char c : kelm::client::percent_encode_cookie_value(input)) {
    if (static_cast<unsigned char>(c) <= ' ' || c == ';' || c == ',') std::abort();
  }
  return 0;
}
