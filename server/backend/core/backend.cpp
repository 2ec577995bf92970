/*
 * Assembles the backend of a server process: the constructor checks the settings, picks the access
 * policy for the flavour, prepares the server role, lets the method groups fill the registry and
 * loads the access list last, because that needs the finished method interface. Change events and
 * change hooks are handed to the database layer, so that they run after the commit of the write
 * that caused them. Reload and shutdown go back to the hooks of the same groups. An atomic flag
 * shared by all threads turns events and change hooks off.
 */
#include "server/backend/core/backend.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/config/kelm_config.hpp"
#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "common/messagebus/message_types.hpp"
#include "common/objects/object_registry.hpp"
#include "common/utils/text.hpp"
#include "server/backend/hwaudit/hwaudit.hpp"
#include "server/backend/mysql/queries.hpp"
#include "server/backend/service_clients/service_clients.hpp"
#include "server/config/config.hpp"
#include "server/messagebus/redis_transport.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::backend {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

kelm::logging::KELMLogger& backend_log() { return kelm::logging::get_logger("vozarerid.backend"); }

// The order in which `reload_config` runs the groups' reload hooks.
constexpr std::array<std::string_view, 3> kReloadOrder{"RPCDHCPDControlMixin", "RPCHostControlMixin",
                                                       "RPCKelmPXEConfdControlMixin"};

}  // namespace



// Leaves `worker_id` at none, so a worker has to set it afterwards, and leaves the extension
// directory inside `methods` to the Backend constructor. The depot id is read first, so a bad
// server role raises its ValueError before the other options are looked at.
BackendSettings BackendSettings::from_config(const config::Config& config, kelm::config::KelmConfig& global) {
  BackendSettings settings;
  settings.depot_id = config.get_depotserver_id();
  settings.server_role = config.get_server_role();
  settings.acl_file = config.get_string("acl-file");
  settings.extension_config_dir = config.get_string("extension-config-dir");
  settings.provide_deprecated_methods = config.get_bool("provide-deprecated-methods");
  settings.acl_groups = {.admingroup = global.get_text("groups", "admingroup"),
                         .fileadmingroup = global.get_text("groups", "fileadmingroup")};
  rpc::MethodSettings& methods = settings.methods;
  methods.file_admin_group = settings.acl_groups.fileadmingroup;
  methods.admin_group = settings.acl_groups.admingroup;
  methods.depot_user = global.get_text("depot_user", "username");
  methods.server_cert_valid_days = config.get_int("ssl_server_cert_valid_days");
  methods.client_cert_valid_days = config.get_int("ssl_client_cert_valid_days");
  methods.ca_key_file = config.get_string("ssl_ca_key");
  methods.ca_key_passphrase = config.get_optional_string("ssl_ca_key_passphrase");
  // An empty passphrase counts as none, so readers only have to test whether the optional is set.
  if (methods.ca_key_passphrase && methods.ca_key_passphrase->empty()) methods.ca_key_passphrase.reset();
  methods.ca_cert_file = config.get_string("ssl_ca_cert");
  methods.ca_subject_cn = config.get_string("ssl_ca_subject_cn");
  const auto debug_options = config.get_string_list("debug-options");
  methods.product_dependency_log =
      std::find(debug_options.begin(), debug_options.end(), "prod-dep-log") != debug_options.end();
  methods.audit_hardware_files = hwaudit::ConfigFiles::from_config(config);
  methods.node_name = config.get_string("node_name");
  methods.workers = static_cast<int>(config.get_int("workers"));
  return settings;
}

// The initialiser list moves some members out of `parts`; the body may still use the ones it
// leaves alone: the groups, the RPC cache, the depot-server set-up and the configuration-server
// call.
Backend::Backend(Flavour flavour, BackendSettings settings, std::shared_ptr<EventSink> events, BackendParts parts)
    : flavour_(flavour),
      settings_(std::move(settings)),
      mysql_(std::move(parts.mysql)),
      events_(std::move(events)),
      change_hooks_(std::move(parts.change_hooks)),
      app_(parts.app),
      end_session_(std::move(parts.end_session)),
      services_(std::move(parts.services)) {
  // Needed up front, because the branches below treat each role other than "configserver" as a
  // depot server.
  if (settings_.server_role != "configserver" && settings_.server_role != "depotserver") {
    throw kelm::exceptions::ValueError(fmt::format("Invalid server role '{}'", settings_.server_role));
  }
  if (!events_) throw std::invalid_argument("A backend needs an event sink");
  if (!mysql_) throw std::invalid_argument("A backend needs a database connection");
  if (!change_hooks_) change_hooks_ = std::make_shared<ChangeHooks>();
  settings_.methods.extension_config_dir = settings_.extension_config_dir;
  if (parts.groups.empty()) throw std::invalid_argument("A backend needs its method groups");
  // Copies the caller's span, so the caller's list may go away after construction although
  // `reload_config` still walks the groups later.
  groups_.assign(parts.groups.begin(), parts.groups.end());

  // `acl_` is set for the protected flavour only, and its null value is what skips loading and
  // reloading the list for the others. The policy shares the list object, which is still unloaded
  // at this point.
  switch (flavour_) {
    case Flavour::plain:
      access_ = std::make_shared<acl::PlainAccess>();
      break;
    case Flavour::unprotected:
      access_ = std::make_shared<acl::UnprotectedAccess>();
      break;
    case Flavour::protected_:
      acl_ = std::make_shared<acl::AccessControlList>();
      access_ = std::make_shared<acl::ProtectedAccess>(acl_);
      break;
  }
  registry_ = parts.rpc_cache ? std::make_unique<rpc::MethodRegistry>(access_, parts.rpc_cache)
                              : std::make_unique<rpc::MethodRegistry>(access_);

  // Worker id "Node:2" gives "service_worker:node:2".
  if (settings_.worker_id) messagebus_user_id_ = "service_worker:" + kelm::utils::to_lower(*settings_.worker_id);

  std::vector<rpc::MethodSpec> forwarders;
  if (settings_.server_role == "configserver") {
    config_server_init();
  } else if (parts.depot_server_init) {
    parts.depot_server_init(*this);
  } else {
    // Only collected here: the groups have not registered yet, and their methods would otherwise
    // replace the forwarders.
    forwarders = depot_server_init(parts.configserver ? parts.configserver : pooled_configserver_call());
  }

  for (const MethodGroup& group : groups_) {
    if (group.register_methods != nullptr) group.register_methods(*this, *registry_);
    if (group.shutdown != nullptr) {
      // The hook keeps a plain pointer to this backend, which stays valid because the backend
      // cannot be copied and owns the registry.
      registry_->add_event_hook(rpc::BackendEvent::shutdown, [this, hook = group.shutdown] { hook(*this); });
    }
  }
  // A forwarder replaces the local method of its name.
  for (rpc::MethodSpec& spec : forwarders) registry_->add(std::move(spec));
  // A second pass, so that an initialiser finds the methods of all groups and the forwarders
  // already registered.
  for (const MethodGroup& group : groups_) {
    backend_log().debug("Init {}", group.name);
    if (group.init != nullptr) group.init(*this);
  }

  // Described after the initialisers, so that methods they add are included. A depot server has
  // already taken its interface from the configuration server; with a replaced set-up it stays
  // empty.
  if (settings_.server_role == "configserver") {
    interface_ = registry_->describe_interface(settings_.provide_deprecated_methods);
    interface_list_ = rpc::interface_list(interface_);
  }
  // Comes last because the list is loaded against the names of the finished interface.
  if (acl_) acl_->load(settings_.acl_file, rpc::interface_names(interface_), settings_.acl_groups);
}

// Members go in reverse order of declaration, so the registry, whose hooks point to this backend,
// is destroyed before the services and the database pool. `shutdown` is not called here.
Backend::~Backend() = default;

// A missing host row is no error: the server starts without a host key, and the pool stays
// connected.
void Backend::config_server_init() {
  mysql_->connect();
  const Map filter{{"type", "KelmDepotserver"}, {"id", settings_.depot_id}};
  const kelm::objects::ObjectList hosts =
      mysql::query::get_objects(*mysql_, "HOST", kelm::objects::get_object_type("KelmDepotserver"),
                                {.attributes = std::vector<std::string>{"id", "kelmHostKey"}, .filter = &filter});
  if (hosts.empty()) {
    backend_log().info("Config server '{}' not found in database", settings_.depot_id);
    return;
  }
  const Value& key = hosts.front()->get("kelmHostKey");
  if (key.is_string()) {
    kelm_host_key_ = key.as_string();
    // Registers the key with the log filter as soon as it is known. An empty key is kept in the
    // field but not registered as a secret.
    if (!kelm_host_key_->empty()) kelm::logging::secret_filter().add_secrets({*kelm_host_key_});
  }
}

// `interface_list_` keeps the configuration server's answer as it came, so `get_interface` reports
// that server's methods, while `interface_` holds the parsed form for lookups by name.
std::vector<rpc::MethodSpec> Backend::depot_server_init(const ConfigServerCall& call) {
  const Value interface_list = kelm::objects::to_value(call("backend_getInterface", {}, true));
  DepotInterface depot =
      create_jsonrpc_instance_methods(interface_list, settings_.provide_deprecated_methods, *this, call);
  interface_list_ = interface_list.as_list();
  interface_ = std::move(depot.interface);
  return std::move(depot.forwarders);
}

void Backend::execute_rpc_on_depot(std::string_view depot_id, std::string_view method,
                                   const kelm::objects::ObjectValue& params) const {
  backend_log().info("Executing RPC method '{}' on depot '{}'", method, depot_id);
  if (!messagebus_user_id_) throw std::runtime_error("Failed to get worker instance");
  if (!services_.redis) throw std::runtime_error("The Redis access is not available in this process");
  Value transport = kelm::objects::to_value(params);
  // A call without parameters travels as an empty list; a map or a single value is refused before
  // anything is sent.
  if (transport.is_null()) transport = List{};
  if (!transport.is_list()) throw kelm::exceptions::ValueError("The parameters of a call on a depot must be a list");
  (void)messagebus::Transport(*services_.redis).sync_send_message(kelm::messagebus::Message::create(
      kelm::messagebus::MessageType::JSONRPC_REQUEST,
      Map{{"sender", *messagebus_user_id_},
          {"channel", fmt::format("service:depot:{}:jsonrpc", depot_id)},
          {"expires", kelm::messagebus::timestamp(30)},
          {"method", std::string(method)},
          {"params", std::move(transport)}}));
}

// The pointer goes into `interface_`, which is filled during construction only, so it stays valid
// as long as the backend.
const rpc::MethodInterface* Backend::get_method_interface(std::string_view method) const {
  auto it = interface_.find(method);
  return it == interface_.end() ? nullptr : &it->second;
}

// Passes an empty positional list; arguments go by keyword only.
boost::asio::awaitable<kelm::objects::ObjectValue> Backend::async_call(acl::CallContext context,
                                                                       std::string_view method, Map kwargs) const {
  return registry_->async_call(std::move(context), method, {}, std::move(kwargs));
}

void Backend::after_commit(std::function<void()> action, mysql::Session* session) {
  mysql_->after_commit(std::move(action), session);
}

void Backend::send_messagebus_event(std::string_view event, Map data, mysql::Session* session) {
  // Tested when the event is raised, not at the commit: an event queued while events were enabled
  // still leaves if they are disabled before the commit. An empty event name is reported only past
  // this test.
  if (!events_enabled() || !messagebus_user_id_) return;
  if (event.empty()) throw kelm::exceptions::ValueError("Event must not be empty");
  // Built now, so the message describes the moment of the write. The shared pointer lets copies of
  // the action share one message.
  auto message = std::make_shared<const kelm::messagebus::Message>(kelm::messagebus::Message::create(
      kelm::messagebus::MessageType::EVENT, Map{{"sender", *messagebus_user_id_},
                                                {"channel", fmt::format("event:{}", event)},
                                                {"event", std::string(event)},
                                                {"data", std::move(data)}}));
  // The action shares ownership of the sink and does not touch the backend.
  after_commit([sink = events_, message] { sink->send(*message); }, session);
}

// Unlike an event, the queued action refers to the backend itself, so the backend has to outlive
// the open session.
void Backend::run_change_hook(std::function<void(ChangeHooks&, rpc::BackendProtocol&)> hook, mysql::Session* session) {
  if (!events_enabled()) return;
  after_commit([this, hooks = change_hooks_, hook = std::move(hook)] { hook(*hooks, *this); }, session);
}

std::optional<std::string> Backend::get_responsible_depot_id(const acl::CallContext& context,
                                                             std::string_view client_id) const {
  return rpc::responsible_depot_id(*registry_, context, client_id);
}

// Takes the context by value, so that it lives in the coroutine frame until the session has ended.
boost::asio::awaitable<void> Backend::end_session(acl::CallContext context) const {
  if (end_session_) co_await end_session_(std::move(context));
}

void Backend::reload_config() {
  for (std::string_view name : kReloadOrder) {
    // Groups are matched by name, so the order of the group list does not matter here, and a
    // reload hook of a group not named in `kReloadOrder` is not run.
    for (const MethodGroup& group : groups_) {
      if (group.name == name && group.reload != nullptr) group.reload(*this);
    }
  }
  // The method names are those found at construction; a reload changes the access rules, not the
  // interface.
  if (acl_) acl_->reload(settings_.acl_file, rpc::interface_names(interface_), settings_.acl_groups);
}

void Backend::shutdown() {
  // Set before the hooks, so that they and other threads already see the shutdown.
  shutting_down_.store(true);
  {
    // The inner block restores the events flag when it is left, also by an exception from a hook.
    auto disabled = events_disabled();
    for (const auto& hook : registry_->event_hooks(rpc::BackendEvent::shutdown)) hook();
  }
  if (settings_.server_role == "depotserver") stop_service_clients();
}

}  // namespace vozarerid::backend
