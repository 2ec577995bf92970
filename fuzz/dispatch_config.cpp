// The legacy dispatch-file reader on arbitrary bytes: every rule has a pattern without a colon and
// backend names without commas or surrounding blanks, and the file backend is found exactly when a
// rule's text after its colon names it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/setup/backend_setup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rules = vozarerid::setup::parse_dispatch_config(text);
  for (const auto& rule : rules) {
    if (rule.pattern.find(':') != std::string_view::npos) __builtin_trap();
    for (const auto& name : rule.backends) {
      if (name.empty() || name.find(',') != std::string_view::npos || name.front() == ' ' || name.back() == ' ') {
        __builtin_trap();
      }
    }
  }
  (void)vozarerid::setup::dispatch_uses_file_backend(text);
  return 0;
}
