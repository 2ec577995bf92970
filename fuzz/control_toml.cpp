// The "control.toml" reader on arbitrary text: it either refuses it with an error or gives a
// product that the writer can write.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "common/package/control_toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelm::package::ControlFileData control;
  try {
    control = kelm::package::parse_control_toml_text(std::string(reinterpret_cast<const char*>(data), size), "control.toml");
  } catch (const std::exception&) {
    return 0;
  }
  if (!control.product) __builtin_trap();
  (void)kelm::package::control_toml_text(control);
  return 0;
}
