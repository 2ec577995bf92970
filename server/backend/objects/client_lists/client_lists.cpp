/*
 * Answers older, flat list and group calls by turning each into calls of other registered methods,
 * found by name in the backend's registry and run under the context of the current call. Reads
 * pass through call_value, call_list or object_maps, which hand back plain values or field maps;
 * writes send changed maps back and create records for those that had none. The group handlers
 * first resolve a group to its members, and the action requests then split these by depot, because
 * the product must be present there. Handlers read their arguments by position, so the parameter
 * lists at the end of the file fix what args[0], args[1] and so on mean.
 */
#include "server/backend/objects/client_lists/client_lists.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/exceptions/errors.hpp"
#include "common/objects/object_class.hpp"
#include "common/objects/object_registry.hpp"
#include "common/types/force.hpp"

namespace vozarerid::backend::client_lists {

namespace {

using kelm::exceptions::BackendMissingDataError;
using kelm::exceptions::ValueError;
using kelm::objects::ObjectValue;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using rpc::BoundArgs;

constexpr std::string_view kImageRestoreProduct = "kelm-local-image-restore";
constexpr std::string_view kImageFilesProperty = "imagefiles_list";

// Hands on the context of the outer call, so the called method sees the same caller. This matters
// because the handlers here are registered without a check of their own.
Value call_value(rpc::BackendProtocol& backend, const BoundArgs& args, std::string_view method, List params = {},
                 Map keywords = {}) {
  return kelm::objects::to_value(backend.registry().call(args.context(), method, std::move(params), std::move(keywords)));
}

// The list a method answers, for the caller to own.
List call_list(rpc::BackendProtocol& backend, const BoundArgs& args, std::string_view method, List params = {},
               Map keywords = {}) {
  // The value is a named local so that its list can be moved out instead of copied. As the list is
  // returned by value, a range-for over the call keeps it alive for the whole loop.
  Value value = call_value(backend, args, method, std::move(params), std::move(keywords));
  return std::move(value.as_list());
}

// The field maps of the objects a getter returns.
std::vector<Map> object_maps(rpc::BackendProtocol& backend, const BoundArgs& args, std::string_view method,
                             List params = {}, Map keywords = {}) {
  // The list is kept in a local because the answer that objects() is called on is a temporary,
  // gone at the end of this statement. Working on objects rather than a flat value gives each
  // caller maps it may change and send back to an update method.
  const kelm::objects::ObjectList objects =
      backend.registry().call(args.context(), method, std::move(params), std::move(keywords)).objects();
  std::vector<Map> maps;
  maps.reserve(objects.size());
  for (const auto& object : objects) maps.push_back(object->to_hash());
  return maps;
}

// Serves filters as well as answers. The code that passes the result as a filter makes sure first
// that there is at least one text, by returning, throwing or building only groups with an entry.
Value text_list(const std::vector<std::string>& texts) {
  List list;
  list.reserve(texts.size());
  for (const std::string& text : texts) list.emplace_back(text);
  return Value(std::move(list));
}

// A missing field, a null and a value that is not a string all read as "", so a caller cannot tell
// them from a field that is really empty.
std::string text_field(const Map& map, std::string_view name) {
  const Value* value = map.find(name);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// Each text once, in the order of first appearance.
class UniqueTexts {
 public:
  void add(std::string text) {
    // The set takes a copy and reports whether the text was new; only then is the original moved
    // into the vector. The move has to stay after the insert, which still needs the text.
    if (seen_.insert(text).second) texts_.push_back(std::move(text));
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> texts_;
};

// "YYYY-MM-DD HH:MM:SS" as its fourteen digits, another text unchanged, null as "".
Value compact_time(const Value& value) {
  if (value.is_null()) return Value("");
  if (!value.is_string()) return value;
  const std::string& text = value.as_string();
  // In the pattern "d" stands for a digit and the other characters for themselves. "2024-01-02
  // 03:04:05" becomes "20240102030405", while "2024-01-02" fails the length test and comes back as
  // it is. Only the shape is checked, not whether month or hour are in range.
  constexpr std::string_view kForm = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kForm.size()) return value;
  std::string digits;
  digits.reserve(14);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast is needed because std::isdigit is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kForm[i] == 'd') {
      if (!digit) return value;
      digits.push_back(text[i]);
    } else if (text[i] != kForm[i]) {
      return value;
    }
  }
  return Value(std::move(digits));
}

// ---- client lists ----

// The host fields the client list shows: those of a client but its type, which the read filters
// on. Asked for by name, the read leaves out the columns only depots fill.
const Value& client_list_attributes() {
  // A function-local static is built on the first call, once even with several threads, and then
  // shared by later calls. It reflects the fields the type had at that moment.
  static const Value attributes = [] {
    List names;
    for (const auto& field : kelm::objects::get_object_type("KelmClient").fields()) {
      if (field.name != "type") names.emplace_back(std::string(field.name));
    }
    return Value(std::move(names));
  }();
  return attributes;
}

// Joins two reads in memory: the assignment becomes a lookup from client to depot, then each host
// is rebuilt as a flat map. There "hostId" replaces "id", "type" is dropped, "depotId" is added
// and nulls turn into "". A host with id "c1", created "2024-01-02 03:04:05" and null notes
// becomes hostId "c1", created "20240102030405", notes "" and its depot.
Value get_clients(rpc::BackendProtocol& backend, BoundArgs& args) {
  std::unordered_map<std::string, std::string> depot_of;
  for (const Value& entry : call_list(backend, args, "configState_getClientToDepotserver")) {
    const Map& map = entry.as_map();
    // emplace keeps the first depot if a client should be named twice.
    depot_of.emplace(text_field(map, "clientId"), text_field(map, "depotId"));
  }
  Value hosts = call_value(backend, args, "host_getHashes", {client_list_attributes()}, Map{{"type", "KelmClient"}});
  List clients;
  clients.reserve(hosts.as_list().size());
  for (Value& host : hosts.as_list()) {
    Map& fields = host.as_map();
    Map client;
    // "id" goes out while "hostId" and "depotId" come in, so the new map has at most one field
    // more than the host.
    client.reserve(fields.size() + 1);
    const std::string id = text_field(fields, "id");
    for (auto& [key, value] : fields.entries()) {
      if (key == "id" || key == "type") continue;
      if (key == "created" || key == "lastSeen") {
        client.insert_or_assign(key, compact_time(value));
      } else {
        // Values are moved out of the hosts, which this function owns and does not read again. The
        // loop therefore runs over non-const references.
        client.insert_or_assign(key, value.is_null() ? Value("") : std::move(value));
      }
    }
    client.insert_or_assign("hostId", id);
    const auto depot = depot_of.find(id);
    // A client that the assignment does not name stays in the list, with "" as its depot.
    client.insert_or_assign("depotId", depot == depot_of.end() ? std::string() : depot->second);
    clients.emplace_back(std::move(client));
  }
  return Value(std::move(clients));
}

Value get_client_ids(rpc::BackendProtocol& backend, BoundArgs& args) {
  return call_value(backend, args, "host_getIdents", {}, Map{{"type", "KelmClient"}});
}

Value clients_on_depot(rpc::BackendProtocol& backend, BoundArgs& args) {
  // A single id is accepted as well as a list, and case is evened out: "D1.test.local" finds the
  // clients of "d1.test.local".
  const std::vector<std::string> depot_ids = kelm::types::forceHostIdList(args[0]);
  if (depot_ids.empty()) throw ValueError("No depotIds given");
  List clients;
  for (const Value& entry : call_list(backend, args, "configState_getClientToDepotserver", {},
                                       Map{{"depotIds", text_list(depot_ids)}})) {
    clients.emplace_back(entry.as_map().at("clientId"));
  }
  return Value(std::move(clients));
}

// A client has a record for each of its products, so a filter on several products or requests can
// return it more than once. Collecting the ids in UniqueTexts names it once in the answer.
Value clients_of_records(const Value& records) {
  UniqueTexts clients;
  for (const Value& record : records.as_list()) clients.add(text_field(record.as_map(), "clientId"));
  return text_list(clients.texts());
}

Value clients_with_products(rpc::BackendProtocol& backend, BoundArgs& args) {
  const std::vector<std::string> product_ids = kelm::types::forceProductIdList(args[0]);
  if (product_ids.empty()) throw ValueError("Missing product ids");
  Map filter{{"productId", text_list(product_ids)}};
  // The parameter defaults to null, and the filter then leaves the status out. Records of every
  // status count in that case, so a client whose record says "not_installed" is listed too.
  if (!args[1].is_null()) filter.insert_or_assign("installationStatus", kelm::types::forceInstallationStatus(args[1]));
  return clients_of_records(
      call_value(backend, args, "productOnClient_getObjects", {Value(List{"clientId"})}, std::move(filter)));
}

Value clients_with_action_request(rpc::BackendProtocol& backend, BoundArgs& args) {
  std::vector<std::string> requests;
  for (const auto& request : kelm::types::forceActionRequestList(args[0])) {
    // Entries without a value and empty texts are dropped here, so a list of "undefined" and ""
    // ends up empty and is refused below like an empty list.
    if (request && !request->empty()) requests.push_back(*request);
  }
  if (requests.empty()) throw ValueError("Missing action requests");
  return clients_of_records(call_value(backend, args, "productOnClient_getObjects", {Value(List{"clientId"})},
                                       Map{{"actionRequest", text_list(requests)}}));
}

// ---- group actions ----

std::vector<std::string> group_members(rpc::BackendProtocol& backend, const BoundArgs& args, std::string_view type,
                                       const Value& group_id) {
  // The type is part of the filter because a host group and a product group may share an id. An
  // unknown group gives the same empty result as a group without members, and the callers treat
  // both alike.
  std::vector<std::string> members;
  for (const Value& record : call_list(backend, args, "objectToGroup_getObjects", {Value(List{"objectId"})},
                                        Map{{"groupType", type}, {"groupId", group_id}})) {
    members.push_back(text_field(record.as_map(), "objectId"));
  }
  return members;
}

// Depot id to its clients among `clients`, depots in the order the assignment names them.
std::vector<std::pair<std::string, std::vector<std::string>>> clients_on_depots(
    rpc::BackendProtocol& backend, const BoundArgs& args, const std::vector<std::string>& clients) {
  std::vector<std::pair<std::string, std::vector<std::string>>> depots;
  // Without this return an empty client list would be sent on as a filter.
  if (clients.empty()) return depots;
  for (const Value& entry : call_list(backend, args, "configState_getClientToDepotserver", {},
                                       Map{{"clientIds", text_list(clients)}})) {
    const std::string depot = text_field(entry.as_map(), "depotId");
    // A vector searched in order keeps the depots in the sequence of their first entry, which a
    // hash map would lose. Entries c1 on d1, c2 on d2 and c4 on d1 give d1 with c1 and c4, then d2
    // with c2. A depot is added only together with a client, so none has an empty list.
    auto it = std::find_if(depots.begin(), depots.end(), [&](const auto& pair) { return pair.first == depot; });
    // insert returns an iterator to the new element, which replaces the old one that growth of the
    // vector may have invalidated.
    if (it == depots.end()) it = depots.insert(depots.end(), {depot, {}});
    it->second.push_back(text_field(entry.as_map(), "clientId"));
  }
  return depots;
}

// The filter names no version, so the product counts as present whichever version the depot has.
bool product_on_depot(rpc::BackendProtocol& backend, const BoundArgs& args, const std::string& product_id,
                      const std::string& depot_id) {
  return !call_value(backend, args, "productOnDepot_getIdents", {},
                     Map{{"productId", product_id}, {"depotId", depot_id}})
              .as_list()
              .empty();
}

// Sets the request on the clients' records of the product; clients without one get a record.
void update_action_requests(rpc::BackendProtocol& backend, const BoundArgs& args,
                            const std::vector<std::string>& clients, const std::string& product_id,
                            const Value& action_request) {
  // Whole records are read, without a choice of attributes, because they go back to the update: a
  // record that is "installed" and "successful" keeps both and changes only its request.
  std::vector<Map> records = object_maps(backend, args, "productOnClient_getObjects", {},
                                         Map{{"productId", product_id}, {"clientId", text_list(clients)}});
  std::unordered_set<std::string> with_record;
  List updates;
  for (Map& record : records) {
    // The client id has to be taken before the record is moved into the updates.
    with_record.insert(text_field(record, "clientId"));
    record.insert_or_assign("actionRequest", action_request);
    updates.emplace_back(std::move(record));
  }
  if (!updates.empty()) call_value(backend, args, "productOnClient_updateObjects", {Value(std::move(updates))});
  // Filled at most once, and only when a client lacks a record. The optional tells a type not yet
  // looked up from one that came back empty.
  std::optional<std::string> product_type;
  for (const std::string& client : clients) {
    if (with_record.contains(client)) continue;
    if (!product_type) {
      const std::vector<Map> products = object_maps(backend, args, "product_getObjects", {Value(List{"id"})},
                                                    Map{{"id", product_id}});
      if (products.empty()) throw BackendMissingDataError(fmt::format("Product '{}' not found", product_id));
      // Several versions of a product can match the id; the type is taken from the first one.
      product_type = text_field(products.front(), "type");
    }
    call_value(backend, args, "productOnClient_create", {},
               Map{{"productId", product_id},
                   {"productType", *product_type},
                   {"clientId", client},
                   {"actionRequest", action_request}});
  }
}

// The presence of the product is tested depot by depot inside the loop, so clients of earlier
// depots already have the new request when a later depot lacks the product. If the group has no
// members the loop does not run, and the product is not looked up at all.
Value action_request_for_host_group(rpc::BackendProtocol& backend, BoundArgs& args) {
  const std::string product_id = kelm::types::forceProductId(args[1]);
  const auto depots = clients_on_depots(backend, args, group_members(backend, args, "HostGroup", args[0]));
  for (const auto& [depot, clients] : depots) {
    if (!product_on_depot(backend, args, product_id, depot)) {
      throw BackendMissingDataError(fmt::format("Product '{}' not found on depot server '{}'", product_id, depot));
    }
    update_action_requests(backend, args, clients, product_id, args[2]);
  }
  return Value();
}

// The clients are split by depot once and reused for each product. Products form the outer loop:
// with p and q on depots d1 and d2 the order is p on d1, p on d2, q on d1, q on d2. If q is
// missing on d2, the first three steps have already been written.
Value action_request_for_product_group(rpc::BackendProtocol& backend, BoundArgs& args) {
  const auto depots = clients_on_depots(backend, args, group_members(backend, args, "HostGroup", args[0]));
  if (depots.empty()) return Value();
  for (const std::string& product_id : group_members(backend, args, "ProductGroup", args[1])) {
    for (const auto& [depot, clients] : depots) {
      if (!product_on_depot(backend, args, product_id, depot)) {
        throw BackendMissingDataError(fmt::format("Product '{}' not found on depot server {}", product_id, depot));
      }
      update_action_requests(backend, args, clients, product_id, args[2]);
    }
  }
  return Value();
}

// Follows the same scheme as update_action_requests: existing states are changed and sent in one
// update, then members without a state get one each. The group is the last argument here, not the
// first.
Value property_for_host_group(rpc::BackendProtocol& backend, BoundArgs& args) {
  const std::vector<std::string> members = group_members(backend, args, "HostGroup", args[3]);
  if (members.empty()) return Value();
  // A single value becomes a list of one, so "de" is stored as ["de"].
  const Value values(kelm::types::forceList(args[2]));
  std::vector<Map> states = object_maps(
      backend, args, "productPropertyState_getObjects", {},
      Map{{"productId", args[0]}, {"propertyId", args[1]}, {"objectId", text_list(members)}});
  std::unordered_set<std::string> with_state;
  List updates;
  for (Map& state : states) {
    with_state.insert(text_field(state, "objectId"));
    state.insert_or_assign("values", values);
    updates.emplace_back(std::move(state));
  }
  if (!updates.empty()) call_value(backend, args, "productPropertyState_updateObjects", {Value(std::move(updates))});
  for (const std::string& member : members) {
    if (with_state.contains(member)) continue;
    call_value(backend, args, "productPropertyState_create", {args[0], args[1], Value(member), values});
  }
  return Value();
}

// Finds the names that all members share. It records for each name which members hold it, then
// keeps the names whose holders are the whole group, in the order in which they first appeared.
Value image_files_for_host_group(rpc::BackendProtocol& backend, BoundArgs& args) {
  const std::vector<std::string> members = group_members(backend, args, "HostGroup", args[0]);
  if (members.empty()) return Value(List{});
  const std::unordered_set<std::string> all(members.begin(), members.end());
  std::vector<std::string> names;
  std::unordered_map<std::string, std::unordered_set<std::string>> holders;
  for (const Value& state :
       call_list(backend, args, "productPropertyState_getObjects", {Value(List{"objectId", "values"})},
                  Map{{"productId", kImageRestoreProduct},
                      {"propertyId", kImageFilesProperty},
                      {"objectId", text_list(members)}})) {
    const Map& fields = state.as_map();
    const std::string object_id = text_field(fields, "objectId");
    const Value* values = fields.find("values");
    // A state without a list contributes no name. Its member is then missing from each set of
    // holders, so the answer comes out empty.
    if (values == nullptr || !values->is_list()) continue;
    for (const Value& value : values->as_list()) {
      const std::string text = kelm::types::to_text(value);
      // One value may hold several names joined by commas. In "w10.img,w11.img" the first comma is
      // at 7, giving "w10.img"; the search goes on at 8, finds no further comma and takes the
      // rest, "w11.img". Spaces are kept, and an empty value yields one empty name.
      std::size_t begin = 0;
      while (true) {
        const std::size_t end = text.find(',', begin);
        std::string name = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // try_emplace creates an empty set only for a new name and otherwise finds the existing
        // one, so names gets each text once while the member is added in both cases.
        auto [it, added] = holders.try_emplace(name);
        if (added) names.push_back(name);
        it->second.insert(object_id);
        if (end == std::string::npos) break;
        begin = end + 1;
      }
    }
  }
  List common;
  for (const std::string& name : names) {
    // Set equality ignores order. With members c1 and c2, a name held only by c1 is left out; in a
    // group of c1 alone the same name is kept.
    if (holders.at(name) == all) common.emplace_back(name);
  }
  return Value(std::move(common));
}

// No type is given in the filter, so a host group or a product group with the id counts.
Value groupname_exists(rpc::BackendProtocol& backend, BoundArgs& args) {
  return Value(!call_value(backend, args, "group_getIdents", {}, Map{{"id", args[0]}}).as_list().empty());
}

// Renames a group and keeps its kind; of two groups with the old id (a host and a product group),
// the host group is renamed and the other left as it is.
Value group_rename(rpc::BackendProtocol& backend, BoundArgs& args) {
  const std::string old_id = kelm::types::forceGroupId(args[0]);
  const std::string new_id = kelm::types::forceGroupId(args[1]);
  // The new id must be free among groups of both kinds, and this is tested before the old group is
  // looked up. Renaming a group to its own id is refused here as well.
  if (!call_value(backend, args, "group_getIdents", {}, Map{{"id", new_id}}).as_list().empty()) {
    throw ValueError(fmt::format("Group '{}' already exists", new_id));
  }
  std::vector<Map> groups = object_maps(backend, args, "group_getObjects", {}, Map{{"id", old_id}});
  if (groups.empty()) throw BackendMissingDataError(fmt::format("Old group '{}' does not exist", old_id));
  auto host_group = std::find_if(groups.begin(), groups.end(),
                                 [](const Map& group) { return text_field(group, "type") == "HostGroup"; });
  const Map old_group = host_group != groups.end() ? *host_group : groups.front();
  const std::string kind = text_field(old_group, "type");

  Map renamed = old_group;
  renamed.insert_or_assign("id", new_id);
  // The new group is inserted first and the old one deleted last, so subgroups and memberships
  // have a group to point to at each step between. The copy carries over the other fields, such as
  // description and parent.
  call_value(backend, args, "group_insertObject", {Value(renamed)});

  List children;
  // Filtering by kind as well keeps subgroups of a same-named group of the other kind under their
  // own parent.
  for (Map& child : object_maps(backend, args, "group_getObjects", {}, Map{{"type", kind}, {"parentGroupId", old_id}})) {
    child.insert_or_assign("parentGroupId", new_id);
    children.emplace_back(std::move(child));
  }
  for (Value& child : children) call_value(backend, args, "group_updateObject", {std::move(child)});

  for (const Map& membership :
       object_maps(backend, args, "objectToGroup_getObjects", {}, Map{{"groupType", kind}, {"groupId", old_id}})) {
    const Value& object_id = membership.at("objectId");
    // Creating comes before deleting, so the member belongs to at least one of the two groups
    // throughout.
    call_value(backend, args, "objectToGroup_create", {Value(kind), Value(new_id), object_id});
    call_value(backend, args, "objectToGroup_delete", {Value(kind), Value(old_id), object_id});
  }
  // The group is named by type and id together, which spares a group of the other kind with the
  // same id.
  call_value(backend, args, "group_deleteObjects", {Value(List{Value(Map{{"type", kind}, {"id", old_id}})})});
  return Value();
}

using Handler = Value (*)(rpc::BackendProtocol& backend, BoundArgs& args);

// Wraps a handler into a method marked as deprecated; without an alternative no replacement is
// named. The stored handler refers to the backend by reference, so the backend has to live as long
// as the registry may call it.
void add(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry, std::string name,
         std::vector<rpc::Param> params, std::optional<std::string> alternative, Handler handler) {
  rpc::MethodSpec spec{.name = std::move(name), .params = std::move(params)};
  spec.check_acl = false;
  spec.handler = [&backend, handler](BoundArgs& args) { return ObjectValue(handler(backend, args)); };
  registry.add(rpc::deprecated(std::move(spec), std::move(alternative)));
}

}  // namespace

// The order of the parameters is the order in which the handlers index args, so both must change
// together. "installationStatus" is the only parameter here with a default, null.
void register_client_list_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  add(backend, registry, "getClients", {}, "host_getObjects", &get_clients);
  add(backend, registry, "getClientIDs", {}, "host_getIdents", &get_client_ids);
  add(backend, registry, "getClientsOnDepot", {{"depotIds"}}, "configState_getClientToDepotserver", &clients_on_depot);
  add(backend, registry, "getClientsWithProducts", {{"productIds"}, {"installationStatus", Value()}}, std::nullopt,
      &clients_with_products);
  add(backend, registry, "getClientsWithActionRequest", {{"actionRequests"}}, std::nullopt,
      &clients_with_action_request);
}

void register_group_action_methods(rpc::BackendProtocol& backend, rpc::MethodRegistry& registry) {
  add(backend, registry, "setProductActionRequestForHostGroup", {{"hostGroupId"}, {"productId"}, {"actionRequest"}},
      std::nullopt, &action_request_for_host_group);
  add(backend, registry, "setProductActionRequestForProductGroup",
      {{"hostGroupId"}, {"productGroupId"}, {"actionRequest"}}, std::nullopt, &action_request_for_product_group);
  add(backend, registry, "setProductPropertyForHostGroup",
      {{"productId"}, {"propertyId"}, {"propertyValue"}, {"groupId"}}, std::nullopt, &property_for_host_group);
  add(backend, registry, "getPossibleImagefileValuesForHostGroup", {{"groupId"}}, std::nullopt,
      &image_files_for_host_group);
  add(backend, registry, "groupname_exists", {{"groupId"}}, std::nullopt, &groupname_exists);
  add(backend, registry, "group_rename", {{"oldGroupId"}, {"newGroupId"}}, std::nullopt, &group_rename);
}

// constinit guarantees initialisation at compile time, so code in other translation units can use
// the groups during its own static initialisation.
constinit const rpc::MethodGroup kEasyGroup{.name = "RPCExtEasyMixin", .register_methods = &register_client_list_methods};
constinit const rpc::MethodGroup kGroupActionsGroup{.name = "RPCExtGroupActionsMixin",
                                                    .register_methods = &register_group_action_methods};

}  // namespace vozarerid::backend::client_lists
