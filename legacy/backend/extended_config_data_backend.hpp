#pragma once
// The extended backend over a config-data backend (a file backend, or the server's backend as a
// legacy backend): it forwards every object operation of the wrapped backend and adds the
// conveniences built on them.
//
// Every object type gets the same family of operations, generated from one row per type
// (extended_config_data_members()): `<type>_getIdents`, `<type>_createObjects`,
// `<type>_updateObjects`, typed creates such as `host_createKelmClient`, and a delete by ident
// values such as `host_delete`. Where a type's row says "own", the family writes through this
// class's operation of that name (the config-state and product-state write rules below);
// otherwise it calls the wrapped backend directly.
//
// Hand-written on top of the family: config states (generated defaults, the default-matching
// option, the depot check, the client-to-depot mapping), products on depots (one version per
// product and depot, removal of product versions no depot holds), product states (merge with the
// stored state, versions from the client's depot, generated defaults, the sequence hooks) and
// product property states (generated defaults, adjusting to possible values).
//
// Seven boolean behaviour options, all false by default; with all of them false every read
// returns exactly what the wrapped backend returns. No locks: calls on one object must not
// overlap (the client-to-depot mapping switches an option for the time of its read).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects/base_object.hpp"
#include "legacy/backend/extended_backend.hpp"

namespace kelm::legacy::backend {

// One typed create of a type: its operation name, the class of the object it builds and its
// parameters (the first `required` of them without default, the rest defaulting to null).
struct TypedCreate {
  std::string_view name;
  std::string_view class_name;
  std::vector<std::string_view> params;
  std::size_t required = 1;
};

// The delete by ident values of a type: its parameters in order, each with the filter key it
// stands for; parameters from `required` on default to null.
struct DeleteByIdent {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> params;  // parameter, filter key
  std::size_t required = 0;
  // An empty text or list counts as null (any value), not only null.
  bool empty_is_any = false;
};

// The convenience family of one object type.
struct FamilyMember {
  std::string_view prefix;
  std::string_view class_name;
  // The attributes `<type>_getIdents` asks for; empty: all.
  std::vector<std::string_view> ident_attributes;
  // Writes through this class's `<type>_insertObject` / `<type>_updateObject` instead of the
  // wrapped backend's.
  bool own_insert = false;
  bool own_update = false;
  // The attributes whose values tell whether an object is stored.
  std::vector<std::string_view> exists_test = {};
  // Read-back: once after the loop, by the ids of all objects; else per object by these attributes.
  bool read_back_by_ids = false;
  std::vector<std::string_view> read_back = {};
  std::vector<TypedCreate> creates = {};
  std::vector<DeleteByIdent> deletes = {};
  // The hardware inventory: the create and update conveniences return nothing, and the update
  // of a device has no existence test (auditHardware) or a test of its own (auditHardwareOnHost).
  bool hardware = false;
};
const std::vector<FamilyMember>& extended_config_data_members();

class ExtendedConfigDataBackend : public ExtendedBackend {
 public:
  // `backend` is not owned and must outlive this object. When it offers auditHardware_getConfig,
  // its hardware class descriptions become the process-wide ones of the hardware classes.
  explicit ExtendedConfigDataBackend(Backend& backend, const types::Value& overwrite = true,
                                     const types::Map& options = {}, BackendLinks links = {});

  const OperationTable& operations() const override;
  std::string_view class_name() const override { return "ExtendedConfigDataBackend"; }
  // "<ExtendedConfigDataBackend(configDataBackend=<wrapped>)>".
  std::string text() const override;
  static const OperationTable& extended_config_data_operations();
  // The seven behaviour options, all false.
  static const types::Map& extended_config_data_option_defaults();

  bool option(std::string_view name) const;

  // True when the state's values are all among its config's non-empty defaults, as many as those.
  bool _configStateMatchesDefault(const objects::BaseObject& configState);
  // A state of "clientconfig.depot.id" must name an existing master depot (ValueError otherwise).
  void _configState_checkValid(const objects::BaseObject& configState);
  // Brings the stored states of a non-editable property back within its possible values.
  void _adjustProductPropertyStates(const objects::BaseObject& productProperty);
  // Runs `function` per client with the products and dependencies available on its depot and
  // returns the concatenated results. `function` gets the client's states, the available products
  // and the dependencies.
  using ProcessFunction = std::function<objects::ObjectList(const objects::ObjectList& productOnClients,
                                                            const objects::ObjectList& availableProducts,
                                                            const objects::ObjectList& productDependencies)>;
  objects::ObjectList _productOnClient_processWithFunction(const objects::ObjectList& productOnClients,
                                                           const ProcessFunction& function);

  // The wrapped backend's and this object's operations as the family and the rules use them:
  // `wrapped_*` call the wrapped backend directly, `own_*` go through this object by name.
  objects::ObjectList wrapped_get(std::string_view prefix, const types::Map& filter,
                                  const types::List& attributes = {});
  objects::ObjectList own_get(std::string_view prefix, const types::Map& filter, const types::List& attributes = {});
  types::StringList own_idents(std::string_view prefix, const types::Map& filter);
  objects::ObjectValue wrapped_write(std::string_view prefix, std::string_view operation,
                                     const objects::BaseObject& object);

 protected:
  ExtendedConfigDataBackend(Backend& backend, const types::Value& overwrite, const types::Map& options,
                            BackendLinks links, const types::Map& option_defaults);
};

// The objects of a result, whether it holds objects or their transport maps.
objects::ObjectList objects_of(const objects::ObjectValue& value);

}  // namespace kelm::legacy::backend
