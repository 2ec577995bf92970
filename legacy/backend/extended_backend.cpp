/*
 * Forwards the public operations of a wrapped backend. Construction collects the forwardable names
 * in candidates_, and forwards() then decides for each lookup whether the wrapped backend or the
 * class's own table answers. call(), find_operation() and offered_operations() all ask forwards(),
 * so what is described and what runs stay in step. A forwarded call is bound to the wrapped
 * signature, turned into named arguments and passed through _executeMethod.
 */
#include "legacy/backend/extended_backend.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/force.hpp"
#include "legacy/util/errors.hpp"

namespace kelm::legacy::backend {

using types::List;
using types::Map;
using types::Value;

// Expects bound.params to hold one value per parameter, in signature order, as the loop indexes
// both together. For wrapped parameters first and second="x", a call with "a" and
// type="KelmClient" becomes first="a", second="x", type="KelmClient".
Map pass_on_keywords(const types::CallSignature& signature, types::BoundValues bound) {
  Map keywords;
  for (std::size_t i = 0; i < signature.params.size(); ++i) {
    keywords.insert_or_assign(signature.params[i].name, std::move(bound.params[i]));
  }
  for (auto& [name, value] : bound.keywords) keywords.insert_or_assign(name, std::move(value));
  return keywords;
}

ExtendedBackend::ExtendedBackend(Backend& backend, const Value& overwrite, const Map& options, BackendLinks links)
    : ExtendedBackend(backend, overwrite, options, std::move(links), backend_option_defaults()) {}

ExtendedBackend::ExtendedBackend(Backend& backend, const Value& overwrite, const Map& options, BackendLinks links,
                                 const Map& option_defaults)
    : Backend(options, links, option_defaults), backend_(backend), overwrite_(types::forceBool(overwrite)) {
  // links was handed to the base as an lvalue, so it can still be read here.
  if (links.context == nullptr) {
    util::general_logger().info("Setting context to backend {}", backend_.text());
    setContext(&backend_);
  }
  _createInstanceMethods();
}

void ExtendedBackend::_createInstanceMethods() {
  auto& log = util::general_logger();
  // While the base is being built, class_name() and operations() resolve to ExtendedBackend's
  // versions, so these log lines do not reflect a subclass.
  log.debug("{} is creating instance methods", class_name());
  std::vector<const Operation*> offered = backend_.offered_operations();
  std::sort(offered.begin(), offered.end(), [](const Operation* a, const Operation* b) { return a->name() < b->name(); });
  for (const Operation* op : offered) {
    const std::string& name = op->name();
    // Non-exported and underscore names never become candidates; calling them ends in this
    // object's own table.
    if (op->no_export || name.starts_with("_")) continue;
    log.trace("Found public {} method {}", backend_.class_name(), name);
    if (operations().find(name) != nullptr) {
      if (overwrite_) {
        log.debug("{}: overwriting method {} of backend instance {}", class_name(), name, backend_.text());
      } else {
        log.debug("{}: not overwriting method {} of backend instance {}", class_name(), name, backend_.text());
      }
    }
    // Inserting at the lower bound keeps the list sorted and free of duplicates, which the binary
    // search in forwards() relies on, also when this runs again.
    auto at = std::lower_bound(candidates_.begin(), candidates_.end(), name);
    if (at == candidates_.end() || *at != name) candidates_.insert(at, name);
  }
}

bool ExtendedBackend::forwards(std::string_view name) const {
  // std::less<> compares the stored strings with the string_view directly, without building a
  // temporary string.
  if (!std::binary_search(candidates_.begin(), candidates_.end(), name, std::less<>())) return false;
  // Looked up at call time, so that the table of the most derived class decides.
  return !overwrite_ || operations().find(name) == nullptr;
}

const Operation* ExtendedBackend::find_operation(std::string_view name) const {
  return forwards(name) ? backend_.find_operation(name) : operations().find(name);
}

std::vector<const Operation*> ExtendedBackend::offered_operations() const {
  std::vector<const Operation*> out;
  for (const Operation& op : operations().rows()) {
    // Skipping forwarded names here keeps a name that both sides define from being listed twice.
    if (!forwards(op.name())) out.push_back(&op);
  }
  for (const std::string& name : candidates_) {
    if (!forwards(name)) continue;
    // The wrapped backend is asked again each time, so a candidate it no longer knows is left out.
    if (const Operation* op = backend_.find_operation(name)) out.push_back(op);
  }
  return out;
}

objects::ObjectValue ExtendedBackend::call(std::string_view name, List positional, Map keywords) {
  if (!forwards(name)) return Backend::call(name, std::move(positional), std::move(keywords));
  const Operation* op = backend_.find_operation(name);
  if (op == nullptr) throw exceptions::BackendMissingDataError(fmt::format("Invalid method '{}'", name));
  const types::CallSignature& sig = op->signature;
  // Binding before the hook means that _executeMethod sees defaults filled in, and that wrong
  // arguments fail before it runs.
  types::BoundValues bound = types::bind_arguments(sig.name, sig.params, false, sig.keywords.has_value(),
                                                   std::move(positional), std::move(keywords));
  return _executeMethod(sig.name, pass_on_keywords(sig, std::move(bound)));
}

objects::ObjectValue ExtendedBackend::_executeMethod(const std::string& name, Map keywords) {
  util::general_logger().debug("ExtendedBackend {}: executing {} on backend {}", text(), name, backend_.text());
  return backend_.call(name, {}, std::move(keywords));
}

void ExtendedBackend::backend_setOptions(const Value& options) {
  // If this object rejects the options with an exception, the wrapped backend is not reached.
  Backend::backend_setOptions(options);
  backend_.call("backend_setOptions", List{options});
}

Map ExtendedBackend::backend_getOptions() {
  Map options = Backend::backend_getOptions();
  const Value wrapped = objects::to_value(backend_.call("backend_getOptions"));
  // The wrapped backend's value wins for a name both know: own shared=2 and wrapped shared=1 give
  // 1.
  for (const auto& [name, value] : types::forceDict(wrapped)) options.insert_or_assign(name, value);
  return options;
}

void ExtendedBackend::backend_exit() {
  util::general_logger().debug("Calling backend_exit() on backend {}", backend_.text());
  backend_.call("backend_exit");
}

}  // namespace kelm::legacy::backend
