#include "server/setup/setup.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/logging/logger.hpp"
#include "common/types/value.hpp"
#include "server/auth/saml.hpp"
#include "server/backend/hwaudit/hwaudit.hpp"
#include "server/backend/mysql/cleanup.hpp"
#include "server/backend/mysql/config/mysql_config.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/migration.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/config/config.hpp"
#include "server/config/errors.hpp"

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

void setup_mysql(backend::mysql::MySQLSettings settings, bool explicit_run,
                 const backend::hwaudit::ConfigFiles& hardware_files) {
  namespace mysql = backend::mysql;
  mysql::MySQLConnection connection(std::move(settings));
  // connect() creates a missing database; create_database keeps the step explicit when the
  // connection was made without one.
  connection.connect(false);
  mysql::create_database(connection);
  mysql::update_database(connection, backend::hwaudit::get_audit_hardware_database_config(hardware_files),
                         explicit_run);
  mysql::cleanup_database(connection);
  connection.disconnect();
}

void check_configserver_id(backend::mysql::MySQLSettings settings, const std::string& host_id) {
  namespace mysql = backend::mysql;
  mysql::MySQLConnection connection(std::move(settings));
  connection.connect(false);
  std::vector<kelm::types::Map> rows;
  {
    auto scope = connection.session();
    rows = scope->query("SELECT `hostId` FROM `HOST` WHERE `type` = :type ORDER BY `hostId`",
                        {{"type", "KelmConfigserver"}});
    scope.close();
  }
  connection.disconnect();
  if (rows.empty()) return;
  for (const auto& row : rows) {
    if (row.at("hostId").as_string() == host_id) return;
  }
  throw config::ConfigurationError(fmt::format(
      "Config server ID '{}' in database differs from host ID '{}' in the global configuration file. Please use "
      "`vozarerid setup --rename-server` to rename the server.",
      rows.front().at("hostId").as_string(), host_id));
}

bool skip_setup_step(const config::Config& config, std::string_view step) {
  if (!config.has_option("skip_setup")) return false;
  const auto skipped = config.get_string_list("skip_setup");
  return std::find(skipped.begin(), skipped.end(), step) != skipped.end() ||
         std::find(skipped.begin(), skipped.end(), "all") != skipped.end();
}

void setup(config::Config& config, bool explicit_run, const std::function<bool()>& setup_ssl) {
  setup_log().debug("Setup (explicit={})", explicit_run);
  if (config.get_server_role() != "configserver") {
    run_tls_step(setup_ssl);
    return;
  }
  const auto settings = backend::mysql::read_mysql_settings(config);
  try {
    setup_mysql(settings, explicit_run, backend::hwaudit::ConfigFiles::from_config(config));
  } catch (const std::exception& error) {
    setup_log().log_exception(kelm::logging::DEBUG, std::current_exception(), "MySQL setup failed");
    setup_log().warning(
        "Failed to setup MySQL: {}\nPlease use `vozarerid setup --configure-mysql` to configure the MySQL connection "
        "manually.",
        error.what());
    if (!explicit_run) throw;
  }
  // A database that belongs to another server must not be served under this host's id; renaming
  // the server is what reconciles them.
  const bool renaming = config.has_option("rename_server") && config.get("rename_server").truthy();
  if (!renaming) check_configserver_id(settings, config.get_depotserver_id());
  run_tls_step(setup_ssl);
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
