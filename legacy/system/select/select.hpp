#pragma once
// Selection of the operating-system layer. The embedding program selects once and keeps the
// layer, which never changes; there is no process-wide current layer.

#include <string_view>

#include "legacy/system/layer.hpp"

namespace kelm::legacy::system {

// The layer for the system name, lower-cased first: "linux", "darwin" (macOS) or "windows" (whose
// Windows facade is that of a system without the Windows API). For any other name, "Unable to
// import System library for system <name>" is logged at level error and raised as SystemError.
System select_system(std::string_view system_name);

// The layer of the running system, by the name the kernel reports (uname).
System select_system();

}  // namespace kelm::legacy::system
