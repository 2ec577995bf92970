/*
 * Answers one method with a flat record per client that joins host data, hardware inventory and
 * the installed operating system. `get_clients` first settles which clients count, using registry
 * calls made with the caller's context, and creates their records with empty inventory fields. Two
 * direct queries limited to those ids then fill the records in, found again through an index from
 * client id to position. The helpers turn raw columns into report values, with null standing for
 * unknown.
 */
#include "server/backend/objects/reporting/reporting.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/session.hpp"

namespace vozarerid::backend::reporting {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::BoundArgs;
using rpc::ObjectValue;

// Each name serves both as the host attribute to read and as the key in the record, so renaming
// one changes the method's result.
constexpr const char* kHostFields[] = {"hardwareAddress", "ipAddress", "inventoryNumber", "created", "lastSeen",
                                       "systemUUID"};
// Set to null in each record before the queries run, so clients without inventory have the same
// keys as the others.
constexpr const char* kInventoryFields[] = {"device_vendor",         "device_model",
                                            "device_sn",             "device_ram",
                                            "device_processor",      "operating_system_type",
                                            "operating_system_architecture", "operating_system"};

// Every computer-system entry of the clients with a device row, current or historic, with the
// client's processors where there are any.
constexpr std::string_view kHardwareQuery =
    "SELECT cs.`hostId` AS `hostId`, dcs.`vendor` AS `vendor`, dcs.`model` AS `model`, "
    "cs.`serialNumber` AS `serialNumber`, cs.`totalPhysicalMemory` AS `totalPhysicalMemory`, "
    "dp.`name` AS `processor` "
    "FROM `HARDWARE_CONFIG_COMPUTER_SYSTEM` AS cs "
    "JOIN `HARDWARE_DEVICE_COMPUTER_SYSTEM` AS dcs ON dcs.`hardware_id` = cs.`hardware_id` "
    "LEFT JOIN `HARDWARE_CONFIG_PROCESSOR` AS cp ON cp.`hostId` = cs.`hostId` "
    "LEFT JOIN `HARDWARE_DEVICE_PROCESSOR` AS dp ON dp.`hardware_id` = cp.`hardware_id` "
    "WHERE cs.`hostId` IN :client_ids";

// A client with several operating system entries yields several rows, and the last one read stands
// in its record.
constexpr std::string_view kOperatingSystemQuery =
    "SELECT sc.`clientId` AS `clientId`, s.`name` AS `name`, s.`subVersion` AS `subVersion`, "
    "s.`architecture` AS `architecture` "
    "FROM `SOFTWARE_CONFIG` AS sc JOIN `SOFTWARE` AS s ON s.`software_id` = sc.`software_id` "
    "WHERE s.`isOperatingSystem` = 1 AND sc.`clientId` IN :client_ids";

// Null for a missing or empty text.
Value text_or_null(const Value* value) {
  if (value == nullptr || value->is_null()) return Value();
  if (value->is_string() && value->as_string().empty()) return Value();
  return *value;
}

// Converts bytes to MiB, for example 8589934592 to 8192.0. A zero is reported as null, like a
// missing size, so that no client appears to have 0 MiB.
Value mebibytes(const Value* bytes) {
  if (bytes == nullptr || bytes->is_null()) return Value();
  double number = 0;
  if (bytes->is_int()) {
    number = static_cast<double>(bytes->as_int());
  } else if (bytes->is_double()) {
    number = bytes->as_double();
  } else {
    number = kelm::types::forceFloat(*bytes);
  }
  if (number == 0) return Value();
  return Value(number / 1024.0 / 1024.0);
}

// Compares the whole text, not a prefix; null, an empty text or another value means "windows".
std::string operating_system_type(const Value* sub_version) {
  if (sub_version != nullptr && sub_version->is_string()) {
    if (sub_version->as_string() == "lin:") return "linux";
    if (sub_version->as_string() == "mac:") return "macos";
  }
  return "windows";
}

List get_clients(rpc::BackendProtocol& backend, const acl::CallContext& context, const Value& depots_arg) {
  const List depots = depots_arg.is_null() ? List{} : kelm::types::forceList(depots_arg);
  // Unset means no restriction, which differs from a set but empty list: depots were named, but no
  // client belongs to them, and the result is empty instead of all clients.
  std::optional<std::vector<std::string>> selected;
  if (!depots.empty()) {
    const Value mapping = kelm::objects::to_value(backend.registry().call(
        context, "configState_getClientToDepotserver", List{}, Map{{"depotIds", Value(depots)}, {"masterOnly", true}}));
    selected.emplace();
    for (const auto& entry : mapping.as_list()) selected->push_back(entry.as_map().at("clientId").as_string());
    if (selected->empty()) return {};
  }
  const kelm::objects::ObjectList hosts =
      backend.registry().call(context, "host_getObjects", List{}, Map{{"type", "KelmClient"}}).objects();
  // Records by client id, in the order of the host read.
  std::vector<Map> records;
  std::map<std::string, std::size_t> index;
  for (const auto& host : hosts) {
    const std::string id = host->get("id").as_string();
    if (selected && std::find(selected->begin(), selected->end(), id) == selected->end()) continue;
    Map record{{"id", id}};
    for (const char* field : kHostFields) record.insert_or_assign(field, host->get(field));
    for (const char* field : kInventoryFields) record.insert_or_assign(field, Value());
    // Takes the position before the record is appended, so the first client gets 0; swapping this
    // with the next line would shift each index by one.
    index.emplace(id, records.size());
    records.push_back(std::move(record));
  }
  // An empty `IN ()` is not valid MySQL, so the queries must not run without ids.
  if (records.empty()) return {};

  // The queries bypass the registry, so the ids come from the hosts it returned for this caller,
  // after the depot filter, and not from the tables.
  List ids;
  for (const auto& [id, position] : index) ids.emplace_back(id);
  const Map params{{"client_ids", Value(std::move(ids))}};
  auto scope = backend.mysql().session();
  // A client can span several rows: two computer-system entries and two processors make four. Each
  // row overwrites the five device fields, so the last one read stands. Vendor and model are taken
  // as stored, while an empty serial number or processor name becomes null.
  for (const auto& row : scope->query(kHardwareQuery, params)) {
    // The reference stays valid because `records` no longer grows. `at` throws for an id that is
    // not in the index rather than adding an entry.
    Map& record = records[index.at(row.at("hostId").as_string())];
    record["device_vendor"] = row.at("vendor");
    record["device_model"] = row.at("model");
    record["device_sn"] = text_or_null(row.find("serialNumber"));
    record["device_ram"] = mebibytes(row.find("totalPhysicalMemory"));
    record["device_processor"] = text_or_null(row.find("processor"));
  }
  for (const auto& row : scope->query(kOperatingSystemQuery, params)) {
    Map& record = records[index.at(row.at("clientId").as_string())];
    record["operating_system"] = row.at("name");
    record["operating_system_type"] = operating_system_type(row.find("subVersion"));
    record["operating_system_architecture"] = text_or_null(row.find("architecture"));
  }
  scope.close();
  List result;
  for (auto& record : records) result.emplace_back(std::move(record));
  return result;
}

void register_reporting_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  // Without an argument `depots` is the empty list, which selects the clients of all depots.
  registry.add({.name = "reporting_getClients",
                .params = {{"depots", Value(List{}), "list[str]"}},
                .handler = [&backend](BoundArgs& args) {
                  return ObjectValue(Value(get_clients(backend, args.context(), args[0])));
                }});
}

}  // namespace

// Initialised at compile time, so the group is complete before any dynamic initialisation in the
// program could use it.
constinit const rpc::MethodGroup kReportingGroup{.name = "RPCReportingMixin",
                                                 .register_methods = &register_reporting_methods};

}  // namespace vozarerid::backend::reporting
