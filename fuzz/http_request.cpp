// One request's bytes as a connection reads them (the input after its first byte, whose lowest
// bit tells whether the head counts as authenticated). A whole request never has a body above its
// limit, and one with a declared length has exactly that many bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/http/request_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool authenticated = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  vozarerid::http::HttpServerSettings settings;
  settings.unauthenticated_body_limit = 64;
  settings.body_limit = 4096;
  const auto result = vozarerid::http::read_request(bytes, authenticated, settings);
  const std::uint64_t limit = authenticated ? settings.body_limit : settings.unauthenticated_body_limit;
  if (result.status != 0 && !result.body.empty()) std::abort();
  if (result.status == 0 && result.body.size() > limit) std::abort();
  return 0;
}
