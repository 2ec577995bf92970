/*
 * Registers the server-wide methods: calls without effect, questions about the calling session,
 * the administrators' service methods, the domain lookup and a sleep. The service handlers check
 * the caller, convert the arguments and hand the work to services that the process has put into
 * the backend's group services; an absent one ends the call with an error. These are fetched at
 * each call and not kept, so the state at call time counts. Backup and restore first fill a
 * request, and use the file-transfer store before or after the service call.
 */
#include "server/backend/objects/general/server_methods.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/hostnames.hpp"
#include "common/types/force.hpp"
#include "common/utils/fixed_paths.hpp"
#include "common/utils/text.hpp"
#include "server/config/config.hpp"
#include "server/config/constants.hpp"

namespace vozarerid::backend::rpc {
namespace {

namespace fs = std::filesystem;
using kelm::exceptions::BackendAuthenticationError;
using kelm::exceptions::BackendPermissionDeniedError;
using kelm::exceptions::ValueError;
using Admin = GroupServices::Admin;

kelm::logging::KELMLogger& server_methods_log() { return kelm::logging::get_logger("vozarerid.backend.general"); }

// A service of the composition root; its absence is a fault of the process, named in the error.
template <typename Service>
const Service& required(const Service& service, std::string_view name) {
  // The result refers to the argument itself, so pass a service that outlives its use, such as a
  // field of the group services, and no temporary.
  if (!service) throw std::runtime_error(fmt::format("The {} service is not available in this process", name));
  return service;
}

config::Config& options_of(BackendProtocol& backend) {
  config::Config* options = backend.group_services().config;
  if (options == nullptr) throw std::runtime_error("The daemon's options are not available in this process");
  return *options;
}

// The caller of a session-bound question; "Access denied" for a request without a session.
const acl::Caller* session_caller(const acl::CallContext& context) {
  // Only the origin decides here. The returned pointer may still be null, for instance for an
  // internal call, and has to be tested before use.
  if (context.origin() == acl::CallContext::Origin::no_session) throw BackendPermissionDeniedError("Access denied");
  return context.caller();
}

// The addresses that keep access while a backup or restore holds the maintenance state: the
// loopback networks and the caller's own address.
std::vector<std::string> maintenance_exceptions(const acl::CallContext& context) {
  // Both are single addresses, as the prefix lengths say. The caller's address is added as it
  // stands, without a prefix, and left out when it is unknown or empty.
  std::vector<std::string> exceptions{"::1/128", "127.0.0.1/32"};
  if (context.client_address() && !context.client_address()->empty()) exceptions.push_back(*context.client_address());
  return exceptions;
}

// Null and the empty string give the same result, so for a backup both mean that there is no
// password.
std::string optional_text(const Value& value) { return value.is_null() ? std::string() : kelm::types::forceString(value); }

// Makes a backup and answers according to the return type: "file_id" writes into a file of the
// transfer store and returns its ID, "backup_dir" writes into the backup directory and returns the
// path, and any other text sets no file and returns what the service delivers. The argument
// indexes follow the parameter list at the registration of service_createBackup.
Value create_backup(BackendProtocol& backend, BoundArgs& args) {
  const acl::CallContext& context = args.context();
  if (context.origin() == acl::CallContext::Origin::no_session) throw BackendPermissionDeniedError("Access denied");
  backend.check_role(context, "admin");
  const Admin& admin = backend.group_services().admin;
  // Fetched before a file is prepared, so that a process without the backup service leaves no
  // unused entry in the store.
  const auto& create = required(admin.create_backup, "backup");
  const std::string password = optional_text(args[3]);
  const std::string return_type = args[4].is_null() ? std::string("file_id") : kelm::types::forceString(args[4]);

  Admin::BackupRequest request{.config_files = kelm::types::forceBool(args[0]),
                               .redis_data = kelm::types::forceBool(args[1]),
                               .password = password,
                               .maintenance = kelm::types::forceBool(args[2]),
                               .maintenance_address_exceptions = maintenance_exceptions(context)};
  std::optional<Admin::PreparedFile> prepared;
  if (return_type == "file_id") {
    const acl::Caller* caller = context.caller();
    // The store gets the caller's name with the file; a call without a caller passes an empty
    // name.
    prepared = required(admin.prepare_file, "file-transfer store")(caller == nullptr ? std::string() : caller->name,
                                                                   backup_file_name(!password.empty()),
                                                                   "binary/octet-stream");
    request.backup_file = prepared->file_path;
  } else if (return_type == "backup_dir") {
    const fs::path backup_dir = kelm::utils::fixed_path(config::BACKUP_DIR);
    fs::create_directories(backup_dir);
    request.backup_file = backup_dir / backup_file_name(!password.empty());
  }
  Value data = create(request);
  // This has to come before the test of backup_file, which is set for a prepared file too: the
  // other order would return the path in the store and not the ID.
  if (prepared) return Value(prepared->file_id);
  if (request.backup_file) return Value(request.backup_file->string());
  return data;
}

// Restores from a file of the transfer store when the first argument is a string, or from the data
// itself when it is a map. The request is complete and the file found before the service is
// called, so a bad argument changes nothing.
void restore_backup(BackendProtocol& backend, BoundArgs& args) {
  const acl::CallContext& context = args.context();
  if (context.origin() == acl::CallContext::Origin::no_session) throw BackendPermissionDeniedError("Access denied");
  backend.check_role(context, "admin");
  const Admin& admin = backend.group_services().admin;
  const auto& restore = required(admin.restore_backup, "restore");
  Admin::RestoreRequest request{.config_files = kelm::types::forceBool(args[1]),
                                .redis_data = kelm::types::forceBool(args[2]),
                                .server_id = args[3].is_null() ? std::string("backup") : kelm::types::forceString(args[3]),
                                .password = optional_text(args[4]),
                                .batch = kelm::types::forceBool(args[5]),
                                .maintenance_address_exceptions = maintenance_exceptions(context)};
  std::optional<std::string> file_id;
  if (args[0].is_string()) {
    // A canonical UUID names nothing outside the store.
    file_id = kelm::types::forceUUIDString(args[0]);
    // An empty path joined with the ID would be the bare ID, looked up in the working directory.
    if (admin.file_store.empty()) throw std::runtime_error("The file-transfer store is not available in this process");
    const fs::path file = admin.file_store / *file_id;
    std::error_code error;
    // The overload with an error code returns false on a file system error instead of throwing, so
    // a missing and an unreadable entry both end as an invalid ID.
    if (!fs::is_regular_file(file, error)) throw ValueError("Invalid file ID");
    request.data_or_file = file;
  } else if (args[0].is_map()) {
    request.data_or_file = args[0];
  } else {
    throw ValueError(fmt::format("Invalid data_or_file_id: {}", kelm::types::repr(args[0])));
  }
  // An exception here skips the deletion below.
  restore(request);
  // A failed restore leaves the file for another attempt.
  if (file_id) required(admin.delete_file, "file-transfer store")(*file_id);
}

// Reports the log options as they are now, in the unit of the option itself, together with the
// name of each known log type.
Value system_configuration(BackendProtocol& backend) {
  config::Config& options = options_of(backend);
  List types;
  for (const auto& type : config::LOG_TYPES) types.emplace_back(std::string(type.name));
  return Value(Map{{"log", Map{{"size_limit", options.get_double("max_log_size")},
                               {"keep_rotated", options.get_int("keep_rotated_logs")},
                               {"types", std::move(types)}}}});
}

void update_config(BackendProtocol& backend, BoundArgs& args) {
  backend.check_role(args.context(), "admin");
  Map values;
  // Different spellings meet in one key: "--max-log-size" and "max_log_size" both become
  // "max_log_size". When a call passes both, the one visited last wins.
  for (const auto& [name, value] : kelm::types::forceDict(args[0])) values[normalize_option_name(name)] = value;
  const std::string on_change_text = optional_text(args[1]);
  // Null and unknown texts count as none: they raise no error, and the new values are passed on
  // all the same.
  const config::OnChange on_change = on_change_text == "reload"    ? config::OnChange::reload
                                     : on_change_text == "restart" ? config::OnChange::restart
                                                                   : config::OnChange::none;
  options_of(backend).update_config(values, false, on_change);
}

// Builds a method whose handler runs only after the admin check has returned; check_role refuses
// by throwing, as its result is not used. The closure owns the handler but only refers to the
// backend, which therefore has to outlive the method.
MethodSpec admin_method(std::string name, std::vector<Param> params, BlockingHandler handler,
                        BackendProtocol& backend) {
  MethodSpec spec{.name = std::move(name), .params = std::move(params)};
  spec.handler = [&backend, handler = std::move(handler)](BoundArgs& args) {
    backend.check_role(args.context(), "admin");
    return handler(args);
  };
  return spec;
}

}  // namespace

// Takes the domain from the client's reverse lookup, else from the server's own name. With
// "pc1.lan.test" the part behind the first dot, "lan.test", is returned; "pc1.test" has only one
// dot and falls through to the own name, as do loopback, absent and empty addresses. A failed
// lookup is logged at debug level and not passed on, but an exception of own_fqdn is, since it is
// called outside the try block.
std::string domain_for_client(const std::optional<std::string>& client_address,
                              const std::function<std::vector<std::string>(const std::string&)>& reverse_lookup,
                              const std::function<std::string()>& own_fqdn) {
  if (client_address && !client_address->empty() && *client_address != "127.0.0.1" && *client_address != "::1") {
    try {
      const std::vector<std::string> names = reverse_lookup(*client_address);
      // Thrown into the handler below, so that an empty answer is logged like a failed lookup.
      if (names.empty()) throw std::runtime_error(fmt::format("No name for address {}", *client_address));
      const std::string& name = names.front();
      if (std::count(name.begin(), name.end(), '.') >= 2) return name.substr(name.find('.') + 1);
    } catch (const std::exception& error) {
      server_methods_log().debug("Failed to get domain by client address: {}", error.what());
    }
  }
  return kelm::system::domain_of(own_fqdn());
}

// The name carries the local time to the second, so two calls within the same second give the same
// name. The ending ".aes" marks a backup with a password.
std::string backup_file_name(bool encrypted) {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local struct, whereas localtime would share one static buffer between
  // the threads that run handlers.
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return fmt::format("vozarerid-backup-{}.msgpack.lz4{}", stamp, encrypted ? ".aes" : "");
}

// Brings an option name into the form used as key: "  --Max-Log-Size " is trimmed and lowered to
// "--max-log-size", loses the outer dashes and ends as "max_log_size".
std::string normalize_option_name(std::string_view name) {
  std::string normal = kelm::utils::to_lower(kelm::utils::trim(name));
  const auto first = normal.find_first_not_of('-');
  // Empty or made of dashes alone. Without this return, substr would get npos as its start and
  // throw.
  if (first == std::string::npos) return {};
  // For "--max-log-size" the first other character is at 2 and the last at 13, so 13 - 2 + 1 = 12
  // characters are taken. Inner dashes stay for the replacement below.
  normal = normal.substr(first, normal.find_last_not_of('-') - first + 1);
  std::replace(normal.begin(), normal.end(), '-', '_');
  return normal;
}

// Adds all methods of this file to the registry. Many handlers hold a reference to the backend, so
// it has to live as long as the registry can call them.
void register_server_methods(BackendProtocol& backend, MethodRegistry& registry) {
  // Older callers still call these; they do nothing.
  registry.add({.name = "backend_createBase", .handler = [](BoundArgs&) { return ObjectValue(); }});
  registry.add({.name = "backend_deleteBase", .handler = [](BoundArgs&) { return ObjectValue(); }});
  registry.add(deprecated(
      {.name = "backend_setOptions", .params = {{"options"}}, .handler = [](BoundArgs&) { return ObjectValue(); }}));
  // Answers with an empty map and not null, so that a caller can still go through the result as
  // options.
  registry.add(deprecated({.name = "backend_getOptions", .handler = [](BoundArgs&) { return ObjectValue(Value(Map{})); }}));

  registry.add({.name = "backend_getSystemConfiguration", .check_acl = false, .handler = [&backend](BoundArgs&) {
                  return ObjectValue(system_configuration(backend));
                }});

  // Questions about the calling session.
  registry.add({.name = "accessControl_authenticated", .check_acl = false, .changes_state = false, .handler = [](BoundArgs& args) {
                  const acl::CallContext& context = args.context();
                  // An internal call passes without a caller; for any other origin a missing
                  // caller means that nobody has logged in.
                  if (!context.is_internal() && context.caller() == nullptr) {
                    throw BackendAuthenticationError("Not authenticated");
                  }
                  return ObjectValue(Value(true));
                }});
  // session_caller is used for its exception alone: a request without a session gets an error and
  // not the answer false. The read-only question below works in the same way.
  registry.add({.name = "accessControl_userIsAdmin", .check_acl = false, .handler = [](BoundArgs& args) {
                  (void)session_caller(args.context());
                  return ObjectValue(Value(args.context().is_admin()));
                }});
  registry.add({.name = "accessControl_userIsReadOnlyUser", .check_acl = false, .handler = [](BoundArgs& args) {
                  (void)session_caller(args.context());
                  return ObjectValue(Value(args.context().is_read_only()));
                }});
  registry.add({.name = "accessControl_getUserGroups", .check_acl = false, .handler = [](BoundArgs& args) {
                  const acl::Caller* caller = session_caller(args.context());
                  List groups;
                  // A session without a caller has no groups and gets an empty list.
                  if (caller != nullptr) {
                    for (const auto& group : caller->groups) groups.emplace_back(group);
                  }
                  return ObjectValue(Value(std::move(groups)));
                }});

  // The administrators' service methods.
  MethodSpec health_check = admin_method(
      "service_healthCheck", {{"clear_cache", Value(false)}},
      [&backend](BoundArgs& args) {
        List results;
        // The service hands over its results one by one. The callback writes into the local list,
        // so it must not be called after the service has returned.
        required(backend.group_services().admin.health_check, "health check")(
            kelm::types::forceBool(args[0]), [&results](Value result) { results.push_back(std::move(result)); });
        return ObjectValue(Value(std::move(results)));
      },
      backend);
  // Runs the checks and reports; it changes nothing.
  health_check.changes_state = false;
  registry.add(std::move(health_check));
  registry.add(admin_method(
      "service_getHostsWithActiveHealthCheck", {},
      [&backend](BoundArgs&) {
        List ids;
        for (auto& id : required(backend.group_services().admin.enabled_hosts, "health check")(backend)) {
          ids.emplace_back(std::move(id));
        }
        return ObjectValue(Value(std::move(ids)));
      },
      backend));
  // Registered without admin_method because create_backup makes its own checks. It reads the
  // values by position, so a change of this order has to be made there too.
  registry.add({.name = "service_createBackup",
                .params = {{"config_files", Value(true)},
                           {"redis_data", Value(true)},
                           {"maintenance_mode", Value(true)},
                           {"password", Value()},
                           {"return_type", Value("file_id")}},
                .handler = [&backend](BoundArgs& args) { return ObjectValue(create_backup(backend, args)); }});
  // Here the position counts as well, for restore_backup. Unlike a backup, a restore leaves out
  // configuration files and Redis data unless the caller asks for them.
  registry.add({.name = "service_restoreBackup",
                .params = {{"data_or_file_id"},
                           {"config_files", Value(false)},
                           {"redis_data", Value(false)},
                           {"server_id", Value("backup")},
                           {"password", Value()},
                           {"batch", Value(true)}},
                .handler = [&backend](BoundArgs& args) {
                  restore_backup(backend, args);
                  return ObjectValue();
                }});
  // Leaving out the wait means 30.0, while an explicit null means 0.0.
  registry.add(admin_method(
      "service_setAppState", {{"app_state"}, {"wait_accomplished", Value(30.0)}},
      [&backend](BoundArgs& args) {
        // Waits in its pool thread until the workers hold the state.
        return ObjectValue(Value(required(backend.group_services().admin.set_app_state, "application state")(
            kelm::types::forceDict(args[0]), args[1].is_null() ? 0.0 : kelm::types::forceFloat(args[1]))));
      },
      backend));
  registry.add(admin_method(
      "service_getConfig", {}, [&backend](BoundArgs&) { return ObjectValue(Value(options_of(backend).items())); }, backend));
  registry.add({.name = "service_updateConfig",
                .params = {{"options"}, {"on_change", Value()}},
                .handler = [&backend](BoundArgs& args) {
                  update_config(backend, args);
                  return ObjectValue();
                }});

  registry.add({.name = "getDomain", .check_acl = false, .handler = [](BoundArgs& args) {
                  return ObjectValue(Value(domain_for_client(args.context().client_address(),
                                                             kelm::system::resolver_reverse_lookup,
                                                             [] {
                                                               try {
                                                                 return kelm::system::get_fqdn();
                                                               } catch (const std::exception&) {
                                                                 // A failed lookup of the own name becomes an empty
                                                                 // name, so this exception does not end the call.
                                                                 return std::string();
                                                               }
                                                             })));
                }});
  registry.add({.name = "sleep", .params = {{"seconds", Value(0.0)}}, .handler = [](BoundArgs& args) {
                  const double seconds = args[0].is_null() ? 0.0 : kelm::types::forceFloat(args[0]);
                  // Null, zero and negative values return at once. Otherwise the handler blocks
                  // its thread for the whole time.
                  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                  return ObjectValue();
                }});
}

}  // namespace vozarerid::backend::rpc
