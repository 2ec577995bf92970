#pragma once
// Files that only this user may read, written into a directory that may lie in a place every
// local user can write to (the shared temporary directory): debug dumps that hold client data.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vozarerid::utils {

// Creates a new file in `dir` named `start`, a random part and `end`, with mode 0600, and writes
// `content` into it; `announce` (when given) gets the path before the content is written. A
// missing `dir` is made with mode 0700 (missing parents as usual). An existing `dir` must be a
// directory owned by this user and not a symbolic link, and the file is never one that existed
// before: otherwise std::runtime_error names the problem and nothing is written. Other failures
// are std::system_error. Returns the file's path.
std::filesystem::path write_private_file(const std::filesystem::path& dir, std::string_view start, std::string_view end,
                                         std::string_view content,
                                         const std::function<void(const std::filesystem::path&)>& announce = nullptr);

}  // namespace vozarerid::utils
