// The package content list reader on arbitrary bytes: it either refuses a line with a value error
// or gives one entry per listed path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "legacy/util/package_content_file.hpp"
#include "legacy/util/text_encoding.hpp"

using kelm::legacy::util::PackageContentFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lines = kelm::legacy::util::split_lines(kelm::legacy::util::decode_with_fallbacks(bytes));
  if (lines.empty()) return 0;
  PackageContentFile file(std::string("/nonexistent/x.files"));
  try {
    if (file.parse(lines).size() > lines.size()) __builtin_trap();
  } catch (const kelm::exceptions::ValueError&) {
  }
  return 0;
}
