/*
 * Holds the global configuration in memory as a copy of the default table and keeps it in step
 * with the file. Public methods take the process-wide lock and leave the work to the `_locked`
 * methods, which expect it to be held. An access compares the file's modification time with the
 * one last seen and reads again on a difference; a read first runs the upgrade when it is due,
 * then parses and merges. Writing goes the other way: the held values are set in the file's own
 * document, and the file is replaced if its text changed.
 */
#include "common/config/kelm_config.hpp"

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/config/atomic_file.hpp"
#include "common/config/legacy_sources.hpp"
#include "common/config/paths.hpp"
#include "common/config/toml_document.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/errors.hpp"
#include "common/system/privileges.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"

namespace kelm::config {

namespace fs = std::filesystem;
using kelm::exceptions::ValueError;
using types::Kind;
using types::Map;
using types::Value;

namespace {

constexpr mode_t kConfigFileMode = 0660;
constexpr const char* kConfigFileGroup = "kelmadmin";
constexpr const char* kGroupBlankMessage =
    "Group names do not allow spaces. Please remove spaces from group names in the config file.";

// Shared by all instances: one process-wide lock around the file and the held values.
std::recursive_mutex& file_lock() {
  static std::recursive_mutex mutex;
  return mutex;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("Failed to read file", path, std::error_code(errno ? errno : EIO, std::generic_category()));
  }
  std::ostringstream buffer;
  // For an empty file this sets the fail bit of buffer, which str() does not mind: the result is
  // the empty text, as the upgrade needs right after creating the file.
  buffer << in.rdbuf();
  return buffer.str();
}

std::optional<fs::file_time_type> modification_time(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

// A new, empty file with mode 0660, given to the daemon's user and the admin group where possible.
void create_empty_config_file(const fs::path& path) {
  // O_EXCL makes creation fail when another process was faster; that file is then used as it is.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kConfigFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw fs::filesystem_error("Failed to create file", path, std::error_code(errno, std::generic_category()));
  }
  // The umask may have narrowed the mode given to open.
  const int chmod_result = ::fchmod(fd, kConfigFileMode);
  // Kept now because the ownership calls below can overwrite errno before the failure is thrown.
  const int chmod_error = errno;
  // Ownership is best effort: an unprivileged process keeps its own user and group.
  if (const auto gid = system::find_group_id(kConfigFileGroup); !gid || ::fchown(fd, static_cast<uid_t>(-1), *gid) != 0) {
    kelm::logging::logger().debug("Could not give {} to group {}", path.string(), kConfigFileGroup);
  }
  try {
    const std::string user = get_vozarerid_user();
    // An id of -1 tells fchown to leave that half of the ownership unchanged.
    if (const auto uid = system::find_user_id(user); !uid || ::fchown(fd, *uid, static_cast<gid_t>(-1)) != 0) {
      kelm::logging::logger().debug("Could not give {} to user {}", path.string(), user);
    }
  } catch (const kelm::system::SystemError& error) {
    kelm::logging::logger().debug("Could not find the daemon's user: {}", error.what());
  }
  ::close(fd);
  if (chmod_result != 0) {
    throw fs::filesystem_error("Failed to set file mode", path, std::error_code(chmod_error, std::generic_category()));
  }
}

// A backslash between two other characters is doubled, scanning left to right; matches do not
// overlap, so in a\b\c only the first backslash is doubled.
std::string double_lone_backslashes(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 4);
  std::size_t i = 0;
  while (i < line.size()) {
    // In C:\temp the three characters ":\t" match and become ":\\t". A backslash that begins or
    // ends the line lacks a neighbour and stays single, and an already doubled pair is left as it
    // is.
    if (i + 2 < line.size() && line[i] != '\\' && line[i + 1] == '\\' && line[i + 2] != '\\') {
      out += line[i];
      out += "\\\\";
      out += line[i + 2];
      i += 3;
    } else {
      out += line[i];
      ++i;
    }
  }
  return out;
}

std::string quote_legacy_value(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    // Escaped so that the quoted text reads back as the value that was written.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string normalise_legacy_line(std::string_view line) {
  if (line.find('=') == std::string_view::npos) return std::string(line);
  const std::string doubled = double_lone_backslashes(line);
  const auto eq = doubled.find('=');
  auto value_start = doubled.find_first_not_of(" \t", eq + 1);
  if (value_start == std::string::npos) value_start = doubled.size();
  // The line is split into head, value and tail, which point into doubled. For `a=FALSE  ` they
  // are `a=`, `FALSE` and two blanks, giving `a=false  `.
  const std::string_view head = std::string_view(doubled).substr(0, value_start);
  std::string_view value = std::string_view(doubled).substr(value_start);
  // Trailing blanks (and the "\r" of CRLF files) stay outside the quotes.
  const auto value_end = value.find_last_not_of(" \t\r");
  // For `a =` followed by "\r" the whole rest is tail and the value is empty, so the added quotes
  // land before the "\r".
  const std::string_view tail = value_end == std::string_view::npos ? value : value.substr(value_end + 1);
  value = value.substr(0, value.size() - tail.size());

  const std::string lowered = utils::to_lower(std::string(value));
  // TOML accepts booleans in lower case only; in quotes they would be texts.
  if (lowered == "true" || lowered == "false") return std::string(head) + lowered + std::string(tail);
  // An already quoted value keeps the doubled backslashes; otherwise "C:\temp" would read back
  // with a tab.
  if (value.starts_with('"')) return std::string(head) + std::string(value) + std::string(tail);

  // The value as written, before the backslash doubling, becomes a TOML string.
  const auto original_eq = line.find('=');
  // quote_legacy_value escapes backslashes itself, so starting from the doubled text would make
  // one written backslash read back as two.
  auto original_start = line.find_first_not_of(" \t", original_eq + 1);
  if (original_start == std::string_view::npos) original_start = line.size();
  std::string_view original = line.substr(original_start);
  const auto original_end = original.find_last_not_of(" \t\r");
  original = original_end == std::string_view::npos ? std::string_view() : original.substr(0, original_end + 1);
  return std::string(head) + quote_legacy_value(original) + std::string(tail);
}

const Map& map_of(const Value& value) { return value.as_map(); }

}  // namespace

const Map& default_kelm_config() {
  // Built once and kept until the process ends, so that default_value can return references into
  // it.
  static const Map defaults{
      {"host", Map{{"id", ""}, {"key", ""}, {"server-role", ""}}},
      {"service", Map{{"url", ""}}},
      {"groups", Map{{"fileadmingroup", "kelmfileadmins"}, {"admingroup", "kelmadmin"}, {"readonly", ""}}},
      {"depot_user", Map{{"username", "wexfold"}, {"home", "/var/lib/kelm"}}},
      {"packages", Map{{"use_pigz", true}}},
      {"ldap_auth",
       Map{{"ldap_url", ""}, {"bind_user", ""}, {"group_filter", ""}, {"use_member_of_rdn", false}}},
  };
  return defaults;
}

std::string normalise_legacy_config_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    // A final newline leaves an empty last piece, so the text keeps its line count with or without
    // a newline at its end.
    out += normalise_legacy_line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// Touches no file: the values are the defaults until the first access reads.
KelmConfig::KelmConfig(bool upgrade_config, std::optional<fs::path> config_file)
    : config_file_(std::move(config_file)), values_(default_kelm_config()), upgrade_config_(upgrade_config) {}

fs::path KelmConfig::config_file() const {
  std::lock_guard lock(file_lock());
  return path_locked();
}

fs::path KelmConfig::path_locked() const {
  if (config_file_) return *config_file_;
  return fs::path(kelm::utils::fixed_path(paths::kKelmConfFile));
}

void KelmConfig::set_config_file(std::optional<fs::path> config_file) {
  std::lock_guard lock(file_lock());
  if (config_file == config_file_) return;
  config_file_ = std::move(config_file);
  // Another file: it is read, and upgraded when due, at the next access.
  read_ = false;
  upgrade_done_ = false;
  file_time_.reset();
}

bool KelmConfig::upgrade_config() const {
  std::lock_guard lock(file_lock());
  return upgrade_config_;
}

void KelmConfig::set_upgrade_config(bool upgrade_config) {
  std::lock_guard lock(file_lock());
  upgrade_config_ = upgrade_config;
}

const Value& KelmConfig::default_value(std::string_view category, std::string_view key) const {
  const Value* category_defaults = default_kelm_config().find(category);
  if (category_defaults == nullptr) throw ValueError(fmt::format("Invalid category {}", types::quote(category)));
  const Value* value = category_defaults->as_map().find(key);
  if (value == nullptr) {
    throw ValueError(fmt::format("Invalid config {} for category {}", types::quote(key), types::quote(category)));
  }
  return *value;
}

Value KelmConfig::get(std::string_view category, std::string_view key) {
  std::lock_guard lock(file_lock());
  // Checks the names before the file is touched; since values_ starts as a copy of the defaults
  // and reading replaces values of existing keys only, the lookups below find their entries.
  default_value(category, key);
  ensure_read_locked();
  return values_.at(category).as_map().at(key);
}

Map KelmConfig::get(std::string_view category) {
  std::lock_guard lock(file_lock());
  if (default_kelm_config().find(category) == nullptr) {
    throw ValueError(fmt::format("Invalid category {}", types::quote(category)));
  }
  ensure_read_locked();
  return map_of(values_.at(category));
}

std::string KelmConfig::get_text(std::string_view category, std::string_view key) {
  return types::to_text(get(category, key));
}

bool KelmConfig::get_bool(std::string_view category, std::string_view key) { return get(category, key).truthy(); }

void KelmConfig::set(std::string_view category, std::string_view key, Value value, bool persistent) {
  std::lock_guard lock(file_lock());
  const Value& expected = default_value(category, key);
  // Reading comes first: a read still due would otherwise replace the new value with the file's at
  // the next access.
  ensure_read_locked();
  // Null counts as text, so it is accepted for a text key and rejected for a boolean one.
  if (value.is_null()) value = Value("");
  if (value.kind() != expected.kind()) {
    throw ValueError(fmt::format("Wrong type {} for config {} ({}) in category {}",
                                 types::quote(types::kind_name(value.kind())), types::quote(key),
                                 types::quote(types::kind_name(expected.kind())), types::quote(category)));
  }
  values_.at(category).as_map().at(key) = std::move(value);
  // Writes the whole set of held values, including defaults the file does not have yet.
  if (persistent) write_locked();
}

void KelmConfig::read_config_file() {
  std::lock_guard lock(file_lock());
  read_locked();
}

void KelmConfig::write_config_file() {
  std::lock_guard lock(file_lock());
  write_locked();
}

void KelmConfig::upgrade_config_file() {
  std::lock_guard lock(file_lock());
  upgrade_locked();
}

void KelmConfig::ensure_read_locked() {
  const fs::path path = path_locked();
  std::error_code ec;
  // A deleted file is upgraded anew, which creates it again; without the upgrade the held values
  // stay as they are.
  if (!fs::exists(path, ec)) {
    read_ = false;
    upgrade_done_ = false;
  }
  // Any difference counts, also an older time, as when a previous copy is put back.
  if (!read_ || modification_time(path) != file_time_) read_locked();
}

void KelmConfig::read_locked() {
  // Stays false if anything below throws, so the next access tries again instead of serving the
  // old values.
  read_ = false;
  // Runs before the time and the text are taken, so that both belong to the upgraded file.
  if (upgrade_config_ && !upgrade_done_) upgrade_locked();
  const fs::path path = path_locked();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // Taken before the text, so that a change while reading shows as a newer time at the next access.
    const auto time = modification_time(path);
    Map data = TomlDocument(read_file(path), path.string()).to_map();
    // Lowering happens on the parsed copy, so reading leaves the file's spelling alone. A blank in
    // a name throws before the merge, so values_ is untouched by a refused file.
    if (Value* groups = data.find("groups"); groups != nullptr && groups->is_map()) {
      Map lowered;
      for (const auto& [name, value] : groups->as_map()) {
        std::string text = utils::to_lower(types::to_text(value));
        if (text.find(' ') != std::string::npos) throw ValueError(kGroupBlankMessage);
        lowered.insert_or_assign(utils::to_lower(name), Value(std::move(text)));
      }
      *groups = Value(std::move(lowered));
    }
    for (auto& [category, held] : values_) {
      const Value* from_file = data.find(category);
      // Only tables of known categories count; a category written as a plain value is ignored.
      if (from_file == nullptr || !from_file->is_map()) continue;
      for (auto& [key, value] : held.as_map()) {
        // Keys absent from the file keep the value held so far, not the default.
        if (const Value* file_value = from_file->as_map().find(key)) value = *file_value;
      }
    }
    file_time_ = time;
  } else {
    file_time_.reset();
  }
  read_ = true;
}

void KelmConfig::write_locked() {
  // Values never read would replace the file's with the defaults.
  if (!read_) read_locked();
  const fs::path path = path_locked();
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  std::string old_text = exists ? read_file(path) : std::string();
  TomlDocument document(std::string(), path.string());
  try {
    document = TomlDocument(old_text, path.string());
  } catch (const ValueError&) {
    // A file that is no TOML any more is replaced as a whole by the held values.
    document = TomlDocument(std::string(), path.string());
  }
  for (const auto& [category, held] : values_) {
    for (const auto& [key, value] : held.as_map()) document.set(category, key, value);
  }
  // Unchanged text is not written, so the modification time stays and other readers see no change.
  if (!exists || document.text() != old_text) write_file_atomically(path, document.text(), kConfigFileMode);
  // Remembering the time of this write spares the next access a new read.
  file_time_ = modification_time(path);
}

void KelmConfig::upgrade_locked() {
  const fs::path path = path_locked();
  std::error_code ec;
  if (!fs::exists(path, ec)) create_empty_config_file(path);
  const std::string text = read_file(path);
  // Only a file that is not TOML yet is normalised: quoting the values of a valid file would turn
  // other programs' numbers, arrays and literal strings into texts.
  std::string toml_text = text;
  try {
    TomlDocument probe(text, path.string());
  } catch (const ValueError&) {
    toml_text = normalise_legacy_config_text(text);
  }
  // Throws if the normalised text is no TOML either; nothing has been written back at that point.
  TomlDocument document(std::move(toml_text), path.string());

  // An empty text counts as missing as well, so an identity not found earlier is looked up again
  // at the next upgrade.
  auto is_missing = [&document](std::string_view table, std::string_view key) {
    const auto value = document.get(table, key);
    return !value || !value->truthy();
  };
  // The role comes first because the lookups of id, key and address depend on it.
  std::string role;
  if (is_missing("host", "server-role")) {
    role = get_role();
    document.set("host", "server-role", Value(role));
  } else {
    role = types::to_text(*document.get("host", "server-role"));
  }
  if (is_missing("host", "id")) document.set("host", "id", Value(get_host_id(role)));
  if (is_missing("host", "key")) document.set("host", "key", Value(get_host_key(role)));
  if (is_missing("service", "url")) document.set("service", "url", Value(get_service_url(role)));

  if (document.text() != text) write_file_atomically(path, document.text(), kConfigFileMode);
  // Reached only without an error, so a failed upgrade is tried again at the next read.
  upgrade_done_ = true;
}

KelmConfig& kelm_config() {
  static KelmConfig instance;
  return instance;
}

}  // namespace kelm::config
