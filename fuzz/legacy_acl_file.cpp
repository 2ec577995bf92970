// The older library's acl.conf reader on arbitrary lines: it returns records or fails with a
// ValueError, and every record has a known type and attribute names without surrounding blanks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "legacy/util/backend_acl_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  try {
    const auto acl = kelm::legacy::util::BackendACLFile("/nonexistent/acl.conf").parse(lines);
    for (const auto& [pattern, entries] : acl) {
      for (const auto& entry : entries) {
        if (!entry.at("type").is_string()) __builtin_trap();
        for (const auto& name : entry.at("allowAttributes").as_list()) {
          const std::string& text_value = name.as_string();
          if (text_value.empty() || text_value.front() == ' ' || text_value.back() == ' ') __builtin_trap();
        }
      }
    }
  } catch (const kelm::exceptions::ValueError&) {
  }
  return 0;
}
