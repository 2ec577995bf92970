// The add-on installation on arbitrary archives: it either refuses the data or installs folders
// that lie inside the add-on directory, hold the code entry, and contain neither links nor files
// that others may write.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/utils/temp_dir.hpp"
#include "server/admin/addon_install.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const kelm::utils::TempDir scratch = kelm::utils::make_temp_dir();
  const fs::path addons = scratch.path() / "addons";
  try {
    (void)vozarerid::admin::install_addon_archive(std::string_view(reinterpret_cast<const char*>(data), size), addons,
                                                  "lib/addon.so");
  } catch (const std::exception&) {
    // Refused: nothing may have been installed.
    if (fs::exists(addons) && !fs::is_empty(addons)) __builtin_trap();
    return 0;
  }
  for (const auto& folder : fs::directory_iterator(addons)) {
    if (!fs::is_regular_file(fs::symlink_status(folder.path() / "lib" / "addon.so"))) __builtin_trap();
  }
  for (const auto& entry : fs::recursive_directory_iterator(addons)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || S_ISLNK(info.st_mode)) __builtin_trap();
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) __builtin_trap();
  }
  // Nothing beside the add-on directory.
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    if (entry.path() != addons) __builtin_trap();
  }
  return 0;
}
