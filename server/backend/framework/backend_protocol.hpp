#pragma once
// The contract between the backend object and its method groups: what a group's methods may use
// of the backend. The backend object (server/backend/core/backend.hpp) implements it; a group
// holds no state of its own and reaches the backend only through these members, so groups can
// live below the backend and be tested against a small stand-in.
//
// Every member may be called from any thread of the executor pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/objects/base_object.hpp"
#include "common/objects/transport.hpp"
#include "common/types/value.hpp"
#include "server/backend/acl/ace.hpp"
#include "server/backend/acl/call_context.hpp"
#include "server/backend/framework/group_services.hpp"
#include "server/backend/hwaudit/hwaudit.hpp"

namespace vozarerid::application {
class VozareridApp;
}
namespace vozarerid::backend::mysql {
class MySQLConnection;
class Session;
}  // namespace vozarerid::backend::mysql

namespace vozarerid::backend::rpc {

class MethodRegistry;

class BackendProtocol;

// What the network-boot controls do when hosts, config states or product states change: update
// or drop clients' DHCP entries and PXE boot configurations. The defaults do nothing; the DHCP and
// PXE controls override them and decide themselves whether they are enabled. Called after the
// commit of the write, and only while events are enabled, with the backend that made the write
// (the hooks' own calls go through it).
class ChangeHooks {
 public:
  virtual ~ChangeHooks() = default;
  virtual void kelmpxeconfd_hosts_updated(BackendProtocol& /*backend*/, const std::vector<std::string>& /*host_ids*/) {}
  virtual void kelmpxeconfd_hosts_deleted(BackendProtocol& /*backend*/, const std::vector<std::string>& /*host_ids*/) {}
  virtual void dhcpd_control_hosts_updated(BackendProtocol& /*backend*/, const std::vector<std::string>& /*host_ids*/) {
  }
  virtual void dhcpd_control_hosts_deleted(BackendProtocol& /*backend*/, const std::vector<std::string>& /*host_ids*/) {
  }
  virtual void kelmpxeconfd_config_states_updated(BackendProtocol& /*backend*/,
                                                  const kelm::objects::ObjectList& /*states*/) {}
  virtual void kelmpxeconfd_config_states_deleted(BackendProtocol& /*backend*/,
                                                  const kelm::objects::ObjectList& /*states*/) {}
  virtual void dhcpd_control_config_states_updated(BackendProtocol& /*backend*/,
                                                   const kelm::objects::ObjectList& /*states*/) {}
  // Update the boot configuration (kelmpxeconfd_hosts_updated) of the clients with a record of a
  // netboot product among `records`: for updates only records with an action request ("none"
  // included), for deletes any.
  virtual void kelmpxeconfd_product_on_clients_updated(BackendProtocol& backend, const kelm::objects::ObjectList& records);
  virtual void kelmpxeconfd_product_on_clients_deleted(BackendProtocol& backend, const kelm::objects::ObjectList& records);
};

// What the method groups take from the process's options; the composition root fills it once per
// backend (through the backend's settings).
struct MethodSettings {
  // The directory of the extension manifests (option extension-config-dir).
  std::filesystem::path extension_config_dir;
  // The account of the depot user (global configuration "depot_user"."username").
  std::string depot_user = "wexfold";
  // The group that the depot methods give the side files they write (global configuration
  // "groups"."fileadmingroup").
  std::string file_admin_group = "kelmfileadmins";
  // The group of the client log files (global configuration "groups"."admingroup").
  std::string admin_group = "kelmadmin";
  // Validity of the certificates issued for depot servers and for clients (options
  // ssl-server-cert-valid-days and ssl-client-cert-valid-days).
  std::int64_t server_cert_valid_days = 90;
  std::int64_t client_cert_valid_days = 360;
  // Size of their new keys (kelm::ssl::SERVER_KEY_BITS).
  int cert_key_bits = 4096;
  // The own CA that signs them: key file (option ssl-ca-key) with its passphrase
  // (ssl-ca-key-passphrase; unset: none), certificate file (ssl-ca-cert) and the common name of
  // the CA's certificate in that file (ssl-ca-subject-cn).
  std::string ca_key_file = {};
  std::optional<std::string> ca_key_passphrase = {};
  std::string ca_cert_file = {};
  std::string ca_subject_cn = "kelm CA";
  // The action ordering logs its steps (debug option "prod-dep-log").
  bool product_dependency_log = false;
  // Where the hardware classes of the inventory are read (options audit-hardware-config-file and
  // audit-hardware-locales-dir).
  hwaudit::ConfigFiles audit_hardware_files = {};
  // This node's name and worker count (options node-name and workers): the rename of a depot
  // prepares their metric series.
  std::string node_name = {};
  int workers = 1;
};

// One loaded extension method, for the diagnostic report.
struct ExtenderMethod {
  std::string name;
  // Parameter name and declared type text, the variable list as "*<name>" and the keyword map
  // as "**<name>".
  std::vector<std::pair<std::string, std::string>> signature;
  std::filesystem::path file;
  bool overwrite = false;
};

// Ends the session of a call's context (`acl::CallContext::session`): the layer that keeps the
// sessions installs it in a worker; a context without a session of that layer is left alone.
using SessionEnd = std::function<boost::asio::awaitable<void>(acl::CallContext context)>;

// The `depotId` of the first entry of configState_getClientToDepotserver for `client_id`, called
// through `registry` under `context`; none when the answer has no entry or the entry no id.
std::optional<std::string> responsible_depot_id(MethodRegistry& registry, const acl::CallContext& context,
                                                std::string_view client_id);

class BackendProtocol {
 public:
  virtual ~BackendProtocol() = default;

  // "configserver" or "depotserver".
  virtual const std::string& server_role() const = 0;
  // This server's host id.
  virtual const std::string& depot_id() const = 0;
  virtual mysql::MySQLConnection& mysql() const = 0;
  // The methods of the backend, for calls of one method by another (checked again by name).
  virtual MethodRegistry& registry() const = 0;
  virtual bool shutting_down() const = 0;
  virtual const MethodSettings& method_settings() const = 0;
  // Keeps the records of the extension methods loaded while the backend is built.
  virtual void set_extender_method_info(std::vector<ExtenderMethod> records) = 0;
  // Those records, in loading order.
  virtual const std::vector<ExtenderMethod>& extender_method_info() const = 0;

  // The caller's access entries for a method name (empty: no restriction), or
  // BackendPermissionDeniedError.
  virtual acl::AceList get_ace(const acl::CallContext& context, std::string_view method) const = 0;
  virtual void check_role(const acl::CallContext& context, std::string_view role) const = 0;
  // The host id of a client caller, else none.
  virtual std::optional<std::string> get_client_id(const acl::CallContext& context) const = 0;

  // Change events and hooks run only while this is true.
  virtual bool events_enabled() const = 0;
  // Publishes "event:<event>" after the commit of `session` (or of the thread's open session, or
  // at once); nothing while events are disabled.
  virtual void send_messagebus_event(std::string_view event, kelm::types::Map data,
                                     mysql::Session* session = nullptr) = 0;
  virtual ChangeHooks& change_hooks() const = 0;

  // The worker's application object (its routes and application state); null outside a worker.
  // Only a library that may use the web front can make use of it.
  virtual application::VozareridApp* app() const = 0;
  // The configuration server's own host key, when its host row has one.
  virtual const std::optional<std::string>& kelm_host_key() const = 0;
  // The interface maps of every exposed method (the result of backend_getInterface).
  virtual const kelm::types::List& get_interface() const = 0;
  // Has a depot run `method` over the message bus without awaiting an answer; see
  // server/backend/core/backend.hpp for the message and its errors.
  virtual void execute_rpc_on_depot(std::string_view depot_id, std::string_view method,
                                    const kelm::objects::ObjectValue& params) const = 0;
  // The depot a client is assigned to (responsible_depot_id above), or none.
  virtual std::optional<std::string> get_responsible_depot_id(const acl::CallContext& context,
                                                              std::string_view client_id) const = 0;
  // Ends the caller's session, when the context carries one; nothing outside a worker.
  virtual boost::asio::awaitable<void> end_session(acl::CallContext context) const = 0;
  // The process services of the method groups.
  virtual const GroupServices& group_services() const = 0;
};

}  // namespace vozarerid::backend::rpc
