#pragma once
// Facts of the host that come from the kernel and the firmware, and the system clock.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace kelm::system {

// The kernel command line ("/proc/cmdline" below the system root) as parameters: keys trimmed
// and lower-cased, values the trimmed text after the first "=" (empty without one); a later
// parameter replaces an earlier one of the same key.
std::map<std::string, std::string> get_kernel_params();
std::map<std::string, std::string> parse_kernel_params(std::string_view command_line);

// The trimmed, lower-cased text of "/sys/class/dmi/id/product_uuid" (below the system root), or
// else of `dmidecode -s system-uuid` (10 s time-out, must succeed). An empty answer fails with
// SystemError "Failed to get system uuid from dmidecode".
std::string get_system_uuid();

// Sets the system clock to `utc_time` (whole seconds) by running
// `date --utc --set "<YYYY-MM-DD HH:MM:SS>"`. A failure of `date` raises SystemError
// "Failed to set system time as uid <effective uid>: <exit code> - <error output>".
void set_system_datetime(std::chrono::sys_seconds utc_time);

}  // namespace kelm::system
