/*
 * Reads whole files with plain POSIX calls and splits text into words. Both public readers go
 * through one loop and differ only in how a missing file ends: as an exception or as an empty
 * optional. Other open and read errors throw with the path and the errno text.
 */
#include "common/system/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/system/errors.hpp"

namespace kelm::system {
namespace {

[[noreturn]] void fail_read(const std::string& path, int error) {
  throw SystemError(fmt::format("Failed to read '{}': {}", path, std::strerror(error)));
}

// Reads until end of file: /proc files report a size of 0, so the size is never trusted.
std::optional<std::string> read_file(const std::string& path, bool missing_ok) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing_ok && errno == ENOENT) return std::nullopt;
    fail_read(path, errno);
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    // A read broken off by a signal (EINTR) matches no branch below, so the loop tries again.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close() can overwrite errno, so the cause is saved first.
      int error = errno;
      ::close(fd);
      fail_read(path, error);
    }
  }
  ::close(fd);
  return content;
}

}  // namespace

std::string read_text_file(const std::string& path) { return *read_file(path, false); }

std::optional<std::string> read_text_file_if_exists(const std::string& path) { return read_file(path, true); }

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // Trailing blanks leave start equal to i, so they add no empty word: " a  b " gives "a" and
    // "b".
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace kelm::system
