/*
 * Each handler here answers a name-based legacy call by translating it into calls of the
 * object-based backend methods and reshaping what comes back. Control starts at the table built at
 * the end, which binds a public name and its parameter list to a handler; the handler normalises
 * its positional arguments, calls the backend through run_host or call_maps, and returns a plain
 * value, map or list. Changes to an existing host go through a read, change and write-back of the
 * whole host. The inventory setters first delete or mark obsolete what the backend holds for the
 * host and then write the new set, so that order matters. Handlers share no mutable state of their
 * own, and what lasts between calls lives in the backend.
 */
#include "server/backend/objects/legacy_methods/legacy_hosts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/system/hostnames.hpp"
#include "common/types/force.hpp"
#include "common/types/json.hpp"

namespace vozarerid::backend::legacy_methods {

namespace {

using kelm::exceptions::BackendMissingDataError;
using kelm::exceptions::BackendUnaccomplishableError;
using kelm::exceptions::ValueError;

// Starting point for the scan time in both inventory results. It is compared as text with each
// "lastseen", so it has to keep the same layout, and it is returned unchanged when no record
// raises it.
constexpr const char* kNoScan = "2000-01-01 00:00:00";

kelm::logging::KELMLogger& legacy_logger() { return kelm::logging::get_logger("vozarerid.backend.legacy"); }

// For calls whose result is passed on or ignored; handlers that need to look into returned objects
// use call_maps instead. The params list holds positional arguments, so an argument that is itself
// a list has to be wrapped once more.
Value run_host(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, std::string_view method, List params = {},
               Map keywords = {}) {
  return kelm::objects::to_value(call(backend, args, method, std::move(params), std::move(keywords)));
}

// The field map of the host with this id; BackendMissingDataError "Host '<id>' not found".
Map read_host(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const std::string& id) {
  // The id is the filter, so the first match is the host. The vector is local, which is why its
  // element can be moved out.
  std::vector<Map> hosts = call_maps(backend, args, "host_getObjects", {}, Map{{"id", id}});
  if (hosts.empty()) throw BackendMissingDataError(fmt::format("Host '{}' not found", id));
  return std::move(hosts.front());
}

// Reads the host, sets one attribute and writes the whole host back; the object's setters check
// and normalise the value.
void update_host(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& host_id,
                 std::string_view attribute, const Value& value) {
  // The id is forced before the lookup, so a malformed id is rejected before the backend is asked.
  Map host = read_host(backend, args, kelm::types::forceHostId(host_id));
  host.insert_or_assign(std::string(attribute), value);
  run_host(backend, args, "host_updateObject", List{Value(std::move(host))});
}

// "<host name>.<domain>" forced as a host id.
std::string new_host_id(const Value& name, const Value& domain) {
  return kelm::types::forceHostId(
      Value(kelm::types::forceHostname(name) + "." + kelm::types::forceDomain(domain)));
}

// Optional arguments may arrive as empty text, such as the default parentGroupId of createGroup;
// the creation calls get null in that case.
Value none_if_empty(const Value& value) { return given(value) ? value : Value(); }

// ---- groups ----

Value group_ids(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return run_host(backend, args, "group_getIdents", List{"str"});
}

// Attaches `children` under `parent` wherever it occurs: the top level first, then depth-first.
bool attach(Map& tree, const std::string& parent, Map& children) {
  // A match replaces the node's value, so children must already hold all direct children of that
  // parent. When the parent is not found, children is left untouched and the caller can try again
  // on a later pass.
  if (Value* found = tree.find(parent); found != nullptr) {
    *found = Value(std::move(children));
    return true;
  }
  for (auto& [id, subtree] : tree) {
    if (subtree.is_map() && attach(subtree.as_map(), parent, children)) return true;
  }
  return false;
}

// Builds nested maps from the flat parent references in two phases: collect the children per
// parent, then hang these sets into the tree until none is left. With c under b, b under a, and a
// on top, arriving in that order, the sets are b:{c} and a:{b}. The first pass cannot place b yet
// but places a:{b}; the second finds b inside a and yields a:{b:{c:{}}}.
Value host_group_tree(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  Map tree;
  // Parent id to its child map, in the order the parents were first met.
  std::vector<std::pair<std::string, Map>> parents;
  for (const Map& group : call_maps(backend, args, "group_getObjects", List{Value(List{"id", "parentGroupId"})})) {
    const std::string id = text_or_empty(group, "id");
    const std::string parent = text_or_empty(group, "parentGroupId");
    // A group without a parent is a root and enters the tree at once; the sets collected below can
    // only be reached from these roots.
    if (parent.empty()) {
      tree.insert_or_assign(id, Map{});
      continue;
    }
    // A linear search over a vector keeps the parents in the order they were met, which a sorted
    // map would lose.
    auto found = std::find_if(parents.begin(), parents.end(), [&](const auto& entry) { return entry.first == parent; });
    if (found == parents.end()) found = parents.insert(parents.end(), {parent, Map{}});
    found->second.insert_or_assign(id, Map{});
  }
  while (!parents.empty()) {
    bool attached = false;
    for (auto it = parents.begin(); it != parents.end();) {
      if (attach(tree, it->first, it->second)) {
        // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
        it = parents.erase(it);
        attached = true;
      } else {
        ++it;
      }
    }
    // A pass that places nothing means no later pass could either, so this ends the loop. It
    // happens when a parent id belongs to no group, or when groups form a cycle, such as x under y
    // and y under x, which no root reaches.
    if (!attached) throw BackendUnaccomplishableError("Error in host groups");
  }
  return Value(std::move(tree));
}

// The group is created before its memberships, because these refer to it by id. Arguments are
// positional: group id, members, description, parent group id.
Value create_group(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const Value& group_id = args[0];
  run_host(backend, args, "group_createHostGroup", {},
           Map{{"id", group_id}, {"description", args[2]}, {"notes", ""}, {"parentGroupId", none_if_empty(args[3])}});
  // Members that are not a list, such as the null default, count as no members, and the group is
  // then created empty.
  List memberships;
  if (args[1].is_list()) {
    for (const Value& member : args[1].as_list()) {
      memberships.emplace_back(
          Map{{"type", "ObjectToGroup"}, {"groupType", "HostGroup"}, {"groupId", group_id}, {"objectId", member}});
    }
  }
  // All memberships go out in one call, which is left out when there are none.
  if (!memberships.empty()) run_host(backend, args, "objectToGroup_createObjects", List{Value(std::move(memberships))});
  return Value();
}

// ---- hosts ----

Value host_id_of_name(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  if (!given(args[0])) throw ValueError("Hostname required");
  // The domain comes from the backend, not from the caller: "pc1" with the domain "example.org"
  // gives "pc1.example.org".
  const Value domain = run_host(backend, args, "getDomain");
  return Value(kelm::types::forceString(args[0]) + "." + kelm::types::to_text(domain));
}

// The backend method takes a list of host ids, so a single id is wrapped in one. Without a given
// id, null is passed in place of the list.
Value power_on_host(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return run_host(backend, args, "hostControl_start", List{given(args[0]) ? Value(List{args[0]}) : Value()});
}

// Unlike the handlers built on read_host, an unknown host is no error here: it gives empty text,
// just as a host without an address does. Only the one attribute needed is requested.
Value ip_address(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::vector<Map> hosts = call_maps(backend, args, "host_getObjects", List{Value(List{"ipAddress"})},
                                           Map{{"id", kelm::types::forceHostId(args[0])}});
  return Value(hosts.empty() ? std::string() : text_or_empty(hosts.front(), "ipAddress"));
}

// Returns the id composed here from name and domain, not the result of the creation call. A
// failing creation throws before the id is returned.
Value create_client(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::string id = new_host_id(args[0], args[1]);
  run_host(backend, args, "host_createKelmClient", {},
           Map{{"id", id}, {"description", args[2]}, {"notes", args[3]}, {"ipAddress", none_if_empty(args[4])},
               {"hardwareAddress", none_if_empty(args[5])}});
  return Value(id);
}

// The legacy signature has no hardware or IP address for a depot, so both are passed as explicit
// nulls. As with create_client, the id composed here is the result.
Value create_depot(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::string id = new_host_id(args[0], args[1]);
  run_host(backend, args, "host_createKelmDepotserver", {},
           Map{{"id", id}, {"depotLocalUrl", args[2]}, {"depotRemoteUrl", args[3]}, {"repositoryLocalUrl", args[4]},
               {"repositoryRemoteUrl", args[5]}, {"networkAddress", args[6]}, {"description", args[7]},
               {"notes", args[8]}, {"hardwareAddress", Value()}, {"ipAddress", Value()}, {"maxBandwidth", args[9]}});
  return Value(id);
}

Value set_description(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  update_host(backend, args, args[0], "description", args[1]);
  return Value();
}

Value set_notes(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  update_host(backend, args, args[0], "notes", args[1]);
  return Value();
}

Value host_hash(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  Map host = read_host(backend, args, kelm::types::forceHostId(args[0]));
  // The type decides about the timestamps further down, so it has to be read before the field is
  // removed.
  const bool client = text_or_empty(host, "type") == "KelmClient";
  host.erase("type");
  if (Value* id = host.find("id"); id != nullptr) {
    // Renames "id" to "hostId". The value is moved out first, because erasing the entry ends the
    // life of what the pointer refers to.
    Value moved = std::move(*id);
    host.erase("id");
    host.insert_or_assign("hostId", std::move(moved));
  }
  // Only clients get their two times rewritten in the compact form; other host types keep these
  // fields as the backend gave them.
  if (client) {
    for (const char* name : {"created", "lastSeen"}) {
      if (Value* time = host.find(name); time != nullptr) *time = compact_timestamp(*time);
    }
  }
  hash_values_none_to_empty_string(host);
  return Value(std::move(host));
}

// The address is forced to its normal form before it is used as a filter. No match gives empty
// text instead of an error, and with several matches the first one wins.
Value client_id_by_mac(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::vector<Map> hosts =
      call_maps(backend, args, "host_getObjects", List{Value(List{"id"})},
                Map{{"type", "KelmClient"}, {"hardwareAddress", kelm::types::forceHardwareAddress(args[0])}});
  return Value(hosts.empty() ? std::string() : text_or_empty(hosts.front(), "id"));
}

Value server_ids(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return run_host(backend, args, "host_getIdents", List{"str"}, Map{{"type", "KelmConfigserver"}});
}

// Picks the first config server in the list, whichever client id the caller passes. An empty list
// is an error, which also keeps front() from being called on it.
Value server_id(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const Value ids = server_ids(backend, args);
  if (ids.as_list().empty()) throw BackendMissingDataError("No configserver found");
  return ids.as_list().front();
}

// Only depots flagged as master depots are listed.
Value depot_ids(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return run_host(backend, args, "host_getIdents", List{"str"}, Map{{"type", "KelmDepotserver"}, {"isMasterDepot", true}});
}

Value depot_hash(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::string id = kelm::types::forceHostId(args[0]);
  // Queries directly instead of through read_host so that the error names a depot rather than a
  // host.
  std::vector<Map> hosts = call_maps(backend, args, "host_getObjects", {}, Map{{"id", id}});
  if (hosts.empty()) throw BackendMissingDataError(fmt::format("Depot '{}' not found", id));
  Map depot = std::move(hosts.front());
  depot.erase("type");
  // A stored address takes precedence; name resolution is tried only when it is missing or empty.
  // A failed lookup is merely logged, and the depot is still returned.
  if (text_or_empty(depot, "ipAddress").empty()) {
    if (std::optional<std::string> address = kelm::system::resolve_ipv4(id)) {
      depot.insert_or_assign("ipAddress", std::move(*address));
    } else {
      legacy_logger().debug("Failed to resolve depot '{}'", id);
    }
  }
  // Looked up only after the resolving step, so that "ip" repeats a freshly resolved address as
  // well as a stored one.
  const Value* address = depot.find("ipAddress");
  // The conditional expression makes a copy before the insertion starts, so the pointer into the
  // map is no longer needed when the map changes.
  depot.insert_or_assign("ip", address == nullptr ? Value() : *address);
  // Comes last so that a null "ip" set just above is converted along with the other fields.
  hash_values_none_to_empty_string(depot);
  return Value(std::move(depot));
}

Value host_key(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  if (!given(args[0])) throw ValueError("No host id given");
  const std::string id = kelm::types::forceHostId(args[0]);
  const std::vector<Map> hosts = call_maps(backend, args, "host_getObjects", List{Value(List{"kelmHostKey"})}, Map{{"id", id}});
  if (hosts.empty()) throw BackendMissingDataError(fmt::format("Host '{}' not found", id));
  // A host object without the field gives null, whereas an unknown host has already thrown above.
  const Value* key = hosts.front().find("kelmHostKey");
  return key == nullptr ? Value() : *key;
}

Value set_host_key(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  // The host is read first, so an unknown host is reported before a malformed key.
  Map host = read_host(backend, args, kelm::types::forceHostId(args[0]));
  // The host's own setter names the rejected key, which the object's field forcing keeps out of its message.
  try {
    host.insert_or_assign("kelmHostKey", kelm::types::forceKelmHostKey(args[1]));
  } catch (const ValueError&) {
    throw ValueError(fmt::format("Bad KELM host key: {}", kelm::types::forceString(args[1])));
  }
  // Kept outside the try block, so a ValueError raised by the update itself is not reported as a
  // bad key.
  run_host(backend, args, "host_updateObject", List{Value(std::move(host))});
  return Value();
}

// The list has exactly one element, which is empty text when the host has no address. mac_address
// relies on this when it takes the front element without a check.
Value mac_addresses(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const Map host = read_host(backend, args, kelm::types::forceHostId(args[0]));
  return Value(List{text_or_empty(host, "hardwareAddress")});
}

// Shared by both setters. The host object holds a single address, so only the first list entry is
// stored and the rest are ignored; an empty list is refused rather than taken as a wish to clear
// the address.
void set_mac(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const Value& host_id, const Value& macs) {
  if (!macs.is_list() || macs.as_list().empty()) throw BackendMissingDataError("No hardware address given");
  update_host(backend, args, host_id, "hardwareAddress", macs.as_list().front());
}

Value set_mac_addresses(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  set_mac(backend, args, args[0], args[1]);
  return Value();
}

Value mac_address(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return mac_addresses(backend, args).as_list().front();
}

// Wraps the single address in a list so that it takes the same path as the list setter.
Value set_mac_address(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  set_mac(backend, args, args[0], Value(List{args[1]}));
  return Value();
}

// ---- software inventory ----

// Every software record of the client: the other ident attributes unset.
void delete_client_software(rpc::BackendProtocol& backend, const rpc::BoundArgs& args, const std::string& client_id) {
  run_host(backend, args, "auditSoftwareOnClient_delete", {},
           Map{{"name", Value()}, {"version", Value()}, {"subVersion", Value()}, {"language", Value()},
               {"architecture", Value()}, {"clientId", client_id}});
}

// Builds the identity by which client records and catalogue entries are matched. The separator
// after each field keeps different splits apart: name "ab" with version "c" and name "a" with
// version "bc" would otherwise both start with "abc". A missing field counts the same as an empty
// one.
std::string software_key(const Map& fields) {
  std::string key;
  for (const char* name : {"name", "version", "subVersion", "language", "architecture"}) {
    key += text_or_empty(fields, name);
    key += '\x1f';
  }
  return key;
}

// Keeps the value's own type, so a number stays a number, where text_or_empty would give text.
Value value_or_empty(const Map& fields, std::string_view name) {
  const Value* value = fields.find(name);
  return value == nullptr || value->is_null() ? Value("") : *value;
}

// "YYYY-MM-DD HH:MM:SS" texts order as the times they name.
void raise_scan_time(std::string& scan_time, const Map& record) {
  // A missing or non-text "lastseen" leaves the current maximum as it is.
  const Value* seen = record.find("lastseen");
  if (seen != nullptr && seen->is_string() && seen->as_string() > scan_time) scan_time = seen->as_string();
}

// Joins the client's records with the software catalogue in memory: the catalogue is fetched once
// and indexed by software_key, so two backend calls are enough however many records the client
// has.
Value software_information(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  std::map<std::string, Map> catalogue;
  for (Map& entry : call_maps(backend, args, "auditSoftware_getObjects")) {
    // The key is computed in its own statement because the entry is moved on the next line. For
    // duplicate keys try_emplace keeps the first entry.
    std::string key = software_key(entry);
    catalogue.try_emplace(std::move(key), std::move(entry));
  }
  std::string scan_time = kNoScan;
  Map info;
  for (const Map& record : call_maps(backend, args, "auditSoftwareOnClient_getObjects", {}, Map{{"clientId", args[0]}})) {
    // Runs before the checks below, so records left out of the result still count towards the scan
    // time.
    raise_scan_time(scan_time, record);
    const auto entry = catalogue.find(software_key(record));
    // A record without a catalogue entry has no Windows id or display data to show, so it is
    // logged and skipped instead of failing the whole call.
    if (entry == catalogue.end()) {
      legacy_logger().error("No auditSoftwares found with filter: {}",
                           kelm::types::json_encode(Value(Map{{"name", record.at("name")},
                                                              {"version", record.at("version")},
                                                              {"subVersion", record.at("subVersion")},
                                                              {"language", record.at("language")},
                                                              {"architecture", record.at("architecture")}})));
      continue;
    }
    const Map& software = entry->second;
    const std::string windows_id = text_or_empty(software, "windowsSoftwareId");
    // The result is keyed by the Windows id, so software without one cannot be listed. If two
    // records share an id, the later one replaces the earlier.
    if (windows_id.empty()) continue;
    info.insert_or_assign(windows_id, Map{{"uninstallString", value_or_empty(record, "uninstallString")},
                                          {"binaryName", value_or_empty(record, "binaryName")},
                                          {"usageFrequency", value_or_empty(record, "usageFrequency")},
                                          {"lastUsed", value_or_empty(record, "lastUsed")},
                                          {"licenseKey", value_or_empty(record, "licenseKey")},
                                          {"type", "AuditSoftwareOnClient"},
                                          {"softwareId", value_or_empty(software, "windowsSoftwareId")},
                                          {"displayName", value_or_empty(software, "windowsDisplayName")},
                                          {"displayVersion", value_or_empty(software, "windowsDisplayVersion")},
                                          {"installSize", value_or_empty(software, "installSize")}});
  }
  // Added after the loop, so this name holds the scan time even if a software id were spelled the
  // same.
  info.insert_or_assign("SCANPROPERTIES", Map{{"scantime", scan_time}});
  return Value(std::move(info));
}

// Lists the whole catalogue with the clients each entry is installed on. Every entry costs one
// further backend call, so 500 entries mean 501 calls.
Value software_catalogue(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  List list;
  for (const Map& software : call_maps(backend, args, "auditSoftware_getObjects")) {
    const Value* size = software.find("installSize");
    Value uninstall("");
    Value binary("");
    List installed_on;
    Map filter;
    // These five fields identify a software entry and are the same ones that software_key joins,
    // so the filter selects the client records of this entry.
    for (const char* name : {"name", "version", "subVersion", "language", "architecture"}) {
      filter.insert_or_assign(name, software.at(name));
    }
    for (const Map& record : call_maps(backend, args, "auditSoftwareOnClient_getObjects", {}, std::move(filter))) {
      // The last record with a non-empty text wins: the values "", "a", "", "b" leave "b", and
      // later empty ones do not wipe it.
      if (!text_or_empty(record, "uninstallString").empty()) uninstall = record.at("uninstallString");
      if (!text_or_empty(record, "binaryName").empty()) binary = record.at("binaryName");
      installed_on.push_back(record.at("clientId"));
    }
    // Counted before the map is built, because braced initialisers are evaluated left to right and
    // the list has been moved away by the time the count is stored.
    const auto count = static_cast<std::int64_t>(installed_on.size());
    list.emplace_back(Map{{"windowsSoftwareId", software.at("windowsSoftwareId")},
                          {"installSize", size == nullptr || size->is_null() ? Value(0) : *size},
                          {"isOperatingSystem", software.at("isOperatingSystem")},
                          {"displayName", software.at("windowsDisplayName")},
                          {"displayVersion", software.at("windowsDisplayVersion")},
                          {"uninstallString", std::move(uninstall)},
                          {"binaryName", std::move(binary)},
                          {"installedOn", Value(std::move(installed_on))},
                          {"installationCount", count}});
  }
  return Value(std::move(list));
}

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values other than EOF.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Replaces the client's whole software inventory. The host id and the shape of the argument are
// checked before the deletion, so a call rejected for either reason leaves the stored records
// alone.
Value set_software_information(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::string host_id = kelm::types::forceHostId(args[0]);
  if (!args[1].is_map()) throw ValueError("The software information must be a map");
  delete_client_software(backend, args, host_id);
  for (const auto& [windows_id, values] : args[1].as_map()) {
    // The getter adds this entry for the scan time; skipping it allows a map obtained from there
    // to be passed back in.
    if (windows_id == "SCANPROPERTIES") continue;
    // Defaults for everything the input may leave out. The architecture stays at this value, since
    // no input key is mapped to it.
    Map software{{"type", "AuditSoftware"}, {"name", ""}, {"version", ""}, {"subVersion", ""}, {"language", ""},
                 {"architecture", "x86"}, {"windowsSoftwareId", windows_id}, {"windowsDisplayName", ""},
                 {"windowsDisplayVersion", ""}, {"installSize", -1}};
    Map record{{"type", "AuditSoftwareOnClient"}, {"clientId", host_id}, {"uninstallString", ""},
               {"binaryName", ""}, {"usageFrequency", -1}, {"lastUsed", Value()}};
    // An entry whose value is not a map is still stored, with the defaults and its Windows id as
    // the name.
    if (values.is_map()) {
      for (const auto& [key, value] : values.as_map()) {
        // Input keys are matched regardless of case, so "DisplayName" and "displayname" both
        // count.
        const std::string name = lower(key);
        if (name == "displayname") {
          // One input value fills two attributes: a display name "Editor" becomes both the
          // identifying name and the Windows display name. The version is treated alike.
          software.insert_or_assign("name", value);
          software.insert_or_assign("windowsDisplayName", value);
        } else if (name == "displayversion") {
          software.insert_or_assign("version", value);
          software.insert_or_assign("windowsDisplayVersion", value);
        } else if (name == "installsize") {
          software.insert_or_assign("installSize", value);
        } else {
          // The field is stored under the spelling used in this list, not the caller's; keys that
          // match nothing are dropped.
          for (const char* attribute : {"clientId", "uninstallString", "binaryName", "usageFrequency", "lastUsed"}) {
            if (name == lower(attribute)) record.insert_or_assign(attribute, value);
          }
        }
      }
    }
    // The name is part of the identity, so an empty one falls back to the Windows id. The display
    // name is left empty in that case.
    if (text_or_empty(software, "name").empty()) software.insert_or_assign("name", windows_id);
    // Copies the identity only after the input and the fallback name are applied, so the record
    // and its catalogue entry carry the same key and software_information can join them again. It
    // also has to precede the move of software below.
    for (const char* name : {"name", "version", "subVersion", "language", "architecture"}) {
      record.insert_or_assign(name, software.at(name));
    }
    // The catalogue entry is written before the client record that refers to it.
    run_host(backend, args, "auditSoftware_createObjects", List{Value(List{Value(std::move(software))})});
    run_host(backend, args, "auditSoftwareOnClient_createObjects", List{Value(List{Value(std::move(record))})});
  }
  return Value();
}

Value delete_software_information(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  delete_client_software(backend, args, kelm::types::forceHostId(args[0]));
  return Value();
}

// ---- hardware inventory ----

Value hardware_config(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  return run_host(backend, args, "auditHardware_getConfig", List{args[0]});
}

// Groups the host's devices by hardware class, giving each class a list of field maps.
Value hardware_information(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  std::string scan_time = kNoScan;
  Map info;
  for (Map& device : call_maps(backend, args, "auditHardwareOnHost_getObjects", {},
                               Map{{"hostId", kelm::types::forceHostId(args[0])}, {"state", 1}})) {
    raise_scan_time(scan_time, device);
    // Read before the next line erases it, as is "lastseen" one line earlier. The erased fields
    // are bookkeeping that does not belong to the device description.
    const std::string hardware_class = text_or_empty(device, "hardwareClass");
    for (const char* name : {"hardwareClass", "hostId", "firstseen", "lastseen", "state"}) device.erase(name);
    // Indexing creates a null value for a class met for the first time, which is then turned into
    // a list before the device is appended.
    Value& devices = info[hardware_class];
    if (devices.is_null()) devices = Value(List{});
    devices.as_list().emplace_back(std::move(device));
  }
  // Wrapped in a list, unlike in the software result, so that each key of this map holds a list.
  info.insert_or_assign("SCANPROPERTIES", List{Map{{"scantime", scan_time}}});
  return Value(std::move(info));
}

Value set_hardware_information(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  const std::string host_id = kelm::types::forceHostId(args[0]);
  if (!args[1].is_map()) throw ValueError("The hardware information must be a map");
  // Existing devices are marked obsolete before the new ones are written; the other way round, the
  // call would also hit the devices just reported. With no usable devices in the input, this
  // remains the only change.
  run_host(backend, args, "auditHardwareOnHost_setObsolete", List{host_id});
  List devices;
  for (const auto& [hardware_class, list] : args[1].as_map()) {
    // Skips the scan time entry that the getter adds, and classes whose value is not a list.
    if (hardware_class == "SCANPROPERTIES" || !list.is_list()) continue;
    for (const Value& device : list.as_list()) {
      if (!device.is_map()) continue;
      // Works on a copy of the caller's map. The type, class and host id set below override fields
      // of the same name in the input, so a device belongs to the class it is listed under and to
      // the host of this call.
      Map fields = device.as_map();
      fields.insert_or_assign("type", "AuditHardwareOnHost");
      fields.insert_or_assign("hardwareClass", hardware_class);
      fields.insert_or_assign("hostId", host_id);
      devices.emplace_back(std::move(fields));
    }
  }
  if (!devices.empty()) run_host(backend, args, "auditHardwareOnHost_updateObjects", List{Value(std::move(devices))});
  return Value();
}

Value delete_hardware_information(rpc::BackendProtocol& backend, rpc::BoundArgs& args) {
  run_host(backend, args, "auditHardwareOnHost_delete", List{kelm::types::forceHostId(args[0]), List{}});
  return Value();
}

}  // namespace

// Handlers read their arguments by position, so the order of the params entries must match the
// indexes used above: maxBandwidth, the tenth parameter of createDepot, is read as args[9].
// Inserting or reordering a parameter means changing the handler too.
std::vector<LegacyMethod> legacy_host_methods() {
  // Default for optional parameters that should reach the handler as null; a parameter listed by
  // name alone has no default.
  const Value none;
  // Shortens the entries whose only parameter is a required hostId.
  const auto host = [](const char* name, const char* alternative, LegacyHandler handler) {
    return LegacyMethod{.name = name, .params = {{"hostId"}}, .alternative = alternative, .handler = handler};
  };
  return {
      {.name = "getGroupIds_list", .params = {}, .alternative = "group_getIdents", .handler = &group_ids},
      {.name = "getHostGroupTree_hash", .params = {}, .alternative = {}, .handler = &host_group_tree},
      {.name = "createGroup",
       .params = {{"groupId"}, {"members", none}, {"description", Value("")}, {"parentGroupId", Value("")}},
       .alternative = "group_create",
       .handler = &create_group},
      {.name = "getHostId", .params = {{"hostname"}}, .alternative = {}, .handler = &host_id_of_name},
      host("powerOnHost", "hostControl_start", &power_on_host),
      host("getIpAddress", "host_getObjects", &ip_address),
      {.name = "createClient",
       .params = {{"clientName"}, {"domain"}, {"description", none}, {"notes", none}, {"ipAddress", none},
                  {"hardwareAddress", none}},
       .alternative = "host_createKelmClient",
       .handler = &create_client},
      {.name = "setHostDescription",
       .params = {{"hostId"}, {"description"}},
       .alternative = "host_updateObject",
       .handler = &set_description},
      {.name = "setHostNotes", .params = {{"hostId"}, {"notes"}}, .alternative = "host_updateObject", .handler = &set_notes},
      host("getSoftwareInformation_hash", "auditSoftwareOnClient_getObjects", &software_information),
      {.name = "getSoftwareInformation_listOfHashes",
       .params = {},
       .alternative = "auditSoftwareOnClient_getObjects",
       .handler = &software_catalogue},
      {.name = "setSoftwareInformation",
       .params = {{"hostId"}, {"info"}},
       .alternative = "auditSoftwareOnClient_updateObjects",
       .handler = &set_software_information},
      host("deleteSoftwareInformation", "auditSoftwareOnClient_delete", &delete_software_information),
      {.name = "getKelmHWAuditConf",
       .params = {{"locale", none}},
       .alternative = "auditHardware_getConfig",
       .handler = &hardware_config},
      host("getHardwareInformation_hash", "auditHardwareOnHost_getObjects", &hardware_information),
      {.name = "setHardwareInformation",
       .params = {{"hostId"}, {"info"}},
       .alternative = "auditHardwareOnHost_updateObjects",
       .handler = &set_hardware_information},
      host("deleteHardwareInformation", "auditHardwareOnHost_delete", &delete_hardware_information),
      host("getHost_hash", "host_getObject", &host_hash),
      {.name = "getClientIdByMac", .params = {{"mac"}}, .alternative = "host_getIdents", .handler = &client_id_by_mac},
      {.name = "getServerIds_list", .params = {}, .alternative = "host_getIdents", .handler = &server_ids},
      {.name = "getServerId", .params = {{"clientId"}}, .alternative = "host_getIdents", .handler = &server_id},
      {.name = "createDepot",
       .params = {{"depotName"}, {"domain"}, {"depotLocalUrl"}, {"depotRemoteUrl"}, {"repositoryLocalUrl"},
                  {"repositoryRemoteUrl"}, {"network"}, {"description", none}, {"notes", none},
                  {"maxBandwidth", Value(0)}},
       .alternative = "host_createKelmDepotserver",
       .handler = &create_depot},
      {.name = "getDepotIds_list", .params = {}, .alternative = "host_getIdents", .handler = &depot_ids},
      {.name = "getDepot_hash", .params = {{"depotId"}}, .alternative = "host_getObjects", .handler = &depot_hash},
      host("getKelmHostKey", "host_getObject", &host_key),
      {.name = "setKelmHostKey",
       .params = {{"hostId"}, {"kelmHostKey"}},
       .alternative = "host_updateObject",
       .handler = &set_host_key},
      host("getMacAddresses_list", "host_getObject", &mac_addresses),
      {.name = "setMacAddresses",
       .params = {{"hostId"}, {"macs"}},
       .alternative = "host_updateObject",
       .handler = &set_mac_addresses},
      host("getMacAddress", "host_getObject", &mac_address),
      {.name = "setMacAddress",
       .params = {{"hostId"}, {"mac"}},
       .alternative = "host_updateObject",
       .handler = &set_mac_address},
  };
}

}  // namespace vozarerid::backend::legacy_methods
