#pragma once
// The backend object: the data API of one process, carrying every JSON-RPC method of the server
// in one method registry. It is composed of the method groups its parts list (the composition
// root's list, server/main/groups/method_groups.hpp), in that order:
// each group registers its methods, and may have an initialiser, a reload hook and a shutdown
// hook, run in the order of the table (the reload hooks in the order of `reload_config`).
//
// A worker builds one backend of each flavour once, in its assembly, and hands them to whoever
// needs them:
// - protected: every call is checked against the access-control list for the session of the
//   current request; the JSON-RPC endpoint and the message bus use it;
// - unprotected: every access lookup yields the allow-all entry; for in-process callers.
// The plain flavour (an empty entry list, no restriction) is for tools and tests.
//
// After construction the object is shared by every thread of the executor pool; its fields change
// only in `reload_config` (the access map, swapped as a whole), `shutdown` and `events_disabled`.
// Methods keep per-call state on the stack and use one database session per thread.

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/messagebus/message.hpp"
#include "common/objects/base_object.hpp"
#include "server/backend/acl/access_control.hpp"
#include "server/backend/acl/acl_file.hpp"
#include "server/backend/core/depot_forwarding.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/connection.hpp"

namespace vozarerid::config {
class Config;
}
namespace kelm::config {
class KelmConfig;
}
namespace vozarerid::application {
class VozareridApp;
}

namespace vozarerid::backend {

class Backend;

// Where change events go. A worker writes them to the message bus (its assembly builds that sink);
// every backend is given one explicitly.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called after the commit of the write that caused the event, on that thread.
  virtual void send(const kelm::messagebus::Message& message) = 0;
};

// The sink of processes that are not workers (manager, command-line front ends): they send no
// change events.
class NoEvents final : public EventSink {
 public:
  void send(const kelm::messagebus::Message&) override {}
};

// The hooks of the network-boot controls (server/backend/framework/backend_protocol.hpp).
using ChangeHooks = rpc::ChangeHooks;

enum class Flavour { plain, unprotected, protected_ };

using MethodGroup = rpc::MethodGroup;


// What a backend needs of the process's options and global configuration.
struct BackendSettings {
  // "configserver" or "depotserver".
  std::string server_role;
  // This server's host id.
  std::string depot_id;
  std::filesystem::path acl_file;
  std::filesystem::path extension_config_dir;
  bool provide_deprecated_methods = true;
  // The id of the worker process the backend serves; none in other processes. It names the
  // backend on the message bus ("service_worker:<id in lower case>"): without it no change event
  // is sent and no depot is called.
  std::optional<std::string> worker_id = std::nullopt;
  // The names of "{admingroup}" and "{fileadmingroup}" in the access-control list.
  acl::AclGroupNames acl_groups = {};
  // What the method groups read: the depot user's account, issued certificates and their CA, the
  // action-ordering log (`extension_config_dir` is taken from above).
  rpc::MethodSettings methods = {};

  // Raises the ValueError of `get_depotserver_id` for a server role other than those two; `global`
  // is the global configuration file (group names, depot user).
  static BackendSettings from_config(const config::Config& config, kelm::config::KelmConfig& global);
};

// The collaborators of a backend; unset members other than `mysql` get the production ones.
struct BackendParts {
  // The backend's database pool (given in both roles, connected on a configuration server);
  // required.
  std::unique_ptr<mysql::MySQLConnection> mysql;
  std::shared_ptr<ChangeHooks> change_hooks;
  std::shared_ptr<rpc::RpcCache> rpc_cache;
  // The worker's application object; null outside a worker.
  application::VozareridApp* app = nullptr;
  // Ends a caller's session (backend_exit); unset outside a worker, where calls carry no session.
  rpc::SessionEnd end_session;
  // The process services of the method groups.
  rpc::GroupServices services;
  // The composition, in order (std::invalid_argument when empty): the list of server/main.
  std::span<const MethodGroup> groups;
  // Replaces the depot-server set-up (tests that need no configuration server).
  std::function<void(Backend&)> depot_server_init;
  // How a depot server reaches its configuration server; unset: the pooled service client
  // "backend".
  ConfigServerCall configserver;
};

class Backend : public rpc::BackendProtocol {
 public:
  // Builds and initialises a backend: role set-up (on a configuration server: connect MySQL and
  // read the own host row and key), the groups' registrations and initialisers, the method
  // interface, and for the protected flavour the access-control list. Failures propagate.
  // `events` receives the change events (std::invalid_argument when null, as for a missing
  // database connection).
  Backend(Flavour flavour, BackendSettings settings, std::shared_ptr<EventSink> events, BackendParts parts = {});
  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  Flavour flavour() const { return flavour_; }
  const std::string& server_role() const override { return settings_.server_role; }
  const std::string& depot_id() const override { return settings_.depot_id; }
  const BackendSettings& settings() const { return settings_; }
  const rpc::MethodSettings& method_settings() const override { return settings_.methods; }
  // `_extender_method_info`: the extension methods loaded into this backend, in loading order.
  const std::vector<rpc::ExtenderMethod>& extender_method_info() const override { return extender_method_info_; }
  void set_extender_method_info(std::vector<rpc::ExtenderMethod> records) override {
    extender_method_info_ = std::move(records);
  }
  mysql::MySQLConnection& mysql() const override { return *mysql_; }
  rpc::MethodRegistry& registry() const override { return *registry_; }
  application::VozareridApp* app() const override { return app_; }
  ChangeHooks& change_hooks() const override { return *change_hooks_; }
  // The configuration server's own host key, when its row has one.
  const std::optional<std::string>& kelm_host_key() const override { return kelm_host_key_; }
  // "service_worker:<worker id in lower case>" when the settings name a worker, else none.
  const std::optional<std::string>& messagebus_user_id() const { return messagebus_user_id_; }
  bool shutting_down() const override { return shutting_down_.load(); }
  // The access-control list of the protected flavour; null for the others.
  const acl::AccessControlList* access_control_list() const { return acl_.get(); }

  // Change events and change hooks run only while this is true.
  bool events_enabled() const override { return events_enabled_.load(); }
  // Sets the flag to false for every thread until the scope ends, then restores the previous
  // value, also on error. For bulk writes while no requests are served (setup, restore).
  using EventsDisabled = mysql::MySQLConnection::FlagScope;
  [[nodiscard]] EventsDisabled events_disabled() { return EventsDisabled(events_enabled_); }

  // The caller's access entries for a method name (empty: no restriction), or the permission
  // error of the access-control list.
  acl::AceList get_ace(const acl::CallContext& context, std::string_view method) const override {
    return access_->get_ace(context, method);
  }
  void check_role(const acl::CallContext& context, std::string_view role) const override {
    access_->check_role(context, role);
  }
  std::optional<std::string> get_client_id(const acl::CallContext& context) const override {
    return access_->get_client_id(context);
  }

  // The interface entry of an exposed method, or null.
  const rpc::MethodInterface* get_method_interface(std::string_view method) const;
  // The `as_dict` maps of every exposed method, by name: the result of backend_getInterface.
  const kelm::types::List& get_interface() const override { return interface_list_; }

  // Runs a method with keyword arguments on the executor pool and hands its result back.
  boost::asio::awaitable<kelm::objects::ObjectValue> async_call(acl::CallContext context, std::string_view method,
                                                                kelm::types::Map kwargs = {}) const;

  // Sends an event message (sender: this worker, channel "event:<event>") after the commit of the
  // thread's open database session, or at once when none is open; a rollback drops it. Nothing
  // happens while events are disabled or without a worker id. ValueError "Event must not be empty".
  void send_messagebus_event(std::string_view event, kelm::types::Map data,
                             mysql::Session* session = nullptr) override;
  // Runs a change hook after the commit of the thread's session, as events go; nothing while
  // events are disabled.
  void run_change_hook(std::function<void(ChangeHooks&, rpc::BackendProtocol&)> hook,
                       mysql::Session* session = nullptr);

  // Has a depot run a method: a JSON-RPC request message from this worker to the depot's channel
  // "service:depot:<depot id>:jsonrpc", expiring after 30 s, with the parameters in transport form
  // (an empty list for null). No answer is awaited. Without a worker id: std::runtime_error "Failed
  // to get worker instance"; message-bus failures propagate.
  void execute_rpc_on_depot(std::string_view depot_id, std::string_view method,
                            const kelm::objects::ObjectValue& params = {}) const override;

  // The `depotId` of the first entry of configState_getClientToDepotserver for the client, or none.
  std::optional<std::string> get_responsible_depot_id(const acl::CallContext& context,
                                                      std::string_view client_id) const override;

  // Ends the caller's session through the `end_session` part; nothing without one.
  boost::asio::awaitable<void> end_session(acl::CallContext context) const override;
  const rpc::GroupServices& group_services() const override { return services_; }

  // Re-reads the settings of the DHCP control, host control and PXE control (in this order); the
  // protected flavour then re-reads the access-control list.
  void reload_config();
  // Marks the backend as shutting down and runs the groups' shutdown hooks once each with events
  // disabled, then on a depot server stops the pooled service clients. Errors of a hook
  // propagate; the events flag is restored all the same.
  void shutdown();

 private:
  void config_server_init();
  // Reads the configuration server's interface and returns the forwarders to register.
  std::vector<rpc::MethodSpec> depot_server_init(const ConfigServerCall& call);
  void after_commit(std::function<void()> action, mysql::Session* session);

  Flavour flavour_;
  BackendSettings settings_;
  std::unique_ptr<mysql::MySQLConnection> mysql_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<ChangeHooks> change_hooks_;
  application::VozareridApp* app_ = nullptr;
  rpc::SessionEnd end_session_;
  rpc::GroupServices services_;
  std::vector<MethodGroup> groups_;
  std::shared_ptr<acl::AccessControlList> acl_;
  std::shared_ptr<const acl::AccessPolicy> access_;
  std::unique_ptr<rpc::MethodRegistry> registry_;
  rpc::InterfaceMap interface_;
  kelm::types::List interface_list_;
  std::vector<rpc::ExtenderMethod> extender_method_info_;
  std::optional<std::string> kelm_host_key_;
  std::optional<std::string> messagebus_user_id_;
  std::atomic<bool> events_enabled_{true};
  std::atomic<bool> shutting_down_{false};
};

}  // namespace vozarerid::backend
