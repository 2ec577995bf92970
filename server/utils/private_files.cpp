/*
 * Writes content into a newly created file that only its owner can read or write, inside a
 * directory that must belong to the current user. open_private_dir creates the directory if
 * needed, checks it and returns it as an open descriptor. write_private_file creates the file
 * relative to that descriptor, so the directory checked is the one used even if the path is
 * replaced in between.
 */
#include "server/utils/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/system/unique_fd.hpp"
#include "common/utils/random.hpp"

namespace vozarerid::utils {

namespace {

// Takes the reason from errno, so it belongs directly after the failed system call.
[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The directory, opened without following a link, after checking who owns it.
kelm::system::UniqueFd open_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == ENOENT) {
      // Missing parents get the default permissions; only the last directory is created with 0700.
      std::filesystem::create_directories(dir.parent_path());
      // EEXIST is accepted because another process may have created the directory since the first
      // attempt.
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail_errno("Failed to create " + dir.string());
    } else if (errno != EEXIST) {
      fail_errno("Failed to create " + dir.string());
    }
  }
  kelm::system::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      throw std::runtime_error(fmt::format("Refusing to write into {}: not a directory or a link", dir.string()));
    }
    fail_errno("Failed to open " + dir.string());
  }
  struct stat st {};
  // Examines the open descriptor rather than the path, so the owner is that of the directory
  // opened above.
  if (::fstat(fd.get(), &st) != 0) fail_errno("Failed to examine " + dir.string());
  if (st.st_uid != ::geteuid()) {
    throw std::runtime_error(fmt::format("Refusing to write into {}: owned by another user", dir.string()));
  }
  return fd;
}

}  // namespace

std::filesystem::path write_private_file(const std::filesystem::path& dir, std::string_view start, std::string_view end,
                                         std::string_view content,
                                         const std::function<void(const std::filesystem::path&)>& announce) {
  const kelm::system::UniqueFd dir_fd = open_private_dir(dir);
  std::string name;
  kelm::system::UniqueFd fd;
  // A name that exists already is never reused: try another random part.
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    name = fmt::format("{}{}{}", start, kelm::utils::get_random_string(8, kelm::utils::kLettersAndDigits), end);
    // O_EXCL makes creation fail if the name exists, and the mode 0600 applies from the start, so
    // the file never has wider permissions.
    fd.reset(::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name already taken leads to another attempt; any other error would just repeat.
    if (fd.get() < 0 && errno != EEXIST) fail_errno("Failed to create " + (dir / name).string());
  }
  if (fd.get() < 0) throw std::runtime_error("No free file name in " + dir.string());
  const std::filesystem::path path = dir / name;
  // Called once the file exists but before any content is written, so the caller knows the path
  // even if writing fails; the file is not removed here in that case.
  if (announce) announce(path);
  std::size_t done = 0;
  // write may take only a part: if 4 of 10 bytes were written, the next call starts at byte 4 with
  // 6 left. Empty content skips the loop and leaves an empty file.
  while (done < content.size()) {
    const ssize_t written = ::write(fd.get(), content.data() + done, content.size() - done);
    if (written < 0) {
      // A signal interrupted the call before anything was written, so the same part is tried
      // again.
      if (errno == EINTR) continue;
      fail_errno("Failed to write " + path.string());
    }
    done += static_cast<std::size_t>(written);
  }
  return path;
}

}  // namespace vozarerid::utils
