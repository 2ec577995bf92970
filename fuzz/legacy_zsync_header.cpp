// The zsync control file header reader on arbitrary bytes: it either refuses a header line with
// a value error or keeps every byte after the header's end as the checksum data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "legacy/util/zsync_file.hpp"

using kelm::legacy::util::ZsyncFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ZsyncFile file(std::string("/nonexistent/a.zsync"));
  try {
    file.parse_bytes(bytes);
  } catch (const kelm::exceptions::ValueError&) {
    return 0;
  }
  if (file.data().size() > bytes.size() || bytes.substr(bytes.size() - file.data().size()) != file.data()) {
    __builtin_trap();
  }
  for (const auto& [key, value] : file.header()) {
    if (key.find(':') != std::string::npos) __builtin_trap();
  }
  return 0;
}
