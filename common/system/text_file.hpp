#pragma once
// Reading small system files (os-release, /proc entries) and the text handling they need.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::system {

// The whole file; fails with SystemError "Failed to read '<path>': <reason>".
std::string read_text_file(const std::string& path);
// As read_text_file, but no value when the file does not exist.
std::optional<std::string> read_text_file_if_exists(const std::string& path);
bool is_regular_file(const std::string& path);

std::vector<std::string> split_whitespace(std::string_view text);

}  // namespace kelm::system
