// The line-keeping INI editor on arbitrary bytes: a lenient reading writes the text back unchanged,
// a strict one fails only on a repeated section, and a value set is read back until removed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/config/ini_editor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kelm::config::IniEditor ini(text, false);
  if (ini.text() != text) __builtin_trap();
  try {
    kelm::config::IniEditor strict(text);
  } catch (const kelm::config::IniDuplicateSectionError&) {
  }
  for (const auto& section : ini.sections()) (void)ini.get(section, "root_url");
  ini.set("server", "root_url", "x");
  if (ini.get("server", "root_url") != "x") __builtin_trap();
  ini.remove("server", "root_url");
  if (ini.get("server", "root_url")) __builtin_trap();
  ini.set_first("server", "root_url", "y");
  if (ini.get("server", "root_url") != "y") __builtin_trap();
  (void)ini.remove_section("server");
  return 0;
}
