#pragma once
// The older library's WIM helpers: the images of a WIM file with their languages, read from the
// output of `wimlib-imagex info`. The system layer that runs the program is passed in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "legacy/system/layer.hpp"

namespace kelm::legacy::tools {

// One image of a WIM file: its name, languages (sorted, without repeats) and default language.
struct WimImage {
  std::string name;
  std::vector<std::string> languages;
  std::optional<std::string> default_language;
};

// The image maps of `wimlib-imagex info` output lines. A line holding ":" is split at its first
// ":" into a lower-cased key and a value, both stripped; "languages" becomes a list of the codes
// (split at blanks, else at commas). An empty line ends a block, kept when it has "name"; lines
// without ":" and a block that no empty line ends are dropped.
std::vector<types::Map> read_image_information(const std::vector<std::string>& lines);

// Runs `wimlib-imagex info <imagePath>` through the layer's `execute` and reads its output.
// std::runtime_error "File '<path>' not found!" for a missing file and "Unable to find
// 'wimlib-imagex': <error>" without the program; a non-zero exit status fails as `execute` does.
std::vector<types::Map> getImageInformation(const system::System& system, const std::string& imagePath);

// The images of a WIM file, logged; std::runtime_error "Could not find any images" for none.
std::vector<WimImage> parseWIM(const system::System& system, const std::string& wimPath);

}  // namespace kelm::legacy::tools
