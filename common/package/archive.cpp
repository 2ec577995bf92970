/*
 * Decides which engine extracts or creates an archive, and works out which files go into one.
 * extract_archive reads the archive's leading bytes, lets extract_engine weigh them with the name,
 * the platform and the pigz answer, and passes the call on; create_archive does the same from the
 * requested compression. get_archive_files runs a recursive walk that appends to one result vector
 * and tests names through path_matches_pattern. Both engine choices share the pigz answer, which
 * is settled at the first use_pigz call and then stays fixed.
 */
#include "common/package/archive.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/package/archive_external.hpp"
#include "common/package/archive_internal.hpp"
#include "common/system/errors.hpp"
#include "common/system/execute.hpp"
#include "common/system/platform.hpp"

namespace kelm::package {
namespace fs = std::filesystem;

namespace {

// The tar mark reaches furthest into the file: five bytes at offset 257, so 257 + 5 = 262. A test
// at a higher offset needs a larger value here.
constexpr std::size_t kTypeHeaderSize = 262;

// Leading dots belong to the name, so ".profile" has no suffix, while "app.tar.gz" gives ".tar"
// and ".gz" in that order. A name ending with a dot gives none.
std::vector<std::string> name_suffixes(const fs::path& path) {
  std::string name = path.filename().string();
  std::vector<std::string> suffixes;
  if (name.ends_with('.')) return suffixes;
  std::size_t start = name.find_first_not_of('.');
  if (start == std::string::npos) return suffixes;
  std::size_t dot = name.find('.', start);
  while (dot != std::string::npos) {
    std::size_t next = name.find('.', dot + 1);
    suffixes.push_back(name.substr(dot, next == std::string::npos ? std::string::npos : next - dot));
    dot = next;
  }
  return suffixes;
}

// Empty pieces are dropped, so "/a//b/" and "a/b" give the same parts, and the caller has to test
// for a leading slash itself. The views point into the argument.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool matches_any(std::string_view path, const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    if (path_matches_pattern(path, pattern)) return true;
  }
  return false;
}

// Walks a directory tree top-down the way an archive listing needs it (see get_archive_files).
class ArchiveTreeWalk {
 public:
  ArchiveTreeWalk(const ArchiveListOptions& options, std::vector<ArchiveFile>& out)
      : follow_(options.follow_symlinks),
        exclude_dirs_(options.exclude_dirs.value_or(std::vector<std::string>{"/.svn", "/.git"})),
        exclude_files_(
            options.exclude_files.value_or(std::vector<std::string>{"*~", "[Tt]humbs.db", ".[Dd][Ss]_[Ss]tore"})),
        out_(out) {}

  void walk(const fs::path& dir, const std::string& relative) {
    struct stat st {};
    if (follow_ && ::stat(dir.c_str(), &st) == 0) {
      // Followed links can lead back up the tree; each directory is walked once per branch.
      if (!on_path_.insert({st.st_dev, st.st_ino}).second) {
        archive_log().warning("Directory '{}' is a link loop, not followed", dir.string());
        return;
      }
    }
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
      // is_directory follows links, so a link to a directory lands in dirs and a dangling link in
      // files. With the error code an entry that cannot be examined does not throw here but counts
      // as a file.
      std::error_code error;
      (entry.is_directory(error) ? dirs : files).push_back(entry.path().filename().string());
    }
    // Exclusion comes before the recursion so that nothing below an excluded directory is visited.
    // The slash in front lets an absolute pattern anchor at the base directory: "/.git" drops the
    // top one but not "/lib/.git".
    std::erase_if(dirs, [&](const std::string& name) {
      if (!matches_any("/" + join(relative, name), exclude_dirs_)) return false;
      archive_log().debug("Directory '{}' is excluded", (dir / name).string());
      return true;
    });
    // Excluded directories are already gone here, but excluded files are not: a base directory
    // holding only .git is listed as empty, while a directory holding only "a~" gives no entry.
    if (files.empty() && dirs.empty()) {
      out_.emplace_back(dir, 0, "/" + relative);
    } else {
      // When links are not followed, a link to a directory becomes an entry of size 0, and the
      // recursion below skips it so its target is not walked.
      if (!follow_) {
        for (const auto& name : dirs) {
          if (fs::is_symlink(dir / name)) out_.emplace_back(dir / name, 0, "/" + join(relative, name));
        }
      }
      for (const auto& name : files) add_file(dir, relative, name);
    }
    for (const auto& name : dirs) {
      if (!follow_ && fs::is_symlink(dir / name)) continue;
      walk(dir / name, join(relative, name));
    }
    // Taking the directory off the path lets a second link elsewhere in the tree list it again;
    // only a directory reached from inside itself is cut off.
    if (follow_) on_path_.erase({st.st_dev, st.st_ino});
  }

 private:
  static std::string join(const std::string& relative, const std::string& name) {
    return relative.empty() ? name : relative + "/" + name;
  }

  void add_file(const fs::path& dir, const std::string& relative, const std::string& name) {
    const std::string path = join(relative, name);
    if (matches_any(path, exclude_files_)) {
      archive_log().debug("File '{}' is excluded", (dir / name).string());
      return;
    }
    const fs::path local = dir / name;
    struct stat st {};
    int rc = follow_ ? ::stat(local.c_str(), &st) : ::lstat(local.c_str(), &st);
    if (rc != 0) throw fs::filesystem_error("Cannot examine file", local, std::error_code(errno, std::generic_category()));
    const std::int64_t size = S_ISLNK(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size);
    out_.emplace_back(local, size, "/" + path);
  }

  bool follow_;
  std::vector<std::string> exclude_dirs_;
  std::vector<std::string> exclude_files_;
  std::vector<ArchiveFile>& out_;
  std::set<std::pair<dev_t, ino_t>> on_path_;
};

}  // namespace

logging::KELMLogger& archive_log() {
  static logging::KELMLogger& instance = logging::get_logger("kelm.package.archive");
  return instance;
}

// Each mark is compared only if the header is long enough, so a short or empty file ends in
// TypeError instead of a read past the end. The zstd test starts at the second byte and leaves the
// first unchecked. The cpio test needs just "07070", so headers starting 070701 and 070707 both
// pass.
std::string file_type_of_header(std::string_view header) {
  auto at = [&](std::size_t offset, std::string_view bytes) {
    return header.size() >= offset + bytes.size() && header.substr(offset, bytes.size()) == bytes;
  };
  if (at(1, "\xB5\x2F\xFD")) return std::string(kTypeZstd);
  if (at(0, "\x1F\x8B\x08")) return std::string(kTypeGzip);
  if (at(0, "BZh")) return std::string(kTypeBzip2);
  if (at(0, "07070")) return std::string(kTypeCpio);
  if (at(257, "ustar")) return std::string(kTypeTar);
  throw exceptions::TypeError("get_file_type only accepts gz, bzip2, zstd, cpio and tar files.");
}

std::string get_file_type(const fs::path& filename) {
  std::ifstream in(filename, std::ios::binary);
  if (!in) throw fs::filesystem_error("Cannot open file", filename, std::make_error_code(std::errc::no_such_file_or_directory));
  std::array<char, kTypeHeaderSize> header{};
  in.read(header.data(), header.size());
  // A file shorter than the buffer sets the stream's fail bit, yet gcount still tells how many
  // bytes arrived, so the zero padding stays out of the comparison.
  return file_type_of_header(std::string_view(header.data(), static_cast<std::size_t>(in.gcount())));
}

bool release_version_at_least(std::string_view version, std::string_view minimum) {
  auto parse = [](std::string_view text) -> std::optional<std::vector<long>> {
    std::vector<long> parts;
    for (auto part : split_at_dots(text)) {
      // Nine digits stay below 1,000,000,000, which fits even a 32-bit long, so stol cannot
      // overflow. A part such as "3rc1" makes the whole comparison false.
      if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
      }
      parts.push_back(std::stol(std::string(part)));
    }
    if (parts.empty()) return std::nullopt;
    return parts;
  };
  auto have = parse(version);
  auto need = parse(minimum);
  if (!have || !need) return false;
  // Padding with zeros makes "2.2" count as 2.2.0, which is below 2.2.3. The parts compare as
  // numbers, so 2.10 is newer than 2.9.
  std::size_t n = std::max(have->size(), need->size());
  have->resize(n, 0);
  need->resize(n, 0);
  return *have >= *need;
}

bool pigz_version_usable(int exit_code, std::string_view version_output) {
  if (exit_code != 0) return false;
  std::string text(version_output);
  // The output "pigz 2.6" loses the program name and the blanks, and "2.6" passes as 2.6.0 against
  // 2.2.3. Any other text left over fails the digits test, so pigz is not used.
  for (std::size_t at = text.find("pigz"); at != std::string::npos; at = text.find("pigz")) text.erase(at, 4);
  const char* blanks = " \t\r\n\f\v";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return false;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  return release_version_at_least(text, "2.2.3");
}

bool use_pigz() {
  static const bool pigz = [] {
    try {
      // Only a setting that reads as false ends the decision here; after a read error the probe
      // below still runs.
      config::KelmConfig kelm_config(false);
      if (!kelm_config.get_bool("packages", "use_pigz")) return false;
    } catch (const std::exception& error) {
      archive_log().warning("Failed to read packages/use_pigz, taking the default: {}", error.what());
    }
    try {
      auto output = system::execute({"pigz", "--version"}, system::AllowedExitCodes::any());
      return pigz_version_usable(output.exit_code, output.standard_error + output.standard_output);
    } catch (const system::SystemError& error) {
      archive_log().debug("pigz is not used: {}", error.what());
      return false;
    }
  }();
  return pigz;
}

std::string last_suffix(const fs::path& path) {
  auto suffixes = name_suffixes(path);
  return suffixes.empty() ? std::string() : suffixes.back();
}

bool in_last_two_suffixes(const fs::path& path, std::string_view suffix) {
  auto suffixes = name_suffixes(path);
  std::size_t n = suffixes.size();
  return (n >= 1 && suffixes[n - 1] == suffix) || (n >= 2 && suffixes[n - 2] == suffix);
}

ArchiveEngine extract_engine(const fs::path& archive, std::string_view file_type, bool pigz) {
  // The order matters: off Linux even cpio stays inside, and on Linux cpio goes outside with or
  // without pigz. The name is tested as well as the type because the leading bytes of "x.cpio.gz"
  // show only gzip.
  if (!system::is_linux()) return ArchiveEngine::internal;
  if (in_last_two_suffixes(archive, ".cpio") || file_type == kTypeCpio) return ArchiveEngine::external;
  const std::string last = last_suffix(archive);
  if ((last == ".gz" || last == ".gzip" || file_type == kTypeGzip) && pigz) return ArchiveEngine::external;
  return ArchiveEngine::internal;
}

ArchiveEngine create_engine(const std::optional<std::string>& compression, bool pigz) {
  if (compression == "gz" && system::is_linux() && pigz) return ArchiveEngine::external;
  return ArchiveEngine::internal;
}

void extract_archive(const fs::path& archive, const fs::path& destination, const ExtractOptions& options) {
  const std::string type = get_file_type(archive);
  if (extract_engine(archive, type, use_pigz()) == ArchiveEngine::external) {
    extract_archive_external(archive, destination, options);
  } else {
    extract_archive_internal(archive, destination, options);
  }
}

void create_archive(const fs::path& archive, const std::vector<ArchiveFile>& files, const CreateOptions& options) {
  if (create_engine(options.compression, use_pigz()) == ArchiveEngine::external) {
    create_archive_external(archive, files, options);
  } else {
    create_archive_internal(archive, files, options);
  }
}

std::vector<ArchiveFile> get_archive_files(const fs::path& base_dir, const ArchiveListOptions& options) {
  std::vector<ArchiveFile> files;
  ArchiveTreeWalk(options, files).walk(fs::absolute(base_dir), "");
  return files;
}

bool path_matches_pattern(std::string_view path, std::string_view pattern) {
  const bool absolute = pattern.starts_with('/');
  if (absolute && !path.starts_with('/')) return false;
  auto path_parts = split_components(path);
  auto pattern_parts = split_components(pattern);
  // Without the empty test a pattern such as "" would match every path, since the loop below would
  // compare nothing.
  if (pattern_parts.empty() || pattern_parts.size() > path_parts.size()) return false;
  if (absolute && pattern_parts.size() != path_parts.size()) return false;
  const std::size_t offset = path_parts.size() - pattern_parts.size();
  for (std::size_t i = 0; i < pattern_parts.size(); ++i) {
    if (::fnmatch(std::string(pattern_parts[i]).c_str(), std::string(path_parts[offset + i]).c_str(), FNM_NOESCAPE) !=
        0) {
      return false;
    }
  }
  return true;
}

}  // namespace kelm::package
