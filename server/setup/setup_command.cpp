/*
 * Runs the explicit set-up from the command line. The passwords in the options reach the log
 * filter before logging starts, because `log_config` then writes the options to the log. Locks go
 * next if asked for, so the set-up run starts without them.
 */
#include "server/setup/setup_command.hpp"

#include "common/config/kelm_config.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/types/json.hpp"
#include "server/logging/init_logging.hpp"
#include "server/redis/lock.hpp"
#include "server/utils/log_config.hpp"

namespace vozarerid::setup {

namespace {

// The texts of the options that carry passwords.
void register_option_secrets(const config::Config& config) {
  auto& secrets = kelm::logging::secret_filter();
  if (config.has_option("set_depot_user_password")) {
    // The value may be something other than a string, so the type is checked before `as_string`;
    // an empty password is not registered.
    const auto password = config.get("set_depot_user_password");
    if (password.is_string() && !password.as_string().empty()) secrets.add_secrets({password.as_string()});
  }
  if (config.has_option("admin_password")) {
    const auto password = config.get_optional_string("admin_password");
    if (password && !password->empty()) secrets.add_secrets({*password});
  }
  if (config.has_option("unattended")) {
    const auto text = config.get("unattended");
    // These early returns leave the whole function, which loses nothing only because unattended is
    // the last option handled; a further option must be handled above it.
    if (!text.is_string()) return;
    try {
      const auto parsed = kelm::types::json_decode(text.as_string());
      if (!parsed.is_map()) return;
      const auto& map = parsed.as_map();
      if (const auto* password = map.find("password"); password != nullptr && password->is_string() &&
                                                       !password->as_string().empty()) {
        // For `{"configserver": "cs", "password": "x"}` only "x" becomes a secret; the rest of the
        // text stays readable in the log.
        secrets.add_secrets({password->as_string()});
      }
    } catch (const std::exception&) {
      // The run itself reports the invalid text.
    }
  }
}

}  // namespace

int setup_main(config::Config& config, const redis::RedisAccess& redis,
               const std::function<SetupSettings()>& make_settings) {
  register_option_secrets(config);
  logging::init_logging(config, redis, "local");
  kelm::config::kelm_config().read_config_file();
  utils::log_config(config);
  if (config.has_option("delete_locks") && config.get_bool("delete_locks")) redis::delete_locks(redis);
  setup(config, true, make_settings());
  return 0;
}

}  // namespace vozarerid::setup
