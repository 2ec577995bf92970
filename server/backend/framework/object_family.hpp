#pragma once
// The object method family: the JSON-RPC methods of one management object type, generated from
// one `ObjectTypeDescriptor`. For a type with prefix <p> the generator registers
//   <p>_insertObject(<object>)      <p>_updateObject(<object>)
//   <p>_createObjects(<objects>)    <p>_updateObjects(<objects>)
//   <p>_getObjects(attributes, **filter)   <p>_getHashes(attributes, **filter) (deprecated alias)
//   <p>_getIdents(returnType, **filter)    <p>_deleteObjects(<objects>)
//   the typed creates, <p>_delete(<ident attributes>) and the internal <p>_bulkInsertObjects,
// each registered without the registry's own access check: a member fetches the caller's entries
// itself, getHashes and getIdents under the name of getObjects.
//
// What the generator does once for every type: converts the whole argument before anything is
// written; writes the rows of createObjects and updateObjects as multi-row statements (the
// entries and checks still judge every object before its row is sent); runs a multi-object write
// as one unit of work (one transaction, re-run whole on a
// deadlock or lost connection, mysql::MySQLConnection::run_unit_of_work); queues the change events
// on that transaction, so a rollback sends none; runs the change hooks once per call after the
// commit (their errors reach the caller); returns from deleteObjects at once for an empty argument,
// before any access check.
//
// Adding a type:
// 1. Its classes have their field table in common/objects (a ClassSpec). The descriptor never
//    repeats fields: typed creates take the constructor parameters of their class, `<p>_delete`
//    takes the ident attributes of the base class.
// 2. Write one function returning its descriptor in the file of its type group (the library of its
//    family under server/backend/objects/): prefix, parameter names, base class and table are
//    required; fill in only the strategies and hooks the type needs (aggregates or a custom read,
//    table locks and a custom write for value rows, a write of whole lists, a custom delete and
//    clean-ups, events and their data, change hooks, a result cache to clear, a pre-write check,
//    a multi-write filter, the flags).
// 3. Add a register function to that file that calls `register_object_family` (and registers the
//    type's further methods), export a `MethodGroup` value naming it, and add that value to the
//    composition root's list (server/main/method_groups.cpp).

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/types/value.hpp"
#include "server/backend/acl/ace.hpp"
#include "server/backend/framework/backend_protocol.hpp"
#include "server/backend/framework/method_group.hpp"
#include "server/backend/framework/method_spec.hpp"
#include "server/backend/mysql/session.hpp"

namespace vozarerid::backend::rpc {

struct ObjectTypeDescriptor;

enum class WriteOperation { insert_object, update_object, create_objects, update_objects };

// What a hook of a write or delete gets: the caller's entries of the member and the transaction.
struct FamilyCall {
  BackendProtocol& backend;
  const ObjectTypeDescriptor& type;
  const acl::AceList& ace;
  mysql::Session& session;
};

struct WriteCall : FamilyCall {
  WriteOperation operation;
  // insertObject and createObjects: true (absent attributes written as NULL, defaults filled).
  bool create = true;
  bool set_null = true;
};

// What a custom read gets.
struct ReadCall {
  BackendProtocol& backend;
  const ObjectTypeDescriptor& type;
  const acl::AceList& ace;
  const std::optional<std::vector<std::string>>& attributes;
  const Map& filter;
};

// A change-hook call, made once per write call; null: none.
using ChangeHookCall = std::function<void(ChangeHooks&, BackendProtocol&)>;

// A create of one class: `name(<constructor parameters of the class>)`.
struct TypedCreate {
  std::string name;
  std::string_view class_name;
  // Constructor parameters the create does not offer; they keep the class's defaults.
  std::vector<std::string_view> left_out = {};
};

struct ObjectTypeDescriptor {
  // ---- names ----
  std::string prefix;
  // Parameter names of the single-object and the multi-object members ("host", "hosts").
  std::string object_param;
  std::string objects_param;
  // Arguments must be of this class or derived from it; a map without `type` becomes one of it.
  std::string_view base_class;
  // The table read by getObjects and getIdents: a table name or a join text.
  std::string table;
  // The table written and deleted from; empty: `table`.
  std::string write_table = {};
  // The table read by getIdents (one row per object); empty: `table`.
  std::string idents_table = {};

  // ---- reads ----
  // Extra select expressions (values of value rows folded into lists), grouped by the ident.
  std::vector<std::pair<std::string, std::string>> aggregates = {};
  // Replaces the plain read of getObjects and getHashes.
  std::function<kelm::objects::ObjectList(const ReadCall&)> read_objects = nullptr;
  // Replace the maps of getHashes (default: the maps of the objects read) and the idents of
  // getIdents (default: the ident columns; with aggregates, the idents of the grouped objects).
  std::function<List(const ReadCall&)> read_hashes = nullptr;
  std::function<List(const ReadCall&, const std::string& return_type)> read_idents = nullptr;
  // Filter keys that select on another attribute of the read (a value-row list filtered on its
  // joined column): {filter key, attribute}.
  std::vector<std::pair<std::string, std::string>> filter_attributes = {};

  // ---- writes ----
  // Tables locked for the whole write (value rows kept consistent with their object's row).
  std::vector<std::pair<std::string, std::string>> table_locks = {};
  // Replaces the plain write of one object (one insert or update of its row).
  std::function<void(const WriteCall&, const kelm::objects::BaseObject&)> write_object = nullptr;
  // Replaces the writes of createObjects and updateObjects by one write of the whole list in the
  // call's transaction, for a family that reads what it needs for all objects at once. It judges
  // every object in order before it sends a row: the first object refused ends the list and its
  // failure is returned, and the objects before it are written and committed, as if each had been
  // written on its own. A failure while rows are sent is thrown and leaves nothing of the call.
  // An empty list opens no transaction.
  using ListWrite = std::function<std::exception_ptr(const WriteCall&, const kelm::objects::ObjectList&)>;
  ListWrite write_list = nullptr;
  // The check of a write: given all objects of the call before any is written, reads what it
  // needs for all of them at once (in the write's transaction) and returns the check of one
  // object, which runs for each object in order before it is written and throws to refuse it.
  // The check of an object sees the objects before it as written.
  using ObjectCheck = std::function<void(const kelm::objects::BaseObject&)>;
  std::function<ObjectCheck(const WriteCall&, const kelm::objects::ObjectList&)> check_writes = nullptr;
  // createObjects and updateObjects write only the objects for which this is true.
  std::function<bool(const kelm::objects::BaseObject&)> multi_write_filter = nullptr;
  // Logged as a warning with the number of objects the filter dropped, when it dropped any.
  std::string multi_write_dropped_warning = {};
  // createObjects and updateObjects write all objects in one transaction; false: one each.
  bool common_session = true;

  // ---- deletes ----
  // Replaces the plain delete of deleteObjects: deletes the rows of the given maps in the call's
  // transaction and returns the idents (maps) it covered.
  std::function<List(const FamilyCall&, const List& objects)> delete_rows = nullptr;
  // Clean-ups run after the delete in its transaction: both are committed, or neither.
  std::vector<void (*)(mysql::Session&)> after_delete = {};
  // Parameters of `<prefix>_delete`; empty: the ident attributes of the base class.
  std::vector<std::string> delete_params = {};
  // `<prefix>_delete` with a parameter without value (null, empty list): true sets no condition on
  // it; false deletes nothing.
  bool delete_unset_matches_all = false;
  // Of those: parameters that may be left out, and parameters that match every row when given no
  // value (none or an empty list). Any other parameter without value selects no row.
  std::vector<std::string> delete_optional_params = {};
  std::vector<std::string> delete_open_params = {};

  // ---- events and change hooks ----
  // Sends "<prefix>_created", "<prefix>_updated" and "<prefix>_deleted" per object.
  bool events = false;
  // The data of created and updated events; default: the ident map.
  std::function<Map(const kelm::objects::BaseObject&)> event_data = nullptr;
  // Replaces `event_data` where the data depend on the write operation.
  std::function<Map(WriteOperation, const kelm::objects::BaseObject&)> write_event_data = nullptr;
  // The data of a deleted event from the deleted ident map; default: the ident map.
  std::function<Map(const Map& ident)> deleted_event_data = nullptr;
  // The hook call of a write, given the written objects in order (as the caller gave them).
  std::function<ChangeHookCall(WriteOperation, const kelm::objects::ObjectList&)> write_hooks = nullptr;
  // The hook call of a delete, given the deleted idents.
  std::function<ChangeHookCall(const List& idents)> delete_hooks = nullptr;

  // ---- registration ----
  // The RPC result cache that every write member clears.
  std::optional<std::string> clear_cache = std::nullopt;
  bool get_hashes = true;
  bool bulk_insert = true;
  std::vector<TypedCreate> creates = {};
  // Registration access checks by member ending ("getObjects"), replacing "none".
  std::vector<std::pair<std::string, AclCheck>> acl_checks = {};

  const std::string& written_table() const { return write_table.empty() ? table : write_table; }
  // "<prefix>_<member>"
  std::string method(std::string_view member) const;
};

// What `<prefix>_getObjects(attributes, **filter)` answers under the caller's entries `ace` of
// that method, read without a call through the registry: for methods that read the objects of
// other families in bulk on their caller's behalf.
kelm::objects::ObjectList read_family_objects(BackendProtocol& backend, const ObjectTypeDescriptor& type,
                                              const acl::AceList& ace,
                                              const std::optional<std::vector<std::string>>& attributes,
                                              const Map& filter);

// Registers the family of `descriptor`; the handlers keep `backend`, which must outlive the
// registry.
void register_object_family(BackendProtocol& backend, MethodRegistry& registry, ObjectTypeDescriptor descriptor);

}  // namespace vozarerid::backend::rpc
