#pragma once
// The set-up run of the daemon start and of the setup sub-command. Of its steps the database of a
// configuration server is built (its own account made when the settings cannot log in, the
// database created when missing, brought to the current schema and cleaned up), the backend step
// (file-backend conversion, the configuration server's host object, the default configs) and SAML: with option
// configure-saml the identity provider's metadata is imported, otherwise the SP signing
// certificate is made when client signatures are on and it is missing. The other steps (users and
// groups, directories and rights, certificates, shares, systemd) change nothing on the machine
// yet.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/logging/console_handler.hpp"
#include "server/backend/core/backend.hpp"
#include "server/config/config.hpp"
#include "server/setup/backend_setup.hpp"
#include "server/setup/database.hpp"
#include "server/setup/default_configs.hpp"

namespace vozarerid::setup {

// What the composition root hands to the set-up run.
struct SetupSettings {
  // Builds the unprotected backend; called only once the database step succeeded. Unset: the
  // backend step is left out.
  std::function<std::shared_ptr<backend::Backend>()> build_backend;
  // The legacy backends of the file-backend conversion.
  FileConversion conversion;
  // The console of an interactive run; null: the standard console.
  kelm::logging::Console* console = nullptr;
  // The TLS step: the CA and the server certificate; true when the server certificate changed.
  // Unset: left out.
  std::function<bool()> setup_ssl;
};

// With `explicit_run` (option setup, or the setup sub-command) every step runs, the schema
// migration is forced and questions may be asked on a terminal. A failing database step ends a
// run that is not explicit with its error; an explicit run logs it and goes on without the backend
// step. A database of another configuration server ends every run unless option rename-server is
// given (setup_backend_configserver). The backend step is left out when option skip-setup holds
// "backend", the SAML step when it holds "saml"; a SAML failure is logged and the run goes on.
// The TLS step (`SetupSettings::setup_ssl`, on both server roles) runs in a thread of its own; its
// failure is logged and the run goes on. The steps read the options and the server role of `config`.
void setup(config::Config& config, bool explicit_run, const SetupSettings& settings = {});

// The database step's options from the process's options: the settings file and URL, the hardware
// tables, the console.
MySQLSetupOptions mysql_setup_options(const config::Config& config, kelm::logging::Console* console = nullptr);

// The backend step's context from the process's options and global configuration.
BackendSetupContext backend_setup_context(const config::Config& config, std::shared_ptr<backend::Backend> backend,
                                          FileConversion conversion = {});

// The default-config step's context from the process's options and global configuration.
ConfigsContext configs_context(const config::Config& config, std::shared_ptr<backend::Backend> backend);

// Whether option skip-setup holds `step` (or "all").
bool skip_setup_step(const config::Config& config, std::string_view step);

}  // namespace vozarerid::setup
