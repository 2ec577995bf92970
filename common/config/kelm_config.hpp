#pragma once
// The global configuration file "/etc/kelm/kelm.conf", a TOML file shared with the system's other
// programs on this server: host id, host key, server role, service address, group names, depot
// user, package and LDAP settings.
//
// Reading merges the file's known categories and keys into a copy of the default table; before
// every `get` and `set` the file is read again when its modification time changed, so changes by
// other programs show at the next access. The first read of a process upgrades the file when it
// lacks the identity or the service address (values from older files, common/config/legacy_sources.hpp).
// Writing keeps the file's text: only values that differ are replaced in place and missing keys
// and tables appended (common/config/toml_document.hpp), through a temporary file renamed over
// the old one (common/config/atomic_file.hpp), so entries of other programs and comments survive.
//
// Thread-safe: every instance serialises its work on one process-wide lock (`file_lock`), also
// held while the file is read or written. The executable's start takes the process's instance
// (`kelm_config()`) once and hands it to the daemon configuration and to who reads the file;
// tests build their own instances on temporary files.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/value.hpp"

namespace kelm::config {

// Version text of the shared library that holds this module.
inline constexpr std::string_view kCommonLibraryVersion = "4.3.55.1";

// The categories and keys of the global configuration with their defaults, in file order; each
// default fixes its key's type (text or boolean).
const types::Map& default_kelm_config();

class KelmConfig {
 public:
  // Without `config_file` the instance uses "/etc/kelm/kelm.conf" below the current fixed-path root.
  explicit KelmConfig(bool upgrade_config = true, std::optional<std::filesystem::path> config_file = std::nullopt);

  std::filesystem::path config_file() const;
  // Points the instance at another file; it is read at the next access.
  void set_config_file(std::optional<std::filesystem::path> config_file);
  bool upgrade_config() const;
  void set_upgrade_config(bool upgrade_config);

  // The plain value of `key` in `category`. ValueError "Invalid category '<c>'" or
  // "Invalid config '<k>' for category '<c>'" for names outside the default table.
  types::Value get(std::string_view category, std::string_view key);
  // All keys of `category` with their plain values.
  types::Map get(std::string_view category);
  std::string get_text(std::string_view category, std::string_view key);
  bool get_bool(std::string_view category, std::string_view key);

  // Changes one value in memory (null becomes the empty text), and with `persistent` writes the
  // file. ValueError for unknown names and "Wrong type '<t>' for config '<k>' ('<expected>') in
  // category '<c>'" for a value of another type; nothing changes then.
  void set(std::string_view category, std::string_view key, types::Value value, bool persistent = false);

  // Reads the file (after the upgrade when it is due). ValueError "Group names do not allow
  // spaces. ..." for a group name with a blank; ValueError for text that is no TOML.
  void read_config_file();
  // Writes the held values into the file, keeping everything else of it.
  void write_config_file();
  // Fills a missing identity or service address from the older files and writes the file when
  // that, or the normalisation of older unquoted values, changed its text.
  void upgrade_config_file();

 private:
  void ensure_read_locked();
  void read_locked();
  void write_locked();
  void upgrade_locked();
  std::filesystem::path path_locked() const;
  const types::Value& default_value(std::string_view category, std::string_view key) const;

  std::optional<std::filesystem::path> config_file_;
  types::Map values_;
  bool read_ = false;
  std::optional<std::filesystem::file_time_type> file_time_;
  bool upgrade_config_ = true;
  bool upgrade_done_ = false;
};

// The process's instance, created at first use with the defaults.
KelmConfig& kelm_config();

// The normalisation of an older file's text into TOML (upgrade step 2): lone backslashes doubled,
// true and false in lower case, every other value that does not begin with a double quote put
// between double quotes as a TOML string of the original value.
std::string normalise_legacy_config_text(std::string_view text);

}  // namespace kelm::config
