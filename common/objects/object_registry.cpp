/*
 * Builds the class table from the family descriptions at first access and answers lookups by name
 * or by table from it. The registry is a function-local static: one thread builds it while others
 * wait, and if a faulty description makes the constructor throw, the next access tries again. The
 * free functions read that instance or ask the class itself, and decode_ident spreads a combined
 * ident over the required fields of a class.
 */
#include "common/objects/object_registry.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "common/exceptions/errors.hpp"
#include "common/objects/class_specs.hpp"
#include "common/objects/ident_values.hpp"
#include "common/objects/object_log.hpp"

namespace kelm::objects {

using types::List;
using types::Map;
using types::Value;

// Builds every class from the family descriptions once; afterwards the classes are only read.
class ObjectRegistry {
 public:
  ObjectRegistry() {
    std::vector<ClassSpec> specs;
    for (auto family : {base_class_specs, host_class_specs, config_class_specs, product_class_specs,
                        product_state_class_specs, group_class_specs, license_class_specs, inventory_class_specs}) {
      for (auto& spec : family()) specs.push_back(std::move(spec));
    }
    for (const ClassSpec& spec : specs) {
      ObjectClass* base = nullptr;
      if (!spec.base.empty()) {
        // Searches only the classes built so far, so families and the specs within them must list
        // a base before its subclasses.
        base = owned(spec.base);
        if (base == nullptr) throw std::logic_error(std::string(spec.name) + ": base described after it");
      }
      // Checked before the emplace below, which would silently keep the first entry.
      if (find(spec.name) != nullptr) throw std::logic_error(std::string(spec.name) + ": described twice");
      auto cls = std::make_unique<ObjectClass>(spec, base);
      if (base != nullptr) base->add_sub_class(cls.get());
      by_name_.emplace(cls->name(), cls.get());
      list_.push_back(cls.get());
      if (cls->is_object_type()) types_.push_back(cls.get());
      owned_.push_back(std::move(cls));
    }
    // A second pass, so that a class can be registered under one described after it.
    for (const ClassSpec& spec : specs) {
      for (std::string_view registry : spec.also_registered_under) {
        owned(registry)->add_sub_class(find(spec.name));
      }
    }
    for (auto& cls : owned_) {
      // Runs only when each class has all its subclasses, the additional registrations included.
      cls->finish();
      std::string names;
      for (const auto& name : cls->mandatory_constructor_args()) {
        if (!names.empty()) names += ", ";
        names += types::quote(name);
      }
      object_log::trace("mandatory_constructor_args for " + std::string(cls->name()) + ": [" + names + "]");
    }
  }

  const ObjectClass* find(std::string_view name) const {
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }
  const ObjectClassMap& by_name() const { return by_name_; }
  const std::vector<const ObjectClass*>& list() const { return list_; }
  const std::vector<const ObjectClass*>& types() const { return types_; }

 private:
  ObjectClass* owned(std::string_view name) {
    for (auto& cls : owned_) {
      if (cls->name() == name) return cls.get();
    }
    return nullptr;
  }

  // Owns the classes. The map and both lists hold plain pointers to them, which stay valid while
  // this vector grows because each class has its own allocation.
  std::vector<std::unique_ptr<ObjectClass>> owned_;
  ObjectClassMap by_name_;
  std::vector<const ObjectClass*> list_;
  std::vector<const ObjectClass*> types_;
};

namespace {

const ObjectRegistry& registry() {
  static const ObjectRegistry instance;
  return instance;
}

}  // namespace

const ObjectClassMap& object_classes() { return registry().by_name(); }
const std::vector<const ObjectClass*>& object_class_list() { return registry().list(); }
const std::vector<const ObjectClass*>& object_types() { return registry().types(); }

const ObjectClass* object_type_of_table(std::string_view table) {
  // A type may have storage with an empty table name, which an empty argument would otherwise
  // match.
  if (table.empty()) return nullptr;
  for (const ObjectClass* type : registry().types()) {
    // Only object types are scanned, so PRODUCT gives Product and never a subclass stored in the
    // same table.
    if (type->storage()->table == table) return type;
  }
  return nullptr;
}

const ObjectClass& get_object_type(std::string_view name) {
  const ObjectClass* cls = registry().find(name);
  if (cls == nullptr) throw std::out_of_range(types::quote(name));
  return *cls;
}

const ObjectClass* find_object_type(std::string_view name) { return registry().find(name); }

const std::vector<std::string>& mandatory_constructor_args(const ObjectClass& cls) {
  return cls.mandatory_constructor_args();
}
const std::vector<std::string>& get_ident_attributes(const ObjectClass& cls) { return cls.ident_attributes(); }
const std::vector<std::string>& get_foreign_id_attributes(const ObjectClass& cls) { return cls.foreignIdAttributes(); }
const std::vector<std::string>& get_possible_class_attributes(const ObjectClass& cls) {
  return cls.possible_attributes();
}
std::string_view get_backend_method_prefix(const ObjectClass& cls) { return cls.backendMethodPrefix(); }

Map decode_ident(const ObjectClass& cls, Map hash) {
  Value* found = hash.find("ident");
  if (found == nullptr) return hash;
  // Taken out before the erase, which would destroy the value that found points to.
  Value ident = std::move(*found);
  hash.erase("ident");
  if (ident.is_map()) {
    for (auto& [key, value] : ident.as_map()) hash.insert_or_assign(key, std::move(value));
    return hash;
  }
  List values = ident_values_of(cls, ident, hash);
  const auto& names = cls.mandatory_constructor_args();
  // Value i goes to required name i: for ProductOnClient, "p;LocalbootProduct;c" sets productId to
  // p, productType to LocalbootProduct and clientId to c.
  for (std::size_t i = 0; i < names.size(); ++i) hash.insert_or_assign(names[i], std::move(values[i]));
  return hash;
}

BaseObject make_object(std::string_view type, const Map& arguments) {
  return get_object_type(type).construct(arguments);
}

}  // namespace kelm::objects
