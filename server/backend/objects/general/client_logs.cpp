/*
 * Stores and returns log texts as one file per object, "<type>/<id>.log", below the log directory.
 * A write checks the log type and the caller, cuts oversized data, creates the type directory,
 * rotates old copies, writes, sets the file's rights and then sends an event. A read builds the
 * same path, decodes the file and cuts the text to the requested length. Failures in rotation or
 * rights are only logged, while a failure to create the directory or write the file reaches the
 * caller.
 */
#include "server/backend/objects/general/client_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/privileges.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text_encoding.hpp"
#include "server/config/config.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::backend::rpc {
namespace {

namespace fs = std::filesystem;

kelm::logging::KELMLogger& client_log_log() { return kelm::logging::get_logger("vozarerid.logs"); }

const config::LogType* find_log_type(std::string_view name) {
  for (const auto& type : config::LOG_TYPES) {
    if (type.name == name) return &type;
  }
  return nullptr;
}

// The name becomes a path component in log_type_dir, so handlers pass it through here before they
// build a path.
const config::LogType& known_log_type(const std::string& name) {
  const config::LogType* type = find_log_type(name);
  if (type == nullptr) throw kelm::exceptions::BackendBadValueError(fmt::format("Unknown log type '{}'", name));
  return *type;
}

fs::path log_type_dir(std::string_view type) { return fs::path(kelm::utils::fixed_path(config::LOG_DIR)) / type; }

// The admin group and mode 0644; failures are logged, the write goes on.
void set_log_file_rights(const fs::path& path, const std::string& group) {
  try {
    // O_NOFOLLOW refuses a symbolic link as the last component, and working on the descriptor
    // makes both changes below hit the same file even if its name moves meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    int result = 0;
    if (!group.empty()) {
      const auto gid = kelm::system::find_group_id(group);
      if (!gid) {
        ::close(fd);
        // Nothing closes the descriptor automatically; each way out after the open has to do it,
        // as this branch does.
        throw std::runtime_error(fmt::format("Group '{}' not found", group));
      }
      // A user id of -1 leaves the owner unchanged.
      result = ::fchown(fd, static_cast<uid_t>(-1), *gid);
    }
    // Skipped when the group change failed, so `result` and errno describe the first call that
    // failed.
    if (result == 0) result = ::fchmod(fd, 0644);
    // Saved first because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (result != 0) throw std::system_error(error, std::generic_category(), "chown/chmod");
  } catch (const std::exception& error) {
    client_log_log().warning("Failed to set file permissions on '{}': {}", path.string(), error.what());
  }
}

// A missing type directory with mode 02770 less the process umask; parents with the default mode.
void create_log_dir(const fs::path& dir) {
  // An existing directory keeps the mode it has.
  if (fs::is_directory(dir)) return;
  fs::create_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), 02770) != 0) {
    // Another process may have created it since the check above; that is fine as long as it is a
    // directory.
    if (errno == EEXIST && fs::is_directory(dir)) return;
    throw std::system_error(errno, std::generic_category(), fmt::format("Failed to create '{}'", dir.string()));
  }
  // mkdir drops the set-group-id bit unless the parent has it; the rest of the mode went
  // through the umask already.
  struct stat info {};
  // With umask 022 mkdir leaves 0750, which becomes 02750 here. The set-group-id bit makes new
  // files take the directory's group.
  if (::stat(dir.c_str(), &info) == 0) ::chmod(dir.c_str(), (info.st_mode & 0777) | S_ISGID);
}

bool whole_number(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number behind "<base>." of a rotated copy's name; none for any other name.
std::optional<std::int64_t> copy_number(std::string_view name, std::string_view base) {
  // For base "a.log", "a.log.3" gives 3, while "a.log." and "a.log.3x" give none. Just the part
  // after the last dot is read, so "a.log.x.1" gives 1; callers that need the exact form must
  // compare the whole name.
  if (name.size() <= base.size() + 1 || !name.starts_with(base) || name[base.size()] != '.') return std::nullopt;
  const std::string_view suffix = name.substr(name.rfind('.') + 1);
  if (!whole_number(suffix)) return std::nullopt;
  // Eighteen digits always fit into 64 bits, so stoll cannot overflow; longer numbers count as the
  // largest value.
  if (suffix.size() > 18) return std::numeric_limits<std::int64_t>::max();
  return std::stoll(std::string(suffix));
}

// Works in two passes: the first makes room for the new file if needed, the second deletes surplus
// copies. A write without append rotates regardless of size.
void rotate_log_files(const fs::path& file, std::size_t new_bytes, bool append, const LogWriteLimits& limits) {
  const fs::path dir = file.parent_path();
  const std::string base = file.filename().string();
  bool rotate = !append;
  if (append && fs::exists(file)) {
    // Counts the file as it would be after the write. With a limit of 5,000,000 bytes and
    // 4,999,000 present, 1,000 more still fit and 1,001 rotate.
    rotate = static_cast<double>(fs::file_size(file) + new_bytes) > limits.max_size_bytes;
  }
  // With no copies to keep, the current file is deleted; remove() accepts a missing one.
  if (rotate && limits.keep_rotated <= 0) {
    fs::remove(file);
  } else if (rotate) {
    // Every copy ".k" below the kept number moves to ".k+1", the highest first, then the current
    // file to ".1". Only the copies that exist are visited, whatever the kept number.
    std::vector<std::int64_t> copies;
    // The names are collected before any rename, because changing a directory during iteration may
    // or may not show in the listing.
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      const auto number = copy_number(name, base);
      // Exactly "<base>.<k>": not "<base>.01" nor "<base>.x.1".
      if (number && *number >= 1 && *number < limits.keep_rotated && name == fmt::format("{}.{}", base, *number)) {
        copies.push_back(*number);
      }
    }
    // Sorting through reverse iterators gives descending order. Keeping 3 with .1, .2 and .3
    // present, .2 replaces .3, .1 becomes .2 and the current file .1; ascending order would
    // overwrite .2 before it had moved.
    std::sort(copies.rbegin(), copies.rend());
    const auto move = [&](const fs::path& source, std::int64_t target_number) {
      const fs::path target = dir / fmt::format("{}.{}", base, target_number);
      client_log_log().info("Rotating file '{}'", source.string());
      fs::rename(source, target);
      set_log_file_rights(target, limits.group);
    };
    for (const std::int64_t number : copies) move(dir / fmt::format("{}.{}", base, number), number + 1);
    // symlink_status does not follow links, so even a dangling link is renamed away and the write
    // then creates a new file.
    if (fs::exists(fs::symlink_status(file))) move(file, 1);
  }
  // Runs on every write, rotated or not, so a lowered kept number takes effect at once. Names with
  // no number at the end, such as "a.log.bak", are deleted too.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The dot keeps other logs such as "a.log2" out.
    if (!name.starts_with(base + ".")) continue;
    const auto number = copy_number(name, base);
    if (!number || *number > limits.keep_rotated) fs::remove(entry.path());
  }
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

void write_log_file(const fs::path& file, std::string_view data, bool append, const LogWriteLimits& limits) {
  // Cut before rotation, so that the size check sees the bytes really written. The cut moves back
  // to the last line end if there is one after the first byte.
  if (data.size() > static_cast<std::size_t>(config::LOG_SIZE_HARD_LIMIT)) {
    data = data.substr(0, static_cast<std::size_t>(config::LOG_SIZE_HARD_LIMIT));
    const std::size_t newline = data.rfind('\n');
    if (newline != std::string_view::npos && newline > 0) data = data.substr(0, newline + 1);
  }
  create_log_dir(file.parent_path());
  // A failed rotation must not lose the new data, so the write goes on with whatever file is
  // there.
  try {
    rotate_log_files(file, data.size(), append, limits);
  } catch (const std::exception& error) {
    client_log_log().error("Failed to rotate log files: {}", error.what());
  }
  {
    std::ofstream out(file, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!out) throw std::system_error(errno, std::generic_category(), fmt::format("Failed to open '{}'", file.string()));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing here brings write errors to the check below; the destructor would swallow them.
    out.flush();
    if (!out) throw std::system_error(errno, std::generic_category(), fmt::format("Failed to write '{}'", file.string()));
  }
  set_log_file_rights(file, limits.group);
}

// A limit of zero or less means the whole text. With 5, "ab\ncdef\n" is first cut to "ab\ncd" and
// then back to its last full line, "ab\n".
std::string cut_log_text(std::string text, std::int64_t max_chars) {
  if (max_chars <= 0 || char_count(text) <= static_cast<std::size_t>(max_chars)) return text;
  std::size_t end = 0;
  for (std::int64_t chars = 0; end < text.size(); ++end) {
    // `chars` advances only on a byte that starts a character, and the loop stops at the start of
    // the first one too many, so no character is split.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && chars++ == max_chars) break;
  }
  text.resize(end);
  const std::size_t newline = text.rfind('\n');
  if (newline != std::string::npos && newline > 0) text.resize(newline + 1);
  return text;
}

// The log_write handler keeps a reference to `backend`, which must therefore outlive the
// registered method.
void register_client_log_methods(BackendProtocol& backend, MethodRegistry& registry) {
  registry.add(
      {.name = "log_write",
       .params = {{.name = "logType"}, {.name = "data"}, {.name = "objectId", .default_value = Value()},
                  {.name = "append", .default_value = Value(false)}},
       .handler = [&backend](BoundArgs& args) {
         const std::string type = kelm::types::forceString(args[0]);
         // Called only for its exception on an unknown type.
         known_log_type(type);
         const Value& object_id = args[2];
         // The parameter has a null default so that a call without it gets this message.
         if (object_id.is_null() || (object_id.is_string() && object_id.as_string().empty())) {
           throw kelm::exceptions::BackendBadValueError(fmt::format("Writing {} log requires an objectId", type));
         }
         // The converted id serves both the comparison with the caller's client id and the file
         // name, so the check covers the very file that is written.
         const std::string id = kelm::types::forceObjectId(object_id);
         const bool append = kelm::types::forceBool(args[3]);
         // A client agent writes the logs of its own host only.
         if (const auto client = backend.get_client_id(args.context()); client && *client != id) {
           throw kelm::exceptions::BackendPermissionDeniedError("No permission for method 'log_write'");
         }
         const config::Config* options = backend.group_services().config;
         if (options == nullptr) throw std::runtime_error("The options are not available in this process");
         // The option counts millions of bytes: 5 means 5,000,000. Options are read on each call,
         // not at registration.
         const LogWriteLimits limits{.max_size_bytes = options->get_double("max-log-size") * 1.0e6,
                                     .keep_rotated = options->get_int("keep-rotated-logs"),
                                     .group = backend.method_settings().admin_group};
         write_log_file(log_type_dir(type) / (id + ".log"), kelm::types::forceString(args[1]), append, limits);
         // Reached only after a successful write; the event carries the arguments as received, not
         // their converted forms.
         backend.send_messagebus_event("log_updated", Map{{"type", args[0]}, {"object_id", object_id}});
         return ObjectValue();
       }});
  registry.add({.name = "log_read",
                .params = {{.name = "logType"}, {.name = "objectId", .default_value = Value()},
                           {.name = "maxSize", .default_value = Value(0)}},
                .handler = [](BoundArgs& args) {
                  const std::string type = kelm::types::forceString(args[0]);
                  const std::int64_t max_size = kelm::types::forceInt(args[2]);
                  const config::LogType& log_type = known_log_type(type);
                  fs::path file;
                  // Null and an empty string both count as no id; the type must then allow reading
                  // without one, and the file is named after the type itself.
                  const bool has_id = !args[1].is_null() && !(args[1].is_string() && args[1].as_string().empty());
                  if (has_id) {
                    file = log_type_dir(type) / (kelm::types::forceObjectId(args[1]) + ".log");
                  } else if (log_type.readable_without_object_id) {
                    file = log_type_dir(type) / (std::string(type) + ".log");
                  } else {
                    throw kelm::exceptions::BackendBadValueError(fmt::format("Log type '{}' requires objectId", type));
                  }
                  std::ifstream in(file, std::ios::binary);
                  // A log that cannot be opened, such as one never written, reads as empty text
                  // rather than an error.
                  if (!in) return ObjectValue(Value(""));
                  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                  // Decoding comes before the cut, so maxSize counts characters of the decoded
                  // text, including replacements for invalid bytes.
                  return ObjectValue(Value(cut_log_text(kelm::utils::decode_text(bytes, "utf-8", "replace"), max_size)));
                }});
}

}  // namespace vozarerid::backend::rpc
