#pragma once
// The root of the legacy backends. A backend answers its public operations by name
// (`call(name, positional, keywords)`); each class has one static operation table (name, declared
// signature, doc, markers, handler), a subclass's table being its parent's rows plus its own, a
// row of the same name replacing the parent's. The interface description is derived from it.
//
// A backend holds its name, user name and password, the context backend through which one
// operation calls others (itself unless set), and its behaviour options over the class's
// defaults.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/objects/transport.hpp"
#include "common/types/call_signature.hpp"
#include "common/types/value.hpp"
#include "legacy/backend/options.hpp"

namespace kelm::legacy::backend {

class Backend;

using OperationHandler = std::function<objects::ObjectValue(Backend&, types::BoundValues&)>;

// One public operation of a backend class.
struct Operation {
  types::CallSignature signature;
  OperationHandler handler;
  // The documentation as written; the interface entry dedents it.
  std::string doc = {};
  // Left out of the interface and of forwarders.
  bool no_export = false;
  bool deprecated = false;
  std::optional<std::string> alternative_method = std::nullopt;

  const std::string& name() const { return signature.name; }
};

// The markers of a backend class's operations.
Operation no_export(Operation operation);
Operation deprecated(Operation operation, std::optional<std::string> alternative_method = std::nullopt);

// The operations of one class, in declaration order.
class OperationTable {
 public:
  OperationTable() = default;
  // The parent's rows plus `own`; an own row replaces the parent's row of the same name in place.
  // Every signature is checked (std::logic_error for one no call could bind).
  OperationTable(const OperationTable* parent, std::vector<Operation> own);

  const Operation* find(std::string_view name) const;
  const std::vector<Operation>& rows() const { return rows_; }

 private:
  std::vector<Operation> rows_;
};

// Named options of the constructor that are no plain values.
struct BackendLinks {
  // The backend through which this one calls other operations; none: itself. Not owned.
  Backend* context = nullptr;
  // The store of changed options, shared with whoever passed it; none: an own map.
  std::shared_ptr<types::Map> option_store = nullptr;
  BackendOptions::StoreFunction option_store_function = nullptr;
};

class Backend {
 public:
  // Named options, compared after lower-casing: "name", "username", "password", and "option_store"
  // or "optionstore" (a map: the initial changes); other names are ignored.
  explicit Backend(const types::Map& options = {}, BackendLinks links = {});
  virtual ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // The table of this class; subclasses return theirs.
  virtual const OperationTable& operations() const;
  static const OperationTable& backend_operations();
  static const types::Map& backend_option_defaults();

  // Runs the public operation `name` with the call's values bound to its signature.
  // kelm::exceptions::BackendMissingDataError for an unknown name or one beginning with "_";
  // kelm::exceptions::TypeError for values that do not bind. Backends that offer operations of
  // another object (the extended backends) run those here too.
  virtual objects::ObjectValue call(std::string_view name, types::List positional = {}, types::Map keywords = {});

  // The description of the public operation `name` as this object offers it (its class's row
  // unless a subclass offers others), or nullptr. The row's handler belongs to the object that
  // defines it: run the operation through call().
  virtual const Operation* find_operation(std::string_view name) const;
  // Every operation this object offers, markers included, in no particular order.
  virtual std::vector<const Operation*> offered_operations() const;

  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }

  Backend& context() { return context_ != nullptr ? *context_ : *this; }
  void setContext(Backend* context) { context_ = context; }

  BackendOptions& options() { return options_; }
  const BackendOptions& options() const { return options_; }

  // The hook the dispatcher calls on each backend it loaded; nothing here.
  virtual void init_backend(Backend& /*config_data_backend*/) {}

  // Changes options: names without a default and values of another type than the current one
  // are skipped (a boolean counts as a whole number). ValueError for an argument that is no map.
  // Both are overridden by backends that pass options on to another backend.
  virtual void backend_setOptions(const types::Value& options);
  virtual types::Map backend_getOptions() { return options_.items(); }
  types::List backend_getInterface() const;
  // Ends the use of the backend; subclasses close what they hold. Also run at scope end by
  // BackendScope.
  virtual void backend_exit() {}

  static bool objectHashMatches(const types::Map& object_hash, const types::Map& filter);

  // "<Class(name='<name>')>" or "<Class()>"; subclasses that show what they wrap override it.
  virtual std::string text() const;
  // The class name in the text form.
  virtual std::string_view class_name() const { return "Backend"; }

 protected:
  // For subclasses with their own option defaults (the class's map, living as long as the class).
  Backend(const types::Map& options, BackendLinks links, const types::Map& option_defaults);

 private:
  std::optional<std::string> name_;
  std::optional<std::string> username_;
  std::optional<std::string> password_;
  Backend* context_ = nullptr;
  BackendOptions options_;
};

// Ends the backend's use when the scope ends, normally or by an exception.
class BackendScope {
 public:
  explicit BackendScope(Backend& backend) : backend_(backend) {}
  ~BackendScope();
  BackendScope(const BackendScope&) = delete;
  BackendScope& operator=(const BackendScope&) = delete;
  Backend& operator*() const { return backend_; }
  Backend* operator->() const { return &backend_; }

 private:
  Backend& backend_;
};

// The interface entries of the backend's public operations, sorted by name: "name", "params"
// ("*" before a parameter with default, "*name" and "**name" for the variable parts), "args"
// ("self" first), "varargs", "keywords", "defaults", "deprecated", "alternative_method", "doc",
// "annotations"; "varargs", "keywords", "defaults", "alternative_method" and "doc" are left out
// when absent, and each declared type text is kept as written.
types::List describe_interface(const Backend& backend);

// A handler of a subclass's operation, given the subclass's object.
template <class Derived, class F>
OperationHandler handler_of(F f) {
  return [f = std::move(f)](Backend& backend, types::BoundValues& args) -> objects::ObjectValue {
    return f(dynamic_cast<Derived&>(backend), args);
  };
}

}  // namespace kelm::legacy::backend
