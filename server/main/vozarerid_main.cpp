// The entry of the `vozarerid` executable: reads the options (defaults, configuration file,
// environment, command line) and answers --help, --version and usage errors.

#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "common/config/kelm_config.hpp"
#include "server/config/config.hpp"
#include "server/main/version.hpp"
#include "server/redis/settings.hpp"
#include "server/utils/field_encryption.hpp"
#include "server/utils/service_control.hpp"

namespace {

namespace cfg = vozarerid::config;

// What the configuration library needs from the modules above it: the field-encryption keys and
// the Redis address whenever the options are read, and the daemon's reload and restart after
// `update_config`.
void install_config_hooks() {
  cfg::Config::add_values_hook([](const cfg::OptionValues& values) {
    vozarerid::utils::set_encryption_keys(values.get_string_list("database_encryption_keys"));
    vozarerid::redis::RedisSettings redis = *vozarerid::redis::redis_settings();
    redis.internal_url = values.get_string("redis_internal_url");
    redis.prefix = values.get_string("redis_prefix");
    vozarerid::redis::set_redis_settings(std::move(redis));
  });
  cfg::Config::set_daemon_control([](cfg::OnChange on_change) {
    if (on_change == cfg::OnChange::reload) vozarerid::utils::reload_vozarerid_if_running();
    if (on_change == cfg::OnChange::restart) vozarerid::utils::restart_vozarerid_if_running();
  });
}

std::string version_text() {
  return std::string(vozarerid::main::kVersion) + " [kelm-common=" +
         std::string(kelm::config::kCommonLibraryVersion) + "]";
}

int run(const std::vector<std::string>& args) {
  install_config_hooks();
  cfg::Config& config = cfg::init_config(args);
  if (config.get_bool("version")) {
    std::cout << version_text() << "\n";
    return 0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const cfg::HelpRequested& help) {
    std::cout << help.text() << std::flush;
    return help.exit_code();
  } catch (const cfg::UsageError& error) {
    std::cerr << error.text() << std::flush;
    return error.exit_code();
  } catch (const std::exception& error) {
    std::cerr << "vozarerid: " << error.what() << "\n";
    return 1;
  }
}
