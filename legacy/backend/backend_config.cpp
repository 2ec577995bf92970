/*
 * Reads dispatch rules and per-backend settings. Dispatch lines come from the base class's reader,
 * are split into pattern and backends one by one, and are then completed in a second pass that
 * needs all rules at once. Settings texts are kept in a process-wide cache under a mutex and
 * parsed anew at each call.
 */
#include "legacy/backend/backend_config.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/config/backend_config_file.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::backend {

BackendDispatchConfigFile::BackendDispatchConfigFile(const types::Value& filename, const types::Value& lockFailTimeout)
    : ConfigFile(filename, lockFailTimeout, {";", "#"}) {}

std::optional<DispatchRule> parse_dispatch_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  // Only the first colon separates; later ones stay in the backend part. A line without one, or
  // with nothing before it, is no rule.
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(colon + 1);
  rest = util::strip_ascii_space(rest);
  if (rest.empty()) return std::nullopt;
  DispatchRule rule{std::string(util::strip_text(line.substr(0, colon))), {}};
  // Without a further comma, std::min turns npos into the size, and the next start lies beyond it,
  // which ends the loop. "a, , b" gives "a" and "b".
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t comma = std::min(rest.find(',', start), rest.size());
    const std::string_view name = util::strip_text(rest.substr(start, comma - start));
    if (!name.empty()) rule.backends.emplace_back(name);
    start = comma + 1;
  }
  return rule;
}

DispatchConfig BackendDispatchConfigFile::parse(const std::vector<std::string>& lines) {
  auto& log = util::general_logger();
  DispatchConfig rules;
  for (const std::string& line : ConfigFile::parse(lines)) {
    std::optional<DispatchRule> rule = parse_dispatch_line(line);
    if (!rule) {
      log.error("Found bad formatted line '{}' in dispatch config file '{}'", line, getFilename());
      continue;
    }
    rules.push_back(std::move(*rule));
  }
  // Collected before any rule is changed, so a "backend_" rule also gains names from lines below
  // it.
  std::set<std::string> used;
  for (const DispatchRule& rule : rules) used.insert(rule.backends.begin(), rule.backends.end());
  for (DispatchRule& rule : rules) {
    if (!rule.pattern.starts_with("backend_")) continue;
    for (const std::string& name : used) {
      if (std::find(rule.backends.begin(), rule.backends.end(), name) != rule.backends.end()) continue;
      log.warning("Adding missing backend '{}' in dispatch entry '{}'", name, rule.pattern);
      // Each name goes to the very front, so added ones end up in reverse order: with a, b and c
      // in use, a rule naming b becomes c, a, b.
      rule.backends.insert(rule.backends.begin(), name);
    }
  }
  return rules;
}

std::set<std::string> BackendDispatchConfigFile::getUsedBackends(const std::vector<std::string>& lines) {
  std::set<std::string> used;
  for (const DispatchRule& rule : parse(lines)) used.insert(rule.backends.begin(), rule.backends.end());
  return used;
}

types::Map loadBackendConfig(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> texts;
  std::string text;
  {
    // Held while reading, so threads asking for a new path at once read it once. A failure throws
    // before anything is stored, and the next call tries again.
    std::lock_guard lock(mutex);
    auto found = texts.find(path);
    if (found == texts.end()) {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) {
        throw util::BackendConfigurationError(fmt::format("Backend config file '{}' not found", path));
      }
      std::ifstream in(path, std::ios::binary);
      if (!in) throw util::BackendConfigurationError(fmt::format("Failed to read backend config file '{}'", path));
      std::ostringstream content;
      content << in.rdbuf();
      found = texts.emplace(path, std::move(content).str()).first;
    }
    text = found->second;
  }
  config::BackendSettingsText settings = config::parse_backend_settings_text(text, path);
  return types::Map{{"module", settings.module.value_or("")},
                    {"config", settings.config ? std::move(*settings.config) : types::Value(types::Map{})}};
}

}  // namespace kelm::legacy::backend
