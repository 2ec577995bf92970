// The acl.conf reader on arbitrary bytes: it either refuses the text with its value error or
// gives entries whose patterns are compiled and whose attribute names are not empty.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "server/backend/acl/acl_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vozarerid::backend::acl::AceList entries;
  try {
    entries = vozarerid::backend::acl::parse_acl_text(text, "fuzz.conf", {});
  } catch (const kelm::exceptions::ValueError&) {
    return 0;
  }
  for (const auto& entry : entries) {
    if (!entry.method_re) __builtin_trap();
    entry.matches("host_getObjects");
    for (const auto& attribute : entry.allowed_attributes) {
      if (attribute.empty()) __builtin_trap();
    }
    for (const auto& attribute : entry.denied_attributes) {
      if (attribute.empty()) __builtin_trap();
    }
  }
  return 0;
}
