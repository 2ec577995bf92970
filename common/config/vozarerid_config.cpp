/*
 * Runs an external command for the daemon's settings, keeps the parsed JSON object in one
 * process-wide cache under a mutex, and lays it over the caller's template. Secret strings reach
 * the log filter before a value enters the result. Callers get copies and never touch the cache
 * itself.
 */
#include "common/config/vozarerid_config.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/system/execute.hpp"
#include "common/types/json.hpp"

namespace kelm::config {
namespace {

struct Cache {
  std::mutex mutex;
  std::optional<types::Map> settings;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

types::Map daemon_settings() {
  Cache& all = cache();
  // Held while the command runs, so simultaneous first callers wait for one run instead of each
  // starting their own.
  std::lock_guard lock(all.mutex);
  if (!all.settings) {
    const auto output = system::execute({"vozarerid", "get-config"}, {}, system::Seconds(60));
    types::Value parsed = types::json_decode(output.standard_output);
    if (!parsed.is_map()) throw std::runtime_error("get-config did not print a JSON object");
    // Assigned only after decoding and the type check, so a failure leaves the cache empty.
    all.settings = std::move(parsed.as_map());
  }
  // The copy is made before the lock is released; a later reset cannot disturb a caller's loop.
  return *all.settings;
}

bool names_secret(std::string_view name) {
  return name.find("passphrase") != std::string_view::npos || name.find("password") != std::string_view::npos ||
         name.find("private_key") != std::string_view::npos;
}

}  // namespace

types::Map get_vozarerid_config(const types::Map* template_values, bool ignore_error) {
  types::Map result = template_values != nullptr ? *template_values : types::Map{};
  try {
    const types::Map settings = daemon_settings();
    // Covers every reported setting, also those the template leaves out.
    for (const auto& [name, value] : settings) {
      if (names_secret(name) && value.is_string() && !value.as_string().empty()) {
        logging::secret_filter().add_secrets({value.as_string()});
      }
    }
    for (const auto& [name, value] : settings) {
      if (template_values == nullptr || template_values->find(name) != nullptr) result.insert_or_assign(name, value);
    }
  } catch (const std::exception& error) {
    if (!ignore_error) throw;
    logging::get_logger("kelm.config").debug("Failed to get kelmconfd config {}", error.what());
  }
  return result;
}

void clear_vozarerid_config_cache() {
  std::lock_guard lock(cache().mutex);
  cache().settings.reset();
}

}  // namespace kelm::config
