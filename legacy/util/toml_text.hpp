#pragma once
// Long texts of the product control file's TOML form: the one writer of TOML multi-line strings
// lives with the control files in common/, under the name the older library uses.

#include "common/package/control_toml.hpp"

namespace kelm::legacy::util {

using package::multiline_string;

}  // namespace kelm::legacy::util
