#include "server/setup/setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/types/value.hpp"
#include "server/auth/saml.hpp"
#include "server/backend/hwaudit/hwaudit.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/mysql/config/mysql_config.hpp"
#include "server/config/config.hpp"
#include "server/config/node_name.hpp"
#include "server/grafana/grafana_setup.hpp"

namespace vozarerid::setup {

namespace {

kelm::logging::KELMLogger& setup_log() { return kelm::logging::get_logger("vozarerid.setup"); }

void run_tls_step(const std::function<bool()>& setup_ssl) {
  if (!setup_ssl) return;
  std::exception_ptr failure;
  std::thread step([&] {
    try {
      setup_ssl();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  step.join();
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    setup_log().log_exception(kelm::logging::ERROR, failure, "Failed to setup SSL: {}", error.what());
  }
}

}  // namespace

MySQLSetupOptions mysql_setup_options(const config::Config& config, kelm::logging::Console* console) {
  MySQLSetupOptions options;
  options.read_settings = [&config] { return backend::mysql::read_mysql_settings(config); };
  options.hardware_files = backend::hwaudit::ConfigFiles::from_config(config);
  options.console = console;
  return options;
}

BackendSetupContext backend_setup_context(const config::Config& config, std::shared_ptr<backend::Backend> backend,
                                          FileConversion conversion) {
  BackendSetupContext context;
  context.backend = std::move(backend);
  context.global = &config.global_config();
  context.dispatch_config_file = kelm::utils::fixed_path(config.get_string("dispatch_config_file"));
  context.conversion = std::move(conversion);
  context.hardware_tables =
      backend::hwaudit::get_audit_hardware_database_config(backend::hwaudit::ConfigFiles::from_config(config));
  return context;
}

ConfigsContext configs_context(const config::Config& config, std::shared_ptr<backend::Backend> backend) {
  ConfigsContext context;
  context.backend = std::move(backend);
  context.server_role = config.get_server_role();
  context.server_id = config.get_depotserver_id();
  context.external_url = config.get_string("external_url");
  context.depot_user = config.global_config().get_text("depot_user", "username");
  context.in_container = config::running_in_docker();
  return context;
}

bool skip_setup_step(const config::Config& config, std::string_view step) {
  if (!config.has_option("skip_setup")) return false;
  const auto skipped = config.get_string_list("skip_setup");
  return std::find(skipped.begin(), skipped.end(), step) != skipped.end() ||
         std::find(skipped.begin(), skipped.end(), "all") != skipped.end();
}

void setup(config::Config& config, bool explicit_run, const SetupSettings& settings) {
  setup_log().debug("Setup (explicit={})", explicit_run);
  if (config.get_server_role() != "configserver") {
    run_tls_step(settings.setup_ssl);
    return;
  }
  const bool interactive = explicit_run && !(config.has_option("non_interactive") && config.get_bool("non_interactive")) &&
                           ::isatty(STDIN_FILENO) != 0;
  const bool configure_mysql = config.has_option("configure_mysql") && config.get_bool("configure_mysql");
  bool database_ready = false;
  try {
    setup_mysql(mysql_setup_options(config, settings.console), interactive, explicit_run, configure_mysql);
    database_ready = true;
  } catch (const std::exception& error) {
    setup_log().log_exception(kelm::logging::DEBUG, std::current_exception(), "MySQL setup failed");
    setup_log().warning(
        "Failed to setup MySQL: {}\nPlease use `vozarerid setup --configure-mysql` to configure the MySQL connection "
        "manually.",
        error.what());
    if (!explicit_run) throw;
  }
  if (database_ready && settings.build_backend && !skip_setup_step(config, "backend")) {
    // A database that belongs to another server must not be served under this host's id; renaming
    // the server is what reconciles them.
    std::optional<std::string> new_server_id;
    if (config.has_option("rename_server")) {
      const kelm::types::Value rename = config.get("rename_server");
      if (rename.is_string() && !rename.as_string().empty()) {
        new_server_id = rename.as_string();
      } else if (rename.truthy()) {
        new_server_id = config.get_depotserver_id();
      }
    }
    auto backend = settings.build_backend();
    BackendSetupContext context = backend_setup_context(config, backend, settings.conversion);
    setup_backend(context, new_server_id);
    ConfigsContext configs = configs_context(config, std::move(backend));
    setup_configs(configs);
  }
  if (!skip_setup_step(config, "grafana")) {
    try {
      grafana::setup_grafana(config);
    } catch (const std::exception& error) {
      setup_log().warning("Failed to setup grafana: {}", error.what());
    }
  }
  run_tls_step(settings.setup_ssl);
  if (config.has_option("configure_saml") && config.get_bool("configure_saml")) {
    auth::setup_saml_configuration(auth::saml_options_store(config), true);
    return;
  }
  if (skip_setup_step(config, "saml")) return;
  try {
    auth::setup_saml(auth::saml_options_store(config));
  } catch (const std::exception& error) {
    setup_log().log_exception(kelm::logging::ERROR, std::current_exception(), "Failed to setup saml: {}", error.what());
  }
}

}  // namespace vozarerid::setup
