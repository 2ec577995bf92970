/*
 * Checks and file access shared by the readers and writers of control files. Both file functions
 * work in binary mode, so line ends pass through unchanged, and both report failure as a
 * filesystem_error built from errno.
 */
#include "common/package/control_file.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "common/exceptions/errors.hpp"

namespace kelm::package {

bool is_package_condition(std::string_view condition) {
  return condition == "=" || condition == "<" || condition == "<=" || condition == ">" || condition == ">=";
}

void check_dependency_requires_something(const objects::BaseObject& dependency) {
  // An unset value and an empty one both count as missing; one truthy field is enough.
  if (!dependency.get("requiredAction").truthy() && !dependency.get("requiredInstallationStatus").truthy()) {
    throw exceptions::ValueError("Dependency " + dependency.repr() +
                                 " defines neither requiredAction nor requiredInstallationStatus");
  }
}

std::string read_control_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("Cannot read control file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_control_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so testing the stream afterwards also catches a write that fails
  // late, as on a full disk, besides a failed open.
  out.close();
  if (!out) {
    throw std::filesystem::filesystem_error("Cannot write control file", path,
                                            std::error_code(errno, std::generic_category()));
  }
}

}  // namespace kelm::package
