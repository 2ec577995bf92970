#pragma once
// Product packages: the package file name rule and the directories of a package source
// directory ("KELM", "CLIENT_DATA", "SERVER_DATA" and their custom variants "<kind>.<name>").

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::package {

inline constexpr std::array<std::string_view, 3> PACKAGE_DIR_TYPES{"KELM", "CLIENT_DATA", "SERVER_DATA"};

// The parts of a package file name "<id>_<productVersion>-<packageVersion>.kelm".
struct PackageFileName {
  std::string id;
  std::string productVersion;
  std::string packageVersion;

  bool operator==(const PackageFileName&) const = default;
};

// "<id>_<productVersion>-<packageVersion>.kelm", with a custom name
// "<id>_<productVersion>-<packageVersion>~<custom name>.kelm".
std::string package_archive_name(std::string_view id, std::string_view product_version,
                                 std::string_view package_version,
                                 const std::optional<std::string>& custom_name = std::nullopt);

// Splits a package file name (without its last suffix) at the last "_" into the id and the
// versions, and those at "-". A custom suffix stays in the package version. A name without an id
// or without exactly one "-" in its versions fails with ValueError "Invalid package file name
// '<name>'".
PackageFileName package_data_from_archive(const std::filesystem::path& package_archive);

// The directories of `base_dir` by kind, kinds in the order first found, within a kind the
// custom directory before the plain one. With `custom_only` only the custom directories, except
// the plain "KELM" when there is no custom one.
using PackageDirs = std::vector<std::pair<std::string, std::vector<std::filesystem::path>>>;
PackageDirs get_dirs(const std::filesystem::path& base_dir, const std::optional<std::string>& custom_name = std::nullopt,
                     bool custom_only = false);

}  // namespace kelm::package
