#pragma once
// The set-up run of the daemon start and of the setup sub-command. Of its steps the database of a
// configuration server is built (created when missing, brought to the current schema and cleaned
// up) and SAML: with option configure-saml the identity provider's metadata is imported, otherwise
// the SP signing certificate is made when client signatures are on and it is missing. The other
// steps (users and groups, directories and rights, certificates, shares, systemd) change nothing
// on the machine yet.

#include "server/backend/mysql/settings.hpp"
#include "server/config/config.hpp"

namespace vozarerid::setup {

// With `explicit_run` (option setup, or the setup sub-command) every step runs, the schema
// migration is forced and questions may be asked on a terminal. A failing database step ends a
// run that is not explicit with its error; an explicit run logs it and goes on. The steps read
// the options and the server role of `config`.
void setup(config::Config& config, bool explicit_run);

// The database step: create_database, update_database (forced when explicit), cleanup_database.
void setup_mysql(backend::mysql::MySQLSettings settings, bool explicit_run);

}  // namespace vozarerid::setup
