// The readers of account listings on arbitrary bytes: lines of the legacy passwd file, passwd
// entries of the name services and directory search answers. None may fail; what they keep holds
// no separator where the format forbids one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/utils/depot_user.hpp"
#include "server/utils/system_users.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (const auto entry = vozarerid::utils::parse_passwd_file_line(line)) {
      if (entry->first.empty() || entry->first.find(':') != std::string::npos || entry->second.empty() ||
          entry->second.find_first_of(" \t:") != std::string::npos) {
        __builtin_trap();
      }
    }
    if (const auto user = vozarerid::utils::parse_passwd_entry(line, vozarerid::utils::NameService::FILES)) {
      if (user->username.find(':') != std::string::npos) __builtin_trap();
    }
    start = end + 1;
  }
  (void)vozarerid::utils::parse_ucs_user_entry(text);
  return 0;
}
