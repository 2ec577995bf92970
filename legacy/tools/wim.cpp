/*
 * Turns the text output of `wimlib-imagex info` into image records. parseWIM calls
 * getImageInformation, which checks the file, looks up the program, runs it and hands the output
 * lines to read_image_information. That parser holds one map for the block being read and does no
 * I/O, so it can be run on plain lines. parseWIM then copies the untyped maps into WimImage and
 * relies on the parser's promise that each map has "name".
 */
#include "legacy/tools/wim.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "common/utils/text.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::tools {

namespace {

// The language codes of a "languages" value: split at blanks when it holds one, else at commas.
types::List language_list(std::string_view value) {
  // One blank anywhere in the value decides for blanks, so "de-DE en-US" gives two codes and
  // "en-US,de-DE," is split at commas.
  const char separator = value.find(' ') != std::string_view::npos ? ' ' : ',';
  std::vector<std::string> codes;
  for (const std::string& part : utils::split(value, separator)) {
    const std::string_view code = utils::trim(part);
    // A trailing comma or a run of separators yields empty parts: "en-US,de-DE," has an empty
    // third part, which must not become a code.
    if (!code.empty()) codes.emplace_back(code);
  }
  // std::unique removes only neighbouring repeats, so the sort has to come first.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  types::List list;
  list.reserve(codes.size());
  for (std::string& code : codes) list.emplace_back(std::move(code));
  return list;
}

}  // namespace

std::vector<types::Map> read_image_information(const std::vector<std::string>& lines) {
  std::vector<types::Map> images;
  types::Map current;
  for (const std::string& line : lines) {
    if (line.empty()) {
      // Several empty lines in a row end just one block.
      if (current.empty()) continue;
      // The program's header block has a path and an image count but no "name", so it is dropped
      // here.
      if (current.contains("name")) {
        util::general_logger().debug("Collected information: {}", types::repr(types::Value(current)));
        images.push_back(std::move(current));
      }
      // Needed on both paths: it discards a block without a name, and it gives a moved-from map a
      // defined, empty state again.
      current = types::Map();
      continue;
    }
    // Only the first colon separates, so "Description: a: b" keeps "a: b" as its value. A heading
    // such as "Available Images:" counts as a key with an empty value and lands in the map of the
    // block it opens.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = utils::to_lower(utils::trim(std::string_view(line).substr(0, colon)));
    const std::string_view value = utils::trim(std::string_view(line).substr(colon + 1));
    if (key == "languages") {
      current.insert_or_assign(std::move(key), types::Value(language_list(value)));
    } else {
      current.insert_or_assign(std::move(key), types::Value(std::string(value)));
    }
  }
  return images;
}

std::vector<types::Map> getImageInformation(const system::System& system, const std::string& imagePath) {
  // Checked before the program is looked up, so a missing file is reported as such even where
  // wimlib-imagex is not installed.
  if (!std::filesystem::exists(imagePath)) throw std::runtime_error(fmt::format("File '{}' not found!", imagePath));
  std::string program;
  try {
    program = system.which("wimlib-imagex");
  } catch (const util::CommandNotFoundException& error) {
    util::general_logger().log_exception(logging::DEBUG, std::current_exception(), "Looking up wimlib-imagex failed");
    util::general_logger().error("Unable to find 'wimlib-imagex', please install 'wimtools': {}", error.what());
    throw std::runtime_error(fmt::format("Unable to find 'wimlib-imagex': {}", error.what()));
  }
  system::ExecuteOptions options;
  options.shell = false;
  // The path is an argument of its own in the list, not part of a command text.
  const system::ExecuteResult result = system.execute(std::vector<std::string>{program, "info", imagePath}, options);
  return read_image_information(result.lines);
}

std::vector<WimImage> parseWIM(const system::System& system, const std::string& wimPath) {
  std::vector<WimImage> images;
  util::general_logger().notice("Detected the following images:");
  for (const types::Map& info : getImageInformation(system, wimPath)) {
    WimImage image;
    // at() relies on read_image_information keeping only blocks that have "name"; the other two
    // keys are optional and are looked up with find().
    image.name = types::to_text(info.at("name"));
    util::general_logger().notice("{}", image.name);
    if (const types::Value* languages = info.find("languages")) {
      // as_list() fits because the parser stores a list under "languages" and plain text under the
      // other keys.
      for (const types::Value& code : languages->as_list()) image.languages.push_back(types::to_text(code));
    }
    if (const types::Value* language = info.find("default language")) {
      image.default_language = types::to_text(*language);
    }
    images.push_back(std::move(image));
  }
  if (images.empty()) throw std::runtime_error("Could not find any images");
  return images;
}

}  // namespace kelm::legacy::tools
