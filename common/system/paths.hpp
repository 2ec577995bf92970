#pragma once
// The fixed paths of the operating system that this layer reads, in one place. Each is written
// as on the real system and read through `kelm::utils::fixed_path()`, which places it below the
// process-wide root of common/utils/fixed_paths.hpp: "/" unless `set_fixed_path_root()` names
// another directory. Tests point that root at a temporary directory so that they never read the
// machine's own files; programs leave it alone. Facts this layer caches are read again after a
// change of the root.

#include <array>
#include <string_view>

#include "common/utils/fixed_paths.hpp"

namespace kelm::system::paths {

inline constexpr std::string_view kOsRelease = "/etc/os-release";
inline constexpr std::string_view kOsReleaseFallback = "/usr/lib/os-release";
inline constexpr std::string_view kLsbRelease = "/etc/lsb-release";
inline constexpr std::string_view kResolvConf = "/etc/resolv.conf";
inline constexpr std::string_view kUtmp = "/var/run/utmp";
inline constexpr std::string_view kProc = "/proc";
inline constexpr std::string_view kProcCmdline = "/proc/cmdline";
inline constexpr std::string_view kProcNetDev = "/proc/net/dev";
inline constexpr std::string_view kProcNetRoute = "/proc/net/route";
inline constexpr std::string_view kProcNetIpv6Route = "/proc/net/ipv6_route";
inline constexpr std::string_view kProductUuid = "/sys/class/dmi/id/product_uuid";
// A device, not a file of the machine's state: never placed below the root.
inline constexpr std::string_view kDevNull = "/dev/null";

// Install directories of the system's programs: library-path entries below them never reach a
// child process. Compared as texts, never read, so they are not placed below the root.
inline constexpr std::array<std::string_view, 3> kInstallDirs = {
    "/usr/lib/kelmclientd", "/usr/lib/vozarerid", "/usr/lib/kelm-agent"};

}  // namespace kelm::system::paths
