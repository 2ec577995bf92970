// The hardware-audit configuration readers on arbitrary text: the part before the first line
// "---" is the configuration file, the rest a locale file. Refusals come as the readers' own
// errors; whatever is accepted resolves to classes whose names and types are safe in SQL.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "server/backend/hwaudit/hwaudit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find("\n---\n");
  const std::string_view config = input.substr(0, split);
  const std::string_view locale = split == std::string_view::npos ? std::string_view() : input.substr(split + 5);
  const kelm::types::Map translations = vozarerid::backend::hwaudit::parse_translations(locale);
  kelm::types::List classes;
  try {
    classes = vozarerid::backend::hwaudit::parse_audit_hardware_classes(config, "fuzz");
  } catch (const kelm::exceptions::BackendConfigurationError&) {
    return 0;
  }
  kelm::types::List resolved;
  try {
    resolved = vozarerid::backend::hwaudit::resolve_audit_hardware_classes(classes, translations, "fuzz", "fuzz");
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (const auto& entry : resolved) {
    for (const auto& value : entry.as_map().at("Values").as_list()) {
      if (!vozarerid::backend::hwaudit::is_allowed_column_type(value.as_map().at("Type").as_string())) __builtin_trap();
    }
  }
  return 0;
}
