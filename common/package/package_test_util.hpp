#pragma once
// For the package tests: the text of the error a call raises, trees to archive, their snapshots
// for comparison, hand-made archives and the outside programs that judge our output.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/system/execute.hpp"
#include "common/system/process.hpp"

namespace kelm::package::testing {

namespace fs = std::filesystem;

// The text of the error that `function` raises, or "<no error>".
template <typename Function>
std::string error_text_of(Function&& function) {
  try {
    function();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

inline bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  return system::find_program(name, path != nullptr ? path : "/usr/bin:/bin").has_value();
}

#define SKIP_WITHOUT_PROGRAM(name)                                              \
  if (!::kelm::package::testing::have_program(name)) {                          \
    GTEST_SKIP() << "program '" << (name) << "' is not installed";              \
  }                                                                             \
  static_assert(true)

inline void write_text(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Read in one piece: a character iterator costs many times the file size in the sanitizer build.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string content(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(in.gcount()));
  return content;
}

inline void set_mtime(const fs::path& path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A small tree with what archives must keep: nested files, modes, mtimes, a relative symbolic
// link, an empty directory, a name with blanks, and files the default exclusions drop.
inline void make_sample_tree(const fs::path& root) {
  write_text(root / "setup.sh", "#!/bin/sh\necho setup\n");
  fs::permissions(root / "setup.sh", fs::perms(0755));
  write_text(root / "files/readme.txt", "read me");
  write_text(root / "files/deep/a b.txt", std::string(3000, 'x'));
  fs::permissions(root / "files/deep/a b.txt", fs::perms(0600));
  fs::create_directories(root / "empty");
  fs::create_symlink("files/readme.txt", root / "link");
  write_text(root / "files/gr\xC3\xBC\xC3\x9F" "e.txt", "utf-8 name");
  // Several blocks of every reader and writer: two whole MiB blocks of the internal engine and a
  // part one, three of bzip2's 900 kB blocks.
  std::string large((2 << 20) + 4321, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_text(root / "files/large.bin", large);
  write_text(root / "notes.txt~", "backup");
  write_text(root / ".git/config", "git");
  set_mtime(root / "setup.sh", 1600000000);
  set_mtime(root / "files/readme.txt", 1500000000);
  set_mtime(root / "files/deep/a b.txt", 1400000000);
  set_mtime(root / "link", 1300000000);
  set_mtime(root / "files/deep", 1200000000);
  set_mtime(root / "empty", 1100000000);
}

// Each entry below `root` (the root itself left out) as "<kind> <mode> <mtime> <content or target>".
// Without `times` the modification times are left out.
inline std::map<std::string, std::string> snapshot(const fs::path& root, bool times = true) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (!times) st.st_mtime = 0;
    std::string description = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      description = "link " + fs::read_symlink(it->path()).string() + " " + std::to_string(st.st_mtime);
    } else if (S_ISDIR(st.st_mode)) {
      description = "dir " + description + std::to_string(st.st_mtime);
    } else {
      std::string content = read_text(it->path());
      if (content.size() > 40) content = std::to_string(content.size()) + " bytes #" + std::to_string(std::hash<std::string>()(content));
      description = "file " + description + std::to_string(st.st_mtime) + " " + content;
    }
    entries[it->path().lexically_relative(root).string()] = description;
  }
  return entries;
}

// A hand-made archive of members given as (name, kind, content or link target): for archives
// that our writer would never make. Kinds: 'f' file, 'd' directory, 'l' symbolic link, 'h' hard link.
struct RawMember {
  std::string name;
  char kind;
  std::string data;
};

// Written in the format that `set_format` (archive_write_set_format_...) chooses, through the
// compression that `add_filter` (archive_write_add_filter_...) adds, if any.
inline void write_raw_archive_as(const fs::path& path, const std::vector<RawMember>& members,
                                 int (*set_format)(archive*), int (*add_filter)(archive*) = nullptr) {
  archive* writer = archive_write_new();
  ASSERT_EQ(set_format(writer), ARCHIVE_OK) << archive_error_string(writer);
  if (add_filter != nullptr) ASSERT_EQ(add_filter(writer), ARCHIVE_OK) << archive_error_string(writer);
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const auto& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_mtime(entry, 1500000000, 0);
    switch (member.kind) {
      case 'd':
        archive_entry_set_mode(entry, AE_IFDIR | 0755);
        archive_entry_set_size(entry, 0);  // the cpio writers require one
        break;
      case 'l':
        archive_entry_set_mode(entry, AE_IFLNK | 0777);
        archive_entry_set_symlink(entry, member.data.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case 'h':
        archive_entry_set_mode(entry, AE_IFREG | 0644);
        archive_entry_set_hardlink(entry, member.data.c_str());
        break;
      default:
        archive_entry_set_mode(entry, AE_IFREG | 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(member.data.size()));
    }
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << member.name << ": " << archive_error_string(writer);
    if (member.kind == 'f') archive_write_data(writer, member.data.data(), member.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

// As pax tar, or as newc cpio.
inline void write_raw_archive(const fs::path& path, const std::vector<RawMember>& members, bool cpio = false) {
  write_raw_archive_as(path, members, cpio ? archive_write_set_format_cpio_newc : archive_write_set_format_pax_restricted);
}

// Runs a fixed shell line of the test (never outside input) in `cwd`.
inline system::ProcessOutput run_shell(const std::string& line, const fs::path& cwd) {
  system::ProcessOptions options;
  options.args = {"sh", "-c", line};
  options.cwd = cwd.string();
  options.stdin_mode = system::Stdio::null;
  options.stdout_mode = system::Stdio::pipe;
  options.stderr_mode = system::Stdio::pipe;
  system::Popen child(std::move(options));
  return child.communicate();
}

}  // namespace kelm::package::testing
