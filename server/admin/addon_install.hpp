#pragma once
// Installing add-ons from a ZIP archive: the archive is unpacked into a fresh temporary directory
// and each top-level folder that holds an add-on's code entry replaces the folder of the same
// name in the add-on directory.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vozarerid::admin {

// The most bytes an uploaded archive and its unpacked members may take.
inline constexpr std::size_t kMaxAddonArchiveBytes = 256 * 1024 * 1024;
inline constexpr std::size_t kMaxAddonUnpackedBytes = 1024 * 1024 * 1024;

// Unpacks the ZIP archive `archive` and moves every top-level folder holding `code_entry` (a path
// relative to the folder) into `addon_dir`, replacing a folder of the same name. Members with an
// absolute name, a ".." part or of a link type are not unpacked; the files are made writable by
// their owner alone, as the add-on loader demands. Fails with "Invalid addon" when no folder
// holds an add-on (the add-on directory stays unchanged), with libarchive's message for data that
// is no ZIP archive, and with "Addon archive too large" when the members exceed
// kMaxAddonUnpackedBytes. Returns the folder installed last.
std::filesystem::path install_addon_archive(std::string_view archive, const std::filesystem::path& addon_dir,
                                            std::string_view code_entry);

}  // namespace vozarerid::admin
