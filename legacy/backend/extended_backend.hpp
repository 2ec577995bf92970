#pragma once
// A backend that wraps another backend object and offers its public operations as its own.
// Which operations are forwarded is fixed when the object is built: every public operation of the
// wrapped backend (its own forwarded ones included) except those of this object's class while
// `_overwrite` is on. A forwarded call is bound to the wrapped operation's signature, every
// parameter is passed on under its own name together with the extra named arguments, and the
// call goes through the one hook `_executeMethod`, which subclasses override to watch or change
// forwarded calls. The interface description follows the same rule: a forwarded operation is
// described exactly as the wrapped backend describes it.

#include <string>
#include <string_view>
#include <vector>

#include "legacy/backend/backend.hpp"

namespace kelm::legacy::backend {

class ExtendedBackend : public Backend {
 public:
  // `backend` is not owned and must outlive this object. `overwrite` is forced to a boolean.
  // Without a context in `links` the wrapped backend becomes the context.
  explicit ExtendedBackend(Backend& backend, const types::Value& overwrite = true, const types::Map& options = {},
                           BackendLinks links = {});

  std::string_view class_name() const override { return "ExtendedBackend"; }

  objects::ObjectValue call(std::string_view name, types::List positional = {}, types::Map keywords = {}) override;
  const Operation* find_operation(std::string_view name) const override;
  std::vector<const Operation*> offered_operations() const override;

  // Sets the options this object knows, then hands the same map to the wrapped backend.
  void backend_setOptions(const types::Value& options) override;
  // This object's options overlaid with the wrapped backend's.
  types::Map backend_getOptions() override;
  // Ends the wrapped backend's use.
  void backend_exit() override;

  Backend& wrapped() const { return backend_; }
  bool overwrite() const { return overwrite_; }
  // True when calls of `name` go to the wrapped backend.
  bool forwards(std::string_view name) const;

 protected:
  ExtendedBackend(Backend& backend, const types::Value& overwrite, const types::Map& options, BackendLinks links,
                  const types::Map& option_defaults);

  // Fixes the forwardable names from the wrapped backend's current operations (running it again
  // changes nothing but adds names the wrapped backend gained). Whether an operation of the
  // class's own table wins over a forwardable one is decided at call time by `_overwrite`, since
  // the most derived class's table is not known while the base is built.
  void _createInstanceMethods();
  // Runs the wrapped backend's operation `name` with the named arguments; every forwarded call
  // ends here.
  virtual objects::ObjectValue _executeMethod(const std::string& name, types::Map keywords);

 private:
  Backend& backend_;
  bool overwrite_;
  // The wrapped backend's public names when this object was built, sorted; those the class also
  // defines are forwarded only while `_overwrite` is off.
  std::vector<std::string> candidates_;
};

// The named arguments that hand every bound parameter of `signature` on under its own name,
// followed by the extra named arguments the call collected.
types::Map pass_on_keywords(const types::CallSignature& signature, types::BoundValues bound);

}  // namespace kelm::legacy::backend
