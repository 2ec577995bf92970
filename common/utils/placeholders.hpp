#pragma once
// Plain-text placeholder replacement in templates of messages and files.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelm::utils {

using Placeholders = std::vector<std::pair<std::string, std::string>>;

// For each entry in order, every occurrence of the key (plain text, not a pattern) is replaced
// by the value; a later entry also acts on text inserted by an earlier one. An empty key inserts
// its value before every character and at the end.
std::string replace_placeholders(std::string_view text, const Placeholders& placeholders);

}  // namespace kelm::utils
