/*
 * Stores and reads log texts as files, one directory per log type and one file per object id.
 * Writing cleans the text to UTF-8, cuts it to the hard limit, makes the type directory, rotates
 * older files and then writes, in that order, since the rotation decision needs the final byte
 * count. Reading loads the whole file, cleans it the same way and can shorten it to its last
 * characters. Both check the type against one table and convert the object id before they build a
 * path.
 */
#include "legacy/backend/log_files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "legacy/util/errors.hpp"
#include "legacy/util/paths.hpp"

namespace kelm::legacy::backend {

namespace fs = std::filesystem;
using types::Value;

namespace {

// Bytes that are no UTF-8 become U+FFFD.
std::string log_text_from_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 6, so two bytes. A
    // continuation byte in lead position gives 0 and is treated as invalid.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    }
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      // A single byte is replaced before trying again, so valid text after a broken sequence
      // survives: E2 82 41 becomes two U+FFFD and "A". The result can be longer than the input.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Byte offset of each character start (UTF-8), plus the end.
std::vector<std::size_t> log_char_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) start no character. "aé" is 61 C3 A9 and gives 0, 1, 3, so the
    // character count is the size less one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  offsets.push_back(text.size());
  return offsets;
}

// The type becomes a directory name, so nothing outside the table may reach a path.
std::string checked_log_type(const Value& logType) {
  std::string type = types::forceString(logType);
  const auto& known = log_types();
  if (std::none_of(known.begin(), known.end(), [&](const auto& t) { return t.first == type; })) {
    throw exceptions::BackendBadValueError(fmt::format("Unknown log type '{}'", type));
  }
  return type;
}

bool needs_object_id(const std::string& type) {
  for (const auto& [name, needs] : log_types()) {
    if (name == type) return needs;
  }
  return true;
}

fs::path log_dir() { return utils::fixed_path(util::paths::kLogDir); }

// Gives the file (never a link) the group and the mode; failures are logged.
void set_group_and_mode(const fs::path& path, const std::string& group, mode_t mode) {
  try {
    // O_NOFOLLOW makes a link fail, and O_NONBLOCK keeps a FIFO from blocking the open. Working
    // through the descriptor ensures that group and mode go to the same file even if the name
    // changes meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    struct group entry{};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    const int rc = ::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found);
    std::error_code error;
    // getgrnam_r reports an unknown group as success with a null result, so that case gets ENOENT
    // by hand.
    if (rc != 0 || found == nullptr) {
      error = std::error_code(rc != 0 ? rc : ENOENT, std::generic_category());
    } else if (::fchown(fd, static_cast<uid_t>(-1), found->gr_gid) != 0) {
      error = std::error_code(errno, std::generic_category());
    }
    if (!error && ::fchmod(fd, mode) != 0) error = std::error_code(errno, std::generic_category());
    ::close(fd);
    if (error) throw std::system_error(error, fmt::format("group {}", group));
  } catch (const std::exception& e) {
    util::general_logger().warning("Failed to set file permissions on '{}': {}", path.string(), e.what());
  }
}

// The whole text must be consumed: "12" passes, while "12a", "" and a number beyond 64 bits do
// not.
bool is_whole_number(std::string_view text, std::int64_t& number) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size();
}

void rotate(const fs::path& file, bool rotate_now, const LogLimits& limits) {
  if (rotate_now) {
    util::general_logger().info("Rotating file '{}'", file.string());
    if (limits.keep_rotated <= 0) {
      fs::remove(file);
    } else {
      // Counts down so that each target has already been moved on. With keep_rotated 3, ".2"
      // becomes ".3", ".1" becomes ".2" and the live file ".1"; the former ".3" is overwritten.
      for (std::int64_t n = limits.keep_rotated; n >= 1; --n) {
        const fs::path source = n == 1 ? file : fs::path(file.string() + "." + std::to_string(n - 1));
        const fs::path target = file.string() + "." + std::to_string(n);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(source, ec))) continue;
        fs::rename(source, target);
        set_group_and_mode(target, limits.group, 0644);
      }
    }
  }
  // This clean-up runs even without a rotation, so a lowered keep_rotated takes effect at the next
  // write. With a limit of 3, "x.log.5" and "x.log.bak" go; "x.log" lacks the trailing dot of the
  // prefix and stays.
  const std::string prefix = file.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::int64_t number = 0;
    if (!is_whole_number(name.substr(name.rfind('.') + 1), number) || number > limits.keep_rotated) {
      fs::remove(entry.path());
    }
  }
}

}  // namespace

// The flag tells whether reading needs an object id; write_log asks for one whatever the type.
const std::vector<std::pair<std::string_view, bool>>& log_types() {
  static const std::vector<std::pair<std::string_view, bool>> types{
      {"bootimage", true}, {"clientconnect", true}, {"instlog", true},
      {"vozarerid", false}, {"userlogin", true},   {"winpe", true},
  };
  return types;
}

// Sizes are in characters, not bytes. Keeping 7 of "one\ntwo\nthree" cuts at the "o" of "two",
// moves on to the next line break and returns "three", so the result starts on a whole line.
// Without a later line break the cut stands as it is.
std::string truncateLogData(std::string_view data, std::int64_t maxSize) {
  const std::vector<std::size_t> offsets = log_char_offsets(data);
  const std::size_t length = offsets.size() - 1;
  if (maxSize < 0) maxSize = 0;
  if (length <= static_cast<std::size_t>(maxSize)) return std::string(data);
  const std::size_t cut = offsets[length - static_cast<std::size_t>(maxSize)];
  std::size_t start = data.find('\n', cut);
  if (start == std::string_view::npos) start = cut;
  std::string_view tail = data.substr(start);
  const std::size_t first = tail.find_first_not_of(" \t\n\r\f\v");
  return first == std::string_view::npos ? std::string() : std::string(tail.substr(first));
}

void write_log(const Value& logType, const Value& data, const Value& objectId, const Value& append,
               const LogLimits& limits) {
  const std::string type = checked_log_type(logType);
  if (!objectId.truthy()) {
    throw exceptions::BackendBadValueError(fmt::format("Writing {} log requires an objectId", type));
  }
  const std::string id = types::forceObjectId(objectId);
  const bool appending = types::forceBool(append);

  // Cleaning comes before the size check because replacement characters can lengthen the text.
  std::string bytes = log_text_from_bytes(types::forceString(data));
  if (bytes.size() > static_cast<std::size_t>(LOG_SIZE_HARD_LIMIT)) {
    // The newest bytes are kept. The cut may fall inside a line or a character, so the remainder
    // up to the first line break is dropped as well.
    bytes.erase(0, bytes.size() - static_cast<std::size_t>(LOG_SIZE_HARD_LIMIT));
    const std::size_t line_break = bytes.find('\n');
    if (line_break != std::string::npos && line_break > 0) bytes.erase(0, line_break + 1);
  }

  const fs::path dir = log_dir() / type;
  // symlink_status does not follow links, so a link in place of the directory is not accepted and
  // mkdir then fails. The setgid bit in 02770 lets new files inherit the directory's group on
  // Linux.
  if (!fs::is_directory(fs::symlink_status(dir))) {
    if (::mkdir(dir.c_str(), 02770) != 0) {
      throw fs::filesystem_error("Failed to create log directory", dir, std::error_code(errno, std::generic_category()));
    }
    ::chmod(dir.c_str(), 02770);  // the umask may have cleared bits
  }
  const fs::path file = dir / (id + ".log");

  try {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    const bool exists = !ec;
    // With a limit of 1000 and a file of 900 bytes, 100 more still fit and 101 cause a rotation.
    // Text that replaces the log rotates the old one away first. A rotation error is logged and
    // the write goes ahead.
    const bool rotate_now =
        !appending || (exists && static_cast<std::int64_t>(size + bytes.size()) > limits.max_log_size);
    rotate(file, rotate_now, limits);
  } catch (const std::exception& e) {
    util::general_logger().error("Failed to rotate log files: {}", e.what());
  }

  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (appending ? O_APPEND : O_TRUNC);
  const int fd = ::open(file.c_str(), flags, 0640);
  if (fd < 0) throw fs::filesystem_error("Failed to open log file", file, std::error_code(errno, std::generic_category()));
  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than asked, hence the loop. On failure errno is saved first,
    // since close can overwrite it.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw fs::filesystem_error("Failed to write log file", file, std::error_code(error, std::generic_category()));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  set_group_and_mode(file, limits.group, 0640);
}

std::string read_log(const Value& logType, const Value& objectId, const Value& maxSize) {
  const std::string type = checked_log_type(logType);
  const std::int64_t max_size = types::forceInt(maxSize);
  fs::path file;
  if (objectId.truthy()) {
    file = log_dir() / type / (types::forceObjectId(objectId) + ".log");
  } else if (needs_object_id(type)) {
    throw exceptions::BackendBadValueError(fmt::format("Log type '{}' requires objectId", type));
  } else {
    file = log_dir() / "vozarerid" / "vozarerid.log";
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A log that was never written reads as empty text; other errors, a link in place of the file
    // among them, are raised.
    if (errno == ENOENT) return {};
    throw fs::filesystem_error("Failed to open log file", file, std::error_code(errno, std::generic_category()));
  }
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw fs::filesystem_error("Failed to read log file", file, std::error_code(error, std::generic_category()));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Decoding waits until the file is complete, since a character may straddle two buffer reads. A
  // max_size of zero or less means no shortening.
  std::string text = log_text_from_bytes(bytes);
  if (max_size > 0) return truncateLogData(text, max_size);
  return text;
}

}  // namespace kelm::legacy::backend
