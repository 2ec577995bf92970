// The "enabled" insertion of the backend settings files on arbitrary bytes: a text that does not
// read is refused with the reader's error; an insertion always gives a text that reads as the
// same mapping with "enabled" true.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/config/backend_config_file.hpp"
#include "common/exceptions/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> updated;
  try {
    updated = kelm::config::insert_enabled_option(text, "fuzz.conf");
  } catch (const kelm::exceptions::BackendConfigurationError&) {
    return 0;
  }
  if (!updated) return 0;
  const auto map = kelm::config::parse_backend_config_text(*updated, "fuzz.conf");
  if (!map) __builtin_trap();
  const auto* enabled = map->find("enabled");
  if (enabled == nullptr || !enabled->is_bool() || !enabled->as_bool()) __builtin_trap();
  return 0;
}
