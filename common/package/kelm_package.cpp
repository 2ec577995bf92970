#include "common/package/kelm_package.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "common/exceptions/errors.hpp"

namespace kelm::package {
namespace {

namespace fs = std::filesystem;

// "['KELM', 'CLIENT_DATA']"
std::string quoted_names(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "'" + names[i] + "'";
  }
  return text + "]";
}

}  // namespace

std::string package_archive_name(std::string_view id, std::string_view product_version,
                                 std::string_view package_version, const std::optional<std::string>& custom_name) {
  if (custom_name) return fmt::format("{}_{}-{}~{}.kelm", id, product_version, package_version, *custom_name);
  return fmt::format("{}_{}-{}.kelm", id, product_version, package_version);
}

PackageFileName package_data_from_archive(const fs::path& package_archive) {
  const std::string name = package_archive.stem().string();
  const auto underscore = name.rfind('_');
  const std::string versions = underscore == std::string::npos ? name : name.substr(underscore + 1);
  const auto dash = versions.find('-');
  if (underscore == std::string::npos || underscore == 0 || dash == std::string::npos ||
      versions.find('-', dash + 1) != std::string::npos) {
    throw exceptions::ValueError(fmt::format("Invalid package file name '{}'", package_archive.filename().string()));
  }
  return {name.substr(0, underscore), versions.substr(0, dash), versions.substr(dash + 1)};
}

PackageDirs get_dirs(const fs::path& base_dir, const std::optional<std::string>& custom_name, bool custom_only) {
  if (custom_only && !custom_name) throw exceptions::ValueError("custom_only requires custom_name to be set.");
  std::vector<std::string> suffixes;
  if (custom_name) suffixes.push_back("." + *custom_name);
  suffixes.emplace_back();
  PackageDirs dirs;
  std::vector<std::string> names_found;
  bool custom_found = false;
  for (const std::string& suffix : suffixes) {
    for (std::string_view kind : PACKAGE_DIR_TYPES) {
      const std::string name = std::string(kind) + suffix;
      const fs::path directory = base_dir / name;
      if (!fs::is_directory(directory)) continue;
      names_found.push_back(name);
      auto entry = std::find_if(dirs.begin(), dirs.end(), [&](const auto& item) { return item.first == kind; });
      if (custom_only && suffix.empty() && !(kind == "KELM" && (entry == dirs.end() || entry->second.empty()))) {
        continue;
      }
      if (!suffix.empty()) custom_found = true;
      if (entry == dirs.end()) entry = dirs.insert(dirs.end(), {std::string(kind), {}});
      entry->second.push_back(directory);
    }
  }
  if (custom_name && !custom_found) {
    throw std::runtime_error(fmt::format("No directories matching custom name '{}' found in '{}', available directories: {}",
                                         *custom_name, base_dir.string(), quoted_names(names_found)));
  }
  const auto kelm = std::find_if(dirs.begin(), dirs.end(), [](const auto& item) { return item.first == "KELM"; });
  if (kelm == dirs.end()) {
    const std::string candidates = custom_name ? fmt::format("KELM.{} and KELM", *custom_name) : "KELM";
    throw std::runtime_error(fmt::format("{} directory not found in '{}', available directories: {}", candidates,
                                         base_dir.string(), quoted_names(names_found)));
  }
  return dirs;
}

}  // namespace kelm::package
