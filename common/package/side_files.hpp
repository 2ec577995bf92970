#pragma once
// The side files of packages and installed products: the content list "<name>.files" of a depot
// directory, the ".md5" file and the ".zsync" control file beside a package file. Each call
// writes its file from scratch; the file appears under its name only when complete (written under
// a temporary name beside it and renamed). The writers keep no state and run on the caller's
// thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/utils/file_hash.hpp"

namespace kelm::package {

// Lower-case hexadecimal MD5 of the file, read in blocks of 524288 bytes; `progress_callback`
// gets (0, size) first and the bytes read after each block.
std::string md5sum(const std::filesystem::path& path, const utils::ByteProgressCallback& progress_callback = {});

// One line of a content list: "d '<path>' 0 " for a directory, "f '<path>' <size> <md5>" for a
// file. The path is relative, between single quotes, each single quote in it written as \'.
std::string package_content_line(bool directory, std::string_view relative_path, std::uintmax_t size = 0,
                                 std::string_view md5 = {});

// Lists every entry below `base_dir` in "<base_dir name>.files" inside it, one line each:
// "d '<path>' 0 " for directories (links to directories are listed, not entered) and
// "f '<path>' <size> <md5>" for everything else. Entries that cannot be read (a dangling link)
// are logged and left out; other failures throw std::runtime_error "Failed to create package
// content file of directory '<base_dir>': <error>". Returns the list's path.
std::filesystem::path create_package_content_file(const std::filesystem::path& base_dir);

// "<package_path>.md5" (or `filename`) holding the 32 digits alone; returns its path.
std::filesystem::path create_package_md5_file(const std::filesystem::path& package_path,
                                              const std::optional<std::filesystem::path>& filename = std::nullopt,
                                              const utils::ByteProgressCallback& progress_callback = {});

// "<package_path>.zsync" (or `filename`), the zsync control file of the package in legacy mode;
// returns its path.
std::filesystem::path create_package_zsync_file(const std::filesystem::path& package_path,
                                                const std::optional<std::filesystem::path>& filename = std::nullopt,
                                                const utils::ByteProgressCallback& progress_callback = {});

}  // namespace kelm::package
