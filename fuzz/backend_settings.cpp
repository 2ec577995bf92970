// The legacy backend settings reader on arbitrary bytes: a text is read as a module name and a
// literal, or refused with the reader's error; nothing else escapes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/config/backend_config_file.hpp"
#include "common/exceptions/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)kelm::config::parse_backend_settings_text(text, "fuzz.conf");
  } catch (const kelm::exceptions::BackendConfigurationError&) {
  }
  return 0;
}
