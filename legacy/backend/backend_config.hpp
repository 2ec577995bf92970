#pragma once
// The two kinds of backend configuration file of the older library: the dispatch file
// ("dispatch.conf"), whose lines "<method pattern> : <backend>, <backend>, ..." say which backends
// serve which methods, and one settings file "<backend>.conf" per backend naming its module and
// constructor settings. Both are read as data; nothing in them is run.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/value.hpp"
#include "legacy/util/config_file.hpp"

namespace kelm::legacy::backend {

// One dispatch line: a pattern searched for anywhere in a method name and the backends of the
// methods it matches, in order.
struct DispatchRule {
  std::string pattern;
  std::vector<std::string> backends;

  bool operator==(const DispatchRule&) const = default;
};
using DispatchConfig = std::vector<DispatchRule>;

class BackendDispatchConfigFile : public util::ConfigFile {
 public:
  explicit BackendDispatchConfigFile(const types::Value& filename,
                                     const types::Value& lockFailTimeout = util::kDefaultLockFailTimeout);

  // The rules of `lines`, or of the file when none are given, in file order. Bad lines are logged
  // and skipped; a rule whose pattern begins with "backend_" gains every backend the other rules
  // name at its front.
  DispatchConfig parse(const std::vector<std::string>& lines = {});
  // Every backend name the rules name.
  std::set<std::string> getUsedBackends(const std::vector<std::string>& lines = {});
};

// The rules of one dispatch line, or none for a line that is not "<pattern> : <backends>".
std::optional<DispatchRule> parse_dispatch_line(std::string_view line);

// A backend settings file as {"module": <text, empty when none>, "config": <the literal, an empty
// map when none>}. BackendConfigurationError "Backend config file '<path>' not found" for a
// missing file, and the reader's error for one that holds anything but these two assignments.
// Each path's text is read once per process.
types::Map loadBackendConfig(const std::string& path);

}  // namespace kelm::legacy::backend
