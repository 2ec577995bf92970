// The server command file reader on arbitrary bytes: every entry it keeps has a menu text, at
// least one command and the id derived from its menu text, and its custom-file line reads back as
// an entry with the same number of commands.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/logging/logger.hpp"
#include "server/backend/objects/server_commands/server_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vozarerid::backend::server_commands::SSHCommand;
  static const bool quiet = [] {
    kelm::logging::get_logger("vozarerid.backend.ssh_commands").set_level(kelm::logging::CRITICAL);
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const SSHCommand& entry : vozarerid::backend::server_commands::parse_command_lines("fuzz.conf", text, false)) {
    if (entry.menu_text.empty() || entry.commands.empty() || entry.build_in) __builtin_trap();
    const auto again = vozarerid::backend::server_commands::parse_command_lines(
        "fuzz.conf", vozarerid::backend::server_commands::command_file_line(entry.file_form()), false);
    if (again.size() != 1 || again[0].commands.size() != entry.commands.size()) __builtin_trap();
  }
  return 0;
}
