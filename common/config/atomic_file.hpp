#pragma once
// Replacing a file's content so that a crash never leaves it truncated: the text goes to a
// temporary file in the same directory, is flushed to disk and renamed over the old file, which
// keeps its mode, owner and group. Where that is impossible (the directory is not writable for
// this user, or the owner cannot be kept) the file is rewritten in place instead, as the only
// way left that keeps it usable by its owner. A symbolic link is followed: its target is written.
// For secrets in a directory that others may write, `FileLinks::refuse` fails on a link instead,
// gives the file exactly `new_file_mode` from its creation on and never rewrites in place.

#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace kelm::config {

enum class FileLinks {
  follow,  // a link's target is written; an existing file keeps its mode, owner and group
  refuse,  // a link fails with ELOOP; the file gets `new_file_mode` and the process's owner
};

// Writes `text` to `path`; a new file gets `new_file_mode` (not subject to the umask).
// Throws std::filesystem::filesystem_error on failure; the old content is then unchanged
// unless the in-place fallback was in progress.
void write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t new_file_mode = 0644,
                           FileLinks links = FileLinks::follow);

}  // namespace kelm::config
