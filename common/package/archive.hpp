#pragma once
// The archives of product packages: tar archives, plain or compressed with gzip, bzip2 or zstd,
// and the cpio archives of older packages.
//
// Two engines do the work. The internal one (archive_internal.hpp) reads and writes through
// libarchive in this process; the external one (archive_external.hpp) runs `tar`, `cpio` and the
// compression programs as children. `extract_archive` and `create_archive` choose between them,
// and callers use these two:
//   - extraction goes outside for cpio archives and for gzip when pigz is in use, else inside;
//   - creation goes outside for "gz" when pigz is in use, else inside.
// Both engines refuse an archive member that would land outside the destination or a link that
// points out of it ("Refused archive member '<name>': <reason>"); members written before a
// refused one stay.
//
// Every operation blocks its caller; several may run at once on different threads. None changes
// the process's working directory: children get theirs as a property of the child process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging/logger.hpp"
#include "common/package/archive_progress.hpp"

namespace kelm::package {

// The logger of both engines and of the listing.
logging::KELMLogger& archive_log();

// Type names of `get_file_type`.
inline constexpr std::string_view kTypeZstd = "zstd";
inline constexpr std::string_view kTypeGzip = "gz";
inline constexpr std::string_view kTypeBzip2 = "bzip2";
inline constexpr std::string_view kTypeCpio = "cpio";
inline constexpr std::string_view kTypeTar = "tar";

// The type by the file's leading bytes: "zstd", "gz", "bzip2", "cpio" or "tar". Anything else:
// TypeError "get_file_type only accepts gz, bzip2, zstd, cpio and tar files.".
std::string get_file_type(const std::filesystem::path& filename);
// The same for the first bytes of a file (at most 262 are looked at).
std::string file_type_of_header(std::string_view header);

// True when gzip work goes to pigz: the global configuration's packages/use_pigz allows it and
// `pigz --version` reports 2.2.3 or newer. Found out once per process.
bool use_pigz();
// The pigz decision for a `pigz --version` run: its exit code and its joined error and standard
// output.
bool pigz_version_usable(int exit_code, std::string_view version_output);

// True when `version` and `minimum` are release versions (numbers joined by dots) and `version`
// is the same or newer.
bool release_version_at_least(std::string_view version, std::string_view minimum);

// The last one or two dot-separated suffixes of a file name, with their dots (".tar", ".zstd").
std::string last_suffix(const std::filesystem::path& path);
bool in_last_two_suffixes(const std::filesystem::path& path, std::string_view suffix);

enum class ArchiveEngine { internal, external };

// The engine for extracting `archive` of the detected `file_type`.
ArchiveEngine extract_engine(const std::filesystem::path& archive, std::string_view file_type, bool pigz);
// The engine for creating an archive with `compression` ("gz", "bz2", "zstd" or none).
ArchiveEngine create_engine(const std::optional<std::string>& compression, bool pigz);

struct ExtractOptions {
  // Only members whose name matches this shell wildcard ("*" also matches "/").
  std::optional<std::string> file_pattern = {};
  ArchiveProgressListener* progress_listener = nullptr;
};

struct CreateOptions {
  // "gz", "bz2" or "zstd"; none for an uncompressed tar.
  std::optional<std::string> compression = {};
  // Store the targets of symbolic links instead of the links.
  bool dereference = false;
  ArchiveProgressListener* progress_listener = nullptr;
};

// Extracts `archive` below `destination` (created with its parents).
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     const ExtractOptions& options = {});

// Writes `archive` (replacing an existing file) from `files`, each under its archive path; a
// directory entry brings everything below it.
void create_archive(const std::filesystem::path& archive, const std::vector<ArchiveFile>& files,
                    const CreateOptions& options = {});

struct ArchiveListOptions {
  bool follow_symlinks = false;
  // Null: the defaults "/.svn" and "/.git"; an empty list excludes no directory.
  std::optional<std::vector<std::string>> exclude_dirs = {};
  // Null: the defaults "*~", "[Tt]humbs.db" and ".[Dd][Ss]_[Ss]tore"; an empty list excludes no file.
  std::optional<std::vector<std::string>> exclude_files = {};
};

// What of `base_dir` goes into an archive, top-down in directory order: files and links that no
// exclusion matches and empty directories (non-empty ones come from their members' paths).
// A relative pattern matches the last components of a path, an absolute one the whole path;
// directories are tested by "/<path below base_dir>", files by "<path below base_dir>".
std::vector<ArchiveFile> get_archive_files(const std::filesystem::path& base_dir,
                                           const ArchiveListOptions& options = {});

// Shell wildcard match of one path against an exclusion pattern, as `get_archive_files` does it.
bool path_matches_pattern(std::string_view path, std::string_view pattern);

}  // namespace kelm::package
