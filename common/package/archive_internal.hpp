#pragma once
// The internal archive engine: tar archives read and written through libarchive in this process.
// Reading takes tar (and, for listing, cpio) with gzip, bzip2 or zstd compression, told apart by
// their leading bytes; writing makes POSIX.1-2001 (pax) tar archives whose members all belong to
// nobody/nogroup (65534), compressed with gzip, bzip2 or zstd (level 3).
//
// `ArchiveMemberGuard` is the one check of member names and link targets, used by both engines:
// the external engine lists an archive through `check_archive_members` before it hands it to
// `tar` or `cpio`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/package/archive.hpp"
#include "common/package/archive_progress.hpp"

namespace kelm::package {

enum class MemberKind { file, directory, symlink, hardlink, other };

struct ArchiveMember {
  std::string name;
  MemberKind kind = MemberKind::file;
  // The target of a symbolic or hard link.
  std::string link_target;
  std::int64_t size = 0;
};

// Checks the members of one archive in order, as they would be written below a destination:
// a member's path, with ".." and the symbolic links of earlier members followed, must stay below
// the destination, and a link's target must be relative and resolve below it too. Refusals throw
// std::runtime_error "Refused archive member '<name>': <reason>".
class ArchiveMemberGuard {
 public:
  struct Checked {
    // The member's path below the destination: normalised, relative, "" for the destination itself.
    std::string path;
    // For a hard link: the path below the destination that it links to.
    std::string hardlink_path;
  };

  Checked check(const ArchiveMember& member);

 private:
  using Components = std::vector<std::string>;
  // `path` resolved from `base`, following the links of earlier members (the last component
  // only when `follow_last`); none when it leaves the destination.
  std::optional<Components> resolve(Components base, std::string_view path, bool follow_last, int depth) const;

  std::unordered_map<std::string, std::string> links_;
};

// Every member of a tar or cpio archive, plain or compressed; std::runtime_error for data that
// is no such archive, and for a cpio archive whose headers declare more than its bytes hold
// (cpio_headers.hpp), found before libarchive reads it.
std::vector<ArchiveMember> list_archive_members(const std::filesystem::path& archive);
std::vector<ArchiveMember> list_archive_members_in_memory(std::string_view data);
// Runs the guard over every member of `archive`; throws at the first refused one.
void check_archive_members(const std::filesystem::path& archive);

void extract_archive_internal(const std::filesystem::path& archive, const std::filesystem::path& destination,
                              const ExtractOptions& options = {});
void create_archive_internal(const std::filesystem::path& archive, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options = {});

}  // namespace kelm::package
