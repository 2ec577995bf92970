// The older reader of the global configuration file on arbitrary bytes: it either refuses the
// text with its parse error or keeps only its three sections.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/exceptions/errors.hpp"
#include "legacy/util/kelm_conf_file.hpp"
#include "legacy/util/text_encoding.hpp"

using kelm::legacy::util::KelmConfFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lines = kelm::legacy::util::split_lines(kelm::legacy::util::decode_with_fallbacks(bytes));
  if (lines.empty()) return 0;
  KelmConfFile file(std::string("/nonexistent/kelm.conf"));
  try {
    const kelm::types::Map& config = file.parse(lines);
    for (const auto& [section, entries] : config) {
      if (section != "groups" && section != "packages" && section != "ldap_auth") __builtin_trap();
    }
    file.getKelmAdminGroup();
    file.isPigzEnabled();
    file.get_ldap_auth_config();
  } catch (const kelm::exceptions::ValueError&) {
  }
  return 0;
}
