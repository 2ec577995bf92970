/*
 * Runs the server's setup as an ordered table of steps. setup() checks the injected functions,
 * builds a SetupRun from the options and lets run_setup_steps walk the table from setup_steps().
 * For each entry the walk looks at the skip keys, then at the condition, then runs it, and treats
 * a failure as the entry says. The SetupRun is the state the steps share: a failed MySQL or
 * backend step clears backend_available, and conditions further down read it. Conditions are
 * evaluated when their turn comes, so the order of the table is part of the logic.
 */
#include "server/setup/setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"
#include "common/types/value.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/auth/saml.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/hwaudit/hwaudit.hpp"
#include "server/backend/mysql/config/mysql_config.hpp"
#include "server/config/config.hpp"
#include "server/config/errors.hpp"
#include "server/config/node_name.hpp"
#include "server/dhcpd/dhcpd_control.hpp"
#include "server/dhcpd/setup_dhcpd.hpp"
#include "server/grafana/grafana_setup.hpp"
#include "server/setup/files.hpp"
#include "server/setup/redis_setup.hpp"
#include "server/setup/samba.hpp"
#include "server/setup/sudoers.hpp"
#include "server/setup/system_setup.hpp"
#include "server/utils/depot_user.hpp"

namespace vozarerid::setup {

namespace {

using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& setup_log() { return kelm::logging::get_logger("vozarerid.setup"); }

// An option that is present but holds false counts as not set, and an option the configuration
// does not know is not read at all.
bool option_true(const config::Config& config, std::string_view name) {
  return config.has_option(name) && config.get(name).truthy();
}

// The fallback is static because a reference is returned. A console from the settings has to
// outlive the run.
kelm::logging::Console& console_of(SetupRun& run) {
  static kelm::logging::Console standard;
  return run.settings.console != nullptr ? *run.settings.console : standard;
}

// The TLS step runs in a thread of its own, so that its event loops never meet a loop of the caller.
bool run_in_own_thread(const std::function<bool()>& step) {
  // An exception leaving a thread's function would terminate the process, so it is carried over
  // and thrown again in the caller, where the step's failure policy applies. Both locals are read
  // after the join only, so they need no lock.
  std::exception_ptr failure;
  bool result = false;
  std::thread thread([&] {
    try {
      result = step();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
  return result;
}

// The returned function shares ownership of the backend, so it stays usable after the caller has
// dropped its own pointer. Calls run in the internal call context, not in that of a logged-in
// user.
utils::BackendCall backend_call(std::shared_ptr<backend::Backend> backend) {
  return [backend = std::move(backend)](std::string_view method, kelm::types::List args, Map kwargs) {
    return kelm::objects::to_value(
        backend->registry().call(backend::acl::CallContext::internal(), method, std::move(args), std::move(kwargs)));
  };
}

// Built anew for each step that needs it, so the files and file_permissions steps both see the
// configuration as it is at that moment. Without a "log_file" option the field is an empty string.
FilesSettings files_settings(SetupRun& run) {
  auto& global = run.config.global_config();
  FilesSettings settings;
  settings.rights = run.settings.rights;
  settings.run_as_user = run.config.get_string("run_as_user");
  settings.admin_group = global.get_text("groups", "admingroup");
  settings.file_admin_group = global.get_text("groups", "fileadmingroup");
  settings.log_file = run.config.get_optional_string("log_file").value_or("");
  settings.dhcpd_conf = dhcpd::get_dhcpd_conf_location();
  settings.setup_ssl_file_permissions = run.settings.setup_ssl_file_permissions;
  return settings;
}

dhcpd::DhcpdControlSettings dhcpd_control_settings(const config::Config& config) {
  dhcpd::DhcpdControlSettings settings;
  settings.backend_config_dir = kelm::utils::placed_path(config.get_string("backend_config_dir"));
  // Passed as a function, so the address is looked up when it is asked for and not while the
  // settings are put together.
  settings.primary_address = [] { return dhcpd::primary_ipv4_address(); };
  return settings;
}

SudoersSettings sudoers_settings(SetupRun& run) {
  auto& global = run.config.global_config();
  SudoersSettings settings;
  settings.run_as_user = run.config.get_string("run_as_user");
  settings.admin_group = global.get_text("groups", "admingroup");
  settings.file_admin_group = global.get_text("groups", "fileadmingroup");
  const auto dhcpd = dhcpd::read_dhcpd_control_config(dhcpd_control_settings(run.config).backend_config_dir,
                                                      [] { return dhcpd::primary_ipv4_address(); });
  // The reload command is filled in only for an enabled dhcpd control with a command; otherwise
  // the field keeps its default.
  if (dhcpd.enabled && !dhcpd.reload_config_command.empty()) {
    settings.dhcpd_reload_command = format_command(dhcpd.reload_config_command);
  }
  return settings;
}

// Special run: the depot user's password, then the end of the run.
StepResult set_depot_user_password(SetupRun& run) {
  const std::string name = run.config.global_config().get_text("depot_user", "username");
  const Value option = run.config.get("set_depot_user_password");
  std::string password = option.is_string() ? option.as_string() : std::string();
  // An option that is no string, such as a bare true, leads to the prompt. An empty string given
  // as the option does not: it falls through to the error below and ends the run without a change.
  if (!option.is_string()) {
    password = console_of(run).prompt(fmt::format("Enter the password for the user '{}'", name), {}, true);
  }
  if (password.empty()) {
    setup_log().error("Can not use empty password!");
    return StepResult::end_run;
  }
  // Registered before the backend call, so that log lines written during the call already have the
  // password filtered.
  kelm::logging::secret_filter().add_secrets({password});
  backend_call(run.backend())("user_setCredentials", {name, password}, {});
  console_of(run).print(fmt::format("Password for user {} set.", name));
  return StepResult::end_run;
}

// An administrator given by option makes the registration unattended, as an unattended
// configuration does; without either it asks on the terminal.
StepResult register_depot_step(SetupRun& run) {
  // Works on a copy, so the run's own unattended configuration stays as it was read. It remains
  // empty unless an option below fills it, and that emptiness is what selects the questions on the
  // terminal.
  std::optional<Map> configuration = run.unattended;
  // The options win over the same keys of the unattended configuration. With {"username": "a",
  // "password": "p"} and admin_user "b" the result is username "b", password "p". Absent and empty
  // options are passed over, so they do not wipe a value.
  for (const auto& [option, key] : {std::pair{"admin_user", "username"}, std::pair{"admin_password", "password"}}) {
    const auto value = run.config.has_option(option) ? run.config.get_optional_string(option) : std::nullopt;
    if (!value || value->empty()) continue;
    if (!configuration) configuration.emplace();
    configuration->insert_or_assign(key, *value);
  }
  if (configuration) {
    if (const Value* password = configuration->find("password"); password != nullptr && password->is_string()) {
      kelm::logging::secret_filter().add_secrets({password->as_string()});
    }
  }
  return run.settings.register_depot(run.interactive, configuration) ? StepResult::go_on : StepResult::end_run;
}

// In an explicit run a failure is logged and the walk goes on without a backend, which leaves out
// the backend, configs and users steps. In any other run the exception is passed on to
// run_setup_steps. With "configure_mysql" the run ends after this step, also when the failure was
// swallowed.
StepResult setup_mysql_step(SetupRun& run) {
  const bool configure_mysql = run.option_set("configure_mysql");
  try {
    setup_mysql(mysql_setup_options(run.config, run.settings.console), run.interactive, run.explicit_run, configure_mysql);
    auto& global = run.config.global_config();
    // The step's condition lets another role in only through "configure_mysql", so this is where
    // such a server becomes a configserver. It comes after setup_mysql, so a failed setup leaves
    // the role alone.
    if (global.get_text("host", "server-role") != "configserver") {
      global.set("host", "server-role", Value("configserver"), true);
    }
  } catch (const std::exception& error) {
    run.backend_available = false;
    setup_log().log_exception(kelm::logging::DEBUG, std::current_exception(), "MySQL setup failed");
    setup_log().log(run.interactive ? kelm::logging::ERROR : kelm::logging::WARNING,
                    "Failed to setup MySQL: {}\nPlease use `vozarerid setup --configure-mysql` to configure the MySQL "
                    "connection manually.",
                    error.what());
    if (!run.explicit_run) throw;
  }
  return configure_mysql ? StepResult::end_run : StepResult::go_on;
}

StepResult setup_backend_step(SetupRun& run) {
  try {
    BackendSetupContext context = backend_setup_context(run.config, run.backend(), run.settings.conversion);
    // A broken configuration has to stop the step, so its handler stands before the general one,
    // which would otherwise swallow it. Other failures, including one while building the backend,
    // are logged, and the steps that need a backend are then left out.
    setup_backend(context, run.new_server_id);
  } catch (const config::ConfigurationError&) {
    throw;
  } catch (const std::exception& error) {
    setup_log().log_exception(kelm::logging::WARNING, std::current_exception(), "Failed to setup backend: {}",
                              error.what());
    run.backend_available = false;
  }
  return StepResult::go_on;
}

StepResult migrate_users(SetupRun& run) {
  const auto call = backend_call(run.backend());
  auto& global = run.config.global_config();
  const std::string depot_user = global.get_text("depot_user", "username");
  utils::migrate_kelm_passwd_file(call, run.config.get_depotserver_id(), depot_user,
                                  kelm::crypto::to_hashing_algorithm(run.config.get_string("database_password_hashing_method")));
  utils::ensure_depot_user_credentials(call, depot_user);
  return StepResult::go_on;
}

// Adapts a function without a meaningful result to the step signature. Whatever f returns is
// dropped and the walk goes on; such a step can end the run only by throwing. Steps that may end
// it normally return a StepResult themselves.
template <typename F>
std::function<StepResult(SetupRun&)> step(F f) {
  return [f](SetupRun& run) {
    f(run);
    return StepResult::go_on;
  };
}

}  // namespace

// An empty std::function would throw only when its step is reached, after earlier steps have
// already changed the machine, so gaps are found here first. The first gap in list order is named,
// for example "Setup settings without redis". The console is not in the list because a missing one
// has a fallback.
void check_settings(const SetupSettings& settings) {
  const std::pair<bool, const char*> required[] = {
      {static_cast<bool>(settings.build_backend), "build_backend"},
      {static_cast<bool>(settings.redis), "redis"},
      {static_cast<bool>(settings.rights), "rights"},
      {static_cast<bool>(settings.clear_check_cache), "clear_check_cache"},
      {static_cast<bool>(settings.setup_ssl), "setup_ssl"},
      {static_cast<bool>(settings.setup_ssl_file_permissions), "setup_ssl_file_permissions"},
      {static_cast<bool>(settings.setup_metric_downsampling), "setup_metric_downsampling"},
      {static_cast<bool>(settings.test_depot_connection), "test_depot_connection"},
      {static_cast<bool>(settings.register_depot), "register_depot"},
      {static_cast<bool>(settings.restart), "restart"},
      {static_cast<bool>(settings.now), "now"},
      {static_cast<bool>(settings.sleep), "sleep"},
  };
  for (const auto& [present, name] : required) {
    if (!present) throw std::invalid_argument(fmt::format("Setup settings without {}", name));
  }
}

SetupRun::SetupRun(config::Config& config_, const SetupSettings& settings_, bool explicit_run_)
    : config(config_), settings(settings_), explicit_run(explicit_run_) {
  // Questions need a terminal on standard output: an explicit run whose output goes into a pipe
  // asks nothing, even without "non_interactive".
  interactive = explicit_run && !option_set("non_interactive") && ::isatty(STDOUT_FILENO) != 0;
  if (config.has_option("skip_setup")) skip = config.get_string_list("skip_setup");
  if (std::find(skip.begin(), skip.end(), "all") != skip.end()) {
    // The option reader expands "all"; a list built otherwise holds it still.
    skip.assign(config::SKIP_SETUP_ACTIONS.begin(), config::SKIP_SETUP_ACTIONS.end());
  }
  if (config.has_option("unattended")) {
    const Value text = config.get("unattended");
    // False means no unattended configuration. Anything else has to be a string with a JSON
    // object; a bare true is refused. The text "{}" gives an empty map, which still counts as a
    // configuration and so makes the registration unattended.
    if (!(text.is_bool() && !text.as_bool())) {
      if (!text.is_string()) throw kelm::exceptions::ValueError("Option unattended needs a JSON object");
      console_of(*this).print("Processing unattended configuration");
      const Value parsed = kelm::types::json_decode(text.as_string());
      if (!parsed.is_map()) throw kelm::exceptions::ValueError("The unattended configuration is no JSON object");
      unattended = parsed.as_map();
    }
  }
  // A name is checked and normalised by forceHostId, while a bare true takes the id from the
  // global configuration. This block has to follow the building of the skip list, as it removes
  // "backend" from it. That brings back the configs step too, which has the same key.
  if (config.has_option("rename_server")) {
    const Value rename = config.get("rename_server");
    if (rename.is_string() && !rename.as_string().empty()) {
      new_server_id = kelm::types::forceHostId(rename);
    } else if (rename.truthy()) {
      new_server_id = config.global_config().get_text("host", "id");
    }
    // A renamed server needs the backend step.
    if (new_server_id) std::erase(skip, "backend");
  }
}

// Read from the global configuration on each call, so a role changed by an earlier step is seen by
// the conditions of later ones.
std::string SetupRun::server_role() const { return config.global_config().get_text("host", "server-role"); }

bool SetupRun::option_set(std::string_view name) const { return option_true(config, name); }

bool SetupRun::skipped(std::string_view key) const { return std::find(skip.begin(), skip.end(), key) != skip.end(); }

// Built on first use, so a run that ends early without needing it does not build one; afterwards
// the steps share the same object. If building throws, the pointer stays empty and the next call
// tries again.
std::shared_ptr<backend::Backend> SetupRun::backend() {
  if (!backend_) backend_ = settings.build_backend();
  return backend_;
}

// Only connection errors are retried; others leave at once. The time is checked after a failure,
// so there is at least one attempt. With a limit of 20 seconds, a wait of 5 and attempts that fail
// instantly, tries happen at 0, 5, 10, 15 and 20 seconds, and the fifth one throws.
void test_depot_connection(const SetupSettings& settings) {
  const auto start = settings.now();
  for (int attempt = 1;; ++attempt) {
    try {
      settings.test_depot_connection();
      return;
    } catch (const kelm::exceptions::KelmServiceConnectionError& error) {
      if (settings.now() - start >= kDepotConnectionTimeout) throw;
      setup_log().warning("{} (attempt {}, retry in {} seconds)", error.what(), attempt, kDepotConnectionRetry.count());
      settings.sleep(kDepotConnectionRetry);
    }
  }
}

// Special runs stand first, so they can end the run before the ordinary work begins. MySQL
// precedes the backend, and users and groups precede the files whose rights name them. An entry
// without skip keys cannot be left out through "skip_setup", and one without a condition runs
// whenever it is not skipped.
std::vector<SetupStep> setup_steps() {
  std::vector<SetupStep> steps;
  steps.push_back({.name = "configure_saml",
                   .condition = [](SetupRun& run) { return run.option_set("configure_saml"); },
                   .run = [](SetupRun& run) {
                     auth::setup_saml_configuration(auth::saml_options_store(run.config), run.interactive, run.unattended);
                     return StepResult::end_run;
                   }});
  // Stands before depot_connection, whose condition is evaluated afterwards and so sees the role
  // the registration leaves behind.
  steps.push_back({.name = "register_depot",
                   .condition = [](SetupRun& run) { return run.option_set("register_depot"); },
                   .run = register_depot_step});
  // Tested for null instead of with option_set, so that an empty string also starts the step and
  // gets its error message.
  steps.push_back({.name = "set_depot_user_password",
                   .condition = [](SetupRun& run) { return run.config.has_option("set_depot_user_password") &&
                                                           !run.config.get("set_depot_user_password").is_null(); },
                   .run = set_depot_user_password});
  steps.push_back({.name = "depot_connection",
                   .condition = [](SetupRun& run) { return run.server_role() == "depotserver"; },
                   .run = step([](SetupRun& run) { test_depot_connection(run.settings); })});
  steps.push_back({.name = "mysql",
                   .condition = [](SetupRun& run) {
                     return run.server_role() == "configserver" || run.option_set("configure_mysql");
                   },
                   .run = setup_mysql_step});
  // Placed after the special runs, which therefore do not report it when they end the run. The
  // list shown is the final one, with "all" expanded and "backend" removed for a rename.
  steps.push_back({.name = "skip_notice",
                   .condition = [](SetupRun& run) { return !run.skip.empty(); },
                   .run = step([](SetupRun& run) {
                     setup_log().notice("Skipping setup tasks: {}", fmt::join(run.skip, ", "));
                   })});
  steps.push_back({.name = "backend",
                   .skip_keys = {"backend"},
                   .condition = [](SetupRun& run) { return run.backend_available; },
                   .run = setup_backend_step});
  steps.push_back({.name = "limits", .skip_keys = {"limits"}, .run = step([](SetupRun& run) {
                     setup_limits(run.config.get_int("rlimit_nofile"), run.config.get_int("socket_backlog"),
                                  config::running_in_docker());
                   })});
  // One of the two keys is enough to leave out the whole step. "users" also leaves out the step of
  // that name further down.
  steps.push_back({.name = "users_and_groups", .skip_keys = {"users", "groups"}, .run = step([](SetupRun& run) {
                     setup_users_and_groups(run.config, run.interactive);
                   })});
  steps.push_back({.name = "systemd",
                   .skip_keys = {"systemd"},
                   .condition = [](SetupRun& run) { return run.explicit_run; },
                   .run = step([](SetupRun&) { setup_systemd(); })});
  // The condition and the step compute the same value from the same three options. The step
  // dereferences it without a check of its own, so a change to the arguments has to be made in
  // both places.
  steps.push_back({.name = "unprivileged_ports",
                   .condition = [](SetupRun& run) {
                     return unprivileged_port_start(run.config.get_string("run_as_user"),
                                                    static_cast<int>(run.config.get_int("port")),
                                                    run.config.get_string("ssl_server_cert_type"))
                         .has_value();
                   },
                   .run = step([](SetupRun& run) {
                     set_unprivileged_port_start(*unprivileged_port_start(run.config.get_string("run_as_user"),
                                                                          static_cast<int>(run.config.get_int("port")),
                                                                          run.config.get_string("ssl_server_cert_type")));
                   })});
  steps.push_back({.name = "files", .skip_keys = {"files"}, .run = step([](SetupRun& run) {
                     setup_files(files_settings(run));
                   })});
  // Follows the files step, so that files made there get their rights in the same run.
  steps.push_back({.name = "file_permissions", .skip_keys = {"file_permissions"}, .run = step([](SetupRun& run) {
                     setup_file_permissions(files_settings(run));
                   })});
  steps.push_back({.name = "log_files", .skip_keys = {"log_files"}, .run = step([](SetupRun& run) {
                     cleanup_log_files(run.config.get_optional_string("log_file").value_or(""));
                   })});
  // Besides the shared key, the condition matters: after a failed MySQL or backend step there is
  // nothing to read from.
  steps.push_back({.name = "configs",
                   .skip_keys = {"backend"},
                   .condition = [](SetupRun& run) { return run.backend_available; },
                   .run = step([](SetupRun& run) {
                     ConfigsContext context = configs_context(run.config, run.backend());
                     setup_configs(context);
                   })});
  // From here down to saml a failure is only logged and the walk goes on, so one broken service
  // does not keep the others from being set up.
  steps.push_back({.name = "grafana",
                   .skip_keys = {"grafana"},
                   .run = step([](SetupRun& run) { grafana::setup_grafana(run.config); }),
                   .on_failure = OnFailure::log_warning,
                   .failure_message = "Failed to setup grafana"});
  steps.push_back({.name = "redis",
                   .skip_keys = {"redis"},
                   .run = step([](SetupRun& run) { setup_redis(*run.settings.redis, run.config.get_string("node_name")); }),
                   .on_failure = OnFailure::log_warning,
                   .failure_message = "Failed to setup redis"});
  steps.push_back({.name = "metric_downsampling",
                   .skip_keys = {"metric_downsampling"},
                   .condition = [](SetupRun& run) { return run.server_role() == "configserver"; },
                   .run = step([](SetupRun& run) { run.settings.setup_metric_downsampling(); }),
                   .on_failure = OnFailure::log_warning,
                   .failure_message = "Failed to setup redis downsampling"});
  // Written as a condition because a single matching skip key would already leave the step out,
  // and here both are needed. With only "kelm_ca" skipped the step still runs.
  steps.push_back({.name = "ssl",
                   .condition = [](SetupRun& run) { return !(run.skipped("kelm_ca") && run.skipped("server_cert")); },
                   .run = step([](SetupRun& run) { run_in_own_thread(run.settings.setup_ssl); }),
                   .on_failure = OnFailure::log_error,
                   .failure_message = "Failed to setup SSL"});
  steps.push_back({.name = "samba",
                   .skip_keys = {"samba"},
                   .run = step([](SetupRun& run) { setup_samba(run.config, run.interactive); }),
                   .on_failure = OnFailure::log_error,
                   .failure_message = "Failed to setup samba"});
  steps.push_back({.name = "dhcpd",
                   .skip_keys = {"dhcpd"},
                   .run = step([](SetupRun& run) {
                     dhcpd::DhcpdControl control(dhcpd_control_settings(run.config));
                     dhcpd::setup_dhcpd(control, run.config.global_config().get_text("groups", "admingroup"));
                   }),
                   .on_failure = OnFailure::log_error,
                   .failure_message = "Failed to setup dhcpd"});
  // Reads the dhcpd control configuration for the reload command, so it comes after the dhcpd
  // step.
  steps.push_back({.name = "sudoers",
                   .skip_keys = {"sudoers"},
                   .run = step([](SetupRun& run) { setup_sudoers(sudoers_settings(run)); }),
                   .on_failure = OnFailure::log_error,
                   .failure_message = "Failed to setup sudoers"});
  steps.push_back({.name = "saml",
                   .skip_keys = {"saml"},
                   .run = step([](SetupRun& run) { auth::setup_saml(auth::saml_options_store(run.config)); }),
                   .on_failure = OnFailure::log_error,
                   .failure_message = "Failed to setup saml"});
  // Setting the depot user's password changes the system account as well: a run that leaves the
  // machine's users alone leaves it out.
  steps.push_back({.name = "users",
                   .skip_keys = {"users"},
                   .condition = [](SetupRun& run) { return run.server_role() == "configserver" && run.backend_available; },
                   .run = migrate_users});
  // Last in the table, so that the restart finds the results of the other steps. It takes an
  // explicit run that registered a depot or has a new server id.
  steps.push_back({.name = "restart",
                   .condition = [](SetupRun& run) {
                     return run.explicit_run && (run.option_set("register_depot") || run.new_server_id.has_value());
                   },
                   .run = step([](SetupRun& run) { run.settings.restart(); })});
  return steps;
}

// Returns the names of the steps that were started, in order. A name is noted before its step
// runs, so a step whose failure was only logged is listed as well, while skipped ones are not.
std::vector<std::string> run_setup_steps(SetupRun& run, const std::vector<SetupStep>& steps) {
  std::vector<std::string> ran;
  for (const SetupStep& entry : steps) {
    if (std::any_of(entry.skip_keys.begin(), entry.skip_keys.end(), [&](std::string_view key) { return run.skipped(key); })) {
      continue;
    }
    // An empty condition means yes. Conditions run outside the try block, so an exception from one
    // leaves the run whatever the step's failure policy is.
    if (entry.condition && !entry.condition(run)) continue;
    ran.emplace_back(entry.name);
    StepResult result = StepResult::go_on;
    try {
      result = entry.run(run);
    } catch (const std::exception& error) {
      // Steps with this policy pass their exception to the caller, and the steps after them do not
      // run. With the logging policies the result is still go_on, so the loop continues.
      if (entry.on_failure == OnFailure::leave_run) throw;
      setup_log().log_exception(entry.on_failure == OnFailure::log_warning ? kelm::logging::WARNING : kelm::logging::ERROR,
                                std::current_exception(), "{}: {}", entry.failure_message, error.what());
    }
    if (result == StepResult::end_run) break;
  }
  return ran;
}

MySQLSetupOptions mysql_setup_options(const config::Config& config, kelm::logging::Console* console) {
  MySQLSetupOptions options;
  // Holds a reference to the configuration, which therefore has to outlive the returned options.
  // The settings are read again on each call, not once here.
  options.read_settings = [&config] { return backend::mysql::read_mysql_settings(config); };
  options.hardware_files = backend::hwaudit::ConfigFiles::from_config(config);
  options.console = console;
  return options;
}

BackendSetupContext backend_setup_context(const config::Config& config, std::shared_ptr<backend::Backend> backend,
                                          FileConversion conversion) {
  BackendSetupContext context;
  context.backend = std::move(backend);
  // Points into the configuration, so the context must not be kept longer than that object.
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

// Answers from the option alone, without a SetupRun. It looks for "all" itself, as the list is not
// expanded here, and it does not know the exception for a renamed server: "backend" stays skipped.
bool skip_setup_step(const config::Config& config, std::string_view step) {
  if (!config.has_option("skip_setup")) return false;
  const auto skipped = config.get_string_list("skip_setup");
  return std::find(skipped.begin(), skipped.end(), step) != skipped.end() ||
         std::find(skipped.begin(), skipped.end(), "all") != skipped.end();
}

// The check comes before anything is touched. A stale cache is no reason to stop, so a failure to
// clear it is only logged. Building the SetupRun can throw, for example for a malformed unattended
// configuration, and that happens before the first step.
void setup(config::Config& config, bool explicit_run, const SetupSettings& settings) {
  check_settings(settings);
  try {
    settings.clear_check_cache();
  } catch (const std::exception& error) {
    setup_log().warning("Failed to clear the health-check cache: {}", error.what());
  }
  setup_log().notice("Running kelmconfd setup");
  SetupRun run(config, settings, explicit_run);
  run_setup_steps(run, setup_steps());
}

}  // namespace vozarerid::setup
