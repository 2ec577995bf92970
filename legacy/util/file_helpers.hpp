#pragma once
// Digests of files, removal of directory trees and random texts.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelm::legacy::util {

// Lower-case hexadecimal MD5 of the file; file-system errors are raised.
std::string md5sum(const std::string& filename);

// Removes the directory and everything in it; failures are raised.
void removeDirectory(const std::string& directory);

inline constexpr std::string_view kRandomStringCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// `length` characters, each drawn uniformly from `characters` (bytes; ValueError when empty).
std::string randomString(std::size_t length, std::string_view characters = kRandomStringCharacters);

}  // namespace kelm::legacy::util
