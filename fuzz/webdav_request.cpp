// The parts of a WebDAV request read from outside: the first byte picks the reader (PROPFIND,
// PROPPATCH or LOCK body, If header, Destination, Range, raw path), the rest is its input. Any
// input is read or refused with DavError; an accepted path never holds a "." or ".." segment.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/webdav/engine/dav_request.hpp"

namespace {

namespace dav = vozarerid::webdav;

void check_segments(std::string_view path) {
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view segment = path.substr(at, slash - at);
    if (segment == "." || segment == "..") __builtin_trap();
    at = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 7) {
      case 0: (void)dav::parse_propfind(input); break;
      case 1: (void)dav::parse_proppatch(input); break;
      case 2: (void)dav::parse_lockinfo(input); break;
      case 3: (void)dav::parse_if_header(input); break;
      case 4: {
        const std::string path = dav::destination_path(input, "localhost:4447");
        check_segments(dav::checked_path(path, path));
        break;
      }
      case 5: {
        const auto range = dav::parse_range(input, 1000);
        if (range && (range->first > range->last || range->last >= 1000)) __builtin_trap();
        break;
      }
      default: {
        dav::check_raw_path(input);
        const std::string decoded = dav::percent_decode(input);
        check_segments(decoded);
        (void)dav::percent_encode_path(decoded);
        break;
      }
    }
  } catch (const dav::DavError&) {
  }
  return 0;
}
