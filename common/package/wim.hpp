#pragma once
// Information on WIM image files (also ESD and split SWM files), read from the key-and-value
// lines that `wimlib-imagex info` prints, and capturing a folder into an image file. The program
// runs through the launcher with an argument vector, its two outputs on one pipe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::package {

struct WIMImageWindowsInfo {
  std::string architecture;
  std::string product_name;
  std::string edition_id;
  std::string installation_type;
  std::string product_type;
  // In the order the output lists them.
  std::vector<std::string> languages;
  std::string default_language;
  std::string system_root;
  std::int64_t major_version = 0;
  std::int64_t minor_version = 0;
  std::int64_t build = 0;
  std::int64_t service_pack_build = 0;
  std::int64_t service_pack_level = 0;
  std::optional<std::string> product_suite;
  std::optional<std::string> hal;
};

struct WIMImageInfo {
  // Counted from 1.
  std::int64_t index = 0;
  std::string name;
  std::int64_t directory_count = 0;
  std::int64_t file_count = 0;
  // UTC.
  std::chrono::sys_seconds creation_time;
  std::chrono::sys_seconds last_modification_time;
  std::int64_t total_bytes = 0;
  std::int64_t hard_link_bytes = 0;
  bool wimboot_compatible = false;
  std::optional<std::string> description;
  std::optional<std::string> display_name;
  std::optional<std::string> display_description;
  // Absent for images without Windows data (boot images of other systems, plain folders).
  std::optional<WIMImageWindowsInfo> windows_info;
};

struct WIMInfo {
  // Hexadecimal digits without "0x".
  std::string guid;
  std::int64_t version = 0;
  std::int64_t part_number = 0;
  std::int64_t total_parts = 0;
  std::int64_t image_count = 0;
  // Bytes.
  std::int64_t chunk_size = 0;
  std::int64_t boot_index = 0;
  // Bytes.
  std::int64_t size = 0;
  std::optional<std::string> compression;
  std::vector<WIMImageInfo> images;
};

// The records of `wimlib-imagex info` output. Lines without ":" are passed over; keys are the
// text before the first ":", lower-cased with blanks as "_"; "index" starts an image, keys before
// it belong to the file. Keys that name no field are ignored. ValueError for a missing required
// field ("Missing field '<key>' in WIM information" / "... of image <index>") or a value that its
// field cannot take ("Invalid value '<value>' of '<key>' in WIM information").
WIMInfo parse_wim_info(std::string_view output);

// Runs `wimlib-imagex info <wim_file>` and reads its output. A non-zero exit status fails with
// std::runtime_error "Failed to execute wimlib-imagex: <code> - <output>"; a missing program with
// CommandNotFoundError.
WIMInfo wim_info(const std::filesystem::path& wim_file);

// Captures `source` into `wim_file` (a new file, or a new image of an existing one): the name is
// passed when a name or a description is given (empty when only the description is), then the
// description; "--boot", "--dereference", "--unix-data" as asked. Failures as for wim_info.
void wim_capture(const std::filesystem::path& source, const std::filesystem::path& wim_file,
                 const std::optional<std::string>& image_name, const std::optional<std::string>& image_description,
                 bool boot = false, bool dereference = false, bool unix_data = true);

}  // namespace kelm::package
