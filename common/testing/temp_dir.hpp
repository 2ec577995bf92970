#pragma once
// For tests: a private temporary directory, removed with everything in it at the end, and the
// file helpers that fill it.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/types/value.hpp"

namespace kelm::testing {

// A path that also joins with text by `+`, as the tests build command lines and messages.
class TestPath : public std::filesystem::path {
 public:
  using std::filesystem::path::path;
  TestPath(std::filesystem::path path) : std::filesystem::path(std::move(path)) {}
  // Also where a text or a Value is taken, as the tests pass their paths.
  operator std::string_view() const { return native(); }
  operator types::Value() const { return types::Value(string()); }

  friend std::string operator+(const TestPath& path, std::string_view text) { return path.string().append(text); }
  friend std::string operator+(std::string_view text, const TestPath& path) {
    return std::string(text).append(path.string());
  }
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelm-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const TestPath& path() const { return path_; }
  TestPath operator/(const std::string& relative) const { return path_ / relative; }

 private:
  TestPath path_;
};

// Writes `content` to `path`, creating the directories above it.
inline void write_file(const std::filesystem::path& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

// A shell script that stands in for an outside program.
inline void write_program(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kelm::testing
