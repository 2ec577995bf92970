// The readers of the package tools' listings (dpkg, yum, zypper) on arbitrary bytes. None may
// fail; every entry kept has a name and a version without blanks around them, and a listing
// without names keeps only the product family's packages.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/utils/system_packages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string_view tool : {"dpkg", "yum", "zypper"}) {
    for (const auto& [name, version] : vozarerid::utils::parse_installed_packages(tool, text, std::nullopt)) {
      if (!name.starts_with("kelm") || version.empty()) __builtin_trap();
      if (name.find_first_of(" \t") != std::string::npos || version.front() == ' ' || version.back() == ' ') {
        __builtin_trap();
      }
    }
    (void)vozarerid::utils::parse_installed_packages(tool, text, std::vector<std::string>{"bash", "kelm-server"});
  }
  return 0;
}
