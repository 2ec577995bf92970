#pragma once
// The set-up run of the daemon start and of the setup sub-command. Of its steps the database of a
// configuration server is built (created when missing, brought to the current schema and cleaned
// up) and SAML: with option configure-saml the identity provider's metadata is imported, otherwise
// the SP signing certificate is made when client signatures are on and it is missing. The other
// steps (users and groups, directories and rights, certificates, shares, systemd) change nothing
// on the machine yet.

#include <functional>
#include <string>
#include <string_view>

#include "server/backend/hwaudit/hwaudit.hpp"
#include "server/backend/mysql/settings.hpp"
#include "server/config/config.hpp"

namespace vozarerid::setup {

// With `explicit_run` (option setup, or the setup sub-command) every step runs, the schema
// migration is forced and questions may be asked on a terminal. A failing database step ends a
// run that is not explicit with its error; an explicit run logs it and goes on. A database of
// another configuration server ends every run (check_configserver_id). The SAML step is left out
// when option skip-setup holds "saml"; its failure is logged and the run goes on. The steps read
// the options and the server role of `config`. `setup_ssl`, when given, is the TLS step (the CA and
// the server certificate, on both server roles): it runs in a thread of its own, and its failure
// is logged and the run goes on.
void setup(config::Config& config, bool explicit_run, const std::function<bool()>& setup_ssl = {});

// The database step: create_database, update_database (forced when explicit) with the hardware
// tables of the configuration in `hardware_files`, cleanup_database.
void setup_mysql(backend::mysql::MySQLSettings settings, bool explicit_run,
                 const backend::hwaudit::ConfigFiles& hardware_files = {});

// config::ConfigurationError when the database holds configuration servers and `host_id` (the
// host id of the global configuration file) is none of them. `setup` runs it unless option
// rename-server is given.
void check_configserver_id(backend::mysql::MySQLSettings settings, const std::string& host_id);

// Whether option skip-setup holds `step` (or "all").
bool skip_setup_step(const config::Config& config, std::string_view step);

}  // namespace vozarerid::setup
