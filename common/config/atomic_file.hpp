#pragma once
// Replacing a file's content so that a crash never leaves it truncated: the text goes to a
// temporary file in the same directory, is flushed to disk and renamed over the old file, which
// keeps its mode, owner and group. Where that is impossible (the directory is not writable for
// this user, or the owner cannot be kept) the write is refused and the file left as it was: it is
// never rewritten in place, where a failure would leave it cut. A symbolic link is followed: its
// target is written. For secrets in a directory that others may write, `FileLinks::refuse` fails
// on a link instead and gives the file exactly `new_file_mode` from its creation on.

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace kelm::config {

enum class FileLinks {
  follow,  // a link's target is written; an existing file keeps its mode, owner and group
  refuse,  // a link fails with ELOOP; the file gets `new_file_mode` and the process's owner
};

// The write was refused before the file was touched, because it could not be done by a rename
// (`reason` says why, naming the path concerned); the file is as it was.
class FileWriteRefused : public std::filesystem::filesystem_error {
 public:
  FileWriteRefused(const std::filesystem::path& file, std::string reason, int error);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Writes `text` to `path`; a new file gets `new_file_mode` (not subject to the umask).
// Throws std::filesystem::filesystem_error on failure (FileWriteRefused where no temporary file can
// be made or the owner cannot be kept); the old file is then unchanged.
void write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t new_file_mode = 0644,
                           FileLinks links = FileLinks::follow);

}  // namespace kelm::config
