#include "server/setup/setup.hpp"

#include <exception>
#include <utility>

#include "common/logging/logger.hpp"
#include "server/auth/saml.hpp"
#include "server/backend/mysql/cleanup.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/migration.hpp"
#include "server/backend/mysql/schema.hpp"
#include "server/config/config.hpp"

namespace vozarerid::setup {

namespace {

kelm::logging::KELMLogger& setup_log() { return kelm::logging::get_logger("vozarerid.setup"); }

}  // namespace

void setup_mysql(backend::mysql::MySQLSettings settings, bool explicit_run) {
  namespace mysql = backend::mysql;
  mysql::MySQLConnection connection(std::move(settings));
  // connect() creates a missing database; create_database keeps the step explicit when the
  // connection was made without one.
  connection.connect(false);
  mysql::create_database(connection);
  mysql::update_database(connection, explicit_run);
  mysql::cleanup_database(connection);
  connection.disconnect();
}

void setup(config::Config& config, bool explicit_run) {
  setup_log().debug("Setup (explicit={})", explicit_run);
  if (config.get_server_role() != "configserver") return;
  try {
    setup_mysql(backend::mysql::read_mysql_settings(config), explicit_run);
  } catch (const std::exception& error) {
    setup_log().log_exception(kelm::logging::DEBUG, std::current_exception(), "MySQL setup failed");
    setup_log().warning(
        "Failed to setup MySQL: {}\nPlease use `vozarerid setup --configure-mysql` to configure the MySQL connection "
        "manually.",
        error.what());
    if (!explicit_run) throw;
  }
  if (config.has_option("configure_saml") && config.get_bool("configure_saml")) {
    auth::setup_saml_configuration(auth::saml_options_store(config), true);
    return;
  }
  try {
    auth::setup_saml(auth::saml_options_store(config));
  } catch (const std::exception& error) {
    setup_log().warning("Failed to setup SAML: {}", error.what());
  }
}

}  // namespace vozarerid::setup
