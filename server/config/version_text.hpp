#pragma once

#include <string>

namespace vozarerid::config {

// The daemon's version text: its own version and, in brackets, that of the common library, as
// `--version`, the status pages, backup meta records and upgrade issues show it.
std::string get_version_string();

}  // namespace vozarerid::config
