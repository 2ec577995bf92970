#include "server/backend/objects/hosts/hosts.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_registry.hpp"
#include "common/system/hostnames.hpp"
#include "common/types/force.hpp"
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
#include "common/ssl/issuing.hpp"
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

// Values of one uniqueness rule (hardware address or system UUID) and the hosts holding them:
// first as stored, then as the hosts of the write before the one checked leave them. The stored
// holders of all values of a write are read at once, so a write of many hosts costs a few
// queries instead of one table search per host.
class HostValueHolders {
 public:
  HostValueHolders(std::string column, std::string message) : column_(std::move(column)), message_(std::move(message)) {}

  // Reads the stored hosts that hold one of `values`, in lists small enough for one statement.
  void read(mysql::Session& session, const std::vector<std::string>& values) {
    constexpr std::size_t kPerQuery = 10000;
    const std::string sql = fmt::format("SELECT `hostId`, {0} AS `value` FROM `HOST` WHERE {0} IN :values",
                                        mysql::quote_identifier(column_));
    for (std::size_t start = 0; start < values.size(); start += kPerQuery) {
      const std::size_t end = std::min(values.size(), start + kPerQuery);
      List chunk(values.begin() + static_cast<std::ptrdiff_t>(start), values.begin() + static_cast<std::ptrdiff_t>(end));
      session.query_each(sql, {{"values", Value(std::move(chunk))}}, [this](const Map& row) {
        const Value* id = row.find("hostId");
        const Value* value = row.find("value");
        if (id != nullptr && id->is_string() && value != nullptr && value->is_string()) {
          hold(id->as_string(), value->as_string());
        }
      });
    }
  }

  // ValueError when a host other than `id` holds `value`; the first by host id is named, as a
  // search of the table in key order would.
  void check(const std::string& id, const std::string& value) const {
    const auto it = holders_.find(key(value));
    if (it == holders_.end()) return;
    for (const std::string& other : it->second) {
      if (other != id) throw kelm::exceptions::ValueError(fmt::format(fmt::runtime(message_), value, other));
    }
  }

  // `id` holds `value` from now on (none: the column was set to NULL).
  void written(const std::string& id, const std::optional<std::string>& value) {
    if (const auto old = held_.find(id); old != held_.end()) {
      if (auto it = holders_.find(old->second); it != holders_.end()) it->second.erase(id);
      held_.erase(old);
    }
    if (value) hold(id, *value);
  }

 private:
  // The column's collation ignores case.
  static std::string key(std::string_view value) { return kelm::types::lower_text(value); }

  void hold(const std::string& id, std::string_view value) {
    std::string held = key(value);
    holders_[held].insert(id);
    held_.insert_or_assign(id, std::move(held));
  }

  std::string column_;
  std::string message_;
  std::map<std::string, std::set<std::string>, std::less<>> holders_;
  std::map<std::string, std::string, std::less<>> held_;
};

// The value a write leaves in a host's column: none when it sets NULL, the old value (nullopt
// in `keeps`) when it leaves the column out.
struct WrittenValue {
  bool keeps = false;
  std::optional<std::string> value;
};

WrittenValue written_value(const BaseObject& host, std::string_view attribute, bool set_null) {
  if (host_has_text(host, attribute)) return {false, host_text(host, attribute)};
  const bool is_null = !host.hasField(attribute) || host.get(attribute).is_null();
  // An empty text is written as NULL; a null one only by writes that set every column.
  if (is_null && !set_null) return {true, std::nullopt};
  return {false, std::nullopt};
}

ObjectTypeDescriptor::ObjectCheck check_unique_hosts(const WriteCall& call, const ObjectList& hosts) {
  mysql::MySQLConnection& mysql = call.backend.mysql();
  const bool addresses = mysql.unique_hardware_addresses();
  const bool uuids = mysql.unique_system_uuids();
  if (!addresses && !uuids) return nullptr;
  // Addresses of this prefix are placeholders that many hosts share.
  auto checked_address = [](const BaseObject& host) {
    return host_has_text(host, "hardwareAddress") && !host_text(host, "hardwareAddress").starts_with("00:00:00");
  };
  std::vector<std::string> address_values;
  std::vector<std::string> uuid_values;
  for (const auto& host : hosts) {
    if (addresses && checked_address(*host)) address_values.push_back(host_text(*host, "hardwareAddress"));
    if (uuids && host_has_text(*host, "systemUUID")) uuid_values.push_back(host_text(*host, "systemUUID"));
  }
  if (address_values.empty() && uuid_values.empty()) return nullptr;
  auto address_holders = std::make_shared<HostValueHolders>("hardwareAddress",
                                                            "Hardware address '{}' is already used by host '{}'");
  auto uuid_holders = std::make_shared<HostValueHolders>("systemUUID", "System UUID '{}' is already used by host '{}'");
  address_holders->read(call.session, address_values);
  uuid_holders->read(call.session, uuid_values);
  const bool set_null = call.set_null;
  return [=](const BaseObject& host) {
    const std::string id = host_text(host, "id");
    if (addresses && checked_address(host)) address_holders->check(id, host_text(host, "hardwareAddress"));
    if (uuids && host_has_text(host, "systemUUID")) uuid_holders->check(id, host_text(host, "systemUUID"));
    // The hosts after this one see it as written.
    if (const WrittenValue address = written_value(host, "hardwareAddress", set_null); !address.keeps) {
      address_holders->written(id, address.value);
    }
    if (const WrittenValue uuid = written_value(host, "systemUUID", set_null); !uuid.keeps) {
      uuid_holders->written(id, uuid.value);
    }
  };
}

bool is_client_host(const BaseObject& host) { return host.getType() == "KelmClient"; }

bool host_has_address(const BaseObject& host) {
  return host_has_text(host, "hardwareAddress") || host_has_text(host, "ipAddress") || host_has_text(host, "systemUUID");
}

ChangeHookCall hosts_updated(std::vector<std::string> ids) {
  if (ids.empty()) return nullptr;
  return [ids = std::move(ids)](ChangeHooks& hooks, BackendProtocol& backend) {
    hooks.kelmpxeconfd_hosts_updated(backend, ids);
    hooks.dhcpd_control_hosts_updated(backend, ids);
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
  return [ids = std::move(ids)](ChangeHooks& hooks, BackendProtocol& backend) {
    hooks.kelmpxeconfd_hosts_deleted(backend, ids);
    hooks.dhcpd_control_hosts_deleted(backend, ids);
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

// Clears the client's one-time password when it is still `one_time_password`, in one statement:
// of several logins presenting it at once, only the one whose write changed the row may go on.
bool spend_one_time_password(BackendProtocol& backend, const Value& host_id, const Value& one_time_password) {
  // The configuration server keeps the hosts; a depot records no login.
  if (backend.server_role() == "depotserver") return true;
  if (!host_id.is_string() || !one_time_password.is_string() || one_time_password.as_string().empty()) return false;
  auto scope = backend.mysql().session();
  // BINARY: the column's collation would take a password of other letter case for the same.
  const std::uint64_t changed =
      scope->execute("UPDATE `HOST` SET `oneTimePassword` = '' WHERE `hostId` = :id AND `type` = 'KelmClient' "
                     "AND BINARY `oneTimePassword` = :otp",
                     Map{{"id", host_id}, {"otp", one_time_password}})
          .affected_rows;
  if (changed != 1) return false;
  backend.send_messagebus_event("host_updated", Map{{"type", "KelmClient"}, {"id", host_id}}, &scope.session());
  return true;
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
  // The CA file may keep other certificates in front of the own CA's (its issuer, an earlier CA):
  // the issuer is the certificate of the configured common name.
  ssl::CaSettings ca;
  if (const auto& ca_certs = backend.group_services().ca_certs) ca = ca_certs->settings();
  ca.ca_key_file = settings.ca_key_file;
  ca.ca_key_passphrase = settings.ca_key_passphrase;
  ca.ca_cert_file = settings.ca_cert_file;
  ca.ca_subject_cn = settings.ca_subject_cn;
  const kelm::ssl::PrivateKey ca_key = ssl::load_kelm_ca_key(ca);
  const kelm::ssl::Certificate ca_cert = ssl::load_kelm_ca_cert(ca);
  const kelm::ssl::IssuedCertificate issued =
      kelm::ssl::create_server_cert(subject, valid_days, ip_addresses, hostnames, ca_key.get(), ca_cert.get(),
                                    nullptr, settings.cert_key_bits);
  return kelm::ssl::as_pem(issued.key.get()) + kelm::ssl::as_pem(issued.certificate.get());
}

}  // namespace

ObjectTypeDescriptor host_type() {
  return {.prefix = "host",
          .object_param = "host",
          .objects_param = "hosts",
          .base_class = "Host",
          .table = "HOST",
          .check_writes = &check_unique_hosts,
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

  MethodSpec spend{.name = "host_spendOneTimePassword", .params = {{"hostId"}, {"oneTimePassword"}}};
  spend.check_acl = false;
  spend.internal = true;
  spend.handler = [&backend](BoundArgs& args) -> ObjectValue {
    return ObjectValue(Value(spend_one_time_password(backend, args[0], args[1])));
  };
  registry.add(std::move(spend));

  MethodSpec certificate{.name = "host_getTLSCertificate", .params = {{"hostId", std::nullopt, "str"}}};
  // Issues a new certificate signed by the server's CA: a credential, not a read.
  certificate.changes_state = true;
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
