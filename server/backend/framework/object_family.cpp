/*
 * Builds the methods of one object type from its descriptor and registers them: single and list
 * writes, reads, deletes, typed creates and, on request, a bulk insert. The handlers share one
 * immutable descriptor and refer to the backend, which must outlive them. A write or delete
 * fetches the caller's access entries, turns the argument into objects, changes the rows in a unit
 * of work that also queues the events, and calls the change hooks last. Reads use the descriptor's
 * own functions where set and the general queries otherwise. The delete by parameters and the
 * typed creates do no database work themselves but call the list methods through the registry.
 */
#include "server/backend/framework/object_family.hpp"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/objects/force_object.hpp"
#include "common/objects/object_registry.hpp"
#include "common/objects/transport.hpp"
#include "common/types/force.hpp"
#include "server/backend/framework/registry.hpp"
#include "server/backend/mysql/connection.hpp"
#include "server/backend/mysql/errors.hpp"
#include "server/backend/mysql/queries.hpp"

namespace vozarerid::backend::rpc {

namespace {

using kelm::objects::BaseObject;
using kelm::objects::ObjectClass;
using kelm::objects::ObjectList;
using Descriptor = std::shared_ptr<const ObjectTypeDescriptor>;

const ObjectClass& base_class_of(const ObjectTypeDescriptor& type) {
  return kelm::objects::get_object_type(type.base_class);
}

// The first entry for the member wins. Without one the result is false: the wrapper checks
// nothing, and the handler is left to fetch its own access entries with get_ace.
AclCheck acl_check_of(const ObjectTypeDescriptor& type, std::string_view member) {
  for (const auto& [ending, check] : type.acl_checks) {
    if (ending == member) return check;
  }
  return false;
}

// Runs a change-hook call after the write: at once when the call owned its transaction (so that
// a hook's error reaches the caller), after the commit of the caller's open transaction otherwise.
void run_hook_call(BackendProtocol& backend, const ChangeHookCall& hook) {
  // An empty hook means the type has nothing to call for this change.
  if (!hook || !backend.events_enabled()) return;
  if (backend.mysql().has_open_session()) {
    // The hook is captured by copy because the callback runs after this function has returned.
    // Whether events are enabled is asked again, as that may have changed by the time of the
    // commit.
    backend.mysql().after_commit([&backend, hook] {
      if (backend.events_enabled()) hook(backend.change_hooks(), backend);
    });
    return;
  }
  hook(backend.change_hooks(), backend);
}

void queue_write_events(const WriteCall& call, const ObjectList& objects, std::string_view event) {
  const ObjectTypeDescriptor& type = call.type;
  if (!type.events || !call.backend.events_enabled()) return;
  for (const auto& object : objects) {
    // The most specific source wins: data made for this operation, then the type's general event
    // data, then the object's ident as a map.
    Map data = type.write_event_data ? type.write_event_data(call.operation, *object)
               : type.event_data        ? type.event_data(*object)
                                        : object->getIdent("dict").as_map();
    // The session is passed along so that the event belongs to the same unit of work as the rows.
    call.backend.send_messagebus_event(event, std::move(data), &call.session);
  }
}

// Writes the objects in `call.session`, under the type's table locks when it has any. A lock
// commits when released, so the events are queued before.
//
// Inserts of several plain rows go out as multi-row statements. Each object is still checked and
// built in order before its row is sent; when one is refused, the rows before it are sent first,
// so that a database error of an earlier row wins, as it would row by row.
void write_objects(const WriteCall& call, const ObjectList& objects, std::string_view event) {
  const ObjectTypeDescriptor& type = call.type;
  std::optional<mysql::TableLock> lock;
  // The lock is taken before check_writes is called, so whatever that check reads is read under
  // the lock.
  if (!type.table_locks.empty()) lock.emplace(call.session, type.table_locks);
  // Called once for the whole list; it returns the check to run on each object, or an empty one
  // when there is nothing to check.
  const ObjectTypeDescriptor::ObjectCheck check = type.check_writes ? type.check_writes(call, objects) : nullptr;
  // Batching needs the general insert, a creating call and at least two objects. run_write passes
  // several objects at once only for types with common_session, so the other types always take
  // this loop.
  if (type.write_object || !call.create || objects.size() < 2) {
    for (const auto& object : objects) {
      if (check) check(*object);
      if (type.write_object) {
        type.write_object(call, *object);
      } else {
        (void)mysql::query::insert_object(call.backend.mysql(), type.written_table(), *object, call.ace, call.create,
                                          call.set_null, nullptr, &call.session);
      }
    }
  } else {
    mysql::query::InsertBatch batch(call.session, call.backend.mysql().tables(), type.written_table(), call.ace,
                                    call.set_null, mysql::query::batch_limits(call.session));
    for (const auto& object : objects) {
      try {
        if (check) check(*object);
        batch.add(*object);
      } catch (...) {
        // If an earlier row fails in this flush, its error leaves the handler in place of the
        // refusal that was caught.
        batch.flush();
        throw;
      }
    }
    batch.flush();
  }
  queue_write_events(call, objects, event);
  if (lock) lock->release();
}

// One row of the table below: the ending of the method name, the flags handed on to the write, the
// ending of the event name, and whether the method takes a list instead of one object.
struct WriteMember {
  std::string_view member;
  WriteOperation operation;
  bool create;
  bool set_null;
  std::string_view event;
  bool multi;
};

// The registered handlers keep references to these entries, so the table must have static storage.
// updateObjects creates as updateObject does not, but like it leaves set_null off.
constexpr WriteMember kWriteMembers[] = {
    {"insertObject", WriteOperation::insert_object, true, true, "created", false},
    {"updateObject", WriteOperation::update_object, false, false, "updated", false},
    {"createObjects", WriteOperation::create_objects, true, true, "created", true},
    {"updateObjects", WriteOperation::update_objects, true, false, "updated", true},
};

// Writes each object as if in a transaction of its own: a failing object is undone alone and the
// objects before it stay written, the later ones are not tried. One transaction with a savepoint
// per object does that without a commit per object. Passing failures re-run the whole write.
void write_each(BackendProtocol& backend, const ObjectTypeDescriptor& type, const WriteMember& member,
                const acl::AceList& ace, const ObjectList& objects, const std::string& event) {
  std::exception_ptr failure;
  // The unit of work may run this function more than once, so everything it leaves behind must be
  // set afresh on each run.
  backend.mysql().run_unit_of_work([&](mysql::Session& session) {
    // Forgets the error of an earlier run, which would otherwise be thrown although the repeated
    // write succeeded.
    failure = nullptr;
    const WriteCall call{{backend, type, ace, session}, member.operation, member.create, member.set_null};
    for (const auto& object : objects) {
      // Setting a savepoint under a name already in use replaces the old one, so a rollback goes
      // back to just before the current object and keeps the earlier ones.
      session.execute("SAVEPOINT `family_object`");
      try {
        write_objects(call, ObjectList{object}, event);
      } catch (const mysql::DatabaseError& error) {
        // A passing failure must leave the function for the unit of work to repeat it. Other
        // database errors concern this object alone and are kept for later.
        if (mysql::classify_failure(error.code(), error.message()) != mysql::FailureKind::other) throw;
        failure = std::current_exception();
      } catch (const std::exception&) {
        failure = std::current_exception();
      }
      if (failure) {
        // Returning normally lets the unit of work commit the objects before this one. With three
        // objects and the second refused, the first is committed, the second undone, the third not
        // tried, and the caller gets the second one's error.
        session.execute("ROLLBACK TO SAVEPOINT `family_object`");
        return;
      }
    }
  });
  // Thrown only here, after the commit; thrown inside, it would undo the earlier objects as well.
  if (failure) std::rethrow_exception(failure);
}

ObjectValue run_write(const acl::CallContext& context, BackendProtocol& backend, const Descriptor& type, const WriteMember& member,
                      const Value& argument) {
  const std::string method = type->method(member.member);
  // Fetched under the method's own name and before the argument is looked at, so a refused caller
  // gets the refusal and not an error about the values.
  const acl::AceList ace = backend.get_ace(context, method);
  const ObjectClass& cls = base_class_of(*type);
  ObjectList objects;
  if (member.multi) {
    objects = kelm::objects::forceObjectClassList(argument, cls);
    // Objects the filter rejects are left out without an error; the rest are written as if they
    // alone had been given.
    if (type->multi_write_filter) {
      const std::size_t dropped =
          std::erase_if(objects, [&](const auto& o) { return !type->multi_write_filter(*o); });
      // A type without a warning text drops them silently. The text is a format string that takes
      // the number of dropped objects.
      if (dropped > 0 && !type->multi_write_dropped_warning.empty()) {
        kelm::logging::get_logger("vozarerid.backend.rpc")
            .warning(fmt::runtime(type->multi_write_dropped_warning), dropped);
      }
    }
  } else {
    objects.push_back(kelm::objects::forceObjectClass(argument, cls));
  }
  // A type with write_list takes over the whole list, so neither write_objects nor the choice of
  // transactions below applies to it, and its events are its own matter.
  if (member.multi && type->write_list) {
    if (objects.empty()) return {};
    std::exception_ptr refused;
    backend.mysql().run_unit_of_work([&](mysql::Session& session) {
      const WriteCall call{{backend, *type, ace, session}, member.operation, member.create, member.set_null};
      // An error that is returned, not thrown, lets the unit of work end normally, so that what
      // was written before it is kept. It reaches the caller below.
      refused = type->write_list(call, objects);
    });
    if (refused) std::rethrow_exception(refused);
    if (type->write_hooks) run_hook_call(backend, type->write_hooks(member.operation, objects));
    return {};
  }
  // The prefix "host" and the member insertObject give "host_created".
  const std::string event = fmt::format("{}_{}", type->prefix, member.event);
  auto write = [&](const ObjectList& part) {
    backend.mysql().run_unit_of_work([&](mysql::Session& session) {
      const WriteCall call{{backend, *type, ace, session}, member.operation, member.create, member.set_null};
      write_objects(call, part, event);
    });
  };
  // A single object, or a list whose type asks for a common session, is written in one unit of
  // work: all of it or nothing.
  if (!member.multi || type->common_session) {
    write(objects);
  } else if (!type->table_locks.empty()) {
    // Releasing a table lock commits, which would end the savepoints of write_each. Each object
    // therefore gets a unit of work and a lock of its own, and a failure leaves the earlier
    // objects written.
    for (const auto& object : objects) write(ObjectList{object});
  } else {
    write_each(backend, *type, member, ace, objects, event);
  }
  // Reached only when no write has thrown; the hook is called once with the whole list.
  if (type->write_hooks) run_hook_call(backend, type->write_hooks(member.operation, objects));
  return {};
}

// Null and an empty list mean the same: the caller names no attributes, so the read is not limited
// to some.
std::optional<std::vector<std::string>> attributes_of(const Value& value) {
  if (value.is_null()) return std::nullopt;
  std::vector<std::string> attributes = kelm::types::forceStringList(value);
  if (attributes.empty()) return std::nullopt;
  return attributes;
}

// The filter of a read with the type's renamed keys.
Map family_read_filter(const ObjectTypeDescriptor& type, const Map& keywords) {
  if (type.filter_attributes.empty()) return keywords;
  Map filter;
  for (const auto& [key, value] : keywords) {
    std::string name = key;
    // Compares with the original key, so renames do not chain: with first to second and second to
    // third, the key first becomes second, not third.
    for (const auto& [from, to] : type.filter_attributes) {
      if (key == from) name = to;
    }
    // Two keys that end up with the same name leave one condition, the one handled last.
    filter.insert_or_assign(std::move(name), value);
  }
  return filter;
}

}  // namespace

// The common path of all object reads that are not pulled. It expects the filter keys as the
// caller wrote them, since it renames them itself; the access entries must already be fetched.
ObjectList read_family_objects(BackendProtocol& backend, const ObjectTypeDescriptor& type, const acl::AceList& ace,
                        const std::optional<std::vector<std::string>>& attributes, const Map& keywords) {
  const Map filter = family_read_filter(type, keywords);
  if (type.read_objects) return type.read_objects(ReadCall{backend, type, ace, attributes, filter});
  mysql::query::SelectOptions options;
  options.aggregates = type.aggregates;
  options.ace = ace;
  options.attributes = attributes;
  // Only a pointer: the local filter has to live until the query has returned.
  options.filter = &filter;
  return mysql::query::get_objects(backend.mysql(), type.table, base_class_of(type), options);
}

namespace {

ObjectList read_family_objects(BackendProtocol& backend, const ObjectTypeDescriptor& type, const BoundArgs& args) {
  // Always the entries of getObjects, also when the objects are read to answer getHashes, so both
  // show a caller the same objects.
  const acl::AceList ace = backend.get_ace(args.context(), type.method("getObjects"));
  return read_family_objects(backend, type, ace, attributes_of(args[0]), args.keywords);
}

// The plain read of a family as objects made while the caller encodes them: the access entries
// are fetched (and refused) now, the rows read when the answer is written.
class FamilyRows final : public kelm::objects::ObjectSource {
 public:
  // Owns everything but the backend, because the rows are read after the handler has returned and
  // its arguments are gone.
  FamilyRows(BackendProtocol& backend, Descriptor type, acl::AceList ace,
             std::optional<std::vector<std::string>> attributes, Map filter, bool field_maps)
      : backend_(backend), type_(std::move(type)), ace_(std::move(ace)), attributes_(std::move(attributes)),
        filter_(std::move(filter)), field_maps_(field_maps) {}

  // Runs the query anew on each call and hands over one object at a time, so the list is never
  // held here as a whole. The callback must not keep the reference: the object lasts only for the
  // call.
  void for_each(const std::function<void(const BaseObject&)>& on_object) const override {
    mysql::query::read_objects(backend_.mysql(), type_->table, base_class_of(*type_), options(),
                               [&on_object](BaseObject&& object) { on_object(object); });
  }
  bool field_maps() const override { return field_maps_; }
  // A statement of its own, built from the same options as the read, so that both apply the same
  // access entries and filter.
  std::optional<std::size_t> count() const override {
    return mysql::query::count_objects(backend_.mysql(), type_->table, base_class_of(*type_), options());
  }

 private:
  // The result points to the filter of this object and must not outlive it.
  mysql::query::SelectOptions options() const {
    mysql::query::SelectOptions options;
    options.aggregates = type_->aggregates;
    options.ace = ace_;
    options.attributes = attributes_;
    options.filter = &filter_;
    return options;
  }

  BackendProtocol& backend_;
  Descriptor type_;
  acl::AceList ace_;
  std::optional<std::vector<std::string>> attributes_;
  Map filter_;
  bool field_maps_;
};

// getObjects and getHashes for a caller that pulls results: the plain read as a source; none
// for a family with a read of its own.
std::optional<ObjectValue> family_rows(BackendProtocol& backend, const Descriptor& type, const BoundArgs& args,
                                       bool field_maps) {
  // With no value the handler falls back to the complete read. A family with its own read_hashes
  // can still be pulled for getObjects, but not for getHashes.
  if (!args.context().pulls_results() || type->read_objects || (field_maps && type->read_hashes)) return std::nullopt;
  acl::AceList ace = backend.get_ace(args.context(), type->method("getObjects"));
  Map filter = family_read_filter(*type, args.keywords);
  return ObjectValue(std::make_shared<const FamilyRows>(backend, type, std::move(ace), attributes_of(args[0]),
                                                        std::move(filter), field_maps));
}

List read_family_hashes(BackendProtocol& backend, const ObjectTypeDescriptor& type, const BoundArgs& args) {
  // Without a read of its own the maps are made from the objects, which still go through
  // read_objects when the type has it.
  if (!type.read_hashes) {
    List maps;
    for (const auto& object : read_family_objects(backend, type, args)) maps.emplace_back(object->to_hash());
    return maps;
  }
  const acl::AceList ace = backend.get_ace(args.context(), type.method("getObjects"));
  const Map filter = family_read_filter(type, args.keywords);
  return type.read_hashes(ReadCall{backend, type, ace, attributes_of(args[0]), filter});
}

List read_family_idents(BackendProtocol& backend, const ObjectTypeDescriptor& type, const BoundArgs& args) {
  const acl::AceList ace = backend.get_ace(args.context(), type.method("getObjects"));
  // The declared default covers an argument that is left out; this covers one given as null.
  const std::string return_type = args[0].is_null() ? std::string("str") : kelm::types::to_text(args[0]);
  const Map filter = family_read_filter(type, args.keywords);
  if (type.read_idents) return type.read_idents(ReadCall{backend, type, ace, std::nullopt, filter}, return_type);
  // A table of its own lists each object once even when the objects are read with value rows.
  if (!type.idents_table.empty() || type.aggregates.empty()) {
    const std::string& table = type.idents_table.empty() ? type.table : type.idents_table;
    // Lists the idents straight from the table, without reading whole objects.
    return mysql::query::get_idents(backend.mysql(), table, base_class_of(type), ace, return_type, &filter);
  }
  // The join lists an object once per value row; grouped, once.
  List idents;
  // Passes the original keywords, not the renamed filter, because the called function renames
  // them; renaming twice could turn a key into yet another one.
  for (const auto& object : read_family_objects(backend, type, ace, std::nullopt, args.keywords)) {
    idents.push_back(object->getIdent(return_type));
  }
  return idents;
}

// Only null and the empty list count as no value; a zero or false is a value like others.
bool is_empty_family_argument(const Value& value) {
  return value.is_null() || (value.is_list() && value.as_list().empty());
}

ObjectValue run_delete(const acl::CallContext& context, BackendProtocol& backend, const Descriptor& type, const Value& argument) {
  // Nothing to delete is a success, settled before the access entries are fetched or a transaction
  // is opened.
  if (is_empty_family_argument(argument)) return {};
  const acl::AceList ace = backend.get_ace(context, type->method("deleteObjects"));
  List objects;
  for (const auto& object : kelm::objects::forceObjectClassList(argument, base_class_of(*type))) {
    objects.emplace_back(object->to_hash());
  }
  List idents;
  // `idents` is assigned inside, not appended to, so a repeated run does not list anything twice;
  // the hooks below need it after the commit.
  backend.mysql().run_unit_of_work([&](mysql::Session& session) {
    const FamilyCall call{backend, *type, ace, session};
    // The type's own delete has to return the idents as maps, since the event data is made from
    // them.
    if (type->delete_rows) {
      idents = type->delete_rows(call, objects);
    } else {
      const auto tables = backend.mysql().tables();
      // The statement and the idents come from the same objects and access entries; the idents are
      // taken over once the rows are deleted.
      mysql::query::DeleteStatement statement =
          mysql::query::delete_query(*tables, type->written_table(), base_class_of(*type), objects, ace);
      session.execute(statement.sql, statement.params);
      idents = std::move(statement.idents);
    }
    // In the delete's transaction: a failure of a clean-up keeps the deleted rows, so that no row
    // outlives what it names.
    for (auto cleanup : type->after_delete) cleanup(session);
    // Placed after the clean-ups, so disabled events skip the messages and nothing else.
    if (!type->events || !backend.events_enabled()) return;
    const std::string event = type->method("deleted");
    for (const Value& ident : idents) {
      Map data = type->deleted_event_data ? type->deleted_event_data(ident.as_map()) : ident.as_map();
      backend.send_messagebus_event(event, std::move(data), &session);
    }
  });
  // Outside the unit of work, so a failed delete calls no hook.
  if (type->delete_hooks) run_hook_call(backend, type->delete_hooks(idents));
  return {};
}

// The common start of the family's methods: full name, parameters and the access check the type
// lists for this member.
MethodSpec family_spec(const Descriptor& type, std::string_view member, std::vector<Param> params) {
  MethodSpec spec{.name = type->method(member), .params = std::move(params)};
  spec.check_acl = acl_check_of(*type, member);
  return spec;
}

void register_writes(BackendProtocol& backend, MethodRegistry& registry, const Descriptor& type) {
  for (const WriteMember& member : kWriteMembers) {
    MethodSpec spec = family_spec(type, member.member, {{member.multi ? type->objects_param : type->object_param}});
    spec.clear_cache = type->clear_cache;
    // `member` refers to an entry of the static table, not to a copy in the loop, so the reference
    // stays valid after registration.
    spec.handler = [&backend, type, &member](BoundArgs& args) { return run_write(args.context(), backend, type, member, args[0]); };
    registry.add(std::move(spec));
  }
}

// Each value of a filter becomes a condition of the statement: a filter of a million ids kept a
// pool thread for minutes. A caller who is no administrator (nor a depot server, whose reads span
// all its clients) gives at most this many values in one read.
constexpr std::size_t kMaxFilterValues = 10000;

void check_filter_size(const acl::CallContext& context, const Map& filter) {
  // A context without a caller gets no exemption unless it is an administrator's.
  if (context.is_admin() || (context.caller() != nullptr && context.caller()->kind == acl::CallerKind::depot)) return;
  std::size_t values = 0;
  // A list counts with its length, so an empty one adds nothing; anything else counts as one. Two
  // lists of 6000 values make 12000 and are refused, while exactly 10000 values pass.
  for (const auto& [attribute, value] : filter) values += value.is_list() ? value.as_list().size() : 1;
  if (values > kMaxFilterValues) {
    throw kelm::exceptions::BackendBadValueError(
        fmt::format("Filter with {} values, at most {} are allowed", values, kMaxFilterValues));
  }
}

void register_reads(BackendProtocol& backend, MethodRegistry& registry, const Descriptor& type) {
  // A null default makes `attributes` optional; attributes_of takes it as no restriction.
  MethodSpec objects = family_spec(type, "getObjects", {{"attributes", Value()}});
  objects.keywords = "filter";
  // Reads wait for the database only, also a family's own read: the loop may run them in a fiber.
  objects.fiber_safe = true;
  objects.handler = [&backend, type](BoundArgs& args) {
    // First of all, so that an oversized filter is refused before it costs any database work.
    check_filter_size(args.context(), args.keywords);
    if (auto rows = family_rows(backend, type, args, false)) return std::move(*rows);
    return ObjectValue(read_family_objects(backend, *type, args));
  };
  registry.add(std::move(objects));

  // Registered only for types that ask for it, and marked as deprecated in favour of getObjects.
  if (type->get_hashes) {
    MethodSpec hashes = family_spec(type, "getHashes", {{"attributes", Value()}});
    hashes.keywords = "filter";
    hashes.deprecated = true;
    hashes.alternative_method = type->method("getObjects");
    hashes.fiber_safe = true;
    hashes.handler = [&backend, type](BoundArgs& args) {
      check_filter_size(args.context(), args.keywords);
      if (auto rows = family_rows(backend, type, args, true)) return std::move(*rows);
      return ObjectValue(Value(read_family_hashes(backend, *type, args)));
    };
    registry.add(std::move(hashes));
  }

  MethodSpec idents = family_spec(type, "getIdents", {{"returnType", Value("str")}});
  idents.keywords = "filter";
  idents.fiber_safe = true;
  idents.handler = [&backend, type](BoundArgs& args) {
    check_filter_size(args.context(), args.keywords);
    return ObjectValue(Value(read_family_idents(backend, *type, args)));
  };
  registry.add(std::move(idents));
}

void register_deletes(BackendProtocol& backend, MethodRegistry& registry, const Descriptor& type) {
  MethodSpec objects = family_spec(type, "deleteObjects", {{type->objects_param}});
  objects.clear_cache = type->clear_cache;
  objects.handler = [&backend, type](BoundArgs& args) { return run_delete(args.context(), backend, type, args[0]); };
  registry.add(std::move(objects));

  // Without a list in the descriptor the parameters are the ident attributes of the base class.
  const std::vector<std::string> names =
      type->delete_params.empty() ? base_class_of(*type).ident_attributes() : type->delete_params;
  auto listed = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  std::vector<Param> params;
  // Runs parallel to `names` and `params`; the handler uses one index for all of them.
  std::vector<bool> open;
  for (const std::string& name : names) {
    // Optional only lets the caller leave the parameter out. What a missing value then means is
    // decided by the open flag.
    params.push_back(listed(type->delete_optional_params, name) ? Param{name, Value()} : Param{name});
    open.push_back(listed(type->delete_open_params, name));
  }
  // No cache is cleared here: deleteObjects clears it, and is only called when something matched.
  MethodSpec remove = family_spec(type, "delete", std::move(params));
  remove.handler = [&backend, type, names, open](BoundArgs& args) -> ObjectValue {
    // Maps are what deleteObjects can turn back into objects. The binder gives returnType to the
    // declared parameter, and the other keys become the filter.
    Map kwargs{{"returnType", "dict"}};
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (is_empty_family_argument(args[i])) {
        // An open parameter without value is left out of the filter. With two parameters of which
        // the second is open, giving only the first deletes everything that matches it; giving
        // only the second deletes nothing.
        if (type->delete_unset_matches_all || open[i]) continue;
        // A parameter without value would select every row: it selects none here.
        return {};
      }
      kwargs.insert_or_assign(names[i], args[i]);
    }
    // Through the registry and in the caller's context, so the access rules of getIdents decide
    // what can be found.
    const Value idents = kelm::objects::to_value(backend.registry().call(args.context(), type->method("getIdents"), {}, kwargs));
    if (!idents.is_list() || idents.as_list().empty()) return {};
    // The outer list holds the positional arguments: one, which is itself the list of idents.
    return backend.registry().call(args.context(), type->method("deleteObjects"), List{idents});
  };
  registry.add(std::move(remove));
}

void register_creates(BackendProtocol& backend, MethodRegistry& registry, const Descriptor& type) {
  for (const TypedCreate& create : type->creates) {
    // The handler keeps this reference, so the class must stay registered as long as the method
    // can be called.
    const ObjectClass& cls = kelm::objects::get_object_type(create.class_name);
    // createObjects turns its argument into objects of the base class, so a class outside that
    // line is refused at registration and not at the first call.
    if (!cls.is_subclass_of(base_class_of(*type))) {
      throw std::logic_error(fmt::format("{} creates a {}, which is no {}", create.name, cls.name(), type->base_class));
    }
    std::vector<std::string> names;
    std::vector<Param> params;
    for (const ObjectClass::Param& param : cls.params()) {
      const std::string_view name = cls.fields()[param.field].name;
      // An attribute that is left out is neither a parameter nor set by the handler.
      if (std::find(create.left_out.begin(), create.left_out.end(), name) != create.left_out.end()) continue;
      names.emplace_back(name);
      params.push_back(param.required ? Param{names.back()} : Param{names.back(), Value()});
    }
    MethodSpec spec{.name = create.name, .params = std::move(params)};
    // Cuts the prefix and the underscore, so "host_createX" is looked up as "createX". The name
    // has to start with the prefix; one that is no longer than the prefix makes substr throw
    // std::out_of_range.
    spec.check_acl = acl_check_of(*type, create.name.substr(type->prefix.size() + 1));
    spec.clear_cache = type->clear_cache;
    spec.handler = [&backend, type, &cls, names](BoundArgs& args) {
      Map fields;
      for (std::size_t i = 0; i < names.size(); ++i) {
        // Parameters without value stay unset, so the class defaults apply when it is written.
        if (!args[i].is_null()) fields.insert_or_assign(names[i], args[i]);
      }
      const BaseObject object = cls.construct(fields);
      // One positional argument, a list with one map. Events, hooks and locks are thus handled by
      // createObjects, as for any other list.
      return backend.registry().call(args.context(), type->method("createObjects"), List{Value(List{Value(object.to_hash())})});
    };
    registry.add(std::move(spec));
  }
}

void register_bulk_insert(BackendProtocol& backend, MethodRegistry& registry, const Descriptor& type) {
  MethodSpec spec{.name = type->method("bulkInsertObjects"), .params = {{type->objects_param}}};
  spec.check_acl = false;
  spec.internal = true;
  spec.clear_cache = type->clear_cache;
  spec.handler = [&backend, type](BoundArgs& args) -> ObjectValue {
    const ObjectList objects = kelm::objects::forceObjectClassList(args[0], base_class_of(*type));
    // Writes the rows and nothing more: no events, change hooks, table locks or check_writes take
    // part here.
    mysql::query::bulk_insert_objects(backend.mysql(), type->written_table(), objects);
    return {};
  };
  registry.add(std::move(spec));
}

}  // namespace

// Also used for the event name of deletes: "host" and "deleted" give "host_deleted".
std::string ObjectTypeDescriptor::method(std::string_view member) const { return fmt::format("{}_{}", prefix, member); }

void register_object_family(BackendProtocol& backend, MethodRegistry& registry, ObjectTypeDescriptor descriptor) {
  // A gap in the descriptor is a programming error and stops the registration before any method
  // has been added.
  if (descriptor.prefix.empty() || descriptor.object_param.empty() || descriptor.objects_param.empty() ||
      descriptor.table.empty()) {
    throw std::logic_error("An object type needs prefix, parameter names and table");
  }
  (void)base_class_of(descriptor);
  // Each handler holds a share of this descriptor, which keeps it alive. `descriptor` has been
  // moved from after this line, so only `type` may be used.
  const auto type = std::make_shared<const ObjectTypeDescriptor>(std::move(descriptor));
  register_writes(backend, registry, type);
  register_reads(backend, registry, type);
  register_deletes(backend, registry, type);
  register_creates(backend, registry, type);
  if (type->bulk_insert) register_bulk_insert(backend, registry, type);
}

}  // namespace vozarerid::backend::rpc
