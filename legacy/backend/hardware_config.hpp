#pragma once
// The hardware-audit configuration as a legacy config-data backend reads it: the delivered
// (structural) hardware classes in file order, super classes merged, with the display texts of
// one language. The configuration file is a JSON array when its name ends in ".json" (used as it
// is), else the KELM_HARDWARE_CLASSES literal, read as data. Locale files are named by the
// language ("de_DE"), falling back to "en_US". Problems with the files are logged, never raised.

#include <string>

#include "common/types/value.hpp"

namespace kelm::legacy::backend {

// `config_file` and `locales_dir` are read below the fixed-path root when absolute. ValueError
// for a bad language code only.
types::List read_audit_hardware_config(const std::string& config_file, const std::string& locales_dir,
                                       const types::Value& language);

}  // namespace kelm::legacy::backend
