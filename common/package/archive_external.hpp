#pragma once
// The external archive engine: `tar`, `cpio` and the compression programs (`pigz`, `gzip`,
// `gunzip`, `bzip2`, `bunzip2`, `zstd`, `zstdcat`) run as children through the one launcher
// (common/system/process.hpp), never through a shell. A two-stage pipeline is two children joined
// by a pipe; "> archive" is the compressor's standard output opened on the archive file and
// "2>/dev/null" an opened /dev/null. Messages show the pipeline as a shell line built from the
// same argument vectors (`pipeline_text`).
//
// Standard input is fed, both outputs are collected and tar's "|<n>|" checkpoints are read on the
// calling thread with poll(), so no pipe can fill up and stall a child. A pipeline still running
// after 7200 s is stopped with CommandTimeoutError.
//
// Archives from outside go to `tar` or `cpio` only after every member passed the member guard
// (archive_internal.hpp): nothing is extracted from an archive that holds a refused member.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/package/archive.hpp"

namespace kelm::package {

using CommandArgs = std::vector<std::string>;

// One program of a pipeline and where its output goes besides the next stage.
struct CommandStage {
  CommandArgs args = {};
  // "> file": standard output written into this file (replacing it).
  std::optional<std::filesystem::path> output_file = {};
  // "2>/dev/null".
  bool discard_errors = false;
};

using Pipeline = std::vector<CommandStage>;

// "<stage> | <stage>", each stage's arguments quoted for the shell where needed.
std::string pipeline_text(const Pipeline& pipeline);

const CommandArgs& cpio_extract_command();
const CommandArgs& tar_extract_command();
const CommandArgs& tar_create_command();

// The program that unpacks `archive` from standard input into the working directory; with a
// pattern only the members it matches. TypeError "Archive to extract must be 'tar' or 'cpio',
// found: <type>" when neither the suffixes nor the content name tar or cpio.
CommandArgs extract_command(const std::filesystem::path& archive,
                            const std::optional<std::string>& file_pattern = std::nullopt);
// The program that decompresses `archive` (by its last suffix) from standard input to standard
// output. std::runtime_error "Zstdcat not available." or "Unknown compression of file '<archive>'".
CommandArgs decompress_command(const std::filesystem::path& archive);
// The program that compresses a tar stream from standard input into `archive`: "gz"/"gzip",
// "bz2"/"bzip2" or "zstd". std::runtime_error "Zstd not available." or "Unknown compression '<c>'".
CommandStage compress_command(const std::filesystem::path& archive, const std::string& compression);

// The version that `zstd --version` reports ("0" when none is found).
std::string zstd_version_in(std::string_view version_output);

void extract_archive_external(const std::filesystem::path& archive, const std::filesystem::path& destination,
                              const ExtractOptions& options = {});
void create_archive_external(const std::filesystem::path& archive, const std::vector<ArchiveFile>& files,
                             const CreateOptions& options = {});

}  // namespace kelm::package
