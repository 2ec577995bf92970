/*
 * Builds the text of a MySQL option file in memory and stores it in a freshly created temporary
 * file. Both credentials are checked first, so a refused value leaves nothing on disk. Once the
 * file exists, a failed write or close removes it again before the exception leaves, so the caller
 * has a file to remove only when a path is returned.
 */
#include "legacy/tools/mysql_defaults_file.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "common/config/mysql_option_file.hpp"
#include "common/exceptions/errors.hpp"

namespace kelm::legacy::tools {

namespace {

void check_credential(std::string_view value, std::string_view what) {
  if (value.find('"') != std::string_view::npos) {
    throw exceptions::ValueError(fmt::format("Double quotation marks not allowed in {}", what));
  }
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  // NUL is therefore reported as a line break too.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    throw exceptions::ValueError(fmt::format("Line breaks not allowed in {}", what));
  }
}

void write_all(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    // write may take only part of the text, so the loop drops what was written and goes on with
    // the rest. An interrupted call is repeated.
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::filesystem::filesystem_error("Failed to write", path, std::error_code(errno, std::generic_category()));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::string createMySQLDefaultsFile(std::string_view program, std::string_view username, std::string_view password) {
  check_credential(username, "username");
  check_credential(password, "password");
  const std::string text = fmt::format("[{}]\nuser = \"{}\"\npassword = \"{}\"\n", program,
                                       config::option_file_escape(username), config::option_file_escape(password));
  // mkstemp creates the file exclusively with mode 0600.
  std::string path = (std::filesystem::temp_directory_path() / "mysql-defaults-XXXXXX").string();
  // mkstemp replaces the X characters in place, so from here on path holds the real file name.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    throw std::filesystem::filesystem_error("Failed to create a MySQL defaults file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  try {
    write_all(fd, text, path);
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    // errno is saved first because unlink may overwrite it.
    const int error = errno;
    ::unlink(path.c_str());
    throw std::filesystem::filesystem_error("Failed to write", path, std::error_code(error, std::generic_category()));
  }
  return path;
}

}  // namespace kelm::legacy::tools
