/*
 * Formats two version constants, so versions 1.0 and 2.0 would give "1.0 [kelm-common=2.0]".
 */
#include "server/config/version_text.hpp"

#include <fmt/format.h>

#include "common/config/kelm_config.hpp"
#include "server/config/version.hpp"

namespace vozarerid::config {

std::string get_version_string() {
  return fmt::format("{} [kelm-common={}]", kVersion, kelm::config::kCommonLibraryVersion);
}

}  // namespace vozarerid::config
