// The older library's dispatch-file reader on arbitrary lines: every rule has a pattern without a
// colon and backend names without commas or surrounding blanks; the used backends are the names
// the rules hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "legacy/backend/backend_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  kelm::legacy::backend::BackendDispatchConfigFile file("/nonexistent/dispatch.conf");
  const auto rules = file.parse(lines);
  std::size_t names = 0;
  for (const auto& rule : rules) {
    if (rule.pattern.find(':') != std::string::npos) __builtin_trap();
    for (const auto& name : rule.backends) {
      if (name.empty() || name.find(',') != std::string::npos || name.front() == ' ' || name.back() == ' ') {
        __builtin_trap();
      }
      ++names;
    }
  }
  if (file.getUsedBackends(lines).size() > names) __builtin_trap();
  return 0;
}
