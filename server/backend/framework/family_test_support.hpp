#pragma once
// Helpers of the object-method tests: a stand-in of the backend object over a scratch database
// (the groups only use the contract of backend_protocol.hpp), a sink recording change events as
// they would leave (after the commit), and change hooks recording their calls.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/objects/transport.hpp"
#include "common/types/json.hpp"
#include "server/backend/acl/access_control.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/test_support.hpp"

namespace vozarerid::backend::rpc::testing {

// "kelmpxeconfd_hosts_updated a.test.local,b.test.local"
class RecordingHooks : public ChangeHooks {
 public:
  void kelmpxeconfd_hosts_updated(BackendProtocol&, const std::vector<std::string>& ids) override {
    add("kelmpxeconfd_hosts_updated", ids);
  }
  void kelmpxeconfd_hosts_deleted(BackendProtocol&, const std::vector<std::string>& ids) override {
    add("kelmpxeconfd_hosts_deleted", ids);
  }
  void dhcpd_control_hosts_updated(BackendProtocol&, const std::vector<std::string>& ids) override {
    add("dhcpd_control_hosts_updated", ids);
  }
  void dhcpd_control_hosts_deleted(BackendProtocol&, const std::vector<std::string>& ids) override {
    add("dhcpd_control_hosts_deleted", ids);
  }

  std::vector<std::string> calls;

 private:
  void add(std::string_view hook, const std::vector<std::string>& ids) {
    calls.push_back(fmt::format("{} {}", hook, fmt::join(ids, ",")));
  }
};

class TestBackend : public BackendProtocol {
 public:
  explicit TestBackend(mysql::MySQLConnection& mysql,
                       std::shared_ptr<const acl::AccessPolicy> access = std::make_shared<acl::PlainAccess>(),
                       std::string server_role = "configserver")
      : mysql_(mysql), access_(access), registry_(std::make_unique<MethodRegistry>(access)),
        server_role_(std::move(server_role)) {}

  const std::string& server_role() const override { return server_role_; }
  const std::string& depot_id() const override { return depot_id_; }
  mysql::MySQLConnection& mysql() const override { return mysql_; }
  MethodRegistry& registry() const override { return *registry_; }
  bool shutting_down() const override { return false; }
  const MethodSettings& method_settings() const override { return settings; }
  void set_extender_method_info(std::vector<ExtenderMethod> records) override { extender_methods = std::move(records); }
  const std::vector<ExtenderMethod>& extender_method_info() const override { return extender_methods; }
  acl::AceList get_ace(const acl::CallContext& context, std::string_view method) const override {
    return access_->get_ace(context, method);
  }
  void check_role(const acl::CallContext& context, std::string_view role) const override {
    access_->check_role(context, role);
  }
  std::optional<std::string> get_client_id(const acl::CallContext& context) const override {
    return access_->get_client_id(context);
  }
  bool events_enabled() const override { return events_enabled_; }
  // "<event> <data as JSON>", recorded when the event would leave.
  void send_messagebus_event(std::string_view event, kelm::types::Map data, mysql::Session* session) override {
    if (!events_enabled_) return;
    mysql_.after_commit([this, text = fmt::format("{} {}", event, kelm::types::json_encode(kelm::types::Value(data)))] {
      events.push_back(text);
    }, session);
  }
  ChangeHooks& change_hooks() const override { return *hooks; }
  application::VozareridApp* app() const override { return nullptr; }
  const std::optional<std::string>& kelm_host_key() const override { return host_key; }
  const kelm::types::List& get_interface() const override { return interface_list; }
  // "<depot> <method> <params as JSON>"
  void execute_rpc_on_depot(std::string_view depot_id, std::string_view method,
                            const kelm::objects::ObjectValue& params) const override {
    depot_calls.push_back(fmt::format("{} {} {}", depot_id, method,
                                      kelm::types::json_encode(kelm::objects::to_value(params))));
  }
  std::optional<std::string> get_responsible_depot_id(const acl::CallContext& context,
                                                      std::string_view client_id) const override {
    return responsible_depot_id(*registry_, context, client_id);
  }
  boost::asio::awaitable<void> end_session(acl::CallContext context) const override {
    if (session_end) co_await session_end(std::move(context));
  }
  const GroupServices& group_services() const override { return services; }

  // What the groups read of the options; tests set the fields they need.
  MethodSettings settings;
  std::vector<ExtenderMethod> extender_methods;
  std::optional<std::string> host_key;
  kelm::types::List interface_list;
  SessionEnd session_end;
  GroupServices services;
  mutable std::vector<std::string> depot_calls;

  // Calls a method through the registry with positional arguments, as an in-process caller.
  kelm::types::Value call(std::string_view method, kelm::types::List args = {}, kelm::types::Map kwargs = {}) {
    return call_as(acl::CallContext::internal(), method, std::move(args), std::move(kwargs));
  }
  kelm::types::Value call_as(const acl::CallContext& context, std::string_view method, kelm::types::List args = {},
                             kelm::types::Map kwargs = {}) {
    return kelm::objects::to_value(registry_->call(context, method, std::move(args), std::move(kwargs)));
  }

  bool events_enabled_ = true;
  std::vector<std::string> events;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();

 private:
  mysql::MySQLConnection& mysql_;
  std::shared_ptr<const acl::AccessPolicy> access_;
  std::unique_ptr<MethodRegistry> registry_;
  std::string server_role_;
  std::string depot_id_ = "config.test.local";
};

// Grants one list of entries for every method name.
class FixedAccess : public acl::AccessPolicy {
 public:
  explicit FixedAccess(acl::AceList entries) : entries_(std::move(entries)) {}
  acl::AceList get_ace(const acl::CallContext&, std::string_view) const override { return entries_; }
  void check_role(const acl::CallContext&, std::string_view) const override {}
  std::optional<std::string> get_client_id(const acl::CallContext&) const override { return std::nullopt; }

 private:
  acl::AceList entries_;
};

// Refuses every method, as a session without entries.
class NoAccess : public acl::AccessPolicy {
 public:
  acl::AceList get_ace(const acl::CallContext&, std::string_view method) const override {
    throw kelm::exceptions::BackendPermissionDeniedError(fmt::format("No permission for method '{}'", method));
  }
  void check_role(const acl::CallContext&, std::string_view) const override {}
  std::optional<std::string> get_client_id(const acl::CallContext&) const override { return std::nullopt; }
};

// "<class>: <message>" of the error `function` raises, or "<no error>".
template <typename Function>
std::string failure_of(Function&& function) {
  try {
    function();
  } catch (const kelm::exceptions::KelmError& error) {
    return fmt::format("{}: {}", error.class_name(), error.message());
  } catch (const kelm::exceptions::ValueError& error) {
    return fmt::format("ValueError: {}", error.what());
  }
  return "<no error>";
}

// A client's session: allowed everything, naming the client.
class ClientAccess : public acl::AccessPolicy {
 public:
  explicit ClientAccess(std::string client_id) : client_id_(std::move(client_id)) {}
  acl::AceList get_ace(const acl::CallContext&, std::string_view) const override { return {}; }
  void check_role(const acl::CallContext&, std::string_view) const override {}
  std::optional<std::string> get_client_id(const acl::CallContext&) const override { return client_id_; }

 private:
  std::string client_id_;
};

// A "self" entry bound to a host, as the protected backend makes for a host's session.
inline acl::RPCACE self_entry(std::string host_id) {
  acl::RPCACE entry = acl::rpcace_allow_all();
  entry.type = acl::AceType::self;
  entry.id = std::move(host_id);
  return entry;
}

// A scratch database with the full schema (hardware class COMPUTER_SYSTEM included) and a test
// backend whose registry carries the method groups a test registers.
class FamilyDatabase : public mysql::testing::HardwareAuditDatabase {
 protected:
  void SetUp() override {
    HardwareAuditDatabase::SetUp();
    if (IsSkipped()) return;
    hardware_config(mysql::testing::kComputerSystemClass);
    create_all();
  }
  void TearDown() override {
    backend_.reset();
    HardwareAuditDatabase::TearDown();
  }

  using GroupRegistration = void (*)(BackendProtocol&, MethodRegistry&);
  // A new test backend (replacing the previous one) with the methods of `groups`.
  TestBackend& make_backend(std::initializer_list<GroupRegistration> groups,
                            std::shared_ptr<const acl::AccessPolicy> access = std::make_shared<acl::PlainAccess>(),
                            std::string server_role = "configserver") {
    backend_ = std::make_unique<TestBackend>(mysql(), std::move(access), std::move(server_role));
    for (GroupRegistration group : groups) group(*backend_, backend_->registry());
    return *backend_;
  }

  TestBackend& backend() { return *backend_; }

  // The rows of a query, each as JSON text.
  std::vector<std::string> rows(const std::string& sql) {
    auto scope = mysql().session();
    std::vector<std::string> out;
    for (const auto& row : scope->query(sql)) out.push_back(kelm::types::json_encode(kelm::types::Value(row)));
    scope.close();
    return out;
  }
  void execute(const std::string& sql) {
    auto scope = mysql().session();
    scope->execute(sql);
    scope.close();
  }

  std::unique_ptr<TestBackend> backend_;
};

}  // namespace vozarerid::backend::rpc::testing
