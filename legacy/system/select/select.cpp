#include "legacy/system/select/select.hpp"

#include <sys/utsname.h>

#include <string>

#include <fmt/format.h>

#include "common/system/errors.hpp"
#include "common/utils/text.hpp"
#include "legacy/system/linux/linux.hpp"
#include "legacy/system/macos/macos.hpp"
#include "legacy/system/windows/windows.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::system {

System select_system(std::string_view system_name) {
  const std::string name = utils::to_lower(system_name);
  if (name == "linux") return System(name, linux_operations(), posix_hooks());
  // The macOS layer runs only outside programs, so it works wherever they answer.
  if (name == "darwin") return System(name, macos_operations(), posix_hooks());
  // No binding of the Windows facade to the system is built: the layer's operations that need the
  // Windows API fail with NotImplementedError, the others (file version resources, firmware facts)
  // work.
  if (name == "windows") return windows::windows_layer(std::make_shared<windows::WinApi>());
  util::general_logger().error("Unable to import System library for system {}", name);
  throw kelm::system::SystemError(fmt::format("Unable to import System library for system {}", name));
}

System select_system() {
  struct utsname uts {};
  if (::uname(&uts) != 0) throw kelm::system::SystemError("Failed to get the system name");
  return select_system(uts.sysname);
}

}  // namespace kelm::legacy::system
