#pragma once
// The hardware-audit configuration: which hardware classes are inventoried, their values with
// database type and scope, and the texts people see for them. Read from
// "/etc/kelm/hwaudit/kelmhwaudit.conf" (one list literal assigned to KELM_HARDWARE_CLASSES, read
// as data, never executed) and the locale files "/etc/kelm/hwaudit/locales/hwaudit_<lang>.properties",
// both below the fixed-path root; the daemon's options may name other places (`ConfigFiles`).
//
// Two forms come out of it: the class list (structural classes in file order, inheritance
// resolved, display texts of one language), and the database form (class name -> value name ->
// {"Type", "Scope"}) from which the schema builds HARDWARE_DEVICE_<CLASS> (scope "g") and
// HARDWARE_CONFIG_<CLASS> (scope "i").
//
// Names and types reach table definitions, so a class or value name must be letters, digits and
// "_", and a type one of varchar(n), [tiny|small|medium|big]int[(n)], double, float, text, date,
// datetime, timestamp; a class or value that fails is logged as an error of the file and left out.
//
// The class list is cached per process for the 10 languages used last; every read hands the list
// to the hardware object classes (kelm::objects::set_hardware_config). Thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/config/hardware_classes.hpp"
#include "common/types/value.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::config {
class Config;
}  // namespace vozarerid::config

namespace vozarerid::backend::hwaudit {

// Where the configuration is read from: the file of the class list and the directory of the locale
// files. An absolute path lies below the fixed-path root. The defaults are the installed places.
struct ConfigFiles {
  std::string config_file = std::string(config::AUDIT_HARDWARE_CONFIG_FILE);
  std::string locales_dir = std::string(config::AUDIT_HARDWARE_CONFIG_LOCALES_DIR);

  // From the options audit-hardware-config-file and audit-hardware-locales-dir.
  static ConfigFiles from_config(const config::Config& config);
};

// The class list in `language` (absent or empty: "en"). Raises kelm::exceptions::ValueError
// "Bad language code: '<value>'"; a missing or broken file gives an empty list with a warning.
std::shared_ptr<const kelm::types::List> get_audit_hardware_config(std::optional<std::string> language = std::nullopt,
                                                                   const ConfigFiles& files = {});

// The database form of the class list without language.
kelm::types::Map get_audit_hardware_database_config(const ConfigFiles& files = {});

// The class-list literal and the merge of super classes are shared with the legacy backend.
using kelm::config::inherit_from_super_classes;
using kelm::config::parse_audit_hardware_classes;

// The class list of the classes read from the file: display texts from `translations`, structural
// classes only, inheritance resolved, unsafe names and types left out. Raises std::runtime_error
// for a description without "Class", "Kelm", "Type" or "Values", or a value without "Kelm"; the
// paths only name the files in log lines.
kelm::types::List resolve_audit_hardware_classes(kelm::types::List classes, const kelm::types::Map& translations,
                                                 const std::string& config_path, const std::string& locale_path);

// The entries of a locale file: key to text, a later key replacing an earlier one.
kelm::types::Map parse_translations(std::string_view text);

// A type the table definitions accept.
bool is_allowed_column_type(std::string_view type);

// Forgets the cached class lists (for tests and after the files changed).
void clear_audit_hardware_config_cache();

}  // namespace vozarerid::backend::hwaudit
