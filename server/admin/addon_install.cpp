/*
 * Installs an add-on from a zip archive held in memory. The archive is unpacked into a temporary
 * directory, with unsuitable members left out, and each top-level folder that contains the code
 * entry is then moved into the add-on directory. Until that move the add-on directory is
 * untouched, so a broken or oversized archive leaves the installed add-ons as they were. Failures
 * reach the caller as exceptions.
 */
#include "server/admin/addon_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/utils/temp_dir.hpp"

namespace vozarerid::admin {
namespace {

namespace fs = std::filesystem;

kelm::logging::KELMLogger& install_log() { return kelm::logging::get_logger("vozarerid.admin"); }

struct ReadArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Must be called before another libarchive call on the same handle, since the message is the
// handle's latest error and may be null.
[[noreturn]] void archive_failure(archive* a, std::string_view what) {
  const char* message = archive_error_string(a);
  throw std::runtime_error(fmt::format("{}: {}", what, message != nullptr ? message : "unknown error"));
}

// A member name that stays inside the destination: relative, without "..".
bool safe_member_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  // Matches the two dots anywhere, so besides "a/../b" a harmless name like "notes..txt" is turned
  // down too.
  return name.find("..") == std::string_view::npos;
}

void unpack_zip(std::string_view bytes, const fs::path& destination) {
  std::unique_ptr<archive, ReadArchiveFree> reader(archive_read_new());
  std::unique_ptr<archive, WriteArchiveFree> writer(archive_write_disk_new());
  if (!reader || !writer) throw std::bad_alloc();
  archive_read_support_format_zip(reader.get());
  // Member names are checked before they are written (relative, without ".."), each below
  // `destination`, an absolute path of ours: libarchive's refusal of absolute paths cannot apply.
  archive_write_disk_set_options(writer.get(),
                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    archive_failure(reader.get(), "Invalid addon archive");
  }
  std::size_t unpacked = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // libarchive's error codes are negative and grow more severe downwards: a warning passes here
    // and in the checks below, and anything beneath it ends the installation.
    if (status < ARCHIVE_WARN) archive_failure(reader.get(), "Invalid addon archive");
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto type = archive_entry_filetype(entry);
    // Only plain files and directories are taken. Symbolic links, hard links and devices are
    // skipped with a warning, and the rest of the archive is still unpacked.
    if (!safe_member_name(name) || (type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr) {
      install_log().warning("Addon archive member '{}' not extracted", name);
      continue;
    }
    const std::string target = (destination / name).lexically_normal().string();
    // The entry itself is redirected, because the disk writer creates whatever path it carries:
    // "example/lib/addon.so" becomes that path below `destination`.
    archive_entry_set_pathname(entry, target.c_str());
    // Writable by the owner alone, whatever the archive says.
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : (archive_entry_perm(entry) & 0111 ? 0755 : 0644));
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) archive_failure(writer.get(), "Cannot unpack addon");
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read < ARCHIVE_WARN) archive_failure(reader.get(), "Invalid addon archive");
      // Counts the bytes really unpacked, over all members together, and does so before the block
      // is written, so the limit holds whatever sizes the archive declares.
      unpacked += size;
      if (unpacked > kMaxAddonUnpackedBytes) throw std::runtime_error("Addon archive too large");
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
        archive_failure(writer.get(), "Cannot unpack addon");
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) archive_failure(writer.get(), "Cannot unpack addon");
  }
  // Closing explicitly matters: libarchive applies postponed directory attributes here, and an
  // error in that would go unnoticed in the deleter.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) archive_failure(writer.get(), "Cannot unpack addon");
}

// Renames, or copies and removes across file systems.
void move_folder(const fs::path& from, const fs::path& to) {
  std::error_code error;
  // The error_code overload doesn't throw, so any failed rename, not just one across file systems,
  // falls through to the copy.
  fs::rename(from, to, error);
  if (!error) return;
  fs::copy(from, to, fs::copy_options::recursive);
  fs::remove_all(from);
}

}  // namespace

fs::path install_addon_archive(std::string_view archive, const fs::path& addon_dir, std::string_view code_entry) {
  const kelm::utils::TempDir temp = kelm::utils::make_temp_dir();
  std::ofstream(temp.path() / "addon.zip", std::ios::binary).write(archive.data(), static_cast<std::streamsize>(archive.size()));
  const fs::path content = temp.path() / "content";
  fs::create_directories(content);
  unpack_zip(archive, content);
  fs::path installed;
  for (const auto& entry : fs::directory_iterator(content)) {
    if (!entry.is_directory() || entry.is_symlink()) continue;
    // symlink_status doesn't follow a link, so the code entry must itself be a regular file. An
    // archive with "lib/addon.so" at its top fails here, as the entry is looked for one folder
    // deeper.
    if (!fs::is_regular_file(fs::symlink_status(entry.path() / code_entry))) continue;
    fs::create_directories(addon_dir);
    const fs::path target = addon_dir / entry.path().filename();
    // An earlier installation of the same folder name is removed whole: a rename can't replace a
    // filled directory, and a copy would mix old files with new.
    if (fs::exists(fs::symlink_status(target))) fs::remove_all(target);
    move_folder(entry.path(), target);
    ::chmod(target.c_str(), 0755);
    install_log().notice("Addon '{}' installed", target.string());
    // With several add-on folders in one archive all are installed, and the caller gets the path
    // of the last one visited.
    installed = target;
  }
  if (installed.empty()) throw std::runtime_error("Invalid addon");
  return installed;
}

}  // namespace vozarerid::admin
