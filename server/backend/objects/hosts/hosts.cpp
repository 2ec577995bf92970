#include "server/backend/objects/hosts/hosts.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_registry.hpp"
#include "common/system/hostnames.hpp"
#include "common/types/ip_address.hpp"
#include "common/utils/fixed_paths.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/cleanup.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/queries.hpp"
#include "server/backend/mysql/statement.hpp"
#include "server/backend/objects/hosts/host_clients.hpp"
#include "server/backend/objects/hosts/host_rename.hpp"
#include "server/config/constants.hpp"
#include "server/ssl/certificates.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::objects::BaseObject;
using kelm::objects::ObjectList;

kelm::logging::KELMLogger& host_log() { return kelm::logging::get_logger("vozarerid.backend.host"); }

// The local part of the mailbox text in the subject of issued host certificates.
constexpr std::string_view kCertificateMailboxLocalPart = "kelm";

bool host_has_text(const BaseObject& host, std::string_view attribute) {
  if (!host.hasField(attribute)) return false;
  const Value& value = host.get(attribute);
  return value.is_string() && !value.as_string().empty();
}

std::string host_text(const BaseObject& host, std::string_view attribute) {
  return host_has_text(host, attribute) ? host.get(attribute).as_string() : std::string();
}

// The host that already uses `value` in `column`, committed or written earlier in this transaction.
std::optional<std::string> host_using(mysql::Session& session, std::string_view column, const std::string& value,
                                      const std::string& own_id) {
  const Value other = session.query_value(
      fmt::format("SELECT `hostId` FROM `HOST` WHERE {} = :value AND `hostId` != :id LIMIT 1",
                  mysql::quote_identifier(column)),
      {{"value", value}, {"id", own_id}});
  if (!other.is_string()) return std::nullopt;
  return other.as_string();
}

void check_unique_host(const WriteCall& call, const BaseObject& host) {
  const std::string id = host_text(host, "id");
  mysql::MySQLConnection& mysql = call.backend.mysql();
  if (mysql.unique_hardware_addresses() && host_has_text(host, "hardwareAddress")) {
    const std::string address = host_text(host, "hardwareAddress");
    // Addresses of this prefix are placeholders that many hosts share.
    if (!address.starts_with("00:00:00")) {
      if (auto other = host_using(call.session, "hardwareAddress", address, id)) {
        throw kelm::exceptions::ValueError(
            fmt::format("Hardware address '{}' is already used by host '{}'", address, *other));
      }
    }
  }
  if (mysql.unique_system_uuids() && host_has_text(host, "systemUUID")) {
    const std::string uuid = host_text(host, "systemUUID");
    if (auto other = host_using(call.session, "systemUUID", uuid, id)) {
      throw kelm::exceptions::ValueError(fmt::format("System UUID '{}' is already used by host '{}'", uuid, *other));
    }
  }
}

bool is_client_host(const BaseObject& host) { return host.getType() == "KelmClient"; }

bool host_has_address(const BaseObject& host) {
  return host_has_text(host, "hardwareAddress") || host_has_text(host, "ipAddress") || host_has_text(host, "systemUUID");
}

ChangeHookCall hosts_updated(std::vector<std::string> ids) {
  if (ids.empty()) return nullptr;
  return [ids = std::move(ids)](ChangeHooks& hooks) {
    hooks.kelmpxeconfd_hosts_updated(ids);
    hooks.dhcpd_control_hosts_updated(ids);
  };
}

ChangeHookCall host_write_hooks(WriteOperation operation, const ObjectList& hosts) {
  std::vector<std::string> ids;
  for (const auto& host : hosts) {
    if (!is_client_host(*host)) continue;
    // A new client gets its boot and DHCP entries whatever it has; later writes only matter when
    // they carry an address.
    if (operation == WriteOperation::insert_object || host_has_address(*host)) ids.push_back(host_text(*host, "id"));
  }
  return hosts_updated(std::move(ids));
}

std::vector<std::string> host_ids_of(const List& idents) {
  std::vector<std::string> ids;
  for (const Value& ident : idents) {
    const Value* id = ident.is_map() ? ident.as_map().find("id") : nullptr;
    if (id != nullptr && id->is_string()) ids.push_back(id->as_string());
  }
  return ids;
}

ChangeHookCall host_delete_hooks(const List& idents) {
  std::vector<std::string> ids = host_ids_of(idents);
  if (ids.empty()) return nullptr;
  return [ids = std::move(ids)](ChangeHooks& hooks) {
    hooks.kelmpxeconfd_hosts_deleted(ids);
    hooks.dhcpd_control_hosts_deleted(ids);
  };
}

List delete_hosts(const FamilyCall& call, const List& hosts) {
  mysql::MySQLConnection& mysql = call.backend.mysql();
  const auto tables = mysql.tables();
  mysql::query::DeleteStatement statement =
      mysql::query::delete_query(*tables, "HOST", kelm::objects::get_object_type("Host"), hosts, call.ace);
  call.session.execute(statement.sql, statement.params);
  std::vector<std::string> ids = host_ids_of(statement.idents);
  mysql::delete_host_dependents(call.session, *tables, ids);
  // After the commit only: a rolled-back delete keeps the files.
  call.session.after_commit([ids] { remove_host_log_files(ids); });
  return std::move(statement.idents);
}

Map host_event_data(const BaseObject& host) { return {{"type", std::string(host.getType())}, {"id", host.get("id")}}; }

// "<id>.log" or "<id>.log.<digits>".
bool is_log_file_of(std::string_view name, std::string_view id) {
  if (!name.starts_with(id)) return false;
  name.remove_prefix(id.size());
  if (!name.starts_with(".log")) return false;
  name.remove_prefix(4);
  if (name.empty()) return true;
  if (name.front() != '.' || name.size() < 2) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void update_object_on_authenticate(BackendProtocol& backend, const Value& argument) {
  // The configuration server records the logins.
  if (backend.server_role() == "depotserver") return;
  const auto host = kelm::objects::forceObjectClass(argument, kelm::objects::get_object_type("Host"));
  (void)mysql::query::insert_object(backend.mysql(), "HOST", *host, {}, false, false);
  backend.send_messagebus_event("host_updated", host_event_data(*host));
}

void add_unique_name(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// The host part of a URL; none when the URL does not parse or has no host.
std::optional<std::string> url_host(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host = parsed->host_address();
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return host;
}

std::string get_tls_certificate(const acl::CallContext& context, BackendProtocol& backend, const Value& host_id_argument) {
  if (context.origin() == acl::CallContext::Origin::no_session) {
    throw kelm::exceptions::BackendPermissionDeniedError("Invalid session");
  }
  const std::string host_id = kelm::types::to_text(host_id_argument);
  const ObjectList hosts =
      backend.registry().call(context, "host_getObjects", {}, Map{{"id", host_id_argument}}).objects();
  if (hosts.empty() || (hosts.front()->getType() != "KelmDepotserver" && !is_client_host(*hosts.front()))) {
    throw kelm::exceptions::BackendPermissionDeniedError(fmt::format("Invalid host: {}", host_id));
  }
  const BaseObject& host = *hosts.front();
  const std::string id = host_text(host, "id");
  if (!context.is_admin() && (context.caller() == nullptr || context.caller()->name != id)) {
    throw kelm::exceptions::BackendPermissionDeniedError("Insufficient permissions");
  }

  std::vector<std::string> ip_addresses{"127.0.0.1", "::1"};
  std::vector<std::string> hostnames{"localhost", id};
  if (host_has_text(host, "ipAddress")) {
    if (auto address = kelm::types::try_parse_ip_address(host_text(host, "ipAddress"))) {
      add_unique_name(ip_addresses, address->text());
    } else {
      host_log().error("Invalid IP address '{}' of host '{}' left out of its certificate", host_text(host, "ipAddress"),
                       id);
    }
  }
  const bool depot = host.getType() == "KelmDepotserver";
  if (depot) {
    for (const char* attribute : {"depotRemoteUrl", "depotWebdavUrl", "repositoryRemoteUrl", "workbenchRemoteUrl"}) {
      const auto name = host_has_text(host, attribute) ? url_host(host_text(host, attribute)) : std::nullopt;
      if (!name) continue;
      if (auto address = kelm::types::try_parse_ip_address(*name)) {
        add_unique_name(ip_addresses, address->text());
      } else {
        add_unique_name(hostnames, *name);
      }
    }
    if (auto address = kelm::system::resolve_ipv4(id)) {
      add_unique_name(ip_addresses, *address);
    } else {
      host_log().warning("Failed to resolve '{}' to an IPv4 address for its certificate", id);
    }
  }

  // The domain of this server, from its host id (its FQDN), which does not depend on the resolver.
  const std::string mailbox =
      fmt::format("{}@{}", kCertificateMailboxLocalPart, kelm::system::domain_of(backend.depot_id()));
  const Map subject{{"OU", mailbox}, {"CN", id}, {"emailAddress", mailbox}};
  const MethodSettings& settings = backend.method_settings();
  const int valid_days =
      static_cast<int>(depot ? settings.server_cert_valid_days : settings.client_cert_valid_days);
  const ssl::PrivateKey ca_key = kelm::ssl::load_key(settings.ca_key_file, settings.ca_key_passphrase);
  const ssl::Certificate ca_cert = kelm::ssl::load_certificate(settings.ca_cert_file);
  const ssl::IssuedCertificate issued =
      ssl::create_server_cert(subject, valid_days, ip_addresses, hostnames, ca_key.get(), ca_cert.get());
  return ssl::as_pem(issued.key.get()) + ssl::as_pem(issued.certificate.get());
}

}  // namespace

ObjectTypeDescriptor host_type() {
  return {.prefix = "host",
          .object_param = "host",
          .objects_param = "hosts",
          .base_class = "Host",
          .table = "HOST",
          .check_write = &check_unique_host,
          .delete_rows = &delete_hosts,
          .events = true,
          .event_data = &host_event_data,
          .write_hooks = &host_write_hooks,
          .delete_hooks = &host_delete_hooks,
          .creates = {{"host_createKelmClient", "KelmClient"},
                      {"host_createKelmDepotserver", "KelmDepotserver"},
                      {"host_createKelmConfigserver", "KelmConfigserver"}}};
}

void register_host_methods(BackendProtocol& backend, MethodRegistry& registry) {
  register_object_family(backend, registry, host_type());

  MethodSpec on_authenticate{.name = "host_updateObjectOnAuthenticate", .params = {{"host"}}};
  on_authenticate.check_acl = false;
  on_authenticate.internal = true;
  on_authenticate.handler = [&backend](BoundArgs& args) -> ObjectValue {
    update_object_on_authenticate(backend, args[0]);
    return {};
  };
  registry.add(std::move(on_authenticate));

  MethodSpec certificate{.name = "host_getTLSCertificate", .params = {{"hostId", std::nullopt, "str"}}};
  certificate.handler = [&backend](BoundArgs& args) {
    return ObjectValue(Value(get_tls_certificate(args.context(), backend, args[0])));
  };
  registry.add(std::move(certificate));

  register_host_rename_methods(backend, registry);
  register_host_client_methods(backend, registry);
}

void remove_host_log_files(const std::vector<std::string>& host_ids) {
  const std::filesystem::path log_dir = kelm::utils::fixed_path(config::LOG_DIR);
  for (std::string_view log_type : kHostLogTypes) {
    const std::filesystem::path dir = log_dir / log_type;
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, error))) continue;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      files.push_back(it->path());
    }
    for (const std::string& id : host_ids) {
      for (const auto& path : files) {
        if (!is_log_file_of(path.filename().string(), id)) continue;
        // The entry itself goes, a link included, never what a link points to; directories stay.
        std::error_code remove_error;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, remove_error))) continue;
        if (!std::filesystem::remove(path, remove_error) && remove_error) {
          host_log().error("Failed to delete {} log file '{}' of host '{}': {}", log_type, path.string(), id,
                           remove_error.message());
        }
      }
    }
    if (error) host_log().error("Failed to list {} log files: {}", log_type, error.message());
  }
}

constinit const MethodGroup kHostGroup{.name = "RPCHostMixin", .register_methods = &register_host_methods};

}  // namespace vozarerid::backend::rpc
