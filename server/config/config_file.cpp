/*
 * Reads and rewrites the "key = value" text of the configuration file while other processes may do
 * the same. Parsing goes line by line into a map with lower-case keys. A change is made to that
 * map, and the text is then rebuilt from the old lines so that comments, order and indentation
 * survive. Reads hold a shared lock, while an update holds an exclusive one from before the read
 * until the new file is in place. Values and keys have separate checks, which the rewrite does not
 * run itself.
 */
#include "server/config/config_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/config/atomic_file.hpp"
#include "common/exceptions/errors.hpp"
#include "common/system/errors.hpp"
#include "common/utils/text.hpp"

namespace vozarerid::config {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

namespace {

// A new configuration file holds passphrases and database passwords: owner only.
constexpr mode_t kNewFileMode = 0600;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

[[noreturn]] void fail_errno(const std::string& what, const std::string& path, int error) {
  throw kelm::system::SystemError(what + " '" + path + "': " + std::strerror(error));
}

// Owns one file descriptor and closes it on every way out, exceptions included. Declare it before
// the FileLock that uses it, so that the lock is destroyed while the descriptor is still open.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the file for reading, creating it empty first when it is missing. `writable` opens it for
// writing as well (an exclusive "lockf" lock needs that).
int open_config_file(const std::string& path, bool writable) {
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  // There is no O_EXCL, so if another process creates the file between the two calls, this one
  // simply opens it.
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kNewFileMode);
  if (fd < 0) fail_errno("Failed to open configuration file", path, errno);
  return fd;
}

std::string read_all(int fd, const std::string& path) {
  std::string text;
  char buffer[8192];
  // Reading starts at the beginning wherever the descriptor's offset stands.
  if (::lseek(fd, 0, SEEK_SET) < 0) fail_errno("Failed to read configuration file", path, errno);
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("Failed to read configuration file", path, errno);
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Whether `fd` still is the file at `path`: a rewrite by another process renames a new file over
// the path, and a lock on the old file then protects nothing.
bool still_at_path(int fd, const std::string& path) {
  // Device and inode together identify a file. A failed stat counts as "replaced", so the caller
  // opens the path again.
  struct stat open_stat {};
  struct stat path_stat {};
  if (::fstat(fd, &open_stat) != 0 || ::stat(path.c_str(), &path_stat) != 0) return false;
  return open_stat.st_dev == path_stat.st_dev && open_stat.st_ino == path_stat.st_ino;
}

std::string element_text(const Value& value) {
  if (value.is_bool()) return value.as_bool() ? "true" : "false";
  if (value.is_null()) return "";
  return kelm::types::to_text(value);
}

}  // namespace

// Splits at the first "=", so "  Url = a=b" gives indentation "  ", key "Url" and value "a=b". The
// key keeps its case; callers lower it. A line with nothing after "=" is no option, so "key ="
// reads as if the key were not set.
std::optional<OptionLine> parse_option_line(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size() && is_blank(line[start])) ++start;
  if (start == line.size()) return std::nullopt;
  const char first = line[start];
  if (first == '#' || first == ';' || first == '=') return std::nullopt;
  const auto eq = line.find('=', start);
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = kelm::utils::trim(line.substr(start, eq - start));
  const std::string_view value = kelm::utils::trim(line.substr(eq + 1));
  if (key.empty() || value.empty()) return std::nullopt;
  return OptionLine{std::string(line.substr(0, start)), std::string(key), std::string(value)};
}

Map config_file_values(std::string_view text) {
  Map values;
  for (const auto& line : kelm::utils::split(text, '\n')) {
    // A repeated key keeps its last value: "port = 1" followed by "port = 2" yields 2.
    if (auto option = parse_option_line(line)) values.insert_or_assign(kelm::utils::to_lower(option->key), Value(std::move(option->value)));
  }
  return values;
}

std::vector<FileEntry> config_file_entries(std::string_view text, const std::vector<std::string>& skipped_keys) {
  std::vector<FileEntry> entries;
  for (const auto& [key, value] : config_file_values(text)) {
    if (std::find(skipped_keys.begin(), skipped_keys.end(), key) != skipped_keys.end()) continue;
    entries.push_back(FileEntry{key, value.as_string()});
  }
  return entries;
}

// A list becomes one line in brackets: true and null give "[true, ]", and an empty list gives
// "[]".
std::string config_value_text(const Value& value) {
  if (!value.is_list()) return element_text(value);
  std::string out = "[";
  bool first = true;
  for (const auto& element : value.as_list()) {
    if (!first) out += ", ";
    first = false;
    out += element_text(element);
  }
  return out + "]";
}

// A line break inside a value would end its line, and the rest would be read back as a line of its
// own, possibly as another option.
void check_config_value(std::string_view key, const Value& value) {
  if (config_value_text(value).find_first_of("\r\n") != std::string::npos) {
    throw kelm::exceptions::ValueError("Option " + kelm::types::quote(key) + ": line breaks are not allowed");
  }
}

void check_config_key(std::string_view key) {
  if (key.find_first_of("\r\n") != std::string_view::npos) {
    throw kelm::exceptions::ValueError("Option " + kelm::types::quote(key) + ": line breaks are not allowed");
  }
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The empty test must come first, because front() on an empty view is undefined. "log-level"
  // passes; "log_level" and "2fa" do not.
  const bool is_name = !key.empty() && is_letter(key.front()) && std::all_of(key.begin(), key.end(), [&](char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '-';
  });
  if (!is_name) throw kelm::exceptions::ValueError("Invalid option name " + kelm::types::quote(key));
}

// Keys in `wanted` must be lower-case, since file keys are lowered before the lookup. An option
// line whose key is missing from `wanted` is dropped, which is how a key gets removed.
std::string rewrite_config_text(std::string_view text, const Map& wanted) {
  std::vector<std::string> lines;
  Map remaining = wanted;
  for (const auto& line : kelm::utils::split(text, '\n')) {
    const auto option = parse_option_line(line);
    if (!option) {
      lines.emplace_back(line);
      continue;
    }
    const std::string key = kelm::utils::to_lower(option->key);
    const Value* value = remaining.find(key);
    if (value == nullptr) continue;  // removed, or its first line is already written
    // An unchanged value keeps its line exactly as written, including key case and spacing.
    if (value->is_string() && value->as_string() == option->value) {
      lines.emplace_back(line);
    } else {
      std::string written = config_value_text(*value);
      lines.push_back(option->indentation + key + (written.empty() ? " =" : " = " + written));
    }
    // Erasing marks the key as written: later duplicates are dropped, and what is left after the
    // loop is new to the file.
    remaining.erase(key);
  }
  if (!remaining.empty()) {
    // Text ending in a newline splits into a last empty element. It is taken off so that new keys
    // follow directly, and the one added after them restores the final newline.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (const auto& [key, value] : remaining) {
      const std::string written = config_value_text(value);
      lines.push_back(key + (written.empty() ? " =" : " = " + written));
    }
    lines.emplace_back();
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string read_config_file(const std::string& path, kelm::system::LockMethod method) {
  Descriptor fd(open_config_file(path, false));
  kelm::system::FileLock lock(fd.get(), false, kelm::system::kDefaultLockTimeout, method);
  return read_all(fd.get(), path);
}

std::string update_config_file(const std::string& path, kelm::system::LockMethod method,
                               const std::function<void(Map& values)>& change) {
  // A few attempts: each failed one means another process replaced the file meanwhile.
  for (int attempt = 0;; ++attempt) {
    Descriptor fd(open_config_file(path, true));
    kelm::system::FileLock lock(fd.get(), true, kelm::system::kDefaultLockTimeout, method);
    // The check has to follow the locking, as the file may be replaced while this process waits.
    // Retrying releases the lock and descriptor and opens the path afresh.
    if (!still_at_path(fd.get(), path) && attempt < 10) continue;
    const std::string old_text = read_all(fd.get(), path);
    Map values = config_file_values(old_text);
    // If `change` throws, nothing has been written yet and the file stays as it was.
    change(values);
    std::string text = rewrite_config_text(old_text, values);
    kelm::config::write_file_atomically(path, text, kNewFileMode);
    return text;
  }
}

bool flock_works(const std::string& path) {
  // Opened outside the try block, so a file that cannot be opened raises an error instead of
  // selecting "lockf".
  Descriptor fd(open_config_file(path, false));
  try {
    kelm::system::FileLock lock(fd.get(), false, kelm::system::kDefaultLockTimeout, kelm::system::LockMethod::flock);
  } catch (const std::exception&) {
    // Any failure of flock (an unsupported file system, a time-out) selects "lockf".
    return false;
  }
  return true;
}

}  // namespace vozarerid::config
