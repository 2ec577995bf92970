// Content-Disposition values of uploads: any text reads without failing, and a file name read from
// one is written back as a header value without line breaks that reads as the same name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/filetransfer/web/content_disposition.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto parsed = vozarerid::filetransfer::parse_content_disposition(value);
  const auto filename = parsed.filename();
  (void)vozarerid::filetransfer::media_type_for(value);
  if (!filename) return 0;
  const std::string written = vozarerid::filetransfer::attachment_disposition(*filename);
  if (written.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  if (vozarerid::filetransfer::parse_content_disposition(written).filename() != filename) __builtin_trap();
  return 0;
}
