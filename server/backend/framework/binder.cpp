/*
 * Adapts the signature functions of kelm::types to MethodSpec: binding needs to know only whether
 * a variable list and a keyword map exist, while the signature check receives both declarations
 * themselves.
 */
#include "server/backend/framework/binder.hpp"

#include "common/types/call_signature.hpp"

namespace vozarerid::backend::rpc {

BoundArgs bind_arguments(const MethodSpec& spec, List args, Map kwargs) {
  kelm::types::BoundValues values = kelm::types::bind_arguments(
      spec.name, spec.params, spec.varargs.has_value(), spec.keywords.has_value(), std::move(args), std::move(kwargs));
  BoundArgs bound;
  bound.params = std::move(values.params);
  bound.varargs = std::move(values.varargs);
  bound.keywords = std::move(values.keywords);
  return bound;
}

void check_signature(const MethodSpec& spec) {
  kelm::types::check_signature(spec.name, spec.params, spec.varargs, spec.keywords);
}

}  // namespace vozarerid::backend::rpc
