#pragma once
// The object-type table: every management object class by name, built once from the class
// descriptions of the families at first use and then only read (thread-safe), and the module
// functions of the object model that read it.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/objects/base_object.hpp"
#include "common/objects/object_class.hpp"
#include "common/types/value.hpp"

namespace kelm::objects {

using ObjectClassMap = std::unordered_map<std::string_view, const ObjectClass*>;

// Every class by its name (the base classes included).
const ObjectClassMap& object_classes();
// Every class in the order of its description, bases before their subclasses.
const std::vector<const ObjectClass*>& object_class_list();
// The object types (the classes that declare their storage) in a fixed order: the order of their
// description, which puts every type after the types its rows refer to (hosts before the rows
// of a client, license pools before their assignments), so writing them in this order restores a
// database.
const std::vector<const ObjectClass*>& object_types();
// The object type stored in that SQL table, or nullptr.
const ObjectClass* object_type_of_table(std::string_view table);

// The class of that name; a name the table lacks throws std::out_of_range "<name>".
const ObjectClass& get_object_type(std::string_view name);
// The class of that name, or nullptr.
const ObjectClass* find_object_type(std::string_view name);

const std::vector<std::string>& mandatory_constructor_args(const ObjectClass& cls);
const std::vector<std::string>& get_ident_attributes(const ObjectClass& cls);
const std::vector<std::string>& get_foreign_id_attributes(const ObjectClass& cls);
const std::vector<std::string>& get_possible_class_attributes(const ObjectClass& cls);
std::string_view get_backend_method_prefix(const ObjectClass& cls);

// The map with its `ident` (a text joined by ";", a list, or a map merged as it is) replaced by
// the class's required constructor fields, which override keys of the same name. A count that
// does not match throws ValueError
// "Ident <ident> does not match class '<class>' constructor arguments ['a', 'b']".
types::Map decode_ident(const ObjectClass& cls, types::Map hash);

// A named constructor call: `make_object("KelmClient", {{"id", "client.domain.local"}})`.
BaseObject make_object(std::string_view type, const types::Map& arguments);

}  // namespace kelm::objects
